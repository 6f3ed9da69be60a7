import { afterEach, describe, expect, it, vi } from 'vitest';

// The site's address is a constant of the build; each case loads the module
// anew under another address.
async function hostOf(site: string): Promise<string> {
  vi.stubGlobal('__QUILLMERE_SITE__', site);
  vi.resetModules();
  return (await import('../../src/site')).siteHost;
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
});

describe('the site host that texts name', () => {
  it.each([
    ['https://quillmere.example', 'quillmere.example'],
    ['https://quillmere.example:8443', 'quillmere.example'],
    ['http://127.0.0.1:5173/', '127.0.0.1'],
    ['https://Quillmere.EXAMPLE/account', 'quillmere.example'],
  ])('%s names %s', async (site, host) => {
    expect(await hostOf(site)).toBe(host);
  });
});
