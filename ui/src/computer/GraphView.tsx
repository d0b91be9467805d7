// The graph of This computer: resource boxes, app boxes, the trees of expanded apps, the pipes
// between them (the busiest moving), and the canvas that pans, zooms and lets boxes be dragged
// to a place that is kept across starts.

import { memo, useEffect, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { formatBytes, formatClock, formatPercent, formatRate, thresholds } from '../format';
import { keepAliveOf, KEEP_ALIVE_CHOICES, askStore } from '../localai/localAi';
import { AiUsageBox, OLLAMA_NODE } from '../localai/OllamaPanels';
import { hardwareStore } from '../stores/hardware';
import { mainViewStore } from '../stores/mainView';
import { useStore } from '../stores/store';
import type { AppNode } from './appNode';
import { dashSpeed, gpuFigures, movingEdges, placedItem, resources, type Edge, type Graph, type Resource } from './graphModel';
import {
  APP_ROW,
  APP_W,
  appDefault,
  childX,
  dashClock,
  refit,
  RES_W,
  resourceDefault,
  savedPositions,
  separateColumns,
  TREE_W,
  type CanvasView,
  type Point,
} from './graphLayout';
import { cloudBoxDefault, CLOUD_W, type CloudBox } from './cloudBox';
import { childRows, expandedIds, groupProcesses, orderRows, sumStats, tabStateLabels, type Row, type Stats, type TabRow } from './grouping';
import { descriptionKey, OWN_APP_ID, trustOf } from './describe';
import { onSubjectMenu, WatchedBadge } from './PipelineMenu';
import { TrustBadges } from './WhatIsThis';
import type { Subject } from './pipelineMenu';
import { graphStore, snapshotStore, timelineStore } from './stores';
import type { AppTab, ProcessRecord } from './types';

const BOX_H = 56;
const resourceColour: Record<string, string> = { internet: 'var(--violet)', cpu: 'var(--cyan)', memory: 'var(--mint)', disk: 'var(--amber)' };
const handleY = { internet: 0.2, cpu: 0.4, memory: 0.6, disk: 0.8 } as const;
const subjectOfResource: Record<string, Subject> = {
  'res:cpu': { kind: 'cpu' },
  'res:memory': { kind: 'memory' },
  'res:disk': { kind: 'disk' },
  'res:internet': { kind: 'network' },
};

// The small pieces below are drawn again for every box on every sample; each is kept as it is
// when what it shows did not change.
export const Meter = memo(function Meter(props: { ratio: number; warn?: boolean }) {
  const pct = Math.min(1, Math.max(0, props.ratio)) * 100;
  return (
    <div className={props.warn ? 'meter warn' : 'meter'}>
      <div className="meter-fill" style={{ width: `${pct}%` }} />
    </div>
  );
});

function curve(x1: number, y1: number, x2: number, y2: number): string {
  const mid = (x1 + x2) / 2;
  return `M${x1},${y1} C${mid},${y1} ${mid},${y2} ${x2},${y2}`;
}

const Stats = memo(function Stats(props: { cpu: string; memory: string; disk: string; net: string; warn?: boolean }) {
  const v = (t: string) => (t === '' || t === '—' ? <span className="faint">–</span> : t);
  return (
    <div className="box-stats">
      <span style={{ color: resourceColour.internet }} title="Internet (down + up)">
        {v(props.net)}
      </span>
      <span style={{ color: props.warn ? 'var(--warn)' : resourceColour.cpu }} title="CPU">
        {v(props.cpu)}
      </span>
      <span style={{ color: resourceColour.memory }} title="Memory">
        {v(props.memory)}
      </span>
      <span style={{ color: resourceColour.disk }} title="Disk (read + write)">
        {v(props.disk)}
      </span>
    </div>
  );
});

// The badge names the moment the timeline's cursor is at, as the slider and readout do; the sample
// shown is the recorded average nearest to it.
export function PastBadge() {
  const cursor = useStore(timelineStore, (t) => t.cursorMs);
  const noData = useStore(timelineStore, (t) => t.noData);
  const loading = useStore(timelineStore, (t) => t.loading);
  const past = useStore(graphStore, (g) => g.past);
  if (cursor === null) return null;
  let body;
  if (noData) body = 'Nothing was recorded at this moment';
  else if (!past || loading) body = 'Loading…';
  else
    body = (
      <>
        <span className="accent">{formatClock(cursor)}</span>
        {' · 10 s average'}
        <span className="faint"> · process detail isn't recorded</span>
      </>
    );
  return <div className="past-badge">{body}</div>;
}

export type { CanvasView };
export const ZOOM_MIN = 0.3;
export const ZOOM_MAX = 2;

// Zooms by `factor` about the screen point (cx, cy), which stays over the same content point.
export function zoomAt(view: CanvasView, factor: number, cx: number, cy: number): CanvasView {
  const zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, view.zoom * factor));
  const k = zoom / view.zoom;
  return { x: cx - (cx - view.x) * k, y: cy - (cy - view.y) * k, zoom };
}

// The placed boxes whose app no longer runs: what "Clean graph" removes.
export function killedPlaced(placed: Record<string, unknown>, graph: Graph): string[] {
  const running = new Set(graph.appNodes.filter((n) => n.appId && !n.killed).map((n) => `app:${n.appId}`));
  return Object.keys(placed).filter((id) => !running.has(id.split('/')[0]!));
}

// A box of an app's tree: a row of the grouping, or a placed one whose processes have ended.
export interface TreeBoxModel {
  id: string;
  parentId: string;
  kind: 'group' | 'process' | 'tabs' | 'tab';
  label: string;
  count: number;
  pid: number | null;
  processes: ProcessRecord[];
  killed: boolean;
  // Relative to the parent box.
  at: Point;
  depth: number;
  // The grouping's row behind a live box (a group's or Tabs row's children come from it).
  row?: Row;
  // A tab box's tab, with its share of the processes it runs in.
  tab?: TabRow;
}

const treeKinds = new Set(['group', 'process', 'tabs', 'tab']);

// The tree under the expanded boxes: children of each expanded parent in their kept order, laid
// out as a column right of the parent (each child as high as its own children need), with the
// placed items that have ended as killed boxes.
export function buildTree(
  appNodes: readonly AppNode[],
  processes: Record<string, ProcessRecord[]>,
  expanded: ReadonlySet<string>,
  placed: Record<string, unknown>,
  orders: Map<string, string[]>,
  frozen: boolean,
  saved: (id: string) => Point | undefined,
  tabs: Record<string, AppTab[]> = {},
): TreeBoxModel[] {
  const out: TreeBoxModel[] = [];
  const childrenOf = (parentId: string, rows: Row[]): TreeBoxModel[] => {
    const order = orderRows(orders.get(parentId) ?? [], rows, frozen);
    orders.set(parentId, order);
    const byId = new Map(rows.map((r) => [r.id, r]));
    const live: TreeBoxModel[] = order.map((id) => {
      const r = byId.get(id)!;
      const processes = r.kind === 'process' ? [r.process] : r.kind === 'tab' ? r.row.processes : r.processes;
      const count = r.kind === 'group' ? r.processes.length : r.kind === 'tabs' ? r.rows.length : 1;
      return {
        id: r.id, parentId, kind: r.kind, label: r.label, count, pid: r.kind === 'process' ? r.process.pid : null,
        processes, killed: false, at: { x: 0, y: 0 }, depth: r.kind === 'group' ? r.depth : 0, row: r, ...(r.kind === 'tab' ? { tab: r.row } : {}),
      };
    });
    const present = new Set(live.map((b) => b.id));
    for (const [id, v] of Object.entries(placed)) {
      if (present.has(id) || id.slice(0, id.lastIndexOf('/')) !== parentId) continue;
      const item = placedItem(v);
      live.push({ id, parentId, kind: treeKinds.has(item.kind) ? (item.kind as TreeBoxModel['kind']) : 'process', label: item.label || id.slice(id.lastIndexOf('/') + 1), count: 0, pid: null, processes: [], killed: true, at: { x: 0, y: 0 }, depth: 0 });
    }
    return live;
  };
  // Parents come before their children, so that a child's place can be worked out from its
  // parent's.
  const walk = (parentId: string, parentIsApp: boolean, rows: Row[]): [number, TreeBoxModel[]] => {
    const kids = childrenOf(parentId, rows);
    let total = 0;
    const own: [TreeBoxModel, number][] = [];
    const below: TreeBoxModel[] = [];
    for (const k of kids) {
      let h = APP_ROW;
      if (!k.killed && k.row && (k.kind === 'group' || k.kind === 'tabs') && expanded.has(k.id)) {
        const [height, rows] = walk(k.id, false, childRows(k.row));
        h = Math.max(APP_ROW, height);
        below.push(...rows);
      }
      own.push([k, h]);
      total += h;
    }
    let start = -total / 2;
    for (const [k, h] of own) {
      k.at = saved(k.id) ?? { x: childX(parentIsApp), y: start + h / 2 };
      start += h;
    }
    return [total, [...own.map(([k]) => k), ...below]];
  };
  for (const n of appNodes) {
    if (n.kind !== 'app' || n.killed || !n.appId || !expanded.has(n.id)) continue;
    out.push(...walk(n.id, true, groupProcesses(n.id, processes[n.appId] ?? [], tabs[n.appId] ?? []))[1]);
  }
  return out;
}

// What an app box holds. A sample makes its node again; the body is drawn again only when what
// it shows changed.
const AppBoxBody = memo(
  function AppBoxBody(props: { node: AppNode; placed: boolean; opened: boolean }) {
    const a = props.node;
    return (
      <>
        {a.kind === 'app' && !a.isSelf && !a.killed && a.appId && <AppFlags node={a} />}
        <div className="box-title">
          {props.placed && <LockMark />}
          <span className={a.isSelf ? 'box-name accent' : 'box-name'} title={a.name}>
            {a.name}
          </span>
          {a.isSelf && <span className="badge-self">this app</span>}
          {a.kind === 'ollama' && <OnlineChoice offline={a.aiOffline} />}
          {a.unrecorded ? (
            <span className="badge-muted" title="History keeps only the top apps of each moment. This one wasn't among them, or wasn't running.">
              Not recorded
            </span>
          ) : a.killed ? (
            <KilledBadge id={a.id} />
          ) : (
            a.kind === 'app' && (
              <>
                {a.processCount > 1 && <span className="muted">{a.processCount} procs</span>}
                <KeepExpanded id={a.id} compact />
              </>
            )
          )}
        </div>
        {a.kind === 'ollama' ? <OllamaContent node={a} /> : !a.killed && <Stats cpu={a.cpu} memory={a.memory} disk={a.disk} net={a.net} warn={a.warn} />}
        {a.kind === 'app' && props.opened && <span className="out-points" aria-hidden="true" />}
      </>
    );
  },
  (was, now) => was.placed === now.placed && was.opened === now.opened && sameNode(was.node, now.node),
);

// The body shows the node's texts, not its raw figures (nor its row, which places the box);
// the nested parts are compared by value, as a sample brings them as new objects.
const notShown = new Set<keyof AppNode>(['cpuPercent', 'memoryBytes', 'diskBps', 'netBps', 'row', 'aiModels', 'trust']);
function sameNode(was: AppNode, now: AppNode): boolean {
  if (was === now) return true;
  for (const k of Object.keys(now) as (keyof AppNode)[]) {
    if (!notShown.has(k) && !Object.is(was[k], now[k])) return false;
  }
  return JSON.stringify(was.aiModels) === JSON.stringify(now.aiModels) && JSON.stringify(was.trust) === JSON.stringify(now.trust);
}

// The title line of a tree box, by what it shows.
const TreeBoxTitle = memo(function TreeBoxTitle(props: {
  id: string;
  label: string;
  kind: TreeBoxModel['kind'];
  placed: boolean;
  killed: boolean;
  count: TreeBoxModel['count'];
  site: string | null;
  pid: TreeBoxModel['pid'];
}) {
  return (
    <div className="box-title">
      {props.placed && <LockMark />}
      <span className="box-name" title={props.site !== null ? `${props.label}\n${props.site}` : props.label}>
        {props.label}
      </span>
      {props.killed ? (
        <KilledBadge id={props.id} />
      ) : props.kind === 'group' || props.kind === 'tabs' ? (
        <>
          <span className="muted">×{props.count}</span>
          <KeepExpanded id={props.id} compact />
        </>
      ) : props.site !== null ? (
        <span className="muted box-site">{props.site}</span>
      ) : (
        <span className="muted">PID {props.pid}</span>
      )}
    </div>
  );
});

// The flags on an app box's top edge: trust, Critical and Watched.
function AppFlags(props: { node: AppNode }) {
  const n = props.node;
  return (
    <div className="box-flags">
      <TrustBadges trust={n.trust ?? null} descKey={`app:${n.appId}`} critical={!!n.critical} />
      <WatchedBadge app={n.name} />
    </div>
  );
}

// The trust and critical badges of a group's or process's box.
function TreeFlags(props: { box: TreeBoxModel }) {
  const t = props.box;
  const appId = t.id.slice(4, t.id.indexOf('/'));
  if (t.killed) return null;
  if (t.tab) return <TabFlags row={t.tab} />;
  if (appId === OWN_APP_ID || t.kind === 'tabs') return null;
  const subject = { kind: t.kind === 'group' ? ('group' as const) : ('process' as const), appId, label: t.label, pids: t.processes.map((p) => p.pid) };
  return (
    <div className="box-flags">
      <TrustBadges trust={trustOf(t.processes)} descKey={descriptionKey(subject, t.processes)} critical={t.processes.some((p) => p.critical)} />
    </div>
  );
}

// A live tab's states, and whether its figures are an even split of shared processes.
function TabFlags(props: { row: TabRow }) {
  const labels = tabStateLabels(props.row.tab);
  const n = props.row.sharedWith;
  if (labels.length === 0 && !props.row.estimated) return null;
  return (
    <div className="box-flags tab-flags">
      {labels.map((l) => (
        <span key={l} className="badge-muted">
          {l}
        </span>
      ))}
      {props.row.estimated && (
        <span className="badge-muted" title={`Shares a process with ${n} other tab${n === 1 ? '' : 's'}: numbers are an even split (estimated)`}>
          ≈ Shared
        </span>
      )}
    </div>
  );
}

// The figures of a tree box: a tab's share of its processes, else the sum of its processes.
function boxStats(t: TreeBoxModel): Stats {
  return t.tab ? t.tab.stats : statsOf(t.processes);
}

// The padlock of placed boxes.
export function Padlock(props: { size: number }) {
  return (
    <svg className="icon" width={props.size} height={props.size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M6 11h12v9H6zM8 11V8a4 4 0 0 1 8 0v3" />
    </svg>
  );
}

export interface TreePipe {
  id: string;
  source: string;
  target: string;
  resource: Resource;
  share: number;
  width: number;
  speed: number;
  dashed: boolean;
}

// The summed figures of a box's processes, worked out once per list: the tree pipes and the box
// itself both need them on every render.
const statsOfList = new WeakMap<readonly ProcessRecord[], Stats>();
function statsOf(processes: ProcessRecord[]): Stats {
  let stats = statsOfList.get(processes);
  if (!stats) {
    stats = sumStats(processes);
    statsOfList.set(processes, stats);
  }
  return stats;
}

const figureOf = (st: Stats, r: Resource) => (r === 'internet' ? st.netBps : r === 'cpu' ? st.cpuPercent : r === 'memory' ? st.memoryBytes : st.diskBps);

// The pipes from each row into its children: per resource the parent carries (a width above 0),
// the child's share of the parent's figure; the width is the parent's times the share (at least
// 0.5), and only a pipe 1.5 wide or more moves.
export function treePipes(tree: readonly TreeBoxModel[], edges: readonly Edge[], processes: Record<string, ProcessRecord[]>): TreePipe[] {
  const byId = new Map(tree.map((t) => [t.id, t]));
  const widths = new Map<string, Partial<Record<Resource, number>>>();
  for (const e of edges) widths.set(e.target, { ...widths.get(e.target), [e.resource]: e.width });
  const totalsOf = (id: string) => statsOf(byId.get(id)?.processes ?? processes[id.slice(4)] ?? []);
  const out: TreePipe[] = [];
  // Parents before their children: a child's widths are its pipes'.
  const depth = (t: TreeBoxModel): number => (byId.has(t.parentId) ? 1 + depth(byId.get(t.parentId)!) : 0);
  for (const t of [...tree].sort((a, b) => depth(a) - depth(b))) {
    if (t.killed) continue;
    const parentWidths = widths.get(t.parentId) ?? {};
    const totals = totalsOf(t.parentId);
    const own = boxStats(t);
    const mine: Partial<Record<Resource, number>> = {};
    for (const r of resources) {
      const pw = parentWidths[r] ?? 0;
      const total = figureOf(totals, r);
      if (!(pw > 0) || !(total > 0)) continue;
      const share = Math.min(1, figureOf(own, r) / total);
      if (!(share >= 0.001)) continue;
      const width = Math.max(0.5, pw * share);
      mine[r] = width;
      out.push({ id: `${r}->${t.id}`, source: t.parentId, target: t.id, resource: r, share, width, speed: width >= 1.5 ? dashSpeed(r, share) : 0, dashed: r !== 'memory' });
    }
    widths.set(t.id, mine);
  }
  return out;
}

const LockMark = memo(function LockMark() {
  return (
    <span className="lock-mark" role="img" aria-label="Locked" title="Locked: stays on the graph. Use Remove from graph in its panel to unlock.">
      <Padlock size={11} />
    </span>
  );
});

const KilledBadge = memo(function KilledBadge(props: { id: string }) {
  return (
    <>
      <span className="badge-killed" title="This was running when you placed it here">
        Killed
      </span>
      <span
        role="button"
        tabIndex={0}
        className="remove-node"
        aria-label="Remove node"
        title="Remove this node from the graph"
        onMouseDown={(e) => e.stopPropagation()}
        onClick={(e) => {
          e.stopPropagation();
          mainViewStore.forgetPlaced(props.id);
        }}
      >
        ×
      </span>
    </>
  );
});

export const KeepExpanded = memo(function KeepExpanded(props: { id: string; compact?: boolean }) {
  const pinned = useStore(mainViewStore, (v) => v.pinned.includes(props.id));
  return (
    <label className="keep-expanded" title="Keep this node expanded even when it isn't selected" onClick={(e) => e.stopPropagation()} onMouseDown={(e) => e.stopPropagation()}>
      <input type="checkbox" aria-label="Keep expanded" checked={pinned} onChange={(e) => mainViewStore.setPinned(props.id, e.target.checked)} />
      {!props.compact && ' Keep expanded'}
    </label>
  );
});

function OllamaContent(props: { node: AppNode }) {
  const status = useStore(askStore.store, (s) => s.status);
  const n = props.node;
  const models = n.aiModels ?? [];
  return (
    <div className="ollama-box" onMouseDown={(e) => e.stopPropagation()}>
      {n.aiOffline ? (
        <div className="muted">Offline · pipelines that use it are off</div>
      ) : models.length === 0 ? (
        <div className="muted">{status?.model ? `${status.model} · not in memory (loads on your next question)` : 'No model loaded'}</div>
      ) : (
        models.map((m) => (
          <div key={m.name} className="ollama-model">
            <span>{m.name}</span> <span className="muted">{m.memory}</span>
          </div>
        ))
      )}
      {!n.aiOffline && (
        <label className="keep-alive" title="Ollama frees a model's memory after it's idle this long" onClick={(e) => e.stopPropagation()}>
          Unload when idle for{' '}
          <select aria-label="Unload idle models after" value={status ? keepAliveOf(status) : 5} onChange={(e) => void askStore.setKeepAlive(Number(e.target.value)).catch(() => {})}>
            {KEEP_ALIVE_CHOICES.filter((m) => [2, 5, 10].includes(m)).map((m) => (
              <option key={m} value={m}>
                {m} min
              </option>
            ))}
          </select>
        </label>
      )}
    </div>
  );
}

function OnlineChoice(props: { offline: boolean }) {
  return (
    <span className={props.offline ? 'online-choice off' : 'online-choice'} role="radiogroup" aria-label="Ollama online or offline" title="Offline quits Ollama and switches off the pipelines that use it" onClick={(e) => e.stopPropagation()} onMouseDown={(e) => e.stopPropagation()}>
      {(['online', 'offline'] as const).map((w) => (
        <span
          key={w}
          role="radio"
          tabIndex={0}
          aria-checked={props.offline === (w === 'offline')}
          className={props.offline === (w === 'offline') ? 'active' : undefined}
          onClick={() => {
            if (props.offline === (w === 'offline')) return;
            mainViewStore.select(OLLAMA_NODE);
            askStore.requestOllamaSwitch(w);
          }}
        >
          {w === 'online' ? 'Online' : 'Offline'}
        </span>
      ))}
    </span>
  );
}

interface Drag {
  id: string;
  x: number;
  y: number;
  from: Point;
  // Where the box is, once the press has moved far enough to be a drag.
  at: Point | null;
}

export function GraphView(props: { graph: Graph }) {
  const selected = useStore(mainViewStore, (v) => v.selectedNodeId);
  const frozen = useStore(mainViewStore, (v) => v.frozen);
  const pinned = useStore(mainViewStore, (v) => v.pinned);
  const paused = useStore(mainViewStore, (v) => v.paused);
  const placedIds = useStore(mainViewStore, (v) => v.placed);
  const processes = useStore(graphStore, (g) => g.processes);
  const pastShown = useStore(graphStore, (g) => g.pastShown);
  const live = useStore(snapshotStore, (s) => s.snapshot);
  const gpu = gpuFigures(useStore(hardwareStore, (h) => h.hardware));
  const orders = useRef(new Map<string, string[]>()).current;
  const previous = useRef(new Map<string, Point>()).current;
  const moved = useRef(new Set<string>());
  const outer = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ w: 1200, h: 800 });
  // None: the graph is fitted into the area; set once the user pans or zooms.
  const [view, setViewState] = useState<CanvasView | null>(null);
  // Whether the user chose the view (a pan, a zoom, a drag); the fitted view and its re-fits are
  // made again when the canvas changes size.
  const userView = useRef(false);
  const setView = (v: CanvasView | null, byUser = true) => {
    userView.current = byUser && v !== null;
    setViewState(v);
  };
  const [dragged, setDragged] = useState<{ id: string; at: Point } | null>(null);
  const [, setLayoutRound] = useState(0);
  const pan = useRef<{ x: number; y: number; from: CanvasView; moved: boolean; ended: boolean } | null>(null);
  const boxDrag = useRef<Drag | null>(null);
  const swallowClick = useRef(false);
  useLayoutEffect(() => {
    const el = outer.current;
    if (el && el.clientWidth > 0 && (el.clientWidth !== size.w || el.clientHeight !== size.h)) setSize({ w: el.clientWidth, h: el.clientHeight });
  });
  useEffect(() => {
    const el = outer.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => setSize({ w: el.clientWidth, h: el.clientHeight }));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  useEffect(() => dashClock.setPaused(paused || pastShown), [paused, pastShown]);
  useEffect(() => {
    const shown = () => {
      if (document.visibilityState === 'visible') dashClock.restart();
    };
    document.addEventListener('visibilitychange', shown);
    return () => document.removeEventListener('visibilitychange', shown);
  }, []);

  const g = props.graph;
  const n = g.resources.length;
  // Positions in content coordinates (tree boxes: absolute, from their parents').
  const pos = new Map<string, { x: number; y: number; w: number }>();
  const at = (id: string, fallback: () => Point, keepPrevious: boolean): Point => {
    if (dragged?.id === id) return dragged.at;
    if (keepPrevious && previous.has(id)) return previous.get(id)!;
    return savedPositions.get(id) ?? fallback();
  };
  g.resources.forEach((r, i) => {
    const p = at(r.id, () => resourceDefault(i), true);
    pos.set(r.id, { ...p, w: RES_W });
    previous.set(r.id, { x: p.x, y: p.y });
  });
  for (const a of g.appNodes) {
    const p = at(a.id, () => appDefault(a.row, n), a.kind === 'app');
    pos.set(a.id, { ...p, w: APP_W });
    if (a.kind === 'app') previous.set(a.id, { x: p.x, y: p.y });
  }

  const expanded = pastShown ? new Set<string>() : expandedIds(pinned, selected, Object.keys(placedIds));
  const tree = pastShown
    ? []
    : buildTree(g.appNodes, processes, expanded, placedIds, orders, frozen, (id) => (dragged?.id === id ? dragged.at : savedPositions.get(id)), live?.tabs ?? {});
  // The first level under each expanded app is one column; columns that would overlap are moved
  // apart, and the levels under them move with them.
  const appIds = new Set(g.appNodes.map((a) => a.id));
  const columns = new Map<string, TreeBoxModel[]>();
  for (const t of tree) if (appIds.has(t.parentId)) columns.set(t.parentId, [...(columns.get(t.parentId) ?? []), t]);
  const columnIds = [...columns.keys()].filter((id) => pos.has(id));
  const shifts = separateColumns(
    columnIds.map((id) => {
      const ys = columns.get(id)!.map((t) => pos.get(id)!.y + t.at.y);
      return { top: Math.min(...ys), bottom: Math.max(...ys) + APP_ROW, movable: columns.get(id)!.every((t) => !savedPositions.get(t.id) && dragged?.id !== t.id) };
    }),
  );
  const shiftOf = new Map(columnIds.map((id, i) => [id, shifts[i] ?? 0]));
  for (const t of tree) {
    const parent = pos.get(t.parentId);
    if (!parent) continue;
    const dy = appIds.has(t.parentId) ? (shiftOf.get(t.parentId) ?? 0) : 0;
    pos.set(t.id, { x: parent.x + t.at.x, y: parent.y + t.at.y + dy, w: TREE_W });
  }
  const hasChildren = new Set(tree.map((t) => t.parentId));
  const cloud = g.cloud;
  if (cloud) {
    pos.set(cloud.id, { ...at(cloud.id, () => cloudBoxDefault(pos.get(cloud.sourceId)), true), w: CLOUD_W });
    previous.set(cloud.id, { x: pos.get(cloud.id)!.x, y: pos.get(cloud.id)!.y });
  }
  const all = [...pos.values()];
  const minX = Math.min(...all.map((p) => p.x)) - 20;
  const minY = Math.min(...all.map((p) => p.y)) - 60;
  const maxX = Math.max(...all.map((p) => p.x + p.w)) + 20;
  const maxY = Math.max(...all.map((p) => p.y + BOX_H)) + 40;
  const scale = Math.min(1, size.w / (maxX - minX + 40), size.h / (maxY - minY));
  const fitted: CanvasView = { x: (20 - minX) * scale, y: -minY * scale, zoom: scale };
  const shown = view ?? fitted;

  // Tree pipes carry CPU from a parent into each child, in proportion to the child's share.
  const treeEdges = treePipes(tree, g.edges, processes);
  const moving = movingEdges(
    [...g.edges, ...treeEdges.map((e) => ({ ...e, label: '', warn: false }))],
    selected,
    moved.current,
  );
  moved.current = moving;
  const treeOf = new Map(tree.map((t) => [t.id, t]));
  const killed = [...new Set([...killedPlaced(placedIds, g), ...tree.filter((t) => t.killed).map((t) => t.id)])];
  const zoomBy = (factor: number) => setView(zoomAt(shown, factor, size.w / 2, size.h / 2));
  const highlighted = (source: string, target: string) =>
    selected !== null && (selected.startsWith('res:') ? source === selected : target === selected || selected.startsWith(`${target}/`));

  const appOf = (id: string) => {
    const appId = id.slice(4).split('/')[0]!;
    return live?.apps.find((a) => a.id === appId) ?? null;
  };
  const menuFor = (id: string): Subject | null => {
    if (pastShown) return null;
    const res = subjectOfResource[id];
    if (res) return res;
    const a = appOf(id);
    return a && !a.isSelf ? { kind: 'app', app: a.name } : null;
  };
  const place = (id: string, label: string, kind: string) => {
    if (!(id in mainViewStore.get().placed)) mainViewStore.markPlaced({ [id]: { label, kind } });
  };

  // Re-fit when the canvas gets narrower, and for 1.5 s after the boxes change (boxes measured
  // late count too).
  const boxKey = [...pos.keys()].join('\n');
  const refitUntil = useRef(0);
  const lastKey = useRef('');
  const lastWidth = useRef(size.w);
  useLayoutEffect(() => {
    const el = outer.current;
    const now = Date.now();
    if (boxKey !== lastKey.current) {
      lastKey.current = boxKey;
      refitUntil.current = now + 1500;
    }
    const narrower = size.w < lastWidth.current;
    lastWidth.current = size.w;
    if (!el || boxDrag.current?.at || (!narrower && now > refitUntil.current)) return;
    const frame = el.getBoundingClientRect();
    const area = el.parentElement ?? el;
    const obstacles = [...area.querySelectorAll<HTMLElement>('.computer-controls, .ai-usage-box, .graph-controls')].map((o) => {
      const r = o.getBoundingClientRect();
      return { left: r.left - frame.left, top: r.top - frame.top, right: r.right - frame.left, bottom: r.bottom - frame.top };
    });
    const heights = new Map([...el.querySelectorAll<HTMLElement>('[data-node]')].map((b) => [b.dataset.node!, b.offsetHeight]));
    const boxes = [...pos.entries()].map(([id, p]) => {
      const h = heights.get(id) || BOX_H;
      return { left: p.x, top: p.y, right: p.x + p.w, bottom: p.y + h };
    });
    const next = refit(shown, boxes, obstacles, size.w, size.h);
    if (next && (Math.abs(next.x - shown.x) > 0.01 || Math.abs(next.y - shown.y) > 0.01 || Math.abs(next.zoom - shown.zoom) > 1e-4)) setView(next, userView.current);
  });
  useEffect(() => {
    if (userView.current) return;
    setView(null, false);
    refitUntil.current = Date.now() + 1500;
  }, [size.w, size.h]);
  useEffect(() => {
    // Boxes measured within the 1.5 s get a last look once it has passed.
    const t = setTimeout(() => setLayoutRound((r) => r + 1), 1400);
    return () => clearTimeout(t);
  }, [boxKey]);
  const viewRef = useRef(view);
  viewRef.current = view;
  const fittedRef = useRef(fitted);
  fittedRef.current = fitted;
  // Ending a drag places the dragged app or tree box.
  const dropped = useRef<((id: string) => void) | null>(null);
  dropped.current = (id: string) => {
    const t = treeOf.get(id);
    if (t) place(id, t.label, t.kind);
    const a = g.appNodes.find((x) => x.id === id);
    if (a && a.kind === 'app' && !a.unrecorded) place(id, a.name, 'app');
  };
  const startBoxDrag = (id: string) => (e: ReactMouseEvent) => {
    if (e.button !== 0) return;
    const p = treeOf.get(id)?.at ?? pos.get(id);
    if (!p) return;
    boxDrag.current = { id, x: e.clientX, y: e.clientY, from: { x: p.x, y: p.y }, at: null };
  };
  useEffect(() => {
    const move = (e: MouseEvent) => {
      const d = boxDrag.current;
      if (!d) return;
      const dx = e.clientX - d.x;
      const dy = e.clientY - d.y;
      if (!d.at && Math.abs(dx) + Math.abs(dy) < 4) return;
      // The view holds still while a box moves, even when the fitted view would change.
      const v = viewRef.current ?? fittedRef.current;
      if (!viewRef.current) setView(v, false);
      d.at = { x: d.from.x + dx / v.zoom, y: d.from.y + dy / v.zoom };
      setDragged({ id: d.id, at: d.at });
    };
    const up = () => {
      const d = boxDrag.current;
      boxDrag.current = null;
      if (!d?.at) return;
      // The click that ends the drag is no click on the box or the canvas.
      swallowClick.current = true;
      setTimeout(() => {
        swallowClick.current = false;
      }, 0);
      savedPositions.save({ [d.id]: d.at });
      previous.delete(d.id);
      dropped.current?.(d.id);
      setDragged(null);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
    return () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
  }, [previous]);
  const clickBox = (id: string, placeAs?: { label: string; kind: string }) => (e: ReactMouseEvent) => {
    e.stopPropagation();
    if (swallowClick.current) return;
    if (placeAs) place(id, placeAs.label, placeAs.kind);
    mainViewStore.select(selected === id ? null : id);
  };

  const edgePath = (e: { id: string; source: string; target: string; resource: keyof typeof handleY; speed: number }, fromY: number) => {
    const from = pos.get(e.source);
    const to = pos.get(e.target);
    if (!from || !to) return null;
    return curve(from.x + from.w, from.y + BOX_H * fromY, to.x, to.y + BOX_H * handleY[e.resource]);
  };

  return (
    <div
      className={`graph-canvas${selected ? ' has-selection' : ''}${pan.current?.moved ? ' panning' : ''}${dragged ? ' dragging' : ''}`}
      ref={outer}
      onClick={() => {
        if (swallowClick.current) return;
        // The end of a pan is no click on the background.
        if (pan.current?.moved) {
          pan.current = null;
          return;
        }
        pan.current = null;
        mainViewStore.select(null);
      }}
      onMouseDown={(e) => {
        if (e.button !== 0 || (e.target as HTMLElement).closest('button, .graph-controls, .box')) return;
        pan.current = { x: e.clientX, y: e.clientY, from: shown, moved: false, ended: false };
      }}
      onMouseUp={() => {
        if (pan.current) pan.current.ended = true;
      }}
      onMouseLeave={() => {
        if (pan.current) pan.current.ended = true;
      }}
      onMouseMove={(e) => {
        const d = pan.current;
        if (!d || d.ended) return;
        const dx = e.clientX - d.x;
        const dy = e.clientY - d.y;
        if (!d.moved && Math.abs(dx) + Math.abs(dy) < 3) return;
        d.moved = true;
        setView({ ...d.from, x: d.from.x + dx, y: d.from.y + dy });
      }}
      onWheel={(e) => {
        const rect = outer.current?.getBoundingClientRect();
        setView(zoomAt(shown, e.deltaY < 0 ? 1.1 : 1 / 1.1, e.clientX - (rect?.left ?? 0), e.clientY - (rect?.top ?? 0)));
      }}
      onContextMenu={(e) => e.preventDefault()}
    >
      <PastBadge />
      <AiUsageBox snapshot={live} />
      <div className="graph-controls" onClick={(e) => e.stopPropagation()}>
        <button type="button" aria-label="Zoom in" title="Zoom in" disabled={shown.zoom >= ZOOM_MAX} onClick={() => zoomBy(1.2)}>
          +
        </button>
        <button type="button" aria-label="Zoom out" title="Zoom out" disabled={shown.zoom <= ZOOM_MIN} onClick={() => zoomBy(1 / 1.2)}>
          −
        </button>
        <button
          type="button"
          aria-label="Fit view"
          title="Fit view"
          onClick={() => {
            setView(null);
            refitUntil.current = Date.now() + 1500;
          }}
        >
          ⤢
        </button>
        <button
          type="button"
          title="Put every box back in its default place and forget placed and killed boxes"
          onClick={() => {
            savedPositions.clear();
            previous.clear();
            orders.clear();
            mainViewStore.clearPlaced();
            setView(null);
            refitUntil.current = Date.now() + 1500;
            setLayoutRound((r) => r + 1);
          }}
        >
          Reset layout
        </button>
        <button
          type="button"
          disabled={killed.length === 0}
          title={killed.length === 0 ? 'No exited processes on the graph' : 'Remove the boxes of processes that have exited'}
          onClick={() => mainViewStore.forgetPlaced(killed)}
        >
          Clean graph
        </button>
      </div>
      <div className="graph-inner" style={{ transform: `translate(${shown.x}px, ${shown.y}px) scale(${shown.zoom})` }}>
        <svg className="graph-edges" width={maxX - minX} height={maxY - minY} style={{ top: minY, left: minX }} viewBox={`${minX} ${minY} ${maxX - minX} ${maxY - minY}`}>
          {g.edges.map((e) => {
            const d = edgePath(e, 0.5);
            if (!d) return null;
            const hl = highlighted(e.source, e.target);
            const to = pos.get(e.target)!;
            const colour = e.warn ? 'var(--warn)' : resourceColour[e.resource]!;
            return (
              <g key={e.id}>
                <Pipe
                  id={e.id}
                  d={d}
                  colour={colour}
                  width={hl ? Math.max(1.5, e.width) : e.width}
                  opacity={selected === null ? 0.55 : hl ? 0.9 : 0.12}
                  dashed={e.dashed}
                  speed={moving.has(e.id) ? e.speed : 0}
                />
                {edgeLabelShown(e.label, e.share, hl) && (
                  <text className="pipe-label" x={to.x - 10} y={to.y + BOX_H * handleY[e.resource]} textAnchor="end" dominantBaseline="middle" fill={colour}>
                    {e.label}
                  </text>
                )}
              </g>
            );
          })}
          {cloud && <CloudLink box={cloud} from={pos.get(cloud.sourceId)} to={pos.get(cloud.id)} highlighted={selected === cloud.id || selected === cloud.sourceId} />}
          {treeEdges.map((e) => {
            const d = edgePath(e, handleY[e.resource]);
            if (d === null) return null;
            const hl = highlighted(e.source, e.target);
            return (
              <Pipe
                key={e.id}
                id={e.id}
                d={d}
                colour={resourceColour[e.resource]!}
                width={hl ? Math.max(1.5, e.width) : e.width}
                opacity={selected === null ? 0.55 : hl ? 0.9 : 0.12}
                dashed={e.dashed}
                speed={moving.has(e.id) ? e.speed : 0}
              />
            );
          })}
        </svg>
        {g.resources.map((r) => {
          const p = pos.get(r.id)!;
          return (
            <button
              key={r.id}
              type="button"
              data-node={r.id}
              className={`box res-box${r.available ? '' : ' unavailable'}${r.warn ? ' warn' : ''}${selected === r.id ? ' selected' : ''}`}
              style={{ left: p.x, top: p.y, width: RES_W, borderLeftColor: resourceColour[r.resource] }}
              onMouseDown={startBoxDrag(r.id)}
              onClick={clickBox(r.id)}
              onContextMenu={onSubjectMenu(menuFor(r.id))}
            >
              <div className="res-label">{r.label.toUpperCase()}</div>
              <div className={r.resource === 'gpu' ? 'res-value muted' : 'res-value'}>{r.resource === 'gpu' ? gpu.value : r.value}</div>
              {r.ratio !== null && <Meter ratio={r.ratio} warn={r.warn} />}
              <div className={r.resource === 'gpu' ? 'res-sub muted' : 'res-sub'}>{r.resource === 'gpu' ? gpu.sub : r.sub}</div>
              {r.note && <div className="res-note">{r.note}</div>}
              {r.resource === 'gpu' && <div className="res-note">Click to see which AI models fit</div>}
            </button>
          );
        })}
        {g.appNodes.map((a) => {
          const p = pos.get(a.id)!;
          const isPlaced = a.id in placedIds;
          const placeAs = a.kind === 'app' && !a.unrecorded ? { label: a.name, kind: 'app' } : undefined;
          return (
            <button
              key={a.id}
              type="button"
              data-node={a.id}
              className={`box app-box kind-${a.kind}${a.warn ? ' warn' : ''}${a.killed ? ' killed' : ''}${isPlaced ? ' placed' : ''}${selected?.split('/')[0] === a.id ? ' selected' : ''}`}
              style={{ left: p.x, top: p.y, width: APP_W }}
              onMouseDown={startBoxDrag(a.id)}
              onClick={clickBox(a.id, placeAs)}
              onContextMenu={onSubjectMenu(a.kind === 'app' && !a.killed ? menuFor(a.id) : null)}
            >
              <AppBoxBody node={a} placed={isPlaced} opened={hasChildren.has(a.id)} />
            </button>
          );
        })}
        {tree.map((t) => {
          const p = pos.get(t.id);
          if (!p) return null;
          const stats = boxStats(t);
          const warn = stats.cpuPercent >= thresholds.appCpuPercent;
          // A tab that shares a process shows an estimate.
          const approx = (text: string) => (t.tab?.estimated && text !== '' ? `≈${text}` : text);
          const sleeping = !!t.tab?.tab.sleeping;
          return (
            <button
              key={t.id}
              type="button"
              className={`box tree-box kind-${t.kind}${selected === t.id || selected?.startsWith(`${t.id}/`) ? ' selected' : ''}${warn ? ' warn' : ''}${t.killed ? ' killed' : ''}${t.id in placedIds ? ' placed' : ''}${sleeping ? ' sleeping' : ''}`}
              style={{ left: p.x, top: p.y, width: TREE_W }}
              data-node={t.id}
              onMouseDown={startBoxDrag(t.id)}
              onClick={clickBox(t.id, { label: t.label, kind: t.kind })}
              onContextMenu={onSubjectMenu(menuFor(t.id))}
            >
              <TreeFlags box={t} />
              <TreeBoxTitle id={t.id} label={t.label} kind={t.kind} placed={t.id in placedIds} killed={t.killed} count={t.count} site={t.tab ? t.tab.tab.site : null} pid={t.pid} />
              {!t.killed && (
                <Stats
                  cpu={approx(formatPercent(stats.cpuPercent))}
                  memory={approx(formatBytes(stats.memoryBytes))}
                  disk={approx(stats.diskBps >= 1 ? formatRate(stats.diskBps) : '')}
                  net={approx(stats.netBps >= 1 ? formatRate(stats.netBps) : '')}
                  warn={warn}
                />
              )}
            </button>
          );
        })}
        {cloud && (
          <button
            type="button"
            data-node={cloud.id}
            className={`box cloud-box${selected === cloud.id ? ' selected' : ''}`}
            title={cloud.title}
            style={{ left: pos.get(cloud.id)!.x, top: pos.get(cloud.id)!.y, width: CLOUD_W }}
            onMouseDown={startBoxDrag(cloud.id)}
            onClick={clickBox(cloud.id)}
          >
            <div className="box-title">
              <span className="box-name">Cloud AI</span>
              <span className="muted">this session</span>
            </div>
            {cloud.rows.map((r) => (
              <div key={r.label} className="cloud-row">
                <b>{r.label}</b> <span className="muted">{r.detail}</span>
              </div>
            ))}
          </button>
        )}
      </div>
    </div>
  );
}

// The dashed link from the program's own box to the cloud box, with the session's totals.
function CloudLink(props: { box: CloudBox; from: { x: number; y: number; w: number } | undefined; to: { x: number; y: number } | undefined; highlighted: boolean }) {
  const { from, to } = props;
  if (!from || !to) return null;
  const x1 = from.x + from.w;
  const y1 = from.y + BOX_H / 2;
  const x2 = to.x;
  const y2 = to.y + BOX_H / 2;
  return (
    <g className="cloud-link">
      <path d={curve(x1, y1, x2, y2)} stroke="var(--accent)" strokeWidth={2} strokeDasharray="6 4" strokeOpacity={props.highlighted ? 0.9 : 0.55} fill="none" />
      <text className="pipe-label" x={(x1 + x2) / 2} y={(y1 + y2) / 2 - 6} textAnchor="middle" fill="var(--accent)">
        {props.box.linkLabel}
      </text>
    </g>
  );
}

// A pipe's value is written beside its end when it is highlighted or carries 5 % or more.
export function edgeLabelShown(label: string, share: number, highlighted: boolean): boolean {
  return label !== '' && (highlighted || share >= 0.05);
}

// One pipe; a moving one is registered with the dash clock at its speed.
const Pipe = memo(function Pipe(props: { id: string; d: string; colour: string; width: number; opacity: number; dashed: boolean; speed: number }) {
  const ref = useRef<SVGPathElement>(null);
  const moving = props.speed > 0;
  // Registered while it moves; a new sample only changes its speed, so its dashes go on from
  // where they are instead of starting over.
  useEffect(() => {
    const el = ref.current;
    if (!el || !moving) return;
    return () => dashClock.unregister(el);
  }, [moving]);
  useEffect(() => {
    const el = ref.current;
    if (el && props.speed > 0) dashClock.register(el, props.speed);
  }, [props.speed]);
  return (
    <path
      ref={ref}
      data-edge={props.id}
      className={props.speed > 0 ? 'pipe moving' : 'pipe'}
      d={props.d}
      stroke={props.colour}
      strokeWidth={props.width}
      strokeOpacity={props.opacity}
      strokeDasharray={props.dashed ? '9.6 6.4' : undefined}
      strokeLinecap={props.dashed ? 'butt' : 'round'}
      fill="none"
    />
  );
});
