// The 2.x SDK client pinned to the stateless revision 2026-07-28 (server/discover, the version in each
// request's _meta). See session.mjs.
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

import { parseCommandLine, runScenario, watchSends } from './session.mjs';

const REVISION = '2026-07-28';
const options = parseCommandLine(process.argv.slice(2));
// The SDK passes only a few variables by default; the server needs the display and the buses.
const transport = new StdioClientTransport({
  command: options.command, args: options.serverArguments, env: { ...process.env }, stderr: 'inherit',
});
const client = new Client({ name: 'zelk-screen-tests', version: '1.0.0' },
  { versionNegotiation: { mode: { pin: REVISION } } });

process.exitCode = await runScenario({
  connect: () => client.connect(transport),
  listTools: async () => (await client.listTools()).tools,
  callTool: (name, args, requestOptions) => client.callTool({ name, arguments: args }, requestOptions),
  // The stateless revision has no ping: discovery is its round trip that changes nothing.
  ping: requestOptions => client.discover(requestOptions),
  process: () => transport._process,
  sent: watchSends(transport),
  close: () => client.close(),
  describe: () => ({
    client: 'stateless', protocolVersion: client.getNegotiatedProtocolVersion() ?? null,
    era: client.getProtocolEra() ?? null, server: client.getServerVersion() ?? null,
  }),
}, options);
