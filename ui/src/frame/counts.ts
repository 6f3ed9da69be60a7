// The sidebar's counters, read from the resident's status.
import { isSet, listOf, numberOf, objectOf, textOf } from '../display/records';

/** A record that has not ended. */
export function isLive(record: unknown): boolean {
  return !isSet(record, 'ended');
}

export function isNotTrigger(record: unknown): boolean {
  return textOf(record, 'kind') !== 'trigger';
}

/** The spaces whose sign-in has not ended. */
export function liveSpaces(status: unknown): unknown[] {
  return listOf(status, 'spaces').filter((space) => textOf(space, 'state') !== 'ended');
}

/** What the needs-you alerts show; a failed sign-in counts even while a new one hides its alert. */
export function needsYouCount(status: unknown): number {
  const ended = listOf(status, 'spaces').filter((space) => textOf(space, 'state') === 'ended').length;
  const paused = listOf(status, 'subscriptions').filter((sub) => isLive(sub) && isSet(sub, 'paused')).length;
  const elsewhere = listOf(objectOf(status, 'waits'), 'pausedElsewhere').length;
  const attention = listOf(status, 'attention').length;
  const loginFailed = isSet(status, 'loginFailed') ? 1 : 0;
  return ended + paused + elsewhere + attention + loginFailed;
}

function hasWaits(status: unknown): boolean {
  return objectOf(status, 'waits') !== undefined;
}

/** The person's live waits, as the resident counts them, else as this computer holds them. */
export function myWaitCount(status: unknown): number {
  if (hasWaits(status)) return numberOf(objectOf(status, 'waits'), 'mine') ?? 0;
  return listOf(status, 'subscriptions').filter((sub) => isLive(sub) && isNotTrigger(sub) && !isSet(sub, 'elsewhere'))
    .length;
}

export function automationCount(status: unknown): number {
  if (hasWaits(status)) return numberOf(objectOf(status, 'waits'), 'automations') ?? 0;
  return listOf(status, 'subscriptions').filter((sub) => isLive(sub) && !isNotTrigger(sub)).length;
}
