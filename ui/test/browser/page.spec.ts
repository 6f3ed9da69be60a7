import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { distDir } from '../../tools/paths';
import { screenshot, type Scheme } from '../support/browser';
import { residentSuite } from '../support/resident';

// The built page as the application embeds it, served under the window's
// policy by the stand-in resident.
const suite = residentSuite();

describe('ui/dist', () => {
  it('holds the page, the icon, one script and one stylesheet', () => {
    expect(readdirSync(distDir()).sort()).toEqual(['assets', 'index.html', 'quillmere.svg']);
    const assets = readdirSync(join(distDir(), 'assets'));
    expect(assets.filter((name) => name.endsWith('.js'))).toHaveLength(1);
    expect(assets.filter((name) => name.endsWith('.css'))).toHaveLength(1);
    expect(assets).toHaveLength(2);
  });

  it('index.html: the root attributes, the head in order, an empty root, nothing inline', async () => {
    const page = await suite.open();
    const html = await page.evaluate(async () => {
      const text = await (await fetch('./index.html')).text();
      const doc = new DOMParser().parseFromString(text, 'text/html');
      const attributes = (element: Element) => Object.fromEntries([...element.attributes].map((a) => [a.name, a.value]));
      return {
        doctype: doc.doctype?.name ?? null,
        root: attributes(doc.documentElement),
        head: [...doc.head.children].map((element) => ({ tag: element.localName, ...attributes(element), text: element.textContent })),
        body: doc.body.innerHTML.trim(),
        inlineStyles: doc.querySelectorAll('style, [style]').length,
      };
    });
    expect(html.doctype).toBe('html');
    expect(html.root).toEqual({ lang: 'en', 'data-product': 'quillmere', 'data-vok-theme': 'quillmere' });
    expect(html.head).toEqual([
      { tag: 'meta', charset: 'utf-8', text: '' },
      { tag: 'title', text: 'Quillmere' },
      { tag: 'meta', name: 'viewport', content: 'width=device-width, initial-scale=1', text: '' },
      { tag: 'link', rel: 'icon', href: './quillmere.svg', text: '' },
      { tag: 'script', type: 'module', crossorigin: '', src: expect.stringMatching(/^\.\/assets\/[^/]+\.js$/), text: '' },
      { tag: 'link', rel: 'stylesheet', crossorigin: '', href: expect.stringMatching(/^\.\/assets\/[^/]+\.css$/), text: '' },
    ]);
    expect(html.body).toBe('<div id="root"></div>');
    expect(html.inlineStyles).toBe(0);
  });

  it('quillmere.svg: the tile, its gradients, the arcs and the bolt', async () => {
    const page = await suite.open();
    const svg = await page.evaluate(async () => {
      const text = await (await fetch('./quillmere.svg')).text();
      const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
      const root = doc.documentElement;
      const polygons = [...doc.querySelectorAll('polygon')];
      const tile = (polygons[0]?.getAttribute('points') ?? '').split(' ');
      return {
        root: ['width', 'height', 'viewBox', 'role', 'aria-label'].map((name) => root.getAttribute(name)),
        gradients: [...doc.querySelectorAll('linearGradient')].map((g) => g.id),
        fills: polygons.map((p) => p.getAttribute('fill')),
        samePolygon: polygons[0]?.getAttribute('points') === polygons[1]?.getAttribute('points'),
        numbers: tile.length,
        firstPoint: tile.slice(0, 2).join(' '),
        threeDecimals: tile.every((n) => /^\d+\.\d{3}$/.test(n)),
        paths: [...doc.querySelectorAll('path')].map((p) => p.getAttribute('d')),
      };
    });
    expect(svg).toEqual({
      root: ['512', '512', '0 0 24 24', 'img', 'Quillmere'],
      gradients: ['dv-quillmere-field', 'dv-quillmere-gloss'],
      fills: ['url(#dv-quillmere-field)', 'url(#dv-quillmere-gloss)'],
      samePolygon: true,
      numbers: 480,
      firstPoint: '24.000 12.000',
      threeDecimals: true,
      paths: ['M6.2 8.6a7 7 0 0 0 0 6.8', 'M17.8 8.6a7 7 0 0 1 0 6.8', 'M13 5.5 8.6 12.6h3.2L11 18.5l4.4-7.1h-3.2z'],
    });
  });

  it.each(['light', 'dark'] as Scheme[])('loads under the window policy without an error (%s)', async (scheme) => {
    const problems: string[] = [];
    const page = await suite.open('', {
      scheme,
      width: 480,
      height: 320,
      prepare: async (p) => {
        p.on('console', (message) => {
          if (message.type() === 'error') problems.push(message.text());
        });
        p.on('pageerror', (error) => problems.push(error.message));
        p.on('requestfailed', (request) => problems.push(`failed: ${request.url()}`));
      },
    });
    await page.locator('#root .vok-loading').waitFor();
    expect(await page.title()).toBe('Quillmere');
    await screenshot(page, 'index-loading', scheme);
    expect(problems).toEqual([]);
    await page.goto(new URL('./quillmere.svg', page.url()).href);
    await screenshot(page, 'icon', scheme);
  });
});
