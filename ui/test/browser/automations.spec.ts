import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { fixture } from '../fixtures';
import { screenshot, type Scheme } from '../support/browser';
import { callsOf, expectFocusKeptThroughReload, onePage, residentSuite, toastTexts } from '../support/resident';
import { computer } from '../support/words';

const suite = residentSuite();
const connected = fixture('status/connected');
const mineReply = fixture<{ triggers: Record<string, unknown>[] }>('replies/triggers-mine');
const base = mineReply.triggers[0]!;

const rows = (page: Page) => page.locator('[aria-label="Automations"] .vok-row');
const shownRows = (page: Page) =>
  rows(page).evaluateAll((found) =>
    found.map((row) => ({
      id: row.getAttribute('data-trigger'),
      title: row.querySelector('.vok-row-text > b')?.textContent,
      hint: row.querySelector('.vok-row-text > span')?.innerHTML.replace(/<br>/g, '\n').replace(/<[^>]+>/g, ''),
      end: [...row.querySelectorAll('.qm-result > *')].map((part) => part.textContent),
    })),
  );
const triggersOf = (triggers: unknown[], errors: unknown[] = []) => ({ ok: true, triggers, errors });

describe('the list', () => {
  it('shows each live trigger: its condition and team, where it runs, a pause, its last run and Delete', async () => {
    const page = await suite.open('/automations', { status: connected, replies: { triggers: mineReply } });
    await rows(page).nth(3).waitFor();
    expect(await callsOf(suite.mock(), 'triggers')).toEqual([{ mine: true }]);
    expect(await shownRows(page)).toEqual([
      {
        id: 'g_fix_ci_main',
        title: 'Fix CI on main',
        hint: `A CI run that failed, on main, from engine · Acme\nRuns on this ${computer} in ~/src/engine · Accept edits`,
        end: ['Last run: finished · 09:00', 'Delete'],
      },
      {
        id: 'g_triage_issues',
        title: 'Triage new issues',
        hint: `An issue that opened · Acme\nRuns on this ${computer} in ~/src/old-triage — that folder isn’t here any more · Bypass permissions\nPaused: it ran too often within an hour, which looks like a loop.`,
        end: ['Last run: needed your approval and stopped · 11:06 (it wanted to push to main)', 'Delete'],
      },
      {
        id: 'g_nightly_deps',
        title: 'Update dependencies at night',
        hint: 'At 19 Mar 00:00 · Personal\nRuns on another computer of yours\nPaused.',
        end: ['Last run: ran · 17 Mar 23:40', 'Delete'],
      },
      {
        id: 'g_kept_release',
        title: 'Release notes',
        hint: `Any event · Acme\nRuns on this ${computer} in ~/src/web · Plan`,
        end: ['Hasn’t run yet', 'Delete'],
      },
    ]);
    expect(await page.getByRole('radio').allTextContents()).toEqual(['Mine', 'Everyone in your teams']);
  });

  it('a firing trigger reads "Running now"; a teammate\'s names its owner or its team and has no Delete', async () => {
    const reply = fixture<{ triggers: Record<string, unknown>[] }>('replies/triggers-everyone');
    const page = await suite.open('/automations?who=everyone', {
      status: { ...connected, firing: ['g_fix_ci_main'] },
      replies: { triggers: reply },
    });
    await rows(page).nth(2).waitFor();
    expect(await callsOf(suite.mock(), 'triggers')).toEqual([{ mine: false }]);
    const shown = await shownRows(page);
    expect(shown.map((row) => [row.hint?.split('\n')[1], row.end])).toEqual([
      ['Grace Hopper’s · runs on their computer', ['Hasn’t run yet']],
      ['Someone in Acme’s · runs on their computer', ['Last run: failed · 09:26 (claude was not found)']],
      [`Runs on this ${computer} in ~/src/engine · Accept edits`, ['Running now', 'Delete']],
    ]);
    expect(await page.locator('.qm-stack > .vok-alert').textContent()).toBe(
      `Couldn’t read every team’s automations from Quillmere’s service — t_globex: not reachable. Showing the ones this ${computer} knows.`,
    );
  });

  it.each([
    ['one live space, Personal', [{ space: 'personal', name: 'Ada', state: 'connected' }, { space: 't_x', state: 'ended' }], 'Everyone in Personal'],
    ['two live spaces', undefined, 'Everyone in your teams'],
    ['none', [], 'Everyone in your teams'],
  ])('the everyone option with %s', async (_name, spaces, label) => {
    const page = await suite.open('/automations', {
      status: spaces ? { ...connected, spaces } : connected,
      replies: { triggers: fixture('replies/triggers-ended') },
    });
    await page.locator('.vok-empty').waitFor();
    expect((await page.getByRole('radio').allTextContents())[1]).toBe(label);
  });

  it.each([
    ['all ended', '/automations', fixture('replies/triggers-ended'), ['No automations yet', 'An automation starts a new Claude Code session when something happens — CI fails on main, so a session starts to fix it. To make one, ask the agent in your project.']],
    ['everyone, none', '/automations?who=everyone', triggersOf([]), ['No automations in your teams', 'When anyone in the team asks their agent for one, it shows here.']],
    [
      'every live space failed',
      '/automations',
      triggersOf([], [{ space: 'personal', message: 'The Quillmere service cannot be reached.' }, { space: 't_acme', status: 500, message: 'Down.' }]),
      ['Can’t read the automations right now', `None is kept on this ${computer}, and Quillmere’s service can’t be reached to list the rest. It tries again when you come back to this page.`],
    ],
  ])('the empty card: %s', async (_name, route, reply, text) => {
    const page = await suite.open(route, { status: connected, replies: { triggers: reply } });
    await page.locator('.vok-empty').waitFor();
    expect(await page.locator('.vok-empty').evaluate((box) => [box.querySelector('b')?.textContent, box.querySelector('p')?.textContent])).toEqual(text);
    expect(await rows(page).count()).toBe(0);
  });

  it('the space errors joined with "; " in the warning, each without its own full stop', async () => {
    const reply = triggersOf([base], [{ space: 'personal', message: 'The Quillmere service cannot be reached.' }, { space: 't_gone', status: 500, message: null }]);
    const page = await suite.open('/automations', { status: connected, replies: { triggers: reply } });
    await page.locator('.qm-stack > .vok-alert').waitFor();
    expect(await page.locator('.qm-stack > .vok-alert').textContent()).toBe(
      `Couldn’t read every team’s automations from Quillmere’s service — Personal: The Quillmere service cannot be reached; t_gone: not reachable. Showing the ones this ${computer} knows.`,
    );
    expect(await rows(page).count()).toBe(1);
  });

  it('a refused "triggers" warns and keeps the list as it was: neither Loading nor an empty card', async () => {
    const page = await suite.open('/automations', { status: connected, replies: { triggers: { ok: false, error: 'not_signed_in', message: 'Not signed in.' } } });
    await page.locator('.qm-stack > .vok-alert').waitFor();
    expect(await page.locator('.vok-loading, .vok-empty').count()).toBe(0);
    expect(await page.locator('.qm-stack > .vok-alert').textContent()).toBe(
      `Couldn’t read every team’s automations from Quillmere’s service — Not signed in. Showing the ones this ${computer} knows.`,
    );
  });

  it('a resident out of reach is named as such, not the service; the list stays', async () => {
    const mock = suite.mock();
    const page = await suite.open('/automations', { status: connected, replies: { triggers: mineReply } });
    await rows(page).first().waitFor();
    await mock.unreachable(true);
    await mock.pushStatus(connected);
    await page.locator('.qm-stack > .vok-alert').waitFor();
    expect(await page.locator('.qm-stack > .vok-alert').textContent()).toBe(
      'Couldn’t ask Quillmere’s background process for the automations — The Quillmere process cannot be reached.',
    );
    expect(await rows(page).count()).toBe(4);
  });
});

describe('loads', () => {
  it('every status event loads again; an older answer that comes late is dropped', async () => {
    const mock = suite.mock();
    const page = await suite.open('/automations', { status: connected, replies: { triggers: mineReply } });
    await rows(page).first().waitFor();
    await mock.replies('triggers', [
      { once: true, hold: 'first', reply: triggersOf([{ ...base, name: 'From the first' }]) },
      { reply: triggersOf([{ ...base, name: 'From the second' }]) },
    ]);
    await mock.pushStatus(connected);
    await callsOf(mock, 'triggers', 2);
    await mock.pushStatus(connected);
    await callsOf(mock, 'triggers', 3);
    await page.getByText('From the second').waitFor();
    await mock.release('first');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    expect(await rows(page).locator('.vok-row-text > b').allTextContents()).toEqual(['From the second']);
  });

  it('the route\'s trigger is marked and centred, again after a reload; "Everyone in …" drops it', async () => {
    const many = Array.from({ length: 40 }, (_, k) => ({ ...base, id: `g_many_${String(k).padStart(2, '0')}`, name: `Trigger ${k}` }));
    const mock = suite.mock();
    const page = await suite.open('/automations?trigger=g_many_30', { status: connected, replies: { triggers: triggersOf(many) } });
    await expectFocusKeptThroughReload(page, mock, connected, ['triggers', 'trigger', 'g_many_30']);
    await page.getByRole('radio', { name: 'Everyone in your teams' }).click();
    expect(await page.evaluate(() => location.hash)).toBe('#/automations?who=everyone');
    expect((await callsOf(mock, 'triggers', 3))[2]).toEqual({ mine: false });
    await rows(page).first().waitFor();
    expect(await page.locator('.qm-focus').count()).toBe(0);
  });
});

describe('whose automations', () => {
  it('a change keeps the last answer\'s warning, in place of Loading, until the new answer replaces it', async () => {
    const mock = suite.mock();
    const troubled = triggersOf([base], [{ space: 't_globex', message: 'The service answered 503.' }]);
    await mock.replies('triggers', [
      { match: { mine: false }, hold: 'everyone', reply: triggersOf([{ ...base, name: 'Everyone’s' }]) },
      { reply: troubled },
    ]);
    const page = await suite.open('/automations', { status: connected });
    const warning = page.locator('.qm-stack > .vok-alert');
    await warning.waitFor();
    const text = `Couldn’t read every team’s automations from Quillmere’s service — t_globex: The service answered 503. Showing the ones this ${computer} knows.`;
    expect(await warning.textContent()).toBe(text);

    await page.getByRole('radio', { name: 'Everyone in your teams' }).click();
    await callsOf(mock, 'triggers', 2);
    await expect.poll(() => page.getByRole('radio', { checked: true }).textContent()).toBe('Everyone in your teams');
    expect(await warning.textContent()).toBe(text);
    expect(await page.locator('.vok-loading').count()).toBe(0);

    await mock.release('everyone');
    await page.getByText('Everyone’s').waitFor();
    expect(await warning.count()).toBe(0);
  });
});

describe('delete', () => {
  it('a refusal stays in the dialog; dismissing it leaves the list; a success tells and reloads', async () => {
    const mock = suite.mock();
    await mock.replies('trigger_cancel', [
      { once: true, reply: fixture('replies/trigger-cancel-refused') },
      { hold: 'delete', reply: { ok: true, space: 't_acme', status: 200 } },
    ]);
    const page = await suite.open('/automations', { status: connected, replies: { triggers: mineReply } });
    await rows(page).first().getByRole('button', { name: 'Delete' }).click();
    const dialog = page.getByRole('dialog');
    expect(await dialog.locator('h2, .vok-dialog-h').first().textContent()).toContain('Delete this automation?');
    expect(await dialog.locator('.vok-dialog-b p').textContent()).toBe('It won’t start any more sessions. Sessions it already started stay as they are.');
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await dialog.getByRole('alert').waitFor();
    expect(await dialog.getByRole('alert').textContent()).toBe('The service refused to cancel it (409).');
    await dialog.getByRole('button', { name: 'Keep it' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await rows(page).count()).toBe(4);
    expect(await mock.calls('triggers')).toHaveLength(1);

    await rows(page).first().getByRole('button', { name: 'Delete' }).click();
    expect(await dialog.getByRole('alert').count()).toBe(0);
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await dialog.getByRole('button', { name: 'Working…' }).waitFor();
    expect(await dialog.getByRole('button', { name: 'Keep it' }).isDisabled()).toBe(true);
    await mock.release('delete');
    await dialog.waitFor({ state: 'detached' });
    expect(await toastTexts(page)).toEqual(['Deleted “Fix CI on main”.']);
    expect(await mock.calls('trigger_cancel')).toEqual([
      { space: 't_acme', trigger: 'g_fix_ci_main' },
      { space: 't_acme', trigger: 'g_fix_ci_main' },
    ]);
    await callsOf(mock, 'triggers', 2);
  });
});

describe('screenshots', () => {
  it.each(['light', 'dark'] as Scheme[])('%s', async (scheme) => {
    const show = onePage(suite);
    for (const [width, size] of [[880, ''], [600, '-narrow']] as const) {
      const mine = await show('/automations?trigger=g_triage_issues', { scheme, width, height: 620, status: connected, replies: { triggers: mineReply } });
      await mine.locator('.qm-focus').waitFor();
      await screenshot(mine, `automations-mine${size}`, scheme);

      // A service message that ends in a full stop, inside the warning's sentence.
      const troubled = { ...fixture('replies/triggers-everyone'), errors: [{ space: 't_globex', status: 503, message: 'The Quillmere service cannot be reached.' }] };
      const everyone = await show('/automations?who=everyone', { scheme, width, height: 620, status: connected, replies: { triggers: troubled } });
      await rows(everyone).first().waitFor();
      await screenshot(everyone, `automations-everyone-warning${size}`, scheme);

      await everyone.getByRole('button', { name: 'Delete' }).click();
      await everyone.getByRole('dialog').waitFor();
      await screenshot(everyone, `automations-delete-dialog${size}`, scheme);
    }
  });
});
