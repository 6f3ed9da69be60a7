import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { galleryDir } from '../../tools/paths';
import { browserSuite, screenshot, type Scheme } from '../support/browser';
import { calls } from '../support/gallery';

const suite = browserSuite(galleryDir);

interface MarkupCase {
  name: string;
  selector: string;
  /** How many elements match; 1 when not given. */
  count?: number;
  text?: string;
  /** Expected attribute values; null: the attribute is absent. */
  attrs?: Record<string, string | null>;
}

const markup: MarkupCase[] = [
  { name: 'a count above 99 reads 99+', selector: '[data-case="iconbtn-count-150"] .vok-count', text: '99+' },
  { name: 'a small count reads itself', selector: '[data-case="iconbtn-count-5"] .vok-count', text: '5' },
  { name: 'count 0 shows no count', selector: '[data-case="iconbtn-count-0-dot"] .vok-count', count: 0 },
  {
    name: 'count 0 with a dot shows the dot with its title',
    selector: '[data-case="iconbtn-count-0-dot"] .vok-badge-dot',
    attrs: { title: 'Something new', 'aria-label': 'Something new', role: 'img' },
  },
  {
    name: 'a dot without a title has no role',
    selector: '[data-case="iconbtn-dot-untitled"] .vok-badge-dot',
    attrs: { title: null, 'aria-label': null, role: null },
  },
  {
    name: 'an icon button is titled by its label',
    selector: '[data-case="iconbtn-plain"]',
    attrs: { 'aria-label': 'Show the pages', title: 'Show the pages', type: 'button', 'data-size': null, 'data-round': null },
  },
  { name: 'a small icon button with its own title', selector: '[data-case="iconbtn-sm"]', attrs: { title: 'Find', 'data-size': 'sm' } },
  { name: 'a round icon button', selector: '[data-case="iconbtn-round"]', attrs: { 'data-round': '' } },
  { name: 'a nav item with meta 0 shows 0', selector: '[data-case="shell-open"] a[href="#/waiting"] > small', text: '0' },
  { name: 'a nav item without meta shows none', selector: '[data-case="shell-open"] button.vok-nav-item > small', count: 0 },
  {
    name: 'the current nav item',
    selector: '[data-case="shell-open"] a[href="#/"]',
    attrs: { 'aria-current': 'page', 'data-depth': null, class: 'vok-nav-item' },
  },
  { name: 'a nested nav item', selector: '[data-case="shell-open"] a[href="#/automations"]', attrs: { 'data-depth': '1', 'aria-current': null } },
  { name: 'a nav item without href is a button', selector: '[data-case="shell-open"] button.vok-nav-item', attrs: { type: 'button' } },
  {
    name: 'a row with a click handler',
    selector: '[data-case="row-clickable"]',
    attrs: { 'data-clickable': '', role: 'listitem', 'data-wrap': null },
  },
  { name: 'a row without one', selector: '[data-case="row-glyph"]', attrs: { 'data-clickable': null, role: 'listitem' } },
  { name: 'a row with children wraps', selector: '[data-case="row-more"]', attrs: { 'data-wrap': '' } },
  { name: 'a row dot "off" has no tone', selector: '[data-case="row-dot-off"] .vok-dot', attrs: { 'data-tone': null } },
  { name: 'a row dot with a tone', selector: '.vok-dot[data-tone="busy"]' },
  { name: 'a glyph row draws no dot', selector: '[data-case="row-glyph"] .vok-dot', count: 0 },
  { name: 'a negative alert interrupts', selector: '.vok-alert[data-tone="negative"]', attrs: { role: 'alert' } },
  { name: 'a warning alert does not', selector: '.vok-alert[data-tone="warning"]', attrs: { role: 'status' } },
  { name: 'an alert without tone', selector: '.vok-alert:not([data-tone])', attrs: { role: 'status' } },
  {
    name: 'a busy button',
    selector: '[data-case="button-busy"]',
    text: 'Saving…',
    attrs: { disabled: '', 'aria-busy': 'true' },
  },
  { name: 'a busy button shows the spinner', selector: '[data-case="button-busy"] > .vok-spinner', attrs: { 'aria-hidden': 'true' } },
  { name: 'busy without a busy label keeps its text', selector: '[data-case="button-busy-plain"]', text: 'Save' },
  { name: 'a busy button draws no icon', selector: '[data-case="button-busy"] .vok-icon', count: 0 },
  {
    name: 'a primary button has no variant',
    selector: '[data-case="button-primary-md"]',
    attrs: { 'data-variant': null, 'data-size': null, 'data-block': null, disabled: null, 'aria-busy': null, type: 'button' },
  },
  { name: 'a small secondary button', selector: '[data-case="button-secondary-sm"]', attrs: { 'data-variant': 'secondary', 'data-size': 'sm' } },
  { name: 'a block button', selector: '[data-case="button-block"]', attrs: { 'data-block': '' } },
  { name: 'a button with an icon', selector: '[data-case="button-icon"] > svg.vok-icon', attrs: { 'aria-hidden': 'true' } },
  { name: 'a titled icon', selector: 'svg.vok-icon:not([data-filled])[role="img"] > title', text: 'A warning' },
  { name: 'a filled icon', selector: 'svg.vok-icon[data-filled]', attrs: { viewBox: '0 0 24 24', role: 'img' } },
  { name: 'a switch', selector: '.vok-toggle[aria-label="Always on"]', attrs: { role: 'switch', 'aria-checked': 'true', type: 'button', title: 'Always on' } },
  { name: 'a segmented control', selector: '.vok-seg', attrs: { role: 'radiogroup', 'aria-label': 'Whose waits' } },
  { name: 'its current option', selector: '.vok-seg > [aria-checked="true"]', text: 'Mine', attrs: { role: 'radio' } },
  { name: 'its disabled option', selector: '.vok-seg > [disabled]', text: 'Archived', attrs: { title: 'Nothing archived' } },
  { name: 'a search field', selector: '.vok-search > input', attrs: { type: 'search', placeholder: 'Search events, sessions, people', 'data-case': 'search' } },
  { name: 'a section', selector: '#waiting-now', attrs: { class: 'vok-section', 'data-tone': null } },
  { name: 'a section heading', selector: '#waiting-now > .vok-section-h > h4', text: 'Waiting now' },
  { name: 'a section lead', selector: '#waiting-now > .vok-section-lead', text: 'What your agents wait for.' },
  { name: 'rows are a list', selector: '.vok-rows[aria-label="Waits"]', attrs: { role: 'list' } },
  { name: 'toasts', selector: '.vok-toasts', attrs: { 'aria-live': 'polite', 'data-inline': '' } },
  { name: 'each toast', selector: '.vok-toast', count: 2, attrs: { role: 'status' } },
  { name: 'the loading mark', selector: '.vok-loading', count: 2, text: 'Loading…', attrs: { role: 'status' } },
  { name: 'the loading mark with its own text', selector: '.vok-loading:nth-child(2)', text: 'Loading the wake log…' },
  { name: 'the brand image', selector: '[data-case="shell-open"] .vok-brand > img', attrs: { alt: '', width: '26', height: '26', src: './quillmere.svg' } },
  { name: 'the open shell', selector: '[data-case="shell-open"]', attrs: { 'data-sidebar': 'open', 'data-rail': null } },
  { name: 'open: a sidebar', selector: '[data-case="shell-open"] > aside.vok-sidebar', attrs: { 'aria-label': 'Quillmere' } },
  { name: 'open: a main area', selector: '[data-case="shell-open"] > main.vok-main' },
  { name: 'open: no scrim, no rail', selector: '[data-case="shell-open"] > :is(.vok-shell-scrim, .gallery-rail)', count: 0 },
  { name: 'the drawer', selector: '[data-case="shell-drawer"]', attrs: { 'data-sidebar': 'drawer', 'data-rail': '' } },
  { name: 'drawer: rail, scrim, sidebar and main', selector: '[data-case="shell-drawer"] > :is(.gallery-rail, .vok-shell-scrim, aside, main)', count: 4 },
  { name: 'list: the sidebar alone', selector: '[data-case="shell-list"] > *', attrs: { class: 'vok-sidebar' } },
  { name: 'hidden: the main area alone', selector: '[data-case="shell-hidden"] > *', attrs: { class: 'vok-main' } },
  { name: 'rail: the rail and main', selector: '[data-case="shell-rail"] > :is(.gallery-rail, main)', count: 2 },
  { name: 'rail: no sidebar', selector: '[data-case="shell-rail"] > aside', count: 0 },
  { name: 'the page header', selector: '[data-case="shell-open"] .vok-page-h > .vok-iconbtn + .vok-page-title > h1 > span + small', text: '2 need you' },
];

async function readMarkup(page: Page, c: MarkupCase) {
  return page.evaluate(
    ({ selector, names }) => {
      const found = document.querySelectorAll(selector);
      const first = found[0];
      return {
        count: found.length,
        text: first?.textContent ?? null,
        attrs: Object.fromEntries(names.map((name) => [name, first ? first.getAttribute(name) : null])),
      };
    },
    { selector: c.selector, names: Object.keys(c.attrs ?? {}) },
  );
}

async function styleOf(page: Page, selector: string, ...properties: string[]): Promise<Record<string, string>> {
  return page.evaluate(
    ({ selector, properties }) => {
      const element = document.querySelector(selector);
      if (!element) throw new Error(`nothing matches ${selector}`);
      const style = getComputedStyle(element);
      return Object.fromEntries(properties.map((p) => [p, style.getPropertyValue(p)]));
    },
    { selector, properties },
  );
}

/** The WCAG contrast ratio of two opaque colours given as "rgb(r, g, b)". */
function contrast(one: string, other: string): number {
  const luminance = (colour: string) => {
    const [r, g, b] = (colour.match(/\d+(\.\d+)?/g) ?? []).slice(0, 3).map((part) => {
      const c = Number(part) / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
  };
  const [light, dark] = [luminance(one), luminance(other)].sort((a, b) => b - a);
  return (light! + 0.05) / (dark! + 0.05);
}

describe('kit markup over the gallery', () => {
  it('draws every case as the kit says', async () => {
    const page = await suite.open();
    for (const c of markup) {
      const seen = await readMarkup(page, c);
      expect.soft(seen.count, c.name).toBe(c.count ?? 1);
      if (c.text !== undefined) expect.soft(seen.text, c.name).toBe(c.text);
      if (c.attrs) expect.soft(seen.attrs, c.name).toEqual(c.attrs);
    }
  });
});

describe('kit behaviour', () => {
  it('a switch asks for the opposite value and the caller changes it', async () => {
    const page = await suite.open();
    const off = page.getByRole('switch', { name: 'Deliver into open sessions' });
    await off.click();
    await page.getByRole('switch', { name: 'Always on' }).click();
    await page.getByRole('switch', { name: 'Disabled switch' }).click({ force: true });
    expect(await calls(page)).toEqual(['toggle:true', 'toggle-on:false']);
    await expect.poll(() => off.getAttribute('aria-checked')).toBe('true');
  });

  it('a segmented control calls only for another, enabled option', async () => {
    const page = await suite.open();
    await page.getByRole('radio', { name: 'Mine' }).click();
    await page.getByRole('radio', { name: 'Archived' }).click({ force: true });
    await page.getByRole('radio', { name: 'Everyone in Personal' }).click();
    await page.getByRole('radio', { name: 'Everyone in Personal' }).click();
    expect(await calls(page)).toEqual(['segmented:"everyone"']);
  });

  it('a clickable row, the drawer scrim and a toast action call their handlers', async () => {
    const page = await suite.open();
    await page.locator('[data-case="row-clickable"]').click();
    await page.locator('[data-case="row-glyph"]').click();
    const scrim = page.locator('[data-case="shell-drawer"] > .vok-shell-scrim');
    const box = await scrim.boundingBox();
    await scrim.click({ position: { x: (box?.width ?? 400) - 10, y: 10 } });
    await page.getByRole('button', { name: 'Undo' }).click();
    expect(await calls(page)).toEqual(['row', 'scrim:"drawer"', 'toast-run', 'toast-dismiss:2']);
  });

  it('Button, IconButton and SearchField forward their element references', async () => {
    const page = await suite.open();
    expect(await page.evaluate(() => document.body.dataset.refs)).toBe('input vok-btn vok-iconbtn');
    await page.getByRole('button', { name: 'Focus the search' }).click();
    expect(await page.evaluate(() => document.activeElement?.getAttribute('data-case'))).toBe('search');
  });

  it('toasts keep no timer of their own', async () => {
    const page = await suite.open('', { prepare: (p) => p.clock.install() });
    await page.clock.fastForward('10:00');
    await expect.poll(() => page.locator('.vok-toast').count()).toBe(2);
  });
});

describe('stylesheet', () => {
  it('the application overrides the kit whatever the kit selector', async () => {
    const page = await suite.open();
    expect(await styleOf(page, '#waiting-now h4', 'text-transform', 'font-size', 'letter-spacing')).toEqual({
      'text-transform': 'none',
      'font-size': '12.5px',
      'letter-spacing': 'normal',
    });
    expect(await styleOf(page, '#danger-zone h4', 'color')).toEqual({ color: 'rgb(204, 69, 67)' });
    expect(await styleOf(page, '[data-case="row-glyph"] .vok-row-text > b', 'font-weight')).toEqual({ 'font-weight': '500' });
  });

  const inks: [Scheme, string, string][] = [
    ['light', 'rgb(29, 30, 32)', 'rgb(255, 255, 255)'],
    ['dark', 'rgb(244, 246, 248)', 'rgb(9, 10, 12)'],
  ];
  it.each(inks)('a primary button is ink with on-ink text (%s)', async (scheme, background, color) => {
    const page = await suite.open('', { scheme });
    expect(await styleOf(page, '[data-case="button-primary-md"]', 'background-color', 'color')).toEqual({
      'background-color': background,
      color,
    });
  });

  // The danger button confirms a deletion or a sign-out: its label must read
  // at rest and under the pointer, in either scheme (WCAG AA, 4.5:1).
  it.each(['light', 'dark'] as Scheme[])('a danger button\'s label has a contrast of at least 4.5:1 (%s)', async (scheme) => {
    const page = await suite.open('', { scheme });
    await page.addStyleTag({ content: '* { transition: none !important; }' });
    const button = '[data-case="button-danger-md"]';
    const ratio = async () => {
      const style = await styleOf(page, button, 'background-color', 'color');
      return contrast(style['background-color']!, style.color!);
    };
    expect(await ratio()).toBeGreaterThanOrEqual(4.5);
    await page.hover(button);
    expect(await ratio()).toBeGreaterThanOrEqual(4.5);
  });

  it('switching to dark repaints at once', async () => {
    const page = await suite.open();
    const probes = async () => ({
      background: (await styleOf(page, 'body', 'background-color'))['background-color'],
      accent: (await styleOf(page, '[data-case="iconbtn-count-5"] .vok-count', 'background-color'))['background-color'],
      overlay: (await styleOf(page, '[data-case="shell-drawer"] > .vok-shell-scrim', 'background-color'))['background-color'],
      shadow: (await styleOf(page, '.vok-seg > [aria-checked="true"]', 'box-shadow'))['box-shadow'],
      danger: (await styleOf(page, '[data-case="button-danger-md"]', 'background-color'))['background-color'],
    });
    expect(await probes()).toEqual({
      background: 'rgb(255, 255, 255)',
      accent: 'rgb(204, 69, 67)',
      overlay: 'rgba(9, 10, 12, 0.45)',
      shadow: 'rgba(0, 0, 0, 0.05) 0px 1px 2px 0px',
      danger: 'rgb(204, 69, 67)',
    });
    await page.emulateMedia({ colorScheme: 'dark' });
    expect(await probes()).toMatchObject({
      background: 'rgb(29, 30, 32)',
      accent: 'rgb(254, 127, 119)',
      overlay: 'rgba(0, 0, 0, 0.62)',
      shadow: 'rgba(0, 0, 0, 0.4) 0px 1px 2px 0px',
    });
  });

  const themes: [Scheme, string, string, string][] = [
    ['dark', 'light', 'rgb(255, 255, 255)', 'rgb(204, 69, 67)'],
    ['light', 'dark', 'rgb(29, 30, 32)', 'rgb(254, 127, 119)'],
  ];
  it.each(themes)('a %s system with data-theme "%s" on the root paints %s', async (scheme, theme, background, accent) => {
    const page = await suite.open('', { scheme });
    await page.evaluate((value) => document.documentElement.setAttribute('data-theme', value), theme);
    expect((await styleOf(page, 'body', 'background-color'))['background-color']).toBe(background);
    expect((await styleOf(page, '[data-case="iconbtn-count-5"] .vok-count', 'background-color'))['background-color']).toBe(accent);
  });

  const widths: [number, string, string][] = [
    [600, 'nowrap', 'nowrap'],
    [540, 'nowrap', 'wrap'],
    [519, 'wrap', 'wrap'],
  ];
  it.each(widths)('at %i px a plain row wraps: %s; a row with an end part: %s', async (width, plain, withEnd) => {
    const page = await suite.open('', { width });
    expect((await styleOf(page, '[data-case="row-glyph"]', 'flex-wrap'))['flex-wrap']).toBe(plain);
    expect((await styleOf(page, '[data-case="row-clickable"]', 'flex-wrap'))['flex-wrap']).toBe(withEnd);
  });
});

describe('gallery screenshots', () => {
  it.each(['light', 'dark'] as Scheme[])('%s', async (scheme) => {
    const page = await suite.open('', { scheme, width: 1040 });
    for (const section of ['buttons', 'icon buttons', 'controls', 'rows', 'notices', 'shell']) {
      await screenshot(page.locator(`[data-section="${section}"]`), `gallery-${section.replace(' ', '-')}`, scheme);
    }
  });
});
