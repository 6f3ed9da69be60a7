// The time from a "history" reply to the Wake log's rows painted, in
// Chromium against the stand-in resident: a first load of the page, and a
// reload of the same list as a status change brings it. Run by hand:
//   npm run bench
import { describe, it } from 'vitest';
import { fixture } from '../test/fixtures';
import { callsOf, residentSuite } from '../test/support/resident';

const suite = residentSuite();
const rounds = 15;

function history(n: number): { entries: Record<string, unknown>[] } {
  const reply = fixture<{ entries: Record<string, unknown>[] }>('replies/history-mine');
  const base = reply.entries[0]!;
  return { ...reply, entries: Array.from({ length: n }, (_, k) => ({ ...base, id: `d${k}`, at: (base.at as number) - k * 60_000 })) };
}

// Marks "reply" when the history reply's body has been read, and "painted"
// after the frame that shows its rows (and, for a reload, its last "at").
function watchRender(rows: number) {
  const text = Response.prototype.text;
  Response.prototype.text = async function markReply(this: Response) {
    const body = await text.call(this);
    if (this.url.endsWith('/__qm/call') && body.includes('"keptDays"')) {
      performance.mark('reply');
      const wanted = (window as unknown as { wantedLast: string }).wantedLast;
      const check = () => {
        const list = document.querySelectorAll('[aria-label="Wake log"] .vok-row');
        const done = list.length === rows && !document.querySelector('.qm-stale') && (!wanted || list[0]?.textContent?.includes(wanted));
        if (done) requestAnimationFrame(() => setTimeout(() => performance.mark('painted')));
        else requestAnimationFrame(check);
      };
      check();
    }
    return body;
  };
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;

async function measure(rows: number): Promise<{ first: number; reload: number }> {
  const firsts: number[] = [];
  const reloads: number[] = [];
  for (let round = 0; round < rounds; round++) {
    await suite.mock().reset();
    const connected = fixture('status/connected');
    const page = await suite.open('/log', {
      status: connected,
      replies: { history: history(rows) },
      clock: 'real',
      prepare: (p) => p.addInitScript(watchRender, rows),
    });
    await page.waitForFunction(() => performance.getEntriesByName('painted').length === 1);
    firsts.push(await page.evaluate(() => performance.measure('render', 'reply', 'painted').duration));

    // A reload of the same choice: the rows stay keyed and change in place.
    await page.evaluate(() => {
      performance.clearMarks();
      (window as unknown as { wantedLast: string }).wantedLast = 'CI passed';
    });
    const next = history(rows);
    next.entries[0] = { ...next.entries[0], summary: 'github workflow_run success on main' };
    await suite.mock().reply('history', next);
    await suite.mock().pushStatus(connected);
    await callsOf(suite.mock(), 'history', 2);
    await page.waitForFunction(() => performance.getEntriesByName('painted').length === 1);
    reloads.push(await page.evaluate(() => performance.measure('reload', 'reply', 'painted').duration));
    await page.context().close();
  }
  return { first: median(firsts), reload: median(reloads) };
}

describe('Wake log render', () => {
  it(`median of ${rounds} loads`, async () => {
    const baseline = await measure(3);
    const full = await measure(200);
    console.log(`history reply → rows painted, median of ${rounds} (ms):`);
    console.log(`  3 wakes:   first load ${baseline.first.toFixed(1)}, reload ${baseline.reload.toFixed(1)}`);
    console.log(`  200 wakes: first load ${full.first.toFixed(1)}, reload ${full.reload.toFixed(1)}`);
  }, 600_000);
});
