// Rows of the computer views: an app's processes grouped by name, the sticky order of rows, and
// the path ids of the tree ("app:{id}/{group}/pid:{pid}").

import { num, type AppTab, type ProcessRecord } from './types';

export interface Stats {
  cpuPercent: number;
  memoryBytes: number;
  diskBps: number;
  netBps: number;
}

// A tab with the processes that serve it (main page first). Its stats split each shared process
// evenly between the tabs that share it, so those figures are an estimate.
export interface TabRow {
  tab: AppTab;
  processes: ProcessRecord[];
  estimated: boolean;
  sharedWith: number;
  stats: Stats;
}

export type Row =
  | { kind: 'process'; id: string; label: string; process: ProcessRecord; stats: Stats }
  | { kind: 'group'; id: string; label: string; depth: number; processes: ProcessRecord[]; stats: Stats }
  | { kind: 'tabs'; id: string; label: 'Tabs'; rows: TabRow[]; processes: ProcessRecord[]; stats: Stats }
  | { kind: 'tab'; id: string; label: string; row: TabRow; stats: Stats };

export function processStats(p: ProcessRecord): Stats {
  return {
    cpuPercent: num(p.cpuPercent),
    memoryBytes: p.memoryBytes,
    diskBps: p.diskReadBps + p.diskWriteBps,
    netBps: p.netRxBps + p.netTxBps,
  };
}

export function sumStats(processes: ProcessRecord[]): Stats {
  const out: Stats = { cpuPercent: 0, memoryBytes: 0, diskBps: 0, netBps: 0 };
  for (const p of processes) {
    const s = processStats(p);
    out.cpuPercent += s.cpuPercent;
    out.memoryBytes += s.memoryBytes;
    out.diskBps += s.diskBps;
    out.netBps += s.netBps;
  }
  return out;
}

// The two grouping keys, in the order they are tried.
const keys: ((name: string) => string)[] = [
  (name) => {
    const cut = name.replace(/\s*\([^()]*\)\s*$/, '').trim();
    return cut === '' ? name : cut;
  },
  (name) => name,
];

function groupId(parent: string, key: string): string {
  return `${parent}/${key.replaceAll('/', '\u2215')}`;
}

export function groupByName(parent: string, processes: ProcessRecord[], level = 0): Row[] {
  for (let l = level; l < keys.length; l++) {
    const byKey = new Map<string, ProcessRecord[]>();
    for (const p of processes) {
      const k = keys[l]!(p.name);
      const list = byKey.get(k);
      if (list) list.push(p);
      else byKey.set(k, [p]);
    }
    if (byKey.size === 1 && processes.length > 1) continue;
    const rows: Row[] = [];
    for (const [key, list] of byKey) {
      if (list.length === 1) {
        const p = list[0]!;
        rows.push({ kind: 'process', id: `${parent}/pid:${p.pid}`, label: p.name, process: p, stats: processStats(p) });
      } else {
        rows.push({ kind: 'group', id: groupId(parent, key), label: key, depth: l + 1, processes: list, stats: sumStats(list) });
      }
    }
    return rows;
  }
  return processes.map((p) => ({ kind: 'process', id: `${parent}/pid:${p.pid}`, label: p.name, process: p, stats: processStats(p) }));
}

export function tabTitle(t: AppTab): string {
  return t.title.trim() || t.site || 'Untitled tab';
}

// The state labels of a tab, in this order, for those that apply.
export function tabStateLabels(t: AppTab): string[] {
  const out: string[] = [];
  if (t.sleeping) out.push('Sleeping');
  if (t.audible) out.push(t.muted ? 'Playing (muted)' : 'Playing audio');
  if (t.frozen && !t.sleeping) out.push('Frozen');
  if (t.loading) out.push('Loading');
  return out;
}

// Each tab with the app's processes it lists (duplicates and unknown pids left out) and its
// share of each: a process that n tabs list counts 1/n for each.
export function attributeTabs(tabs: readonly AppTab[], processes: readonly ProcessRecord[]): TabRow[] {
  const byPid = new Map(processes.map((p) => [p.pid, p]));
  const lists = tabs.map((t) => [...new Set(t.pids)].map((pid) => byPid.get(pid)).filter((p): p is ProcessRecord => p !== undefined));
  const sharers = new Map<number, number>();
  for (const list of lists) for (const p of list) sharers.set(p.pid, (sharers.get(p.pid) ?? 0) + 1);
  return tabs.map((tab, i) => {
    const list = lists[i]!;
    const stats: Stats = { cpuPercent: 0, memoryBytes: 0, diskBps: 0, netBps: 0 };
    const others = new Set<number>();
    for (const p of list) {
      const n = sharers.get(p.pid)!;
      const s = processStats(p);
      stats.cpuPercent += s.cpuPercent / n;
      stats.memoryBytes += s.memoryBytes / n;
      stats.diskBps += s.diskBps / n;
      stats.netBps += s.netBps / n;
      if (n > 1)
        lists.forEach((other, j) => {
          if (j !== i && other.some((q) => q.pid === p.pid)) others.add(j);
        });
    }
    return { tab, processes: list, estimated: others.size > 0, sharedWith: others.size, stats };
  });
}

export function tabRows(parent: string, rows: readonly TabRow[]): Row[] {
  return rows.map((r) => ({ kind: 'tab', id: `${parent}/tab:${r.tab.id}`, label: tabTitle(r.tab), row: r, stats: r.stats }));
}

// The rows of one app: with tabs, a "Tabs" row first and then the name groups of the processes
// that serve no tab; without tabs, the name groups alone.
export function groupProcesses(parent: string, processes: ProcessRecord[], tabs: readonly AppTab[] = []): Row[] {
  if (tabs.length === 0) return groupByName(parent, processes);
  const rows = attributeTabs(tabs, processes);
  const inTabs = new Set(rows.flatMap((r) => r.processes.map((p) => p.pid)));
  const tabProcesses = processes.filter((p) => inTabs.has(p.pid));
  const rest = processes.filter((p) => !inTabs.has(p.pid));
  return [
    { kind: 'tabs', id: `${parent}/tabs:all`, label: 'Tabs', rows, processes: tabProcesses, stats: sumStats(tabProcesses) },
    ...(rest.length > 0 ? groupByName(parent, rest) : []),
  ];
}

// The rows under one row of an app's tree: a group's processes one level deeper, a Tabs row's tabs.
export function childRows(row: Row): Row[] {
  if (row.kind === 'group') return groupByName(row.id, row.processes, row.depth);
  if (row.kind === 'tabs') return tabRows(row.id, row.rows);
  return [];
}

// The row of an app's tree with this id, looked for down the path.
export function findRow(rows: readonly Row[], id: string): Row | undefined {
  for (const r of rows) {
    if (r.id === id) return r;
    if (id.startsWith(`${r.id}/`)) return findRow(childRows(r), id);
  }
  return undefined;
}

export function weight(s: Stats): number {
  return s.cpuPercent * 1_000_000_000 + s.memoryBytes;
}

// The ids to show: the previous ids that still exist keep their places; while frozen (and some
// exist) nothing new is added; otherwise new ids follow, heaviest first.
export function orderRows<T extends { id: string; stats: Stats }>(previous: readonly string[], items: readonly T[], frozen: boolean): string[] {
  const present = new Set(items.map((i) => i.id));
  const kept = previous.filter((id) => present.has(id));
  if (frozen && kept.length > 0) return kept;
  const keptSet = new Set(kept);
  const fresh = items.filter((i) => !keptSet.has(i.id)).sort((a, b) => weight(b.stats) - weight(a.stats));
  return [...kept, ...fresh.map((i) => i.id)];
}

export function ancestors(id: string): string[] {
  const out: string[] = [];
  let at = id.indexOf('/');
  while (at !== -1) {
    out.push(id.slice(0, at));
    at = id.indexOf('/', at + 1);
  }
  out.push(id);
  return out;
}

export function appOfId(id: string): string | null {
  const first = id.split('/')[0]!;
  return first.startsWith('app:') ? first.slice(4) : null;
}

export function expandedIds(pinned: readonly string[], selected: string | null, placed: readonly string[] = []): Set<string> {
  const out = new Set<string>();
  for (const id of [...pinned, ...(selected ? [selected] : [])]) for (const a of ancestors(id)) out.add(a);
  // A placed box stays on the graph, so the rows above it stay open; the box itself need not be.
  for (const id of placed) for (const a of ancestors(id).slice(0, -1)) out.add(a);
  return out;
}

// Frozen order of a list: while frozen, the ids stored at freezing, looked up in the latest list.
export function frozenOrder<T extends { id: string }>(stored: string[] | null, current: readonly T[], frozen: boolean, append: boolean): { rows: T[]; stored: string[] | null } {
  if (!frozen) return { rows: [...current], stored: null };
  let order = stored;
  if (!order || (order.length === 0 && current.length > 0)) order = current.map((c) => c.id);
  const byId = new Map(current.map((c) => [c.id, c]));
  const rows = order.map((id) => byId.get(id)).filter((r): r is T => r !== undefined);
  if (append) {
    const seen = new Set(order);
    for (const c of current) if (!seen.has(c.id)) rows.push(c);
  }
  return { rows, stored: order };
}
