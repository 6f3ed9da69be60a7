// What agents wait for: the person's own waits and standing subscriptions on
// every computer, or everyone's in a team; resume what the loop guard
// paused and cancel one's own.
import { Fragment } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import {
  describeWait, emptyWaitingText, findSpace, type EmptyText, formatTime, sessionName, spaceLabel, subscriptionLine, subscriptionTimes,
  subscriptionTitle, subscriptionVia, tildePath, whoName,
} from '../display';
import { isSet, listOf, lookUp, member, numberOf, objectOf, textOf, textsOf } from '../display/records';
import { isNotTrigger, liveSpaces } from '../frame/counts';
import { replyError, unawaited, useApp, type PageProps } from '../frame/context';
import { thisComputer } from '../computer';
import { siteHost } from '../site';
import type { Transport } from '../transport';
import { Alert, Button, ConfirmDialog, Pill, Row, Rows, Section } from '../vok';
import {
  allOffline, isFalse, isUnknownOp, ListFrame, scopeLabel, troubleAlerts, troubledName, troubledTeams, troubleDetail,
  useAppliedSearch, useFocusRow, useListLoad, useThrottledRev, type ListResult,
} from './lists';

export interface WaitsArgs {
  team?: string;
  mine: boolean;
  q?: string;
}

export type WaitsResult = ListResult & {
  entries: readonly unknown[];
  teams: readonly unknown[];
  localOnly?: boolean;
};

/** A resident without op "waits": this computer's own waits and subscriptions, from the status. */
function waitsFromStatus(status: unknown, { team, q }: WaitsArgs): WaitsResult {
  const search = (q ?? '').toLowerCase();
  const entries = listOf(status, 'subscriptions')
    .filter(isNotTrigger)
    .filter((sub) => !team || textOf(sub, 'space') === team)
    .filter((sub) => {
      const text = [textOf(sub, 'why'), textOf(sub, 'folder'), textOf(objectOf(sub, 'agent'), 'name')].join(' ');
      return !search || text.toLowerCase().includes(search);
    })
    .map((sub) => {
      const space = textOf(sub, 'space');
      return {
        ...(sub as object),
        team: spaceLabel(findSpace(status, space), space),
        who: { name: null, mine: true },
        via: { client: 'quillmere', here: true },
        local: true,
      };
    });
  return { ok: true, entries, teams: [], mine: true, computer: '', localOnly: true };
}

export async function loadWaits(t: Transport, status: unknown, args: WaitsArgs): Promise<WaitsResult> {
  const reply = await t.call('waits', args);
  if (member(reply, 'ok') === true) {
    return { ...(reply as object), ok: true, entries: listOf(reply, 'entries'), teams: listOf(reply, 'teams') };
  }
  if (isUnknownOp(reply)) return waitsFromStatus(status, args);
  return {
    ok: false,
    entries: [],
    teams: [],
    mine: args.mine,
    computer: '',
    message: textOf(reply, 'message') || 'It didn’t answer.',
  };
}

/** What an entry waits for, in a title. */
export function waitTitle(entry: unknown): string {
  if (textOf(entry, 'why')) return textOf(entry, 'why');
  if (isSet(entry, 'filter') || isSet(entry, 'timer') || isSet(entry, 'wait')) return describeWait(entry);
  return subscriptionTitle(entry);
}

const endReasons: Readonly<Record<string, string>> = {
  '': 'ended',
  cancelled: 'cancelled',
  left: 'the team’s connection ended',
  refused: 'the service no longer has it',
  done: 'woken',
  // The wake of a "once" subscription ends it with the wake's reason, "event".
  event: 'woken',
  expired: 'ran out',
  ended: 'ended',
  cancelled_by: 'cancelled by an admin',
};

export function endReasonWords(endedWhy: string): string {
  return lookUp(endReasons, endedWhy) ?? endedWhy;
}

function isBrackwindWait(entry: unknown): boolean {
  return textOf(objectOf(entry, 'agent'), 'kind') === 'brackwind' || textOf(objectOf(entry, 'via'), 'client') === 'brackwind';
}

function clientOf(entry: unknown): string {
  const client = textOf(objectOf(entry, 'via'), 'client');
  if (client) return client;
  return textOf(objectOf(entry, 'agent'), 'kind') === 'brackwind' ? 'brackwind' : 'quillmere';
}

function troubleText(team: unknown): string {
  const name = troubledName(team);
  if (textOf(team, 'state') === 'error') {
    return `Quillmere’s service couldn’t list ${name}’s waits${troubleDetail(team)} — showing only the ones on ${thisComputer}.`;
  }
  return `Can’t reach Quillmere’s service for ${name} right now — showing only the waits on ${thisComputer}.`;
}

interface WaitRowProps {
  entry: unknown;
  focus: boolean;
  everyone: boolean;
  withTeam: boolean;
  onResume: () => void;
  onCancel: () => void;
}

/** One live wait or subscription. */
function WaitRow({ entry, focus, everyone, withTeam, onResume, onCancel }: WaitRowProps) {
  const { st } = useApp();
  const mine = !isFalse(objectOf(entry, 'who'), 'mine');
  const paused = isSet(entry, 'paused');
  const queued = numberOf(entry, 'queued') ?? 0;
  const resumable = objectOf(entry, 'resumable');
  const key = `${textOf(entry, 'space')}:${textOf(entry, 'session')}`;
  const lines = [
    textOf(entry, 'why') && (isSet(entry, 'filter') || isSet(entry, 'timer') || isSet(entry, 'wait')) ? describeWait(entry) : '',
    `${subscriptionLine(entry)}${paused ? ' · paused: it woke too often' : ''}${queued ? ` · ${queued} not delivered yet` : ''}`,
    subscriptionTimes(entry),
    textOf(resumable, 'line'),
    textOf(objectOf(entry, 'couriered'), 'line'),
  ].filter(Boolean);
  const meta = [everyone ? whoName(entry) : '', subscriptionVia(entry), withTeam ? textOf(entry, 'team') : '']
    .filter(Boolean)
    .join(' · ');
  return (
    <Row
      className={focus ? 'qm-focus' : undefined}
      data-sub={textOf(entry, 'id')}
      data-client={clientOf(entry)}
      data-mine={String(mine)}
      data-held={isSet(objectOf(entry, 'via'), 'held') ? 'yes' : 'no'}
      data-resumable={resumable ? (isSet(resumable, 'would') ? textOf(resumable, 'mode') : 'no') : undefined}
      title={waitTitle(entry)}
      hint={
        <>
          {lines.map((line, index) => (
            <Fragment key={index}>
              {index ? <br /> : null}
              {line}
            </Fragment>
          ))}
          <span class="qm-via">{meta}</span>
        </>
      }
      end={
        <>
          {textsOf(member(st, 'resuming')).includes(key) ? <Pill dot>Resuming</Pill> : null}
          {textsOf(member(st, 'delivering')).includes(key) ? <Pill dot>Delivering</Pill> : null}
          {paused ? <Pill tone="warning">Paused</Pill> : null}
          {mine && paused ? (
            <Button size="sm" variant="secondary" onClick={onResume}>
              Resume
            </Button>
          ) : null}
          {mine ? (
            <Button size="sm" variant="secondary" onClick={onCancel}>
              Cancel
            </Button>
          ) : null}
        </>
      }
    />
  );
}

/** The cancel dialog's sentence, with Brackwind's words for its waits. */
function cancelText(target: unknown): string {
  const folder = textOf(target, 'folder');
  const brackwind = isBrackwindWait(target);
  return `${sessionName(target)}${folder ? ` in ${tildePath(folder)}` : ''} ${brackwind ? '(Brackwind) ' : ''}won’t be woken by it any more${
    brackwind ? ' — Brackwind is told, and the session’s Events say it ended' : ''
  }. What already came stays in the Wake log.`;
}

const tickMs = 15_000;

export function WaitingPage({ route, lead }: PageProps) {
  const { t, st, rev, toast, settingsUrl } = useApp();
  const team = route.q.get('team') ?? '';
  const everyone = route.q.get('who') === 'everyone';
  const sub = route.q.get('sub') ?? '';
  const search = useAppliedSearch(route.q.get('q') ?? '');
  const shownRev = useThrottledRev(rev, 3000);
  const [tick, setTick] = useState(0);
  const [target, setTarget] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [dialogError, setDialogError] = useState<string | null>(null);
  const { applied } = search;
  const reload = () => setTick((n) => n + 1);

  useEffect(() => {
    const timer = setInterval(reload, tickMs);
    return () => clearInterval(timer);
  }, []);
  const load = useListLoad(
    JSON.stringify([team, everyone, applied]),
    [t, shownRev, tick],
    () => loadWaits(t, st, { ...(team ? { team } : {}), mine: !everyone, ...(applied ? { q: applied } : {}) }),
    Boolean(st),
  );
  const { data, stale } = load;
  useFocusRow('sub', sub, data);
  if (!st) return null;

  const entries = data?.entries ?? [];
  const live = entries.filter((entry) => !isSet(entry, 'ended'));
  const ended = entries
    .filter((entry) => isSet(entry, 'ended'))
    .sort((a, b) => (numberOf(b, 'ended') ?? 0) - (numberOf(a, 'ended') ?? 0))
    .slice(0, 20);
  const spacesShown = [...new Set(live.map((entry) => textOf(entry, 'space')))];
  const troubled = troubledTeams(data, ['offline', 'error']);
  const offline = allOffline(data, troubled);
  const withTeam = !team && liveSpaces(st).length > 1;
  let empty: EmptyText | null = null;
  if (data && live.length === 0 && !stale) {
    empty = offline
      ? {
          title: 'Can’t read the team’s waits right now',
          line: `Nothing waits on ${thisComputer}, and Quillmere’s service can’t be reached to tell what agents elsewhere — Brackwind, another computer — wait for. It tries again in a moment.`,
        }
      : emptyWaitingText({ team: scopeLabel(st, team), mine: !everyone, q: applied });
  }

  const resume = async (entry: unknown) => {
    const text = await replyError(t.call('resume', { space: textOf(entry, 'space'), sub: textOf(entry, 'id') }));
    toast(text ? `Couldn’t resume it: ${text}` : `Resumed “${waitTitle(entry)}”.`);
    reload();
  };
  const cancel = async () => {
    setBusy(true);
    const text = await replyError(t.call('cancel', { space: textOf(target, 'space'), sub: textOf(target, 'id') }));
    setBusy(false);
    if (text) {
      setDialogError(text);
      return;
    }
    toast(`Cancelled “${waitTitle(target)}”.`);
    setTarget(null);
    reload();
  };
  const spaceTitle = (space: string, fallback: string) => spaceLabel(findSpace(st, space), fallback);

  return (
    <>
      <ListFrame
        lead={lead}
        title="Waiting"
        line="What the agents in your teams are waiting for — in Claude Code or Brackwind, on any computer."
        path="/waiting"
        team={team}
        everyone={everyone}
        whoLabel="Whose waits"
        search={{
          ...search,
          placeholder: 'Search what they wait for, sessions, people, computers',
          label: 'Search what’s waiting',
        }}
        load={load}
        offline={offline}
        errorLead="Couldn’t read what’s waiting: "
        warnings={
          <>
            {data?.localOnly ? (
              <Alert tone="warning" icon="alert">
                Quillmere’s background process is older than this window — showing only the waits on {thisComputer}.
              </Alert>
            ) : null}
            {troubleAlerts(troubled, troubleText)}
          </>
        }
        empty={empty}
      >
          {spacesShown.map((space) => {
            const rows = live.filter((entry) => textOf(entry, 'space') === space);
            return (
              <Section key={space} title={spaceTitle(space, textOf(rows[0], 'team') || space)}>
                <Rows label={spaceTitle(space, space)} className={stale ? 'qm-stale' : undefined}>
                  {rows.map((entry) => (
                    <WaitRow
                      key={textOf(entry, 'id')}
                      entry={entry}
                      focus={sub !== '' && textOf(entry, 'id') === sub}
                      everyone={everyone}
                      withTeam={withTeam}
                      onResume={() => void resume(entry)}
                      onCancel={() => {
                        setDialogError(null);
                        setTarget(entry);
                      }}
                    />
                  ))}
                </Rows>
              </Section>
            );
          })}
          {ended.length ? (
            <Section title="Ended today">
              <Rows label="Ended today">
                {ended.map((entry) => (
                  <Row
                    key={textOf(entry, 'id')}
                    title={waitTitle(entry)}
                    hint={[
                      everyone ? whoName(entry) : '',
                      sessionName(entry),
                      textOf(entry, 'team') || spaceTitle(textOf(entry, 'space'), textOf(entry, 'space')),
                      endReasonWords(textOf(entry, 'endedWhy')),
                      formatTime(numberOf(entry, 'ended')),
                    ]
                      .filter(Boolean)
                      .join(' · ')}
                  />
                ))}
              </Rows>
            </Section>
          ) : null}
          {!everyone && data && !data.localOnly ? (
            <p class="qm-note">
              {/* One run of text, so that the link flows inside the sentence. */}
              <span>
                {'Only you cancel your own. A teammate’s wait is theirs; an owner or admin of the team can cancel it on '}
                <Button variant="link" size="sm" onClick={() => unawaited(t.openUrl(settingsUrl))}>
                  {siteHost}
                </Button>
                .
              </span>
            </p>
          ) : null}
      </ListFrame>
      {target ? (
        <ConfirmDialog
          title="Stop waiting for this?"
          subtitle={waitTitle(target)}
          tone="danger"
          confirmLabel="Stop waiting"
          cancelLabel="Keep it"
          busy={busy}
          error={dialogError}
          onConfirmed={() => void cancel()}
          onDismissed={() => setTarget(null)}
        >
          <p>{cancelText(target)}</p>
        </ConfirmDialog>
      ) : null}
    </>
  );
}
