import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { fixture } from '../fixtures';
import { announced, screenshot, type Scheme } from '../support/browser';
import { callsOf, pauseClock, residentSuite, toastTexts } from '../support/resident';
import { trayMenu } from '../support/words';

// The built page in a plain browser, against the stand-in resident.
const suite = residentSuite();
const connected = fixture('status/connected');

async function waitForStream(page: Page) {
  await expect.poll(() => suite.mock().watchers(), { timeout: 15_000 }).toBeGreaterThan(0);
  return page;
}

describe('the resident\'s stream', () => {
  it('"down" before any status shows the not-running view, not Loading', async () => {
    const page = await waitForStream(await suite.open());
    await page.locator('.vok-loading').waitFor();
    await suite.mock().push({ event: 'down', message: 'gone' });
    await page.getByText('Quillmere isn’t running').waitFor();
    expect(await page.locator('.vok-loading').count()).toBe(0);
    expect(await page.locator('.vok-shell').getAttribute('data-down')).toBe('');
  });

  it('"down" after a status keeps the page and adds the banner; the next status removes both', async () => {
    const page = await suite.open('/', { status: fixture('status/needs-you') });
    await page.locator('.vok-alert').first().waitFor();
    await suite.mock().push({ event: 'down', message: 'gone' });
    const banner = page.locator('.qm-banner .vok-alert[data-tone="negative"]');
    await banner.waitFor();
    expect(await banner.textContent()).toBe(
      'Quillmere’s background process can’t be reached right now. It starts again by itself; what you see may be out of date.',
    );
    expect(await page.locator('.vok-shell').getAttribute('data-down')).toBe('');
    expect(await page.getByText('Sign-in didn’t finish.').count()).toBe(1);
    await suite.mock().pushStatus(connected);
    await banner.waitFor({ state: 'detached' });
    expect(await page.locator('.vok-shell').getAttribute('data-down')).toBeNull();
  });

  it('a screen reader reads the banner and every alert by its role and its text', async () => {
    const page = await suite.open('/', { status: fixture('status/needs-you') });
    await page.locator('.vok-alert').nth(6).waitFor();
    await suite.mock().push({ event: 'down', message: 'gone' });
    await page.locator('.qm-banner').waitFor();
    expect(await announced(page)).toEqual([
      ['alert', 'Quillmere’s background process can’t be reached right now. It starts again by itself; what you see may be out of date.'],
      ['alert', 'Sign-in didn’t finish. The browser window was closed before the sign-in finished.'],
      ['alert', 'Signed out of Globex: an admin removed this computer\'s access'],
      [
        'status',
        'A resumed session needs your approval (engine) · Acme · 11:42 The resumed session wanted to run “npm publish” and was stopped. cd /Users/ada/src/engine && claude --resume 4f0c2a1e-77b3-4c1e-9d4a-1b2c3d4e5f60',
      ],
      ['alert', `Quillmere can’t read the keychain — restart Quillmere. You’re still signed in and nothing was deleted; quit Quillmere from ${trayMenu} and open it again.`],
      ['status', '“Deploys of the web app” was paused: it woke deploy-watch too often within an hour, which looks like a loop.'],
      ['status', '“A wait” was paused: it woke lint-bot too often within an hour, which looks like a loop.'],
      ['status', 'The automation “Triage new issues” was paused: it ran too often within an hour, which looks like a loop.'],
    ]);
  });

  it('before the first status the About link has an empty version; then the resident\'s', async () => {
    const page = await waitForStream(await suite.open());
    const about = page.locator('.qm-about-link');
    expect(await about.textContent()).toBe('Quillmere  · About');
    await suite.mock().pushStatus(connected);
    await expect.poll(() => about.textContent()).toBe('Quillmere 0.6.9 · About');
  });
});

describe('toasts', () => {
  it('four in a row leave the last three, each leaving 6 s after it came', async () => {
    const page = await suite.open('/', { status: connected, clock: 'installed' });
    await page.locator('.vok-nav-item').first().waitFor();
    await pauseClock(page);
    const names = ['A', 'B', 'C', 'D'];
    for (const [index, name] of names.entries()) {
      if (index > 0) await page.clock.runFor(1000);
      await suite.mock().push({ event: 'notice', kind: 'new_spaces', names: [name] });
      await page.getByText(`New team to connect: ${name}.`).waitFor();
    }
    const shown = async () => (await toastTexts(page)).map((text) => text.replace(/^New team to connect: (\w)\.$/, '$1'));
    expect(await shown()).toEqual(['B', 'C', 'D']);
    await page.clock.runFor(3900); // 6.9 s after A, 5.9 s after B
    expect(await shown()).toEqual(['B', 'C', 'D']);
    await page.clock.runFor(200); // B's 6 s are over
    expect(await shown()).toEqual(['C', 'D']);
    await page.clock.runFor(1000);
    expect(await shown()).toEqual(['D']);
    await page.clock.runFor(1000);
    expect(await shown()).toEqual([]);
  });

  it.each([
    ['a sign-in with the personal space and a team', 'notices/login-ok', 'Connected: Personal, Acme.'],
    ['a sign-in without "spaces"', 'notices/login-ok-one-space', 'Connected: Acme.'],
    ['a failed sign-in', 'notices/login-failed', 'Sign-in didn’t finish: Nothing was connected.'],
    ['new teams', 'notices/new-spaces', 'New team to connect: Initech, Umbrella.'],
  ])('%s', async (_name, notice, text) => {
    const page = await suite.open('/', { status: connected });
    await page.locator('.vok-nav-item').first().waitFor();
    await suite.mock().push(fixture(notice));
    await page.locator('.vok-toast').waitFor();
    expect(await toastTexts(page)).toEqual([text]);
  });
});

describe('the sidebar', () => {
  const meta = (page: Page) =>
    page.locator('.vok-nav-item').evaluateAll((items) =>
      items.map((item) => [item.querySelector('span')?.textContent, item.querySelector('small')?.textContent ?? null]),
    );

  it('shows the counters that are not 0, the Overview\'s as "Needs you", and marks the current page', async () => {
    const page = await suite.open('/waiting', { status: fixture('status/needs-you') });
    await page.locator('.vok-nav-item small').first().waitFor();
    expect(await meta(page)).toEqual([
      ['Overview', '7'],
      ['Waiting', '1'],
      ['Automations', '1'],
      ['Wake log', null],
      ['Teams', '3'],
    ]);
    expect(await page.locator('.qm-needs-count').getAttribute('title')).toBe('Needs you');
    expect(await page.locator('.vok-nav-item[aria-current="page"]').textContent()).toBe('Waiting1');
    expect(await page.locator('.vok-brand img').getAttribute('src')).toBe('./quillmere.svg');
  });

  it('shows no counter when every count is 0', async () => {
    const page = await suite.open('/about', { status: fixture('status/not-signed-in') });
    await page.locator('.qm-about-link[aria-current="page"]').waitFor();
    expect((await meta(page)).map(([, count]) => count)).toEqual([null, null, null, null, null]);
  });
});

describe('the narrow layout', () => {
  it('at 680 px the sidebar is hidden and the page has the menu button, which opens the drawer', async () => {
    const page = await suite.open('/', { status: connected, width: 680, height: 620 });
    const shell = page.locator('.vok-shell');
    await page.getByRole('button', { name: 'Show the pages' }).waitFor();
    expect(await shell.getAttribute('data-sidebar')).toBe('hidden');
    expect(await page.locator('.vok-sidebar').count()).toBe(0);
    await page.getByRole('button', { name: 'Show the pages' }).click();
    expect(await shell.getAttribute('data-sidebar')).toBe('drawer');
    await page.locator('.vok-nav-item', { hasText: 'Teams' }).click();
    await expect.poll(() => shell.getAttribute('data-sidebar')).toBe('hidden');
    expect(await page.evaluate(() => location.hash)).toBe('#/teams');
  });

  it('a click on the scrim closes the drawer', async () => {
    const page = await suite.open('/', { status: connected, width: 600, height: 620 });
    await page.getByRole('button', { name: 'Show the pages' }).click();
    await page.locator('.vok-shell-scrim').click({ position: { x: 590, y: 300 } });
    expect(await page.locator('.vok-shell').getAttribute('data-sidebar')).toBe('hidden');
  });

  it('at 681 px the sidebar is open and there is no menu button', async () => {
    const page = await suite.open('/', { status: connected, width: 681, height: 620 });
    await page.locator('.vok-sidebar').waitFor();
    expect(await page.locator('.vok-shell').getAttribute('data-sidebar')).toBe('open');
    expect(await page.getByRole('button', { name: 'Show the pages' }).count()).toBe(0);
  });
});

describe('the route', () => {
  it('a hash set after the first render, before the page follows its changes, is the page shown', async () => {
    // The observer's callback runs as a microtask right after the render
    // puts the frame into #root, while the page's effects wait for a frame.
    const page = await suite.open('/', {
      status: connected,
      prepare: (p) =>
        p.addInitScript(() => {
          const observer = new MutationObserver(() => {
            if (!document.getElementById('root')?.childElementCount) return;
            observer.disconnect();
            location.hash = '#/about';
          });
          observer.observe(document, { childList: true, subtree: true });
        }),
    });
    // The stream is asked for by an effect of the same pass as the route's.
    await waitForStream(page);
    await expect.poll(() => page.locator('.qm-about-link').getAttribute('aria-current')).toBe('page');
    expect(await page.locator('.vok-nav-item[aria-current="page"]').count()).toBe(0);
  });
});

describe('the browser form of the transport', () => {
  it('a "qm-open" event with an empty hash goes to the Overview', async () => {
    const page = await suite.open('/teams', { status: connected });
    await page.locator('.vok-nav-item[aria-current="page"]', { hasText: 'Teams' }).waitFor();
    await page.evaluate(() => {
      history.replaceState(null, '', location.pathname);
      window.dispatchEvent(new Event('qm-open'));
    });
    await page.locator('.vok-nav-item[aria-current="page"]', { hasText: 'Overview' }).waitFor();
    expect(await page.evaluate(() => location.hash)).toBe('#/status');
  });

  it('"qm-open" with a hash goes there', async () => {
    const page = await suite.open('/', { status: connected });
    await page.evaluate(() => {
      history.replaceState(null, '', '#/about');
      window.dispatchEvent(new Event('qm-open'));
    });
    await page.locator('.qm-about-link[aria-current="page"]').waitFor();
  });

  it.each([
    ['a 502 with a message rejects with it', { message: 'x' as string | undefined }, undefined, 'Couldn’t dismiss it: x'],
    ['a 502 without one rejects with the fallback', { message: undefined }, undefined, 'Couldn’t dismiss it: The Quillmere process cannot be reached.'],
    ['a 200 whose body is not JSON rejects', null, { raw: 'not json' }, /^Couldn’t dismiss it: (?!It didn’t work)./],
    ['a 500 whose body is a refusal resolves with it', null, { status: 500, reply: { ok: false, message: 'Busy.' } }, 'Couldn’t dismiss it: Busy.'],
  ])('%s', async (_name, unreachable, scripted, toast) => {
    const page = await suite.open('/', { status: fixture('status/needs-you') });
    await page.getByRole('button', { name: 'Dismiss' }).nth(1).waitFor();
    if (unreachable) await suite.mock().unreachable(true, unreachable.message);
    if (scripted) await suite.mock().replies('dismiss', [scripted]);
    await page.getByRole('button', { name: 'Dismiss' }).nth(1).click();
    await page.locator('.vok-toast').waitFor();
    expect((await toastTexts(page))[0]).toMatch(toast);
    expect(await suite.mock().calls('dismiss')).toEqual([{ attention: 'att_approval' }]);
  });
});

describe('inside the application', () => {
  // A bridge installed before the page's scripts, as the application does:
  // it records what the page asks and answers watch_again with a status.
  async function openWithBridge(status: object) {
    return suite.open('/', {
      prepare: async (page) => {
        await page.addInitScript((status) => {
          const log: string[] = [];
          const handlers = new Map<string, (payload: unknown) => void>();
          Object.assign(window, { bridgeLog: log, bridgeHandlers: handlers });
          window.__qmBridge = {
            invoke(command: string, args: unknown) {
              log.push(`invoke ${command} ${JSON.stringify(args)}`);
              if (command === 'watch_again') handlers.get('quillmere://event')?.(status);
              if (command === 'local_call') return Promise.reject(new Error('The Quillmere process cannot be reached.'));
              return Promise.resolve(null);
            },
            listen(event: string, handler: (payload: unknown) => void) {
              log.push(`listen ${event}`);
              return new Promise((resolve) =>
                setTimeout(() => {
                  handlers.set(event, handler);
                  log.push(`registered ${event}`);
                  resolve(() => handlers.delete(event));
                }, 50),
              );
            },
          } as never;
        }, status);
      },
    });
  }

  it('uses the bridge: listens, then asks for the last status; calls go through local_call; routes come from the application', async () => {
    const page = await openWithBridge({ ...fixture('status/needs-you'), event: 'status' });
    await page.getByText('Sign-in didn’t finish.').waitFor();
    const log = await page.evaluate(() => (window as unknown as { bridgeLog: string[] }).bridgeLog);
    expect(log.indexOf('registered quillmere://event')).toBeGreaterThan(-1);
    expect(log.indexOf('invoke watch_again {}')).toBeGreaterThan(log.indexOf('registered quillmere://event'));
    expect(log).toContain('listen quillmere://open');

    await page.getByRole('button', { name: 'Dismiss' }).nth(1).click();
    await page.locator('.vok-toast').waitFor();
    expect(await toastTexts(page)).toEqual(['Couldn’t dismiss it: The Quillmere process cannot be reached.']);
    expect(await page.evaluate(() => (window as unknown as { bridgeLog: string[] }).bridgeLog.at(-1))).toBe(
      'invoke local_call {"op":"dismiss","args":{"attention":"att_approval"}}',
    );

    await page.evaluate(() =>
      (window as unknown as { bridgeHandlers: Map<string, (p: unknown) => void> }).bridgeHandlers.get('quillmere://open')?.('/about'),
    );
    await page.locator('.qm-about-link[aria-current="page"]').waitFor();
    const asked = (await suite.mock().log()).map((call) => call.path);
    expect(asked).toEqual([]);
  });
});

describe('needs-you alerts', () => {
  const alertTexts = (page: Page) => page.locator('.vok-alert .vok-alert-text').allTextContents();

  it('stand in order, every text as written, newest attention first', async () => {
    const page = await suite.open('/', { status: fixture('status/needs-you') });
    await page.locator('.vok-alert').nth(6).waitFor();
    expect(await alertTexts(page)).toEqual([
      'Sign-in didn’t finish. The browser window was closed before the sign-in finished.',
      'Signed out of Globex: an admin removed this computer\'s access',
      'A resumed session needs your approval (engine) · Acme · 11:42The resumed session wanted to run “npm publish” and was stopped.cd /Users/ada/src/engine && claude --resume 4f0c2a1e-77b3-4c1e-9d4a-1b2c3d4e5f60',
      `Quillmere can’t read the keychain — restart Quillmere. You’re still signed in and nothing was deleted; quit Quillmere from ${trayMenu} and open it again.`,
      '“Deploys of the web app” was paused: it woke deploy-watch too often within an hour, which looks like a loop.',
      '“A wait” was paused: it woke lint-bot too often within an hour, which looks like a loop.',
      'The automation “Triage new issues” was paused: it ran too often within an hour, which looks like a loop.',
    ]);
    const buttons = await page
      .locator('.vok-alert')
      .evaluateAll((alerts) => alerts.map((alert) => [...alert.querySelectorAll('button')].map((b) => b.textContent)));
    expect(buttons).toEqual([
      ['Try again', 'Dismiss'],
      ['Sign in again'],
      ['Wake log', 'Dismiss'],
      [],
      ['Review'],
      ['Review'],
      ['Review'],
    ]);
    const tones = await page.locator('.vok-alert').evaluateAll((alerts) => alerts.map((alert) => alert.getAttribute('data-tone')));
    expect(tones).toEqual(['negative', 'negative', 'warning', 'negative', 'warning', 'warning', 'warning']);
  });

  it('send their ops and go to their routes', async () => {
    const page = await suite.open('/', { status: fixture('status/needs-you') });
    const mock = suite.mock();
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.getByRole('button', { name: 'Dismiss' }).first().click();
    await page.getByRole('button', { name: 'Sign in again' }).click();
    expect(await callsOf(mock, 'login', 3)).toEqual([{}, { dismiss: true }, { space: 't_globex' }]);

    const routes: string[] = [];
    for (const [name, index] of [['Wake log', 0], ['Review', 0], ['Review', 1], ['Review', 2]] as const) {
      await page.evaluate(() => {
        location.hash = '#/';
      });
      await page.getByRole('button', { name }).nth(index).click();
      routes.push(await page.evaluate(() => location.hash));
    }
    expect(routes).toEqual([
      '#/log?delivery=d_ci%2Ffailed%237',
      '#/waiting?sub=s_deploys',
      '#/waiting?sub=s_laptop_lint',
      '#/automations?trigger=g_triage',
    ]);
  });

  it('"Try again" names the space that failed; a pending sign-in hides the alert', async () => {
    const failed = { ...connected, loginFailed: { message: 'No.', team: 'acme', space: 't_acme', at: 1 } };
    const page = await suite.open('/', { status: failed });
    await page.getByRole('button', { name: 'Try again' }).click();
    expect(await callsOf(suite.mock(), 'login')).toEqual([{ space: 't_acme' }]);
    await suite.mock().pushStatus({ ...failed, login: { gen: 2, team: 'acme', url: null, opened: true, startedAt: 1 } });
    await page.getByText('Sign-in didn’t finish.').waitFor({ state: 'detached' });
    expect(await page.locator('.qm-needs-count').textContent()).toBe('1');
  });

  it('an entry whose message holds its command shows it once; without "delivery" no Wake log button', async () => {
    const open = 'cd /tmp/x && claude --resume abc';
    const status = {
      ...connected,
      attention: [{ id: 'a1', what: 'open_idle', space: 'personal', name: 'Ada', folder: '/tmp/x', message: `Run: ${open}`, open, at: 1 }],
    };
    const page = await suite.open('/', { status });
    await page.locator('.vok-alert').waitFor();
    expect(await page.locator('.vok-alert .qm-mono').count()).toBe(0);
    expect(await page.locator('.vok-alert-text').textContent()).toContain(`Run: ${open}`);
    expect(await page.getByRole('button', { name: 'Wake log' }).count()).toBe(0);
    expect(await page.locator('.vok-alert').getAttribute('data-tone')).toBe('warning');
  });

  it('a refused dismiss shows its message', async () => {
    const page = await suite.open('/', {
      status: fixture('status/needs-you'),
      replies: { dismiss: { ok: false, message: 'The state file could not be saved.' } },
    });
    await page.getByRole('button', { name: 'Dismiss' }).nth(1).click();
    await page.locator('.vok-toast').waitFor();
    expect(await toastTexts(page)).toEqual(['Couldn’t dismiss it: The state file could not be saved.']);
  });

  it('an unlisted "what" reads "Needs you" in the warning tone; failures are negative', async () => {
    const status = {
      ...connected,
      attention: [
        { id: 'a1', what: 'something_new', space: 't_acme', name: 'Acme', message: 'Look.', at: 1 },
        { id: 'a2', what: 'trigger_failed', space: 't_acme', name: 'Acme', folder: '/w/site', message: 'It failed.', at: 2 },
      ],
    };
    const page = await suite.open('/', { status });
    await page.locator('.vok-alert').nth(1).waitFor();
    const shown = await page.locator('.vok-alert').evaluateAll((alerts) =>
      alerts.map((alert) => [alert.getAttribute('data-tone'), alert.querySelector('b')?.textContent]),
    );
    expect(shown).toEqual([
      ['negative', 'A trigger couldn’t start its session (site)'],
      ['warning', 'Needs you'],
    ]);
  });
});

describe('screenshots', () => {
  it.each(['light', 'dark'] as Scheme[])('%s', async (scheme) => {
    const loading = await suite.open('', { scheme, width: 880, height: 620 });
    await loading.locator('.vok-loading').waitFor();
    await screenshot(loading, 'frame-loading', scheme);

    const down = await waitForStream(await suite.open('', { scheme, width: 880, height: 620 }));
    await suite.mock().push({ event: 'down' });
    await down.getByText('Quillmere isn’t running').waitFor();
    await screenshot(down, 'frame-not-running', scheme);

    await suite.mock().reset();
    const overview = await suite.open('/', { scheme, width: 880, height: 900, status: fixture('status/needs-you') });
    await overview.locator('.vok-alert').nth(6).waitFor();
    await suite.mock().push({ event: 'down', message: 'gone' });
    await overview.locator('.qm-banner').waitFor();
    await screenshot(overview, 'frame-overview-down', scheme);

    const narrow = await suite.open('/', { scheme, width: 600, height: 620, status: fixture('status/needs-you') });
    await narrow.getByRole('button', { name: 'Show the pages' }).click();
    await narrow.locator('.vok-sidebar').waitFor();
    await screenshot(narrow, 'frame-narrow-drawer', scheme);
  });
});
