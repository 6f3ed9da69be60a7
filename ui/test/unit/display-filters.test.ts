import { describe, expect, it, vi, beforeAll, afterAll } from 'vitest';
import { describeTrigger, describeWait, formatTime, kindPhrases, shortTypeWords, typePhrases } from '../../src/display';

// formatTime reads the clock: timers here fall on another day than "now".
const now = new Date(2026, 2, 18, 14, 30).getTime();
const timer = new Date(2026, 2, 20, 9, 0).getTime();
const time = '20 Mar 09:00';
beforeAll(() => {
  vi.useFakeTimers({ now });
});
afterAll(() => {
  vi.useRealTimers();
});

const condition = (field: string, value: unknown, op?: string) => ({ field, value, ...(op ? { op } : {}) });

describe('describeTrigger', () => {
  it.each([
    [
      'the example',
      { filter: { types: ['workflow_run'], conditions: [condition('conclusion', 'failure'), condition('branch', 'main')] }, sources: [{ name: 'web' }] },
      'A CI run that failed, on main, from web',
    ],
    ['no filter and no timer', {}, 'Any event'],
    ['an empty filter', { filter: { types: [], kinds: [], conditions: [] } }, 'Any event'],
    ['a timer alone, without its sources', { timer: { at: timer }, sources: [{ name: 'web' }] }, `At ${time}`],
    ['"combine" "all": after the time', { filter: { kinds: ['pr.merged'] }, timer: { at: timer }, combine: 'all' }, `A pull request merged after ${time}`],
    ['otherwise: or at the time', { filter: { kinds: ['pr.merged'] }, timer: { at: timer } }, `A pull request merged or at ${time}`],
    [
      'mode "any" joins the clauses with or',
      { filter: { types: ['check_run'], mode: 'any', conditions: [condition('status', ['success', 'cancelled']), condition('ref', ['main', 'dev'])] } },
      'A CI check that succeeded or was cancelled or on main or dev',
    ],
    ['types before kinds, joined with or', { filter: { kinds: ['deploy'], types: ['release'] } }, 'A release or a deployment'],
    ['a missing key with blanks for each "_", ":" and "."', { filter: { types: ['gitlab:tag__push.v2'] } }, 'Gitlab tag  push v2'],
    ['a missing kind the same', { filter: { kinds: ['x.y_z'] } }, 'X y z'],
    [
      'other fields, a prefix and an unknown result',
      { filter: { types: ['issues'], conditions: [condition('label_name', 'bug', 'prefix'), condition('repo', 'a/b'), condition('action', 'labeled')] } },
      'An issue label name starting with bug, repo is a/b, that labeled',
    ],
    ['a number value is text', { filter: { types: ['pull_request'], conditions: [condition('number', 12)] } }, 'A pull request number is 12'],
    ['a key that is a name in every object', { filter: { types: ['constructor'] } }, 'Constructor'],
  ])('%s', (_name, trigger, text) => {
    expect(describeTrigger(trigger)).toBe(text);
  });
});

describe('describeWait', () => {
  it.each([
    ['push to a branch', { filter: { kinds: ['push'], conditions: [condition('branch', 'main')] } }, 'Push to main'],
    ['push and pr.opened: "on"', { filter: { kinds: ['push', 'pr.opened'], conditions: [condition('branch', 'main')] } }, 'Push or pull request opened on main'],
    [
      'the "that" clause goes last',
      { filter: { types: ['pull_request'], conditions: [condition('action', 'closed'), condition('number', 12)] } },
      'Pull request #12 that closed',
    ],
    ['numbers', { filter: { types: ['issues'], conditions: [condition('issue', [3, 4])] } }, 'Issue #3 or #4'],
    ['a base branch', { filter: { types: ['pull_request'], conditions: [condition('base', 'main')] } }, 'Pull request on main'],
    ['a repeated word counts once', { filter: { types: ['workflow_run', 'check_suite'], kinds: ['ci.finished'] } }, 'CI'],
    ['clauses without words', { filter: { conditions: [condition('result', 'success')] } }, 'An event that succeeded'],
    ['mode "any"', { filter: { types: ['push'], mode: 'any', conditions: [condition('branch', 'a'), condition('ref', 'b')] } }, 'Push to a or to b'],
    ['a missing key: each run made one blank', { filter: { types: ['repo:commit__status'] } }, 'Repo commit status'],
    ['a commit', { wait: { commit: '0123456789abcdef' } }, 'CI on commit 0123456'],
    ['an entity', { wait: { entity: 'github:owner/repo::pr:12' } }, 'Owner/repo pr 12'],
    ['a filter wins over the commit', { filter: { kinds: ['push'] }, wait: { commit: 'abcdef0123' } }, 'Push'],
    ['a timer alone', { timer: { at: timer } }, `At ${time}`],
    ['"combine" "all"', { filter: { kinds: ['push'] }, timer: { at: timer }, combine: 'all' }, `Push and after ${time}`],
    ['or at', { filter: { kinds: ['push'] }, timer: { at: timer } }, `Push or at ${time}`],
    ['nothing at all', {}, 'Any event'],
    ['sources after " · "', { filter: { kinds: ['deploy'] }, sources: [{ name: 'web' }, { name: 'api' }] }, 'Deployment · web, api'],
    ['sources of an empty wait', { sources: [{ name: 'web' }] }, 'Any event · web'],
  ])('%s', (_name, wait, text) => {
    expect(describeWait(wait)).toBe(text);
  });

  it('the timer reads as formatTime does', () => {
    expect(formatTime(timer)).toBe(time);
  });
});

describe('phrase tables', () => {
  // One case per row: a key is matched exactly, case included.
  const rows: [string, string | undefined, string | undefined, string | undefined][] = [
    ['workflow_run', 'a CI run', undefined, 'CI'],
    ['check_suite', 'a CI check', undefined, 'CI'],
    ['check_run', 'a CI check', undefined, 'CI'],
    ['pipeline', 'a CI pipeline', undefined, 'CI'],
    ['job', undefined, undefined, 'CI'],
    ['push', 'a push', 'a push', 'push'],
    ['pull_request', 'a pull request', undefined, 'pull request'],
    ['pull_request_review', 'a review', undefined, 'review'],
    ['pull_request_review_comment', 'a review comment', undefined, 'review comment'],
    ['issue_comment', 'a comment', undefined, 'comment'],
    ['issues', 'an issue', undefined, 'issue'],
    ['release', 'a release', 'a release', 'release'],
    ['deployment_status', 'a deployment', undefined, 'deployment'],
    ['merge_request', 'a merge request', undefined, 'merge request'],
    ['note', 'a comment', undefined, 'comment'],
    ['jira:issue_created', 'a Jira issue created', undefined, 'Jira issue created'],
    ['jira:issue_updated', 'a Jira issue changed', undefined, 'Jira issue changed'],
    ['comment_created', 'a Jira comment', undefined, 'Jira comment'],
    ['issue', 'an issue', undefined, 'issue'],
    ['error', 'an error', undefined, 'error'],
    ['event_alert', 'an alert', undefined, 'alert'],
    ['Issue', 'a Linear issue', undefined, 'Linear issue'],
    ['Comment', 'a Linear comment', undefined, 'Linear comment'],
    ['ci.started', undefined, 'a CI run starting', 'CI starting'],
    ['ci.finished', undefined, 'a CI run', 'CI'],
    ['pr.opened', undefined, 'a pull request opened', 'pull request opened'],
    ['pr.updated', undefined, 'a pull request updated', 'pull request updated'],
    ['pr.merged', undefined, 'a pull request merged', 'pull request merged'],
    ['pr.closed', undefined, 'a pull request closed', 'pull request closed'],
    ['pr.review', undefined, 'a review', 'review'],
    ['comment', undefined, 'a comment', 'comment'],
    ['issue.created', undefined, 'an issue created', 'issue created'],
    ['issue.updated', undefined, 'an issue changed', 'issue changed'],
    ['issue.moved', undefined, 'an issue moving', 'issue moving'],
    ['deploy', undefined, 'a deployment', 'deployment'],
    ['alert', undefined, 'an alert', 'alert'],
    ['other', undefined, 'an event', 'event'],
  ];

  it.each(rows)('%s', (key, type, kind, short) => {
    expect([typePhrases[key], kindPhrases[key], shortTypeWords[key]]).toEqual([type, kind, short]);
  });

  it('holds no other keys', () => {
    const count = (column: 1 | 2 | 3) => rows.filter((row) => row[column] !== undefined).length;
    expect([Object.keys(typePhrases).length, Object.keys(kindPhrases).length, Object.keys(shortTypeWords).length]).toEqual([
      count(1),
      count(2),
      count(3),
    ]);
  });

  it.each([
    ['failure', 'failed'],
    ['timed_out', 'timed out'],
    ['success', 'succeeded'],
    ['cancelled', 'was cancelled'],
    ['completed', 'finished'],
    ['opened', 'opened'],
    ['closed', 'closed'],
    ['merged', 'merged'],
    ['submitted', 'submitted'],
    ['created', 'created'],
    ['labeled', 'labeled'],
  ])('the result %s reads "that %s"', (value, words) => {
    expect(describeTrigger({ filter: { conditions: [condition('conclusion', value)] } })).toBe(`Any event that ${words}`);
    expect(describeWait({ filter: { conditions: [condition('state', value)] } })).toBe(`An event that ${words}`);
  });

  it.each([
    ['the long phrase of a type', { filter: { types: ['Issue'] } }, 'A Linear issue'],
    ['the long phrase of a kind', { filter: { kinds: ['issue.moved'] } }, 'An issue moving'],
  ])('describeTrigger uses %s', (_name, trigger, text) => {
    expect(describeTrigger(trigger)).toBe(text);
  });
});
