import { formatTime } from './times';
import { kindPhrases, resultWords, shortTypeWords, typePhrases } from './tables';
import { listOf, lookUp, member, numberOf, objectOf, textOf, textsOf } from './records';

interface Condition {
  field: string;
  op: string;
  values: string[];
}

interface Filter {
  types: string[];
  kinds: string[];
  conditions: Condition[];
  mode: string;
}

function readFilter(record: unknown): Filter {
  const filter = objectOf(record, 'filter');
  return {
    types: textsOf(listOf(filter, 'types')),
    kinds: textsOf(listOf(filter, 'kinds')),
    conditions: listOf(filter, 'conditions').map((condition) => ({
      field: textOf(condition, 'field'),
      op: textOf(condition, 'op'),
      values: textsOf(member(condition, 'value')),
    })),
    mode: textOf(filter, 'mode'),
  };
}

function isEmptyFilter(filter: Filter): boolean {
  return filter.types.length === 0 && filter.kinds.length === 0 && filter.conditions.length === 0;
}

function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function sourceNames(record: unknown): string[] {
  return listOf(record, 'sources').map((source) => textOf(source, 'name'));
}

function timerText(record: unknown): string {
  const at = numberOf(objectOf(record, 'timer'), 'at');
  return at === undefined ? '' : formatTime(at);
}

function results(values: string[]): string {
  return `that ${values.map((value) => lookUp(resultWords, value) ?? value).join(' or ')}`;
}

/** "{field} is {values}" or "{field} starting with {values}". */
function fieldClause({ field, op, values }: Condition): string {
  return `${field.replace(/_/g, ' ')} ${op === 'prefix' ? 'starting with' : 'is'} ${values.join(' or ')}`;
}

function triggerClause(condition: Condition): string {
  const { field, values } = condition;
  if (['conclusion', 'state', 'status', 'action'].includes(field)) return results(values);
  if (field === 'branch' || field === 'ref') return `on ${values.join(' or ')}`;
  return fieldClause(condition);
}

/** A trigger's filter, sources and timer in one sentence: "A CI run that failed, on main, from web". */
export function describeTrigger(trigger: unknown): string {
  const filter = readFilter(trigger);
  const phrases = [
    ...filter.types.map((type) => lookUp(typePhrases, type) ?? type.replace(/[_:.]/g, ' ')),
    ...filter.kinds.map((kind) => lookUp(kindPhrases, kind) ?? kind.replace(/[_:.]/g, ' ')),
  ];
  let text = phrases.join(' or ') || 'any event';
  const clauses = filter.conditions.map(triggerClause);
  if (clauses.length > 0) text += ` ${clauses.join(filter.mode === 'any' ? ' or ' : ', ')}`;
  const sources = sourceNames(trigger);
  if (sources.length > 0) text += `, from ${sources.join(', ')}`;
  const time = timerText(trigger);
  if (time) {
    if (isEmptyFilter(filter)) text = `at ${time}`;
    else text = textOf(trigger, 'combine') === 'all' ? `${text} after ${time}` : `${text} or at ${time}`;
  }
  return capitalised(text);
}

function waitClause(condition: Condition, pushOnly: boolean): string {
  const { field, values } = condition;
  if (['conclusion', 'result', 'state', 'status', 'action'].includes(field)) return results(values);
  if (['branch', 'ref', 'base'].includes(field)) return `${pushOnly ? 'to' : 'on'} ${values.join(' or ')}`;
  if (['number', 'pr', 'issue'].includes(field)) return `#${values.join(' or #')}`;
  return fieldClause(condition);
}

/** An entity such as "github:owner/repo:pr:12" without its leading word: "owner/repo pr 12". */
function entityWords(entity: string): string {
  return entity.replace(/^[a-z]+:/, '').replace(/:+/g, ' ');
}

/** A wait's filter in short words: "Push to main", "Pull request #12 that closed". */
export function describeWait(record: unknown): string {
  const filter = readFilter(record);
  const words = [
    ...new Set([
      ...filter.types.map((type) => lookUp(shortTypeWords, type) ?? type.replace(/[_:.]+/g, ' ')),
      ...filter.kinds.map((kind) => lookUp(shortTypeWords, kind) ?? kind.replace(/[_:.]+/g, ' ')),
    ]),
  ];
  let text = words.join(' or ');
  const pushOnly = words.length === 1 && words[0] === 'push';
  const clauses = filter.conditions.map((condition) => waitClause(condition, pushOnly));
  const ordered = [...clauses.filter((c) => !c.startsWith('that ')), ...clauses.filter((c) => c.startsWith('that '))];
  if (ordered.length > 0) text = `${text || 'an event'} ${ordered.join(filter.mode === 'any' ? ' or ' : ' ')}`;
  const wait = objectOf(record, 'wait');
  const commit = textOf(wait, 'commit');
  const entity = textOf(wait, 'entity');
  if (!text && commit) text = `CI on commit ${commit.slice(0, 7)}`;
  if (!text && entity) text = entityWords(entity);
  const time = timerText(record);
  if (time) {
    if (!text) text = `at ${time}`;
    else text = textOf(record, 'combine') === 'all' ? `${text} and after ${time}` : `${text} or at ${time}`;
  }
  text ||= 'any event';
  const sources = sourceNames(record);
  if (sources.length > 0) text += ` · ${sources.join(', ')}`;
  return capitalised(text);
}
