// The built page against the stand-in resident, in the worker's Chromium.
import { afterEach, expect, vi } from 'vitest';
import type { Page } from 'playwright-core';
import { defaultSiteUrl } from '../../tools/build-config';
import { distDir } from '../../tools/paths';
import { MockResident } from '../mock-resident/client';
import { startMockResident } from '../mock-resident/server';
import { fixtureNow } from '../fixtures';
import { chromiumSuite, type PageOptions } from './browser';

/** The web site the page was built with, and its host name, which the pages' texts show. */
export const builtSite = process.env.QUILLMERE_SITE_URL || defaultSiteUrl;
export const builtHost = new URL(builtSite).hostname;

export interface OpenOptions extends PageOptions {
  /** The status the page's event stream begins with; none when null. */
  status?: object | null;
  /** Scripted replies set before the page loads, by op. */
  replies?: Record<string, unknown>;
  /**
   * "fixed" (the default): the date is the fixtures' "now" and timers run;
   * "installed": fake timers from that time; "real": the browser's own clock.
   */
  clock?: 'fixed' | 'installed' | 'real';
}

export interface ResidentSuite {
  mock(): MockResident;
  /** Opens the page at the hash route and waits for its frame. */
  open(route?: string, options?: OpenOptions): Promise<Page>;
  /**
   * Loads the page anew in `page`'s context at the hash route, with its own
   * status, size and scheme, and waits for its frame; the clock stays.
   */
  reopen(page: Page, route?: string, options?: Omit<OpenOptions, 'clock' | 'prepare'>): Promise<Page>;
}

export function residentSuite(): ResidentSuite {
  const suite = chromiumSuite(() => startMockResident(distDir()));
  let mock: MockResident | undefined;
  const client = () => (mock ??= new MockResident(suite.url()));
  afterEach(async () => {
    await client().reset();
  });
  const hash = (route: string) => (route ? `#${route.replace(/^#/, '')}` : '');
  const script = async (status: object | null, replies: Record<string, unknown>) => {
    await client().setStatus(status);
    for (const [op, reply] of Object.entries(replies)) await client().reply(op, reply);
  };
  return {
    mock: client,
    async open(route = '', { status = null, replies = {}, clock = 'fixed', prepare, ...options } = {}) {
      await script(status, replies);
      const page = await suite.open(hash(route), {
        ...options,
        prepare: async (p) => {
          if (clock === 'installed') await p.clock.install({ time: fixtureNow });
          else if (clock === 'fixed') await p.clock.setFixedTime(fixtureNow);
          await prepare?.(p);
        },
      });
      await page.locator('.vok-shell').waitFor();
      return page;
    },
    async reopen(page, route = '', { status = null, replies = {}, ...options } = {}) {
      await script(status, replies);
      await suite.reopen(page, hash(route), options);
      await page.locator('.vok-shell').waitFor();
      return page;
    },
  };
}

/** Waits until the stand-in has logged `count` calls of the op, and gives their arguments. */
export async function callsOf(mock: MockResident, op: string, count = 1): Promise<Record<string, unknown>[]> {
  let calls: Record<string, unknown>[] = [];
  await vi.waitFor(
    async () => {
      calls = await mock.calls(op);
      expect(calls.length).toBeGreaterThanOrEqual(count);
    },
    { timeout: 15_000, interval: 50 },
  );
  return calls;
}

/** The texts of the toasts shown, oldest first. */
export function toastTexts(page: Page): Promise<string[]> {
  return page.locator('.vok-toast > span').allTextContents();
}

/** How far the centre of the row whose data-{attribute} is `value` stands from the middle of the area that scrolls it, in px. */
export function offCentre(page: Page, attribute: string, value: string): Promise<number> {
  return page.evaluate(
    ([name, wanted]) => {
      const row = [...document.querySelectorAll(`[data-${name}]`)].find((element) => element.getAttribute(`data-${name}`) === wanted);
      let area = row?.parentElement;
      while (area && !(area.scrollHeight > area.clientHeight && getComputedStyle(area).overflowY !== 'visible')) {
        area = area.parentElement;
      }
      if (!row || !area) return Infinity;
      const box = row.getBoundingClientRect();
      const view = area.getBoundingClientRect();
      return Math.abs(box.top + box.height / 2 - (view.top + view.height / 2));
    },
    [attribute, value] as const,
  );
}

/**
 * With the clock installed: stops it 100 ms after the page's present time,
 * so that no timer of the page fires on the way. On a busy machine more than
 * those 100 ms may pass before the clock is reached, which it refuses as a
 * time in the past: then again from the new present.
 */
export async function pauseClock(page: Page): Promise<void> {
  for (;;) {
    const now = await page.evaluate(() => Date.now());
    const paused = await page.clock.pauseAt(now + 100).then(
      () => true,
      (error: unknown) => {
        if (String(error).includes('Cannot fast-forward to the past')) return false;
        throw error;
      },
    );
    if (paused) return;
  }
}

/**
 * With the page open on a list that loaded once (by `op`): types "ci", and
 * " main " 150 ms later, into the search field, and gives the loads that
 * followed. No load goes out before 300 ms have passed after the last key.
 */
export async function searchInOneBurst(page: Page, mock: MockResident, op: string, field: string) {
  await callsOf(mock, op);
  await pauseClock(page);
  const search = page.getByRole('searchbox', { name: field });
  await search.pressSequentially('ci');
  await page.clock.runFor(150);
  await search.pressSequentially(' main ');
  await page.clock.runFor(250);
  expect(await mock.calls(op)).toHaveLength(1);
  await page.clock.runFor(200);
  await callsOf(mock, op, 2);
  await page.clock.runFor(1000);
  return (await mock.calls(op)).slice(1);
}

/**
 * The row whose data-{attribute} is `value` carries the focus mark and stands
 * in the middle of the view; scrolled away, it comes back to the middle when
 * a status change reloads the list (op's second call).
 */
export async function expectFocusKeptThroughReload(
  page: Page,
  mock: MockResident,
  status: object,
  [op, attribute, value]: [op: string, attribute: string, value: string],
) {
  await page.locator('.qm-focus').waitFor();
  expect(await page.locator('.qm-focus').getAttribute(`data-${attribute}`)).toBe(value);
  await expect.poll(() => offCentre(page, attribute, value)).toBeLessThan(30);
  await page.locator('.qm-focus').evaluate((row) => row.closest('.vok-page-b')?.scrollTo(0, 0));
  await mock.pushStatus(status);
  await callsOf(mock, op, 2);
  await expect.poll(() => offCentre(page, attribute, value)).toBeLessThan(30);
}

/**
 * For a test that shows many states in turn: opens the page at a route in a
 * context of its own the first time, and loads it anew in that same page
 * after, which spares starting a renderer per state.
 */
export function onePage(suite: ResidentSuite) {
  let page: Page | undefined;
  return async (route: string, options: Omit<OpenOptions, 'clock' | 'prepare'>): Promise<Page> => {
    page = page ? await suite.reopen(page, route, options) : await suite.open(route, options);
    return page;
  };
}
