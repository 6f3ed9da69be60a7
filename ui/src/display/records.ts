// Reading the resident's records, where any member may be absent or of
// another type than expected: an absent member reads as empty.

export type Json = { readonly [key: string]: unknown };

function isObject(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** A member of a record, or undefined when the record is not an object. */
export function member(record: unknown, key: string): unknown {
  return isObject(record) && Object.hasOwn(record, key) ? record[key] : undefined;
}

/** One value as text: a text, or a number or boolean written out; else empty. */
export function asText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  if (typeof value === 'boolean') return String(value);
  return '';
}

export function textOf(record: unknown, key: string): string {
  return asText(member(record, key));
}

export function objectOf(record: unknown, key: string): Json | undefined {
  const value = member(record, key);
  return isObject(value) ? value : undefined;
}

export function listOf(record: unknown, key: string): readonly unknown[] {
  const value = member(record, key);
  return Array.isArray(value) ? value : [];
}

/** One value or a list of them, read as a list of texts (empty ones left out). */
export function textsOf(value: unknown): string[] {
  return (Array.isArray(value) ? value : [value]).map(asText).filter((text) => text !== '');
}

/** A number (a time in milliseconds since the epoch, a count), or undefined. */
export function numberOf(record: unknown, key: string): number | undefined {
  const value = member(record, key);
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

/** The entry of a phrase table, matched exactly (case included), or undefined. */
export function lookUp(table: Readonly<Record<string, string>>, key: string): string | undefined {
  return Object.hasOwn(table, key) ? table[key] : undefined;
}

/** Whether a member is set to something (not absent, null, false, 0 or empty). */
export function isSet(record: unknown, key: string): boolean {
  return Boolean(member(record, key));
}
