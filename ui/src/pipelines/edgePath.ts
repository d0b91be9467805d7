// The curve of a pipe between two handles, the chevron at its middle, and the easing of a run's
// pulse along it.

export type Side = 'left' | 'right' | 'top' | 'bottom';

export interface Pt {
  x: number;
  y: number;
}

const directions: Record<Side, Pt> = {
  left: { x: -1, y: 0 },
  right: { x: 1, y: 0 },
  top: { x: 0, y: -1 },
  bottom: { x: 0, y: 1 },
};

export function controlDistance(forward: number, sideways: number): number {
  if (forward >= 0) return Math.max(forward / 2, Math.min(0.45 * sideways, 160));
  return Math.max(60, 10 * Math.sqrt(-forward));
}

export interface EdgeCurve {
  p0: Pt;
  p1: Pt;
  p2: Pt;
  p3: Pt;
  path: string;
  mid: Pt;
  angle: number;
}

export function edgeCurve(source: Pt, sourceSide: Side, target: Pt, targetSide: Side): EdgeCurve {
  const ds = directions[sourceSide];
  const dt = directions[targetSide];
  const d = { x: target.x - source.x, y: target.y - source.y };
  const s = d.x * ds.x + d.y * ds.y;
  const c = -(d.x * dt.x + d.y * dt.y);
  const ps = Math.abs(d.x * ds.y - d.y * ds.x);
  const pt = Math.abs(d.x * dt.y - d.y * dt.x);
  const ks = controlDistance(s, ps);
  const kt = controlDistance(c, pt);
  const p0 = source;
  const p1 = { x: source.x + ds.x * ks, y: source.y + ds.y * ks };
  const p2 = { x: target.x + dt.x * kt, y: target.y + dt.y * kt };
  const p3 = target;
  const mid = {
    x: 0.125 * p0.x + 0.375 * p1.x + 0.375 * p2.x + 0.125 * p3.x,
    y: 0.125 * p0.y + 0.375 * p1.y + 0.375 * p2.y + 0.125 * p3.y,
  };
  const tx = p3.x + p2.x - p1.x - p0.x;
  const ty = p3.y + p2.y - p1.y - p0.y;
  const angle = (Math.atan2(ty, tx) * 180) / Math.PI;
  const path = `M${p0.x},${p0.y} C${p1.x},${p1.y} ${p2.x},${p2.y} ${p3.x},${p3.y}`;
  return { p0, p1, p2, p3, path, mid, angle };
}

export const chevronPath = 'M-5,-7 L3,0 L-5,7';

export function ease(t: number): number {
  return t < 0.5 ? 2 * t * t : 1 - (2 - 2 * t) ** 2 / 2;
}

export function pulseOpacity(t: number): number {
  return t < 0.9 ? 1 : Math.max(0, (1 - t) / 0.1);
}

export function pointOnCurve(c: EdgeCurve, t: number): Pt {
  const u = 1 - t;
  const a = u * u * u;
  const b = 3 * u * u * t;
  const d = 3 * u * t * t;
  const e = t * t * t;
  return {
    x: a * c.p0.x + b * c.p1.x + d * c.p2.x + e * c.p3.x,
    y: a * c.p0.y + b * c.p1.y + d * c.p2.y + e * c.p3.y,
  };
}
