import { describe, expect, it } from 'vitest';
import type { QuillmereBridge } from '../../src/bridge';
import { appTransport } from '../../src/transport';

/** A bridge whose listeners are registered only when the test says so. */
function fakeBridge(answers: Record<string, () => Promise<unknown>> = {}) {
  const log: string[] = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const pending: (() => void)[] = [];
  const bridge = {
    invoke(command: string, args: unknown) {
      log.push(`invoke ${command} ${JSON.stringify(args)}`);
      return answers[command]?.() ?? Promise.resolve(null);
    },
    listen(event: string, handler: (payload: unknown) => void) {
      log.push(`listen ${event}`);
      return new Promise<() => void>((resolve) => {
        pending.push(() => {
          handlers.set(event, handler);
          log.push(`registered ${event}`);
          resolve(() => {
            handlers.delete(event);
            log.push(`removed ${event}`);
          });
        });
      });
    },
  } as unknown as QuillmereBridge;
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return {
    bridge,
    log,
    emit: (event: string, payload: unknown) => handlers.get(event)?.(payload),
    async register() {
      pending.splice(0).forEach((complete) => complete());
      await settle();
    },
    settle,
  };
}

describe('appTransport', () => {
  it('watch listens first and asks for the last status once the listener is in place', async () => {
    const fake = fakeBridge();
    const seen: unknown[] = [];
    appTransport(fake.bridge).watch((event) => seen.push(event));
    await fake.settle();
    expect(fake.log).toEqual(['listen quillmere://event']);
    await fake.register();
    expect(fake.log).toEqual(['listen quillmere://event', 'registered quillmere://event', 'invoke watch_again {}']);
    fake.emit('quillmere://event', { event: 'status' });
    expect(seen).toEqual([{ event: 'status' }]);
  });

  it('a stop before the registration completes removes the listener then; nothing reaches the handler', async () => {
    const fake = fakeBridge();
    const seen: unknown[] = [];
    const stop = appTransport(fake.bridge).watch((event) => seen.push(event));
    stop();
    fake.emit('quillmere://event', { event: 'status' });
    await fake.register();
    fake.emit('quillmere://event', { event: 'status' });
    expect(seen).toEqual([]);
    expect(fake.log).toEqual([
      'listen quillmere://event',
      'registered quillmere://event',
      'removed quillmere://event',
      'invoke watch_again {}',
    ]);
  });

  it('a stop after the registration removes the listener at once', async () => {
    const fake = fakeBridge();
    const routes: string[] = [];
    const stop = appTransport(fake.bridge).onOpen((route) => routes.push(route));
    await fake.register();
    fake.emit('quillmere://open', '/teams');
    stop();
    fake.emit('quillmere://open', '/about');
    expect(routes).toEqual(['/teams']);
    expect(fake.log.at(-1)).toBe('removed quillmere://open');
  });

  it('call passes op and args to local_call and keeps a refusal as a reply', async () => {
    const fake = fakeBridge({ local_call: () => Promise.resolve({ ok: false, message: 'No.' }) });
    await expect(appTransport(fake.bridge).call('pause', { paused: true })).resolves.toEqual({ ok: false, message: 'No.' });
    expect(fake.log).toEqual(['invoke local_call {"op":"pause","args":{"paused":true}}']);
  });

  it.each([
    ['an Error', () => Promise.reject(new Error('The Quillmere process cannot be reached.'))],
    ['a text', () => Promise.reject('The Quillmere process cannot be reached.')],
  ])('a command that rejects with %s rejects call with its text', async (_name, answer) => {
    const fake = fakeBridge({ local_call: answer, open_url: answer });
    const transport = appTransport(fake.bridge);
    await expect(transport.call('status')).rejects.toThrow(/^The Quillmere process cannot be reached\.$/);
    await expect(transport.openUrl('https://elsewhere.example')).rejects.toThrow('cannot be reached');
  });

  it('pickFolder gives the path or null', async () => {
    let answer: unknown = '/Users/ada/src';
    const fake = fakeBridge({ pick_folder: () => Promise.resolve(answer) });
    const transport = appTransport(fake.bridge);
    await expect(transport.pickFolder()).resolves.toBe('/Users/ada/src');
    answer = null;
    await expect(transport.pickFolder()).resolves.toBeNull();
  });
});
