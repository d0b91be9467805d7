// The model behind the computer graph: the last three samples smoothed, the ten app rows that
// apps hold while they stay busy, the resource cards, and the pipes from each resource to each
// app with their shares and dash speeds.

import { formatBytes, formatPercent, formatRate, thresholds } from '../format';
import type { GpuFacts, HardwareFacts } from '../stores/hardware';
import type { AppNode } from './appNode';
import { cloudBox, type CloudBox } from './cloudBox';
import { num, type CloudUsage, type OllamaUsage, type PerAppNet, type Snapshot, type Trust } from './types';

export const maxSlots = 10;
export type Resource = 'internet' | 'cpu' | 'memory' | 'disk';
export const resources: Resource[] = ['internet', 'cpu', 'memory', 'disk'];

export interface SmoothApp {
  id: string;
  name: string;
  isSelf: boolean;
  processCount: number;
  cpuPercent: number;
  memoryBytes: number;
  diskBps: number;
  netBps: number;
  trust: Trust | null;
  critical: boolean;
  aiRuntime: boolean;
}

export interface Totals {
  cpuPercent: number;
  unattributedCpuPercent: number;
  memoryUsedBytes: number;
  diskReadBps: number;
  diskWriteBps: number;
  netRxBps: number;
  netTxBps: number;
  logicalCores: number;
  memoryTotalBytes: number;
  perAppNet: PerAppNet;
}

export interface Smoothed {
  apps: SmoothApp[];
  totals: Totals;
  ollama?: OllamaUsage;
  cloud?: CloudUsage;
}

// The bucket's name counts its apps: "Other (1 app)", "Other (3 apps)".
export function otherName(n: number): string {
  return `Other (${n} ${n === 1 ? 'app' : 'apps'})`;
}

export function smooth(snapshots: readonly Snapshot[]): Smoothed {
  if (snapshots.length === 0) throw new Error('smooth() needs at least one snapshot');
  const sums = new Map<string, { cpu: number; mem: number; disk: number; net: number; n: number }>();
  for (const s of snapshots) {
    for (const a of s.apps) {
      const e = sums.get(a.id) ?? { cpu: 0, mem: 0, disk: 0, net: 0, n: 0 };
      e.cpu += num(a.cpuPercent);
      e.mem += a.memoryBytes;
      e.disk += a.diskReadBps + a.diskWriteBps;
      e.net += a.netRxBps + a.netTxBps;
      e.n += 1;
      sums.set(a.id, e);
    }
  }
  const newest = snapshots[snapshots.length - 1]!;
  const apps = newest.apps.map((a) => {
    const e = sums.get(a.id)!;
    return {
      id: a.id,
      name: a.name,
      isSelf: a.isSelf,
      processCount: a.processCount,
      cpuPercent: e.cpu / e.n,
      memoryBytes: e.mem / e.n,
      diskBps: e.disk / e.n,
      netBps: e.net / e.n,
      trust: a.trust ?? null,
      critical: a.critical ?? false,
      aiRuntime: a.aiRuntime ?? false,
    };
  });
  const mean = (f: (s: Snapshot) => number) => snapshots.reduce((t, s) => t + f(s), 0) / snapshots.length;
  return {
    apps,
    ...(newest.ollama ? { ollama: newest.ollama } : {}),
    ...(newest.cloud ? { cloud: newest.cloud } : {}),
    totals: {
      cpuPercent: mean((s) => num(s.cpu.usagePercent)),
      unattributedCpuPercent: mean((s) => num(s.cpu.unattributedPercent)),
      memoryUsedBytes: mean((s) => s.memory.usedBytes),
      diskReadBps: mean((s) => s.disk.readBps),
      diskWriteBps: mean((s) => s.disk.writeBps),
      netRxBps: mean((s) => s.network.rxBps),
      netTxBps: mean((s) => s.network.txBps),
      logicalCores: newest.cpu.logicalCores,
      memoryTotalBytes: newest.memory.totalBytes,
      perAppNet: newest.network.perApp,
    },
  };
}

export function scores(apps: readonly SmoothApp[]): Map<string, number> {
  const total = (f: (a: SmoothApp) => number) => apps.reduce((t, a) => t + f(a), 0) || 1;
  const cpu = total((a) => a.cpuPercent);
  const mem = total((a) => a.memoryBytes);
  const disk = total((a) => a.diskBps);
  const net = total((a) => a.netBps);
  return new Map(apps.map((a) => [a.id, Math.max(a.cpuPercent / cpu, a.memoryBytes / mem, a.diskBps / disk, a.netBps / net)]));
}

// The slot list: an app keeps its row while it stays among the busiest; a newcomer takes the
// row of the weakest only when it is more than 25 % stronger.
export function assignSlots(previous: readonly (string | null)[], apps: readonly SmoothApp[], frozen: boolean, max = maxSlots): (string | null)[] {
  const ids = new Set(apps.map((a) => a.id));
  const slots: (string | null)[] = Array.from({ length: max }, (_, i) => {
    const id = previous[i] ?? null;
    return id !== null && ids.has(id) ? id : null;
  });
  const hadAny = previous.some((id) => id !== null && id !== undefined);
  if (frozen && hadAny) return slots;
  const score = scores(apps);
  const order = [...apps].sort((a, b) => score.get(b.id)! - score.get(a.id)! || a.id.localeCompare(b.id));
  const selfAt = order.findIndex((a) => a.isSelf);
  if (selfAt > 0) order.unshift(...order.splice(selfAt, 1));
  const place = new Map(order.map((a, i) => [a.id, i]));
  for (let i = 0; i < max; i++) {
    const id = slots[i];
    if (id !== null && id !== undefined && place.get(id)! >= max + 3) slots[i] = null;
  }
  const selfId = order.find((a) => a.isSelf)?.id;
  for (const app of order.slice(0, max)) {
    if (slots.includes(app.id)) continue;
    const empty = slots.indexOf(null);
    if (empty !== -1) {
      slots[empty] = app.id;
      continue;
    }
    let weakest = -1;
    for (let i = 0; i < max; i++) {
      if (slots[i] === selfId) continue;
      if (weakest === -1 || score.get(slots[i]!)! < score.get(slots[weakest]!)!) weakest = i;
    }
    if (weakest !== -1 && score.get(app.id)! > 1.25 * score.get(slots[weakest]!)!) slots[weakest] = app.id;
  }
  for (const app of order) {
    const empty = slots.indexOf(null);
    if (empty === -1) break;
    if (!slots.includes(app.id)) slots[empty] = app.id;
  }
  return slots;
}

export interface ResourceCard {
  id: string;
  resource: Resource | 'gpu';
  label: string;
  value: string;
  sub: string;
  ratio: number | null;
  available: boolean;
  warn: boolean;
  note?: string;
}

// A box the user placed on the graph: its label and kind, kept across starts.
export interface PlacedItem {
  label: string;
  kind: string;
}

export function placedItem(v: unknown): PlacedItem {
  const o = v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
  return { label: typeof o.label === 'string' ? o.label : '', kind: typeof o.kind === 'string' ? o.kind : 'app' };
}

export interface GraphOptions {
  // Apps (and tree items) the user placed: id to {label, kind}.
  placed?: Record<string, unknown>;
  selected?: string | null;
  // The graph shows a past moment.
  past?: boolean;
}

// The local AI runtime's models in system memory: the whole size on unified memory, else what
// the video memory doesn't hold.
export function ollamaMemory(o: OllamaUsage): number {
  return o.models.reduce((t, m) => t + (o.unifiedMemory ? m.size : Math.max(0, m.size - m.sizeVram)), 0);
}

export interface Edge {
  id: string;
  source: string;
  target: string;
  resource: Resource;
  share: number;
  label: string;
  dashed: boolean;
  speed: number;
  warn: boolean;
  width: number;
}

export interface Graph {
  resources: ResourceCard[];
  appNodes: AppNode[];
  edges: Edge[];
  otherApps: SmoothApp[];
  otherUnlisted: number;
  totals: Totals;
  // The cloud box, when this session sent something and the program's own box is shown.
  cloud: CloudBox | null;
  // Live only (null for a past moment): the AI runtime's CPU and the local and cloud AI usage.
  ai: { runtimeCpuPercent: number; ollama: OllamaUsage | null; cloud: CloudUsage | null } | null;
}

const rateText = (v: number) => (v >= 1 ? formatRate(v) : '');

function netNote(p: PerAppNet): string | undefined {
  switch (p.state) {
    case 'ok':
      return undefined;
    case 'unsupported':
      return 'No per-app network on this OS yet';
    case 'helperRequired':
      return 'Click for per-app network';
    case 'error':
      return 'Per-app network unavailable';
  }
}

// The GPU box's value and sub line, from the hardware facts (GPU load is not sampled).
export function gpuFigures(facts: HardwareFacts | null): { value: string; sub: string } {
  if (!facts) return { value: '—', sub: 'Detecting…' };
  const ownMemory = (g: GpuFacts) => g.memoryBytes ?? (g.kind === 'unified' ? facts.memoryBytes : 0);
  const best = facts.gpus.filter((g) => g.usableForAi).reduce<GpuFacts | null>((a, g) => (a && ownMemory(a) >= ownMemory(g) ? a : g), null);
  if (best && best.kind === 'unified') {
    const cores = best.cores !== null ? ` · ${best.cores} cores` : '';
    return { value: formatBytes(facts.gpuMemoryLimitBytes ?? facts.memoryBytes), sub: `${best.name}${cores} · of ${formatBytes(facts.memoryBytes)} shared` };
  }
  if (best) return { value: best.memoryBytes !== null ? formatBytes(best.memoryBytes) : '—', sub: `${best.name} · VRAM` };
  const first = facts.gpus[0];
  if (first) return { value: 'CPU only', sub: `${first.name} · not used for AI` };
  return { value: '—', sub: facts.gpuNote ?? 'No GPU found' };
}

export function resourceCards(t: Totals): ResourceCard[] {
  const memRatio = t.memoryTotalBytes > 0 ? t.memoryUsedBytes / t.memoryTotalBytes : 0;
  return [
    { id: 'res:internet', resource: 'internet', label: 'Internet', value: formatRate(t.netRxBps + t.netTxBps), sub: `↓ ${formatRate(t.netRxBps)} · ↑ ${formatRate(t.netTxBps)}`, ratio: null, available: true, warn: false, note: netNote(t.perAppNet) },
    { id: 'res:cpu', resource: 'cpu', label: 'CPU', value: formatPercent(t.cpuPercent), sub: `${t.logicalCores} cores`, ratio: t.cpuPercent / 100, available: true, warn: t.cpuPercent >= thresholds.totalCpuPercent },
    { id: 'res:memory', resource: 'memory', label: 'Memory', value: formatBytes(t.memoryUsedBytes), sub: `of ${formatBytes(t.memoryTotalBytes)}`, ratio: memRatio, available: true, warn: memRatio >= thresholds.totalMemoryRatio },
    { id: 'res:disk', resource: 'disk', label: 'Disk', value: formatRate(t.diskReadBps + t.diskWriteBps), sub: `read ${formatRate(t.diskReadBps)} · write ${formatRate(t.diskWriteBps)}`, ratio: null, available: true, warn: false },
    { id: 'res:gpu', resource: 'gpu', label: 'GPU', value: '—', sub: '', ratio: null, available: false, warn: false },
  ];
}

export function pipeWidth(share: number): number {
  return 1 + 11 * Math.sqrt(Math.min(1, Math.max(0, share)));
}

export function dashSpeed(resource: Resource, share: number): number {
  if (resource === 'memory' || share < 0.03) return 0;
  return 6 + 90 * Math.sqrt(share);
}

const blank = { killed: false, unrecorded: false, aiModels: null, aiOffline: false, critical: false, trust: null };

export function buildGraph(sample: Smoothed, slots: readonly (string | null)[], restUnlisted = 0, options: GraphOptions = {}): Graph {
  const byId = new Map(sample.apps.map((a) => [a.id, a]));
  const node = (a: SmoothApp, row: number): AppNode => ({
    ...blank,
    id: `app:${a.id}`,
    kind: 'app',
    appId: a.id,
    row,
    name: a.name,
    isSelf: a.isSelf,
    warn: a.cpuPercent >= thresholds.appCpuPercent,
    trust: a.trust,
    critical: a.critical,
    processCount: a.processCount,
    cpuPercent: a.cpuPercent,
    memoryBytes: a.memoryBytes,
    diskBps: a.diskBps,
    netBps: a.netBps,
    cpu: formatPercent(a.cpuPercent),
    memory: formatBytes(a.memoryBytes),
    disk: rateText(a.diskBps),
    net: rateText(a.netBps),
  });
  const appNodes: AppNode[] = [];
  slots.forEach((id, row) => {
    const a = id ? byId.get(id) : undefined;
    if (a) appNodes.push(node(a, row));
  });
  const slotted = new Set(slots.filter((s): s is string => s !== null));
  let row = slots.length;
  // Apps the user placed (and the selected app) that hold no row follow the slots, by app id.
  const placed = new Map<string, string>();
  for (const [id, v] of Object.entries(options.placed ?? {})) if (id.startsWith('app:') && !id.includes('/')) placed.set(id.slice(4), placedItem(v).label);
  const sel = options.selected;
  if (sel && sel.startsWith('app:') && !sel.includes('/') && byId.has(sel.slice(4)) && !placed.has(sel.slice(4))) placed.set(sel.slice(4), byId.get(sel.slice(4))!.name);
  for (const id of [...placed.keys()].filter((id) => !slotted.has(id)).sort()) {
    const a = byId.get(id);
    if (a) appNodes.push(node(a, row++));
    else
      appNodes.push({
        ...blank, id: `app:${id}`, kind: 'app', appId: id, row: row++, name: placed.get(id) || id, isSelf: false, warn: false, processCount: 0,
        cpuPercent: 0, memoryBytes: 0, diskBps: 0, netBps: 0, cpu: '', memory: '', disk: '', net: '', killed: true, unrecorded: !!options.past,
      });
    slotted.add(id);
  }
  const otherApps = sample.apps.filter((a) => !slotted.has(a.id)).sort((a, b) => b.cpuPercent - a.cpuPercent || b.memoryBytes - a.memoryBytes);
  const sum = (f: (a: SmoothApp) => number) => otherApps.reduce((t, a) => t + f(a), 0);
  const other: AppNode = {
    ...blank,
    id: 'bucket:other', kind: 'other', appId: null, row: row++, name: otherName(otherApps.length + restUnlisted), isSelf: false,
    warn: false, processCount: sum((a) => a.processCount), cpuPercent: sum((a) => a.cpuPercent), memoryBytes: sum((a) => a.memoryBytes),
    diskBps: sum((a) => a.diskBps), netBps: sum((a) => a.netBps), cpu: '', memory: '', disk: '', net: '',
  };
  other.warn = other.cpuPercent >= thresholds.appCpuPercent;
  other.cpu = formatPercent(other.cpuPercent);
  other.memory = formatBytes(other.memoryBytes);
  other.disk = rateText(other.diskBps);
  other.net = rateText(other.netBps);
  const t = sample.totals;
  const system: AppNode = {
    ...blank,
    id: 'bucket:system', kind: 'system', appId: null, row: row++, name: 'System', isSelf: false, warn: false, processCount: 0,
    cpuPercent: t.unattributedCpuPercent, memoryBytes: 0, diskBps: 0, netBps: 0, cpu: formatPercent(t.unattributedCpuPercent), memory: '—', disk: '', net: '',
  };
  appNodes.push(other, system);
  const o = sample.ollama;
  if (o && (o.reachable || o.offline)) {
    const models = o.reachable ? [...o.models].sort((a, b) => b.size - a.size) : [];
    const memory = ollamaMemory({ ...o, models });
    appNodes.push({
      ...blank, id: 'ai:ollama', kind: 'ollama', appId: null, row: row++, name: 'Ollama · local AI', isSelf: false, warn: false,
      processCount: models.length, cpuPercent: 0, memoryBytes: memory, diskBps: 0, netBps: 0, cpu: '', memory: formatBytes(memory), disk: '', net: '',
      aiModels: models.map((m) => ({ name: m.name, memory: formatBytes(m.size) })), aiOffline: o.offline,
    });
  }

  const edges: Edge[] = [];
  const totalOf: Record<Resource, number> = {
    internet: t.netRxBps + t.netTxBps,
    cpu: t.cpuPercent,
    memory: t.memoryUsedBytes,
    disk: t.diskReadBps + t.diskWriteBps,
  };
  const valueOf = (n: AppNode, r: Resource) => (r === 'internet' ? n.netBps : r === 'cpu' ? n.cpuPercent : r === 'memory' ? n.memoryBytes : n.diskBps);
  for (const r of resources) {
    const total = totalOf[r];
    if (!(total > 0)) continue;
    for (const n of appNodes) {
      const share = Math.min(1, valueOf(n, r) / total);
      if (!(share >= 0.001)) continue;
      const value = valueOf(n, r);
      edges.push({
        id: `${r}->${n.id}`,
        source: `res:${r}`,
        target: n.id,
        resource: r,
        share,
        label: r === 'cpu' ? formatPercent(value) : r === 'memory' ? formatBytes(value) : formatRate(value),
        dashed: r !== 'memory',
        speed: dashSpeed(r, share),
        warn: r === 'cpu' && n.warn,
        width: pipeWidth(share),
      });
    }
  }
  const cloud = cloudBox(sample.cloud, appNodes);
  const ai = options.past
    ? null
    : {
        runtimeCpuPercent: sample.apps.filter((a) => a.aiRuntime).reduce((n, a) => n + a.cpuPercent, 0),
        ollama: sample.ollama ?? null,
        cloud: sample.cloud ?? null,
      };
  return { resources: resourceCards(t), appNodes, edges, otherApps, otherUnlisted: restUnlisted, totals: t, cloud, ai };
}

// The pipes that move: at most 16, those touching the selected node first, then the widest.
export function movingEdges(edges: readonly Edge[], selected: string | null, before: ReadonlySet<string>, limit = 16): Set<string> {
  const candidates = edges.filter((e) => e.speed > 0);
  const out = new Set<string>();
  const touches = (e: Edge) => selected !== null && (selected.startsWith('res:') ? e.source === selected : e.target === selected || selected.startsWith(`${e.target}/`));
  for (const e of candidates) if (touches(e) && out.size < limit) out.add(e.id);
  const rest = candidates
    .filter((e) => !out.has(e.id))
    .sort((a, b) => b.width * (before.has(b.id) ? 1.25 : 1) - a.width * (before.has(a.id) ? 1.25 : 1) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  for (const e of rest) {
    if (out.size >= limit) break;
    out.add(e.id);
  }
  return out;
}
