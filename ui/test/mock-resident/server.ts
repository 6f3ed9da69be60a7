// A stand-in for the resident and the application, for the browser tests
// only (never built into the application or delivered): it serves a built
// ui/dist under the window's Content Security Policy and speaks the browser
// form of the interface's transport:
//
//   POST /__qm/call    {"op", "args"}: the scripted reply of the op (else {"ok": true}),
//                      or 502 while "unreachable"
//   GET  /__qm/events  server-sent events, beginning with the current status
//   POST /__qm/open    {"url"}: logged
//   POST /__qm/pick    answers {"folder": the scripted folder or null}; logged
//
// and, for the tests, the control paths under /__mock/ (see `handleControl`).
import type { IncomingMessage, ServerResponse } from 'node:http';
import { normalize } from 'node:path';
import { sendFile, serveLoopback, windowPolicy } from '../support/serve';

/** One scripted answer to an op. */
export interface ScriptedReply {
  /** The reply object (default {"ok": true}). */
  reply?: unknown;
  /** A body sent as it is instead of the reply, e.g. something that is not JSON. */
  raw?: string;
  /** The HTTP status (default 200). */
  status?: number;
  /** Answered only when released by this name. */
  hold?: string;
  /** Only for calls whose args hold these members with these values. */
  match?: Record<string, unknown>;
  /** Used once, then dropped; other entries stay. */
  once?: boolean;
}

/** One request of the page, as the log keeps it. */
export interface LoggedCall {
  path: '/__qm/call' | '/__qm/open' | '/__qm/pick' | '/__qm/events';
  op?: string;
  args?: Record<string, unknown>;
  url?: string;
}

interface State {
  status: Record<string, unknown> | null;
  replies: Map<string, ScriptedReply[]>;
  unreachable: { message?: string } | null;
  folder: string | null;
  log: LoggedCall[];
  watchers: Set<ServerResponse>;
  held: Map<string, (() => void)[]>;
}

function freshState(watchers = new Set<ServerResponse>()): State {
  return { status: null, replies: new Map(), unreachable: null, folder: null, log: [], watchers, held: new Map() };
}

async function readJson(req: IncomingMessage): Promise<Record<string, unknown>> {
  const chunks: Buffer[] = [];
  for await (const chunk of req) chunks.push(chunk as Buffer);
  const text = Buffer.concat(chunks).toString('utf8');
  if (!text) return {};
  const value: unknown = JSON.parse(text);
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
}

function sendJson(res: ServerResponse, status: number, body: unknown): void {
  res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(body));
}

function asStatusEvent(status: Record<string, unknown>): Record<string, unknown> {
  return { ...status, event: 'status' };
}

function matches(entry: ScriptedReply, args: Record<string, unknown>): boolean {
  return Object.entries(entry.match ?? {}).every(([key, value]) => JSON.stringify(args[key]) === JSON.stringify(value));
}

export function createMockResident(root: string) {
  let state = freshState();

  const push = (event: unknown) => {
    for (const watcher of state.watchers) watcher.write(`data: ${JSON.stringify(event)}\n\n`);
  };

  const waitFor = (hold: string) =>
    new Promise<void>((resolve) => {
      state.held.set(hold, [...(state.held.get(hold) ?? []), resolve]);
    });

  async function answerCall(req: IncomingMessage, res: ServerResponse) {
    const body = await readJson(req);
    const op = String(body.op ?? '');
    const args = (typeof body.args === 'object' && body.args !== null ? body.args : {}) as Record<string, unknown>;
    state.log.push({ path: '/__qm/call', op, args });
    if (state.unreachable) {
      sendJson(res, 502, state.unreachable.message === undefined ? {} : { message: state.unreachable.message });
      return;
    }
    const entries = state.replies.get(op) ?? [];
    const entry = entries.find((candidate) => matches(candidate, args));
    if (entry?.once) entries.splice(entries.indexOf(entry), 1);
    if (entry?.hold) await waitFor(entry.hold);
    if (entry?.raw !== undefined) {
      res.writeHead(entry.status ?? 200, { 'content-type': 'text/plain' }).end(entry.raw);
      return;
    }
    sendJson(res, entry?.status ?? 200, entry && 'reply' in entry ? entry.reply : { ok: true });
  }

  function openEvents(res: ServerResponse) {
    state.log.push({ path: '/__qm/events' });
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.write(': watching\n\n');
    const watchers = state.watchers;
    watchers.add(res);
    res.on('close', () => watchers.delete(res));
    if (state.status) res.write(`data: ${JSON.stringify(asStatusEvent(state.status))}\n\n`);
  }

  /**
   * The tests' paths:
   *   POST /__mock/reset                      forget everything but the open event streams
   *   POST /__mock/status  {"status"}         the status new event streams begin with (null: none)
   *   POST /__mock/event   {"event"}          push an event; a "status" also becomes the current status
   *   POST /__mock/replies {"op", "replies"}  the scripted replies of an op, in order of preference
   *   POST /__mock/release {"hold"}           answer the calls held under that name
   *   POST /__mock/unreachable {"on", "message"?}  answer every call with 502
   *   POST /__mock/folder  {"folder"}         what /__qm/pick answers
   *   GET  /__mock/log                        every request of the page, in order
   *   GET  /__mock/watchers                   {"count"} of open event streams
   */
  async function handleControl(path: string, req: IncomingMessage, res: ServerResponse) {
    if (req.method === 'GET' && path === '/__mock/log') return sendJson(res, 200, state.log);
    if (req.method === 'GET' && path === '/__mock/watchers') return sendJson(res, 200, { count: state.watchers.size });
    if (req.method !== 'POST') return sendJson(res, 405, {});
    const body = await readJson(req);
    switch (path) {
      case '/__mock/reset':
        for (const resolvers of state.held.values()) resolvers.forEach((resolve) => resolve());
        state = freshState(state.watchers);
        break;
      case '/__mock/status':
        state.status = (body.status as Record<string, unknown> | null) ?? null;
        break;
      case '/__mock/event': {
        const event = body.event as Record<string, unknown>;
        if (event?.event === 'status') state.status = event;
        push(event);
        break;
      }
      case '/__mock/replies':
        state.replies.set(String(body.op), (body.replies as ScriptedReply[]) ?? []);
        break;
      case '/__mock/release': {
        const hold = String(body.hold);
        state.held.get(hold)?.forEach((resolve) => resolve());
        state.held.delete(hold);
        break;
      }
      case '/__mock/unreachable':
        state.unreachable = body.on ? { message: body.message as string | undefined } : null;
        break;
      case '/__mock/folder':
        state.folder = (body.folder as string | null) ?? null;
        break;
      default:
        return sendJson(res, 404, {});
    }
    return sendJson(res, 200, { ok: true });
  }

  async function handle(req: IncomingMessage, res: ServerResponse) {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    if (path.startsWith('/__mock/')) return handleControl(path, req, res);
    if (path === '/__qm/call' && req.method === 'POST') return answerCall(req, res);
    if (path === '/__qm/events') return openEvents(res);
    if (path === '/__qm/open' && req.method === 'POST') {
      const body = await readJson(req);
      state.log.push({ path: '/__qm/open', url: String(body.url) });
      return sendJson(res, 200, {});
    }
    if (path === '/__qm/pick' && req.method === 'POST') {
      state.log.push({ path: '/__qm/pick' });
      return sendJson(res, 200, { folder: state.folder });
    }
    if (req.method !== 'GET') return sendJson(res, 405, {});
    return sendFile(normalize(root), req, res, { 'content-security-policy': windowPolicy });
  }

  return (req: IncomingMessage, res: ServerResponse) => {
    handle(req, res).catch((error: unknown) => {
      if (!res.headersSent) sendJson(res, 500, { message: String(error) });
    });
  };
}

/** Starts the stand-in on 127.0.0.1 at a free port, serving `root` (a built ui/dist). */
export function startMockResident(root: string) {
  return serveLoopback(createMockResident(root));
}
