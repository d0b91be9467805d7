// The stores of This computer: the live samples (one latest_snapshot call, then every
// "stats_tick"), the graph built from them, and the history timeline with its cursor on a past
// moment. The view's own choices (mode, paused, frozen, selection, pins) are the main window's
// view store's.

import { invoke, subscribe } from '../bridge';
import { mainViewStore } from '../stores/mainView';
import { createStore } from '../stores/store';
import { appOfId, expandedIds } from './grouping';
import { assignSlots, buildGraph, smooth, type Graph } from './graphModel';
import type { ProcessRecord, Snapshot } from './types';

// ---------------------------------------------------------------------------------------------
// Live samples and the graph

export interface SnapshotState {
  snapshot: Snapshot | null;
  error: string | null;
}
export const snapshotStore = createStore<SnapshotState>({ snapshot: null, error: null });

export interface GraphState {
  history: Snapshot[];
  slots: (string | null)[];
  graph: Graph | null;
  processes: Record<string, ProcessRecord[]>;
  past: Snapshot | null;
  pastShown: boolean;
}
export const graphStore = createStore<GraphState>({ history: [], slots: [], graph: null, processes: {}, past: null, pastShown: false });

// Each process's figures as the mean over the samples that list the same pid.
export function smoothProcesses(history: readonly Snapshot[]): Record<string, ProcessRecord[]> {
  const newest = history[history.length - 1];
  if (!newest) return {};
  const out: Record<string, ProcessRecord[]> = {};
  for (const [app, list] of Object.entries(newest.details ?? {})) {
    // Each sample's processes of the app by pid, looked up once per process instead of searched.
    const byPid = history.map((s) => new Map((s.details?.[app] ?? []).map((q) => [q.pid, q])));
    out[app] = list.map((p) => {
      const same = byPid.map((m) => m.get(p.pid)).filter((q): q is ProcessRecord => q !== undefined);
      const mean = (f: (q: ProcessRecord) => number) => same.reduce((t, q) => t + f(q), 0) / same.length;
      return {
        ...p,
        cpuPercent: mean((q) => q.cpuPercent ?? 0),
        memoryBytes: mean((q) => q.memoryBytes),
        diskReadBps: mean((q) => q.diskReadBps),
        diskWriteBps: mean((q) => q.diskWriteBps),
        netRxBps: mean((q) => q.netRxBps),
        netTxBps: mean((q) => q.netTxBps),
      };
    });
  }
  return out;
}

// What of the view store the graph is built with.
function graphOptions(past = false) {
  const v = mainViewStore.get();
  return { placed: v.placed, selected: v.selectedNodeId, past };
}

// The graph of a past moment: its apps in slots of their own.
function pastGraph(s: Snapshot): Graph {
  const sample = smooth([s]);
  return buildGraph(sample, assignSlots([], sample.apps, false), s.rest?.appCount ?? 0, graphOptions(true));
}

// The live graph of the recent samples, in their slots.
function liveGraph(history: readonly Snapshot[], slots: readonly (string | null)[]): Graph {
  return buildGraph(smooth(history), slots, 0, graphOptions());
}

export function applySnapshot(s: Snapshot) {
  snapshotStore.set({ snapshot: s, error: null });
  graphStore.set((g) => {
    const history = [...g.history, s].slice(-3);
    const smoothed = smooth(history);
    const slots = assignSlots(g.slots, smoothed.apps, mainViewStore.get().frozen);
    if (g.pastShown) return { history, slots };
    return { history, slots, graph: buildGraph(smoothed, slots, 0, graphOptions()), processes: smoothProcesses(history) };
  });
}

// The past moment the views show (null: nothing recorded there).
export function showPast(s: Snapshot | null) {
  graphStore.set(() => {
    if (!s) return { pastShown: true, past: null };
    return { pastShown: true, past: s, graph: pastGraph(s) };
  });
}

export function leavePast() {
  graphStore.set((g) => ({
    pastShown: false,
    past: null,
    processes: smoothProcesses(g.history),
    graph: g.history.length ? liveGraph(g.history, g.slots) : null,
  }));
}

// The placed boxes or the selection changed: the graph shown is built again.
export function rebuildGraph() {
  graphStore.set((g) => {
    if (g.pastShown) return g.past ? { graph: pastGraph(g.past) } : {};
    return g.history.length ? { graph: liveGraph(g.history, g.slots) } : {};
  });
}

export function shownSnapshot(): Snapshot | null {
  const g = graphStore.get();
  return g.pastShown ? g.past : snapshotStore.get().snapshot;
}

const failure = (e: unknown) => (e instanceof Error ? e.message : String(e));

// Asks the back end for the processes of the apps the view opens.
let lastDetail = '';
export function syncDetailApps() {
  const v = mainViewStore.get();
  const apps = [...new Set([...expandedIds(v.pinned, v.selectedNodeId, Object.keys(v.placed))].map(appOfId).filter((a): a is string => a !== null))].sort();
  const text = apps.join('\n');
  if (text === lastDetail) return;
  lastDetail = text;
  invoke<Record<string, ProcessRecord[]>>('set_detail_apps', { appIds: apps }).then(
    (answer) => {
      graphStore.set((g) => {
        const newest = g.history[g.history.length - 1];
        if (!newest) return {};
        const merged = { ...newest, details: { ...newest.details, ...answer } };
        const history = [...g.history.slice(0, -1), merged];
        return { history, processes: smoothProcesses(history) };
      });
    },
    () => {
      lastDetail = '';
    },
  );
}

export function resetComputerStores() {
  snapshotStore.set({ snapshot: null, error: null });
  graphStore.set({ history: [], slots: [], graph: null, processes: {}, past: null, pastShown: false });
  lastDetail = '';
}

export function startLiveFeed(): () => void {
  let stopped = false;
  let held: Snapshot | null = null;
  const unsubscribeView = mainViewStore.subscribe((v, prev) => {
    if (prev.paused && !v.paused && held) {
      applySnapshot(held);
      held = null;
    }
    if (v.placed !== prev.placed || v.selectedNodeId !== prev.selectedNodeId) rebuildGraph();
    if (v.pinned !== prev.pinned || v.selectedNodeId !== prev.selectedNodeId || v.placed !== prev.placed || v.frozen !== prev.frozen) syncDetailApps();
  });
  invoke<Snapshot | null>('latest_snapshot').then(
    (s) => {
      if (s && !stopped && !snapshotStore.get().snapshot) applySnapshot(s);
    },
    (e) => snapshotStore.set({ error: failure(e) }),
  );
  const unTick = subscribe<Snapshot>('stats_tick', (e) => {
    if (mainViewStore.get().paused && snapshotStore.get().snapshot) {
      held = e.payload;
      return;
    }
    applySnapshot(e.payload);
  });
  const unShown = subscribe('background_shown', () => {
    if (mainViewStore.get().paused) return;
    invoke<Snapshot | null>('latest_snapshot').then(
      (s) => {
        if (s && !stopped && !mainViewStore.get().paused) applySnapshot(s);
      },
      (e) => snapshotStore.set({ error: failure(e) }),
    );
  });
  syncDetailApps();
  return () => {
    stopped = true;
    unsubscribeView();
    unTick();
    unShown();
  };
}

// ---------------------------------------------------------------------------------------------
// The history timeline

export interface HistoryInfo {
  available: boolean;
  error: string | null;
  path: string | null;
  startMs: number | null;
  endMs: number | null;
  retentionDays: number;
  sizeBytes: number;
  rowIntervalMs?: number;
}

export interface TimelinePoint {
  tsMs: number;
  cpuPercent: number | null;
  memoryRatio: number | null;
}

export const windows = [
  { id: '15m', label: '15 min', minutes: 15 },
  { id: '1h', label: '1 h', minutes: 60 },
  { id: '6h', label: '6 h', minutes: 360 },
  { id: '24h', label: '24 h', minutes: 1440 },
  { id: '7d', label: '7 days', minutes: 10_080 },
] as const;
export type WindowId = (typeof windows)[number]['id'];
export const retentionChoices = [1, 3, 7, 14, 30];
const timelineKey = 'talvick.timeline.v1';
const chartPoints = 400;
export const refreshMs = 10_000;

function readWindow(): WindowId {
  try {
    const v = JSON.parse(localStorage.getItem(timelineKey) ?? 'null') as { windowId?: unknown } | null;
    const found = windows.find((w) => w.id === v?.windowId);
    return found ? found.id : '1h';
  } catch {
    return '1h';
  }
}

export interface TimelineState {
  info: HistoryInfo | null;
  windowId: WindowId;
  endMs: number;
  timeline: TimelinePoint[];
  background: [number, number][];
  cursorMs: number | null;
  noData: boolean;
  loading: boolean;
  error: string | null;
}

export const timelineStore = createStore<TimelineState>({
  info: null,
  windowId: readWindow(),
  endMs: Date.now(),
  timeline: [],
  background: [],
  cursorMs: null,
  noData: false,
  loading: false,
  error: null,
});

export function windowLength(id: WindowId): number {
  return windows.find((w) => w.id === id)!.minutes * 60_000;
}

function fetchChart() {
  const { endMs, windowId } = timelineStore.get();
  const to = Math.round(endMs);
  const from = Math.round(endMs - windowLength(windowId));
  invoke<{ points: TimelinePoint[]; background: [number, number][] }>('history_timeline', { fromMs: from, toMs: to, points: chartPoints }).then(
    (a) => {
      if (timelineStore.get().endMs === endMs) timelineStore.set({ timeline: a.points, background: a.background });
    },
    (e) => timelineStore.set({ error: failure(e) }),
  );
}

function readInfo() {
  invoke<HistoryInfo>('history_info').then(
    (info) => timelineStore.set({ info }),
    (e) => timelineStore.set({ error: failure(e) }),
  );
}

export function refreshTimeline(now = Date.now()) {
  if (timelineStore.get().cursorMs !== null) return;
  timelineStore.set({ endMs: now });
  fetchChart();
  readInfo();
}

export function startTimeline(): () => void {
  refreshTimeline();
  const timer = setInterval(() => refreshTimeline(), refreshMs);
  return () => clearInterval(timer);
}

let running = false;
let wanted: number | null = null;

function fetchAt(ms: number) {
  if (running) {
    wanted = ms;
    return;
  }
  running = true;
  timelineStore.set({ loading: true });
  invoke<Snapshot | null>('history_at', { tsMs: Math.round(ms) }).then(
    (s) => {
      if (timelineStore.get().cursorMs !== null) {
        showPast(s);
        timelineStore.set({ noData: s === null, error: null });
      }
    },
    (e) => timelineStore.set({ error: failure(e) }),
  ).finally(() => {
    running = false;
    timelineStore.set({ loading: false });
    if (wanted !== null) {
      const next = wanted;
      wanted = null;
      if (timelineStore.get().cursorMs !== null) fetchAt(next);
    }
  });
}

export function moveCursor(ms: number) {
  const t = timelineStore.get();
  const clamped = Math.min(t.endMs, Math.max(t.endMs - windowLength(t.windowId), ms));
  const wasSet = t.cursorMs !== null;
  timelineStore.set({ cursorMs: clamped });
  const past = graphStore.get().past;
  const half = (t.info?.rowIntervalMs ?? 10_000) / 2;
  if (wasSet && past && Math.abs(past.timestampMs - clamped) <= half) return;
  fetchAt(clamped);
}

export function backToLive() {
  wanted = null;
  timelineStore.set({ cursorMs: null, noData: false });
  leavePast();
  refreshTimeline();
}

export function chooseWindow(id: WindowId) {
  try {
    localStorage.setItem(timelineKey, JSON.stringify({ windowId: id }));
  } catch {
    // Kept for this window only.
  }
  const t = timelineStore.get();
  timelineStore.set({ windowId: id });
  const earliest = t.endMs - windowLength(id);
  if (t.cursorMs !== null && t.cursorMs < earliest) {
    timelineStore.set({ cursorMs: earliest });
    fetchAt(earliest);
  }
  fetchChart();
}

export function setRetention(days: number) {
  invoke<HistoryInfo>('set_history_retention', { days }).then(
    (info) => {
      timelineStore.set({ info, error: null });
      setTimeout(readInfo, 1500);
    },
    (e) => timelineStore.set({ error: failure(e) }),
  );
}
