import { describe, expect, it } from 'vitest';
import { replyError, settingsUrlOf } from '../../src/frame/context';
import { automationCount, myWaitCount, needsYouCount } from '../../src/frame/counts';
import { noticeToast } from '../../src/frame/notices';
import { hashOf, parseRoute } from '../../src/frame/route';
import { siteUrl } from '../../src/site';
import { fixture } from '../fixtures';

describe('parseRoute', () => {
  it.each([
    ['#/', 'overview', ''],
    ['#', 'overview', ''],
    ['', 'overview', ''],
    ['#/status', 'overview', ''],
    ['#/nowhere', 'overview', ''],
    ['#/constructor', 'overview', ''],
    ['#/mac', 'waiting', ''],
    ['#/triggers', 'automations', ''],
    ['#/waiting/', 'overview', ''],
    ['#/Waiting', 'overview', ''],
    ['#waiting', 'waiting', ''],
    ['#/log?delivery=d1', 'log', 'delivery=d1'],
    ['#/log?a=1?b=2', 'log', 'a=1'],
    ['#/waiting?team=t_acme&who=everyone&q=ci%20main', 'waiting', 'team=t_acme&who=everyone&q=ci+main'],
    ['#?x=1', 'overview', 'x=1'],
  ])('%j → %s %s', (hash, page, query) => {
    const route = parseRoute(hash);
    expect(route.page).toBe(page);
    expect(route.q.toString()).toBe(query);
  });

  it('reads the query as parameters', () => {
    expect(parseRoute('#/log?delivery=d%2F1%237').q.get('delivery')).toBe('d/1#7');
  });

  it('go("/teams") and go("#/teams") set the same hash', () => {
    expect(hashOf('/teams')).toBe('#/teams');
    expect(hashOf('#/teams')).toBe('#/teams');
  });
});

describe('the sidebar counters', () => {
  const quiet = {
    spaces: [{ space: 'personal', state: 'connected' }],
    subscriptions: [],
    waits: { mine: 0, automations: 0, known: true, pausedElsewhere: [] },
    attention: [],
    loginFailed: null,
  };

  it('all zero', () => {
    expect([needsYouCount(quiet), myWaitCount(quiet), automationCount(quiet)]).toEqual([0, 0, 0]);
  });

  it('an ended space and a failed sign-in make 2, also while a sign-in is pending', () => {
    const status = {
      ...quiet,
      spaces: [{ space: 't_x', state: 'ended', ended: 'gone' }],
      loginFailed: { message: 'no', space: null },
    };
    expect(needsYouCount(status)).toBe(2);
    expect(needsYouCount({ ...status, login: { gen: 2, url: null } })).toBe(2);
  });

  it('counts every needs-you alert of the fixture: failed sign-in, ended space, 2 entries, paused wait, paused elsewhere, paused trigger', () => {
    expect(needsYouCount(fixture('status/needs-you'))).toBe(7);
  });

  it('without "waits": live waits that are not triggers nor elsewhere; live triggers', () => {
    const status = {
      subscriptions: [
        { id: 'a', kind: 'wait' },
        { id: 'b', kind: 'subscription', ended: 1 },
        { id: 'c', kind: 'wait', elsewhere: true },
        { id: 'd', kind: 'trigger' },
        { id: 'e', kind: 'trigger', ended: 5 },
        { id: 'f', kind: 'subscription', ended: null },
      ],
    };
    expect([myWaitCount(status), automationCount(status)]).toEqual([2, 1]);
  });

  it('with "waits": its numbers', () => {
    expect([myWaitCount(fixture('status/connected')), automationCount(fixture('status/connected'))]).toEqual([2, 1]);
  });
});

describe('replyError', () => {
  it.each([
    ['an ok reply', () => Promise.resolve({ ok: true }), null],
    ['a refusal', () => Promise.resolve({ ok: false, message: 'No.' }), 'No.'],
    ['a refusal without words', () => Promise.resolve({ ok: false }), 'It didn’t work.'],
    ['a reply without "ok"', () => Promise.resolve({}), 'It didn’t work.'],
    ['a rejected call', () => Promise.reject(new Error('The Quillmere process cannot be reached.')), 'The Quillmere process cannot be reached.'],
    ['a rejected text', () => Promise.reject('gone'), 'gone'],
  ])('%s', async (_name, pending, expected) => {
    await expect(replyError(pending())).resolves.toBe(expected);
  });
});

describe('notice toasts', () => {
  it.each([
    ['login with spaces', fixture('notices/login-ok'), 'Connected: Personal, Acme.'],
    ['login without spaces', fixture('notices/login-ok-one-space'), 'Connected: Acme.'],
    ['login of the personal space alone', { event: 'notice', kind: 'login', ok: true, space: 'personal', name: 'Ada' }, 'Connected: Personal.'],
    ['a space without a name', { event: 'notice', kind: 'login', ok: true, spaces: [{ space: 't_x' }] }, 'Connected: t_x.'],
    ['login failed', fixture('notices/login-failed'), 'Sign-in didn’t finish: Nothing was connected.'],
    ['new teams', fixture('notices/new-spaces'), 'New team to connect: Initech, Umbrella.'],
    ['a wake', fixture('notices/wake'), null],
    ['a status', { event: 'status', kind: 'login', ok: true }, null],
  ])('%s', (_name, event, text) => {
    expect(noticeToast(event)).toBe(text);
  });
});

describe('settingsUrl', () => {
  it.each([
    [{ site: 'https://quillmere.example' }, 'https://quillmere.example/account/quillmere'],
    [{ site: 'https://quillmere.example//' }, 'https://quillmere.example/account/quillmere'],
    [{}, `${siteUrl.replace(/\/+$/, '')}/account/quillmere`],
    [null, `${siteUrl.replace(/\/+$/, '')}/account/quillmere`],
  ])('%j', (status, url) => {
    expect(settingsUrlOf(status)).toBe(url);
  });
});
