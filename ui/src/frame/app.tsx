// The root of the window: the last status, the router, the sidebar with its
// counters, the toasts and the page of the route.
import type { ComponentChildren, ComponentType } from 'preact';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { NotRunningView } from '../alerts';
import { listOf, textOf } from '../display/records';
import { AboutPage } from '../pages/about';
import { AutomationsPage } from '../pages/automations';
import { OverviewPage } from '../pages/overview';
import { TeamsPage } from '../pages/teams';
import { WaitingPage } from '../pages/waiting';
import { WakeLogPage } from '../pages/wake-log';
import { iconPath } from '../site';
import type { Transport } from '../transport';
import {
  Alert, Brand, IconButton, Loading, NavItem, PageBody, Shell, SidebarBody, SidebarFoot, Toasts, type ToastItem,
} from '../vok';
import { AppContext, settingsUrlOf, type AppContextValue, type PageProps } from './context';
import { automationCount, myWaitCount, needsYouCount } from './counts';
import { useNarrow } from './narrow';
import { noticeToast } from './notices';
import { useRoute, type PageName } from './route';

export const toastMs = 6000;

const pages: Record<PageName, ComponentType<PageProps>> = {
  overview: OverviewPage,
  waiting: WaitingPage,
  automations: AutomationsPage,
  log: WakeLogPage,
  teams: TeamsPage,
  about: AboutPage,
};

interface Toast extends ToastItem {
  id: number;
  text: string;
}

/** At most three toasts; each leaves toastMs after it came. */
function useToasts(): { toasts: Toast[]; toast: (text: string) => void; remove: (id: ToastItem['id']) => void } {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const remove = useCallback((id: ToastItem['id']) => setToasts((list) => list.filter((item) => item.id !== id)), []);
  const toast = useCallback(
    (text: string) => {
      const id = Date.now() + Math.random();
      setToasts((list) => [...list.slice(-2), { id, text }]);
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        remove(id);
      }, toastMs);
      timers.current.add(timer);
    },
    [remove],
  );
  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);
  return { toasts, toast, remove };
}

interface Watched {
  status: unknown;
  down: boolean;
  rev: number;
}

/** The resident's stream as the frame keeps it: the last status, down, the revision. */
function useWatch(t: Transport, toast: (text: string) => void): Watched {
  const [watched, setWatched] = useState<Watched>({ status: null, down: false, rev: 0 });
  useEffect(
    () =>
      t.watch((event) => {
        const name = textOf(event, 'event');
        if (name === 'status') setWatched((w) => ({ status: event, down: false, rev: w.rev + 1 }));
        else if (name === 'down') setWatched((w) => ({ ...w, down: true }));
        const text = noticeToast(event);
        if (text) toast(text);
      }),
    [t, toast],
  );
  return watched;
}

/** A counter shows only when a status is known and the number is not 0. */
function counter(status: unknown, count: (status: unknown) => number, needsYou = false): ComponentChildren {
  const n = status ? count(status) : 0;
  if (!n) return null;
  return needsYou ? (
    <span class="qm-needs-count" title="Needs you">
      {n}
    </span>
  ) : (
    n
  );
}

const spaceCount = (status: unknown) => listOf(status, 'spaces').length;

function Sidebar({ page, status }: { page: PageName; status: unknown }) {
  const items: { label: string; href: string; page: PageName; meta: ComponentChildren }[] = [
    { label: 'Overview', href: '#/', page: 'overview', meta: counter(status, needsYouCount, true) },
    { label: 'Waiting', href: '#/waiting', page: 'waiting', meta: counter(status, myWaitCount) },
    { label: 'Automations', href: '#/automations', page: 'automations', meta: counter(status, automationCount) },
    { label: 'Wake log', href: '#/log', page: 'log', meta: null },
    { label: 'Teams', href: '#/teams', page: 'teams', meta: counter(status, spaceCount) },
  ];
  return (
    <>
      <Brand icon={iconPath} name="Quillmere" />
      <SidebarBody>
        {items.map((item) => (
          <NavItem
            key={item.page}
            label={item.label}
            href={item.href}
            current={page === item.page}
            meta={item.meta}
          />
        ))}
      </SidebarBody>
      <SidebarFoot>
        <a class="qm-about-link" href="#/about" aria-current={page === 'about' ? 'page' : undefined}>
          {`Quillmere ${textOf(status, 'version')} · About`}
        </a>
      </SidebarFoot>
    </>
  );
}

export function App({ transport }: { transport: Transport }) {
  const { route, go } = useRoute();
  const narrow = useNarrow(680);
  const [drawer, setDrawer] = useState(false);
  const { toasts, toast, remove } = useToasts();
  const { status, down, rev } = useWatch(transport, toast);

  useEffect(() => transport.onOpen(go), [transport, go]);
  useEffect(() => setDrawer(false), [route.page]);

  const context: AppContextValue = useMemo(
    () => ({ t: transport, st: status, rev, go, toast, settingsUrl: settingsUrlOf(status) }),
    [transport, status, rev, go, toast],
  );
  const lead = narrow ? <IconButton icon="menu" label="Show the pages" onClick={() => setDrawer(true)} /> : undefined;
  const Page = pages[route.page];
  let body: ComponentChildren;
  if (!status) {
    body = down ? (
      <NotRunningView />
    ) : (
      <PageBody column>
        <Loading />
      </PageBody>
    );
  } else {
    body = <Page route={route} lead={lead} />;
  }

  return (
    <AppContext.Provider value={context}>
      <Shell
        mode={narrow ? (drawer ? 'drawer' : 'hidden') : 'open'}
        label="Quillmere"
        data-down={down ? '' : undefined}
        onScrim={() => setDrawer(false)}
        sidebar={<Sidebar page={route.page} status={status} />}
      >
        {down && status ? (
          <div class="qm-banner">
            <Alert tone="negative" icon="alert">
              Quillmere’s background process can’t be reached right now. It starts again by itself; what you see may be
              out of date.
            </Alert>
          </div>
        ) : null}
        {body}
      </Shell>
      <Toasts items={toasts} onDismiss={remove} />
    </AppContext.Provider>
  );
}
