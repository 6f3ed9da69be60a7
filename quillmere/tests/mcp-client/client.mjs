// Drives `quillmere mcp` through the official MCP SDK client for the
// end-to-end tests, and prints what it got as JSON lines.
//
//   node client.mjs <plan.json>
//
// The plan: {"command": program, "args": [...], "env": {...}, "cwd": the
// server's working folder (the client's own when absent), "version": the
// protocol version to ask for in initialize (the SDK's own when absent),
// "steps": [...]}. Steps run in order; a step with "background" true is
// started and not waited for until an "await" step names its label:
//   {"op": "call", "name", "arguments", "progress": true, "timeoutMs": n}
//   {"op": "list"}   {"op": "ping"}   {"op": "request", "method", "params"}
//   {"op": "await", "label"}
// Printed: {"event": "initialize", "raw": the server's initialize reply},
// {"event": "started", "label"} before each step, {"event": "done", "label",
// "result" | "error": {"code", "message"}} after it, {"event": "progress",
// "label", "params"}, {"event": "error", "message"} for every protocol error
// the SDK reported, and {"event": "exit", "code"} once the client closed.

import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ResultSchema } from '@modelcontextprotocol/sdk/types.js';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const print = (line) => process.stdout.write(JSON.stringify(line) + '\n');

// Passes messages through, recording the server's initialize reply and
// asking for the plan's protocol version.
class RecordingTransport {
  constructor(inner, version) {
    this.inner = inner;
    this.version = version;
    this.initializeId = undefined;
  }
  async start() {
    this.inner.onmessage = (message, extra) => {
      if (this.initializeId !== undefined && message.id === this.initializeId) {
        print({ event: 'initialize', raw: message });
      }
      this.onmessage?.(message, extra);
    };
    this.inner.onerror = (error) => this.onerror?.(error);
    this.inner.onclose = () => this.onclose?.();
    return this.inner.start();
  }
  async send(message, options) {
    if (message.method === 'initialize') {
      this.initializeId = message.id;
      if (this.version) message = { ...message, params: { ...message.params, protocolVersion: this.version } };
    }
    return this.inner.send(message, options);
  }
  async close() {
    return this.inner.close();
  }
  setProtocolVersion(version) {
    this.inner.setProtocolVersion?.(version);
  }
}

const inner = new StdioClientTransport({
  command: plan.command,
  args: plan.args ?? ['mcp'],
  env: plan.env ?? {},
  cwd: plan.cwd,
  stderr: 'inherit',
});
const client = new Client({ name: 'quillmere-tests', version: '1.0.0' });
client.onerror = (error) => print({ event: 'error', message: String(error?.message ?? error) });

function failure(error) {
  return { code: error?.code ?? null, message: String(error?.message ?? error) };
}

async function runStep(step, label) {
  const options = {};
  if (step.timeoutMs) options.timeout = step.timeoutMs;
  if (step.progress) {
    options.onprogress = (params) => print({ event: 'progress', label, params });
    options.resetTimeoutOnProgress = true;
  }
  switch (step.op) {
    case 'call':
      return client.callTool({ name: step.name, arguments: step.arguments ?? {} }, undefined, options);
    case 'list':
      return client.listTools(undefined, options);
    case 'ping':
      return client.ping(options);
    case 'request':
      return client.request({ method: step.method, params: step.params }, ResultSchema, options);
    default:
      throw new Error(`unknown step ${step.op}`);
  }
}

async function settle(label, promise) {
  try {
    print({ event: 'done', label, result: await promise });
  } catch (error) {
    print({ event: 'done', label, error: failure(error) });
  }
}

await client.connect(new RecordingTransport(inner, plan.version));
const running = new Map();
for (const [index, step] of (plan.steps ?? []).entries()) {
  const label = step.label ?? String(index);
  if (step.op === 'await') {
    await running.get(step.label);
    continue;
  }
  print({ event: 'started', label });
  const settled = settle(label, runStep(step, label));
  if (step.background) running.set(label, settled);
  else await settled;
}
// The child is private to the transport; it is kept to read its exit code.
const child = inner._process;
await client.close();
print({ event: 'exit', code: child?.exitCode ?? null, signal: child?.signalCode ?? null });
