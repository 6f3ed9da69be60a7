import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { designTokens, kitIcons, kitLabels, kitLabelTable } from '../../src/vok';
import { siteHost } from '../../src/site';

describe('kit labels', () => {
  it('both languages have the same 40 keys, none empty', () => {
    const keys = Object.keys(kitLabelTable.en);
    expect(keys).toHaveLength(40);
    expect(Object.keys(kitLabelTable.zh)).toEqual(keys);
    for (const lang of ['en', 'zh'] as const) {
      for (const key of keys) expect(kitLabelTable[lang][key as keyof typeof kitLabelTable.en], `${lang}.${key}`).not.toBe('');
    }
  });

  it.each([
    ['en', {}, 'cancel', 'Cancel'],
    ['zh', {}, 'working', '处理中…'],
    ['zh', { cancel: 'Not now' }, 'cancel', 'Not now'],
    ['zh', { cancel: 'Not now' }, 'confirm', '确定'],
    ['fr', {}, 'loading', 'Loading…'],
    [undefined, {}, 'close', 'Close'],
  ] as const)('kitLabels(%s, %o).%s is %s', (lang, overrides, key, text) => {
    expect(kitLabels(lang, overrides)[key]).toBe(text);
  });

  it('overrides do not change the table', () => {
    kitLabels('en', { cancel: 'Stop' });
    expect(kitLabelTable.en.cancel).toBe('Cancel');
  });

  it('the no-teams sentence names the web site and keeps the app placeholder', () => {
    for (const lang of ['en', 'zh'] as const) {
      expect(kitLabelTable[lang].noTeams).toContain(siteHost);
      expect(kitLabelTable[lang].noTeams).toContain('{app}');
    }
  });
});

describe('kit tables', () => {
  it('draws the eight icons of this program', () => {
    expect(Object.keys(kitIcons)).toEqual(['alert', 'warn', 'info', 'menu', 'external', 'chevDown', 'close', 'search']);
  });

  it('the quillmere theme defines each of the 37 design tokens', () => {
    const css = readFileSync(resolve(import.meta.dirname, '../../src/styles/vok.css'), 'utf8');
    const theme = css.slice(css.indexOf('[data-vok-theme="quillmere"] {'));
    const block = theme.slice(0, theme.indexOf('}'));
    const tokens = Object.keys(designTokens);
    expect(tokens).toHaveLength(37);
    expect(tokens.filter((token) => !block.includes(`${token}:`))).toEqual([]);
  });
});
