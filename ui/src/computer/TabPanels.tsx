// The detail panels of the graph's browser-tab boxes: the Tabs group (its tabs, heaviest first)
// and one tab (its states, its figures and the processes it runs in).

import type { ReactNode } from 'react';
import { formatBytes, formatPercent, thresholds } from '../format';
import { mainViewStore } from '../stores/mainView';
import { useStore } from '../stores/store';
import { SHARING_NOTE, tabStates } from './BrowserTabs';
import { processStats, type Row, type TabRow } from './grouping';
import { num } from './types';

type TabsRow = Extract<Row, { kind: 'tabs' }>;
type TabBoxRow = Extract<Row, { kind: 'tab' }>;

// The tab rows the graph shows under a Tabs group (none until the group is opened there).
export function TabsGroupPanel(props: { row: TabsRow; shown: TabBoxRow[] }) {
  const show = useStore(mainViewStore, (v) => v.panelFilters);
  const n = props.row.processes.length;
  const anySleeping = props.row.rows.some((r) => r.tab.sleeping);
  const rows = [...props.shown].sort((a, b) => b.stats.cpuPercent - a.stats.cpuPercent || b.stats.memoryBytes - a.stats.memoryBytes);
  return (
    <>
      <p className="muted">
        {`${n} Chrome process${n === 1 ? '' : 'es'} run these tabs. Chrome's shared parts (graphics, network, extensions) stay in their own groups, because they can't be split by tab. `}
        {SHARING_NOTE}
        {anySleeping ? ' Sleeping tabs have no process and use almost nothing.' : ''}
      </p>
      {rows.length === 0 ? (
        <p className="muted">Expand Tabs in the graph to list them here.</p>
      ) : (
        <table className="proc-table tabs-table">
          <thead>
            <tr>
              <th>Tab</th>
              {show.cpu && <th>CPU</th>}
              {show.memory && <th>Memory</th>}
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => {
              const sleeping = r.row.tab.sleeping;
              return (
                <tr key={r.id} className="clickable" title={r.row.tab.site} onClick={() => mainViewStore.select(r.id)}>
                  <td>{r.label}</td>
                  {show.cpu && <td>{sleeping ? '—' : approx(r.row, formatPercent(r.stats.cpuPercent))}</td>}
                  {show.memory && <td>{sleeping ? '—' : approx(r.row, formatBytes(r.stats.memoryBytes))}</td>}
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </>
  );
}

const approx = (r: TabRow, text: string) => (r.estimated ? `≈${text}` : text);

function note(r: TabRow): string {
  const n = r.sharedWith;
  if (r.tab.sleeping) return 'Chrome put this tab to sleep (Memory Saver). It has no process and uses almost nothing until you open it again.';
  if (r.processes.length === 0 && r.tab.unmatched > 0) return "Talvick couldn't match this tab to a Chrome process. Chrome may have changed how it labels its processes.";
  if (r.processes.length === 0) return 'This tab has no process right now.';
  if (r.estimated) return `≈ Estimated: this tab shares a process with ${n} other tab${n === 1 ? '' : 's'}. ${SHARING_NOTE}`;
  return 'Exact: these are the numbers of the Chrome process this tab runs in, which no other tab uses.';
}

// One tab's panel; `head` is the panel's title row (the tab's label and Remove from graph).
export function TabPanel(props: { row: TabBoxRow; head: ReactNode }) {
  const show = useStore(mainViewStore, (v) => v.panelFilters);
  const r = props.row.row;
  const sleeping = r.tab.sleeping;
  const cpu = r.stats.cpuPercent;
  const props_: [string, ReactNode][] = [
    ['Site', r.tab.site || '—'],
    ['State', tabStates(r.tab)],
  ];
  if (show.cpu) props_.push(['CPU', sleeping ? '—' : <span className={cpu >= thresholds.appCpuPercent ? 'warn-text' : undefined}>{approx(r, formatPercent(cpu))}</span>]);
  if (show.memory) props_.push(['Memory', sleeping ? '—' : approx(r, formatBytes(r.stats.memoryBytes))]);
  return (
    <>
      {props.head}
      <dl className="summary tab-summary">
        {props_.map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
      <p className="muted">{note(r)}</p>
      {r.processes.length > 0 && (
        <>
          <h4>Runs in</h4>
          <table className="proc-table tab-processes">
            <thead>
              <tr>
                <th>Process</th>
                {show.cpu && <th>CPU</th>}
                {show.memory && <th>Memory</th>}
              </tr>
            </thead>
            <tbody>
              {r.processes.map((p, i) => {
                const s = processStats(p);
                return (
                  <tr key={p.pid} title={`PID ${p.pid}`}>
                    <td>
                      {i === 0 ? 'Main page' : 'Embedded content'} · PID {p.pid}
                    </td>
                    {show.cpu && <td>{p.cpuPercent === null ? '—' : formatPercent(num(s.cpuPercent))}</td>}
                    {show.memory && <td>{formatBytes(p.memoryBytes)}</td>}
                  </tr>
                );
              })}
            </tbody>
          </table>
          <p className="muted small">Whole-process numbers, before splitting between tabs.</p>
        </>
      )}
    </>
  );
}
