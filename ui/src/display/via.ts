import { thisComputer } from '../computer';
import { sessionName, tildePath } from './names';
import { isSet, lookUp, member, objectOf, textOf } from './records';

/** "Once · {name}" for a wait, "Each time · {name}" otherwise, and " in {folder}". */
export function subscriptionLine(subscription: unknown): string {
  const folder = textOf(subscription, 'folder');
  const once = textOf(subscription, 'kind') === 'wait' ? 'Once' : 'Each time';
  return `${once} · ${sessionName(subscription)}${folder ? ` in ${tildePath(folder)}` : ''}`;
}

/** Whether a record came from or is for the Brackwind agent platform. */
export function isBrackwind(record: unknown): boolean {
  return (
    textOf(objectOf(record, 'via'), 'client') === 'brackwind' ||
    textOf(record, 'by') === 'brackwind' ||
    textOf(objectOf(record, 'agent'), 'kind') === 'brackwind'
  );
}

const agentNames: Readonly<Record<string, string>> = {
  'claude-code': 'Claude Code',
  codex: 'Codex',
  custom: 'a script',
  brackwind: 'Brackwind',
};

function agentName(record: unknown): string {
  const kind = textOf(objectOf(record, 'agent'), 'kind');
  return lookUp(agentNames, kind) ?? 'Claude Code';
}

/** The client through which a wake's wait was made. */
export function clientName(wake: unknown): string {
  if (isBrackwind(wake)) return 'Brackwind';
  const client = textOf(objectOf(wake, 'via'), 'client');
  if (client === 'remote-mcp') return 'a remote MCP client';
  if (client === 'callback') return 'a callback';
  return agentName(wake);
}

/** " on {computer}" (" (this Mac)" when it is this one), " on this Mac", or empty; "this computer" off macOS. */
function placeOf(record: unknown): string {
  const via = objectOf(record, 'via');
  const computer = textOf(via, 'computer');
  const here = member(via, 'here') === true;
  if (computer) return ` on ${computer}${here ? ` (${thisComputer})` : ''}`;
  return here ? ` on ${thisComputer}` : '';
}

export function viaLine(wake: unknown): string {
  return `via ${clientName(wake)}${placeOf(wake)}`;
}

/** "via {client}{where}" by a subscription's own rules. */
export function subscriptionVia(subscription: unknown): string {
  const via = objectOf(subscription, 'via');
  const client = textOf(via, 'client');
  const channel = textOf(via, 'channel');
  const agentKind = textOf(objectOf(subscription, 'agent'), 'kind');
  let name = agentName(subscription);
  if (client === 'brackwind' || agentKind === 'brackwind') name = 'Brackwind';
  else if (client === 'remote-mcp' || channel === 'mcp') name = 'the remote MCP';
  else if (channel === 'callback') name = 'a callback';
  const place = placeOf(subscription) || (isSet(subscription, 'elsewhere') ? ' on another computer' : '');
  return `via ${name}${place}`;
}

/** Whose a wake or subscription is: "You", the person's name, or "Someone in {team}". */
export function whoName(record: unknown): string {
  const who = objectOf(record, 'who');
  if (!who || member(who, 'mine') === true) return 'You';
  return textOf(who, 'name') || `Someone in ${textOf(record, 'team') || 'the team'}`;
}

/** A wake's meta line: whose (for everyone's), through which client, in which team (for all teams). */
export function wakeMeta(wake: unknown, { everyone = false, allTeams = false } = {}): string {
  return [everyone ? whoName(wake) : '', viaLine(wake), allTeams ? textOf(wake, 'team') : '']
    .filter(Boolean)
    .join(' · ');
}
