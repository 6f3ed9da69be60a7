import { describe, expect, it } from 'vitest';
import {
  findSpace, lowerFirst, permissionModes, sessionName, shortSession, spaceLabel, subscriptionTitle, tildePath,
  waitFallbackTitle,
} from '../../src/display';

describe('labels and names', () => {
  it.each([
    ['the personal space, even with a name', { space: 'personal', name: 'Mine' }, 'Personal'],
    ['a team by its name', { space: 't1', name: 'Acme', slug: 'acme' }, 'Acme'],
    ['a team without a name by its slug', { space: 't1', slug: 'acme' }, 'acme'],
    ['a team by its id alone', { space: 't1' }, 't1'],
    ['no record: the fallback', undefined, 'fallback'],
    ['null: the fallback', null, 'fallback'],
  ])('spaceLabel: %s', (_name, space, label) => {
    expect(spaceLabel(space, 'fallback')).toBe(label);
  });

  it('spaceLabel falls back to empty by default', () => {
    expect(spaceLabel(undefined)).toBe('');
  });

  it.each([
    [{ spaces: [{ space: 'a' }, { space: 'b', name: 'B' }] }, 'b', { space: 'b', name: 'B' }],
    [{ spaces: [{ space: 'a' }] }, 'c', undefined],
    [null, 'a', undefined],
    [{ spaces: 'broken' }, 'a', undefined],
  ])('findSpace(%o, %s)', (status, id, found) => {
    expect(findSpace(status, id)).toEqual(found);
  });

  it.each([
    ['abcdefghijkl', 'abcdefghijkl'],
    ['abcdefghijklm', 'abcdefgh…'],
    ['', 'no session'],
    [undefined, 'no session'],
    [null, 'no session'],
  ])('shortSession(%s) is %s', (id, short) => {
    expect(shortSession(id)).toBe(short);
  });

  it.each([
    ['/Users/me/x', '~/x'],
    ['/home/me', '~'],
    ['/home/me/', '~/'],
    ['/homeless/x', '/homeless/x'],
    ['/Users', '/Users'],
    ['/srv/home/me/x', '/srv/home/me/x'],
    ['', ''],
    [undefined, ''],
  ])('tildePath(%s) is %s', (path, short) => {
    expect(tildePath(path)).toBe(short);
  });

  it.each([
    ['its agent’s name', { agent: { name: 'fix-tests' }, folder: '/x/app' }, 'fix-tests'],
    ['the last part of its folder', { folder: '/Users/me/app/' }, 'app'],
    ['a folder of slashes only', { folder: '//' }, 'a session'],
    ['nothing', {}, 'a session'],
  ])('sessionName: %s', (_name, record, name) => {
    expect(sessionName(record)).toBe(name);
  });

  it.each([
    ['Rate limited', 'rate limited'],
    ['CI failed', 'CI failed'],
    ['already lower', 'already lower'],
    ['A', 'A'],
    ['', ''],
  ])('lowerFirst(%s) is %s', (text, lowered) => {
    expect(lowerFirst(text)).toBe(lowered);
  });

  it.each([
    [{ why: 'Fix CI', kind: 'wait' }, 'Fix CI'],
    [{ kind: 'wait' }, 'A wait'],
    [{ kind: 'subscription' }, 'A subscription'],
    [{}, 'A subscription'],
  ])('subscriptionTitle(%o) is %s', (subscription, title) => {
    expect(subscriptionTitle(subscription)).toBe(title);
  });

  it.each([
    [{ agent: { kind: 'brackwind' } }, 'A Brackwind wait'],
    [{ agent: { kind: 'claude-code' } }, 'A wait'],
    [{}, 'A wait'],
  ])('waitFallbackTitle(%o) is %s', (wait, title) => {
    expect(waitFallbackTitle(wait)).toBe(title);
  });

  it('lists the permission modes in order', () => {
    expect(permissionModes.map((mode) => `${mode.value}=${mode.label}`)).toEqual([
      'plan=Plan',
      'default=Ask before changes (default)',
      'dontAsk=Don’t ask',
      'acceptEdits=Accept edits',
      'auto=Auto',
      'bypassPermissions=Bypass permissions',
    ]);
  });
});
