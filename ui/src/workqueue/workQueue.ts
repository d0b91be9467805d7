// The Work Queue store of the main window: what the local AI works on and what waits for it, as
// the back end's `ai_queue` and "ai_queue_changed" report it, with the popover's open state and
// the run whose cancellation is being confirmed.

import { invoke, subscribe as listenTo } from '../bridge';
import { createStore, type Store } from '../stores/store';

export interface QueueStep {
  name: string;
  state: 'working' | 'next' | 'done' | string;
}

export interface QueueRun {
  runId: string;
  workflowId: string;
  pipeline: string;
  trigger: string;
  startedAt: number;
  working: boolean;
  holding: boolean;
  steps: QueueStep[];
}

export interface QueueOwn {
  label: string;
  working: boolean;
}

export interface QueueView {
  you: QueueOwn[];
  runs: QueueRun[];
}

export interface WorkQueueState {
  view: QueueView;
  open: boolean;
  confirming: string | null;
}

export const EMPTY_VIEW: QueueView = { you: [], runs: [] };

export const CANCEL_NOTE = 'Run history will show it as Cancelled. The pipeline stays switched on for its next trigger.';

// Whether run `i` may move up or down: a holding first run locks the first place, and runs of one
// pipeline keep their order.
export function canMove(runs: readonly QueueRun[], i: number, up: boolean): boolean {
  const lowest = runs[0]?.holding ? 1 : 0;
  if (i < lowest || i >= runs.length) return false;
  const target = up ? i - 1 : i + 1;
  if (target < lowest || target >= runs.length) return false;
  return runs[target]!.workflowId !== runs[i]!.workflowId;
}

// What a cancellation will stop, said before the user confirms it.
export function cancelExplanation(run: QueueRun): string {
  const working = run.working ? run.steps.findIndex((s) => s.state === 'working') : -1;
  if (working >= 0) {
    const after = run.steps.slice(working + 1).find((s) => s.state === 'next');
    const rest = after ? `${after.name} and the rest of this run` : 'the rest of this run';
    return `The ${run.steps[working]!.name} answer stops now, and ${rest} won't happen. ${CANCEL_NOTE}`;
  }
  const next = run.steps.find((s) => s.state === 'next');
  return `It's taken out of the line before ${next ? next.name : 'its next step'} starts, and the rest of this run won't happen. ${CANCEL_NOTE}`;
}

function isView(value: unknown): value is QueueView {
  const v = value as QueueView | null;
  return !!v && Array.isArray(v.you) && Array.isArray(v.runs);
}

export class WorkQueueStore {
  readonly store: Store<WorkQueueState> = createStore<WorkQueueState>({ view: EMPTY_VIEW, open: false, confirming: null });

  // Fetches the view and follows the event; an event that comes before the fetch's answer wins.
  start(): () => void {
    let heard = false;
    const stop = listenTo<QueueView>('ai_queue_changed', (e) => {
      heard = true;
      this.setView(e.payload);
    });
    invoke<QueueView>('ai_queue').then(
      (view) => {
        if (!heard) this.setView(view);
      },
      () => {},
    );
    return stop;
  }

  setView(view: unknown) {
    if (!isView(view)) return;
    this.store.set((s) => {
      const confirming = s.confirming !== null && view.runs.some((r) => r.runId === s.confirming) ? s.confirming : null;
      const empty = view.runs.length === 0 && view.you.length === 0;
      return { view, confirming, open: empty ? false : s.open };
    });
  }

  toggle() {
    this.store.set((s) => ({ open: !s.open, confirming: s.open ? null : s.confirming }));
  }

  close() {
    this.store.set({ open: false, confirming: null });
  }

  confirm(runId: string | null) {
    this.store.set({ confirming: runId });
  }

  move(runId: string, up: boolean) {
    invoke('ai_queue_move', { runId, up }).catch(() => {});
  }

  cancel(runId: string) {
    this.store.set({ confirming: null });
    invoke('ai_queue_cancel', { runId }).catch(() => {});
  }
}

export const workQueueStore = new WorkQueueStore();
