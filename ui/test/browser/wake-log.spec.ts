import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { fixture } from '../fixtures';
import { screenshot, type Scheme } from '../support/browser';
import { callsOf, expectFocusKeptThroughReload, offCentre, onePage, residentSuite, searchInOneBurst } from '../support/resident';
import { computer } from '../support/words';

const suite = residentSuite();
const connected = fixture('status/connected');
const oneSpace = { ...connected, spaces: (connected.spaces as unknown[]).slice(1) };
const mineReply = fixture('replies/history-mine');

/** A history of n wakes, d0 the newest. */
function longHistory(n: number) {
  const base = fixture<{ entries: Record<string, unknown>[] }>('replies/history-mine').entries[0]!;
  return {
    ...mineReply,
    entries: Array.from({ length: n }, (_, k) => ({ ...base, id: `d${k}`, at: (base.at as number) - k * 60_000 })),
  };
}

const rowIds = (page: Page) =>
  page.locator('[aria-label="Wake log"] .vok-row').evaluateAll((rows) => rows.map((row) => row.getAttribute('data-delivery')));

const stack = (page: Page) => page.locator('.qm-stack');

describe('loading', () => {
  it('asks for my 200 latest in every team on mount', async () => {
    const page = await suite.open('/log', { status: connected, replies: { history: mineReply } });
    await page.locator('[aria-label="Wake log"] .vok-row').first().waitFor();
    expect(await callsOf(suite.mock(), 'history')).toEqual([{ mine: true, n: 200 }]);
    expect(await stack(page).getAttribute('data-who')).toBe('mine');
    expect(await stack(page).getAttribute('data-state')).toBe('ok');
    expect(await rowIds(page)).toHaveLength(8);
  });

  it('typing "ci" then " main" within 300 ms sends one "history" with q "ci main"', async () => {
    const page = await suite.open('/log', { status: connected, replies: { history: mineReply }, clock: 'installed' });
    expect(await searchInOneBurst(page, suite.mock(), 'history', 'Search the wake log')).toEqual([
      { mine: true, q: 'ci main', n: 200 },
    ]);
  });

  it('Mine → Everyone shows Loading at once and asks for everyone\'s', async () => {
    const mock = suite.mock();
    await mock.replies('history', [
      { match: { mine: false }, hold: 'everyone', reply: fixture('replies/history-everyone') },
      { reply: mineReply },
    ]);
    const page = await suite.open('/log', { status: connected });
    await page.locator('[aria-label="Wake log"] .vok-row').first().waitFor();
    await page.getByRole('radio', { name: 'Everyone in your teams' }).click();
    await page.locator('.qm-stack > .vok-loading').waitFor();
    expect(await rowIds(page)).toEqual([]);
    expect(await stack(page).getAttribute('data-state')).toBe('loading');
    expect((await callsOf(mock, 'history', 2))[1]).toEqual({ mine: false, n: 200 });
    expect(await page.evaluate(() => location.hash)).toBe('#/log?who=everyone');
    await mock.release('everyone');
    await expect.poll(() => rowIds(page)).toEqual(['d_grace_ci', 'd_ci_main_1', 'd_anon']);
    expect(await stack(page).getAttribute('data-who')).toBe('everyone');
  });

  it('a reload of the same choice dims the list it keeps; a failed one keeps it below the error', async () => {
    const mock = suite.mock();
    const page = await suite.open('/log', { status: connected, replies: { history: mineReply } });
    await page.locator('[aria-label="Wake log"] .vok-row').first().waitFor();
    await mock.replies('history', [{ hold: 'reload', reply: { ok: false, message: 'Not signed in.' } }]);
    await mock.pushStatus(connected);
    await page.locator('[aria-label="Wake log"].qm-stale').waitFor();
    await mock.release('reload');
    await page.getByText('Couldn’t read the wake log: Not signed in.').waitFor();
    expect(await page.locator('[aria-label="Wake log"].qm-stale').count()).toBe(0);
    expect(await rowIds(page)).toHaveLength(8);
    expect(await stack(page).getAttribute('data-state')).toBe('error');
  });
});

describe('the focus on a delivery', () => {
  it('marks and centres the row, again after a reload; a new delivery moves the mark without a load', async () => {
    const mock = suite.mock();
    const page = await suite.open('/log?delivery=d150', { status: connected, replies: { history: longHistory(200) } });
    await expectFocusKeptThroughReload(page, mock, connected, ['history', 'delivery', 'd150']);

    await page.evaluate(() => {
      location.hash = '#/log?delivery=d60';
    });
    await expect.poll(() => page.locator('.qm-focus').getAttribute('data-delivery')).toBe('d60');
    await expect.poll(() => offCentre(page, 'delivery', 'd60')).toBeLessThan(30);
    expect(await page.locator('.qm-focus').count()).toBe(1);
    expect(await mock.calls('history')).toHaveLength(2);
  });

  it('an unlisted delivery marks nothing', async () => {
    const page = await suite.open('/log?delivery=elsewhere', { status: connected, replies: { history: mineReply } });
    await page.locator('[aria-label="Wake log"] .vok-row').first().waitFor();
    expect(await page.locator('.qm-focus').count()).toBe(0);
  });
});

describe('teams in trouble and empty lists', () => {
  const alerts = (page: Page) => page.locator('.qm-stack > .vok-alert').allTextContents();
  const empty = (page: Page) =>
    page.locator('.vok-empty').evaluate((box) => [box.querySelector('b')?.textContent, box.querySelector('p')?.textContent]);

  it('a reply whose only team is "old" and has no wakes: the history warning and the offline card', async () => {
    const page = await suite.open('/log', { status: oneSpace, replies: { history: fixture('replies/history-old-team') } });
    await page.locator('.vok-empty').waitFor();
    expect(await alerts(page)).toEqual([
      `Quillmere’s service doesn’t keep Acme’s wake history yet — showing only the wakes this ${computer} delivered.`,
    ]);
    expect(await empty(page)).toEqual([
      'Can’t read the team’s wakes right now',
      `This ${computer} delivered none of them, and Quillmere’s service can’t be reached to tell the rest. It tries again when you come back to this page.`,
    ]);
    expect(await stack(page).getAttribute('data-state')).toBe('offline');
  });

  it('the trouble of each team, an error\'s message without its final full stop and without parentheses when there is none', async () => {
    const reply = {
      ok: true,
      keptDays: 7,
      entries: fixture<{ entries: unknown[] }>('replies/history-mine').entries.slice(0, 1),
      teams: [
        { space: 'personal', name: 'Personal', state: 'error', message: 'The Quillmere service answered 503.' },
        { space: 't_acme', name: 'Acme', state: 'error', message: null },
        { space: 't_x', name: '', state: 'offline', message: null },
        { space: 't_y', name: 'Y', state: 'signed_out', message: null },
        { space: 't_z', name: 'Z', state: 'ok', message: null },
      ],
    };
    const page = await suite.open('/log', { status: connected, replies: { history: reply } });
    await page.locator('.qm-stack > .vok-alert').first().waitFor();
    expect(await alerts(page)).toEqual([
      `Quillmere’s service couldn’t give Personal’s wakes (The Quillmere service answered 503) — showing only the wakes this ${computer} delivered.`,
      `Quillmere’s service couldn’t give Acme’s wakes — showing only the wakes this ${computer} delivered.`,
      `Can’t reach Quillmere’s service for a team right now — showing only the wakes this ${computer} delivered.`,
    ]);
    expect(await stack(page).getAttribute('data-state')).toBe('ok');
  });

  it.each([
    ['mine, "keptDays" absent', '/log', { ok: true, entries: [], teams: [] }, ['None of your sessions in your teams was woken in the last 7 days', 'When an event one of your agents waits for comes — in Claude Code or Brackwind, on any computer — it shows here: what happened, which session it woke, and what came of it.']],
    ['everyone in a team, kept 3 days', '/log?team=t_acme&who=everyone', { ok: true, entries: [], teams: [], keptDays: 3 }, ['No wakes in Acme in the last 3 days', 'When an event any agent in the team waits for comes, it shows here.']],
    ['a search', '/log?q=deploy', { ok: true, entries: [], teams: [{ space: 't_acme', name: 'Acme', state: 'ok' }] }, ['No wake in your teams matches “deploy”', 'Try fewer words, or look at everyone’s wakes.']],
  ])('empty: %s', async (_name, route, reply, text) => {
    const page = await suite.open(route, { status: connected, replies: { history: reply } });
    await page.locator('.vok-empty').waitFor();
    expect(await empty(page)).toEqual(text);
  });
});

describe('teams and whose wakes', () => {
  const metas = (page: Page) => page.locator('[aria-label="Wake log"] .qm-via').allTextContents();

  it('one live space: "Everyone in {label}", no team select, no team on the rows', async () => {
    const page = await suite.open('/log', { status: oneSpace, replies: { history: mineReply } });
    await page.locator('[aria-label="Wake log"] .vok-row').first().waitFor();
    expect(await page.getByRole('radio').allTextContents()).toEqual(['Mine', 'Everyone in Acme']);
    expect(await page.locator('.vok-page-actions').count()).toBe(0);
    expect((await metas(page))[0]).toBe(`via Claude Code on Ada’s MacBook Pro (this ${computer})`);
  });

  it('two live spaces and no team: the rows end with their team; everyone adds whose', async () => {
    const page = await suite.open('/log?who=everyone', { status: connected, replies: { history: fixture('replies/history-everyone') } });
    await page.locator('[aria-label="Wake log"] .vok-row').first().waitFor();
    expect(await metas(page)).toEqual([
      'Grace Hopper · via Claude Code on grace-studio · Acme',
      `You · via Claude Code on Ada’s MacBook Pro (this ${computer}) · Acme`,
      'Someone in Acme · via Brackwind · Acme',
    ]);
    const attributes = await page
      .locator('[aria-label="Wake log"] .vok-row')
      .evaluateAll((rows) => rows.map((row) => [row.getAttribute('data-mine'), row.getAttribute('data-client'), row.getAttribute('data-outcome')]));
    expect(attributes).toEqual([
      ['false', 'claude-code', 'delivered'],
      ['true', 'claude-code', 'delivered'],
      ['false', 'brackwind', 'taken'],
    ]);
  });

  it('choosing a team keeps the search and drops the delivery; the rows then carry no team', async () => {
    const mock = suite.mock();
    const page = await suite.open('/log?delivery=d_review&q=review', { status: connected, replies: { history: mineReply } });
    await page.locator('[aria-label="Wake log"] .vok-row').first().waitFor();
    await page.getByRole('button', { name: 'Team' }).click();
    await page.getByRole('option', { name: 'Acme' }).click();
    expect(await page.evaluate(() => location.hash)).toBe('#/log?team=t_acme');
    expect((await callsOf(mock, 'history', 2))[1]).toEqual({ team: 't_acme', mine: true, q: 'review', n: 200 });
    expect(await page.getByRole('searchbox').inputValue()).toBe('review');
    expect(await page.getByRole('radio').allTextContents()).toEqual(['Mine', 'Everyone in Acme']);
    await expect.poll(async () => (await metas(page))[0]).toBe(`via Claude Code on Ada’s MacBook Pro (this ${computer})`);
    expect(await page.locator('.qm-focus').count()).toBe(0);
  });

  it('an old resident: "wakes" with team and n only, no warning, search and choice change nothing it is asked', async () => {
    const mock = suite.mock();
    const page = await suite.open('/log?team=t_acme&who=everyone&q=ci', {
      status: connected,
      replies: { history: fixture('replies/history-unknown-op'), wakes: fixture('replies/wakes-old-resident') },
    });
    await page.locator('[aria-label="Wake log"] .vok-row').first().waitFor();
    expect(await callsOf(mock, 'wakes')).toEqual([{ team: 't_acme', n: 200 }]);
    expect(await page.locator('.qm-stack > .vok-alert').count()).toBe(0);
    expect(await rowIds(page)).toEqual(['d_local_1', 'd_local_2']);
  });
});

describe('screenshots', () => {
  it.each(['light', 'dark'] as Scheme[])('%s', async (scheme) => {
    const show = onePage(suite);
    for (const [width, size] of [[880, ''], [600, '-narrow']] as const) {
      const mine = await show('/log?delivery=d_deploy', { scheme, width, height: 620, status: connected, replies: { history: mineReply } });
      await mine.locator('.qm-focus').waitFor();
      await screenshot(mine, `log-mine-focus${size}`, scheme);

      const everyone = await show('/log?who=everyone', {
        scheme,
        width,
        height: 620,
        status: connected,
        replies: { history: fixture('replies/history-everyone') },
      });
      await everyone.locator('[aria-label="Wake log"] .vok-row').first().waitFor();
      await screenshot(everyone, `log-everyone-trouble${size}`, scheme);

      const empty = await show('/log', { scheme, width, height: 620, status: connected, replies: { history: fixture('replies/history-empty') } });
      await empty.locator('.vok-empty').waitFor();
      await screenshot(empty, `log-empty${size}`, scheme);
    }
  });
});
