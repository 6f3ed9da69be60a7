import { describe, expect, it } from 'vitest';
import {
  attentionHeadline, clientName, emptyLogText, emptyWaitingText, eventTitle, outcomeWord, subscriptionLine,
  subscriptionVia, triggerNoteText, viaLine, wakeLines, wakeMeta, whoName,
} from '../../src/display';
import { computer } from '../support/words';

describe('attentionHeadline', () => {
  it.each([
    ['approval', { folder: '/Users/me/app' }, 'A resumed session needs your approval (app)'],
    ['open_idle', { session: 'abcdefghijklmnop' }, 'A wake waits for an open session (abcdefgh…)'],
    ['resume_failed', { folder: '/x/y' }, 'A closed session couldn’t be resumed (y)'],
    ['held', { folder: '/Users/me/app/' }, 'An open session asks for your OK before it reads a wake (app)'],
    ['trigger_approval', { session: 'short' }, 'A trigger’s new session needs your approval (short)'],
    ['trigger_failed', {}, 'A trigger couldn’t start its session (no session)'],
    ['store', { folder: '/x' }, 'Signed in with another Quillmere — nothing was ended'],
    ['loop_guard', {}, 'Needs you'],
    ['', {}, 'Needs you'],
  ])('%s', (what, entry, headline) => {
    expect(attentionHeadline({ what, ...entry })).toBe(headline);
  });
});

describe('eventTitle', () => {
  it.each([
    ['its own title', { title: 'Deploy done', summary: 'CI workflow_run failure' }, 'Deploy done'],
    ['CI that failed on a branch', { summary: 'CI workflow_run failure on main' }, 'CI failed on main'],
    ['CI that passed', { summary: 'Repo check_suite success' }, 'CI passed'],
    ['CI that failed, by another word', { summary: 'x job failed on dev' }, 'CI failed on dev'],
    ['CI that timed out', { summary: 'x pipeline timed_out' }, 'CI failed'],
    ['CI cancelled', { summary: 'x check_run cancelled on main' }, 'CI was cancelled on main'],
    ['CI with another result', { summary: 'x repo:commit_status_created pending' }, 'CI changed'],
    ['CI with none', { summary: 'x repo:commit_status_updated on main' }, 'CI changed on main'],
    ['a push: "on" is never the result', { summary: 'Someone push on feature/x' }, 'A push on feature/x'],
    ['a Bitbucket push', { summary: 'x repo:push' }, 'A push'],
    ['a merged pull request', { summary: 'owner/repo pull_request merged on main' }, 'A pull request merged'],
    ['another pull request', { summary: 'owner/repo pull_request opened' }, 'A pull request changed'],
    ['a merge request', { summary: 'x merge_request merged' }, 'A pull request merged'],
    ['a Bitbucket pull request', { summary: 'x pullrequest:fulfilled' }, 'A pull request changed'],
    ['a review', { summary: 'x pull_request_review submitted' }, 'A pull request got a review'],
    ['a type with "comment"', { summary: 'x pull_request_review_comment created' }, 'A new comment'],
    ['a Jira type', { summary: 'PROJ jira:issue_updated' }, 'A Jira issue changed'],
    ['an unknown type: runs of "_", ":" and "." made blanks', { summary: 'x sentry:event__alert.v2 fired' }, 'sentry event alert v2'],
    ['a single word', { summary: 'Deployed' }, 'Deployed'],
    ['an empty summary', { summary: '' }, 'An event'],
    ['nothing', {}, 'An event'],
    ['a note about a named automation', { kind: 'note', trigger: { name: 'Nightly' } }, 'A note about the automation “Nightly”'],
    ['a note about an automation without a name', { kind: 'note', trigger: { name: '' } }, 'A note about the automation'],
    ['a note without a trigger', { kind: 'note' }, 'A note from Quillmere'],
  ])('%s', (_name, wake, title) => {
    expect(eventTitle(wake)).toBe(title);
  });
});

describe('outcomeWord', () => {
  it.each([
    ['taken', 'Received', undefined],
    ['resumed', 'Done', 'positive'],
    ['finished', 'Done', 'positive'],
    ['handed', 'Delivered', 'positive'],
    ['delivered', 'Delivered', 'positive'],
    ['approval', 'Needs you', 'negative'],
    ['held', 'Needs you', 'negative'],
    ['failed', 'Failed', 'negative'],
    ['firing', 'Starting', undefined],
    ['queued', 'Waiting', undefined],
    [undefined, 'Waiting', undefined],
  ])('%s', (outcome, word, tone) => {
    expect(outcomeWord({ outcome })).toEqual(tone ? { word, tone } : { word });
  });
});

describe('wakeLines', () => {
  const session = { agent: { name: 'fixer' }, folder: '/Users/me/app' };

  it.each([
    ['firing', { outcome: 'firing', trigger: { name: 'Nightly', folder: '/Users/me/app' } }, 'Automation “Nightly” is starting a session in ~/app…'],
    ['the wake’s folder when the trigger has none', { outcome: 'firing', folder: '/srv/x', trigger: { name: 'N' } }, 'Automation “N” is starting a session in /srv/x…'],
    ['approval', { outcome: 'approval', trigger: { name: 'N' } }, 'Automation “N”’s session needed an approval nobody could give — open it to continue'],
    ['the trigger’s own approval', { outcome: 'finished', trigger: { name: 'N', outcome: 'approval' } }, 'Automation “N”’s session needed an approval nobody could give — open it to continue'],
    ['failed with a reason', { outcome: 'failed', trigger: { name: 'N', reason: 'claude not found' } }, 'Automation “N” couldn’t start its session: claude not found'],
    ['failed without', { outcome: 'failed', trigger: { name: 'N' } }, 'Automation “N” couldn’t start its session'],
    ['a note', { kind: 'note', reason: 'paused', trigger: { name: 'N' } }, 'Automation “N” paused: it reached its limit for now'],
    ['started', { outcome: 'finished', trigger: { name: 'N' } }, 'Automation “N” started a session'],
    ['the why without a name', { outcome: 'finished', why: 'Triage', trigger: {} }, 'Automation “Triage” started a session'],
    ['an empty name wins over the why', { outcome: 'finished', why: 'Triage', trigger: { name: '' } }, 'Automation started a session'],
  ])('a trigger wake: %s', (_name, wake, lead) => {
    expect(wakeLines(wake)).toEqual([lead, '', '']);
  });

  it.each([
    ['handed', {}, ['Added to the running turn of ', 'fixer', '']],
    ['delivered', {}, ['Started a turn in ', 'fixer', '']],
    ['resumed', {}, ['Resumed ', 'fixer', '']],
    ['finished', {}, ['Resumed ', 'fixer', '']],
    ['approval', {}, ['', 'fixer', ' is waiting for your approval']],
    ['held', {}, ['', 'fixer', ' is waiting for your approval']],
    ['failed', { note: 'Rate limited' }, ['Not delivered to ', 'fixer', ' — failed: rate limited']],
    ['failed', { outcomeReason: 'CI broke' }, ['Not delivered to ', 'fixer', ' — failed: CI broke']],
    ['failed', {}, ['Not delivered to ', 'fixer', '']],
    ['taken', {}, ['Taken by Brackwind for ', 'fixer', '']],
    ['queued', {}, ['Waiting for Brackwind to take it for ', 'fixer', '']],
  ])('a Brackwind wake, %s %o', (outcome, extra, lines) => {
    expect(wakeLines({ ...session, outcome, via: { client: 'brackwind' }, ...extra })).toEqual(lines);
  });

  it.each([
    ['taken', {}, ['Taken for ', 'fixer', '']],
    ['resumed', {}, ['Resumed ', 'fixer', ' in ~/app']],
    ['resumed', { folder: '' }, ['Resumed ', 'fixer', '']],
    ['approval', {}, ['', 'fixer', ' needed an approval nobody could give — open it to continue']],
    ['delivered', {}, ['Sent into ', 'fixer', ' (open in Claude Code)']],
    ['held', {}, ['', 'fixer', ' asks for your OK before it reads it — approve it there']],
    ['handed', { by: 'stop hook' }, ['', 'fixer', ' took it as it finished a turn']],
    ['handed', { by: 'prompt hook' }, ['', 'fixer', ' took it when you next typed']],
    ['handed', { by: 'listen' }, ['Handed to a script', '', '']],
    ['handed', { by: 'wait' }, ['Handed to ', 'fixer', ', which was waiting for it']],
    ['failed', { note: 'Not handed over: the session is gone' }, ['Not delivered to ', 'fixer', ' — the session is gone']],
    ['failed', { outcomeReason: 'Timed out' }, ['Not delivered to ', 'fixer', ' — Timed out']],
    ['failed', {}, ['Not delivered to ', 'fixer', '']],
    ['queued', { note: 'Paused on this computer since 9:00' }, ['Waiting for ', 'fixer', `: wakes are paused on this ${computer}`]],
    ['queued', { note: 'Wakes are paused in this team' }, ['Waiting for ', 'fixer', ': wakes are paused in this team']],
    ['queued', { remote: true }, ['Queued for ', 'fixer', ' — not taken yet']],
    ['queued', { remote: true, local: true }, ['Queued for ', 'fixer', ' — it sees it when it next waits, or when you next type']],
    ['finished', {}, ['Queued for ', 'fixer', ' — it sees it when it next waits, or when you next type']],
  ])('another wake, %s %o', (outcome, extra, lines) => {
    expect(wakeLines({ ...session, outcome, ...extra })).toEqual(lines);
  });

  it.each([
    ['by "brackwind"', { by: 'brackwind' }],
    ['for a Brackwind agent', { agent: { kind: 'brackwind', name: 'fixer' } }],
  ])('a wake is Brackwind’s %s', (_name, record) => {
    expect(wakeLines({ ...session, outcome: 'taken', ...record })[0]).toBe('Taken by Brackwind for ');
  });
});

describe('triggerNoteText', () => {
  it.each([
    ['ended', {}, 'Automation “N” ended'],
    ['done', {}, 'Automation “N” ended'],
    ['expired', {}, 'Automation “N” ended'],
    ['cancelled_by', {}, 'Automation “N” was cancelled by an admin'],
    ['paused', {}, 'Automation “N” paused: it reached its limit for now'],
    ['cancelled', {}, 'Automation “N” was cancelled'],
    ['moved', { note: 'Trigger g1a2b3c4d5 ("Nightly") was moved to another folder' }, 'Automation “N”: was moved to another folder'],
    ['moved', { note: 'The service changed wait w_abc-123  (“Deploy”) and trigger gABCDEF' }, 'Automation “N”: The service changed  and'],
    ['moved', { note: 'trigger g12345 stays: its id is too short' }, 'Automation “N”: trigger g12345 stays: its id is too short'],
    ['moved', { note: 'Subscription w12345678  ' }, 'Automation “N” changed'],
    [undefined, {}, 'Automation “N” changed'],
  ])('reason %s %o', (reason, extra, text) => {
    expect(triggerNoteText('Automation “N”', { reason, ...extra })).toBe(text);
  });
});

describe('who and through what', () => {
  it.each([
    ['Brackwind', { via: { client: 'brackwind' }, agent: { kind: 'claude-code' } }, 'Brackwind'],
    ['a remote MCP client', { via: { client: 'remote-mcp' } }, 'a remote MCP client'],
    ['a callback', { via: { client: 'callback' } }, 'a callback'],
    ['Claude Code', { agent: { kind: 'claude-code' } }, 'Claude Code'],
    ['Codex', { agent: { kind: 'codex' } }, 'Codex'],
    ['a script', { agent: { kind: 'custom' } }, 'a script'],
    ['anything else', { agent: { kind: 'toString' } }, 'Claude Code'],
  ])('clientName: %s', (_name, wake, client) => {
    expect(clientName(wake)).toBe(client);
  });

  it.each([
    [{ via: { computer: 'studio', here: true } }, `via Claude Code on studio (this ${computer})`],
    [{ via: { computer: 'studio' } }, 'via Claude Code on studio'],
    [{ via: { here: true } }, `via Claude Code on this ${computer}`],
    [{ via: { here: 'yes' }, agent: { kind: 'codex' } }, 'via Codex'],
    [{}, 'via Claude Code'],
  ])('viaLine(%o)', (wake, line) => {
    expect(viaLine(wake)).toBe(line);
  });

  it.each([
    ['Brackwind by its client', { via: { client: 'brackwind' } }, 'via Brackwind'],
    ['Brackwind by its agent', { agent: { kind: 'brackwind' } }, 'via Brackwind'],
    ['the remote MCP by client', { via: { client: 'remote-mcp', computer: 'ci-box' } }, 'via the remote MCP on ci-box'],
    ['the remote MCP by channel', { via: { channel: 'mcp', here: true } }, `via the remote MCP on this ${computer}`],
    ['a callback', { via: { channel: 'callback' } }, 'via a callback'],
    ['an agent', { agent: { kind: 'custom' } }, 'via a script'],
    ['elsewhere', { elsewhere: true }, 'via Claude Code on another computer'],
    ['elsewhere with a computer named', { elsewhere: true, via: { computer: 'studio' } }, 'via Claude Code on studio'],
  ])('subscriptionVia: %s', (_name, subscription, line) => {
    expect(subscriptionVia(subscription)).toBe(line);
  });

  it.each([
    [{}, 'You'],
    [{ who: null }, 'You'],
    [{ who: { mine: true, name: 'Ada' } }, 'You'],
    [{ who: { mine: false, name: 'Ada' } }, 'Ada'],
    [{ who: { mine: false }, team: 'Acme' }, 'Someone in Acme'],
    [{ who: {} }, 'Someone in the team'],
  ])('whoName(%o)', (record, name) => {
    expect(whoName(record)).toBe(name);
  });

  const wake = { who: { mine: false, name: 'Ada' }, via: { here: true }, team: 'Acme' };
  it.each([
    [{}, `via Claude Code on this ${computer}`],
    [{ everyone: true }, `Ada · via Claude Code on this ${computer}`],
    [{ allTeams: true }, `via Claude Code on this ${computer} · Acme`],
    [{ everyone: true, allTeams: true }, `Ada · via Claude Code on this ${computer} · Acme`],
  ])('wakeMeta with %o', (options, meta) => {
    expect(wakeMeta(wake, options)).toBe(meta);
  });

  it('wakeMeta leaves out an empty team', () => {
    expect(wakeMeta({}, { everyone: true, allTeams: true })).toBe('You · via Claude Code');
  });

  it.each([
    [{ kind: 'wait', agent: { name: 'fixer' }, folder: '/home/me/app' }, 'Once · fixer in ~/app'],
    [{ kind: 'subscription', folder: '/srv/app/' }, 'Each time · app in /srv/app/'],
    [{}, 'Each time · a session'],
  ])('subscriptionLine(%o)', (subscription, line) => {
    expect(subscriptionLine(subscription)).toBe(line);
  });
});

describe('empty lists', () => {
  it.each([
    [{ team: 'Acme', mine: true, q: 'ci main' }, 'No wake in Acme matches “ci main”', 'Try fewer words, or look at everyone’s wakes.'],
    [
      { team: 'Acme', mine: true },
      'None of your sessions in Acme was woken in the last 7 days',
      'When an event one of your agents waits for comes — in Claude Code or Brackwind, on any computer — it shows here: what happened, which session it woke, and what came of it.',
    ],
    [{ team: 'Acme', mine: false, days: 3 }, 'No wakes in Acme in the last 3 days', 'When an event any agent in the team waits for comes, it shows here.'],
  ])('emptyLogText(%o)', (options, title, line) => {
    expect(emptyLogText(options)).toEqual({ title, line });
  });

  it.each([
    [{ team: 'Acme', mine: false, q: 'deploy' }, 'Nothing waiting in Acme matches “deploy”', 'Try fewer words, or look at everyone’s.'],
    [
      { team: 'Acme', mine: true },
      'No agent of yours is waiting',
      'Ask an agent — in Claude Code or Brackwind — to wait for something, “wait for CI on this branch, then fix what failed”, and it shows here, whichever computer it runs on.',
    ],
    [{ team: 'Acme', mine: false }, 'No agent in Acme is waiting', 'When anyone’s agent in the team waits for something, it shows here.'],
  ])('emptyWaitingText(%o)', (options, title, line) => {
    expect(emptyWaitingText(options)).toEqual({ title, line });
  });
});
