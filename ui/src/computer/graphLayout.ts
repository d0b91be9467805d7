// Where the boxes of the computer graph sit: the default columns and rows, the positions the user
// gave boxes by dragging them (kept in the page's local storage), and the clock that moves the
// dashes of the busiest pipes.

import { pageStorage } from '../startup';

export const RES_ROW = 118;
export const APP_X = 560;
export const APP_ROW = 70;
export const RES_W = 210;
export const APP_W = 262;
export const TREE_W = 250;
export const CHILD_GAP = APP_X - RES_W;

export type Point = { x: number; y: number };

export function resourceDefault(i: number): Point {
  return { x: 0, y: i * RES_ROW };
}

// Row r of the app column, centred against n resource rows as if 13 app rows were shown.
export function appDefault(row: number, resourceRows: number): Point {
  return { x: APP_X, y: row * APP_ROW + ((resourceRows - 1) * RES_ROW - 12 * APP_ROW) / 2 };
}

// Tree boxes sit relative to their parent box: a column to its right.
export function childX(parentIsApp: boolean): number {
  return (parentIsApp ? APP_W : TREE_W) + CHILD_GAP;
}

export const POSITIONS_KEY = 'talvick.nodePositions.v1';

function readSaved(storage: Storage | null): Record<string, Point> {
  try {
    const v = JSON.parse(storage?.getItem(POSITIONS_KEY) ?? 'null') as unknown;
    if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
    const out: Record<string, Point> = {};
    for (const [id, p] of Object.entries(v as Record<string, unknown>)) {
      const q = p as { x?: unknown; y?: unknown } | null;
      if (q && typeof q.x === 'number' && typeof q.y === 'number' && Number.isFinite(q.x) && Number.isFinite(q.y)) out[id] = { x: q.x, y: q.y };
    }
    return out;
  } catch {
    return {};
  }
}

// The saved positions: read once, kept in memory, each save merged in.
export class SavedPositions {
  private positions: Record<string, Point> | null = null;
  constructor(private readonly storage: () => Storage | null = pageStorage) {}

  all(): Record<string, Point> {
    this.positions ??= readSaved(this.storage());
    return this.positions;
  }

  get(id: string): Point | undefined {
    return this.all()[id];
  }

  save(moved: Record<string, Point>): void {
    this.positions = { ...this.all(), ...moved };
    try {
      this.storage()?.setItem(POSITIONS_KEY, JSON.stringify(this.positions));
    } catch {
      // Kept for this page only.
    }
  }

  clear(): void {
    this.positions = {};
    try {
      this.storage()?.removeItem(POSITIONS_KEY);
    } catch {
      // Nothing was saved.
    }
  }
}

export const savedPositions = new SavedPositions();

// ---------------------------------------------------------------------------------------------
// The dash clock: moves the dashes of the registered pipes, 20 steps a second, while the view is
// live, the page is visible and the user has not asked for less motion.

// A step is due this long after the last one; a frame a little early still takes it, so that at
// 60 frames a second every third frame is a step rather than every third or fourth.
const STEP_MS = 50;
const STEP_EARLY_MS = 8;

// The frame after the next step's time: the page is woken for the steps only, not at every
// frame between them. (Each frame asked for is a rendering pass over the whole page, which at
// 60 a second cost more than drawing the steps.)
const waiting = new Map<number, { timer: ReturnType<typeof setTimeout> | null; frame: number | null }>();
let lastWait = 0;

export function frameAtNextStep(f: (t: number) => void): number {
  const id = ++lastWait;
  const w: { timer: ReturnType<typeof setTimeout> | null; frame: number | null } = { timer: null, frame: null };
  w.timer = setTimeout(() => {
    w.timer = null;
    w.frame = requestAnimationFrame((t) => {
      waiting.delete(id);
      f(t);
    });
  }, STEP_MS - STEP_EARLY_MS);
  waiting.set(id, w);
  return id;
}

export function cancelFrameAtNextStep(id: number): void {
  const w = waiting.get(id);
  if (!w) return;
  waiting.delete(id);
  if (w.timer !== null) clearTimeout(w.timer);
  if (w.frame !== null) cancelAnimationFrame(w.frame);
}

interface Moving {
  speed: number;
  offset: number;
  // The attribute's text as last written; an unchanged one is not written again.
  written: string;
}

export class DashClock {
  private readonly pipes = new Map<SVGElement, Moving>();
  private frame: number | null = null;
  private last: number | null = null;
  private paused = false;

  constructor(
    private readonly now: () => number = () => performance.now(),
    private readonly request: (f: (t: number) => void) => number = frameAtNextStep,
    private readonly cancel: (id: number) => void = cancelFrameAtNextStep,
    private readonly allowed: () => boolean = () =>
      typeof document !== 'undefined' && document.visibilityState !== 'hidden' && !(typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches),
  ) {}

  register(el: SVGElement, speed: number): void {
    const known = this.pipes.get(el);
    if (known) known.speed = speed;
    else this.pipes.set(el, { speed, offset: 0, written: '' });
    this.run();
  }

  unregister(el: SVGElement): void {
    this.pipes.delete(el);
    if (this.pipes.size === 0) this.stop();
  }

  setPaused(on: boolean): void {
    this.paused = on;
    if (on) this.stop();
    else this.run();
  }

  // The page was shown again: the time base starts anew.
  restart(): void {
    this.stop();
    this.run();
  }

  private run(): void {
    if (this.frame !== null || this.paused || this.pipes.size === 0 || !this.allowed()) return;
    this.frame = this.request(this.step);
  }

  private stop(): void {
    if (this.frame !== null) this.cancel(this.frame);
    this.frame = null;
    this.last = null;
  }

  step = (): void => {
    this.frame = null;
    if (this.paused || this.pipes.size === 0 || !this.allowed()) {
      this.last = null;
      return;
    }
    const t = this.now();
    if (this.last === null) this.last = t;
    else if (t - this.last >= STEP_MS - STEP_EARLY_MS) {
      const seconds = Math.min(250, t - this.last) / 1000;
      this.last = t;
      for (const [el, m] of this.pipes) {
        m.offset = (m.offset - m.speed * seconds) % 16;
        const text = m.offset.toFixed(2);
        if (text === m.written) continue;
        m.written = text;
        el.setAttribute('stroke-dashoffset', text);
      }
    }
    this.frame = this.request(this.step);
  };
}

export const dashClock = new DashClock();

// ---------------------------------------------------------------------------------------------
// Re-fit: the graph moves and zooms out so that no box hides under the controls that float over
// the canvas.

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// The canvas's pan and zoom: the content's offset on screen and its zoom (0.3 to 2).
export type CanvasView = { x: number; y: number; zoom: number };

const meets = (a: Rect, b: Rect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// `boxes` in content coordinates, `obstacles` in the canvas's; the view to take, or null when
// the present one will do (or the user has pushed the content off the left edge).
export function refit(view: CanvasView, boxes: readonly Rect[], obstacles: readonly Rect[], width: number, height: number, minZoom = 0.3): CanvasView | null {
  if (boxes.length === 0) return null;
  const L = Math.min(...boxes.map((b) => b.left));
  const T = Math.min(...boxes.map((b) => b.top));
  const R = Math.max(...boxes.map((b) => b.right));
  const B = Math.max(...boxes.map((b) => b.bottom));
  if (L * view.zoom + view.x < 0) return null;
  const shown = obstacles.filter((o) => o.right - o.left > 0);
  const grown = shown.map((o) => ({ left: o.left - 16, top: o.top - 16, right: o.right + 16, bottom: o.bottom + 16 }));
  const bottomLimit = Math.max(height - 16, B * view.zoom + view.y);
  const fits = (v: CanvasView) => {
    if (L * v.zoom + v.x < 15.5 || R * v.zoom + v.x > width - 16 + 0.5 || B * v.zoom + v.y > bottomLimit + 0.5) return false;
    return !boxes.some((b) => {
      const s = { left: b.left * v.zoom + v.x, top: b.top * v.zoom + v.y, right: b.right * v.zoom + v.x, bottom: b.bottom * v.zoom + v.y };
      return grown.some((o) => meets(s, o));
    });
  };
  if (fits(view)) return null;
  const top = shown.filter((o) => o.top < 64);
  const right = top.filter((o) => (o.left + o.right) / 2 > width / 2).sort((a, b) => a.left - b.left)[0];
  const topLimit = top.length > 0 ? Math.max(...top.map((o) => o.bottom)) + 16 : 0;
  const centre = ((T + B) / 2) * view.zoom + view.y;
  const leftOnScreen = L * view.zoom + view.x;
  let zoom = view.zoom;
  for (;;) {
    const ys = [centre - ((T + B) / 2) * zoom, topLimit - T * zoom];
    const xs = [leftOnScreen - L * zoom, ...(right ? [right.left - 16 - R * zoom] : []), 16 - L * zoom];
    for (const y of ys) for (const x of xs) if (fits({ x, y, zoom })) return { x, y, zoom };
    if (zoom <= minZoom) break;
    zoom = Math.max(minZoom, zoom * 0.95);
  }
  const yTop = topLimit - T * zoom;
  const y = B * zoom + yTop <= height - 16 ? yTop : centre - ((T + B) / 2) * zoom;
  return { x: 16 - L * zoom, y, zoom };
}

// The columns of two expanded apps are each centred on their own app, so apps a few rows apart
// would draw their children over each other. Taken from the top, each column that would reach
// into the one above is moved down just below it; a column holding a box the user placed by
// dragging stays where it is. Answers how far each column moves, in the order given.
export interface TreeColumn {
  top: number;
  bottom: number;
  movable: boolean;
}

export function separateColumns(columns: readonly TreeColumn[], gap = 0): number[] {
  const order = columns.map((_, i) => i).sort((a, b) => columns[a]!.top - columns[b]!.top);
  const shifts = columns.map(() => 0);
  let floor = -Infinity;
  for (const i of order) {
    const c = columns[i]!;
    const dy = c.movable && c.top < floor + gap ? floor + gap - c.top : 0;
    shifts[i] = dy;
    floor = Math.max(floor, c.bottom + dy);
  }
  return shifts;
}
