// The 1.x SDK client, which speaks the initialize handshake (revision 2025-11-25). See session.mjs.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { parseCommandLine, runScenario, watchSends } from './session.mjs';

const options = parseCommandLine(process.argv.slice(2));
// The SDK passes only a few variables by default; the server needs the display and the buses.
const transport = new StdioClientTransport({
  command: options.command, args: options.serverArguments, env: { ...process.env }, stderr: 'inherit',
});
// The client tells its transport the version the server answered (HTTP transports put it in a header).
let protocolVersion = null;
transport.setProtocolVersion = version => { protocolVersion = version; };
const client = new Client({ name: 'zelk-screen-tests', version: '1.0.0' });

process.exitCode = await runScenario({
  connect: () => client.connect(transport),
  listTools: async () => (await client.listTools()).tools,
  callTool: (name, args, requestOptions) => client.callTool({ name, arguments: args }, undefined, requestOptions),
  ping: requestOptions => client.ping(requestOptions),
  process: () => transport._process,
  sent: watchSends(transport),
  close: () => client.close(),
  describe: () => ({ client: 'handshake', protocolVersion, server: client.getServerVersion() ?? null }),
}, options);
