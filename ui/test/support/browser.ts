// One Debian Chromium per spec file, driven by playwright-core, and pages in
// the window's locale and time zone, light or dark.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll } from 'vitest';
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from 'playwright-core';
import { screenshotsDir } from '../../tools/paths';
import { serveFolder, type Served } from './serve';

export type Scheme = 'light' | 'dark';

export const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** Chromium with a fresh profile of its own (playwright makes one per launch). */
export function launchChromium(): Promise<Browser> {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumFlags, headless: true });
}

export interface PageOptions {
  scheme?: Scheme;
  width?: number;
  height?: number;
  /** Runs before the page's scripts, e.g. to install Playwright's clock. */
  prepare?: (page: Page) => Promise<unknown>;
}

export interface BrowserSuite {
  /** Opens the served page at `path` and waits for it to load. */
  open(path?: string, options?: PageOptions): Promise<Page>;
  /** The served address, once the suite has started. */
  url(): string;
}

/**
 * Starts the server and Chromium once for the spec file; contexts are closed
 * after each test.
 */
export function chromiumSuite(start: () => Promise<Served>): BrowserSuite {
  let browser: Browser | undefined;
  let served: Served | undefined;
  const contexts: BrowserContext[] = [];

  beforeAll(async () => {
    served = await start();
    browser = await launchChromium();
  });
  afterEach(async () => {
    await Promise.all(contexts.splice(0).map((context) => context.close()));
  });
  afterAll(async () => {
    await browser?.close();
    await served?.close();
  });

  return {
    async open(path = '', { scheme = 'light', width = 1024, height = 768, prepare } = {}) {
      if (!browser || !served) throw new Error('the browser suite has not started');
      const context = await browser.newContext({
        locale: 'en-GB',
        timezoneId: 'Europe/London',
        colorScheme: scheme,
        viewport: { width, height },
      });
      contexts.push(context);
      const page = await context.newPage();
      await prepare?.(page);
      await page.goto(served.url + path);
      return page;
    },
    url() {
      if (!served) throw new Error('the browser suite has not started');
      return served.url;
    },
  };
}

/** Serves `folder` (with `headers` on every file) to one Chromium for the spec file. */
export function browserSuite(folder: () => string, headers: Record<string, string> = {}): BrowserSuite {
  return chromiumSuite(() => serveFolder(folder(), headers));
}

/** Saves build/screenshots/ui/{page}-{state}-{scheme}.png: the element, or the page's viewport. */
export async function screenshot(target: Page | Locator, name: string, scheme: Scheme): Promise<void> {
  const dir = screenshotsDir();
  mkdirSync(dir, { recursive: true });
  const path = join(dir, `${name}-${scheme}.png`);
  await target.screenshot({ path, animations: 'disabled' });
}
