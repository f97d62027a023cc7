// What both client drivers share: the command line, the schema checks of every answer, and the scenarios.
//
//   node handshake.mjs SCENARIO [ARGUMENTS_JSON] -- SERVER [SERVER_OPTIONS...]
//   node stateless.mjs SCENARIO [ARGUMENTS_JSON] -- SERVER [SERVER_OPTIONS...]
//
// Scenarios:
//   tools      lists the tools: {tools: [{name, title, annotations, inputSchema, outputSchema}]}
//   read-only  calls every read-only tool whose arguments are all optional with {} (or with the arguments
//              ARGUMENTS_JSON gives by tool name) and checks every answer: {calls: [...], skipped: [...]}
//   session    reads steps from standard input, one JSON object a line, and answers each on a line:
//                {"op": "list"}
//                {"op": "call", "name": ..., "arguments": {...}, "progress": true}
//                  with "cancelOnProgress": true, the client cancels the call at its first progress
//                {"op": "ping"}
//                {"op": "close-input"}    ends the server's input and waits for it to exit
//              A call step may run in the background ("background": true, "tag": T): its answer comes
//              later with that tag, so that the next steps (close-input) happen while it runs.
//
// Every line printed is a JSON object with "ok"; a failure of the driver itself has "ok": false and "error".
import readline from 'node:readline';

import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

const WAIT_MS = 120000;  // generous: the machine may be busy

export function parseCommandLine(argv) {
  const split = argv.indexOf('--');
  if (split < 1 || split === argv.length - 1)
    throw new Error('usage: SCENARIO [ARGUMENTS_JSON] -- SERVER [SERVER_OPTIONS...]');
  const [scenario, argumentsText] = argv.slice(0, split);
  return {
    scenario,
    arguments: argumentsText ? JSON.parse(argumentsText) : {},
    command: argv[split + 1],
    serverArguments: argv.slice(split + 2),
  };
}

// The checks every tool answer must pass, whichever client received it.
export class AnswerChecker {
  constructor() {
    this.ajv = new Ajv2020({ strict: false, allErrors: true });
    addFormats(this.ajv);
    this.validators = new Map();
  }

  learn(tools) {
    this.validators.clear();
    for (const tool of tools) {
      if (!tool.outputSchema) continue;
      // A schema's $id is registered once per Ajv; each listing gets compiled afresh.
      const schema = { ...tool.outputSchema };
      delete schema.$id;
      try {
        this.validators.set(tool.name, this.ajv.compile(schema));
      } catch (error) {
        this.validators.set(tool.name, { compileError: String(error.message || error) });
      }
    }
  }

  // What is wrong with one call's result, as a list of plain lines (empty when nothing is).
  problems(name, result) {
    const problems = [];
    const content = Array.isArray(result.content) ? result.content : [];
    const texts = content.filter(block => block.type === 'text');
    if (result.isError) {
      if (texts.length !== 1) problems.push('a failure answers one text block');
      else if (texts[0].text.includes('\n') || texts[0].text.trim() === '')
        problems.push(`a failure is one non-empty line: ${JSON.stringify(texts[0].text)}`);
      return problems;
    }
    const structured = result.structuredContent;
    if (typeof structured !== 'object' || structured === null || Array.isArray(structured)) {
      problems.push('no structuredContent object');
      return problems;
    }
    const validator = this.validators.get(name);
    if (!validator) problems.push('the tool has no outputSchema');
    else if (validator.compileError) problems.push(`its outputSchema does not compile: ${validator.compileError}`);
    else if (!validator(structured))
      problems.push(...validator.errors.map(e => `structuredContent${e.instancePath} ${e.message}`));
    const same = texts.some(block => {
      try {
        return isDeepStrictEqualJson(JSON.parse(block.text), structured);
      } catch {
        return false;
      }
    });
    if (!same) problems.push('no text block holds the same JSON as structuredContent');
    return problems;
  }
}

function isDeepStrictEqualJson(a, b) {
  if (a === b) return true;
  if (typeof a !== typeof b || a === null || b === null || typeof a !== 'object') return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every(key => Object.hasOwn(b, key) && isDeepStrictEqualJson(a[key], b[key]));
}

function describeError(error) {
  return { message: String(error?.message ?? error), code: error?.code ?? null, name: error?.name ?? null };
}

function requiresArguments(tool) {
  return Array.isArray(tool.inputSchema?.required) && tool.inputSchema.required.length > 0;
}

// Waits for the server process to exit by itself after its input ended: {exited, code, signal, afterMs}.
function endInput(child, timeoutMs) {
  const started = Date.now();
  return new Promise(resolve => {
    const finish = exited => resolve({
      exited, code: child.exitCode, signal: child.signalCode, afterMs: Date.now() - started,
    });
    if (child.exitCode !== null || child.signalCode !== null) return finish(true);
    const timer = setTimeout(() => finish(false), timeoutMs);
    child.once('exit', () => {
      clearTimeout(timer);
      finish(true);
    });
    child.stdin.end();
  });
}

// Watches what the transport writes to the server: answers sent(method), a promise that resolves once the
// next request of that method has been written.
export function watchSends(transport) {
  const waiting = [];
  const send = transport.send.bind(transport);
  transport.send = async (message, options) => {
    await send(message, options);
    const at = waiting.findIndex(entry => entry.method === message.method);
    if (at >= 0) waiting.splice(at, 1)[0].resolve();
  };
  return method => new Promise(resolve => waiting.push({ method, resolve }));
}

// `client` is an adapter over one SDK: {connect(), listTools(), callTool(name, args, options), ping(),
// process(), close(), describe(), sent(method)}; sent(method) resolves once the transport has written the next
// request of that method.
export async function runScenario(client, options) {
  const checker = new AnswerChecker();
  const print = value => process.stdout.write(JSON.stringify(value) + '\n');
  try {
    await client.connect();
  } catch (error) {
    print({ ok: false, stage: 'connect', error: describeError(error) });
    return 1;
  }
  const list = async () => {
    const tools = await client.listTools();
    checker.learn(tools);
    return tools;
  };
  const call = async step => {
    const controller = new AbortController();
    const progress = [];
    const started = Date.now();
    const onprogress = value => {
      progress.push(value);
      if (step.cancelOnProgress) controller.abort();
    };
    try {
      const result = await client.callTool(step.name, step.arguments ?? {}, {
        signal: controller.signal,
        timeout: WAIT_MS,
        onprogress: step.progress || step.cancelOnProgress ? onprogress : undefined,
      });
      return { ok: true, result, problems: checker.problems(step.name, result), progress, ms: Date.now() - started };
    } catch (error) {
      return {
        ok: false, cancelled: controller.signal.aborted, error: describeError(error), progress,
        ms: Date.now() - started,
      };
    }
  };

  let status = 0;
  try {
    if (options.scenario === 'tools') {
      print({ ok: true, ...client.describe(), tools: await list() });
    } else if (options.scenario === 'read-only') {
      const tools = await list();
      const calls = [];
      const skipped = [];
      for (const tool of tools.filter(t => t.annotations?.readOnlyHint)) {
        const given = options.arguments[tool.name];
        if (given === undefined && requiresArguments(tool)) {
          skipped.push(tool.name);
          continue;
        }
        calls.push({ name: tool.name, ...(await call({ name: tool.name, arguments: given ?? {} })) });
      }
      print({ ok: true, ...client.describe(), calls, skipped });
    } else if (options.scenario === 'session') {
      status = await session(client, { list, call, print });
    } else {
      print({ ok: false, error: { message: `unknown scenario ${options.scenario}` } });
      status = 2;
    }
  } catch (error) {
    print({ ok: false, error: describeError(error) });
    status = 1;
  }
  await client.close().catch(() => {});
  return status;
}

async function session(client, { list, call, print }) {
  const background = [];
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of lines) {
    if (!line.trim()) continue;
    const step = JSON.parse(line);
    const tag = step.tag ?? null;
    try {
      if (step.op === 'list') {
        print({ ok: true, tag, ...client.describe(), tools: await list() });
      } else if (step.op === 'ping') {
        const started = Date.now();
        await client.ping({ timeout: WAIT_MS });
        print({ ok: true, tag, ms: Date.now() - started });
      } else if (step.op === 'call' && step.background) {
        // Started means written: the steps after it (close-input) must reach the server after the call.
        const written = client.sent('tools/call');
        background.push(call(step).then(answer => print({ tag, ...answer })));
        await written;
        print({ ok: true, tag, started: true });
      } else if (step.op === 'call') {
        print({ tag, ...(await call(step)) });
      } else if (step.op === 'close-input') {
        const child = client.process();
        const ended = await endInput(child, step.timeoutMs ?? WAIT_MS);
        await Promise.allSettled(background);
        print({ ok: true, tag, ...ended });
        break;
      } else {
        print({ ok: false, tag, error: { message: `unknown op ${step.op}` } });
      }
    } catch (error) {
      print({ ok: false, tag, error: describeError(error) });
    }
  }
  await Promise.allSettled(background);
  return 0;
}
