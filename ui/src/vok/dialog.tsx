import { useEffect, useId, useLayoutEffect, useRef } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { Button, IconButton } from './buttons';
import { classNames, flag } from './class-names';
import { Icon } from './icon';
import { isIconName } from './icons';
import { kitLabels } from './labels';
import { enterModal, focusToReturn, isTopmostModal, leaveModal, returnFocus, watchActivationKeys } from './modal';

export interface DialogProps {
  title: ComponentChildren;
  subtitle?: ComponentChildren;
  /** An icon name of the kit, or an element of the caller's. */
  icon?: ComponentChildren;
  tone?: string;
  size?: 'wide' | 'settings' | 'full';
  footer?: ComponentChildren;
  hint?: ComponentChildren;
  children?: ComponentChildren;
  onClose?: () => void;
  dismissable?: boolean;
  busy?: boolean;
  /** "dialog" focuses the dialog itself; otherwise its first field. */
  focus?: 'field' | 'dialog';
  inline?: boolean;
  flush?: boolean;
  lang?: string;
  className?: string;
}

const fieldSelectors = [
  '[autofocus], [data-autofocus]',
  'input:not([type="hidden"]):not([type="checkbox"]):not([type="radio"]):enabled, textarea:enabled, [contenteditable]:not([contenteditable="false"])',
  'input:enabled, textarea:enabled, select:enabled',
];

const focusableSelector =
  'input:enabled, textarea:enabled, select:enabled, button:enabled, a[href], [tabindex]:not([tabindex="-1"])';

/** The field of the body that takes the first focus, if there is one yet. */
function firstField(body: HTMLElement): HTMLElement | null {
  for (const selector of fieldSelectors) {
    const found = body.querySelector<HTMLElement>(selector);
    if (found) return found;
  }
  return null;
}

function focusables(dialog: HTMLElement): HTMLElement[] {
  return [...dialog.querySelectorAll<HTMLElement>(focusableSelector)];
}

/**
 * Focuses the body's field, else the primary button, the first focusable
 * element or the dialog. Without a field yet, the body is watched so that
 * one that appears later still takes the focus, unless the person has moved
 * the focus meanwhile. Returns the end of that watch.
 */
function giveFirstFocus(dialog: HTMLElement, body: HTMLElement): () => void {
  const field = firstField(body);
  if (field) {
    field.focus();
    return () => {};
  }
  const fallback =
    dialog.querySelector<HTMLElement>('[data-vok-primary]:enabled') ?? focusables(dialog)[0] ?? dialog;
  fallback.focus();
  const watch = new MutationObserver(() => {
    if (document.activeElement !== fallback) {
      watch.disconnect();
      return;
    }
    const late = firstField(body);
    if (late) {
      late.focus();
      watch.disconnect();
    }
  });
  watch.observe(body, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled'] });
  return () => watch.disconnect();
}

/** Keeps Tab and Shift+Tab among the dialog's focusable elements, wrapping at either end. */
function trapTab(dialog: HTMLElement, event: KeyboardEvent): void {
  const list = focusables(dialog);
  const at = list.indexOf(document.activeElement as HTMLElement);
  const wrapTo = event.shiftKey ? (at <= 0 ? list[list.length - 1] : undefined) : at < 0 || at === list.length - 1 ? list[0] : undefined;
  if (list.length > 0 && !wrapTo) return;
  event.preventDefault();
  wrapTo?.focus();
}

function hasModifier(event: KeyboardEvent): boolean {
  return event.altKey || event.ctrlKey || event.metaKey || event.shiftKey;
}

/** A modal dialog over a scrim (or, inline, in the flow). */
export function Dialog(props: DialogProps) {
  const {
    title, subtitle, icon, tone, size, footer, hint, children, onClose, busy = false, inline, flush, lang = 'en', className,
  } = props;
  const id = useId();
  const dialog = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const pressedOnScrim = useRef(false);
  // Dismissal reads the values of the moment, not those of the first render.
  const current = useRef(props);
  current.current = props;

  const dismiss = () => {
    const { onClose: close, dismissable = true, busy: working = false } = current.current;
    if (close && dismissable && !working) close();
  };

  useLayoutEffect(() => {
    const element = dialog.current;
    const content = body.current;
    if (!element || !content) return undefined;
    if (inline) {
      const endWatch = current.current.focus === 'dialog' ? () => {} : giveFirstFocus(element, content);
      return endWatch;
    }
    watchActivationKeys();
    enterModal();
    const back = focusToReturn();
    let endWatch = () => {};
    if (current.current.focus === 'dialog') element.focus();
    else endWatch = giveFirstFocus(element, content);
    return () => {
      endWatch();
      leaveModal();
      returnFocus(back);
    };
  }, []);

  useEffect(() => {
    if (inline) return undefined;
    const onKeyDown = (event: KeyboardEvent) => {
      const element = dialog.current;
      if (!isTopmostModal(element) || !element) return;
      if (event.key === 'Tab') trapTab(element, event);
      else if (event.key === 'Escape' && !hasModifier(event) && !event.defaultPrevented) {
        event.preventDefault();
        dismiss();
      }
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, []);

  const labels = kitLabels(lang);
  const box = (
    <div
      ref={dialog}
      tabIndex={-1}
      class={classNames('vok-dialog', className)}
      data-size={size}
      data-inline={flag(inline)}
      role="dialog"
      aria-modal={inline ? undefined : 'true'}
      aria-labelledby={`${id}-t`}
      aria-describedby={subtitle ? `${id}-s` : undefined}
      aria-busy={busy ? 'true' : undefined}
    >
      <div class="vok-dialog-h">
        {icon ? (
          <span class="vok-dialog-tile" data-tone={tone} aria-hidden="true">
            {isIconName(icon) ? <Icon name={icon} /> : icon}
          </span>
        ) : null}
        <div class="vok-dialog-title">
          <h2 id={`${id}-t`}>{title}</h2>
          {subtitle ? <p id={`${id}-s`}>{subtitle}</p> : null}
        </div>
        {onClose ? (
          <IconButton
            icon="close"
            label={labels.close}
            round
            disabled={busy}
            onClick={() => {
              if (!current.current.busy) current.current.onClose?.();
            }}
          />
        ) : null}
      </div>
      <div ref={body} class="vok-dialog-b" data-flush={flag(flush)}>
        {children}
      </div>
      {footer || hint ? (
        <div class="vok-dialog-f">
          <span class="vok-dialog-hint">{hint}</span>
          {footer}
        </div>
      ) : null}
    </div>
  );
  if (inline) return box;
  return (
    <div
      class="vok-scrim"
      onMouseDown={(event) => {
        pressedOnScrim.current = event.target === event.currentTarget;
      }}
      onMouseUp={(event) => {
        const onScrim = pressedOnScrim.current && event.target === event.currentTarget;
        pressedOnScrim.current = false;
        if (onScrim) dismiss();
      }}
    >
      {box}
    </div>
  );
}

export interface ConfirmDialogProps {
  title: ComponentChildren;
  subtitle?: ComponentChildren;
  icon?: ComponentChildren;
  tone?: 'danger' | string;
  wide?: boolean;
  hint?: ComponentChildren;
  children?: ComponentChildren;
  error?: ComponentChildren;
  busy?: boolean;
  busyLabel?: ComponentChildren;
  confirmLabel?: ComponentChildren;
  confirmDisabled?: boolean;
  onConfirmed?: () => void;
  cancelLabel?: ComponentChildren;
  hideCancel?: boolean;
  onDismissed?: () => void;
  altLabel?: ComponentChildren;
  altDisabled?: boolean;
  onAlt?: () => void;
  noFooter?: boolean;
  backdropDismiss?: boolean;
  lang?: string;
  className?: string;
}

/** A dialog that asks to confirm, with its row of buttons. */
export function ConfirmDialog({
  title, subtitle, icon = 'alert', tone, wide, hint, children, error, busy = false, busyLabel, confirmLabel,
  confirmDisabled, onConfirmed, cancelLabel, hideCancel, onDismissed, altLabel, altDisabled, onAlt, noFooter,
  backdropDismiss, lang = 'en', className,
}: ConfirmDialogProps) {
  const labels = kitLabels(lang);
  const errorId = useId();
  const danger = tone === 'danger';
  const footer = noFooter ? undefined : (
    <>
      {altLabel ? (
        <Button variant="secondary" disabled={busy || altDisabled} onClick={() => onAlt?.()}>
          {altLabel}
        </Button>
      ) : null}
      {hideCancel ? null : (
        <Button
          variant="secondary"
          disabled={busy}
          onClick={() => {
            if (!busy) onDismissed?.();
          }}
        >
          {cancelLabel ?? labels.cancel}
        </Button>
      )}
      <Button
        variant={danger ? 'danger' : 'primary'}
        data-vok-primary=""
        disabled={busy || confirmDisabled}
        onClick={() => onConfirmed?.()}
      >
        {busy ? (busyLabel ?? labels.working) : (confirmLabel ?? labels.confirm)}
      </Button>
    </>
  );
  return (
    <Dialog
      title={title}
      subtitle={subtitle}
      icon={icon}
      tone={danger ? 'danger' : undefined}
      size={wide ? 'wide' : undefined}
      hint={noFooter ? undefined : hint}
      footer={footer}
      onClose={onDismissed}
      dismissable={backdropDismiss !== false}
      busy={busy}
      lang={lang}
      className={className}
    >
      {children}
      {error ? (
        // An alert's content is not its name: the error names itself.
        <div class="vok-dialog-error" role="alert" id={errorId} aria-labelledby={errorId}>
          {error}
        </div>
      ) : null}
    </Dialog>
  );
}
