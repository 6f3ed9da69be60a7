import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { fixture } from '../fixtures';
import { screenshot, type Scheme } from '../support/browser';
import { callsOf, onePage, pauseClock, residentSuite, toastTexts } from '../support/resident';
import { computer } from '../support/words';

const suite = residentSuite();
const connected = fixture('status/connected');
const personal = { space: 'personal', name: 'Ada Lovelace', state: 'connected' };
const acme = { space: 't_acme', name: 'Acme', state: 'connected' };

function hero(page: Page) {
  return page.locator('.qm-hero').evaluate((card) => ({
    headline: card.querySelector('b')?.textContent?.trim(),
    tone: card.querySelector('.vok-dot')?.getAttribute('data-tone') ?? null,
    line: card.querySelector('p')?.textContent,
    button: card.querySelector('button')?.textContent ?? null,
  }));
}

const sections = (page: Page) => page.locator('.vok-section-h h4').allTextContents();

describe('the status card', () => {
  it.each([
    [
      'only space ended',
      { spaces: [{ ...personal, state: 'ended', ended: 'revoked' }] },
      { headline: 'Not signed in', tone: null, line: 'Sign in once and every team you’re in is connected.', button: 'Sign in with Dovralin' },
    ],
    [
      'two live spaces, one offline',
      { spaces: [personal, { ...acme, state: 'offline' }], lastWakeAt: null },
      { headline: 'Offline — reconnecting', tone: 'bad', line: '2 agents are waiting for something', button: null },
    ],
    [
      'offline and paused',
      { spaces: [personal, { ...acme, state: 'offline' }], paused: { at: 1, by: 'the Quillmere app' }, lastWakeAt: null },
      { headline: `Wakes are paused on this ${computer}`, tone: 'warn', line: '2 agents are waiting for something', button: null },
    ],
    [
      'one live space, one wait, the last wake 2 minutes ago',
      { spaces: [acme], waits: { mine: 1, known: true } },
      { headline: 'Connected to 1 team', tone: 'on', line: '1 agent is waiting for something · last wake 2 min ago', button: null },
    ],
    [
      'three live spaces and an ended one, nothing waiting',
      {
        spaces: [personal, acme, { space: 't_x', name: 'X', state: 'idle' }, { space: 't_y', state: 'ended' }],
        waits: { mine: 0, known: true },
        lastWakeAt: null,
      },
      { headline: 'Connected to 3 teams', tone: 'on', line: 'No agent of yours is waiting for anything', button: null },
    ],
    [
      'the resident does not know the waits yet',
      { waits: { mine: 0, known: false }, lastWakeAt: null },
      { headline: 'Connected to 2 teams', tone: 'on', line: 'Checking what your agents wait for…', button: null },
    ],
    [
      'not known yet, but two are counted',
      { waits: { mine: 2, known: false }, lastWakeAt: null },
      { headline: 'Connected to 2 teams', tone: 'on', line: '2 agents are waiting for something', button: null },
    ],
  ] as [string, Record<string, unknown>, object][])('%s', async (_name, change, card) => {
    const page = await suite.open('/', { status: { ...connected, ...change } });
    await page.locator('.qm-hero').waitFor();
    expect(await hero(page)).toEqual(card);
    expect((await sections(page)).includes('Try it')).toBe(
      ((change.spaces ?? connected.spaces) as { space: string; state: string }[]).some(
        (space) => space.space === 'personal' && space.state !== 'ended',
      ),
    );
  });

  it('"Sign in with Dovralin" goes to the Teams page; the stack carries the mark', async () => {
    const page = await suite.open('/', { status: fixture('status/not-signed-in') });
    expect(await page.locator('.qm-stack').getAttribute('data-mark')).toBe('offline');
    await page.getByRole('button', { name: 'Sign in with Dovralin' }).click();
    expect(await page.evaluate(() => location.hash)).toBe('#/teams');
  });
});

describe('the switches of this computer', () => {
  const toggle = (page: Page, name: string) => page.getByRole('switch', { name });

  it('pause and courier show the status and send the change, "by" the app', async () => {
    const page = await suite.open('/', { status: { ...connected, courier: undefined } });
    expect(await toggle(page, 'Wake open Claude Code sessions').getAttribute('aria-checked')).toBe('true');
    expect(await toggle(page, `Pause wakes on this ${computer}`).getAttribute('aria-checked')).toBe('false');
    await toggle(page, `Pause wakes on this ${computer}`).click();
    await toggle(page, 'Wake open Claude Code sessions').click();
    expect(await callsOf(suite.mock(), 'pause')).toEqual([{ paused: true, by: 'the Quillmere app' }]);
    expect(await callsOf(suite.mock(), 'courier')).toEqual([{ on: false, by: 'the Quillmere app' }]);
    // Nothing changes until the resident's next status says so.
    expect(await toggle(page, `Pause wakes on this ${computer}`).getAttribute('aria-checked')).toBe('false');
    await suite.mock().pushStatus({ ...connected, paused: { at: 1, by: 'the Quillmere app' }, courier: { on: false } });
    await expect.poll(() => toggle(page, `Pause wakes on this ${computer}`).getAttribute('aria-checked')).toBe('true');
    expect(await toggle(page, 'Wake open Claude Code sessions').getAttribute('aria-checked')).toBe('false');
  });

  it('a refused or failed change is a toast', async () => {
    const page = await suite.open('/', { status: connected, replies: { pause: { ok: false, message: 'No.' } } });
    await toggle(page, `Pause wakes on this ${computer}`).click();
    await page.locator('.vok-toast').waitFor();
    await suite.mock().unreachable(true);
    await toggle(page, 'Wake open Claude Code sessions').click();
    await page.locator('.vok-toast').nth(1).waitFor();
    expect(await toastTexts(page)).toEqual([
      'Couldn’t change it: No.',
      'Couldn’t change it: The Quillmere process cannot be reached.',
    ]);
  });

  it('the login switch waits for the daemon status, is disabled while an install runs, and a refusal leaves it as it was', async () => {
    const mock = suite.mock();
    await mock.replies('daemon', [
      { match: { action: 'status' }, reply: fixture('replies/daemon-status'), hold: 'status' },
      { match: { action: 'install' }, reply: { ok: false, message: 'could not write the agent' }, hold: 'install' },
    ]);
    const page = await suite.open('/', { status: connected });
    const login = toggle(page, 'Open Quillmere at login');
    expect(await callsOf(mock, 'daemon')).toEqual([{ action: 'status' }]);
    expect(await login.isDisabled()).toBe(true);
    await mock.release('status');
    await expect.poll(() => login.isDisabled()).toBe(false);
    expect(await login.getAttribute('aria-checked')).toBe('false');
    await login.click();
    await callsOf(mock, 'daemon', 2);
    expect(await login.isDisabled()).toBe(true);
    await mock.release('install');
    await page.locator('.vok-toast').waitFor();
    expect(await toastTexts(page)).toEqual(['Couldn’t change it: could not write the agent']);
    expect(await login.isDisabled()).toBe(false);
    expect(await login.getAttribute('aria-checked')).toBe('false');
    expect((await mock.calls('daemon'))[1]).toEqual({ action: 'install' });
  });

  it('a successful install shows what the reply says', async () => {
    const mock = suite.mock();
    const installed = { ...fixture('replies/daemon-status'), installed: true };
    await mock.replies('daemon', [
      { match: { action: 'status' }, reply: fixture('replies/daemon-status') },
      { match: { action: 'install' }, reply: installed },
      { match: { action: 'uninstall' }, reply: fixture('replies/daemon-status') },
    ]);
    const page = await suite.open('/', { status: connected });
    const login = toggle(page, 'Open Quillmere at login');
    await expect.poll(() => login.isDisabled()).toBe(false);
    await login.click();
    await expect.poll(() => login.getAttribute('aria-checked')).toBe('true');
    await login.click();
    await expect.poll(() => login.getAttribute('aria-checked')).toBe('false');
    expect(await mock.calls('daemon')).toEqual([{ action: 'status' }, { action: 'install' }, { action: 'uninstall' }]);
  });
});

describe('the test event', () => {
  it('sends to the personal space and tells each answer', async () => {
    const mock = suite.mock();
    await mock.replies('api', [
      { once: true, reply: { ok: true, space: 'personal', status: 201, body: { words: 'Sent: your agent should wake.' } } },
      { once: true, reply: { ok: true, space: 'personal', status: 201, body: {} } },
      { once: true, reply: { ok: true, space: 'personal', status: 400, body: { error: 'bad_request' } } },
      { once: true, reply: { ok: true, space: 'personal', status: 403, body: { message: 'No seat.', error: 'x' } } },
      { once: true, reply: { ok: true, space: 'personal', status: 500, body: null } },
      { once: true, reply: { ok: false, error: 'not_signed_in', message: 'Not signed in.' } },
      { hold: 'last', reply: { ok: true, status: 201, body: {} } },
    ]);
    const page = await suite.open('/', { status: connected });
    const send = page.getByRole('button', { name: 'Send' });
    const told: string[] = [];
    for (let n = 1; n <= 6; n++) {
      await send.click();
      await page.locator('.vok-toast').last().waitFor();
      told.push((await toastTexts(page)).at(-1) ?? '');
      await page.evaluate(() => document.querySelectorAll('.vok-toast').forEach((toast) => toast.remove()));
    }
    expect(told).toEqual([
      'Sent: your agent should wake.',
      'Test event sent.',
      'Couldn’t send it: bad_request',
      'Couldn’t send it: No seat.',
      'Couldn’t send it: the service said 500',
      'Couldn’t send it: Not signed in.',
    ]);
    await send.click();
    await page.getByRole('button', { name: 'Sending…' }).waitFor();
    expect(await page.getByRole('button', { name: 'Sending…' }).isDisabled()).toBe(true);
    await mock.release('last');
    await send.waitFor();
    expect((await mock.calls('api'))[0]).toEqual({
      team: 'personal',
      method: 'POST',
      path: '/test',
      body: { via: 'quillmere-app' },
    });
  });
});

describe('recent wakes', () => {
  const rows = (page: Page) => page.locator('[aria-label="Recent wakes"] .vok-row');

  it('asks for my 3 latest on mount and shows them', async () => {
    const history = fixture<{ entries: unknown[] }>('replies/history-mine');
    const page = await suite.open('/', {
      status: connected,
      replies: { history: { ...history, entries: history.entries.slice(0, 3) } },
    });
    await rows(page).nth(2).waitFor();
    expect(await callsOf(suite.mock(), 'history')).toEqual([{ mine: true, n: 3 }]);
    expect(await rows(page).evaluateAll((found) => found.map((row) => row.getAttribute('data-delivery')))).toEqual([
      'd_ci_main_1',
      'd_pr_merged',
      'd_review',
    ]);
  });

  it('an empty history shows the quiet paragraph', async () => {
    const page = await suite.open('/', { status: connected, replies: { history: fixture('replies/history-empty') } });
    await page.locator('.qm-quiet').waitFor();
    expect(await page.locator('.qm-quiet').textContent()).toBe(
      'Nothing has woken your sessions in the last 7 days. When an event one of your agents waits for comes — in Claude Code or Brackwind — it shows here.',
    );
    expect(await rows(page).count()).toBe(0);
  });

  it('an old resident is asked for "wakes" with n 3 and no team', async () => {
    const page = await suite.open('/', {
      status: connected,
      replies: { history: fixture('replies/history-unknown-op'), wakes: fixture('replies/wakes-old-resident') },
    });
    await rows(page).nth(1).waitFor();
    expect(await callsOf(suite.mock(), 'wakes')).toEqual([{ n: 3 }]);
    expect(await rows(page).evaluateAll((found) => found.map((row) => row.getAttribute('data-delivery')))).toEqual([
      'd_local_1',
      'd_local_2',
    ]);
  });

  it('the first status change reloads at once; three more within a second make one more load 5 s later', async () => {
    const page = await suite.open('/', { status: connected, clock: 'installed' });
    const mock = suite.mock();
    await callsOf(mock, 'history', 1);
    await pauseClock(page);
    await mock.pushStatus(connected);
    await page.clock.runFor(50);
    await callsOf(mock, 'history', 2);
    for (let n = 0; n < 3; n++) {
      await mock.pushStatus({ ...connected, waits: { mine: 3 + n, known: true } });
      await page.getByText(`${3 + n} agents are waiting for something`).waitFor();
      await page.clock.runFor(300);
    }
    await page.clock.runFor(4000); // 4.9 s after the reload
    expect(await mock.calls('history')).toHaveLength(2);
    await page.clock.runFor(300);
    await callsOf(mock, 'history', 3);
    await page.clock.runFor(10_000);
    expect(await mock.calls('history')).toHaveLength(3);
  });
});

describe('screenshots', () => {
  it.each(['light', 'dark'] as Scheme[])('%s', async (scheme) => {
    const show = onePage(suite);
    for (const [width, size] of [[880, ''], [600, '-narrow']] as const) {
      const signedIn = await show('/', {
        scheme,
        width,
        height: 620,
        status: { ...connected, attention: fixture<{ attention: unknown[] }>('status/needs-you').attention.slice(1) },
        replies: { history: fixture('replies/history-mine'), daemon: fixture('replies/daemon-status') },
      });
      await signedIn.locator('[aria-label="Recent wakes"] .vok-row').first().waitFor();
      await screenshot(signedIn, `overview-signed-in${size}`, scheme);
      await signedIn.locator('.vok-page-b').evaluate((body) => body.scrollTo(0, body.scrollHeight));
      await screenshot(signedIn, `overview-signed-in-end${size}`, scheme);

      const notSignedIn = await show('/', {
        scheme,
        width,
        height: 620,
        status: fixture('status/not-signed-in'),
        replies: { history: fixture('replies/history-empty') },
      });
      await notSignedIn.locator('.qm-quiet').waitFor();
      await screenshot(notSignedIn, `overview-not-signed-in${size}`, scheme);
    }
  });
});
