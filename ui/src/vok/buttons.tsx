import type { ButtonHTMLAttributes, ComponentChildren } from 'preact';
import { forwardRef } from 'preact/compat';
import { classNames, flag } from './class-names';
import { Icon } from './icon';

type NativeButton = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'icon' | 'size' | 'label' | 'title'>;

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger' | 'danger-text' | 'link';

export interface ButtonProps extends NativeButton {
  variant?: ButtonVariant;
  size?: 'sm' | 'md';
  icon?: string;
  block?: boolean;
  busy?: boolean;
  busyLabel?: ComponentChildren;
  type?: 'button' | 'submit' | 'reset';
  disabled?: boolean;
  className?: string;
  title?: string;
  children?: ComponentChildren;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = 'primary', size = 'md', icon, block, busy, busyLabel, type = 'button', disabled, className, children, ...rest },
  ref,
) {
  return (
    <button
      {...rest}
      ref={ref}
      type={type}
      class={classNames('vok-btn', className)}
      data-variant={variant === 'primary' ? undefined : variant}
      data-size={size === 'sm' ? 'sm' : undefined}
      data-block={flag(block)}
      disabled={Boolean(disabled || busy)}
      aria-busy={busy ? 'true' : undefined}
    >
      {busy ? <span class="vok-spinner" aria-hidden="true" /> : icon ? <Icon name={icon} /> : null}
      {busy && busyLabel ? busyLabel : children}
    </button>
  );
});

export interface IconButtonProps extends NativeButton {
  icon: string;
  label: string;
  size?: 'sm' | 'md';
  round?: boolean;
  count?: number;
  dot?: boolean;
  dotTitle?: string;
  title?: string;
  type?: 'button' | 'submit' | 'reset';
  className?: string;
}

/** The badge of an icon button: a count (capped at 99+) before a dot. */
function Badge({ count, dot, dotTitle }: Pick<IconButtonProps, 'count' | 'dot' | 'dotTitle'>) {
  if (count) return <span class="vok-count">{count > 99 ? '99+' : count}</span>;
  if (dot) return <span class="vok-badge-dot" title={dotTitle} aria-label={dotTitle} role={dotTitle ? 'img' : undefined} />;
  return null;
}

export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { icon, label, size, round, count, dot, dotTitle, title, type = 'button', className, ...rest },
  ref,
) {
  return (
    <button
      {...rest}
      ref={ref}
      type={type}
      class={classNames('vok-iconbtn', className)}
      aria-label={label}
      title={title || label}
      data-size={size === 'sm' ? 'sm' : undefined}
      data-round={flag(round)}
    >
      <Icon name={icon} />
      <Badge count={count} dot={dot} dotTitle={dotTitle} />
    </button>
  );
});
