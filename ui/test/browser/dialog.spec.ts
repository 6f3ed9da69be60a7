import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { galleryDir } from '../../tools/paths';
import { announced, browserSuite, screenshot, type Scheme } from '../support/browser';
import { calls, focused } from '../support/gallery';

const suite = browserSuite(galleryDir);

const dialog = (page: Page, title: string) => page.locator('.vok-dialog', { has: page.locator(`h2:text-is("${title}")`) });

async function openHarness(scheme: Scheme = 'light'): Promise<Page> {
  return suite.open('#dialogs', { scheme, width: 900, height: 640 });
}

function pageState(page: Page) {
  return page.evaluate(() => ({
    overflow: document.body.style.overflow,
    modalOpen: document.documentElement.hasAttribute('data-modal-open'),
  }));
}

/** Presses the mouse at one point and releases it at another. */
async function drag(page: Page, from: { x: number; y: number }, to: { x: number; y: number }) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y);
  await page.mouse.up();
}

async function showLateField(page: Page) {
  await page.evaluate(() => window.dispatchEvent(new Event('gallery-late-field')));
  await page.getByRole('textbox', { name: 'Late field' }).waitFor();
}

describe('Dialog', () => {
  it('is a labelled modal dialog with its tile, close button, body and foot', async () => {
    const page = await openHarness();
    await page.getByRole('button', { name: 'Delete…' }).click();
    const seen = await dialog(page, 'Delete this automation?').evaluate((element) => {
      const title = element.querySelector('h2') as HTMLElement;
      const subtitle = element.querySelector('.vok-dialog-title p') as HTMLElement;
      return {
        scrim: element.parentElement?.className,
        attrs: ['role', 'aria-modal', 'tabindex', 'aria-busy'].map((name) => element.getAttribute(name)),
        labelled: element.getAttribute('aria-labelledby') === title.id && title.id.endsWith('-t'),
        described: element.getAttribute('aria-describedby') === subtitle.id && subtitle.id.endsWith('-s'),
        tile: [element.querySelector('.vok-dialog-tile')?.getAttribute('data-tone'), element.querySelector('.vok-dialog-tile')?.getAttribute('aria-hidden')],
        close: element.querySelector('.vok-dialog-h .vok-iconbtn')?.getAttribute('aria-label'),
        foot: [...element.querySelectorAll('.vok-dialog-f > *')].map((child) => `${child.className}:${child.textContent}`),
        primary: element.querySelector('[data-vok-primary]')?.getAttribute('data-variant'),
      };
    });
    expect(seen).toEqual({
      scrim: 'vok-scrim',
      attrs: ['dialog', 'true', '-1', null],
      labelled: true,
      described: true,
      tile: ['danger', 'true'],
      close: 'Close',
      foot: ['vok-dialog-hint:Sessions it started keep running.', 'vok-btn:Cancel', 'vok-btn:Delete'],
      primary: 'danger',
    });
    expect(await focused(page)).toBe('Delete');
  });

  it('only a press that begins and ends on the scrim dismisses', async () => {
    const page = await openHarness();
    await page.getByRole('button', { name: 'Delete…' }).click();
    const box = await dialog(page, 'Delete this automation?').boundingBox();
    if (!box) throw new Error('no dialog');
    const onScrim = { x: 20, y: 20 };
    const onDialog = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    await drag(page, onScrim, onDialog);
    await drag(page, onDialog, onScrim);
    expect(await calls(page)).toEqual(['open:"confirm"']);
    await drag(page, onScrim, onScrim);
    expect(await calls(page)).toEqual(['open:"confirm"', 'dismissed:"confirm"']);
  });

  it('with two open, Escape and Tab act on the later; the page scrolls again only after both close', async () => {
    const page = await openHarness();
    const before = await pageState(page);
    await page.getByRole('button', { name: 'Open two dialogs' }).click();
    await dialog(page, 'Second dialog').waitFor();
    expect(await focused(page)).toBe('Confirm');
    const order: string[] = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Tab');
      order.push(await focused(page));
    }
    for (let i = 0; i < 2; i++) {
      await page.keyboard.press('Shift+Tab');
      order.push(await focused(page));
    }
    expect(order).toEqual(['Close', 'Cancel', 'Confirm', 'Cancel', 'Close']);
    expect(await pageState(page)).toEqual({ overflow: 'hidden', modalOpen: true });

    await page.keyboard.press('Escape');
    await dialog(page, 'Second dialog').waitFor({ state: 'detached' });
    expect(await dialog(page, 'First dialog').isVisible()).toBe(true);
    expect(await pageState(page)).toEqual({ overflow: 'hidden', modalOpen: true });
    await page.keyboard.press('Escape');
    await dialog(page, 'First dialog').waitFor({ state: 'detached' });
    expect(await pageState(page)).toEqual(before);
    expect(before).toEqual({ overflow: '', modalOpen: false });
    expect(await calls(page)).toEqual(['open:"first+second"', 'dismissed:"second"', 'closed:"first"']);
    expect(await focused(page)).toBe('Open two dialogs');
  });

  it('Escape with a modifier does not dismiss', async () => {
    const page = await openHarness();
    await page.getByRole('button', { name: 'Delete…' }).click();
    for (const key of ['Shift+Escape', 'Control+Escape', 'Alt+Escape']) await page.keyboard.press(key);
    expect(await dialog(page, 'Delete this automation?').isVisible()).toBe(true);
    expect(await calls(page)).toEqual(['open:"confirm"']);
  });

  it('a busy dialog ignores Escape, the scrim and its close button', async () => {
    const page = await openHarness();
    await page.getByRole('button', { name: 'Open a busy dialog' }).click();
    const busy = dialog(page, 'Signing out…');
    await page.keyboard.press('Escape');
    await drag(page, { x: 20, y: 20 }, { x: 20, y: 20 });
    await busy.locator('.vok-dialog-h .vok-iconbtn').click({ force: true });
    await busy.getByRole('button', { name: 'Cancel' }).click({ force: true });
    expect(await calls(page)).toEqual(['open:"busy"']);
    const seen = await busy.evaluate((element) => ({
      busy: element.getAttribute('aria-busy'),
      buttons: [...element.querySelectorAll('button')].map((b) => `${b.textContent || b.getAttribute('aria-label')}:${b.disabled}`),
    }));
    expect(seen).toEqual({ busy: 'true', buttons: ['Close:true', 'Cancel:true', 'Working…:true'] });
  });

  it('closing by Enter on the confirm button leaves the opener alone until the key is up', async () => {
    const page = await openHarness();
    const opener = page.getByRole('button', { name: 'Delete…' });
    await opener.focus();
    await page.keyboard.press('Enter');
    await dialog(page, 'Delete this automation?').waitFor();
    expect(await focused(page)).toBe('Delete');
    await page.keyboard.down('Enter');
    await dialog(page, 'Delete this automation?').waitFor({ state: 'detached' });
    await page.keyboard.down('Enter');
    expect(await focused(page)).toBe('body');
    await page.keyboard.up('Enter');
    await expect.poll(() => focused(page)).toBe('Delete…');
    expect(await calls(page)).toEqual(['open:"confirm"', 'confirmed:"confirm"']);
  });

  it('closing by Escape gives the focus back at once', async () => {
    const page = await openHarness();
    await page.getByRole('button', { name: 'Delete…' }).click();
    await page.keyboard.press('Escape');
    await dialog(page, 'Delete this automation?').waitFor({ state: 'detached' });
    expect(await focused(page)).toBe('Delete…');
  });

  it('a field that appears after opening takes the focus from the confirm button', async () => {
    const page = await openHarness();
    await page.getByRole('button', { name: 'Open with a late field' }).click();
    await dialog(page, 'Name it').waitFor();
    expect(await focused(page)).toBe('Confirm');
    await showLateField(page);
    await expect.poll(() => focused(page)).toBe('Late field');
  });

  it('a late field leaves the focus where the person moved it', async () => {
    const page = await openHarness();
    await page.getByRole('button', { name: 'Open with a late field' }).click();
    await dialog(page, 'Name it').waitFor();
    await page.keyboard.press('Shift+Tab');
    expect(await focused(page)).toBe('Cancel');
    await showLateField(page);
    expect(await focused(page)).toBe('Cancel');
  });

  it.each(['light', 'dark'] as Scheme[])('screenshot of a danger confirmation with an error (%s)', async (scheme) => {
    const page = await openHarness(scheme);
    await page.getByRole('button', { name: 'Delete with an error' }).click();
    await dialog(page, 'Delete this automation?').waitFor();
    await screenshot(page, 'dialog-danger-error', scheme);
  });

  it('a screen reader reads the error line as an alert with its text', async () => {
    const page = await openHarness();
    await page.getByRole('button', { name: 'Delete with an error' }).click();
    await dialog(page, 'Delete this automation?').waitFor();
    expect(await announced(page)).toContainEqual(['alert', 'The Quillmere service refused to delete it (500).']);
  });
});
