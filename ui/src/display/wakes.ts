import { thisComputer } from '../computer';
import { lowerFirst, sessionName, tildePath } from './names';
import { isSet, member, objectOf, textOf } from './records';
import { isBrackwind } from './via';

/** "Automation “{name}”", or "Automation" when the name is empty. */
function automationLabel(name: string): string {
  return name ? `Automation “${name}”` : 'Automation';
}

/** The sentence for a note about a trigger. */
export function triggerNoteText(label: string, wake: unknown): string {
  switch (textOf(wake, 'reason')) {
    case 'ended':
    case 'done':
    case 'expired':
      return `${label} ended`;
    case 'cancelled_by':
      return `${label} was cancelled by an admin`;
    case 'paused':
      return `${label} paused: it reached its limit for now`;
    case 'cancelled':
      return `${label} was cancelled`;
  }
  const rest = textOf(wake, 'note')
    .replace(/\b(?:Trigger|trigger|Subscription|subscription|Wait|wait) [wg][A-Za-z0-9_-]{6,40}(?![A-Za-z0-9_-])\s*/g, '')
    .replace(/\((?:“[^”]*”|"[^"]*")\)/, '')
    .trim();
  return rest ? `${label}: ${rest}` : `${label} changed`;
}

export type WakeLines = [lead: string, name: string, tail: string];

function triggerWakeLead(wake: unknown, trigger: object): string {
  const outcome = textOf(wake, 'outcome');
  const named = typeof member(trigger, 'name') === 'string';
  const auto = automationLabel(named ? textOf(trigger, 'name') : textOf(wake, 'why'));
  const path = tildePath(textOf(trigger, 'folder') || textOf(wake, 'folder'));
  const where = path ? ` in ${path}` : '';
  if (outcome === 'firing') return `${auto} is starting a session${where}…`;
  if (outcome === 'approval' || textOf(trigger, 'outcome') === 'approval') {
    return `${auto}’s session needed an approval nobody could give — open it to continue`;
  }
  if (outcome === 'failed') {
    const reason = textOf(trigger, 'reason');
    return `${auto} couldn’t start its session${reason ? `: ${reason}` : ''}`;
  }
  if (textOf(wake, 'kind') === 'note') return triggerNoteText(auto, wake);
  return `${auto} started a session${where}`;
}

function brackwindLines(outcome: string, name: string, reason: string): WakeLines {
  switch (outcome) {
    case 'handed':
      return ['Added to the running turn of ', name, ''];
    case 'delivered':
      return ['Started a turn in ', name, ''];
    case 'resumed':
    case 'finished':
      return ['Resumed ', name, ''];
    case 'approval':
    case 'held':
      return ['', name, ' is waiting for your approval'];
    case 'failed':
      return ['Not delivered to ', name, reason ? ` — failed: ${lowerFirst(reason)}` : ''];
    case 'taken':
      return ['Taken by Brackwind for ', name, ''];
    default:
      return ['Waiting for Brackwind to take it for ', name, ''];
  }
}

function handedLines(by: string, name: string): WakeLines {
  if (by === 'stop hook') return ['', name, ' took it as it finished a turn'];
  if (by === 'prompt hook') return ['', name, ' took it when you next typed'];
  if (by === 'listen') return ['Handed to a script', '', ''];
  return ['Handed to ', name, ', which was waiting for it'];
}

function queuedLines(wake: unknown, name: string): WakeLines {
  const note = textOf(wake, 'note');
  if (note.startsWith('Paused on this computer')) return ['Waiting for ', name, `: wakes are paused on ${thisComputer}`];
  if (note.startsWith('Wakes are paused in this team')) return ['Waiting for ', name, ': wakes are paused in this team'];
  if (isSet(wake, 'remote') && !isSet(wake, 'local')) return ['Queued for ', name, ' — not taken yet'];
  return ['Queued for ', name, ' — it sees it when it next waits, or when you next type'];
}

/** What became of a wake, as [lead, name, tail], so that a page can set the session's name in bold. */
export function wakeLines(wake: unknown): WakeLines {
  const trigger = objectOf(wake, 'trigger');
  if (trigger) return [triggerWakeLead(wake, trigger), '', ''];
  const outcome = textOf(wake, 'outcome');
  const name = sessionName(wake);
  const reason = textOf(wake, 'note') || textOf(wake, 'outcomeReason');
  if (isBrackwind(wake)) return brackwindLines(outcome, name, reason);
  switch (outcome) {
    case 'taken':
      return ['Taken for ', name, ''];
    case 'resumed': {
      const folder = tildePath(textOf(wake, 'folder'));
      return ['Resumed ', name, folder ? ` in ${folder}` : ''];
    }
    case 'approval':
      return ['', name, ' needed an approval nobody could give — open it to continue'];
    case 'delivered':
      return ['Sent into ', name, ' (open in Claude Code)'];
    case 'held':
      return ['', name, ' asks for your OK before it reads it — approve it there'];
    case 'handed':
      return handedLines(textOf(wake, 'by'), name);
    case 'failed': {
      const detail = reason.replace(/^Not handed over: /, '');
      return ['Not delivered to ', name, detail ? ` — ${detail}` : ''];
    }
    default:
      return queuedLines(wake, name);
  }
}
