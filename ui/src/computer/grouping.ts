// Rows of the computer views: an app's processes grouped by name, the sticky order of rows, and
// the path ids of the tree ("app:{id}/{group}/pid:{pid}").

import { num, type ProcessRecord } from './types';

export interface Stats {
  cpuPercent: number;
  memoryBytes: number;
  diskBps: number;
  netBps: number;
}

export type Row =
  | { kind: 'process'; id: string; label: string; process: ProcessRecord; stats: Stats }
  | { kind: 'group'; id: string; label: string; depth: number; processes: ProcessRecord[]; stats: Stats };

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
