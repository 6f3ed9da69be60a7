// What every page and alert reads: the transport, the last status, its
// revision, the router and the toasts.
import { createContext, type ComponentChildren } from 'preact';
import { useContext } from 'preact/hooks';
import { member, textOf } from '../display/records';
import { siteUrl } from '../site';
import type { Transport } from '../transport';
import type { Route } from './route';

export interface AppContextValue {
  t: Transport;
  /** The last "status" event, null until the first. */
  st: unknown;
  /** Rises by one with every "status" event. */
  rev: number;
  go: (route: string) => void;
  toast: (text: string) => void;
  settingsUrl: string;
}

/** What the frame gives each page: the route, and the menu button in the narrow layout. */
export interface PageProps {
  route: Route;
  lead?: ComponentChildren;
}

export const AppContext = createContext<AppContextValue | null>(null);

export function useApp(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error('useApp outside App');
  return value;
}

/** The web site the status names, else the one the build was given. */
export function siteOf(status: unknown): string {
  return textOf(status, 'site') || siteUrl;
}

/** The account page that the menu opens too: the site without its trailing "/"s. */
export function settingsUrlOf(status: unknown): string {
  return `${siteOf(status).replace(/\/+$/, '')}/account/quillmere`;
}

/** A rejection's text: the error's message, or the rejected value as text. */
export function errorText(reason: unknown): string {
  return reason instanceof Error ? reason.message : String(reason);
}

/** A call whose rejection becomes a refusal carrying the error's text, so one path handles both. */
export function asRefusal(pending: Promise<unknown>): Promise<unknown> {
  return pending.catch((reason: unknown) => ({ ok: false, message: errorText(reason) }));
}

/** A refusal's words, or "It didn’t work." when it has none. */
export function refusalText(reply: unknown): string {
  return textOf(reply, 'message') || 'It didn’t work.';
}

/** A call's outcome as an error text, or null when it went through. Never rejects. */
export async function replyError(pending: Promise<unknown>): Promise<string | null> {
  const reply = await asRefusal(pending);
  return member(reply, 'ok') === true ? null : refusalText(reply);
}

/** Runs a call whose outcome nobody waits for. */
export function unawaited(pending: Promise<unknown>): void {
  pending.catch(() => {});
}
