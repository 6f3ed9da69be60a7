// What the desktop application gives its window: one object on `window`,
// put there before the page's scripts run. The page's only way to the
// resident inside the application goes through it (see transport.ts).

/** The four commands the window may invoke, with their arguments and results. */
export interface BridgeCommands {
  /**
   * One op of the resident's local socket, one connection per call. Resolves
   * with the resident's reply unchanged, also when its "ok" is false; rejects
   * when the resident cannot be reached or answers with nothing readable.
   */
  local_call: { args: { op: string; args: unknown }; result: unknown };
  /**
   * Asks for the last status again: the application emits it as
   * "quillmere://event", or {"event": "down"} when it holds none.
   */
  watch_again: { args: Record<string, never>; result: null };
  /** Opens a page of the web site in the browser; rejects "Only {site} pages open from here." for any other. */
  open_url: { args: { url: string }; result: null };
  /** Asks the person for a folder: its path without a trailing "/", or null when cancelled. */
  pick_folder: { args: Record<string, never>; result: string | null };
}

export type BridgeCommand = keyof BridgeCommands;

/** The two events the application emits to the window, with their payloads. */
export interface BridgeEvents {
  /**
   * An event line of the resident's "watch" stream, unchanged ("status",
   * "notice", …), or {"event": "down", "message"?} when the stream ended.
   */
  'quillmere://event': unknown;
  /**
   * A route for the window to show, such as "/" or "/log?delivery=d1". One
   * sent while the page has no listener yet (the last such) goes to the
   * first listener when it registers.
   */
  'quillmere://open': string;
}

export type BridgeEvent = keyof BridgeEvents;

/**
 * The object the application injects as `window.__qmBridge`.
 *
 * - `invoke(command, args)` runs one of the commands above. Its promise
 *   resolves with the command's result, or rejects with an `Error` whose
 *   message is the command's error text (an unknown command or bad
 *   arguments reject the same way, with the shell's text).
 * - `listen(event, handler)` registers a listener for one of the events
 *   above; the handler receives the event's payload, already parsed from
 *   JSON. Its promise resolves, once the listener is in place, with a
 *   function that removes it again.
 */
export interface QuillmereBridge {
  invoke<C extends BridgeCommand>(command: C, args: BridgeCommands[C]['args']): Promise<BridgeCommands[C]['result']>;
  listen<E extends BridgeEvent>(event: E, handler: (payload: BridgeEvents[E]) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __qmBridge?: QuillmereBridge;
  }
}

/** The application's bridge when the page runs inside it, else undefined. */
export function installedBridge(): QuillmereBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__qmBridge;
}
