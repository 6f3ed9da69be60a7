// The phrase tables that the display helpers and the pages share.

/** Claude Code's permission modes, in the order the pages offer them. */
export const permissionModes: readonly { value: string; label: string }[] = [
  { value: 'plan', label: 'Plan' },
  { value: 'default', label: 'Ask before changes (default)' },
  { value: 'dontAsk', label: 'Don’t ask' },
  { value: 'acceptEdits', label: 'Accept edits' },
  { value: 'auto', label: 'Auto' },
  { value: 'bypassPermissions', label: 'Bypass permissions' },
];

/** A filter's event types in long phrases. */
export const typePhrases: Readonly<Record<string, string>> = {
  workflow_run: 'a CI run',
  check_suite: 'a CI check',
  check_run: 'a CI check',
  pipeline: 'a CI pipeline',
  push: 'a push',
  pull_request: 'a pull request',
  pull_request_review: 'a review',
  pull_request_review_comment: 'a review comment',
  issue_comment: 'a comment',
  issues: 'an issue',
  release: 'a release',
  deployment_status: 'a deployment',
  merge_request: 'a merge request',
  note: 'a comment',
  'jira:issue_created': 'a Jira issue created',
  'jira:issue_updated': 'a Jira issue changed',
  comment_created: 'a Jira comment',
  issue: 'an issue',
  error: 'an error',
  event_alert: 'an alert',
  Issue: 'a Linear issue',
  Comment: 'a Linear comment',
};

/** A filter's event kinds in long phrases. */
export const kindPhrases: Readonly<Record<string, string>> = {
  push: 'a push',
  release: 'a release',
  'ci.started': 'a CI run starting',
  'ci.finished': 'a CI run',
  'pr.opened': 'a pull request opened',
  'pr.updated': 'a pull request updated',
  'pr.merged': 'a pull request merged',
  'pr.closed': 'a pull request closed',
  'pr.review': 'a review',
  comment: 'a comment',
  'issue.created': 'an issue created',
  'issue.updated': 'an issue changed',
  'issue.moved': 'an issue moving',
  deploy: 'a deployment',
  alert: 'an alert',
  other: 'an event',
};

/** Event types and kinds in short words. */
export const shortTypeWords: Readonly<Record<string, string>> = {
  workflow_run: 'CI',
  check_suite: 'CI',
  check_run: 'CI',
  pipeline: 'CI',
  job: 'CI',
  push: 'push',
  pull_request: 'pull request',
  pull_request_review: 'review',
  pull_request_review_comment: 'review comment',
  issue_comment: 'comment',
  issues: 'issue',
  release: 'release',
  deployment_status: 'deployment',
  merge_request: 'merge request',
  note: 'comment',
  'jira:issue_created': 'Jira issue created',
  'jira:issue_updated': 'Jira issue changed',
  comment_created: 'Jira comment',
  issue: 'issue',
  error: 'error',
  event_alert: 'alert',
  Issue: 'Linear issue',
  Comment: 'Linear comment',
  'ci.started': 'CI starting',
  'ci.finished': 'CI',
  'pr.opened': 'pull request opened',
  'pr.updated': 'pull request updated',
  'pr.merged': 'pull request merged',
  'pr.closed': 'pull request closed',
  'pr.review': 'review',
  comment: 'comment',
  'issue.created': 'issue created',
  'issue.updated': 'issue changed',
  'issue.moved': 'issue moving',
  deploy: 'deployment',
  alert: 'alert',
  other: 'event',
};

/** A condition's value as the words after "that". */
export const resultWords: Readonly<Record<string, string>> = {
  failure: 'failed',
  timed_out: 'timed out',
  success: 'succeeded',
  cancelled: 'was cancelled',
  completed: 'finished',
  opened: 'opened',
  closed: 'closed',
  merged: 'merged',
  submitted: 'submitted',
  created: 'created',
};

/** The event types that an event's title calls CI. */
export const ciEventTypes: readonly string[] = [
  'workflow_run',
  'check_suite',
  'check_run',
  'pipeline',
  'job',
  'repo:commit_status_created',
  'repo:commit_status_updated',
];
