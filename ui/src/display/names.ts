import { listOf, objectOf, textOf } from './records';

/** A space's name: "Personal" for the personal space, else its name, slug or id. */
export function spaceLabel(space: unknown, fallback = ''): string {
  if (space === null || space === undefined) return fallback;
  if (textOf(space, 'space') === 'personal') return 'Personal';
  return textOf(space, 'name') || textOf(space, 'slug') || textOf(space, 'space');
}

/** The status's entry for a space id. */
export function findSpace(status: unknown, id: string): unknown {
  return listOf(status, 'spaces').find((space) => textOf(space, 'space') === id);
}

export function shortSession(id: string | null | undefined): string {
  if (!id) return 'no session';
  const characters = [...id];
  return characters.length <= 12 ? id : `${characters.slice(0, 8).join('')}…`;
}

/** The path with its home folder (/Users/name or /home/name) written as "~". */
export function tildePath(path: string | null | undefined): string {
  return path ? path.replace(/^\/(?:Users|home)\/[^/]+(?=\/|$)/, '~') : '';
}

function lastPart(path: string): string {
  return path.replace(/\/+$/, '').split('/').pop() ?? '';
}

/** What a record's session is called: its agent's name, else its folder's last part. */
export function sessionName(record: unknown): string {
  return textOf(objectOf(record, 'agent'), 'name') || lastPart(textOf(record, 'folder')) || 'a session';
}

/** Lower-cases the first letter of a text that begins like a word ("Rate" but not "CI"). */
export function lowerFirst(text: string): string {
  return /^[A-Z][a-z]/.test(text) ? text.charAt(0).toLowerCase() + text.slice(1) : text;
}

export function subscriptionTitle(subscription: unknown): string {
  return textOf(subscription, 'why') || (textOf(subscription, 'kind') === 'wait' ? 'A wait' : 'A subscription');
}

export function waitFallbackTitle(wait: unknown): string {
  return textOf(objectOf(wait, 'agent'), 'kind') === 'brackwind' ? 'A Brackwind wait' : 'A wait';
}

/**
 * The first element whose data attribute `name` ("sub" for data-sub) holds
 * exactly `value`. The value comes from the address, so it is compared, never
 * written into a selector.
 */
export function findByData(name: string, value: string): HTMLElement | undefined {
  const attribute = `data-${name}`;
  return [...document.querySelectorAll<HTMLElement>(`[${attribute}]`)].find(
    (element) => element.getAttribute(attribute) === value,
  );
}
