// The interface's words for the resident's records: labels, times and
// sentences that read the same on every page.
export * from './tables';
export { spaceLabel, findSpace, shortSession, tildePath, sessionName, lowerFirst, subscriptionTitle, waitFallbackTitle, findByData } from './names';
export { formatTime, relativeTime, subscriptionTimes } from './times';
export { describeTrigger, describeWait } from './filters';
export { attentionHeadline, eventTitle, outcomeWord } from './events';
export { wakeLines, triggerNoteText, type WakeLines } from './wakes';
export { subscriptionLine, isBrackwind, clientName, viaLine, subscriptionVia, whoName, wakeMeta } from './via';
export { emptyLogText, emptyWaitingText, type EmptyText } from './empty';
