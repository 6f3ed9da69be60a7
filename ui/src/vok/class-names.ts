/** Joins the truthy class names with blanks. */
export function classNames(...names: unknown[]): string {
  return names.filter(Boolean).join(' ');
}

/** A boolean state as an empty-valued attribute; absent when false. */
export function flag(on: unknown): '' | undefined {
  return on ? '' : undefined;
}
