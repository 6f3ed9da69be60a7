// What the pages that list the resident's records share: following the
// status revision, the search field, loading with late answers dropped, the
// team and whose-choice, per-team trouble and the row a route points at.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { findByData, spaceLabel, findSpace, type EmptyText } from '../display';
import { listOf, member, textOf } from '../display/records';
import { liveSpaces } from '../frame/counts';
import { errorText, useApp } from '../frame/context';
import { Alert, Empty, Loading, PageBody, PageHeader, SearchField, Segmented, Select } from '../vok';

/** A resident without the op: its refusal names it unknown. */
export function isUnknownOp(reply: unknown): boolean {
  return textOf(reply, 'error') === 'unknown_op' || /unknown/i.test(textOf(reply, 'message'));
}

/**
 * The value as last applied, following `value` at most once per window: the
 * first change after mount at once, the last of a burst at the end of the
 * window; a value back to the shown one drops the pending change.
 */
export function useThrottledRev(value: number, windowMs = 5000): number {
  const [shown, setShown] = useState(value);
  const lastChange = useRef(0);
  useEffect(() => {
    if (value === shown) return undefined;
    const timer = setTimeout(
      () => {
        lastChange.current = Date.now();
        setShown(value);
      },
      Math.max(0, lastChange.current + windowMs - Date.now()),
    );
    return () => clearTimeout(timer);
  }, [value, shown, windowMs]);
  return shown;
}

export interface AppliedSearch {
  input: string;
  setInput: (text: string) => void;
  /** The input, trimmed, 300 ms after its last change. */
  applied: string;
}

export function useAppliedSearch(initial: string, delayMs = 300): AppliedSearch {
  const [input, setInput] = useState(initial);
  const [applied, setApplied] = useState(initial);
  useEffect(() => {
    const timer = setTimeout(() => setApplied(input.trim()), delayMs);
    return () => clearTimeout(timer);
  }, [input, delayMs]);
  return { input, setInput, applied };
}

/** A list op's result: "ok", and "message" when it is not. */
export type ListResult = { readonly ok: boolean; readonly message?: string; readonly [key: string]: unknown };

export interface ListLoad<R extends ListResult> {
  /** The last successful result of this choice; null while none came. */
  data: R | null;
  /** The last successful result of any choice. */
  latest: R | null;
  loading: boolean;
  error: string | null;
  /** The error is the call's own: the resident could not be reached. */
  unreachable: boolean;
  /** A reload of the same choice is under way while its last list shows. */
  stale: boolean;
}

interface ListLoadState<R> {
  choice: string;
  data: R | null;
  latest: R | null;
  loading: boolean;
  error: string | null;
  unreachable: boolean;
}

/**
 * Loads whenever `choice` or one of `reloads` changes. The former choice's
 * list is gone at once; a result that comes after a newer load started, or
 * after the page has gone, is dropped.
 */
export function useListLoad<R extends ListResult>(
  choice: string,
  reloads: readonly unknown[],
  load: () => Promise<R>,
  enabled = true,
): ListLoad<R> {
  const [state, setState] = useState<ListLoadState<R>>({
    choice,
    data: null,
    latest: null,
    loading: true,
    error: null,
    unreachable: false,
  });
  useEffect(() => {
    if (!enabled) return undefined;
    let current = true;
    setState((s) => ({ ...s, choice, data: s.choice === choice ? s.data : null, loading: true }));
    load().then(
      (result) => {
        if (!current) return;
        if (result.ok === true) setState({ choice, data: result, latest: result, loading: false, error: null, unreachable: false });
        else setState((s) => ({ ...s, loading: false, error: textOf(result, 'message') || 'It didn’t answer.', unreachable: false }));
      },
      (reason: unknown) => {
        if (current) setState((s) => ({ ...s, loading: false, error: errorText(reason), unreachable: true }));
      },
    );
    return () => {
      current = false;
    };
    // `load` is made anew each render; what it depends on is in choice and reloads.
  }, [choice, enabled, ...reloads]);
  const data = state.choice === choice ? state.data : null;
  return {
    data,
    latest: state.latest,
    loading: state.loading,
    error: state.error,
    unreachable: state.unreachable,
    stale: state.loading && data !== null,
  };
}

/** The route of a list page with its team and whose-choice; nothing else is carried over. */
export function listRoute(path: string, team: string, everyone: boolean): string {
  const query = new URLSearchParams();
  if (team) query.set('team', team);
  if (everyone) query.set('who', 'everyone');
  const text = query.toString();
  return text ? `${path}?${text}` : path;
}

/** Whose list the "Everyone in …" option names: the chosen team, the only live space, or all. */
export function scopeLabel(status: unknown, team = ''): string {
  if (team) return spaceLabel(findSpace(status, team), team);
  const live = liveSpaces(status);
  return live.length === 1 ? spaceLabel(live[0]) : 'your teams';
}

/** The team choice, shown (as the header's action) when the status has more than one space. */
export function teamSelect(status: unknown, team: string, onChange: (team: string) => void): ComponentChildren {
  const spaces = listOf(status, 'spaces');
  if (spaces.length <= 1) return null;
  const options = [
    { value: '', label: 'All teams' },
    ...spaces.map((space) => ({ value: textOf(space, 'space'), label: spaceLabel(space) })),
  ];
  return <Select size="sm" label="Team" value={team} options={options} onChange={onChange} />;
}

export interface ListToolbarProps {
  label: string;
  scope: string;
  everyone: boolean;
  onWho: (everyone: boolean) => void;
  search?: AppliedSearch & { placeholder: string; label: string };
}

/** "Mine" or "Everyone in {scope}", and the search field. */
export function ListToolbar({ label, scope, everyone, onWho, search }: ListToolbarProps) {
  return (
    <div class="qm-toolbar">
      <Segmented
        label={label}
        value={everyone ? 'everyone' : 'mine'}
        options={[
          { value: 'mine', label: 'Mine' },
          { value: 'everyone', label: `Everyone in ${scope}` },
        ]}
        onChange={(value) => onWho(value === 'everyone')}
      />
      {search ? (
        <SearchField
          size={search.placeholder.length}
          placeholder={search.placeholder}
          aria-label={search.label}
          value={search.input}
          onInput={(event) => search.setInput(event.currentTarget.value)}
        />
      ) : null}
    </div>
  );
}

/** The teams of a reply in one of the given states. */
export function troubledTeams(result: unknown, states: readonly string[]): unknown[] {
  return listOf(result, 'teams').filter((team) => states.includes(textOf(team, 'state')));
}

/** Every team that was asked is in trouble (a reply of signed-out teams alone counts too). */
export function allOffline(result: unknown, troubled: readonly unknown[]): boolean {
  const teams = listOf(result, 'teams');
  if (!result || teams.length === 0) return false;
  return troubled.length === teams.filter((team) => textOf(team, 'state') !== 'signed_out').length;
}

/** A team's name in the trouble texts. */
export function troubledName(team: unknown): string {
  return textOf(team, 'space') === 'personal' ? 'Personal' : textOf(team, 'name') || 'a team';
}

/** A message less one final full stop, for a sentence that goes on after it. */
export function withoutFullStop(message: string): string {
  return message.replace(/\.$/, '');
}

/** " ({message})" less one final full stop, or nothing without a message. */
export function troubleDetail(team: unknown): string {
  const message = textOf(team, 'message');
  return message ? ` (${withoutFullStop(message)})` : '';
}

/** Brings the row whose data attribute holds `value` to the middle of the view, after each change of data. */
export function useFocusRow(attribute: string, value: string, data: unknown): void {
  useEffect(() => {
    if (value && data) findByData(attribute, value)?.scrollIntoView({ block: 'center' });
  }, [attribute, value, data]);
}

/** Whether a record's member is exactly false (an absent "mine" is the person's own). */
export function isFalse(record: unknown, key: string): boolean {
  return member(record, key) === false;
}

export function EmptyCard({ text }: { text: EmptyText }) {
  return (
    <Empty title={text.title}>
      <p>{text.line}</p>
    </Empty>
  );
}

export interface ListFrameProps {
  lead: ComponentChildren;
  title: string;
  line: string;
  /** The page's route, which the team and whose-choice navigate to. */
  path: string;
  team: string;
  everyone: boolean;
  whoLabel: string;
  search: ListToolbarProps['search'];
  load: { data: unknown; error: string | null };
  offline: boolean;
  /** Words before a failed load's error. */
  errorLead: string;
  /** The warnings under the error. */
  warnings: ComponentChildren;
  /** The card shown in place of an empty list, when one is. */
  empty: EmptyText | null;
  children?: ComponentChildren;
}

/**
 * A page that lists the records of a team or of all, the person's own or
 * everyone's: the header with the team choice, the toolbar, the error and the
 * warnings, Loading or the empty card, and the list.
 */
export function ListFrame(props: ListFrameProps) {
  const { st, go } = useApp();
  const { team, everyone, load } = props;
  const navigate = (nextTeam: string, nextEveryone: boolean) => go(listRoute(props.path, nextTeam, nextEveryone));
  let state = 'ok';
  if (load.error) state = 'error';
  else if (!load.data) state = 'loading';
  else if (props.offline) state = 'offline';
  return (
    <>
      <PageHeader
        leading={props.lead}
        title={props.title}
        line={props.line}
        actions={teamSelect(st, team, (next) => navigate(next, everyone))}
      />
      <PageBody column>
        <div class="qm-stack" data-who={everyone ? 'everyone' : 'mine'} data-state={state}>
          <ListToolbar
            label={props.whoLabel}
            scope={scopeLabel(st, team)}
            everyone={everyone}
            onWho={(next) => navigate(team, next)}
            search={props.search}
          />
          {load.error ? (
            <Alert tone="negative" icon="alert">
              {props.errorLead}
              {load.error}
            </Alert>
          ) : null}
          {props.warnings}
          {!load.data && !load.error ? <Loading /> : null}
          {props.empty ? <EmptyCard text={props.empty} /> : null}
          {props.children}
        </div>
      </PageBody>
    </>
  );
}

/** One warning per team in trouble, in the page's words. */
export function troubleAlerts(teams: readonly unknown[], text: (team: unknown) => string): ComponentChildren {
  return teams.map((team) => (
    <Alert key={textOf(team, 'space')} tone="warning" icon="alert">
      {text(team)}
    </Alert>
  ));
}
