import type { Tone } from '../vok';
import { shortSession } from './names';
import { lookUp, objectOf, textOf } from './records';
import { ciEventTypes } from './tables';

const headlines: Readonly<Record<string, string>> = {
  approval: 'A resumed session needs your approval ({place})',
  open_idle: 'A wake waits for an open session ({place})',
  resume_failed: 'A closed session couldn’t be resumed ({place})',
  held: 'An open session asks for your OK before it reads a wake ({place})',
  trigger_approval: 'A trigger’s new session needs your approval ({place})',
  trigger_failed: 'A trigger couldn’t start its session ({place})',
  store: 'Signed in with another Quillmere — nothing was ended',
};

/** The headline of an attention entry, by what needs the person. */
export function attentionHeadline(entry: unknown): string {
  const what = textOf(entry, 'what');
  const headline = lookUp(headlines, what);
  if (!headline) return 'Needs you';
  const place = textOf(entry, 'folder').split('/').filter(Boolean).pop() || shortSession(textOf(entry, 'session'));
  return headline.replace('{place}', place);
}

/** The summary's parts: a first word, the event type, a result word (never "on") and " on {ref}". */
const summaryPattern = /^\S+ (\S+)(?: (?!on(?:\s|$))(\S+))?(?: on (\S+))?/;

function ciTitle(result: string, on: string): string {
  if (result === 'success') return `CI passed${on}`;
  if (['failure', 'failed', 'timed_out'].includes(result)) return `CI failed${on}`;
  if (result === 'cancelled') return `CI was cancelled${on}`;
  return `CI changed${on}`;
}

/** The title of the event that caused a wake. */
export function eventTitle(wake: unknown): string {
  const title = textOf(wake, 'title');
  if (title) return title;
  if (textOf(wake, 'kind') === 'note') {
    const trigger = objectOf(wake, 'trigger');
    if (!trigger) return 'A note from Quillmere';
    const name = textOf(trigger, 'name');
    return name ? `A note about the automation “${name}”` : 'A note about the automation';
  }
  const summary = textOf(wake, 'summary');
  const parts = summaryPattern.exec(summary);
  if (!parts) return summary || 'An event';
  const [, type = '', result = '', ref] = parts;
  const on = ref ? ` on ${ref}` : '';
  if (ciEventTypes.includes(type)) return ciTitle(result, on);
  if (type === 'push' || type === 'repo:push') return `A push${on}`;
  if (type === 'pull_request' || type === 'merge_request' || type.startsWith('pullrequest:')) {
    return result === 'merged' ? 'A pull request merged' : 'A pull request changed';
  }
  if (type === 'pull_request_review') return 'A pull request got a review';
  if (type.includes('comment')) return 'A new comment';
  if (type.startsWith('jira:')) return 'A Jira issue changed';
  return type.replace(/[_:.]+/g, ' ');
}

/** A wake's outcome in one word, with the kit's tone for it. */
export function outcomeWord(wake: unknown): { word: string; tone?: Tone } {
  switch (textOf(wake, 'outcome')) {
    case 'taken':
      return { word: 'Received' };
    case 'resumed':
    case 'finished':
      return { word: 'Done', tone: 'positive' };
    case 'handed':
    case 'delivered':
      return { word: 'Delivered', tone: 'positive' };
    case 'approval':
    case 'held':
      return { word: 'Needs you', tone: 'negative' };
    case 'failed':
      return { word: 'Failed', tone: 'negative' };
    case 'firing':
      return { word: 'Starting' };
    default:
      return { word: 'Waiting' };
  }
}

