// How the page reaches the resident: inside the application through its
// bridge, in a plain browser over HTTP to the server that serves the page.
import { installedBridge, type BridgeEvent, type BridgeEvents, type QuillmereBridge } from './bridge';
import { textOf } from './display/records';

export interface Transport {
  /** One op of the resident: its reply (also a refusal), or a rejection with an error text. */
  call(op: string, args?: object): Promise<unknown>;
  /** Every event of the resident's stream ("status", "notice", "down"); gives the stop function. */
  watch(handler: (event: unknown) => void): () => void;
  /** Opens a page of the web site in the browser. */
  openUrl(url: string): Promise<void>;
  /** Every route the application asks the window to show; gives the stop function. */
  onOpen(handler: (route: string) => void): () => void;
  /** The folder the person chose, or null. */
  pickFolder(): Promise<string | null>;
}

/** A rejection's value as an Error carrying its text. */
function asError(reason: unknown): Error {
  return reason instanceof Error ? reason : new Error(String(reason));
}

/**
 * Listens to a bridge event; the stop function is there at once. A listener
 * whose registration completes after stop is removed at that moment, and no
 * event reaches the handler after stop. `registered` runs once the listener
 * is in place, stopped or not.
 */
function listenTo<E extends BridgeEvent>(
  bridge: QuillmereBridge,
  event: E,
  handler: (payload: BridgeEvents[E]) => void,
  registered?: () => void,
): () => void {
  let stopped = false;
  let unlisten: (() => void) | undefined;
  bridge
    .listen(event, (payload) => {
      if (!stopped) handler(payload);
    })
    .then(
      (remove) => {
        if (stopped) remove();
        else unlisten = remove;
        registered?.();
      },
      () => {},
    );
  return () => {
    stopped = true;
    unlisten?.();
    unlisten = undefined;
  };
}

export function appTransport(bridge: QuillmereBridge): Transport {
  return {
    async call(op, args = {}) {
      try {
        return await bridge.invoke('local_call', { op, args });
      } catch (reason) {
        throw asError(reason);
      }
    },
    watch(handler) {
      // The application answers watch_again with the last status it holds
      // (or "down"), so a window opened late does not wait for the next change.
      return listenTo(bridge, 'quillmere://event', handler, () => {
        bridge.invoke('watch_again', {}).catch(() => {});
      });
    },
    async openUrl(url) {
      try {
        await bridge.invoke('open_url', { url });
      } catch (reason) {
        throw asError(reason);
      }
    },
    onOpen(handler) {
      return listenTo(bridge, 'quillmere://open', (route) => handler(String(route)));
    },
    async pickFolder() {
      try {
        const folder = await bridge.invoke('pick_folder', {});
        return typeof folder === 'string' ? folder : null;
      } catch (reason) {
        throw asError(reason);
      }
    },
  };
}

export const unreachableText = 'The Quillmere process cannot be reached.';

function postJson(url: string, body: unknown): Promise<Response> {
  return fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
}

/** The HTTP form, under base + "/__qm/…" ("" for the page's own origin). */
export function browserTransport(base: string): Transport {
  return {
    async call(op, args = {}) {
      const response = await postJson(`${base}/__qm/call`, { op, args });
      const body: unknown = JSON.parse(await response.text());
      if (response.status === 502) throw new Error(textOf(body, 'message') || unreachableText);
      return body;
    },
    watch(handler) {
      const source = new EventSource(`${base}/__qm/events`);
      source.onmessage = (message) => {
        let event: unknown;
        try {
          event = JSON.parse(message.data);
        } catch {
          return;
        }
        handler(event);
      };
      return () => source.close();
    },
    async openUrl(url) {
      await postJson(`${base}/__qm/open`, { url });
    },
    onOpen(handler) {
      const listener = () => handler(location.hash.replace(/^#/, '') || '/status');
      window.addEventListener('qm-open', listener);
      return () => window.removeEventListener('qm-open', listener);
    },
    async pickFolder() {
      const response = await fetch(`${base}/__qm/pick`, { method: 'POST' });
      const folder = textOf(await response.json(), 'folder');
      return folder || null;
    },
  };
}

/** Chosen once when the bundle loads: the application's bridge when present. */
export function chooseTransport(): Transport {
  const bridge = installedBridge();
  return bridge ? appTransport(bridge) : browserTransport('');
}
