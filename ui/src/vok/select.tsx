import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { classNames, flag } from './class-names';
import type { OptionItem } from './controls';
import { useFloatingPosition, useOutsidePointer } from './floating';
import { Icon } from './icon';

export interface SelectProps {
  value?: string;
  options: readonly OptionItem[];
  onChange?: (value: string) => void;
  placeholder?: string;
  label?: string;
  disabled?: boolean;
  block?: boolean;
  size?: 'sm' | 'md';
  className?: string;
  title?: string;
  /** Drawn open in the flow, as a list that stays. */
  open?: boolean;
}

/** The next enabled option from `from`, `step` at a time, wrapping; -1 when none is enabled. */
export function nextEnabled(options: readonly OptionItem[], from: number, step: 1 | -1): number {
  const n = options.length;
  for (let k = 1; k <= n; k++) {
    const index = (((from + step * k) % n) + n) % n;
    if (!options[index]?.disabled) return index;
  }
  return -1;
}

/** The next enabled option after `active` whose label begins with `letter`, ignoring case. */
export function typeAhead(options: readonly OptionItem[], active: number, letter: string): number {
  const wanted = letter.toLocaleLowerCase();
  const n = options.length;
  for (let k = 1; k <= n; k++) {
    const index = (active + k) % n;
    const option = options[index];
    if (option && !option.disabled && option.label.toLocaleLowerCase().startsWith(wanted)) return index;
  }
  return -1;
}

function isTypeAheadKey(event: KeyboardEvent): boolean {
  return event.key.length === 1 && event.key.trim() !== '' && !event.ctrlKey && !event.metaKey && !event.altKey;
}

/** A drop-down list of options that opens over the page. */
export function Select({
  value, options, onChange, placeholder, label, disabled, block, size, className, title, open: forcedOpen,
}: SelectProps) {
  const [open, setOpen] = useState(Boolean(forcedOpen));
  const [active, setActive] = useState(-1);
  const id = useId();
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const selected = options.findIndex((option) => option.value === value);
  const floating = open && !forcedOpen;

  const close = () => {
    setOpen(false);
    trigger.current?.focus();
  };
  const openList = () => {
    if (disabled) return;
    setActive(selected >= 0 ? selected : 0);
    setOpen(true);
  };
  const choose = (index: number) => {
    const option = options[index];
    if (!option || option.disabled) return;
    close();
    if (option.value !== value) onChange?.(option.value);
  };

  useOutsidePointer(floating, [list, trigger], () => setOpen(false));
  useFloatingPosition(floating, trigger, list, options.length);

  // The opened list takes the focus, unless it was drawn open by its caller.
  useLayoutEffect(() => {
    if (floating) list.current?.focus();
  }, [floating]);

  useEffect(() => {
    if (!open || active < 0) return;
    list.current?.querySelector(`[data-index="${active}"]`)?.scrollIntoView({ block: 'nearest' });
  }, [open, active]);

  const onTriggerKeyDown = (event: KeyboardEvent) => {
    if (open || (event.key !== 'ArrowDown' && event.key !== 'ArrowUp')) return;
    event.preventDefault();
    openList();
  };

  const move = (event: KeyboardEvent, index: number) => {
    event.preventDefault();
    if (index >= 0) setActive(index);
  };

  const onListKeyDown = (event: KeyboardEvent) => {
    switch (event.key) {
      case 'ArrowDown':
        return move(event, active < 0 ? nextEnabled(options, -1, 1) : nextEnabled(options, active, 1));
      case 'ArrowUp':
        return move(event, active < 0 ? nextEnabled(options, 0, -1) : nextEnabled(options, active, -1));
      case 'Home':
        return move(event, nextEnabled(options, -1, 1));
      case 'End':
        return move(event, nextEnabled(options, 0, -1));
      case 'Enter':
      case ' ':
        event.preventDefault();
        return choose(active);
      case 'Escape':
      case 'Tab':
        event.preventDefault();
        event.stopPropagation();
        return close();
      default:
        if (isTypeAheadKey(event)) move(event, typeAhead(options, active, event.key));
    }
  };

  let group: string | undefined;
  return (
    <>
      <button
        ref={trigger}
        type="button"
        class={classNames('vok-select', className)}
        data-block={flag(block)}
        data-size={size === 'sm' ? 'sm' : undefined}
        disabled={disabled}
        title={title}
        aria-haspopup="listbox"
        aria-expanded={open ? 'true' : 'false'}
        aria-controls={open ? id : undefined}
        aria-label={label}
        onClick={() => (open ? close() : openList())}
        onKeyDown={onTriggerKeyDown}
      >
        <span class="vok-select-value" data-empty={flag(selected < 0)}>
          {selected >= 0 ? options[selected]?.label : placeholder}
        </span>
        <Icon name="chevDown" />
      </button>
      {open ? (
        <div
          ref={list}
          id={id}
          class="vok-menu"
          data-floating={flag(floating)}
          role="listbox"
          tabIndex={-1}
          aria-label={label}
          aria-activedescendant={active >= 0 && active < options.length ? `${id}-${active}` : undefined}
          style={forcedOpen ? { position: 'static', marginTop: '4px', width: '260px' } : undefined}
          onKeyDown={onListKeyDown}
          onClick={(event) => event.preventDefault()}
        >
          {options.map((option, index) => {
            const heading = option.group && option.group !== group ? option.group : undefined;
            group = option.group;
            return [
              heading ? (
                <div key={`group-${index}`} class="vok-menu-group" role="presentation">
                  {heading}
                </div>
              ) : null,
              <div
                key={`option-${index}`}
                id={`${id}-${index}`}
                data-index={index}
                data-value={option.value}
                class="vok-menu-item"
                role="option"
                aria-selected={index === selected ? 'true' : undefined}
                aria-disabled={option.disabled ? 'true' : undefined}
                data-active={flag(index === active)}
                onMouseEnter={() => {
                  if (!option.disabled) setActive(index);
                }}
                onClick={() => choose(index)}
              >
                <span class="vok-tick" aria-hidden="true">
                  {index === selected ? '✓' : ''}
                </span>
                <span class="vok-menu-text">
                  {option.label}
                  {option.sub ? <small>{option.sub}</small> : null}
                </span>
              </div>,
            ];
          })}
        </div>
      ) : null}
    </>
  );
}
