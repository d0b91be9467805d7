// Live runs on the canvas: short notices of runs that start or carry on, and balls that travel
// along the edges a run takes. Fed with every `pipelines_run` event.

import type { Graph, RunRecord, RunStatus } from '../model/types';

export const toastLife = 2400;
export const toastsShown = 4;
export const runsRemembered = 50;
export const hopTime = 900;
// A ball stays this much longer than its hop, so it reaches the end before it goes.
const ballLinger = 50;

export interface RunNotice {
  key: string;
  workflowName: string;
  label: string;
}

export interface RunBall {
  key: string;
  edgeId: string;
  // On the page's monotonic clock.
  startAt: number;
}

export interface RunAnimationState {
  feed: RunNotice[];
  balls: RunBall[];
}

export interface RunAnimationClock {
  // The page's monotonic clock, in ms.
  now: () => number;
  setTimer: (run: () => void, ms: number) => void;
  // Whether the user asked the system for reduced motion.
  reducedMotion: () => boolean;
}

interface RunMemory {
  status: RunStatus;
  seen: Set<string>;
  arrival: Map<string, number>;
}

export interface RunAnimation {
  get(): RunAnimationState;
  subscribe(listener: (state: RunAnimationState) => void): () => void;
  // One run event, with the run's pipeline (when known) and its trigger step's type name.
  feed(run: RunRecord, pipeline: (Graph & { name: string }) | null | undefined, triggerName?: string | null): void;
}

function browserClock(): RunAnimationClock {
  return {
    now: () => (typeof performance !== 'undefined' ? performance.now() : Date.now()),
    setTimer: (run, ms) => {
      setTimeout(run, ms);
    },
    reducedMotion: () =>
      typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches,
  };
}

export function createRunAnimation(clock: RunAnimationClock = browserClock()): RunAnimation {
  let state: RunAnimationState = { feed: [], balls: [] };
  const listeners = new Set<(s: RunAnimationState) => void>();
  const runs = new Map<string, RunMemory>();
  let counter = 0;

  const set = (next: RunAnimationState) => {
    state = next;
    for (const l of listeners) l(state);
  };

  const notice = (workflowName: string, label: string) => {
    const key = `n${++counter}`;
    set({ ...state, feed: [...state.feed, { key, workflowName, label }].slice(-toastsShown) });
    clock.setTimer(() => {
      if (state.feed.some((n) => n.key === key)) set({ ...state, feed: state.feed.filter((n) => n.key !== key) });
    }, toastLife);
  };

  const ball = (edgeId: string, startAt: number, now: number) => {
    const key = `b${++counter}`;
    set({ ...state, balls: [...state.balls, { key, edgeId, startAt }] });
    clock.setTimer(
      () => {
        if (state.balls.some((b) => b.key === key)) set({ ...state, balls: state.balls.filter((b) => b.key !== key) });
      },
      Math.max(0, startAt + hopTime + ballLinger - now),
    );
  };

  const feed: RunAnimation['feed'] = (run, pipeline, triggerName) => {
    const now = clock.now();
    const name = pipeline?.name ? pipeline.name : 'A pipeline';
    let memory = runs.get(run.id);
    if (!memory) {
      memory = { status: run.status, seen: new Set(), arrival: new Map() };
      runs.set(run.id, memory);
      while (runs.size > runsRemembered) runs.delete(runs.keys().next().value as string);
      notice(name, triggerName ? triggerName : 'Started');
    } else if (memory.status === 'waiting' && run.status === 'running') {
      notice(name, 'Carrying on');
    }
    memory.status = run.status;
    if (!memory.arrival.has(run.triggerNodeId)) memory.arrival.set(run.triggerNodeId, now);
    const animate = !!pipeline && !clock.reducedMotion();
    for (const step of run.steps) {
      if (memory.seen.has(step.nodeId)) continue;
      memory.seen.add(step.nodeId);
      if (!animate || !pipeline || step.status === 'skipped' || step.nodeId === run.triggerNodeId) continue;
      let latest: number | undefined;
      for (const e of pipeline.edges) {
        if (e.toNode !== step.nodeId) continue;
        const source = run.steps.find((s) => s.nodeId === e.fromNode);
        if (!source || source.status !== 'succeeded') continue;
        if (source.port != null && source.port !== e.fromPort) continue;
        const startAt = Math.max(now, memory.arrival.get(e.fromNode) ?? now);
        ball(e.id, startAt, now);
        latest = latest === undefined ? startAt : Math.max(latest, startAt);
      }
      if (latest !== undefined) memory.arrival.set(step.nodeId, Math.max(now, latest + hopTime));
    }
  };

  return {
    get: () => state,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    feed,
  };
}
