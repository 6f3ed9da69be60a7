// One Debian Chromium (its headless shell) per test worker, shared by the test files the worker
// runs, driven by playwright-core; a fresh context per test, in the window's
// locale and time zone, light or dark.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll } from 'vitest';
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from 'playwright-core';
import { screenshotsDir } from '../../tools/paths';
import { serveFolder, type Served } from './serve';

export type Scheme = 'light' | 'dark';

const chromiumFlags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/**
 * Chromium's headless shell, with a fresh profile of its own (playwright
 * makes one per launch): the same engine as the browser without its window
 * system, at half the cost per page and per input.
 */
export function launchChromium(): Promise<Browser> {
  return chromium.launch({ executablePath: '/usr/bin/chromium-headless-shell', args: chromiumFlags, headless: true });
}

// The test files of one worker run one after the other in the same process
// (the browser project does not isolate them), so the browser outlives each
// file; playwright closes it when the worker exits. The next test's blank
// page, in a context of its own, is made while a test runs, so that starting
// its renderer costs no test any time.
const worker = globalThis as { quillmereBrowser?: Promise<Browser>; quillmereSpare?: Promise<Page> };

function workerBrowser(): Promise<Browser> {
  return (worker.quillmereBrowser ??= launchChromium());
}

async function blankPage(): Promise<Page> {
  const browser = await workerBrowser();
  const context = await browser.newContext({ locale: 'en-GB', timezoneId: 'Europe/London' });
  return context.newPage();
}

/** A blank page in a fresh context, for one test; another is begun for the next. */
function freshPage(): Promise<Page> {
  const page = worker.quillmereSpare ?? blankPage();
  worker.quillmereSpare = blankPage();
  worker.quillmereSpare.catch(() => {}); // a failure shows when a test takes it
  return page;
}

export interface PageOptions {
  scheme?: Scheme;
  width?: number;
  height?: number;
  /** Runs before the page's scripts, e.g. to install Playwright's clock. */
  prepare?: (page: Page) => Promise<unknown>;
}

export interface BrowserSuite {
  /** Opens the served page at `path` in a context of its own and waits for it to load. */
  open(path?: string, options?: PageOptions): Promise<Page>;
  /**
   * Loads the served page at `path` anew in `page`, at another size or
   * scheme: the context stays, with its clock, grants and scripts.
   */
  reopen(page: Page, path?: string, options?: Omit<PageOptions, 'prepare'>): Promise<Page>;
  /** The served address, once the suite has started. */
  url(): string;
}

/** Gives `page` the size and colour scheme a test asks for. */
async function shape(page: Page, { scheme = 'light', width = 1024, height = 768 }: Omit<PageOptions, 'prepare'>) {
  await page.emulateMedia({ colorScheme: scheme });
  await page.setViewportSize({ width, height });
}

/** Starts the server once for the test file; each test's pages get a context of their own, closed after the test. */
export function chromiumSuite(start: () => Promise<Served>): BrowserSuite {
  let served: Served | undefined;
  const contexts: BrowserContext[] = [];

  beforeAll(async () => {
    served = await start();
  });
  afterEach(async () => {
    await Promise.all(contexts.splice(0).map((context) => context.close()));
  });
  afterAll(async () => {
    await served?.close();
  });

  const address = (path: string) => {
    if (!served) throw new Error('the browser suite has not started');
    return served.url + path;
  };

  return {
    async open(path = '', { prepare, ...options } = {}) {
      const page = await freshPage();
      contexts.push(page.context());
      await shape(page, options);
      await prepare?.(page);
      await page.goto(address(path));
      return page;
    },
    async reopen(page, path = '', options = {}) {
      await shape(page, options);
      const target = address(path);
      const sameDocument = page.url().split('#')[0] === target.split('#')[0];
      await page.goto(target);
      // A change of the hash alone does not load the page again.
      if (sameDocument) await page.reload();
      return page;
    },
    url() {
      if (!served) throw new Error('the browser suite has not started');
      return served.url;
    },
  };
}

/** Serves `folder` (with `headers` on every file) to the worker's Chromium for the test file. */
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

/**
 * The alerts and status messages of the page as a screen reader gets them
 * from Chromium's accessibility tree: each one's role and name, in page order.
 */
export async function announced(page: Page): Promise<[string, string][]> {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    return nodes
      .filter((node) => !node.ignored && ['alert', 'status'].includes(String(node.role?.value)))
      .map((node) => [String(node.role?.value), String(node.name?.value ?? '')]);
  } finally {
    await cdp.detach();
  }
}
