// What an empty wake log or Waiting list says, by whose and what was searched.

export interface EmptyText {
  title: string;
  line: string;
}

export function emptyLogText({ team, mine, q, days = 7 }: { team: string; mine: boolean; q?: string; days?: number }): EmptyText {
  if (q) return { title: `No wake in ${team} matches “${q}”`, line: 'Try fewer words, or look at everyone’s wakes.' };
  if (mine) {
    return {
      title: `None of your sessions in ${team} was woken in the last ${days} days`,
      line: 'When an event one of your agents waits for comes — in Claude Code or Brackwind, on any computer — it shows here: what happened, which session it woke, and what came of it.',
    };
  }
  return { title: `No wakes in ${team} in the last ${days} days`, line: 'When an event any agent in the team waits for comes, it shows here.' };
}

export function emptyWaitingText({ team, mine, q }: { team: string; mine: boolean; q?: string }): EmptyText {
  if (q) return { title: `Nothing waiting in ${team} matches “${q}”`, line: 'Try fewer words, or look at everyone’s.' };
  if (mine) {
    return {
      title: 'No agent of yours is waiting',
      line: 'Ask an agent — in Claude Code or Brackwind — to wait for something, “wait for CI on this branch, then fix what failed”, and it shows here, whichever computer it runs on.',
    };
  }
  return { title: `No agent in ${team} is waiting`, line: 'When anyone’s agent in the team waits for something, it shows here.' };
}
