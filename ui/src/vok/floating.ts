import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import type { RefObject } from 'preact';

/**
 * Calls `onOutside` for a pointer-down anywhere outside the given elements
 * while `active`. Listens in the capture phase and reads the event's
 * composed path, so that no handler below can hide the press.
 */
export function useOutsidePointer(active: boolean, inside: RefObject<Element>[], onOutside: () => void): void {
  const latest = useRef(onOutside);
  latest.current = onOutside;
  useEffect(() => {
    if (!active) return undefined;
    const onPointerDown = (event: PointerEvent) => {
      const path = event.composedPath();
      if (inside.some((ref) => ref.current && path.includes(ref.current))) return;
      latest.current();
    };
    document.addEventListener('pointerdown', onPointerDown, true);
    return () => document.removeEventListener('pointerdown', onPointerDown, true);
  }, [active]);
}

export interface Placement {
  top?: number;
  bottom?: number;
  left: number;
  minWidth: number;
  maxHeight: number;
}

const itemHeight = 34;
const listPadding = 12;
const tallest = 320;
const shortest = 200;
const margin = 8;
const gap = 4;

/**
 * Where a list of `count` options opens beside a trigger: below it, unless
 * the room below is short and the room above is larger.
 */
export function placeBeside(trigger: DOMRect, count: number, view: { width: number; height: number }): Placement {
  const wanted = Math.min(itemHeight * count + listPadding, tallest);
  const below = view.height - trigger.bottom - margin;
  const above = trigger.top - margin;
  const left = Math.max(margin, Math.min(trigger.left, view.width - Math.max(trigger.width, shortest) - margin));
  if (below < Math.min(wanted, shortest) && above > below) {
    return { bottom: view.height - trigger.top + gap, left, minWidth: trigger.width, maxHeight: trigger.top - 2 * margin };
  }
  return { top: trigger.bottom + gap, left, minWidth: trigger.width, maxHeight: below };
}

function px(value: number | undefined): string {
  return value === undefined ? '' : `${value}px`;
}

/**
 * Keeps a fixed list beside its trigger: placed when it opens and again on
 * every resize of the window and every scroll anywhere in the page.
 */
export function useFloatingPosition(
  active: boolean,
  trigger: RefObject<HTMLElement>,
  list: RefObject<HTMLElement>,
  count: number,
): void {
  useLayoutEffect(() => {
    if (!active) return undefined;
    const place = () => {
      if (!trigger.current || !list.current) return;
      const at = placeBeside(trigger.current.getBoundingClientRect(), count, {
        width: window.innerWidth,
        height: window.innerHeight,
      });
      const style = list.current.style;
      style.top = px(at.top);
      style.bottom = px(at.bottom);
      style.left = px(at.left);
      style.minWidth = px(at.minWidth);
      style.maxHeight = px(at.maxHeight);
    };
    place();
    window.addEventListener('resize', place);
    document.addEventListener('scroll', place, true);
    return () => {
      window.removeEventListener('resize', place);
      document.removeEventListener('scroll', place, true);
    };
  }, [active, count]);
}
