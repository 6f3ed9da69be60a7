import { textOf, numberOf } from './records';

const clock = new Intl.DateTimeFormat('en-GB', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
const shortMonth = new Intl.DateTimeFormat('en-GB', { month: 'short' });
const dayMs = 86_400_000;

function startOfDay(time: number): number {
  const date = new Date(time);
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

/** Whole calendar days from today's local date to the time's. */
function daysFromToday(time: number, now: number): number {
  return Math.round((startOfDay(time) - startOfDay(now)) / dayMs);
}

/** "14:03" today; "3 Mar 14:03" on another day. */
export function formatTime(time: number | null | undefined, now: number = Date.now()): string {
  if (time === null || time === undefined || !Number.isFinite(time)) return '';
  const date = new Date(time);
  if (daysFromToday(time, now) === 0) return clock.format(date);
  return `${date.getDate()} ${shortMonth.format(date)} ${clock.format(date)}`;
}

/** "just now", "{m} min ago", "{h} h ago", "yesterday", then the time itself. */
export function relativeTime(time: number | null | undefined, now: number = Date.now()): string {
  if (time === null || time === undefined || !Number.isFinite(time)) return '';
  const seconds = Math.max(0, Math.round((now - time) / 1000));
  if (seconds < 60) return 'just now';
  if (seconds < 3600) return `${Math.round(seconds / 60)} min ago`;
  if (seconds < 86_400) return `${Math.round(seconds / 3600)} h ago`;
  if (seconds < 2 * 86_400) return 'yesterday';
  return formatTime(time, now);
}

/** A time told from today, in the system's own locale. */
function whenInLocale(time: number, now: number): string {
  const date = new Date(time);
  const hours = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' }).format(date);
  const days = daysFromToday(time, now);
  if (days === 0) return hours;
  if (days === 1) return `tomorrow ${hours}`;
  if (days === -1) return `yesterday ${hours}`;
  return `${new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' }).format(date)} ${hours}`;
}

function wakeCount(subscription: unknown): string {
  const total = numberOf(subscription, 'wakesTotal') ?? 0;
  if (total === 1) return 'woke once';
  if (total > 1) return `woke ${total} times`;
  return textOf(subscription, 'kind') === 'wait' ? '' : 'no wake yet';
}

/** "since …", "until …" and the wakes so far, those that apply, joined with " · ". */
export function subscriptionTimes(subscription: unknown, now: number = Date.now()): string {
  const created = numberOf(subscription, 'createdAt');
  const expires = numberOf(subscription, 'expiresAt');
  return [
    created === undefined ? '' : `since ${whenInLocale(created, now)}`,
    expires === undefined ? '' : `until ${whenInLocale(expires, now)}`,
    wakeCount(subscription),
  ]
    .filter(Boolean)
    .join(' · ');
}
