// This computer: the processes area (graph or list) with its floating controls, the detail
// panel of the selected box, and the history timeline under them.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { formatBytes, formatClock, formatPercent, formatRate, thresholds } from '../format';
import { AiUsageBox, GpuPanel, OLLAMA_NODE, OllamaPanel } from '../localai/OllamaPanels';
import { hardwareStore } from '../stores/hardware';
import { mainViewStore, type PanelFilter } from '../stores/mainView';
import { ResizeHandle } from '../widgets/PaneResizeHandle';
import { useStore } from '../stores/store';
import './computer.css';
import { buildChart } from './chart';
import { gpuFigures, type AppNode, type Edge, type Graph } from './graphModel';
import { frozenOrder, groupByName, orderRows, sumStats, type Row } from './grouping';
import {
  backToLive,
  chooseWindow,
  graphStore,
  moveCursor,
  retentionChoices,
  setRetention,
  snapshotStore,
  startTimeline,
  timelineStore,
  windowLength,
  windows,
  type WindowId,
} from './stores';
import { num, type AppRecord, type ProcessRecord, type Snapshot } from './types';
import { OWN_APP_ID, descriptionKey, trustOf } from './describe';
import { TrustBadges, WhatIsThis } from './WhatIsThis';

const TOP = 15;

function useShownSnapshot(): Snapshot | null {
  const live = useStore(snapshotStore, (s) => s.snapshot);
  const past = useStore(graphStore, (g) => g.past);
  const pastShown = useStore(graphStore, (g) => g.pastShown);
  return pastShown ? past : live;
}

function Meter(props: { ratio: number; warn?: boolean }) {
  const pct = Math.min(1, Math.max(0, props.ratio)) * 100;
  return (
    <div className={props.warn ? 'meter warn' : 'meter'}>
      <div className="meter-fill" style={{ width: `${pct}%` }} />
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Controls

function Controls() {
  const mode = useStore(mainViewStore, (v) => v.processesMode);
  const paused = useStore(mainViewStore, (v) => v.paused);
  const frozen = useStore(mainViewStore, (v) => v.frozen);
  return (
    <div className="computer-controls">
      <div className="segmented small" role="tablist" aria-label="Processes layout">
        {(['tree', 'list'] as const).map((m) => (
          <button key={m} type="button" role="tab" aria-selected={mode === m} className={mode === m ? 'active' : undefined} onClick={() => mainViewStore.setProcessesMode(m)}>
            {m === 'tree' ? 'Tree' : 'List'}
          </button>
        ))}
      </div>
      <label
        className="toggle"
        title={paused ? 'Paused: showing the last sample. Untick to see live values again.' : 'Stop the graph and list updating. Pipelines and history keep running.'}
      >
        <input type="checkbox" checked={paused} onChange={(e) => mainViewStore.setPaused(e.target.checked)} />
        {paused ? 'Paused' : 'Pause'}
      </label>
      <label className="toggle" title="Keep the current order so rows don't move while you click them. Values keep updating.">
        <input type="checkbox" checked={frozen} onChange={(e) => mainViewStore.setFrozen(e.target.checked)} />
        Freeze order
      </label>
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// List view

type Metric = 'cpu' | 'memory' | 'network';
const metricOf = (a: AppRecord, m: Metric) => (m === 'cpu' ? num(a.cpuPercent) : m === 'memory' ? a.memoryBytes : a.netRxBps + a.netTxBps);

function TopTable(props: { title: string; apps: AppRecord[]; all: AppRecord[]; metric: Metric; net: boolean }) {
  const frozen = useStore(mainViewStore, (v) => v.frozen);
  const stored = useRef<string[] | null>(null);
  const { rows, stored: next } = frozenOrder(stored.current, props.apps, frozen, false);
  stored.current = next;
  const shown = frozen ? rows.map((r) => props.all.find((a) => a.id === r.id) ?? r) : rows;
  const largest = Math.max(0, ...shown.map((a) => metricOf(a, props.metric)));
  return (
    <section className="top-table">
      <h3>{props.title}</h3>
      <table>
        <thead>
          <tr>
            <th>App</th>
            <th>CPU</th>
            <th>Memory</th>
            {props.net && <th>Net</th>}
            <th>Procs</th>
          </tr>
        </thead>
        <tbody>
          {shown.map((a) => {
            const cpu = num(a.cpuPercent);
            return (
              <tr key={a.id} className={a.isSelf ? 'self' : undefined} data-app={a.id}>
                <td>
                  <div className="app-cell">
                    <span className="app-name" title={a.name}>
                      {a.name}
                    </span>
                    {a.isSelf && <span className="badge-self">this app</span>}
                  </div>
                  <Meter ratio={largest > 0 ? metricOf(a, props.metric) / largest : 0} warn={props.metric === 'cpu' && cpu >= thresholds.appCpuPercent} />
                </td>
                <td className={cpu >= thresholds.appCpuPercent ? 'warn-text' : undefined}>{formatPercent(cpu)}</td>
                <td>{formatBytes(a.memoryBytes)}</td>
                {props.net && <td>{formatRate(a.netRxBps + a.netTxBps)}</td>}
                <td className="muted">{a.processCount}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </section>
  );
}

export function ListView(props: { snapshot: Snapshot }) {
  const s = props.snapshot;
  const usage = num(s.cpu.usagePercent);
  const memRatio = s.memory.totalBytes > 0 ? s.memory.usedBytes / s.memory.totalBytes : 0;
  const net = s.network.perApp.state === 'ok';
  const byMemory = [...s.apps].sort((a, b) => b.memoryBytes - a.memoryBytes);
  const byNet = [...s.apps].sort((a, b) => metricOf(b, 'network') - metricOf(a, 'network'));
  return (
    <div className="computer-list">
      <div className="totals">
        <div className={usage >= thresholds.totalCpuPercent ? 'card warn' : 'card'}>
          <div className="card-label">CPU</div>
          <div className="card-value">{formatPercent(usage)}</div>
          <Meter ratio={usage / 100} warn={usage >= thresholds.totalCpuPercent} />
          <div className="card-sub">
            {s.cpu.logicalCores} cores · {formatPercent(num(s.cpu.unattributedPercent))} system/unattributed
          </div>
        </div>
        <div className={memRatio >= thresholds.totalMemoryRatio ? 'card warn' : 'card'}>
          <div className="card-label">Memory</div>
          <div className="card-value">{formatBytes(s.memory.usedBytes)}</div>
          <Meter ratio={memRatio} warn={memRatio >= thresholds.totalMemoryRatio} />
          <div className="card-sub">
            of {formatBytes(s.memory.totalBytes)}
            {s.memory.swapUsedBytes > 0 ? ` · ${formatBytes(s.memory.swapUsedBytes)} swap` : ''}
          </div>
        </div>
        <div className="card">
          <div className="card-label">Processes</div>
          <div className="card-value">{s.processCount}</div>
          <div className="card-sub">{s.apps.length} apps</div>
        </div>
      </div>
      <div className="top-grid">
        <TopTable title={`Top ${TOP} by CPU`} apps={s.apps.slice(0, TOP)} all={s.apps} metric="cpu" net={net} />
        <TopTable title={`Top ${TOP} by memory`} apps={byMemory.slice(0, TOP)} all={s.apps} metric="memory" net={net} />
        {net ? (
          <TopTable title={`Top ${TOP} by network`} apps={byNet.slice(0, TOP)} all={s.apps} metric="network" net={net} />
        ) : (
          <p className="muted net-note">Per-app network not available on this OS yet.</p>
        )}
      </div>
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Graph view

const RES_X = 0;
const RES_ROW = 118;
const RES_W = 210;
const APP_X = 560;
const APP_ROW = 70;
const APP_W = 262;
const TREE_X = APP_X + APP_W + 350;
const TREE_W = 250;
const BOX_H = 56;
const resourceColour: Record<string, string> = { internet: 'var(--violet)', cpu: 'var(--cyan)', memory: 'var(--mint)', disk: 'var(--amber)' };
const handleY = { internet: 0.2, cpu: 0.4, memory: 0.6, disk: 0.8 } as const;

interface Placed {
  id: string;
  x: number;
  y: number;
  w: number;
}

function curve(x1: number, y1: number, x2: number, y2: number): string {
  const mid = (x1 + x2) / 2;
  return `M${x1},${y1} C${mid},${y1} ${mid},${y2} ${x2},${y2}`;
}

function TreeRows(props: { appNode: AppNode; processes: ProcessRecord[]; y: number; selected: string | null; frozen: boolean; orders: Map<string, string[]> }) {
  const rows = groupByName(props.appNode.id, props.processes);
  const order = orderRows(props.orders.get(props.appNode.id) ?? [], rows, props.frozen);
  props.orders.set(props.appNode.id, order);
  const byId = new Map(rows.map((r) => [r.id, r]));
  return (
    <>
      {order.map((id, i) => {
        const r = byId.get(id)!;
        return (
          <TreeBox key={id} row={r} x={TREE_X} y={props.y + i * APP_ROW} selected={props.selected === id} />
        );
      })}
    </>
  );
}

function TreeBox(props: { row: Row; x: number; y: number; selected: boolean }) {
  const r = props.row;
  const warn = r.stats.cpuPercent >= thresholds.appCpuPercent;
  return (
    <button
      type="button"
      className={`box tree-box${props.selected ? ' selected' : ''}${warn ? ' warn' : ''}`}
      style={{ left: props.x, top: props.y, width: TREE_W }}
      data-node={r.id}
      onClick={(e) => {
        e.stopPropagation();
        mainViewStore.select(props.selected ? null : r.id);
      }}
    >
      <div className="box-title">
        <span className="box-name" title={r.label}>
          {r.label}
        </span>
        {r.kind === 'group' ? <span className="muted">×{r.processes.length}</span> : <span className="muted">PID {r.process.pid}</span>}
        <RowBadges row={r} />
      </div>
      <Stats cpu={formatPercent(r.stats.cpuPercent)} memory={formatBytes(r.stats.memoryBytes)} disk={r.stats.diskBps >= 1 ? formatRate(r.stats.diskBps) : ''} net={r.stats.netBps >= 1 ? formatRate(r.stats.netBps) : ''} warn={warn} />
    </button>
  );
}

// The trust and critical badges of a group's or process's box.
function RowBadges(props: { row: Row }) {
  const r = props.row;
  const appId = r.id.slice(4, r.id.indexOf('/'));
  if (appId === OWN_APP_ID) return null;
  const processes = r.kind === 'group' ? r.processes : [r.process];
  const subject = { kind: r.kind, appId, label: r.label, pids: processes.map((p) => p.pid) };
  return <TrustBadges trust={trustOf(processes)} descKey={descriptionKey(subject, processes)} critical={processes.some((p) => p.critical)} />;
}

function Stats(props: { cpu: string; memory: string; disk: string; net: string; warn?: boolean }) {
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
}

function PastBadge() {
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
        <span className="accent">{formatClock(past.timestampMs)}</span>
        {' · 10 s average'}
        <span className="faint"> · process detail isn't recorded</span>
      </>
    );
  return <div className="past-badge">{body}</div>;
}

// The canvas's pan and zoom: the content's offset on screen and its zoom (0.3 to 2).
export type CanvasView = { x: number; y: number; zoom: number };
export const ZOOM_MIN = 0.3;
export const ZOOM_MAX = 2;
const POSITIONS_KEY = 'talvick.nodePositions.v1';

// Zooms by `factor` about the screen point (cx, cy), which stays over the same content point.
export function zoomAt(view: CanvasView, factor: number, cx: number, cy: number): CanvasView {
  const zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, view.zoom * factor));
  const k = zoom / view.zoom;
  return { x: cx - (cx - view.x) * k, y: cy - (cy - view.y) * k, zoom };
}

// The placed boxes whose app no longer runs: what "Clean graph" removes.
export function killedPlaced(placed: Record<string, unknown>, graph: Graph): string[] {
  const running = new Set(graph.appNodes.filter((n) => n.appId).map((n) => `app:${n.appId}`));
  return Object.keys(placed).filter((id) => !running.has(id.split('/')[0]!));
}

export function GraphView(props: { graph: Graph }) {
  const selected = useStore(mainViewStore, (v) => v.selectedNodeId);
  const frozen = useStore(mainViewStore, (v) => v.frozen);
  const processes = useStore(graphStore, (g) => g.processes);
  const pastShown = useStore(graphStore, (g) => g.pastShown);
  const live = useStore(snapshotStore, (s) => s.snapshot);
  const gpu = gpuFigures(useStore(hardwareStore, (h) => h.hardware));
  const orders = useRef(new Map<string, string[]>()).current;
  const outer = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ w: 1200, h: 800 });
  // None: the graph is fitted into the area; set once the user pans or zooms.
  const [view, setView] = useState<CanvasView | null>(null);
  const placedIds = useStore(mainViewStore, (v) => v.placed);
  const drag = useRef<{ x: number; y: number; from: CanvasView; moved: boolean; ended: boolean } | null>(null);
  // The canvas fits the graph into the area it is given, measured after every layout.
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

  const g = props.graph;
  const resY = (i: number) => i * RES_ROW - ((g.resources.length - 1) * RES_ROW) / 2;
  const appY = (row: number) => row * APP_ROW - (13 * APP_ROW) / 2 + RES_ROW / 2;
  const placed: Placed[] = [];
  g.resources.forEach((r, i) => placed.push({ id: r.id, x: RES_X, y: resY(i), w: RES_W }));
  g.appNodes.forEach((n) => placed.push({ id: n.id, x: APP_X, y: appY(n.row), w: APP_W }));
  const pos = new Map(placed.map((p) => [p.id, p]));
  const openApp = selected && !pastShown ? selected.split('/')[0]! : null;
  const openNode = openApp ? g.appNodes.find((n) => n.id === openApp && n.kind === 'app') : undefined;
  const openProcs = openNode?.appId ? processes[openNode.appId] ?? [] : [];
  const treeRows = openNode ? groupByName(openNode.id, openProcs) : [];
  const minY = Math.min(...placed.map((p) => p.y), openNode ? appY(openNode.row) : 0) - 60;
  const maxY = Math.max(...placed.map((p) => p.y + BOX_H), openNode ? appY(openNode.row) + treeRows.length * APP_ROW : 0) + 40;
  const maxX = openNode ? TREE_X + TREE_W + 20 : APP_X + APP_W + 20;
  const scale = Math.min(1, size.w / (maxX + 40), size.h / (maxY - minY));
  const fitted: CanvasView = { x: 20 * scale, y: -minY * scale, zoom: scale };
  const shown = view ?? fitted;
  const edges: Edge[] = g.edges;
  const treeTotals = sumStats(openProcs);
  const killed = killedPlaced(placedIds, g);
  const zoomBy = (factor: number) => setView(zoomAt(shown, factor, size.w / 2, size.h / 2));
  return (
    <div
      className={`graph-canvas${selected ? ' has-selection' : ''}${drag.current?.moved ? ' panning' : ''}`}
      ref={outer}
      onClick={() => {
        // The end of a pan is no click on the background.
        if (drag.current?.moved) {
          drag.current = null;
          return;
        }
        drag.current = null;
        mainViewStore.select(null);
      }}
      onMouseDown={(e) => {
        if (e.button !== 0 || (e.target as HTMLElement).closest('button, .graph-controls')) return;
        drag.current = { x: e.clientX, y: e.clientY, from: shown, moved: false, ended: false };
      }}
      onMouseUp={() => {
        if (drag.current) drag.current.ended = true;
      }}
      onMouseLeave={() => {
        if (drag.current) drag.current.ended = true;
      }}
      onMouseMove={(e) => {
        const d = drag.current;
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
        <button type="button" aria-label="Fit view" title="Fit view" onClick={() => setView(null)}>
          ⤢
        </button>
        <button
          type="button"
          title="Put every box back in its default place and forget placed and killed boxes"
          onClick={() => {
            try {
              localStorage.removeItem(POSITIONS_KEY);
            } catch {
              // storage unavailable: nothing was saved
            }
            mainViewStore.clearPlaced();
            setView(null);
          }}
        >
          Reset layout
        </button>
        <button
          type="button"
          disabled={killed.length === 0}
          title={killed.length === 0 ? 'No exited processes on the graph' : 'Remove the boxes of processes that have exited'}
          onClick={() => {
            const sel = selected;
            if (sel && killed.some((id) => sel === id || sel.startsWith(`${id}/`))) mainViewStore.select(null);
            mainViewStore.forgetPlaced(killed);
          }}
        >
          Clean graph
        </button>
      </div>
      <div className="graph-inner" style={{ transform: `translate(${shown.x}px, ${shown.y}px) scale(${shown.zoom})` }}>
        <svg className="graph-edges" width={maxX + 40} height={maxY - minY} style={{ top: minY }} viewBox={`0 ${minY} ${maxX + 40} ${maxY - minY}`}>
          {edges.map((e) => {
            const from = pos.get(e.source);
            const to = pos.get(e.target);
            if (!from || !to) return null;
            return (
              <path
                key={e.id}
                d={curve(from.x + from.w, from.y + BOX_H / 2, to.x, to.y + BOX_H * handleY[e.resource])}
                stroke={e.warn ? 'var(--warn)' : resourceColour[e.resource]}
                strokeWidth={e.width}
                strokeOpacity={0.55}
                strokeDasharray={e.dashed ? '6 10' : undefined}
                fill="none"
              />
            );
          })}
          {openNode &&
            treeRows.map((r, i) => {
              const from = pos.get(openNode.id)!;
              const share = treeTotals.cpuPercent > 0 ? r.stats.cpuPercent / treeTotals.cpuPercent : 0;
              return (
                <path
                  key={`cpu->${r.id}`}
                  d={curve(from.x + from.w, from.y + BOX_H * 0.4, TREE_X, appY(openNode.row) + i * APP_ROW + BOX_H * 0.4)}
                  stroke="var(--cyan)"
                  strokeWidth={Math.max(0.5, 1 + 11 * Math.sqrt(Math.min(1, share)))}
                  strokeOpacity={0.55}
                  strokeDasharray="6 10"
                  fill="none"
                />
              );
            })}
        </svg>
        {g.resources.map((r, i) => (
          <button
            key={r.id}
            type="button"
            data-node={r.id}
            className={`box res-box${r.available ? '' : ' unavailable'}${r.warn ? ' warn' : ''}${selected === r.id ? ' selected' : ''}`}
            style={{ left: RES_X, top: resY(i), width: RES_W, borderLeftColor: resourceColour[r.resource] }}
            onClick={(e) => {
              e.stopPropagation();
              mainViewStore.select(selected === r.id ? null : r.id);
            }}
          >
            <div className="res-label">{r.label.toUpperCase()}</div>
            <div className={r.resource === 'gpu' ? 'res-value muted' : 'res-value'}>{r.resource === 'gpu' ? gpu.value : r.value}</div>
            {r.ratio !== null && <Meter ratio={r.ratio} warn={r.warn} />}
            <div className={r.resource === 'gpu' ? 'res-sub muted' : 'res-sub'}>{r.resource === 'gpu' ? gpu.sub : r.sub}</div>
            {r.note && <div className="res-note">{r.note}</div>}
          </button>
        ))}
        {g.appNodes.map((n) => (
          <button
            key={n.id}
            type="button"
            data-node={n.id}
            className={`box app-box kind-${n.kind}${n.warn ? ' warn' : ''}${selected?.split('/')[0] === n.id ? ' selected' : ''}`}
            style={{ left: APP_X, top: appY(n.row), width: APP_W }}
            onClick={(e) => {
              e.stopPropagation();
              mainViewStore.select(selected === n.id ? null : n.id);
            }}
          >
            <div className="box-title">
              <span className={n.isSelf ? 'box-name accent' : 'box-name'} title={n.name}>
                {n.name}
              </span>
              {n.isSelf && <span className="badge-self">this app</span>}
              {n.kind === 'app' && !n.isSelf && <TrustBadges trust={n.trust ?? null} descKey={`app:${n.appId}`} critical={!!n.critical} />}
              {n.kind === 'app' && n.processCount > 1 && <span className="muted">{n.processCount} procs</span>}
            </div>
            <Stats cpu={n.cpu} memory={n.memory} disk={n.disk} net={n.net} warn={n.warn} />
          </button>
        ))}
        {openNode && (
          <TreeRows appNode={openNode} processes={openProcs} y={appY(openNode.row)} selected={selected} frozen={frozen} orders={orders} />
        )}
      </div>
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Detail panel

// The measures the panel's Show filters hide, by the names the panels give them.
const filterOf: Record<string, PanelFilter> = { CPU: 'cpu', Memory: 'memory', Disk: 'disk', Network: 'network' };

function ProcessTable(props: { processes: ProcessRecord[]; netOk?: boolean }) {
  const frozen = useStore(mainViewStore, (v) => v.frozen);
  const show = useStore(mainViewStore, (v) => v.panelFilters);
  const stored = useRef<string[] | null>(null);
  const sorted = [...props.processes]
    .sort((a, b) => num(b.cpuPercent) - num(a.cpuPercent) || b.memoryBytes - a.memoryBytes)
    .map((p) => ({ ...p, id: String(p.pid) }));
  const { rows, stored: next } = frozenOrder(stored.current, sorted, frozen, true);
  stored.current = next;
  const net = show.network && !!props.netOk;
  return (
    <section>
      <h4>Processes</h4>
      <table className="proc-table">
        <thead>
          <tr>
            <th>Name</th>
            {show.cpu && <th>CPU</th>}
            {show.memory && <th>Memory</th>}
            {show.disk && <th>Disk</th>}
            {net && <th>Net</th>}
          </tr>
        </thead>
        <tbody>
          {rows.map((p) => {
            const disk = p.diskReadBps + p.diskWriteBps;
            const traffic = p.netRxBps + p.netTxBps;
            const cpu = num(p.cpuPercent);
            return (
              <tr key={p.pid} title={`PID ${p.pid}${p.exe ? ` · ${p.exe}` : ''}`} data-pid={p.pid}>
                <td>{p.name}</td>
                {show.cpu && <td className={cpu >= thresholds.appCpuPercent ? 'warn-text' : undefined}>{formatPercent(cpu)}</td>}
                {show.memory && <td>{formatBytes(p.memoryBytes)}</td>}
                {show.disk && <td>{disk >= 1 ? formatRate(disk) : '—'}</td>}
                {net && <td>{traffic >= 1 ? formatRate(traffic) : '—'}</td>}
              </tr>
            );
          })}
        </tbody>
      </table>
    </section>
  );
}

function Summary(props: { entries: [string, string, boolean?][] }) {
  const show = useStore(mainViewStore, (v) => v.panelFilters);
  return (
    <dl className="summary">
      {props.entries.filter(([k]) => !(k in filterOf) || show[filterOf[k]!]).map(([k, v, warn]) => (
        <div key={k}>
          <dt>{k}</dt>
          <dd className={warn ? 'warn-text' : undefined}>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

function DetailContent(props: { id: string; snapshot: Snapshot; graph: Graph | null; past: boolean }) {
  const processes = useStore(graphStore, (g) => g.processes);
  const { id, snapshot: s } = props;
  const netOk = s.network.perApp.state === 'ok';
  if (id === 'res:cpu')
    return (
      <>
        <h3>CPU</h3>
        <Summary entries={[['In use', formatPercent(num(s.cpu.usagePercent))], ['Cores', String(s.cpu.logicalCores)]]} />
      </>
    );
  if (id === 'res:memory')
    return (
      <>
        <h3>Memory</h3>
        <Summary entries={[['Used', formatBytes(s.memory.usedBytes)], ['Free', formatBytes(Math.max(0, s.memory.totalBytes - s.memory.usedBytes))]]} />
      </>
    );
  if (id === 'res:disk')
    return (
      <>
        <h3>Disk</h3>
        <Summary entries={[['Reading', formatRate(s.disk.readBps)], ['Writing', formatRate(s.disk.writeBps)]]} />
      </>
    );
  if (id === 'res:internet')
    return (
      <>
        <h3>Internet</h3>
        <Summary entries={[['Download', formatRate(s.network.rxBps)], ['Upload', formatRate(s.network.txBps)]]} />
        <p className="muted">Totals come from your network adapters. Local traffic, VPN tunnels and virtual adapters are left out so nothing is counted twice.</p>
        <h4>Per-app network</h4>
        <p>{s.network.perApp.state === 'ok' ? 'Available. Each app\u2019s pipe from Internet shows its traffic.' : 'reason' in s.network.perApp ? `${s.network.perApp.reason}.` : ''}</p>
      </>
    );
  if (id === 'res:gpu') return <GpuPanel />;
  if (id === OLLAMA_NODE) return <OllamaPanel snapshot={s} />;
  if (id === 'bucket:system')
    return (
      <>
        <h3>System</h3>
        <Summary entries={[['CPU', formatPercent(props.graph?.totals.unattributedCpuPercent ?? 0)]]} />
        <p className="muted">
          CPU time that can't be traced to a specific app: the operating system kernel, processes owned by other users or the system (which need administrator rights to inspect), and processes that started and exited between two samples.
        </p>
      </>
    );
  if (id === 'bucket:other') {
    const others = props.graph?.otherApps ?? [];
    const unlisted = props.graph?.otherUnlisted ?? 0;
    return (
      <>
        <h3>Other apps</h3>
        <p className="muted">
          {others.length + unlisted} smaller apps grouped together. Click one to see its processes.
          {unlisted > 0 ? ` At this past moment, ${unlisted} of them were only recorded as a total, so they aren't listed.` : ''}
        </p>
        <h4>Heaviest first</h4>
        <table className="proc-table">
          <tbody>
            {others.slice(0, 50).map((a) => (
              <tr key={a.id} onClick={() => mainViewStore.select(`app:${a.id}`)} className="clickable">
                <td>{a.name}</td>
                <td>{formatPercent(a.cpuPercent)}</td>
                <td>{formatBytes(a.memoryBytes)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        {others.length > 50 && <p className="muted">Showing the top 50. Use the List view for everything.</p>}
      </>
    );
  }
  if (id.includes('/')) {
    if (props.past)
      return (
        <>
          <h3>Process group</h3>
          <p className="muted">History keeps app totals, not individual processes. Go back to live to see them.</p>
        </>
      );
    const appId = id.slice(4, id.indexOf('/'));
    const rows = groupByName(`app:${appId}`, processes[appId] ?? []);
    const findRow = (list: Row[]): Row | undefined => {
      for (const r of list) {
        if (r.id === id) return r;
        if (r.kind === 'group' && id.startsWith(`${r.id}/`)) return findRow(groupByName(r.id, r.processes, r.depth));
      }
      return undefined;
    };
    const row = findRow(rows);
    if (!row)
      return (
        <>
          <h3>Not shown</h3>
          <span className="badge-killed">Killed</span>
          <p className="muted">This is no longer running.</p>
        </>
      );
    const ownApp = appId === OWN_APP_ID || !!s.apps.find((a) => a.id === appId)?.isSelf;
    if (row.kind === 'group')
      return (
        <>
          <h3>
            {row.label} <span className="muted">×{row.processes.length}</span>
          </h3>
          <WhatIsThis subject={{ kind: 'group', appId, label: row.label, pids: row.processes.map((x) => x.pid) }} processes={row.processes} ownApp={ownApp} past={props.past} />
          <Summary entries={[['CPU', formatPercent(row.stats.cpuPercent)], ['Memory', formatBytes(row.stats.memoryBytes)], ['Processes', String(row.processes.length)]]} />
          <ProcessTable processes={row.processes} netOk={netOk} />
        </>
      );
    const p = row.process;
    return (
      <>
        <h3>{p.name}</h3>
        <WhatIsThis subject={{ kind: 'process', appId, label: p.name, pids: [p.pid] }} processes={[p]} ownApp={ownApp} past={props.past} />
        <Summary
          entries={[
            ['PID', String(p.pid)],
            ['Parent PID', p.parentPid === null ? '—' : String(p.parentPid)],
            ['Executable', p.exe ?? 'Not readable'],
            ['CPU', formatPercent(num(p.cpuPercent))],
            ['Memory', formatBytes(p.memoryBytes)],
            ['Disk', `read ${formatRate(p.diskReadBps)} · write ${formatRate(p.diskWriteBps)}`],
            ['Network', netOk ? `↓ ${formatRate(p.netRxBps)} · ↑ ${formatRate(p.netTxBps)}` : 'Not available on this OS yet'],
          ]}
        />
      </>
    );
  }
  if (id.startsWith('app:')) {
    const appId = id.slice(4);
    const app = s.apps.find((a) => a.id === appId);
    if (!app)
      return props.past ? (
        <>
          <h3>{appId}</h3>
          <p className="muted">History keeps the 20 heaviest apps of each moment and adds the rest to Other. This app wasn't among them then, or wasn't running.</p>
        </>
      ) : (
        <>
          <h3>{appId}</h3>
          <span className="badge-killed">Killed</span>
          <p className="muted">This is no longer running.</p>
        </>
      );
    const procs = props.past ? undefined : processes[appId];
    const stats = procs
      ? sumStats(procs)
      : { cpuPercent: num(app.cpuPercent), memoryBytes: app.memoryBytes, diskBps: app.diskReadBps + app.diskWriteBps, netBps: app.netRxBps + app.netTxBps };
    return (
      <>
        <h3>
          {app.name} {app.isSelf && <span className="badge-self">this app</span>}
        </h3>
        {procs && <WhatIsThis subject={{ kind: 'app', appId, label: app.name, pids: [] }} processes={procs} ownApp={app.isSelf || appId === OWN_APP_ID} past={props.past} />}
        <Summary
          entries={[
            ['CPU', formatPercent(stats.cpuPercent), stats.cpuPercent >= thresholds.appCpuPercent],
            ['Memory', formatBytes(stats.memoryBytes)],
            ['Disk', formatRate(stats.diskBps)],
            ['Network', netOk ? formatRate(stats.netBps) : 'n/a'],
            ['Processes', String(app.processCount)],
          ]}
        />
        {props.past ? (
          <p className="muted">History keeps app totals (10 s averages), not individual processes. Go back to live to see this app's processes.</p>
        ) : procs ? (
          <ProcessTable processes={procs} netOk={netOk} />
        ) : (
          <p className="muted">Loading processes…</p>
        )}
      </>
    );
  }
  return null;
}

export function DetailPanel(props: { snapshot: Snapshot }) {
  const id = useStore(mainViewStore, (v) => v.selectedNodeId);
  const graph = useStore(graphStore, (g) => g.graph);
  const past = useStore(timelineStore, (t) => t.cursorMs !== null);
  const width = useStore(mainViewStore, (v) => v.panelWidth);
  const show = useStore(mainViewStore, (v) => v.panelFilters);
  if (!id) return null;
  return (
    <aside className="detail-panel" aria-label="Details" style={{ width }}>
      <ResizeHandle edge="left" className="panel-resize" width={width} first={380} setWidth={mainViewStore.setPanelWidth} />
      <button type="button" className="close" aria-label="Close" onClick={() => mainViewStore.select(null)}>
        ×
      </button>
      {id !== 'res:gpu' && id !== 'ai:cloud' && (
        <div className="panel-filters" role="group" aria-label="Show in panel">
          <span className="muted">Show</span>
          {(
            [
              ['cpu', 'CPU'],
              ['memory', 'Memory'],
              ['disk', 'Disk'],
              ['network', 'Network'],
            ] as [PanelFilter, string][]
          ).map(([key, label]) => (
            <label key={key}>
              <input type="checkbox" checked={show[key]} onChange={(e) => mainViewStore.setPanelFilter(key, e.target.checked)} /> {label}
            </label>
          ))}
        </div>
      )}
      <DetailContent key={id} id={id} snapshot={props.snapshot} graph={graph} past={past} />
    </aside>
  );
}

// ---------------------------------------------------------------------------------------------
// History timeline

export function Timeline() {
  useEffect(() => startTimeline(), []);
  const t = useStore(timelineStore, (x) => x);
  const start = t.endMs - windowLength(t.windowId);
  const chart = useMemo(() => buildChart(t.timeline, t.background, start, t.endMs, t.info?.rowIntervalMs ?? 10_000), [t.timeline, t.background, start, t.endMs, t.info?.rowIntervalMs]);
  const past = t.cursorMs !== null;
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape' && past) backToLive();
  };
  useEffect(() => {
    if (!past) return;
    const h = (e: globalThis.KeyboardEvent) => {
      if (e.key === 'Escape') backToLive();
    };
    window.addEventListener('keydown', h);
    return () => window.removeEventListener('keydown', h);
  }, [past]);
  if (t.info && !t.info.available)
    return (
      <footer className="timeline unavailable">
        <strong>History unavailable</strong> <span className="muted">{t.info.error ?? 'The history database couldn\u2019t be opened.'}</span>
      </footer>
    );
  const days = t.info?.retentionDays ?? 7;
  const release = (value: number) => {
    if (value >= t.endMs) backToLive();
  };
  return (
    <footer className={past ? 'timeline looking' : 'timeline'} aria-label="History" onKeyDown={onKey}>
      <button type="button" className={past ? 'live-button' : 'live-button on'} disabled={!past} title={past ? 'Back to live (Esc)' : 'Showing live data'} onClick={backToLive}>
        <span className="dot" /> Live
      </button>
      <div className="segmented small" role="tablist" aria-label="Timeline range">
        {windows.map((w) => (
          <button key={w.id} type="button" role="tab" aria-selected={t.windowId === w.id} className={t.windowId === w.id ? 'active' : undefined} onClick={() => chooseWindow(w.id as WindowId)}>
            {w.label}
          </button>
        ))}
      </div>
      <div className="track">
        <svg className="chart" viewBox="0 0 1000 40" preserveAspectRatio="none">
          {chart.bands.map((b, i) => (
            <rect key={i} x={b.x} y={0} width={b.width} height={40} className="band">
              <title>This computer wasn't on screen, so it was paused</title>
            </rect>
          ))}
          <path className="cpu-area" d={chart.cpu} vectorEffect="non-scaling-stroke" />
          <path className="mem-line" d={chart.memory} vectorEffect="non-scaling-stroke" />
        </svg>
        {chart.bands
          .filter((b) => b.label)
          .map((b, i) => (
            <span key={i} className="band-label" style={{ left: `${(b.x + b.width / 2) / 10}%` }}>
              Paused
            </span>
          ))}
        {chart.empty && <div className="chart-empty">Nothing recorded in this range yet</div>}
        {past && <div className="cursor-line" style={{ left: `${((t.cursorMs! - start) / Math.max(1, t.endMs - start)) * 100}%` }} />}
        <input
          type="range"
          aria-label="Time"
          min={Math.round(start)}
          max={Math.round(t.endMs)}
          step={1000}
          value={Math.round(t.cursorMs ?? t.endMs)}
          aria-valuetext={past ? formatClock(t.cursorMs!) : 'Live'}
          onChange={(e) => moveCursor(Number(e.target.value))}
          onPointerUp={(e) => release(Number((e.target as HTMLInputElement).value))}
          onKeyUp={(e) => release(Number((e.target as HTMLInputElement).value))}
        />
        <div className="axis">
          <span>{formatClock(start)}</span>
          <span className="legend">
            <span className="key cpu" /> CPU <span className="key mem" /> Memory
          </span>
          <span>{past ? formatClock(t.endMs) : 'now'}</span>
        </div>
      </div>
      <div className="readout" aria-live="polite">
        {past ? (
          <>
            <div>{formatClock(t.cursorMs!)}</div>
            <div className="muted">{t.noData ? 'Nothing recorded then' : `${Math.round((t.endMs - t.cursorMs!) / 1000)} s before`}</div>
          </>
        ) : (
          <>
            <div>Live</div>
            <div className="muted">{t.info?.startMs ? `recorded since ${formatClock(t.info.startMs)}` : 'recording…'}</div>
          </>
        )}
      </div>
      <label
        className="keep"
        title={`History is stored only on this computer${t.info?.sizeBytes ? `: ${formatBytes(t.info.sizeBytes)} now.` : '.'} Older moments are deleted automatically.`}
      >
        Keep
        <select value={days} onChange={(e) => setRetention(Number(e.target.value))}>
          {[...new Set([...retentionChoices, days])].sort((a, b) => a - b).map((d) => (
            <option key={d} value={d}>
              {d === 1 ? '1 day' : `${d} days`}
            </option>
          ))}
        </select>
      </label>
      {t.error && (
        <span className="history-error" title={t.error}>
          History error
        </span>
      )}
    </footer>
  );
}

// ---------------------------------------------------------------------------------------------
// The workspace

export function ComputerWorkspace() {
  const snapshot = useShownSnapshot();
  const live = useStore(snapshotStore, (s) => s.snapshot);
  const graph = useStore(graphStore, (g) => g.graph);
  const mode = useStore(mainViewStore, (v) => v.processesMode);
  const cursor = useStore(timelineStore, (t) => t.cursorMs);
  const noData = useStore(timelineStore, (t) => t.noData);
  if (!live) return <div className="collecting">Collecting the first sample…</div>;
  return (
    <div className="computer">
      <div className="computer-main">
        <div className="processes-area">
          <Controls />
          {mode === 'tree' ? (
            graph && <GraphView graph={graph} />
          ) : snapshot ? (
            <ListView snapshot={snapshot} />
          ) : (
            <div className="collecting">{cursor !== null && noData ? 'Nothing was recorded at this moment.' : 'Loading…'}</div>
          )}
        </div>
        {snapshot && <DetailPanel snapshot={snapshot} />}
      </div>
      <Timeline />
    </div>
  );
}
