import { toChildArray } from 'preact';
import type { ComponentChildren, HTMLAttributes } from 'preact';
import { useId } from 'preact/hooks';
import { classNames, flag } from './class-names';
import { Icon } from './icon';
import { kitLabels } from './labels';

/** Whether something would render: not null, undefined, a boolean or an empty list. */
export function hasContent(children: ComponentChildren): boolean {
  return toChildArray(children).length > 0;
}

export interface SectionProps {
  title?: ComponentChildren;
  action?: ComponentChildren;
  lead?: ComponentChildren;
  tone?: string;
  children?: ComponentChildren;
  className?: string;
  id?: string;
}

export function Section({ title, action, lead, tone, children, className, id }: SectionProps) {
  return (
    <section class={classNames('vok-section', className)} data-tone={tone} id={id}>
      <div class="vok-section-h">
        <h4>{title}</h4>
        {action}
      </div>
      {hasContent(lead) ? <p class="vok-section-lead">{lead}</p> : null}
      {children}
    </section>
  );
}

export interface RowsProps {
  children?: ComponentChildren;
  label?: string;
  className?: string;
}

export function Rows({ children, label, className }: RowsProps) {
  return (
    <div class={classNames('vok-rows', className)} role="list" aria-label={label}>
      {children}
    </div>
  );
}

export type DotTone = 'on' | 'warn' | 'bad' | 'busy' | 'off';

export interface RowProps extends Omit<HTMLAttributes<HTMLDivElement>, 'title' | 'icon'> {
  icon?: string;
  dot?: DotTone;
  title?: ComponentChildren;
  hint?: ComponentChildren;
  end?: ComponentChildren;
  onClick?: (event: MouseEvent) => void;
  children?: ComponentChildren;
  className?: string;
}

function RowLead({ icon, dot }: Pick<RowProps, 'icon' | 'dot'>) {
  if (icon) {
    return (
      <span class="vok-row-glyph">
        <Icon name={icon} />
      </span>
    );
  }
  if (dot) return <span class="vok-dot" data-tone={dot === 'off' ? undefined : dot} />;
  return null;
}

export function Row({ icon, dot, title, hint, end, onClick, children, className, ...rest }: RowProps) {
  const more = hasContent(children);
  return (
    <div
      {...rest}
      class={classNames('vok-row', className)}
      role="listitem"
      data-clickable={flag(onClick)}
      data-wrap={flag(more)}
      onClick={onClick}
    >
      <RowLead icon={icon} dot={dot} />
      <span class="vok-row-text">
        {hasContent(title) ? <b>{title}</b> : null}
        {hasContent(hint) ? <span>{hint}</span> : null}
      </span>
      {hasContent(end) ? <span class="vok-row-end">{end}</span> : null}
      {more ? <div class="vok-row-more">{children}</div> : null}
    </div>
  );
}

export type Tone = 'positive' | 'warning' | 'negative' | 'brand';

export interface PillProps {
  tone?: Tone;
  dot?: boolean;
  children?: ComponentChildren;
}

export function Pill({ tone, dot, children }: PillProps) {
  return (
    <span class="vok-pill" data-tone={tone}>
      {dot ? <i /> : null}
      {children}
    </span>
  );
}

export interface AlertProps {
  tone?: Tone;
  icon?: string;
  children?: ComponentChildren;
  action?: ComponentChildren;
  className?: string;
}

/**
 * A notice; only a negative one interrupts (role "alert"). Its text names it:
 * the text sits in a box of its own beside the icon and the buttons, which
 * assistive technology otherwise reads as a nameless region.
 */
export function Alert({ tone, icon, children, action, className }: AlertProps) {
  const textId = useId();
  return (
    <div
      class={classNames('vok-alert', className)}
      data-tone={tone}
      role={tone === 'negative' ? 'alert' : 'status'}
      aria-labelledby={textId}
    >
      {icon ? <Icon name={icon} /> : null}
      <span class="vok-alert-text" id={textId}>
        {children}
      </span>
      {action}
    </div>
  );
}

export interface EmptyProps {
  title?: ComponentChildren;
  children?: ComponentChildren;
  actions?: ComponentChildren;
  className?: string;
}

export function Empty({ title, children, actions, className }: EmptyProps) {
  return (
    <div class={classNames('vok-empty', className)}>
      {hasContent(title) ? <b>{title}</b> : null}
      {children}
      {hasContent(actions) ? <div class="vok-empty-actions">{actions}</div> : null}
    </div>
  );
}

export interface LoadingProps {
  lang?: string;
  children?: ComponentChildren;
}

export function Loading({ lang = 'en', children }: LoadingProps) {
  return (
    <span class="vok-loading" role="status">
      <span class="vok-spinner" aria-hidden="true" />
      {hasContent(children) ? children : kitLabels(lang).loading}
    </span>
  );
}
