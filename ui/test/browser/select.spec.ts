import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { galleryDir } from '../../tools/paths';
import { browserSuite, screenshot, type Scheme } from '../support/browser';
import { calls, focused } from '../support/gallery';

const suite = browserSuite(galleryDir);

const trigger = (page: Page, name: string) => page.locator(`button.vok-select[aria-label="${name}"]`);
const list = (page: Page, name: string) => page.locator(`[role="listbox"][aria-label="${name}"]`);

function activeValue(page: Page, name: string): Promise<string | null> {
  return list(page, name).locator('[data-active]').getAttribute('data-value', { timeout: 2000 }).catch(() => null);
}

async function openWithKeyboard(page: Page, name: string) {
  await trigger(page, name).focus();
  await page.keyboard.press('ArrowDown');
  await list(page, name).waitFor();
}

async function rect(page: Page, selector: string) {
  return page.locator(selector).evaluate((element) => {
    const r = element.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, width: r.width };
  });
}

describe('Select', () => {
  // Team holds: All teams, Tango, Acme (selected), Toolsmiths (disabled),
  // tiny team, Beta (disabled), Zulu.
  const moves: [string, string[], string][] = [
    ['opens on the selected option', [], 'acme'],
    ['ArrowDown skips a disabled option', ['ArrowDown'], 'tiny'],
    ['ArrowDown again skips the next', ['ArrowDown', 'ArrowDown'], 'zulu'],
    ['ArrowDown wraps to the first', ['ArrowDown', 'ArrowDown', 'ArrowDown'], 'all'],
    ['ArrowUp', ['ArrowUp'], 'tango'],
    ['ArrowUp wraps to the last', ['ArrowUp', 'ArrowUp', 'ArrowUp'], 'zulu'],
    ['Home', ['Home'], 'all'],
    ['End', ['End'], 'zulu'],
    ['type-ahead from the option after the active one', ['t'], 'tiny'],
    ['type-ahead again goes on, wrapping', ['t', 't'], 'tango'],
    ['type-ahead ignores case', ['Shift+T'], 'tiny'],
    ['a letter with no match leaves the active option', ['q'], 'acme'],
  ];

  it('moves the active option by the keys of the open list', async () => {
    const page = await suite.open('#select');
    for (const [name, keys, value] of moves) {
      await openWithKeyboard(page, 'Team');
      for (const key of keys) await page.keyboard.press(key);
      expect.soft(await activeValue(page, 'Team'), name).toBe(value);
      await page.keyboard.press('Escape');
      await list(page, 'Team').waitFor({ state: 'detached' });
    }
    expect(await calls(page)).not.toContain('select:Team');
  });

  it.each([
    ['Enter', 'ArrowDown', 'tiny'],
    ['Space', 'End', 'zulu'],
  ])('%s chooses the active option, closes and focuses the trigger', async (key, move, value) => {
    const page = await suite.open('#select');
    await openWithKeyboard(page, 'Team');
    await page.keyboard.press(move);
    await page.keyboard.press(key);
    await list(page, 'Team').waitFor({ state: 'detached' });
    expect(await calls(page)).toContain(`select:Team:"${value}"`);
    expect(await focused(page)).toBe('Team');
    expect(await trigger(page, 'Team').getAttribute('aria-expanded')).toBe('false');
  });

  it.each(['Escape', 'Tab'])('%s closes the list, gives the focus back and goes no further', async (key) => {
    const page = await suite.open('#select');
    await openWithKeyboard(page, 'Team');
    await page.keyboard.press(key);
    await list(page, 'Team').waitFor({ state: 'detached' });
    expect(await focused(page)).toBe('Team');
    expect(await calls(page)).toEqual(['page-key:"ArrowDown"']);
  });

  it('choosing the selected option closes without a change, by key or by click', async () => {
    const page = await suite.open('#select');
    await openWithKeyboard(page, 'Team');
    await page.keyboard.press('Enter');
    await list(page, 'Team').waitFor({ state: 'detached' });
    await trigger(page, 'Team').click();
    await list(page, 'Team').locator('[data-value="acme"]').click();
    await list(page, 'Team').waitFor({ state: 'detached' });
    expect((await calls(page)).filter((call) => call.startsWith('select:'))).toEqual([]);
  });

  it('with every option disabled it opens but never changes', async () => {
    const page = await suite.open('#select');
    await trigger(page, 'Nothing to choose').click();
    const options = list(page, 'Nothing to choose');
    await options.waitFor();
    for (const key of ['ArrowDown', 'End', 'b', 'Enter', ' ']) await page.keyboard.press(key);
    await options.locator('[data-value="b"]').click({ force: true });
    expect(await options.isVisible()).toBe(true);
    expect((await calls(page)).filter((call) => call.startsWith('select:'))).toEqual([]);
  });

  it('hovering makes an enabled option active, and a click chooses it', async () => {
    const page = await suite.open('#select');
    await trigger(page, 'Team').click();
    await list(page, 'Team').locator('[data-value="zulu"]').hover();
    await list(page, 'Team').locator('[data-value="beta"]').hover({ force: true });
    expect(await activeValue(page, 'Team')).toBe('zulu');
    await list(page, 'Team').locator('[data-value="tango"]').click();
    expect(await calls(page)).toEqual(['select:Team:"tango"']);
    expect(await trigger(page, 'Team').textContent()).toBe('Tango');
  });

  it('a pointer-down outside closes it; a click on the open trigger closes it for good', async () => {
    const page = await suite.open('#select');
    await trigger(page, 'Team').click();
    await list(page, 'Team').waitFor();
    await page.mouse.click(600, 400);
    await list(page, 'Team').waitFor({ state: 'detached' });
    await trigger(page, 'Team').click();
    await list(page, 'Team').waitFor();
    await trigger(page, 'Team').click();
    await list(page, 'Team').waitFor({ state: 'detached' });
    expect(await trigger(page, 'Team').getAttribute('aria-expanded')).toBe('false');
  });

  it('writes the trigger, the list and its options as the kit says', async () => {
    const page = await suite.open('#select');
    const button = trigger(page, 'Team');
    expect(await button.evaluate((b) => [b.getAttribute('aria-haspopup'), b.getAttribute('aria-controls'), (b as HTMLButtonElement).type])).toEqual([
      'listbox',
      null,
      'button',
    ]);
    await button.click();
    const seen = await page.evaluate(() => {
      const listbox = document.querySelector('[role="listbox"][aria-label="Team"]') as HTMLElement;
      const button = document.querySelector('button.vok-select[aria-label="Team"]') as HTMLElement;
      return {
        controls: button.getAttribute('aria-controls') === listbox.id,
        list: [listbox.className, listbox.tabIndex, listbox.hasAttribute('data-floating'), listbox.getAttribute('aria-activedescendant') === `${listbox.id}-2`],
        children: [...listbox.children].map((child) =>
          child.getAttribute('role') === 'presentation'
            ? `heading ${child.textContent}`
            : [
                child.id === `${listbox.id}-${child.getAttribute('data-index')}` ? 'id' : 'wrong id',
                child.getAttribute('data-value'),
                child.getAttribute('aria-selected'),
                child.getAttribute('aria-disabled'),
                child.querySelector('.vok-tick')?.textContent,
                child.querySelector('.vok-menu-text small')?.textContent ?? null,
              ].join(' '),
        ),
      };
    });
    expect(seen).toEqual({
      controls: true,
      list: ['vok-menu', -1, true, true],
      children: [
        'id all    ',
        'heading Teams',
        'id tango    tango-co',
        'id acme true  ✓ ',
        'id tools  true  signed out',
        'id tiny    ',
        'heading Former teams',
        'id beta  true  ',
        'id zulu    ',
      ],
    });
    const empty = trigger(page, 'No choice yet').locator('.vok-select-value');
    expect(await empty.evaluate((v) => [v.hasAttribute('data-empty'), v.textContent])).toEqual([true, 'Choose a team']);
    expect(await trigger(page, 'No choice yet').getAttribute('data-size')).toBe('sm');
  });

  it('drawn open by its caller, the list sits in the flow', async () => {
    const page = await suite.open('#select');
    const always = list(page, 'Always open');
    expect(await always.getAttribute('data-floating')).toBeNull();
    const [box, button] = [await rect(page, '[role="listbox"][aria-label="Always open"]'), await rect(page, 'button[aria-label="Always open"]')];
    expect(box.width).toBe(260);
    expect(box.top).toBe(button.bottom + 4);
    expect(await focused(page)).toBe('body');
  });

  it('opens below a trigger with room, and above one near the bottom, clamped to the right', async () => {
    const page = await suite.open('#select', { width: 900, height: 600 });
    await trigger(page, 'Team').click();
    const [team, teamList] = [await rect(page, 'button[aria-label="Team"]'), await rect(page, '[role="listbox"][aria-label="Team"]')];
    expect(teamList.top).toBe(team.bottom + 4);
    expect(teamList.left).toBe(team.left);
    expect(teamList.width).toBeGreaterThanOrEqual(team.width);
    await page.keyboard.press('Escape');

    await trigger(page, 'Corner').click();
    const corner = await rect(page, 'button[aria-label="Corner"]');
    const cornerList = await rect(page, '[role="listbox"][aria-label="Corner"]');
    expect(cornerList.bottom).toBe(corner.top - 4);
    expect(cornerList.left).toBe(900 - 200 - 8);
    await page.setViewportSize({ width: 700, height: 600 });
    await expect.poll(async () => (await rect(page, '[role="listbox"][aria-label="Corner"]')).left).toBe(700 - 200 - 8);
  });

  it.each(['light', 'dark'] as Scheme[])('screenshots, open downward and upward (%s)', async (scheme) => {
    const page = await suite.open('#select', { scheme, width: 720, height: 480 });
    await trigger(page, 'Team').click();
    await list(page, 'Team').locator('[data-value="tango"]').hover();
    await screenshot(page.locator('body'), 'select-down', scheme);
    await page.keyboard.press('Escape');
    await trigger(page, 'Corner').click();
    await screenshot(page.locator('body'), 'select-up', scheme);
  });
});
