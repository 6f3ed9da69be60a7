// The window's home: whether this computer is connected, how many agents wait,
// what woke them lately, and the three switches of this computer.
import { useEffect, useState } from 'preact/hooks';
import { NeedsYouAlerts } from '../alerts';
import { thisComputer } from '../computer';
import { relativeTime } from '../display';
import { isSet, member, numberOf, objectOf, textOf } from '../display/records';
import { iconPath } from '../site';
import { asRefusal, refusalText, useApp, type PageProps } from '../frame/context';
import { liveSpaces, myWaitCount } from '../frame/counts';
import { Button, Loading, PageBody, PageHeader, Row, Rows, Section, Toggle, type DotTone } from '../vok';
import { useThrottledRev } from './lists';
import { loadHistory, WakeRow } from './wake-row';

const by = 'the Quillmere app';

interface Card {
  headline: string;
  tone?: DotTone;
  line: string;
}

/** The status card's headline, the tone of its dot and the line under it. */
export function statusCard(status: unknown, now = Date.now()): Card {
  const live = liveSpaces(status);
  if (live.length === 0) return { headline: 'Not signed in', line: 'Sign in once and every team you’re in is connected.' };
  const count = myWaitCount(status);
  const waits = objectOf(status, 'waits');
  const checking = waits !== undefined && member(waits, 'known') === false && count === 0;
  let waiting = 'No agent of yours is waiting for anything';
  if (checking) waiting = 'Checking what your agents wait for…';
  else if (count > 0) waiting = `${count} ${count === 1 ? 'agent is' : 'agents are'} waiting for something`;
  const lastWakeAt = numberOf(status, 'lastWakeAt');
  const lastWake = lastWakeAt === undefined ? '' : `last wake ${relativeTime(lastWakeAt, now)}`;
  const line = [waiting, lastWake].filter(Boolean).join(' · ');
  if (isSet(status, 'paused')) return { headline: `Wakes are paused on ${thisComputer}`, tone: 'warn', line };
  if (live.some((space) => textOf(space, 'state') === 'offline')) return { headline: 'Offline — reconnecting', tone: 'bad', line };
  return { headline: `Connected to ${live.length} ${live.length === 1 ? 'team' : 'teams'}`, tone: 'on', line };
}

function LoginItemToggle() {
  const { t, toast } = useApp();
  const [daemon, setDaemon] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let current = true;
    t.call('daemon', { action: 'status' }).then(
      (reply) => {
        if (current && member(reply, 'ok') === true) setDaemon(reply);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [t]);
  const change = async (on: boolean) => {
    setBusy(true);
    const reply = await asRefusal(t.call('daemon', { action: on ? 'install' : 'uninstall' }));
    setBusy(false);
    if (member(reply, 'ok') === true) setDaemon(reply);
    else toast(`Couldn’t change it: ${refusalText(reply)}`);
  };
  return (
    <Toggle
      label="Open Quillmere at login"
      on={isSet(daemon, 'installed')}
      disabled={!daemon || busy}
      onChange={(on) => void change(on)}
    />
  );
}

/** A switch of the resident's: it shows the status, and the next status shows the change. */
function StatusToggle({ label, on, op, args }: { label: string; on: boolean; op: string; args: (on: boolean) => object }) {
  const { t, toast } = useApp();
  const change = async (value: boolean) => {
    const reply = await asRefusal(t.call(op, args(value)));
    if (member(reply, 'ok') !== true) toast(`Couldn’t change it: ${refusalText(reply)}`);
  };
  return <Toggle label={label} on={on} onChange={(value) => void change(value)} />;
}

function PauseToggle() {
  const { st } = useApp();
  return (
    <StatusToggle
      label={`Pause wakes on ${thisComputer}`}
      on={isSet(st, 'paused')}
      op="pause"
      args={(paused) => ({ paused, by })}
    />
  );
}

function CourierToggle() {
  const { st } = useApp();
  return (
    <StatusToggle
      label="Wake open Claude Code sessions"
      on={member(objectOf(st, 'courier'), 'on') !== false}
      op="courier"
      args={(on) => ({ on, by })}
    />
  );
}

/** What the service said to the test event. */
function testEventToast(reply: unknown): string {
  if (member(reply, 'ok') !== true) return `Couldn’t send it: ${refusalText(reply)}`;
  const status = numberOf(reply, 'status');
  const body = objectOf(reply, 'body');
  if (status === 201) return textOf(body, 'words') || 'Test event sent.';
  return `Couldn’t send it: ${textOf(body, 'message') || textOf(body, 'error') || `the service said ${status ?? ''}`}`;
}

function SendTestButton() {
  const { t, toast } = useApp();
  const [sending, setSending] = useState(false);
  const send = async () => {
    setSending(true);
    const reply = await asRefusal(
      t.call('api', { team: 'personal', method: 'POST', path: '/test', body: { via: 'quillmere-app' } }),
    );
    setSending(false);
    toast(testEventToast(reply));
  };
  return (
    <Button size="sm" disabled={sending} onClick={() => void send()}>
      {sending ? 'Sending…' : 'Send'}
    </Button>
  );
}

function RecentWakes() {
  const { t, rev } = useApp();
  const shownRev = useThrottledRev(rev);
  const [recent, setRecent] = useState<readonly unknown[] | null>(null);
  useEffect(() => {
    let current = true;
    loadHistory(t, { mine: true, n: 3 }).then(
      (result) => {
        if (current && result.ok) setRecent(result.entries);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [t, shownRev]);
  return (
    <Section title="Recent wakes">
      {recent === null ? <Loading /> : null}
      {recent?.length === 0 ? (
        <p class="qm-quiet">
          Nothing has woken your sessions in the last 7 days. When an event one of your agents waits for comes — in
          Claude Code or Brackwind — it shows here.
        </p>
      ) : null}
      {recent?.length ? (
        <Rows label="Recent wakes">
          {recent.map((entry) => (
            <WakeRow key={textOf(entry, 'id')} e={entry} />
          ))}
        </Rows>
      ) : null}
    </Section>
  );
}

const thisComputerRows = [
  { title: 'Open Quillmere at login', hint: `So wakes reach ${thisComputer} even before you open it.`, Switch: LoginItemToggle },
  {
    title: `Pause wakes on ${thisComputer}`,
    hint: 'Events wait here; no session is woken until you turn this off.',
    Switch: PauseToggle,
  },
  {
    title: 'Wake open Claude Code sessions',
    hint: 'An open session gets the event as a message. Each one is a small Claude call on your plan.',
    Switch: CourierToggle,
  },
];

export function OverviewPage({ lead }: PageProps) {
  const { st, go } = useApp();
  if (!st) return null;
  const card = statusCard(st);
  const live = liveSpaces(st);
  const personal = live.some((space) => textOf(space, 'space') === 'personal');
  return (
    <>
      <PageHeader leading={lead} title="Overview" />
      <PageBody column>
        <div class="qm-stack" data-mark={textOf(st, 'mark')}>
          <NeedsYouAlerts />
          <div class="qm-hero">
            <img src={iconPath} alt="" width={44} height={44} />
            <div class="qm-hero-text">
              <b>
                <span class="vok-dot" data-tone={card.tone} /> {card.headline}
              </b>
              <p>{card.line}</p>
            </div>
            {live.length === 0 ? <Button onClick={() => go('/teams')}>Sign in with Dovralin</Button> : null}
          </div>
          {personal ? (
            <Section title="Try it">
              <Rows label="Try it">
                <Row
                  title="Send a test event"
                  hint="Ask Claude Code to “wait for a Quillmere test event”, then press Send: it wakes. No webhook needed."
                  end={<SendTestButton />}
                />
              </Rows>
            </Section>
          ) : null}
          <RecentWakes />
          <Section title={`On ${thisComputer}`}>
            <Rows label={`On ${thisComputer}`}>
              {thisComputerRows.map(({ title, hint, Switch }) => (
                <Row key={title} title={title} hint={hint} end={<Switch />} />
              ))}
            </Rows>
          </Section>
        </div>
      </PageBody>
    </>
  );
}
