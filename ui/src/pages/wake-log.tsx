// What woke the sessions in every team, with filters, search and a focus on
// one delivery.
import { computer, thisComputer } from '../computer';
import { emptyLogText, type EmptyText } from '../display';
import { numberOf, textOf } from '../display/records';
import { liveSpaces } from '../frame/counts';
import { useApp, type PageProps } from '../frame/context';
import { Rows } from '../vok';
import {
  allOffline, ListFrame, scopeLabel, troubleAlerts, troubledName, troubledTeams, troubleDetail, useAppliedSearch,
  useFocusRow, useListLoad, useThrottledRev,
} from './lists';
import { loadHistory, WakeRow } from './wake-row';

function troubleText(team: unknown): string {
  const name = troubledName(team);
  switch (textOf(team, 'state')) {
    case 'old':
      return `Quillmere’s service doesn’t keep ${name}’s wake history yet — showing only the wakes ${thisComputer} delivered.`;
    case 'error':
      return `Quillmere’s service couldn’t give ${name}’s wakes${troubleDetail(team)} — showing only the wakes ${thisComputer} delivered.`;
    default:
      return `Can’t reach Quillmere’s service for ${name} right now — showing only the wakes ${thisComputer} delivered.`;
  }
}

export function WakeLogPage({ route, lead }: PageProps) {
  const { t, st, rev } = useApp();
  const team = route.q.get('team') ?? '';
  const everyone = route.q.get('who') === 'everyone';
  const delivery = route.q.get('delivery') ?? '';
  const search = useAppliedSearch(route.q.get('q') ?? '');
  const shownRev = useThrottledRev(rev);
  const { applied } = search;
  const load = useListLoad(JSON.stringify([team, everyone, applied]), [t, shownRev], () =>
    loadHistory(t, { ...(team ? { team } : {}), mine: !everyone, ...(applied ? { q: applied } : {}), n: 200 }),
  );
  const { data, stale } = load;
  useFocusRow('delivery', delivery, data);
  if (!st) return null;

  const entries = data?.entries ?? [];
  const troubled = troubledTeams(data, ['offline', 'error', 'old']);
  const offline = allOffline(data, troubled);
  const allTeams = !team && liveSpaces(st).length > 1;
  let empty: EmptyText | null = null;
  if (data && entries.length === 0 && !stale) {
    empty = offline
      ? {
          title: 'Can’t read the team’s wakes right now',
          line: `This ${computer} delivered none of them, and Quillmere’s service can’t be reached to tell the rest. It tries again when you come back to this page.`,
        }
      : emptyLogText({ team: scopeLabel(st, team), mine: !everyone, q: applied, days: numberOf(data, 'keptDays') ?? 7 });
  }

  return (
    <ListFrame
      lead={lead}
      title="Wake log"
      line="What woke the sessions in your teams — in Claude Code or Brackwind, on any computer — and what came of it."
      path="/log"
      team={team}
      everyone={everyone}
      whoLabel="Whose wakes"
      search={{ ...search, placeholder: 'Search events, sessions, people, computers', label: 'Search the wake log' }}
      load={load}
      offline={offline}
      errorLead="Couldn’t read the wake log: "
      warnings={troubleAlerts(troubled, troubleText)}
      empty={empty}
    >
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
    </ListFrame>
  );
}
