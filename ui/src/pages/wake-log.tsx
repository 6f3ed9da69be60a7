// What woke the sessions in every team, with filters, search and a focus on
// one delivery.
import { emptyLogText } from '../display';
import { numberOf, textOf } from '../display/records';
import { liveSpaces } from '../frame/counts';
import { useApp, type PageProps } from '../frame/context';
import { Alert, Empty, Loading, PageBody, PageHeader, Rows } from '../vok';
import {
  allOffline, listRoute, ListToolbar, scopeLabel, teamSelect, troubledName, troubledTeams, troubleDetail,
  useAppliedSearch, useFocusRow, useListLoad, useThrottledRev,
} from './lists';
import { loadHistory, WakeRow } from './wake-row';

function troubleText(team: unknown): string {
  const name = troubledName(team);
  switch (textOf(team, 'state')) {
    case 'old':
      return `Quillmere’s service doesn’t keep ${name}’s wake history yet — showing only the wakes this Mac delivered.`;
    case 'error':
      return `Quillmere’s service couldn’t give ${name}’s wakes${troubleDetail(team)} — showing only the wakes this Mac delivered.`;
    default:
      return `Can’t reach Quillmere’s service for ${name} right now — showing only the wakes this Mac delivered.`;
  }
}

export function WakeLogPage({ route, lead }: PageProps) {
  const { t, st, rev, go } = useApp();
  const team = route.q.get('team') ?? '';
  const everyone = route.q.get('who') === 'everyone';
  const delivery = route.q.get('delivery') ?? '';
  const search = useAppliedSearch(route.q.get('q') ?? '');
  const shownRev = useThrottledRev(rev);
  const { applied } = search;
  const { data, error, stale } = useListLoad(JSON.stringify([team, everyone, applied]), [t, shownRev], () =>
    loadHistory(t, { ...(team ? { team } : {}), mine: !everyone, ...(applied ? { q: applied } : {}), n: 200 }),
  );
  useFocusRow('delivery', delivery, data);
  if (!st) return null;

  const scope = scopeLabel(st, team);
  const entries = data?.entries ?? [];
  const troubled = troubledTeams(data, ['offline', 'error', 'old']);
  const offline = allOffline(data, troubled);
  const allTeams = !team && liveSpaces(st).length > 1;
  const empty = emptyLogText({ team: scope, mine: !everyone, q: applied, days: numberOf(data, 'keptDays') ?? 7 });
  const navigate = (nextTeam: string, nextEveryone: boolean) => go(listRoute('/log', nextTeam, nextEveryone));
  let state = 'ok';
  if (error) state = 'error';
  else if (!data) state = 'loading';
  else if (offline) state = 'offline';

  return (
    <>
      <PageHeader
        leading={lead}
        title="Wake log"
        line="What woke the sessions in your teams — in Claude Code or Brackwind, on any computer — and what came of it."
        actions={teamSelect(st, team, (next) => navigate(next, everyone))}
      />
      <PageBody column>
        <div class="qm-stack" data-who={everyone ? 'everyone' : 'mine'} data-state={state}>
          <ListToolbar
            label="Whose wakes"
            scope={scope}
            everyone={everyone}
            onWho={(next) => navigate(team, next)}
            search={{ ...search, placeholder: 'Search events, sessions, people, computers', label: 'Search the wake log' }}
          />
          {error ? (
            <Alert tone="negative" icon="alert">
              Couldn’t read the wake log: {error}
            </Alert>
          ) : null}
          {troubled.map((trouble) => (
            <Alert key={textOf(trouble, 'space')} tone="warning" icon="alert">
              {troubleText(trouble)}
            </Alert>
          ))}
          {!data && !error ? <Loading /> : null}
          {data && entries.length === 0 && !stale ? (
            offline ? (
              <Empty title="Can’t read the team’s wakes right now">
                <p>
                  This Mac delivered none of them, and Quillmere’s service can’t be reached to tell the rest. It tries
                  again when you come back to this page.
                </p>
              </Empty>
            ) : (
              <Empty title={empty.title}>
                <p>{empty.line}</p>
              </Empty>
            )
          ) : null}
          {entries.length ? (
            <Rows label="Wake log" className={stale ? 'qm-stale' : undefined}>
              {entries.map((entry) => (
                <WakeRow
                  key={`${textOf(entry, 'space')}:${textOf(entry, 'id')}`}
                  e={entry}
                  focus={delivery !== '' && textOf(entry, 'id') === delivery}
                  everyone={everyone}
                  allTeams={allTeams}
                />
              ))}
            </Rows>
          ) : null}
        </div>
      </PageBody>
    </>
  );
}
