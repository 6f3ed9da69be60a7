import { classNames, flag } from './class-names';
import { kitIcons, isIconName } from './icons';

export interface IconProps {
  name: string;
  className?: string;
  title?: string;
  filled?: boolean;
}

/** One icon of the table; decorative unless it has a title. */
export function Icon({ name, className, title, filled }: IconProps) {
  return (
    <svg
      class={classNames('vok-icon', className)}
      viewBox="0 0 24 24"
      aria-hidden={title ? undefined : 'true'}
      role={title ? 'img' : undefined}
      data-filled={flag(filled)}
    >
      {title ? <title>{title}</title> : null}
      <path d={isIconName(name) ? kitIcons[name] : undefined} />
    </svg>
  );
}
