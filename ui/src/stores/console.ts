// The console panel below the canvas: whether it is open and how tall, the lines of each pipeline
// (the first fetch and the live events merged), when it opens by itself, clearing, copying and
// the selection of lines.

import { invoke, subscribe as listenTo } from '../bridge';
import { countsAsFailed } from '../model';
import type { ConsoleLevel, ConsoleLine, RunSummary } from '../model';
import { pageStorage } from '../startup';
import type { PipelinesViewState } from './pipelines';
import { createStore, type Listener, type Store, type Update } from './store';

export const LINES_KEPT = 1000;
export const HEIGHT_MIN = 90;
export const HEIGHT_FIRST = 220;
export const HEIGHT_SHARE = 0.7;
export const HEIGHT_KEY = 'talvick.consoleHeight';

export const levelTags: Record<ConsoleLevel, string> = {
  info: 'INFO',
  ok: 'OK',
  wait: 'WAIT',
  approval: 'APPROVAL',
  stall: 'SLOW',
  error: 'ERROR',
};

export interface ConsolePanelState {
  open: boolean;
  height: number;
  // Pipeline id to its lines, sorted by `seq`.
  lines: Record<string, ConsoleLine[]>;
  // Pipeline id to the time the user cleared its console.
  cleared: Record<string, number>;
}

// What the panel reads of the pipelines store to decide whether to open by itself.
export type TroubleSource = () => Pick<PipelinesViewState, 'workflows' | 'lastRuns'>;

export function clampHeight(h: number, windowHeight: number): number {
  return Math.round(Math.min(Math.max(HEIGHT_MIN, windowHeight * HEIGHT_SHARE), Math.max(HEIGHT_MIN, h)));
}

function storedHeight(storage: Storage | null): number {
  try {
    const value = Number(storage?.getItem(HEIGHT_KEY) ?? '');
    return Number.isFinite(value) && value > 0 ? value : HEIGHT_FIRST;
  } catch {
    return HEIGHT_FIRST;
  }
}

// The existing lines plus the new seqs, in seq order, the newest 1000.
export function mergeLines(existing: readonly ConsoleLine[], incoming: readonly ConsoleLine[]): ConsoleLine[] {
  // The common case, a live line newer than all the others, is an append.
  const last = existing.length > 0 ? existing[existing.length - 1]!.seq : -Infinity;
  if (incoming.length > 0 && incoming.every((l, i) => l.seq > (i === 0 ? last : incoming[i - 1]!.seq))) {
    const from = Math.max(0, existing.length + incoming.length - LINES_KEPT);
    return from < existing.length ? [...existing.slice(from), ...incoming] : incoming.slice(from - existing.length);
  }
  const seen = new Set(existing.map((l) => l.seq));
  const added = incoming.filter((l) => {
    if (seen.has(l.seq)) return false;
    seen.add(l.seq);
    return true;
  });
  if (added.length === 0 && existing.length <= LINES_KEPT) return existing as ConsoleLine[];
  const all = [...existing, ...added].sort((a, b) => a.seq - b.seq);
  return all.length > LINES_KEPT ? all.slice(all.length - LINES_KEPT) : all;
}

const two = (n: number) => String(n).padStart(2, '0');

// Local time as "HH:MM:SS.mmm".
export function lineTime(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
}

export function levelTag(level: string): string {
  return levelTags[level as ConsoleLevel] ?? level.toUpperCase();
}

// The copy text: time, level tag padded to 8, text; one line each.
export function linesText(lines: readonly ConsoleLine[]): string {
  return lines.map((l) => `${lineTime(l.at)}  ${levelTag(l.level).padEnd(8)}  ${l.text}`).join('\n');
}

// A failed run the user has not seen since closing or clearing the console.
export function newFailure(
  run: Pick<RunSummary, 'status' | 'startedAt' | 'finishedAt'>,
  seen: number | null | undefined,
): boolean {
  if (!countsAsFailed(run.status)) return false;
  return seen == null || (run.finishedAt ?? run.startedAt) > seen;
}

export interface LineSelection {
  selected: number[];
  anchor: number | null;
}

// Click, Shift-click (a range from the anchor) and Ctrl/Cmd-click (one line in or out).
export function selectLine(
  selection: LineSelection,
  seq: number,
  ordered: readonly number[],
  modifiers: { shift?: boolean; toggle?: boolean } = {},
): LineSelection {
  const { anchor } = selection;
  if (modifiers.shift && anchor !== null) {
    const a = ordered.indexOf(anchor);
    const b = ordered.indexOf(seq);
    if (a >= 0 && b >= 0) return { selected: ordered.slice(Math.min(a, b), Math.max(a, b) + 1), anchor };
  }
  if (modifiers.toggle) {
    const selected = selection.selected.includes(seq)
      ? selection.selected.filter((s) => s !== seq)
      : [...selection.selected, seq];
    return { selected, anchor: seq };
  }
  return { selected: [seq], anchor: seq };
}

export interface ConsolePanelOptions {
  storage?: Storage | null;
  windowHeight?: () => number;
}

export class ConsolePanelStore implements Store<ConsolePanelState> {
  private readonly record: Store<ConsolePanelState>;
  private readonly storage: Storage | null;
  private readonly windowHeight: () => number;
  // Pipeline id to when the user last closed or cleared its console.
  private readonly seen = new Map<string, number>();
  private readonly fetching = new Map<string, Promise<void>>();

  constructor(options: ConsolePanelOptions = {}) {
    this.storage = options.storage !== undefined ? options.storage : pageStorage();
    this.windowHeight = options.windowHeight ?? (() => window.innerHeight);
    this.record = createStore<ConsolePanelState>({
      open: false,
      height: storedHeight(this.storage),
      lines: {},
      cleared: {},
    });
  }

  get = (): ConsolePanelState => this.record.get();

  set = (update: Update<ConsolePanelState>): void => this.record.set(update);

  subscribe = (listener: Listener<ConsolePanelState>): (() => void) => this.record.subscribe(listener);

  seenAt = (workflowId: string): number | undefined => this.seen.get(workflowId);

  setOpen = (open: boolean, workflowId?: string | null): void => {
    if (!open && workflowId) this.seen.set(workflowId, Date.now());
    this.set({ open });
  };

  setHeight = (h: number): void => {
    const height = clampHeight(h, this.windowHeight());
    this.set({ height });
    try {
      this.storage?.setItem(HEIGHT_KEY, String(height));
    } catch {
      // The height then lasts for this page only.
    }
  };

  private merge(workflowId: string, incoming: readonly ConsoleLine[]): void {
    this.set((s) => {
      const existing = s.lines[workflowId] ?? [];
      const merged = mergeLines(existing, incoming);
      return merged === existing && workflowId in s.lines ? {} : { lines: { ...s.lines, [workflowId]: merged } };
    });
  }

  // One request per pipeline at a time, shared by the watchers.
  private fetchLines(workflowId: string): Promise<void> {
    let running = this.fetching.get(workflowId);
    if (!running) {
      running = invoke<ConsoleLine[]>('pipelines_console', { workflowId })
        .then(
          (lines) => this.merge(workflowId, lines),
          () => {},
        )
        .finally(() => this.fetching.delete(workflowId));
      this.fetching.set(workflowId, running);
    }
    return running;
  }

  watchLines = (workflowId: string): (() => void) => {
    const stop = listenTo<ConsoleLine>('pipelines_console', (e) => {
      if (e.payload.workflowId === workflowId) this.merge(workflowId, [e.payload]);
    });
    void this.fetchLines(workflowId);
    return stop;
  };

  // Opens the panel on a new error line, and once after the first fetch when something went
  // wrong since the user last closed or cleared this console.
  watchForTrouble = (workflowId: string, read: TroubleSource): (() => void) => {
    let stopped = false;
    const stop = listenTo<ConsoleLine>('pipelines_console', (e) => {
      if (e.payload.workflowId === workflowId && e.payload.level === 'error') this.set({ open: true });
    });
    void this.fetchLines(workflowId).then(() => {
      if (stopped) return;
      const s = read();
      const reasons: number[] = [];
      const run = s.lastRuns[workflowId];
      if (run && countsAsFailed(run.status)) reasons.push(run.finishedAt ?? run.startedAt);
      const lines = this.get().lines[workflowId] ?? [];
      const newest = lines[lines.length - 1];
      if (newest && newest.level === 'error') reasons.push(newest.at);
      const w = s.workflows.find((x) => x.id === workflowId);
      if (w && ((w.enabled && w.problems.length > 0) || w.looped)) reasons.push(0);
      const seen = this.seen.get(workflowId);
      if (reasons.length > 0 && (seen === undefined || reasons.some((t) => t > seen))) this.set({ open: true });
    });
    return () => {
      stopped = true;
      stop();
    };
  };

  clear = async (workflowId: string): Promise<void> => {
    try {
      await invoke('pipelines_console_clear', { workflowId });
    } catch {
      // The lines go from the panel either way.
    }
    const now = Date.now();
    this.seen.set(workflowId, now);
    this.set((s) => ({ cleared: { ...s.cleared, [workflowId]: now }, lines: { ...s.lines, [workflowId]: [] } }));
  };

  // The back end puts the text on the clipboard; a refusal is the caller's to show.
  copyLines = (text: string): Promise<void> => invoke<void>('pipelines_console_copy', { text });
}

// The page's one console panel.
export const consolePanelStore = new ConsolePanelStore();
