// The built page against the stand-in resident, in one Chromium per spec file.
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
export const builtHost = new URL(builtSite).host;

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
}

export function residentSuite(): ResidentSuite {
  const suite = chromiumSuite(() => startMockResident(distDir()));
  let mock: MockResident | undefined;
  const client = () => (mock ??= new MockResident(suite.url()));
  afterEach(async () => {
    await client().reset();
  });
  return {
    mock: client,
    async open(route = '', { status = null, replies = {}, clock = 'fixed', prepare, ...options } = {}) {
      await client().setStatus(status);
      for (const [op, reply] of Object.entries(replies)) await client().reply(op, reply);
      const page = await suite.open(route ? `#${route.replace(/^#/, '')}` : '', {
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

/** With the clock installed: stops it 100 ms after the page's present time, so that no timer of the page fires on the way. */
export async function pauseClock(page: Page): Promise<void> {
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 100);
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
