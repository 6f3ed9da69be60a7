import { describe, expect, it } from 'vitest';
import { galleryDir } from '../../tools/paths';
import { browserSuite } from '../support/browser';

const suite = browserSuite(galleryDir);

describe('findByData', () => {
  it('finds the row by comparing values, whatever characters they hold', async () => {
    const page = await suite.open('#find');
    const found = await page.evaluate(() =>
      [
        ['sub', 'plain'],
        ['sub', 'a"b] c'],
        ['sub', "it's [x]"],
        ['sub', 'a\\b'],
        ['sub', ''],
        ['sub', 'missing'],
        ['delivery', 'plain'],
        ['delivery', 'a"b] c'],
      ].map(([name, value]) => window.galleryFind(name as string, value as string)),
    );
    expect(found).toEqual(['row 0', 'row 1', 'row 2', 'row 3', 'row 4', null, 'delivery row', null]);
  });
});

describe('NeedsYouAlerts', () => {
  it('draws nothing while no status is known', async () => {
    const page = await suite.open('#alerts');
    await page.locator('#alerts').waitFor({ state: 'attached' });
    expect(await page.locator('#alerts').innerHTML()).toBe('');
  });
});
