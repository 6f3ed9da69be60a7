import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { fixture } from '../fixtures';
import { screenshot, type Scheme } from '../support/browser';
import { builtHost, callsOf, expectFocusKeptThroughReload, onePage, pauseClock, residentSuite, searchInOneBurst, toastTexts } from '../support/resident';
import { computer } from '../support/words';

const suite = residentSuite();
const connected = fixture('status/connected');
const mineReply = fixture<{ entries: Record<string, unknown>[] }>('replies/waits-mine');

type Entry = Record<string, unknown>;
const base = mineReply.entries[0]!;

/** A waits reply of these entries, with every team answering. */
function waitsOf(entries: Entry[], teams: unknown[] = [{ space: 't_acme', name: 'Acme', state: 'ok', message: null }]) {
  return { ok: true, mine: true, computer: 'Ada’s MacBook Pro', teams, entries };
}

const rows = (page: Page) => page.locator('.qm-stack .vok-row[data-sub]');
const rowIds = (page: Page) => rows(page).evaluateAll((found) => found.map((row) => row.getAttribute('data-sub')));
const stack = (page: Page) => page.locator('.qm-stack');
const alerts = (page: Page) => page.locator('.qm-stack > .vok-alert').allTextContents();
const empty = (page: Page) =>
  page.locator('.vok-empty').evaluate((box) => [box.querySelector('b')?.textContent, box.querySelector('p')?.textContent]);

describe('the rows', () => {
  it('tell what each waits for, its times, what a wake does, and through which client', async () => {
    const page = await suite.open('/waiting', { status: connected, replies: { waits: mineReply } });
    await rows(page).nth(4).waitFor();
    expect(await callsOf(suite.mock(), 'waits')).toEqual([{ mine: true }]);
    expect(await page.locator('.vok-section-h h4').allTextContents()).toEqual(['Acme', 'Personal', 'Ended today']);
    const shown = await rows(page).evaluateAll((found) =>
      found.map((row) => ({
        sub: row.getAttribute('data-sub'),
        client: row.getAttribute('data-client'),
        mine: row.getAttribute('data-mine'),
        held: row.getAttribute('data-held'),
        resumable: row.getAttribute('data-resumable'),
        title: row.querySelector('.vok-row-text > b')?.textContent,
        hint: row.querySelector('.vok-row-text > span')?.innerHTML.replace(/<br>/g, '\n').replace(/<[^>]+>/g, '|'),
        end: [...row.querySelectorAll('.vok-row-end > *')].map((part) => part.textContent),
      })),
    );
    expect(shown).toEqual([
      {
        sub: 's_ci_main', client: 'claude-code', mine: 'true', held: 'yes', resumable: 'acceptEdits', title: 'CI on main',
        hint: `CI on main that failed\nOnce · engine-fixer in ~/src/engine\nsince 10:15 · until 13:00\nClosed: it resumes in a headless turn (accept edits)\nOpen: a courier sends the wake in as a message|via Claude Code on Ada’s MacBook Pro (this ${computer}) · Acme|`,
        end: ['Cancel'],
      },
      {
        sub: 's_reviews', client: 'claude-code', mine: 'true', held: 'yes', resumable: 'no', title: 'Review · web',
        hint: `Each time · web in ~/src/web · 2 not delivered yet\nsince 09:05 · woke 3 times\nClosed: it stays asleep until you open it (its mode asks for approvals)|via Claude Code on Ada’s MacBook Pro (this ${computer}) · Acme|`,
        end: ['Cancel'],
      },
      {
        sub: 's_deploys', client: 'claude-code', mine: 'true', held: 'yes', resumable: null, title: 'Deploys of the web app',
        hint: `Deployment\nEach time · deploy-watch in ~/src/web · paused: it woke too often\nsince yesterday 16:20 · woke 14 times|via Claude Code on Ada’s MacBook Pro (this ${computer}) · Acme|`,
        end: ['Paused', 'Resume', 'Cancel'],
      },
      {
        sub: 's_bw_release', client: 'brackwind', mine: 'true', held: 'no', resumable: null, title: 'Release tagged',
        hint: 'Release\nOnce · release-notes\nsince 11:00 · until 14:00|via Brackwind on another computer · Acme|',
        end: ['Cancel'],
      },
      {
        sub: 's_checkout', client: 'claude-code', mine: 'true', held: 'no', resumable: null, title: 'Errors in checkout',
        hint: 'Error project is shop\nEach time · checkout-guard in ~/src/shop\nsince 16 Mar 08:30 · woke once|via Claude Code on build-box · Personal|',
        end: ['Cancel'],
      },
    ]);
    expect(await page.locator('[aria-label="Ended today"] .vok-row').evaluateAll((found) => found.map((row) => row.textContent))).toEqual([
      'Merge of #412api · Acme · cancelled · 11:06',
      'Tests on feature/login' + 'login-work · Acme · woken · 10:33',
      'Nightly buildnightly · Personal · ran out · 09:10',
    ]);
    expect(await page.locator('.qm-note').textContent()).toBe(
      `Only you cancel your own. A teammate’s wait is theirs; an owner or admin of the team can cancel it on ${builtHost}.`,
    );
    await page.locator('.qm-note button').click();
    await expect.poll(async () => (await suite.mock().log()).filter((call) => call.path === '/__qm/open')).toEqual([
      { path: '/__qm/open', url: 'https://quillmere.example/account/quillmere' },
    ]);
  });

  it('a teammate\'s entry has neither Resume nor Cancel; one without "who" has Cancel, and Resume when paused', async () => {
    const entries = [
      { ...base, id: 'theirs', paused: { at: 1, by: 'loop guard' }, who: { mine: false, name: 'Grace Hopper' } },
      { ...base, id: 'nobody', paused: { at: 1, by: 'loop guard' }, who: undefined },
      { ...base, id: 'live', who: undefined },
    ];
    const page = await suite.open('/waiting?who=everyone', { status: connected, replies: { waits: waitsOf(entries) } });
    await rows(page).nth(2).waitFor();
    const ends = await rows(page).evaluateAll((found) =>
      found.map((row) => [row.getAttribute('data-mine'), [...row.querySelectorAll('button')].map((button) => button.textContent)]),
    );
    expect(ends).toEqual([
      ['false', []],
      ['true', ['Resume', 'Cancel']],
      ['true', ['Cancel']],
    ]);
    expect(await page.locator('.qm-via').first().textContent()).toBe(`Grace Hopper · via Claude Code on Ada’s MacBook Pro (this ${computer}) · Acme`);
    expect(await page.locator('.qm-note').count()).toBe(0);
  });

  it('25 ended entries: the 20 latest, latest first', async () => {
    const entries = Array.from({ length: 25 }, (_, k) => ({
      ...base, id: `e${k}`, why: `Ended ${k}`, ended: 1773820000000 + ((k * 7) % 25) * 60_000, endedWhy: 'done',
    }));
    const page = await suite.open('/waiting', { status: connected, replies: { waits: waitsOf(entries) } });
    const ended = page.locator('[aria-label="Ended today"] .vok-row > .vok-row-text > b');
    await ended.first().waitFor();
    const titles = await ended.allTextContents();
    const expected = [...entries]
      .sort((a, b) => (b.ended as number) - (a.ended as number))
      .slice(0, 20)
      .map((entry) => entry.why);
    expect(titles).toEqual(expected);
  });

  it('the status\'s "resuming" and "delivering" keys show their pills without a reload', async () => {
    const page = await suite.open('/waiting', { status: connected, replies: { waits: mineReply } });
    await rows(page).first().waitFor();
    const key = `t_acme:${base.session}`;
    await suite.mock().pushStatus({ ...connected, resuming: [key], delivering: ['t_acme:9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d'] });
    await page.getByText('Resuming').waitFor();
    expect(await rows(page).first().locator('.vok-pill').allTextContents()).toEqual(['Resuming']);
    expect(await rows(page).nth(1).locator('.vok-pill').allTextContents()).toEqual(['Delivering']);
    expect(await suite.mock().calls('waits')).toHaveLength(2); // the status change's own reload
  });
});

describe('loading', () => {
  it('"ci" then " main" within 300 ms: one "waits" with q "ci main"', async () => {
    const page = await suite.open('/waiting', { status: connected, replies: { waits: mineReply }, clock: 'installed' });
    expect(await searchInOneBurst(page, suite.mock(), 'waits', 'Search what’s waiting')).toEqual([{ mine: true, q: 'ci main' }]);
  });

  it('statuses at 0, 0.5 and 1 s: one reload at once and one 3 s after it; without a change one every 15 s', async () => {
    const page = await suite.open('/waiting', { status: connected, replies: { waits: mineReply }, clock: 'installed' });
    const mock = suite.mock();
    await callsOf(mock, 'waits');
    await pauseClock(page);
    const count = async () => (await mock.calls('waits')).length;
    for (const [n, wait] of [[1, 500], [2, 500], [3, 0]] as const) {
      await mock.pushStatus({ ...connected, waits: { mine: n, known: true } });
      await page.locator('.vok-nav-item', { hasText: 'Waiting' }).locator('small', { hasText: String(n) }).waitFor();
      await page.clock.runFor(wait || 50);
      if (n === 1) await callsOf(mock, 'waits', 2);
    }
    await page.clock.runFor(1850); // 2.9 s after the reload
    expect(await count()).toBe(2);
    await page.clock.runFor(300);
    await callsOf(mock, 'waits', 3);
    // Then, without a change, the 15 s tick that began at mount, and the next.
    await page.clock.runFor(15_000);
    await expect.poll(count).toBe(4);
    await page.clock.runFor(15_000);
    await expect.poll(count).toBe(5);
  });

  it('a refusal shows its message above the last list', async () => {
    const page = await suite.open('/waiting?team=t_globex', { status: connected, replies: { waits: fixture('replies/waits-not-signed-in') } });
    await page.locator('.qm-stack > .vok-alert').waitFor();
    expect(await alerts(page)).toEqual([
      'Couldn’t read what’s waiting: Not signed in to Quillmere for globex on this computer. Run: quillmere login --team globex',
    ]);
    expect(await stack(page).getAttribute('data-state')).toBe('error');
    expect(await callsOf(suite.mock(), 'waits')).toEqual([{ team: 't_globex', mine: true }]);
  });
});

describe('teams in trouble', () => {
  const team = (space: string, state: string, message: string | null = null) => ({ space, name: space.slice(2), state, message });

  it.each([
    ['an offline and a signed-out team', [team('t_a', 'offline'), team('t_b', 'signed_out')], 'offline'],
    ['a signed-out team alone', [team('t_b', 'signed_out')], 'offline'],
    ['an ok and a signed-out team', [team('t_a', 'ok'), team('t_b', 'signed_out')], 'ok'],
  ])('nothing live with %s', async (_name, teams, state) => {
    const page = await suite.open('/waiting', { status: connected, replies: { waits: waitsOf([], teams) } });
    await page.locator('.vok-empty').waitFor();
    expect(await stack(page).getAttribute('data-state')).toBe(state);
    expect((await empty(page))[0]).toBe(state === 'offline' ? 'Can’t read the team’s waits right now' : 'No agent of yours is waiting');
  });

  it('one warning per troubled team; an error\'s message in parentheses without its final stop, none without a message', async () => {
    const teams = [
      { space: 'personal', name: 'Personal', state: 'error', message: 'The Quillmere service answered 503.' },
      team('t_acme', 'error'),
      team('t_x', 'offline'),
      { space: 't_y', name: '', state: 'offline', message: null },
      team('t_z', 'ok'),
    ];
    const page = await suite.open('/waiting', { status: connected, replies: { waits: waitsOf([base], teams) } });
    await rows(page).first().waitFor();
    expect(await alerts(page)).toEqual([
      `Quillmere’s service couldn’t list Personal’s waits (The Quillmere service answered 503) — showing only the ones on this ${computer}.`,
      `Quillmere’s service couldn’t list acme’s waits — showing only the ones on this ${computer}.`,
      `Can’t reach Quillmere’s service for x right now — showing only the waits on this ${computer}.`,
      `Can’t reach Quillmere’s service for a team right now — showing only the waits on this ${computer}.`,
    ]);
  });
});

describe('an old resident without "waits"', () => {
  const status = {
    ...connected,
    subscriptions: [
      ...(connected.subscriptions as Entry[]),
      { id: 's_old', space: 'personal', kind: 'wait', why: 'Ended earlier', agent: { name: 'x', kind: 'claude-code' }, folder: '/tmp/x', ended: 1773830000000, endedWhy: 'done' },
    ],
  };

  it('lists the status\'s waits as this computer\'s and the person\'s, warns, and ignores whose', async () => {
    const page = await suite.open('/waiting?who=everyone', { status, replies: { waits: fixture('replies/waits-unknown-op') } });
    await rows(page).nth(1).waitFor();
    expect(await rowIds(page)).toEqual(['s_ci_main', 's_reviews']);
    expect(
      await rows(page).evaluateAll((found) => found.map((row) => [row.getAttribute('data-mine'), row.getAttribute('data-client'), row.querySelector('.qm-via')?.textContent])),
    ).toEqual([
      ['true', 'quillmere', `You · via Claude Code on this ${computer} · Acme`],
      ['true', 'quillmere', `You · via Claude Code on this ${computer} · Acme`],
    ]);
    expect(await alerts(page)).toEqual([
      `Quillmere’s background process is older than this window — showing only the waits on this ${computer}.`,
    ]);
    expect(await page.locator('[aria-label="Ended today"] .vok-row').count()).toBe(1);
    await page.getByRole('radio', { name: 'Mine' }).click();
    await callsOf(suite.mock(), 'waits', 2);
    await expect.poll(() => rowIds(page)).toEqual(['s_ci_main', 's_reviews']);
    expect(await page.locator('.qm-note').count()).toBe(0);
  });

  it.each([
    ['the why', 'ci on', ['s_ci_main']],
    ['the folder', 'src/web', ['s_reviews']],
    ['the agent\'s name', 'ENGINE-fixer', ['s_ci_main']],
    ['not the team', 'acme', []],
  ])('the search matches %s', async (_name, q, ids) => {
    const page = await suite.open(`/waiting?q=${encodeURIComponent(q)}`, { status, replies: { waits: fixture('replies/waits-unknown-op') } });
    await page.locator('.qm-stack > .vok-alert').waitFor();
    await expect.poll(() => rowIds(page)).toEqual(ids);
  });
});

describe('resume and cancel', () => {
  it('Resume sends the space and the sub, tells the outcome and reloads', async () => {
    const mock = suite.mock();
    await mock.replies('resume', [{ once: true, reply: { ok: false, status: 409, message: 'It is not paused.' } }, { reply: { ok: true } }]);
    const page = await suite.open('/waiting', { status: connected, replies: { waits: mineReply } });
    const resume = page.getByRole('button', { name: 'Resume' });
    await resume.click();
    await page.locator('.vok-toast').waitFor();
    await resume.click();
    await page.locator('.vok-toast').nth(1).waitFor();
    expect(await toastTexts(page)).toEqual(['Couldn’t resume it: It is not paused.', 'Resumed “Deploys of the web app”.']);
    expect(await mock.calls('resume')).toEqual([
      { space: 't_acme', sub: 's_deploys' },
      { space: 't_acme', sub: 's_deploys' },
    ]);
    await callsOf(mock, 'waits', 3);
  });

  it('a refused cancel keeps the dialog with its message; confirming again retries; success closes, tells and reloads', async () => {
    const mock = suite.mock();
    await mock.replies('cancel', [
      { once: true, reply: { ok: false, status: 404, error: 'not_found', message: 'It isn’t one of yours, or it has already ended.' } },
      { hold: 'cancel', reply: { ok: true, space: 't_acme', status: 200 } },
    ]);
    const page = await suite.open('/waiting', { status: connected, replies: { waits: mineReply } });
    await rows(page).nth(3).locator('button', { hasText: 'Cancel' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    expect(await dialog.locator('.vok-dialog-b p').first().textContent()).toBe(
      'release-notes (Brackwind) won’t be woken by it any more — Brackwind is told, and the session’s Events say it ended. What already came stays in the Wake log.',
    );
    expect(await dialog.getByRole('button').allTextContents()).toEqual(expect.arrayContaining(['Keep it', 'Stop waiting']));
    await dialog.getByRole('button', { name: 'Stop waiting' }).click();
    await dialog.getByRole('alert').waitFor();
    expect(await dialog.getByRole('alert').textContent()).toBe('It isn’t one of yours, or it has already ended.');
    await dialog.getByRole('button', { name: 'Stop waiting' }).click();
    await dialog.getByRole('button', { name: 'Working…' }).waitFor();
    await mock.release('cancel');
    await dialog.waitFor({ state: 'detached' });
    expect(await toastTexts(page)).toEqual(['Cancelled “Release tagged”.']);
    expect(await mock.calls('cancel')).toEqual([
      { space: 't_acme', sub: 's_bw_release' },
      { space: 't_acme', sub: 's_bw_release' },
    ]);
    await callsOf(mock, 'waits', 2);
  });

  it('the dialog names the session and its folder for Claude Code; "Keep it" closes it', async () => {
    const page = await suite.open('/waiting', { status: connected, replies: { waits: mineReply } });
    await rows(page).first().locator('button', { hasText: 'Cancel' }).click();
    const dialog = page.getByRole('dialog');
    expect(await dialog.locator('.vok-dialog-b p').first().textContent()).toBe(
      'engine-fixer in ~/src/engine won’t be woken by it any more. What already came stays in the Wake log.',
    );
    await dialog.getByRole('button', { name: 'Keep it' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await suite.mock().calls('cancel')).toEqual([]);
  });
});

describe('the focus on a sub', () => {
  it('marks and centres the row, again after each reload; another team drops the sub and the mark', async () => {
    const entries = Array.from({ length: 60 }, (_, k) => ({ ...base, id: `w${k}`, why: `Wait ${k}` }));
    const mock = suite.mock();
    const page = await suite.open('/waiting?sub=w45', { status: connected, replies: { waits: waitsOf(entries) } });
    await expectFocusKeptThroughReload(page, mock, connected, ['waits', 'sub', 'w45']);

    await page.getByRole('button', { name: 'Team' }).click();
    await page.getByRole('option', { name: 'Acme' }).click();
    expect(await page.evaluate(() => location.hash)).toBe('#/waiting?team=t_acme');
    await callsOf(mock, 'waits', 3);
    await rows(page).first().waitFor();
    expect(await page.locator('.qm-focus').count()).toBe(0);
  });
});

describe('the search field', () => {
  // The placeholder reads whole where the window leaves room for it (the
  // default 880 px); at the 360 px minimum it may be cut, but the field never
  // widens the page.
  it.each([
    [880, true],
    [1200, true],
    [360, false],
  ])('at %i px: the whole placeholder shows: %s; the toolbar stays inside the page', async (width, whole) => {
    const page = await suite.open('/waiting', { width, height: 620, status: connected, replies: { waits: mineReply } });
    await rows(page).first().waitFor();
    const fit = await page.locator('.vok-search input').evaluate((input: HTMLInputElement) => {
      const style = getComputedStyle(input);
      const context = document.createElement('canvas').getContext('2d')!;
      context.font = style.font;
      const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const toolbar = document.querySelector('.qm-toolbar')!.getBoundingClientRect();
      const body = document.querySelector('.vok-page-b')!;
      return {
        whole: context.measureText(input.placeholder).width <= room,
        inside: toolbar.right <= body.getBoundingClientRect().right && body.scrollWidth <= body.clientWidth,
      };
    });
    expect(fit).toEqual({ whole, inside: true });
  });
});

describe('screenshots', () => {
  it.each(['light', 'dark'] as Scheme[])('%s', async (scheme) => {
    const show = onePage(suite);
    for (const [width, size] of [[880, ''], [600, '-narrow']] as const) {
      const mine = await show('/waiting?sub=s_deploys', { scheme, width, height: 620, status: connected, replies: { waits: mineReply } });
      await mine.locator('.qm-focus').waitFor();
      await screenshot(mine, `waiting-mine${size}`, scheme);
      await mine.locator('.vok-page-b').evaluate((body) => body.scrollTo(0, body.scrollHeight));
      await screenshot(mine, `waiting-mine-end${size}`, scheme);

      const everyone = await show('/waiting?team=t_acme&who=everyone', {
        scheme,
        width,
        height: 620,
        status: connected,
        replies: { waits: fixture('replies/waits-everyone') },
      });
      await rows(everyone).first().waitFor();
      await screenshot(everyone, `waiting-everyone-trouble${size}`, scheme);

      const old = await show('/waiting', { scheme, width, height: 620, status: connected, replies: { waits: fixture('replies/waits-unknown-op') } });
      await rows(old).first().waitFor();
      await screenshot(old, `waiting-old-resident${size}`, scheme);

      const dialog = await show('/waiting', { scheme, width, height: 620, status: connected, replies: { waits: mineReply } });
      await rows(dialog).first().locator('button', { hasText: 'Cancel' }).click();
      await dialog.getByRole('dialog').waitFor();
      await screenshot(dialog, `waiting-cancel-dialog${size}`, scheme);
    }
  });
});
