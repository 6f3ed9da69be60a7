import { describe, expect, it } from 'vitest';
import { formatTime, relativeTime, subscriptionTimes } from '../../src/display';

// Wednesday 18 March 2026, 14:30 in London (GMT); the unit tests run in
// Europe/London with the en-GB locale.
const now = new Date(2026, 2, 18, 14, 30, 0).getTime();
const seconds = (n: number) => now - n * 1000;
const at = (day: number, hours: number, minutes: number) => new Date(2026, 2, day, hours, minutes).getTime();

describe('times', () => {
  it('runs in London time', () => {
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe('Europe/London');
  });

  it.each([
    ['earlier today: the clock alone', at(18, 9, 5), '09:05'],
    ['midnight today', at(18, 0, 0), '00:00'],
    ['the same clock yesterday: day, month, clock, no comma', at(17, 14, 30), '17 Mar 14:30'],
    ['another month', new Date(2026, 0, 2, 23, 59).getTime(), '2 Jan 23:59'],
    ['tomorrow', at(19, 8, 0), '19 Mar 08:00'],
    ['nothing', undefined, ''],
    ['null', null, ''],
  ])('formatTime: %s', (_name, time, text) => {
    expect(formatTime(time, now)).toBe(text);
  });

  it.each([
    [59, 'just now'],
    [60, '1 min ago'],
    [89, '1 min ago'],
    [90, '2 min ago'],
    [3599, '60 min ago'],
    [3600, '1 h ago'],
    [86_399, '24 h ago'],
    [86_400, 'yesterday'],
    [2 * 86_400 - 1, 'yesterday'],
    [2 * 86_400, '16 Mar 14:30'],
    [-10, 'just now'],
  ])('relativeTime at an age of %i s: %s', (age, text) => {
    expect(relativeTime(seconds(age), now)).toBe(text);
  });

  it('relativeTime of nothing is empty', () => {
    expect(relativeTime(undefined, now)).toBe('');
  });

  it.each([
    ['a wait made today, until tomorrow, with no wake', { kind: 'wait', createdAt: at(18, 9, 5), expiresAt: at(19, 9, 30) }, 'since 09:05 · until tomorrow 09:30'],
    ['a subscription from yesterday with none', { kind: 'subscription', createdAt: at(17, 22, 0) }, 'since yesterday 22:00 · no wake yet'],
    ['another day, in the locale’s order', { createdAt: at(2, 7, 0), wakesTotal: 1 }, 'since 2 Mar 07:00 · woke once'],
    ['until a later day', { kind: 'wait', expiresAt: at(25, 18, 45), wakesTotal: 3 }, 'until 25 Mar 18:45 · woke 3 times'],
    ['a wait that woke', { kind: 'wait', wakesTotal: 1 }, 'woke once'],
    ['a wait with 0 wakes', { kind: 'wait', wakesTotal: 0 }, ''],
    ['a subscription with 0 wakes', { wakesTotal: 0 }, 'no wake yet'],
  ])('subscriptionTimes: %s', (_name, subscription, text) => {
    expect(subscriptionTimes(subscription, now)).toBe(text);
  });

  it('counts calendar days across the change to summer time', () => {
    // 29 March 2026 has 23 hours in London.
    const later = new Date(2026, 2, 28, 23, 30).getTime();
    expect(subscriptionTimes({ kind: 'wait', expiresAt: new Date(2026, 2, 30, 0, 30).getTime() }, later)).toBe('until 30 Mar 00:30');
    expect(subscriptionTimes({ kind: 'wait', expiresAt: new Date(2026, 2, 29, 23, 0).getTime() }, later)).toBe('until tomorrow 23:00');
  });
});
