// The wake history: the request with its fallback for an older resident,
// and the row of one wake.
import { eventTitle, formatTime, outcomeWord, wakeLines, wakeMeta } from '../display';
import { isSet, listOf, member, numberOf, objectOf, textOf } from '../display/records';
import type { Transport } from '../transport';
import { Pill, Row } from '../vok';
import { isUnknownOp, type ListResult } from './lists';

export interface HistoryArgs {
  team?: string;
  mine: boolean;
  q?: string;
  n: number;
}

export type HistoryResult = ListResult & {
  entries: readonly unknown[];
  teams: readonly unknown[];
};

/** "history", or this computer's own "wakes" from a resident without it (team and n only). */
export async function loadHistory(t: Transport, args: HistoryArgs): Promise<HistoryResult> {
  const reply = await t.call('history', args);
  const withLists = { ...(reply as object), entries: listOf(reply, 'entries'), teams: listOf(reply, 'teams') };
  if (member(reply, 'ok') === true) return { ...withLists, ok: true };
  if (!isUnknownOp(reply)) return { ...withLists, ok: false };
  const wakes = await t.call('wakes', args.team ? { team: args.team, n: args.n } : { n: args.n });
  return {
    ok: Boolean(member(wakes, 'ok')),
    entries: listOf(wakes, 'entries'),
    teams: [],
    mine: true,
    computer: '',
    keptDays: 7,
    message: textOf(wakes, 'message'),
  };
}

export interface WakeRowProps {
  e: unknown;
  focus?: boolean;
  everyone?: boolean;
  allTeams?: boolean;
}

export function WakeRow({ e, focus = false, everyone = false, allTeams = false }: WakeRowProps) {
  const [lead, name, tail] = wakeLines(e);
  const { word, tone } = outcomeWord(e);
  const hasPlace = objectOf(e, 'via') !== undefined || isSet(e, 'remote') || isSet(e, 'local');
  const meta = hasPlace ? wakeMeta(e, { everyone, allTeams }) : '';
  const who = objectOf(e, 'who');
  return (
    <Row
      className={focus ? 'qm-focus' : undefined}
      data-delivery={textOf(e, 'id')}
      data-outcome={textOf(e, 'outcome')}
      data-client={textOf(objectOf(e, 'via'), 'client') || undefined}
      data-mine={who ? String(member(who, 'mine') === true) : undefined}
      title={eventTitle(e)}
      hint={
        <>
          {lead}
          {name ? <strong class="qm-name">{name}</strong> : null}
          {tail}
          {meta ? <span class="qm-via">{meta}</span> : null}
        </>
      }
      end={
        <span class="qm-result">
          <Pill tone={tone}>{word}</Pill>
          <small class="qm-time">{formatTime(numberOf(e, 'at'))}</small>
        </span>
      }
    />
  );
}
