import { useEffect, useState } from 'preact/hooks';

function query(width: number): MediaQueryList | undefined {
  return typeof window !== 'undefined' && window.matchMedia ? window.matchMedia(`(max-width: ${width}px)`) : undefined;
}

/** Whether the window is at most `width` px wide; never where the page has no media queries. */
export function useNarrow(width = 680): boolean {
  const [narrow, setNarrow] = useState(() => query(width)?.matches ?? false);
  useEffect(() => {
    const list = query(width);
    if (!list) return undefined;
    const follow = () => setNarrow(list.matches);
    follow();
    list.addEventListener('change', follow);
    return () => list.removeEventListener('change', follow);
  }, [width]);
  return narrow;
}
