// The formatting rules and warning limits every view shares: sizes, rates, percentages and times
// in the window's own locale, and small helpers of the feed windows and feed settings. All pure.

import type { FeedEntry, FeedKey, FeedSummary, FeedView, Tag, TagColour, Workflow } from './model/types';

export const thresholds = {
  // Total CPU use at or above this is a warning.
  totalCpuPercent: 85,
  // Used over total memory at or above this is a warning.
  totalMemoryRatio: 0.9,
  // One app, process, group or tab at or above this is a warning (also its edges' warn mark).
  appCpuPercent: 50,
} as const;

export const clockOptions: Intl.DateTimeFormatOptions = { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' };

export const tagColours: readonly TagColour[] = [
  'green',
  'yellow',
  'orange',
  'red',
  'purple',
  'blue',
  'sky',
  'lime',
  'pink',
  'grey',
];

// How many entries the approvals and feed windows keep.
export const keepChoices: readonly number[] = [25, 50, 100, 200];

export const feedEvents = {
  entry: 'pipelines_feed_entry',
  feeds: 'pipelines_feeds',
  labels: 'pipelines_feed_labels',
} as const;

// A picked tag can be at most this many on one entry.
export const maxPickedTags = 5;

// toLocaleString with options builds a new ICU formatter on every call, and the web process's
// allocator keeps what those took: This computer formats hundreds of figures a second. The
// formatters are made once per set of digits (the locale is the window's, fixed for the page).
const fixedFormats = new Map<number, Intl.NumberFormat>();

export function fixed(value: number, digits: number): string {
  let format = fixedFormats.get(digits);
  if (!format) {
    format = new Intl.NumberFormat(undefined, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false });
    fixedFormats.set(digits, format);
  }
  return format.format(value);
}

// The same for dates and times: one formatter per set of options, named by the caller.
const dateFormats = new Map<string, Intl.DateTimeFormat>();

export function dateFormat(name: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  let format = dateFormats.get(name);
  if (!format) {
    format = new Intl.DateTimeFormat(undefined, options);
    dateFormats.set(name, format);
  }
  return format;
}

const KB = 1024;
const MB = 1024 ** 2;
const GB = 1024 ** 3;

export function formatBytes(bytes: number): string {
  if (bytes >= GB) {
    const v = bytes / GB;
    return `${fixed(v, v >= 10 ? 1 : 2)} GB`;
  }
  if (bytes >= MB) return `${fixed(Math.round(bytes / MB), 0)} MB`;
  return `${fixed(Math.round(bytes / KB), 0)} KB`;
}

export function formatPercent(percent: number): string {
  return `${fixed(percent, percent < 10 ? 1 : 0)}%`;
}

export function formatRate(bytesPerSecond: number): string {
  if (bytesPerSecond < KB) return `${fixed(Math.round(bytesPerSecond), 0)} B/s`;
  if (bytesPerSecond < MB) return `${fixed(Math.round(bytesPerSecond / KB), 0)} KB/s`;
  return `${fixed(bytesPerSecond / MB, 1)} MB/s`;
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

function hourMinute(d: Date): string {
  return dateFormat('hour-minute', clockOptions).format(d);
}

// Today's times with seconds; other days' with the short weekday.
export function formatClock(ms: number, now: number = Date.now()): string {
  const d = new Date(ms);
  if (sameDay(d, new Date(now))) return dateFormat('clock-seconds', { ...clockOptions, second: '2-digit' }).format(d);
  return dateFormat('weekday-clock', { weekday: 'short', ...clockOptions }).format(d);
}

export function formatAgo(ms: number, now: number = Date.now()): string {
  const s = Math.max(0, (now - ms) / 1000);
  if (s < 5) return 'just now';
  if (s < 60) return `${Math.round(s)} s ago`;
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86_400) return `${Math.round(s / 3600)} h ago`;
  const days = Math.round(s / 86_400);
  return days === 1 ? '1 day ago' : `${days} days ago`;
}

// "a" or "an" before a noun phrase. Abbreviations go by how their first letter is spoken
// (an AWS, an S3, a JMAP); ordinary words by whether they begin with a vowel.
export function withArticle(phrase: string): string {
  const word = phrase.trim().split(/\s+/)[0] ?? '';
  const first = word.charAt(0);
  const an = /^[A-Z0-9]+$/.test(word) ? 'AEFHILMNORSX'.includes(first) && first !== '' : /^[aeiou]/i.test(word);
  return `${an ? 'an' : 'a'} ${phrase}`;
}

// The line under a trigger whose checks fail.
export function failureLine(error: string, failingSince: number): string {
  let text = error.trimEnd();
  if (text.endsWith('.') && !text.endsWith('..')) text = text.slice(0, -1);
  return `Last check failed: ${text} (failing since ${hourMinute(new Date(failingSince))})`;
}

export function nextTagColour(tags: Pick<Tag, 'colour'>[]): TagColour {
  const free = tagColours.find((c) => !tags.some((t) => t.colour === c));
  return free ?? (tagColours[tags.length % tagColours.length] as TagColour);
}

export function feedKeyText(key: FeedKey): string {
  return key.kind === 'step' ? `${key.workflowId}:${key.nodeId}` : `@${key.feedId}`;
}

export function formatDayTime(ms: number, now: number = Date.now()): string {
  const d = new Date(ms);
  const today = new Date(now);
  const time = hourMinute(d);
  if (sameDay(d, today)) return `Today ${time}`;
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(d, yesterday)) return `Yesterday ${time}`;
  return `${dateFormat('day-month', { day: 'numeric', month: 'short' }).format(d)} ${time}`;
}

// What a link shows as its place: the host, or "Telegram" for Telegram's own links.
export function linkHost(link: string): string {
  if (link.startsWith('tg:')) return 'Telegram';
  try {
    const host = new URL(link).host;
    return host !== '' ? host : link;
  } catch {
    return link;
  }
}

export function splitHead(text: string): { head: string; rest: string } {
  const m = /\r?\n/.exec(text);
  if (!m) return { head: text, rest: '' };
  return { head: text.slice(0, m.index), rest: text.slice(m.index + m[0].length) };
}

export function fromSeveralPipelines(entries: Pick<FeedEntry, 'workflowId'>[]): boolean {
  return new Set(entries.map((e) => e.workflowId)).size > 1;
}

// Of two views of a feed window, the one whose newest entry is later (b on a tie).
export function newerFeed<T extends Pick<FeedView, 'entries'>>(a: T | null | undefined, b: T): T {
  const first = (v: T) => v.entries[0]?.atMs ?? 0;
  return a && first(a) > first(b) ? a : b;
}

export type Scheduler = (run: () => void) => void;

const nextFrame: Scheduler = (run) => {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => run());
  else setTimeout(run, 16);
};

// Collects values and delivers only the latest, once per scheduled moment (by default the next
// animation frame), so bursts of events update a view at most once a frame.
export function frameBatcher<T>(deliver: (value: T) => void, schedule: Scheduler = nextFrame): (value: T) => void {
  let pending = false;
  let latest: T;
  return (value: T) => {
    latest = value;
    if (pending) return;
    pending = true;
    schedule(() => {
      pending = false;
      deliver(latest);
    });
  };
}

// The feeds with unseen entries that belong to a pipeline, by title.
export function unseenFeedsOf(feeds: FeedSummary[], pipeline: Pick<Workflow, 'id' | 'nodes'>): FeedSummary[] {
  const named = new Set<string>();
  for (const n of pipeline.nodes) {
    const feed = n.typeId === 'local.notify.feed' && n.config && typeof n.config === 'object' ? n.config.feed : undefined;
    if (typeof feed === 'string' && feed !== '') named.add(feed);
  }
  return feeds
    .filter((f) => {
      if (f.unseen <= 0) return false;
      return f.key.kind === 'step' ? f.key.workflowId === pipeline.id : named.has(f.key.feedId);
    })
    .sort((a, b) => a.title.localeCompare(b.title));
}

export function setLabel(map: Readonly<Record<string, string>>, key: string, label: string | null): Record<string, string> {
  if (label !== null) return { ...map, [key]: label };
  if (!Object.hasOwn(map, key)) return map as Record<string, string>;
  const { [key]: _dropped, ...rest } = map;
  return rest;
}

export function stringList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
}

export function toggleTag(picked: readonly string[], id: string, on: boolean, known?: readonly string[] | null): string[] {
  const list = known ? picked.filter((p) => p === id || known.includes(p)) : [...picked];
  if (!on) return list.filter((p) => p !== id);
  if (list.includes(id) || list.length >= maxPickedTags) return list;
  return [...list, id];
}

export function searchTags<T extends Pick<Tag, 'name'>>(tags: T[], query: string, pickedCount: number): { tags: T[]; canCreate: boolean } {
  const q = query.trim().toLowerCase();
  const found = q === '' ? tags : tags.filter((t) => t.name.toLowerCase().includes(q));
  const canCreate = q !== '' && pickedCount < maxPickedTags && !tags.some((t) => t.name.toLowerCase() === q);
  return { tags: found, canCreate };
}
