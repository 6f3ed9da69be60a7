// The triggers of every team: when they fire, where they run, how their
// last run went; the person deletes their own.
import { useState } from 'preact/hooks';
import { thisComputer } from '../computer';
import { describeTrigger, findSpace, formatTime, permissionModes, spaceLabel, tildePath, type EmptyText } from '../display';
import { listOf, lookUp, member, numberOf, objectOf, textOf, textsOf } from '../display/records';
import { liveSpaces } from '../frame/counts';
import { replyError, useApp, type PageProps } from '../frame/context';
import { Alert, Button, ConfirmDialog, Loading, PageBody, PageHeader, Row, Rows } from '../vok';
import {
  EmptyCard, isFalse, ListToolbar, scopeLabel, useFocusRow, useListLoad, withoutFullStop, type ListLoad, type ListResult,
} from './lists';

const lastRunWords: Readonly<Record<string, string>> = {
  finished: 'finished',
  approval: 'needed your approval and stopped',
  failed: 'failed',
};

/** How the trigger's last run went, by the service's record or else this computer's. */
export function lastRunText(trigger: unknown, firing: readonly string[]): string {
  if (firing.includes(textOf(trigger, 'id'))) return 'Running now';
  const last = objectOf(trigger, 'last') ?? objectOf(objectOf(trigger, 'local'), 'lastFire');
  const lastFireAt = numberOf(trigger, 'lastFireAt');
  if (lastFireAt === undefined && !last) return 'Hasn’t run yet';
  const outcome = textOf(last, 'outcome');
  const word = last ? (lookUp(lastRunWords, outcome) ?? outcome) : 'ran';
  const reason = textOf(last, 'reason');
  return `Last run: ${word} · ${formatTime(lastFireAt ?? numberOf(last, 'at'))}${reason ? ` (${reason})` : ''}`;
}

/** The permission mode its sessions run in here, when this computer keeps it. */
export function modeLabel(trigger: unknown): string {
  const local = objectOf(trigger, 'local');
  if (!local) return '';
  const mode = textOf(objectOf(local, 'run'), 'mode');
  return permissionModes.find((entry) => entry.value === mode)?.label ?? mode;
}

function whereItRuns(trigger: unknown, label: string): string {
  const local = objectOf(trigger, 'local');
  if (local) {
    const missing = member(local, 'folderMissing') === true ? ' — that folder isn’t here any more' : '';
    return `Runs on ${thisComputer} in ${tildePath(textOf(objectOf(local, 'run'), 'folder'))}${missing} · ${modeLabel(trigger)}`;
  }
  if (isFalse(trigger, 'mine')) return `${textOf(trigger, 'ownerName') || `Someone in ${label}`}’s · runs on their computer`;
  return 'Runs on another computer of yours';
}

function pausedLine(trigger: unknown): string {
  if (textOf(trigger, 'state') !== 'paused') return '';
  return textOf(trigger, 'pausedReason') === 'loop_hour'
    ? 'Paused: it ran too often within an hour, which looks like a loop.'
    : 'Paused.';
}

type TriggersResult = ListResult & { triggers?: unknown; errors?: unknown };

/**
 * The warning over the list: the resident out of reach, its refusal, or the
 * spaces whose service it could not ask; null when the last load had none.
 * Each message loses its final full stop, since the sentence goes on.
 */
function loadWarning(load: ListLoad<TriggersResult>, label: (space: string) => string): string | null {
  if (load.error && load.unreachable) {
    return `Couldn’t ask Quillmere’s background process for the automations — ${withoutFullStop(load.error)}.`;
  }
  const detail = load.error
    ? withoutFullStop(load.error)
    : listOf(load.latest, 'errors')
        .map((e) => `${label(textOf(e, 'space'))}: ${withoutFullStop(textOf(e, 'message')) || 'not reachable'}`)
        .join('; ');
  if (!detail) return null;
  return `Couldn’t read every team’s automations from Quillmere’s service — ${detail}. Showing the ones ${thisComputer} knows.`;
}

export function AutomationsPage({ route, lead }: PageProps) {
  const { t, st, rev, go, toast } = useApp();
  const everyone = route.q.get('who') === 'everyone';
  const focus = route.q.get('trigger') ?? '';
  const [reloads, setReloads] = useState(0);
  const [target, setTarget] = useState<unknown>(null);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  // A change of whose list empties it at once; the warning of the last
  // answer stays until the new answer replaces it.
  const load = useListLoad(
    String(everyone),
    [t, rev, reloads],
    () => t.call('triggers', { mine: !everyone }) as Promise<TriggersResult>,
  );
  const { data } = load;
  const list = data ? listOf(data, 'triggers') : null;
  useFocusRow('trigger', focus, data);
  if (!st) return null;

  const firing = textsOf(member(st, 'firing'));
  const shown = (list ?? []).filter((trigger) => textOf(trigger, 'state') !== 'ended');
  const spaceErrors = listOf(data, 'errors');
  const label = (space: string) => spaceLabel(findSpace(st, space), space);
  const warning = loadWarning(load, label);
  const scope = scopeLabel(st);
  const allFailed = spaceErrors.length > 0 && spaceErrors.length >= liveSpaces(st).length;

  const confirmDelete = async () => {
    setDeleting(true);
    const text = await replyError(t.call('trigger_cancel', { space: textOf(target, 'space'), trigger: textOf(target, 'id') }));
    setDeleting(false);
    if (text) {
      setDeleteError(text);
      return;
    }
    toast(`Deleted “${textOf(target, 'name')}”.`);
    setTarget(null);
    setReloads((n) => n + 1);
  };

  let empty: EmptyText | null = null;
  if (list && shown.length === 0) {
    if (allFailed) {
      empty = {
        title: 'Can’t read the automations right now',
        line: `None is kept on ${thisComputer}, and Quillmere’s service can’t be reached to list the rest. It tries again when you come back to this page.`,
      };
    } else if (everyone) {
      empty = { title: `No automations in ${scope}`, line: 'When anyone in the team asks their agent for one, it shows here.' };
    } else {
      empty = {
        title: 'No automations yet',
        line: 'An automation starts a new Claude Code session when something happens — CI fails on main, so a session starts to fix it. To make one, ask the agent in your project.',
      };
    }
  }

  return (
    <>
      <PageHeader
        leading={lead}
        title="Automations"
        line={
          <>
            Things that start a new session by themselves. Make one by asking your agent, e.g.{' '}
            <em>“when CI fails on main, start a session to fix it”</em>.
          </>
        }
      />
      <PageBody column>
        <div class="qm-stack">
          <ListToolbar
            label="Whose automations"
            scope={scope}
            everyone={everyone}
            onWho={(next) => go(next ? '/automations?who=everyone' : '/automations')}
          />
          {warning ? (
            <Alert tone="warning" icon="alert">
              {warning}
            </Alert>
          ) : null}
          {list === null && !warning ? <Loading /> : null}
          {empty ? <EmptyCard text={empty} /> : null}
          {shown.length ? (
            <Rows label="Automations">
              {shown.map((trigger) => {
                const space = label(textOf(trigger, 'space'));
                const paused = pausedLine(trigger);
                return (
                  <Row
                    key={`${textOf(trigger, 'space')}:${textOf(trigger, 'id')}`}
                    data-trigger={textOf(trigger, 'id')}
                    className={focus && textOf(trigger, 'id') === focus ? 'qm-focus' : undefined}
                    title={textOf(trigger, 'name')}
                    hint={
                      <>
                        {describeTrigger(trigger)} · {space}
                        <br />
                        {whereItRuns(trigger, space)}
                        {paused ? (
                          <>
                            <br />
                            {paused}
                          </>
                        ) : null}
                      </>
                    }
                    end={
                      <span class="qm-result">
                        <small class="qm-time">{lastRunText(trigger, firing)}</small>
                        {isFalse(trigger, 'mine') ? null : (
                          <Button
                            size="sm"
                            variant="secondary"
                            onClick={() => {
                              setDeleteError(null);
                              setTarget(trigger);
                            }}
                          >
                            Delete
                          </Button>
                        )}
                      </span>
                    }
                  />
                );
              })}
            </Rows>
          ) : null}
        </div>
      </PageBody>
      {target ? (
        <ConfirmDialog
          title="Delete this automation?"
          subtitle={textOf(target, 'name')}
          tone="danger"
          confirmLabel="Delete"
          cancelLabel="Keep it"
          busy={deleting}
          error={deleteError}
          onConfirmed={() => void confirmDelete()}
          onDismissed={() => setTarget(null)}
        >
          <p>It won’t start any more sessions. Sessions it already started stay as they are.</p>
        </ConfirmDialog>
      ) : null}
    </>
  );
}
