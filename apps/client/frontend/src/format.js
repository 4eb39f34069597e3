// Small pure helpers of the views: sizes, times, and the merging of records
// that the back end sends one at a time.

export function formatBytes(value) {
  const bytes = Number(value) || 0;
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

export function formatEta(value) {
  const seconds = Math.floor(Number(value) || 0);
  if (seconds <= 0) return '—';
  if (seconds < 60) return `${seconds}s`;
  return `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
}

export function progressPercent(bytesDone, size) {
  if (!(size > 0)) return 0;
  return Math.min(100, Math.round((bytesDone * 100) / size));
}

// Folds one transfer record into the list: a known transfer is updated in
// place (keeping what the new record leaves empty), a new one goes first.
export function mergeTransfer(list, record) {
  if (!record || !record.transferId) return list;
  const index = list.findIndex((entry) => entry.transferId === record.transferId);
  if (index < 0) return [record, ...list];
  const old = list[index];
  const merged = {
    ...record,
    name: record.name ? record.name : old.name,
    size: record.size === 0 || record.size === undefined ? old.size : record.size,
    path: record.path === null || record.path === undefined ? old.path : record.path,
    byRemote: Boolean(old.byRemote || record.byRemote),
  };
  const next = list.slice();
  next[index] = merged;
  return next;
}

export const CHAT_HISTORY_LIMIT = 100;

export function appendChatMessage(items, message) {
  if (!message || !message.messageId) return items;
  if (items.some((item) => item.messageId === message.messageId)) return items;
  return [...items, message].slice(-CHAT_HISTORY_LIMIT);
}

// The local time of day of a Unix millisecond time, or "" when there is none.
export function formatClock(value) {
  let millis = value;
  if (typeof value === 'string') millis = /^\d+$/.test(value) ? Number(value) : NaN;
  if (typeof millis !== 'number' || !Number.isFinite(millis) || millis <= 0) return '';
  return new Date(millis).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}
