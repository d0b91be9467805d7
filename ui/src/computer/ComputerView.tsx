// This computer: the processes area (graph or list) with its floating controls, the detail
// panel of the selected box, and the history timeline under them.

import { memo, useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { formatBytes, formatClock, formatPercent, formatRate, thresholds } from '../format';
import { GpuPanel, OLLAMA_NODE, OllamaPanel } from '../localai/OllamaPanels';
import { CloudPanel } from '../localai/CloudPieces';
import { dialogsStore } from '../stores/dialogs';
import { mainViewStore, type PanelFilter } from '../stores/mainView';
import { ResizeHandle } from '../widgets/PaneResizeHandle';
import { useStore } from '../stores/store';
import './computer.css';
import { buildChart } from './chart';
import { placedItem, type Graph, type SmoothApp } from './graphModel';
import { TalkingTo } from './TalkingTo';
import { isBrowserApp, TabsSection } from './BrowserTabs';
import { childRows, findRow, frozenOrder, groupProcesses, sumStats } from './grouping';
import { TabPanel, TabsGroupPanel } from './TabPanels';
import { GraphView, KeepExpanded, Meter, Padlock } from './GraphView';
import { MakePipeline, onSubjectMenu, PipelineMenu, QuietSuggestions, WatchedBadge } from './PipelineMenu';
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
import { num, type AppRecord, type PerAppNet, type ProcessRecord, type Snapshot } from './types';
import { NetHelperBox } from './NetHelperBox';

import { OWN_APP_ID } from './describe';
import { WhatIsThis } from './WhatIsThis';
import { KillSection, KillSheet } from '../actions/ActionViews';

export { GraphView, killedPlaced, zoomAt, ZOOM_MAX, ZOOM_MIN, type CanvasView } from './GraphView';

const TOP = 15;
const OTHER_SHOWN = 50;

function useShownSnapshot(): Snapshot | null {
  const live = useStore(snapshotStore, (s) => s.snapshot);
  const past = useStore(graphStore, (g) => g.past);
  const pastShown = useStore(graphStore, (g) => g.pastShown);
  return pastShown ? past : live;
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
            const warn = cpu >= thresholds.appCpuPercent;
            return (
              <TopRow
                key={a.id}
                id={a.id}
                name={a.name}
                isSelf={a.isSelf}
                // To a thousandth of the meter (under a pixel): a figure that moves a little
                // leaves the row as it is.
                ratio={largest > 0 ? Math.round((metricOf(a, props.metric) / largest) * 1000) / 1000 : 0}
                meterWarn={props.metric === 'cpu' && warn}
                warn={warn}
                cpu={formatPercent(cpu)}
                memory={formatBytes(a.memoryBytes)}
                net={props.net ? formatRate(a.netRxBps + a.netTxBps) : null}
                processes={a.processCount}
              />
            );
          })}
        </tbody>
      </table>
    </section>
  );
}

// One app's row, by the texts it shows: a sample that leaves them as they were leaves the row be.
const TopRow = memo(function TopRow(props: {
  id: string;
  name: string;
  isSelf: boolean;
  ratio: number;
  meterWarn: boolean;
  warn: boolean;
  cpu: string;
  memory: string;
  net: string | null;
  processes: number;
}) {
  return (
    <tr className={props.isSelf ? 'self' : undefined} data-app={props.id} onContextMenu={onSubjectMenu(props.isSelf ? null : { kind: 'app', app: props.name })}>
      <td>
        <div className="app-cell">
          <span className="app-name" title={props.name}>
            {props.name}
          </span>
          {props.isSelf ? <span className="badge-self">this app</span> : <WatchedBadge app={props.name} />}
        </div>
        <Meter ratio={props.ratio} warn={props.meterWarn} />
      </td>
      <td className={props.warn ? 'warn-text' : undefined}>{props.cpu}</td>
      <td>{props.memory}</td>
      {props.net !== null && <td>{props.net}</td>}
      <td className="muted">{props.processes}</td>
    </tr>
  );
});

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
          <NetNote perApp={s.network.perApp} />
        )}
      </div>
    </div>
  );
}

// In the place of the network table: why there is none, and where to turn it on when it can be.
function NetNote({ perApp }: { perApp: PerAppNet }) {
  if (perApp.state === 'helperRequired')
    return (
      <p className="muted net-note">
        Per-app network needs the Talvick helper.{' '}
        <button type="button" className="link" onClick={() => mainViewStore.select('res:internet')}>
          Set it up in Internet
        </button>
      </p>
    );
  if (perApp.state === 'error') return <p className="muted net-note">Per-app network unavailable</p>;
  return <p className="muted net-note">Per-app network not available on this OS yet.</p>;
}

// What a process panel shows for its traffic without per-app network: here the counts can come,
// once the helper is set up.
export function missingNetText(perApp: PerAppNet): string {
  return perApp.state === 'helperRequired' ? 'Needs the Talvick helper (set it up in Internet)' : 'Not available on this OS yet';
}

function PerAppNetState({ perApp }: { perApp: PerAppNet }) {
  if (perApp.state === 'ok') return <p>Available. Each app’s pipe from Internet shows its traffic.</p>;
  if (perApp.state === 'helperRequired') return <p>Without the helper, each app's panel lists its TCP connections, without amounts.</p>;
  if (perApp.state === 'error') return <p className="warn-text">Temporarily unavailable: {perApp.message}</p>;
  return <p>{'reason' in perApp ? `${perApp.reason}.` : ''}</p>;
}

// ---------------------------------------------------------------------------------------------
// Detail panel

// The measures the panel's Show filters hide, by the names the panels give them.
const filterOf: Record<string, PanelFilter> = { CPU: 'cpu', Memory: 'memory', Disk: 'disk', Network: 'network' };

// One process's row, by its texts (null: the column is hidden).
const ProcessRow = memo(function ProcessRow(props: {
  pid: number;
  exe: string | null;
  name: string;
  // Another row has the same name: the id tells them apart.
  twin: boolean;
  warn: boolean;
  cpu: string | null;
  memory: string | null;
  disk: string | null;
  net: string | null;
}) {
  return (
    <tr title={`PID ${props.pid}${props.exe ? ` · ${props.exe}` : ''}`} data-pid={props.pid}>
      <td>
        {props.name}
        {props.twin && <span className="muted pid"> PID {props.pid}</span>}
      </td>
      {props.cpu !== null && <td className={props.warn ? 'warn-text' : undefined}>{props.cpu}</td>}
      {props.memory !== null && <td>{props.memory}</td>}
      {props.disk !== null && <td>{props.disk}</td>}
      {props.net !== null && <td>{props.net}</td>}
    </tr>
  );
});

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
  const named = new Map<string, number>();
  for (const p of rows) named.set(p.name, (named.get(p.name) ?? 0) + 1);
  return (
    <section>
      <h4>
        Processes <FreezeToggle />
      </h4>
      <table className="proc-table">
        <MeasureHeads first="Name" net={net} />
        <tbody>
          {rows.map((p) => {
            const disk = p.diskReadBps + p.diskWriteBps;
            const traffic = p.netRxBps + p.netTxBps;
            const cpu = num(p.cpuPercent);
            return (
              <ProcessRow
                key={p.pid}
                pid={p.pid}
                exe={p.exe}
                name={p.name}
                twin={(named.get(p.name) ?? 0) > 1}
                warn={cpu >= thresholds.appCpuPercent}
                cpu={show.cpu ? formatPercent(cpu) : null}
                memory={show.memory ? formatBytes(p.memoryBytes) : null}
                disk={show.disk ? (disk >= 1 ? formatRate(disk) : '—') : null}
                net={net ? (traffic >= 1 ? formatRate(traffic) : '—') : null}
              />
            );
          })}
        </tbody>
      </table>
    </section>
  );
}

// The head of a panel table: the first column, then the measures the Show filters leave.
function MeasureHeads(props: { first: string; net: boolean }) {
  const show = useStore(mainViewStore, (v) => v.panelFilters);
  return (
    <thead>
      <tr>
        <th>{props.first}</th>
        {show.cpu && <th>CPU</th>}
        {show.memory && <th>Memory</th>}
        {show.disk && <th>Disk</th>}
        {props.net && <th>Net</th>}
      </tr>
    </thead>
  );
}

function FreezeToggle() {
  const frozen = useStore(mainViewStore, (v) => v.frozen);
  return (
    <label className="toggle" title="Keep the current order so rows don't move while you click them. Values keep updating.">
      <input type="checkbox" checked={frozen} onChange={(e) => mainViewStore.setFrozen(e.target.checked)} /> Freeze order
    </label>
  );
}

// The smaller apps, heaviest first. Rows hold still while the pointer is over the table, so the
// row under it when pressed is the one that opens, as with Freeze order.
function OtherApps(props: { apps: SmoothApp[]; unlisted: number; netOk: boolean }) {
  const frozen = useStore(mainViewStore, (v) => v.frozen);
  const show = useStore(mainViewStore, (v) => v.panelFilters);
  const [pointed, setPointed] = useState(false);
  const stored = useRef<string[] | null>(null);
  const { rows, stored: next } = frozenOrder(stored.current, props.apps.slice(0, OTHER_SHOWN), frozen || pointed, false);
  stored.current = next;
  const shown = rows.map((r) => props.apps.find((a) => a.id === r.id) ?? r);
  const net = show.network && props.netOk;
  return (
    <>
      <h3>Other apps</h3>
      <p className="muted">
        {props.apps.length + props.unlisted} smaller apps grouped together. Click one to see its processes.
        {props.unlisted > 0 ? ` At this past moment, ${props.unlisted} of them were only recorded as a total, so they aren't listed.` : ''}
      </p>
      <h4>
        Heaviest first <FreezeToggle />
      </h4>
      <table className="proc-table other-apps" onPointerEnter={() => setPointed(true)} onPointerLeave={() => setPointed(false)}>
        <MeasureHeads first="App" net={net} />
        <tbody>
          {shown.map((a) => (
            <tr key={a.id} data-app={a.id} onClick={() => mainViewStore.select(`app:${a.id}`)} className="clickable">
              <td>{a.name}</td>
              {show.cpu && <td>{formatPercent(a.cpuPercent)}</td>}
              {show.memory && <td>{formatBytes(a.memoryBytes)}</td>}
              {show.disk && <td>{a.diskBps >= 1 ? formatRate(a.diskBps) : '—'}</td>}
              {net && <td>{a.netBps >= 1 ? formatRate(a.netBps) : '—'}</td>}
            </tr>
          ))}
        </tbody>
      </table>
      {props.apps.length > OTHER_SHOWN && <p className="muted">Showing the top {OTHER_SHOWN}. Use the List view for everything.</p>}
    </>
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
  const placed = useStore(mainViewStore, (v) => v.placed);
  const { id, snapshot: s } = props;
  const netOk = s.network.perApp.state === 'ok';
  if (id === 'res:cpu')
    return (
      <>
        <h3>CPU</h3>
        <Summary entries={[['In use', formatPercent(num(s.cpu.usagePercent))], ['Cores', String(s.cpu.logicalCores)]]} />
        {!props.past && <MakePipeline subject={{ kind: 'cpu' }} />}
      </>
    );
  if (id === 'res:memory')
    return (
      <>
        <h3>Memory</h3>
        <Summary entries={[['Used', formatBytes(s.memory.usedBytes)], ['Free', formatBytes(Math.max(0, s.memory.totalBytes - s.memory.usedBytes))]]} />
        {!props.past && <MakePipeline subject={{ kind: 'memory' }} />}
      </>
    );
  if (id === 'res:disk')
    return (
      <>
        <h3>Disk</h3>
        <Summary entries={[['Reading', formatRate(s.disk.readBps)], ['Writing', formatRate(s.disk.writeBps)]]} />
        {!props.past && <MakePipeline subject={{ kind: 'disk' }} />}
      </>
    );
  if (id === 'res:internet')
    return (
      <>
        <h3>Internet</h3>
        <Summary entries={[['Download', formatRate(s.network.rxBps)], ['Upload', formatRate(s.network.txBps)]]} />
        {!props.past && <MakePipeline subject={{ kind: 'network' }} />}
        <p className="muted">Totals come from your network adapters. Local traffic, VPN tunnels and virtual adapters are left out so nothing is counted twice.</p>
        <h4>Per-app network</h4>
        <PerAppNetState perApp={s.network.perApp} />
        {!props.past && <NetHelperBox />}
      </>
    );
  if (id === 'res:gpu') return <GpuPanel />;
  if (id === 'ai:cloud') return <CloudPanel />;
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
  if (id === 'bucket:other') return <OtherApps apps={props.graph?.otherApps ?? []} unlisted={props.graph?.otherUnlisted ?? 0} netOk={netOk} />;
  if (id.includes('/')) {
    const placedAs = placed[id] !== undefined ? placedItem(placed[id]).label : null;
    if (props.past) return <Fallback id={id} title={placedAs ?? 'Process group'} past />;
    const appId = id.slice(4, id.indexOf('/'));
    const row = findRow(groupProcesses(`app:${appId}`, processes[appId] ?? [], s.tabs?.[appId] ?? []), id);
    if (!row) return <Fallback id={id} title={placedAs ?? 'Not shown'} />;
    if (row.kind === 'tabs')
      return (
        <>
          <PanelHead id={id}>
            Tabs <span className="muted">×{row.rows.length}</span>
          </PanelHead>
          <TabsGroupPanel row={row} shown={childRows(row).filter((r) => r.kind === 'tab')} />
        </>
      );
    if (row.kind === 'tab') return <TabPanel row={row} head={<PanelHead id={id}>{row.label}</PanelHead>} />;
    const ownApp = appId === OWN_APP_ID || !!s.apps.find((a) => a.id === appId)?.isSelf;
    if (row.kind === 'group')
      return (
        <>
          <PanelHead id={id}>
            {row.label} <span className="muted">×{row.processes.length}</span>
          </PanelHead>
          <WhatIsThis subject={{ kind: 'group', appId, label: row.label, pids: row.processes.map((x) => x.pid) }} processes={row.processes} ownApp={ownApp} past={props.past} />
          <Summary entries={statEntries(row.stats, netOk, row.processes.length)} />
          <ProcessTable processes={row.processes} netOk={netOk} />
          {!props.past && !ownApp && <KillSection subject={{ appId, label: row.label, pids: row.processes.map((x) => x.pid) }} app={false} />}
        </>
      );
    const p = row.process;
    return (
      <>
        <PanelHead id={id}>{p.name}</PanelHead>
        <WhatIsThis subject={{ kind: 'process', appId, label: p.name, pids: [p.pid] }} processes={[p]} ownApp={ownApp} past={props.past} />
        <Summary
          entries={[
            ['PID', String(p.pid)],
            ['Parent PID', p.parentPid === null ? '—' : String(p.parentPid)],
            ['Executable', p.exe ?? 'Not readable'],
            ['CPU', formatPercent(num(p.cpuPercent))],
            ['Memory', formatBytes(p.memoryBytes)],
            ['Disk', `read ${formatRate(p.diskReadBps)} · write ${formatRate(p.diskWriteBps)}`],
            ['Network', netOk ? `↓ ${formatRate(p.netRxBps)} · ↑ ${formatRate(p.netTxBps)}` : missingNetText(s.network.perApp)],
          ]}
        />
        {!props.past && !ownApp && <KillSection subject={{ appId, label: p.name, pids: [p.pid] }} app={false} />}
      </>
    );
  }
  if (id.startsWith('app:')) {
    const appId = id.slice(4);
    const app = s.apps.find((a) => a.id === appId);
    if (!app) return <Fallback id={id} title={placed[id] !== undefined ? placedItem(placed[id]).label || appId : appId} past={props.past} />;
    const procs = props.past ? undefined : processes[appId];
    const stats = procs
      ? sumStats(procs)
      : { cpuPercent: num(app.cpuPercent), memoryBytes: app.memoryBytes, diskBps: app.diskReadBps + app.diskWriteBps, netBps: app.netRxBps + app.netTxBps };
    return (
      <>
        <PanelHead id={id}>
          {app.name} {app.isSelf && <span className="badge-self">this app</span>}
        </PanelHead>
        {procs && <WhatIsThis subject={{ kind: 'app', appId, label: app.name, pids: [] }} processes={procs} ownApp={app.isSelf || appId === OWN_APP_ID} past={props.past} />}
        <Summary entries={statEntries(stats, netOk, app.processCount)} />
        {!props.past && !app.isSelf && (
          <>
            <MakePipeline subject={{ kind: 'app', app: app.name }} />
            <QuietSuggestions app={app.name} />
          </>
        )}
        {props.past ? (
          <p className="muted">History keeps app totals (10 s averages), not individual processes. Go back to live to see this app's processes.</p>
        ) : procs ? (
          <ProcessTable processes={procs} netOk={netOk} />
        ) : (
          <p className="muted">Loading processes…</p>
        )}
        {!props.past && (isBrowserApp(app) || (s.tabs?.[appId]?.length ?? 0) > 0) && (
          <TabsSection appId={appId} tabs={s.tabs?.[appId] ?? []} processes={procs} browserApp={isBrowserApp(app)} />
        )}
        {!props.past && <TalkingTo appId={appId} name={app.isSelf ? null : app.name} />}
        {!props.past && !app.isSelf && <KillSection subject={{ appId, label: app.name, pids: [] }} app />}
      </>
    );
  }
  return null;
}

function statEntries(stats: { cpuPercent: number; memoryBytes: number; diskBps: number; netBps: number }, netOk: boolean, count?: number): [string, string, boolean?][] {
  const out: [string, string, boolean?][] = [
    ['CPU', formatPercent(stats.cpuPercent), stats.cpuPercent >= thresholds.appCpuPercent],
    ['Memory', formatBytes(stats.memoryBytes)],
    ['Disk', formatRate(stats.diskBps)],
    ['Network', netOk ? formatRate(stats.netBps) : 'n/a'],
  ];
  if (count !== undefined) out.push(['Processes', String(count)]);
  return out;
}

// The button that unlocks a placed box.
function RemoveFromGraph(props: { id: string }) {
  return (
    <button
      type="button"
      className="remove-from-graph"
      title="This node is locked on the graph. Remove it to let it disappear again when it's quiet or gone."
      onClick={() => mainViewStore.forgetPlaced(props.id)}
    >
      <Padlock size={13} /> Remove from graph
    </button>
  );
}

// The head of app and tree panels: the title, the keep-expanded box when the node is on the
// graph, and "Remove from graph" for a placed node.
function PanelHead(props: { id: string; children: ReactNode }) {
  const placed = useStore(mainViewStore, (v) => props.id in v.placed);
  const onGraph = useStore(graphStore, (g) => (props.id.includes('/') ? true : (g.graph?.appNodes.some((n) => n.id === props.id) ?? false)));
  return (
    <>
      <h3>{props.children}</h3>
      {(onGraph || placed) && (
        <div className="panel-head-actions">
          {onGraph && <KeepExpanded id={props.id} />}
          {placed && <RemoveFromGraph id={props.id} />}
        </div>
      )}
    </>
  );
}

// What a panel shows for a box that ended, or that a past moment did not record.
function Fallback(props: { id: string; title: string; past?: boolean }) {
  const placed = useStore(mainViewStore, (v) => props.id in v.placed);
  if (props.past)
    return (
      <>
        <h3>{props.title}</h3>
        <p className="muted">
          {props.id.includes('/')
            ? 'History keeps app totals, not individual processes. Go back to live to see them.'
            : "History keeps the 20 heaviest apps of each moment and adds the rest to Other. This app wasn't among them then, or wasn't running."}
        </p>
      </>
    );
  return (
    <>
      <h3>{props.title}</h3>
      <span className="badge-killed">Killed</span>
      <p className="muted">{placed ? 'This was running when you placed it here. It stays in this spot until you remove it.' : 'This is no longer running.'}</p>
      {placed && <RemoveFromGraph id={props.id} />}
    </>
  );
}

// The panel's Show boxes, which no sample changes.
const PanelFilters = memo(function PanelFilters() {
  const show = useStore(mainViewStore, (v) => v.panelFilters);
  return (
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
  );
});

export function DetailPanel(props: { snapshot: Snapshot }) {
  const id = useStore(mainViewStore, (v) => v.selectedNodeId);
  const graph = useStore(graphStore, (g) => g.graph);
  const past = useStore(timelineStore, (t) => t.cursorMs !== null);
  const width = useStore(mainViewStore, (v) => v.panelWidth);
  if (!id) return null;
  return (
    <aside className="detail-panel" aria-label="Details" style={{ width }}>
      <ResizeHandle edge="left" className="panel-resize" width={width} first={380} setWidth={mainViewStore.setPanelWidth} />
      <button type="button" className="close" aria-label="Close" onClick={() => mainViewStore.select(null)}>
        ×
      </button>
      {id !== 'res:gpu' && id !== 'ai:cloud' && <PanelFilters />}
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
        <strong>History unavailable</strong> <span className="muted">{t.info.error ?? "The history database couldn't be opened."}</span>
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
            {/* Only a stretch one can see needs explaining. The moments before the window
                first showed are thinner than a pixel, and a note about them beside "Live"
                reads as if it were paused now. */}
            {chart.bands.some((b) => b.width >= 1) && (
              // The grey stretches come from a setting; say which and lead to it.
              <>
                {' · '}
                <button
                  type="button"
                  className="link band-why"
                  title="This computer wasn't on screen, so it was paused. Settings → Background turns that off."
                  onClick={() => dialogsStore.openSettings('background')}
                >
                  Paused while off screen · Settings → Background
                </button>
              </>
            )}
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

// The parts of the workspace that show no live figure, kept as they are when a sample comes.
const StillControls = memo(Controls);
const StillPipelineMenu = memo(PipelineMenu);
const StillTimeline = memo(Timeline);
const StillKillSheet = memo(KillSheet);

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
      <StillPipelineMenu />
      <div className="computer-main">
        <div className="processes-area">
          <StillControls />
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
      <StillTimeline />
      <StillKillSheet />
    </div>
  );
}
