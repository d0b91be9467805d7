// The timeline's chart: CPU as an area and memory as a line over a 1000 × 40 drawing, split
// where history has a gap, with the paused stretches as bands.

import type { TimelinePoint } from './stores';

export interface Chart {
  cpu: string;
  memory: string;
  bands: { x: number; width: number; label: boolean }[];
  empty: boolean;
}

const r1 = (v: number) => Math.round(v * 10) / 10;

export function buildChart(points: readonly TimelinePoint[], background: readonly [number, number][], start: number, end: number, rowIntervalMs = 10_000): Chart {
  const span = Math.max(1, end - start);
  const x = (t: number) => r1(((t - start) / span) * 1000);
  const y = (v: number) => r1(40 - Math.min(1, Math.max(0, v)) * 40);
  const inRange = points.filter((p) => p.tsMs >= start && p.tsMs <= end);
  const gap = Math.max((2.5 * (end - start)) / 400, 3 * rowIntervalMs);
  const segments: TimelinePoint[][] = [];
  for (const p of inRange) {
    const last = segments[segments.length - 1];
    if (last && p.tsMs - last[last.length - 1]!.tsMs <= gap) last.push(p);
    else segments.push([p]);
  }
  let cpu = '';
  let memory = '';
  for (const seg of segments) {
    const first = seg[0]!;
    const lastP = seg[seg.length - 1]!;
    cpu += `M${x(first.tsMs)},40`;
    for (const p of seg) cpu += `L${x(p.tsMs)},${y((p.cpuPercent ?? 0) / 100)}`;
    if (seg.length === 1) cpu += `L${r1(x(first.tsMs) + 2)},${y((first.cpuPercent ?? 0) / 100)}L${r1(x(first.tsMs) + 2)},40`;
    else cpu += `L${x(lastP.tsMs)},40`;
    cpu += 'Z';
    memory += `M${x(first.tsMs)},${y(first.memoryRatio ?? 0)}`;
    for (const p of seg.slice(1)) memory += `L${x(p.tsMs)},${y(p.memoryRatio ?? 0)}`;
  }
  const bands = [];
  for (const [a, b] of background) {
    const from = Math.max(a, start);
    const to = Math.min(b, end);
    if (to <= from) continue;
    const width = r1(x(to) - x(from));
    bands.push({ x: x(from), width, label: width >= 150 });
  }
  return { cpu, memory, bands, empty: inRange.length === 0 };
}
