import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { fixture } from '../fixtures';
import { screenshot, type Scheme } from '../support/browser';
import { builtHost, builtSite, onePage, residentSuite } from '../support/resident';
import { computer, trayMenu } from '../support/words';

const suite = residentSuite();
const connected = fixture('status/connected');

const rows = (page: Page) =>
  page.locator('[aria-label="About"] .vok-row').evaluateAll((found) =>
    found.map((row) => [row.querySelector('b')?.textContent, row.querySelector('.vok-row-text > span')?.textContent]),
  );

describe('About', () => {
  it.each([
    [
      'the login service\'s resident, started today, keychain',
      {},
      ['Running since 08:00, started at login · process 4312', 'Kept in your keychain (one item per team).'],
    ],
    [
      'a resident a client started on an earlier day, file store',
      { stay: false, startedAt: Date.parse('2026-03-16T08:30:00Z'), store: 'file', pid: 77 },
      ['Running since 16 Mar 08:30 · process 77', 'Kept in the file store.'],
    ],
  ])('%s', async (_name, change, [running, signIns]) => {
    const page = await suite.open('/about', { status: { ...connected, ...change } });
    await page.locator('[aria-label="About"] .vok-row').nth(3).waitFor();
    expect(await rows(page)).toEqual([
      ['Quillmere 0.6.9', `Updates are checked at launch, every 6 hours and after your ${computer} wakes — or from ${trayMenu}: Check for updates…`],
      ['Background process', running],
      ['Sign-ins', signIns],
      ['Data folder', '/Users/ada/Library/Application Support/Quillmere'],
    ]);
    expect(await page.locator('[aria-label="About"] .qm-mono').count()).toBe(1);
  });

  it.each([
    ['the status\'s site', { site: 'https://settings.quillmere.example//' }, 'https://settings.quillmere.example/account/quillmere'],
    ['no "site": the default one', { site: undefined }, `${builtSite.replace(/\/+$/, '')}/account/quillmere`],
  ])('the settings link opens %s', async (_name, change, url) => {
    const page = await suite.open('/about', { status: { ...connected, ...change } });
    const link = page.getByRole('button', { name: `Quillmere settings on ${builtHost}` });
    await link.click();
    await expect.poll(async () => (await suite.mock().log()).filter((call) => call.path === '/__qm/open')).toEqual([
      { path: '/__qm/open', url },
    ]);
  });

  it.each(['light', 'dark'] as Scheme[])('screenshots (%s)', async (scheme) => {
    const show = onePage(suite);
    for (const [width, size] of [[880, ''], [600, '-narrow']] as const) {
      const page = await show('/about', { scheme, width, height: 620, status: connected });
      await page.locator('.qm-note').waitFor();
      await screenshot(page, `about${size}`, scheme);
    }
  });
});
