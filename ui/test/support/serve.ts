// A static file server on 127.0.0.1 for the browser tests: serves one folder,
// answers only requests addressed to itself, and never leaves the folder.
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';
import type { AddressInfo } from 'node:net';

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

/** The policy the application gives its window, with the page's own origin for connections. */
export const windowPolicy = [
  "base-uri 'self'",
  "connect-src 'self'",
  "default-src 'self'",
  "form-action 'self'",
  "frame-ancestors 'none'",
  "img-src 'self' data:",
  "object-src 'none'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
].join('; ');

export interface Served {
  url: string;
  close(): Promise<void>;
}

/** Answers a GET with a file of `root` (index.html for a folder); 403 outside it, 404 when missing. */
export async function sendFile(root: string, req: IncomingMessage, res: ServerResponse, headers: Record<string, string>) {
  const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
  const file = normalize(join(root, path.endsWith('/') ? `${path}index.html` : path));
  if (file !== root && !file.startsWith(root + sep)) {
    res.writeHead(403).end();
    return;
  }
  try {
    if (!(await stat(file)).isFile()) throw new Error('not a file');
    const body = await readFile(file);
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream', ...headers }).end(body);
  } catch {
    res.writeHead(404).end();
  }
}

/**
 * An HTTP server on 127.0.0.1 at a free port that answers only requests
 * addressed to itself (421 for any other Host).
 */
export async function serveLoopback(handle: (req: IncomingMessage, res: ServerResponse) => void): Promise<Served> {
  const server = createServer((req, res) => {
    const host = `127.0.0.1:${(server.address() as AddressInfo).port}`;
    if (req.headers.host !== host) {
      res.writeHead(421).end();
      return;
    }
    handle(req, res);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

export function serveFolder(root: string, headers: Record<string, string> = {}): Promise<Served> {
  return serveLoopback((req, res) => void sendFile(normalize(root), req, res, headers));
}
