// The toasts the frame makes of the resident's notices.
import { listOf, member, textOf, textsOf } from '../display/records';

function spaceName(entry: unknown): string {
  return textOf(entry, 'space') === 'personal' ? 'Personal' : textOf(entry, 'name') || textOf(entry, 'space');
}

/** The toast of a sign-in or new-teams notice; null for any other event. */
export function noticeToast(event: unknown): string | null {
  if (textOf(event, 'event') !== 'notice') return null;
  const kind = textOf(event, 'kind');
  if (kind === 'login') {
    if (member(event, 'ok') !== true) return `Sign-in didn’t finish: ${textOf(event, 'message')}`;
    const spaces = Array.isArray(member(event, 'spaces')) ? listOf(event, 'spaces') : [event];
    return `Connected: ${spaces.map(spaceName).join(', ')}.`;
  }
  if (kind === 'new_spaces') return `New team to connect: ${textsOf(member(event, 'names') ?? []).join(', ')}.`;
  return null;
}
