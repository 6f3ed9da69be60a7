// Page-wide state of the kit's modal dialogs: how many are open (and the
// body's overflow style from before the first), and the focus that goes back
// to the page when one closes.

let openDialogs = 0;
let savedOverflow = '';

/** A modal dialog opened: the page behind it stops scrolling. */
export function enterModal(): void {
  if (openDialogs === 0) savedOverflow = document.body.style.overflow;
  openDialogs += 1;
  document.body.style.overflow = 'hidden';
  document.documentElement.setAttribute('data-modal-open', '');
}

/** A modal dialog closed: the last one gives the page its scrolling back. */
export function leaveModal(): void {
  openDialogs = Math.max(0, openDialogs - 1);
  if (openDialogs > 0) return;
  document.body.style.overflow = savedOverflow;
  document.documentElement.removeAttribute('data-modal-open');
}

/** The topmost modal dialog: the last one in document order. */
export function isTopmostModal(dialog: Element | null): boolean {
  const modals = document.querySelectorAll('.vok-dialog[aria-modal="true"]');
  return dialog !== null && modals[modals.length - 1] === dialog;
}

// A dialog closed by Enter or Space must not hand the same key press to the
// element that gets the focus back (the button that opened it would fire
// again). While such a key is down the focus waits: until the key is
// released, the window loses the focus, or 3 s pass (renewed while the key
// auto-repeats).

const activationKeys = new Set(['Enter', ' ', 'Spacebar']);
const holdMs = 3000;
const repeatMs = 600;

interface HeldKey {
  key: string;
  event: KeyboardEvent;
  lastAt: number;
}

let held: HeldKey | null = null;
let pending: { target: HTMLElement; timer: ReturnType<typeof setTimeout> } | null = null;
let watching = false;

/** Installs the page-wide key watch once. */
export function watchActivationKeys(): void {
  if (watching) return;
  watching = true;
  window.addEventListener(
    'keydown',
    (event) => {
      if (activationKeys.has(event.key)) held = { key: event.key, event, lastAt: performance.now() };
    },
    true,
  );
  window.addEventListener(
    'keyup',
    (event) => {
      if (held && event.key === held.key) releaseKey();
    },
    true,
  );
  window.addEventListener('blur', releaseKey);
}

function releaseKey(): void {
  held = null;
  givePending();
}

function cancelPending(): void {
  if (pending) clearTimeout(pending.timer);
  pending = null;
}

/** Gives the waiting focus back, if its element is still there and the focus is nowhere else. */
function givePending(): void {
  if (!pending) return;
  const { target } = pending;
  cancelPending();
  const active = document.activeElement;
  if (target.isConnected && (active === null || active === document.body)) target.focus({ preventScroll: true });
}

function expire(): void {
  if (held && performance.now() - held.lastAt < repeatMs && pending) {
    pending.timer = setTimeout(expire, holdMs);
    return;
  }
  givePending();
}

/**
 * Where the focus goes back when a dialog that opens now closes: the focused
 * element, or the target of an earlier dialog's return that is still
 * waiting while the focus sits on the body (that wait is then dropped).
 */
export function focusToReturn(): HTMLElement | null {
  const active = document.activeElement;
  if (pending && (active === null || active === document.body)) {
    const { target } = pending;
    cancelPending();
    return target;
  }
  return active instanceof HTMLElement ? active : null;
}

/** Gives the focus back to `target` now, or once the activation key is up. */
export function returnFocus(target: HTMLElement | null): void {
  if (!target || !target.isConnected) return;
  cancelPending();
  if (!held) {
    target.focus({ preventScroll: true });
    return;
  }
  if (held.event.eventPhase !== Event.NONE) held.event.preventDefault();
  pending = { target, timer: setTimeout(expire, holdMs) };
}
