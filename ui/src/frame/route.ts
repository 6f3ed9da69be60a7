// The route lives in the location hash: "#/log?delivery=d1".
import { useCallback, useEffect, useMemo, useState } from 'preact/hooks';
import { lookUp } from '../display/records';

export const pageNames = ['overview', 'waiting', 'automations', 'log', 'teams', 'about'] as const;
export type PageName = (typeof pageNames)[number];

export interface Route {
  page: PageName;
  q: URLSearchParams;
}

/** Older and shorter names of pages. */
export const routeAliases: Readonly<Record<string, PageName>> = {
  status: 'overview',
  mac: 'waiting',
  triggers: 'automations',
  '': 'overview',
};

function isPageName(name: string): name is PageName {
  return (pageNames as readonly string[]).includes(name);
}

/** The page and query of a hash; names are compared exactly, anything unknown is the Overview. */
export function parseRoute(hash: string): Route {
  const [path = '', query = ''] = hash.replace(/^#/, '').split('?');
  const name = (path || '/').replace(/^\//, '');
  const page = isPageName(name) ? name : ((lookUp(routeAliases, name) as PageName | undefined) ?? 'overview');
  return { page, q: new URLSearchParams(query) };
}

/** "/teams" and "#/teams" are the same hash. */
export function hashOf(route: string): string {
  return route.startsWith('#') ? route : `#${route}`;
}

function currentHash(): string {
  return typeof location === 'undefined' ? '' : location.hash;
}

/** The route of the location hash, following its changes, and `go` to change it. */
export function useRoute(): { route: Route; go: (route: string) => void } {
  const [hash, setHash] = useState(currentHash);
  useEffect(() => {
    const follow = () => setHash(currentHash());
    window.addEventListener('hashchange', follow);
    // The hash may have changed between the first render and this effect
    // (a window opened at a route while the page was starting).
    follow();
    return () => window.removeEventListener('hashchange', follow);
  }, []);
  const go = useCallback((route: string) => {
    const next = hashOf(route);
    location.hash = next;
    setHash(next);
  }, []);
  const route = useMemo(() => parseRoute(hash), [hash]);
  return { route, go };
}
