import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { fixture } from '../fixtures';
import { screenshot, type Scheme } from '../support/browser';
import { builtHost, callsOf, onePage, pauseClock, residentSuite, toastTexts } from '../support/resident';
import { computer } from '../support/words';

const suite = residentSuite();
const connected = fixture('status/connected');
const teams = fixture('status/teams');
const notSignedIn = fixture('status/not-signed-in');
const pending = fixture<Record<string, unknown> & { login: Record<string, unknown> }>('status/sign-in-pending');

const stackParts = (page: Page) =>
  page.locator('.qm-stack > *').evaluateAll((parts) =>
    parts.map((part) => part.className.split(' ')[0] + (part.querySelector('b')?.textContent ? `: ${part.querySelector('b')?.textContent}` : '')),
  );
const teamRows = (page: Page) =>
  page.locator('.qm-team').evaluateAll((rows) =>
    rows.map((row) => ({
      dot: row.querySelector('.vok-dot')?.getAttribute('data-tone'),
      name: row.querySelector('.qm-team-head > b')?.textContent,
      state: row.querySelector('.qm-team-state')?.textContent,
      buttons: [...row.querySelectorAll('button')].map((button) => button.textContent),
      line: (row.querySelector('.qm-copyline code') ?? row.querySelector('.qm-quiet'))?.textContent,
    })),
  );

/** Grants the clipboard, or refuses it for the rows whose text holds `refuse`. */
async function clipboard(page: Page, refuse?: string) {
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  if (refuse) {
    await page.addInitScript((marker) => {
      const write = navigator.clipboard.writeText.bind(navigator.clipboard);
      navigator.clipboard.writeText = (text: string) =>
        text.includes(marker) ? Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError')) : write(text);
    }, refuse);
  }
}

describe('the spaces', () => {
  it('one row each: dot, name, state, buttons and the line below', async () => {
    const page = await suite.open('/teams', { status: teams });
    await page.locator('.qm-team').nth(4).waitFor();
    expect(await teamRows(page)).toEqual([
      { dot: 'bad', name: 'Personal', state: 'signed out', buttons: ['Sign in again', 'Remove'], line: `${builtHost} ended this connection: the sign-in was revoked` },
      { dot: 'on', name: 'Acme', state: 'connected', buttons: ['Sign out', 'Copy'], line: 'claude mcp add quillmere-acme -- npx -y @dovralin/quillmere mcp --team acme' },
      { dot: 'warn', name: 'Globex', state: 'offline', buttons: ['Sign out', 'Copy'], line: 'claude mcp add quillmere-globex -- npx -y @dovralin/quillmere mcp --team globex' },
      { dot: 'on', name: 'Initech', state: 'connected', buttons: ['Sign out', 'Copy'], line: 'claude mcp add quillmere-t_initech -- npx -y @dovralin/quillmere mcp --team t_initech' },
      { dot: 'on', name: 'Hooli', state: 'connected', buttons: ['Sign out', 'Copy'], line: 'claude mcp add quillmere-hooli -- npx -y @dovralin/quillmere mcp --team hooli' },
    ]);
    expect(await callsOf(suite.mock(), 'check_spaces')).toEqual([{}]);
    await page.getByRole('button', { name: 'Sign in again' }).first().click();
    expect(await callsOf(suite.mock(), 'login')).toEqual([{ space: 'personal' }]);
  });

  it('the personal space\'s line; a slug that is not a plain word is quoted for the shell', async () => {
    const status = {
      ...connected,
      spaces: [
        { space: 'personal', slug: 'ada', name: 'Ada', state: 'connected' },
        { space: 't_evil', slug: "x; rm -rf ~ 'y'", name: 'Evil', state: 'connected' },
      ],
    };
    const page = await suite.open('/teams', { status });
    await page.locator('.qm-copyline code').nth(1).waitFor();
    expect(await page.locator('.qm-copyline code').allTextContents()).toEqual([
      'claude mcp add quillmere -- npx -y @dovralin/quillmere mcp',
      "claude mcp add 'quillmere-x; rm -rf ~ '\\''y'\\''' -- npx -y @dovralin/quillmere mcp --team 'x; rm -rf ~ '\\''y'\\'''",
    ]);
    expect(await page.locator('.qm-copyline code').nth(1).getAttribute('title')).toBe(await page.locator('.qm-copyline code').nth(1).textContent());
  });

  it('new spaces: "new" true only as an alert, "new" false only under "Not connected on this computer"', async () => {
    const page = await suite.open('/teams?again=t_acme', { status: teams });
    await page.locator('.qm-team').first().waitFor();
    expect(await stackParts(page)).toEqual([
      'vok-alert: New team: Umbrella',
      'vok-rows: Personal',
      'vok-section: Pied Piper',
      'qm-note',
    ]);
    expect(await page.locator('.qm-stack > .vok-alert').textContent()).toBe(
      `New team: Umbrella — you joined it on ${builtHost}. Connect it so agents on this ${computer} can use it.Connect`,
    );
    expect(await page.locator('.vok-section .vok-section-h h4').textContent()).toBe(`Not connected on this ${computer}`);
    expect(await page.locator('.vok-section .vok-row').textContent()).toBe('Pied PiperYou signed out of it here.Connect');
    await page.locator('.vok-section').getByRole('button', { name: 'Connect' }).click();
    await page.locator('.qm-stack > .vok-alert').getByRole('button', { name: 'Connect' }).click();
    expect(await callsOf(suite.mock(), 'login', 2)).toEqual([{ space: 't_pied' }, { space: 't_umbrella' }]);
  });

  it('Personal not connected', async () => {
    const status = { ...connected, newSpaces: [{ id: 'personal', name: 'Personal', slug: 'ada', new: true }] };
    const page = await suite.open('/teams', { status });
    await page.locator('.qm-stack > .vok-alert').waitFor();
    expect(await page.locator('.qm-stack > .vok-alert .vok-alert-text').textContent()).toBe(
      `Personal isn’t connected — connect it so agents on this ${computer} can use your own event sources.`,
    );
  });
});

describe('a narrow window', () => {
  it('at the 360 px minimum every name reads whole; the buttons move under it, inside the row', async () => {
    const page = await suite.open('/teams', { status: teams, width: 360, height: 700 });
    await page.locator('.qm-team').nth(4).waitFor();
    const fits = await page.locator('.qm-team').evaluateAll((rows) =>
      rows.map((row) => {
        const name = row.querySelector<HTMLElement>('.qm-team-head > b')!;
        const box = row.getBoundingClientRect();
        const inside = [...row.querySelectorAll('button')].every((button) => button.getBoundingClientRect().right <= box.right);
        return [name.textContent, name.scrollWidth <= name.clientWidth, inside];
      }),
    );
    expect(fits).toEqual(['Personal', 'Acme', 'Globex', 'Initech', 'Hooli'].map((name) => [name, true, true]));
  });
});

describe('signing in', () => {
  it('no spaces and no sign-in: the card with its button, below the alerts', async () => {
    const status = { ...notSignedIn, loginFailed: { message: 'Nothing was connected.', team: '', space: null, at: 1 } };
    const page = await suite.open('/teams', { status, replies: { login: fixture('replies/login-url') } });
    await page.locator('.vok-empty').waitFor();
    expect(await stackParts(page)).toEqual(['vok-alert: Sign-in didn’t finish.', 'vok-empty: Sign in to Quillmere']);
    await page.getByRole('button', { name: 'Sign in with Dovralin' }).click();
    expect(await callsOf(suite.mock(), 'login')).toEqual([{}]);
  });

  it('a pending sign-in: its alert first, the URL, "Open the page again" and "Cancel"; the card has no button', async () => {
    const page = await suite.open('/teams', { status: pending });
    await page.locator('.vok-empty').waitFor();
    expect(await stackParts(page)).toEqual(['vok-alert', 'vok-empty: Sign in to Quillmere']);
    expect(await page.locator('.vok-empty button').count()).toBe(0);
    const alert = page.locator('.qm-stack > .vok-alert');
    expect(await alert.locator('.vok-alert-text').textContent()).toBe(`Finish signing in in your browser.${pending.login.url}`);
    expect(await alert.locator('.qm-mono.qm-url').textContent()).toBe(pending.login.url);
    await alert.getByRole('button', { name: 'Open the page again' }).click();
    await alert.getByRole('button', { name: 'Cancel' }).click();
    expect(await callsOf(suite.mock(), 'login')).toEqual([{ cancel: true }]);
    expect((await suite.mock().log()).filter((call) => call.path === '/__qm/open')).toEqual([{ path: '/__qm/open', url: pending.login.url }]);
  });

  it.each([
    [false, 'Open the page to finish signing in.'],
    [true, 'Finish signing in in your browser.'],
  ])('a pending sign-in without its address yet (opened %s)', async (opened, text) => {
    const page = await suite.open('/teams', { status: { ...teams, login: { ...pending.login, url: null, opened } } });
    const alert = page.locator('.qm-stack > .vok-alert').first();
    await alert.waitFor();
    expect(await alert.locator('.vok-alert-text').textContent()).toBe(text);
    expect(await alert.getByRole('button', { name: 'Open the page again' }).isDisabled()).toBe(true);
    expect(await page.locator('.qm-note').count()).toBe(0);
  });

  it('two sign-in buttons pressed in turn: each spins, and the first reply clears the spinner', async () => {
    const mock = suite.mock();
    await mock.replies('login', [
      { match: { space: 'personal' }, hold: 'personal', reply: fixture('replies/login-refused') },
      { hold: 'all', reply: fixture('replies/login-url') },
    ]);
    const page = await suite.open('/teams', { status: teams });
    const again = page.locator('.qm-team').first().getByRole('button', { name: 'Sign in again' });
    const all = page.locator('.qm-note').getByRole('button', { name: 'Sign in again' });
    await again.click();
    await callsOf(mock, 'login');
    expect(await again.getAttribute('aria-busy')).toBe('true');
    await all.click();
    await callsOf(mock, 'login', 2);
    expect(await all.getAttribute('aria-busy')).toBe('true');
    expect(await again.getAttribute('aria-busy')).toBeNull();
    await mock.release('personal');
    await page.getByText('Couldn’t start the sign-in.').waitFor();
    expect(await page.locator('button[aria-busy]').count()).toBe(0);
    expect(await page.locator('.qm-stack > .vok-alert[data-tone="negative"] .vok-alert-text').textContent()).toBe(
      'Couldn’t start the sign-in. quillmere.example did not answer; try again.',
    );
    await mock.release('all');
    expect(await mock.calls('login')).toEqual([{ space: 'personal' }, {}]);
  });
});

describe('signing out', () => {
  it('the toast names the space that has left the status by the time the reply comes', async () => {
    const mock = suite.mock();
    await mock.replies('logout', [{ hold: 'logout', reply: { ok: true, space: 't_acme' } }]);
    const page = await suite.open('/teams', { status: teams });
    await page.locator('.qm-team', { hasText: 'Acme' }).getByRole('button', { name: 'Sign out' }).click();
    const dialog = page.getByRole('dialog');
    expect(await dialog.textContent()).toContain('Sign out of Acme?');
    expect(await dialog.locator('.vok-dialog-b p').textContent()).toBe(
      `Only this team: agents on this ${computer} stop being woken by its events. Your other teams stay connected.`,
    );
    await dialog.getByRole('button', { name: 'Sign out' }).click();
    expect(await callsOf(mock, 'logout')).toEqual([{ team: 't_acme' }]);
    await mock.pushStatus({ ...teams, spaces: (teams.spaces as { space: string }[]).filter((space) => space.space !== 't_acme') });
    await page.locator('.qm-team', { hasText: 'Acme' }).waitFor({ state: 'detached' });
    expect(await dialog.isVisible()).toBe(true);
    await mock.release('logout');
    await dialog.waitFor({ state: 'detached' });
    expect(await toastTexts(page)).toEqual([`Signed out of Acme on this ${computer}.`]);
  });

  it('a refusal closes the dialog and tells why; "Remove" opens the same dialog', async () => {
    const page = await suite.open('/teams', { status: teams, replies: { logout: fixture('replies/logout-other-store') } });
    await page.getByRole('button', { name: 'Remove' }).click();
    const dialog = page.getByRole('dialog');
    expect(await dialog.textContent()).toContain('Sign out of Personal?');
    await dialog.getByRole('button', { name: 'Sign out' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await toastTexts(page)).toEqual([
      'Couldn’t sign out: signed in with keychain; this program uses file — sign out with the Quillmere that signed in (the menu bar app).',
    ]);
    expect(await callsOf(suite.mock(), 'logout')).toEqual([{ team: 'personal' }]);
  });
});

describe('copying the MCP line', () => {
  it('"Copied" for 1.6 s from the first click; a second click copies again and does not extend it', async () => {
    const page = await suite.open('/teams', { status: teams, clock: 'installed', prepare: (p) => clipboard(p) });
    const button = page.locator('.qm-team', { hasText: 'Acme' }).getByRole('button', { name: /Cop/ });
    await button.waitFor();
    await pauseClock(page);
    await page.evaluate(() => navigator.clipboard.writeText('before'));
    await button.click();
    await page.clock.runFor(20);
    expect(await button.textContent()).toBe('Copied');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(
      'claude mcp add quillmere-acme -- npx -y @dovralin/quillmere mcp --team acme',
    );
    await page.clock.runFor(980);
    await page.evaluate(() => navigator.clipboard.writeText('between'));
    await button.click();
    await page.clock.runFor(20);
    expect(await page.evaluate(() => navigator.clipboard.readText())).toContain('quillmere-acme');
    await page.clock.runFor(550); // 1.57 s after the first click
    expect(await button.textContent()).toBe('Copied');
    await page.clock.runFor(100); // 1.67 s
    expect(await button.textContent()).toBe('Copy');
  });

  it('where the clipboard refuses, the line of that row is selected', async () => {
    const page = await suite.open('/teams', { status: teams, prepare: (p) => clipboard(p, 'globex') });
    await page.locator('.qm-team', { hasText: 'Acme' }).getByRole('button', { name: 'Copy' }).click();
    await page.locator('.qm-team', { hasText: 'Globex' }).getByRole('button', { name: 'Copy' }).click();
    await expect.poll(() => page.evaluate(() => window.getSelection()?.toString())).toBe(
      'claude mcp add quillmere-globex -- npx -y @dovralin/quillmere mcp --team globex',
    );
    expect(await page.locator('.qm-team', { hasText: 'Globex' }).getByRole('button', { name: 'Copy' }).count()).toBe(1);
  });
});

describe('screenshots', () => {
  it.each(['light', 'dark'] as Scheme[])('%s', async (scheme) => {
    const show = onePage(suite);
    for (const [width, size] of [[880, ''], [600, '-narrow'], [360, '-360']] as const) {
      for (const [name, status] of [['signed-in', teams], ['pending', pending], ['not-signed-in', notSignedIn]] as const) {
        const page = await show('/teams', { scheme, width, height: 620, status });
        await page.locator('.qm-stack > *').first().waitFor();
        await screenshot(page, `teams-${name}${size}`, scheme);
      }
    }
  });
});
