import type { ComponentChildren, HTMLAttributes } from 'preact';
import { classNames, flag } from './class-names';
import { Icon } from './icon';
import { hasContent } from './rows';

export type ShellMode = 'open' | 'rail' | 'drawer' | 'list' | 'hidden';

export interface ShellProps extends Omit<HTMLAttributes<HTMLDivElement>, 'label'> {
  mode: ShellMode;
  sidebar?: ComponentChildren;
  rail?: ComponentChildren;
  children?: ComponentChildren;
  onScrim?: () => void;
  label?: string;
  className?: string;
}

/**
 * The application frame. "open": sidebar and main; "drawer": the sidebar over
 * a scrim; "list": the sidebar alone; "rail": the rail and main; any other
 * mode: main alone.
 */
export function Shell({ mode, sidebar, rail, children, onScrim, label, className, ...rest }: ShellProps) {
  const showRail = hasContent(rail) && (mode === 'rail' || mode === 'drawer');
  const showSidebar = mode === 'open' || mode === 'drawer' || mode === 'list';
  return (
    <div {...rest} class={classNames('vok-shell', className)} data-sidebar={mode} data-rail={flag(showRail)}>
      {showRail ? rail : null}
      {mode === 'drawer' ? <div class="vok-shell-scrim" onClick={() => onScrim?.()} /> : null}
      {showSidebar ? (
        <aside class="vok-sidebar" aria-label={label}>
          {sidebar}
        </aside>
      ) : null}
      {mode === 'list' ? null : <main class="vok-main">{children}</main>}
    </div>
  );
}

export interface BrandProps {
  icon: string;
  name: ComponentChildren;
  children?: ComponentChildren;
}

export function Brand({ icon, name, children }: BrandProps) {
  return (
    <div class="vok-brand">
      <img src={icon} alt="" width={26} height={26} />
      <b>{name}</b>
      <span class="vok-spacer" />
      {children}
    </div>
  );
}

export function SidebarBody({ children }: { children?: ComponentChildren }) {
  return <div class="vok-sidebar-body">{children}</div>;
}

export function SidebarFoot({ children }: { children?: ComponentChildren }) {
  return <div class="vok-sidebar-foot">{children}</div>;
}

export interface NavItemProps {
  icon?: string;
  label: ComponentChildren;
  meta?: ComponentChildren;
  current?: boolean;
  depth?: number;
  onClick?: (event: MouseEvent) => void;
  title?: string;
  href?: string;
}

/** A page in the sidebar: a link with href, else a button. Meta 0 still shows. */
export function NavItem({ icon, label, meta, current, depth, onClick, title, href }: NavItemProps) {
  const attributes = {
    class: 'vok-nav-item',
    'aria-current': current ? ('page' as const) : undefined,
    'data-depth': depth ? depth : undefined,
    onClick,
    title,
  };
  const content = (
    <>
      {icon ? <Icon name={icon} /> : null}
      <span>{label}</span>
      {hasContent(meta) ? <small>{meta}</small> : null}
    </>
  );
  return href !== undefined ? (
    <a {...attributes} href={href}>
      {content}
    </a>
  ) : (
    <button {...attributes} type="button">
      {content}
    </button>
  );
}

export interface PageHeaderProps {
  title: ComponentChildren;
  after?: ComponentChildren;
  line?: ComponentChildren;
  actions?: ComponentChildren;
  leading?: ComponentChildren;
}

export function PageHeader({ title, after, line, actions, leading }: PageHeaderProps) {
  return (
    <header class="vok-page-h">
      {leading}
      <div class="vok-page-title">
        <h1>
          <span>{title}</span>
          {hasContent(after) ? <small>{after}</small> : null}
        </h1>
        {hasContent(line) ? <p>{line}</p> : null}
      </div>
      {hasContent(actions) ? <div class="vok-page-actions">{actions}</div> : null}
    </header>
  );
}

export interface PageBodyProps {
  children?: ComponentChildren;
  column?: boolean;
}

export function PageBody({ children, column }: PageBodyProps) {
  return <div class="vok-page-b">{column ? <div class="vok-page-col">{children}</div> : children}</div>;
}
