import type { InputHTMLAttributes } from 'preact';
import { forwardRef } from 'preact/compat';
import { classNames } from './class-names';
import { Icon } from './icon';

export interface SearchFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'type'> {
  className?: string;
}

export const SearchField = forwardRef<HTMLInputElement, SearchFieldProps>(function SearchField(
  { className, ...rest },
  ref,
) {
  return (
    <span class={classNames('vok-search', className)}>
      <Icon name="search" />
      <input {...rest} ref={ref} type="search" />
    </span>
  );
});

export interface ToggleProps {
  on: boolean;
  onChange?: (on: boolean) => void;
  label?: string;
  disabled?: boolean;
}

/** A switch without state of its own: the caller changes `on`. */
export function Toggle({ on, onChange, label, disabled }: ToggleProps) {
  return (
    <button
      type="button"
      role="switch"
      class="vok-toggle"
      aria-checked={on ? 'true' : 'false'}
      aria-label={label}
      title={label}
      disabled={disabled}
      onClick={() => onChange?.(!on)}
    />
  );
}

/** An option of Segmented and of Select. */
export interface OptionItem {
  value: string;
  label: string;
  disabled?: boolean;
  title?: string;
  sub?: string;
  group?: string;
}

export interface SegmentedProps {
  options: readonly OptionItem[];
  value?: string;
  onChange?: (value: string) => void;
  label?: string;
}

export function Segmented({ options, value, onChange, label }: SegmentedProps) {
  return (
    <div class="vok-seg" role="radiogroup" aria-label={label}>
      {options.map((option) => (
        <button
          key={option.value}
          type="button"
          role="radio"
          aria-checked={option.value === value ? 'true' : 'false'}
          disabled={option.disabled}
          title={option.title}
          onClick={() => {
            if (option.value !== value) onChange?.(option.value);
          }}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}
