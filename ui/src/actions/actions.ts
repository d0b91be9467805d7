// The actions store of the window: suggested actions under Ask answers and their cards, the
// action log, and the kill sheet with its plan, the local AI's check and the run's progress.

import { invoke, listen } from '../bridge';
import { errorText } from '../stores/errors';
import { createStore } from '../stores/store';
import { askStore, type Turn } from '../localai/localAi';

export interface Proposal {
  id: string;
  kind: string;
  title: string;
  reason: string;
  effect: string;
  undo: string;
  risk: 'low' | 'medium' | 'high';
  facts: string | null;
  refused: string | null;
  from?: string;
}

export interface LogEntry {
  id: string;
  tsMs: number;
  kind: string;
  title: string;
  reason: string;
  risk: string;
  status: 'done' | 'stillRunning' | 'failed' | 'refused' | 'undone';
  detail: string;
  undoLabel: string | null;
  canForceQuit: boolean;
  undoneMs: number | null;
}

export type TurnState = { kind: 'loading' } | { kind: 'done'; proposals: Proposal[]; note: string | null } | { kind: 'error' };
export type CardState = { kind: 'running' } | { kind: 'result'; entryId: string } | { kind: 'error'; error: string } | { kind: 'dismissed' };

export interface ActionsState {
  byTurn: Record<string, TurnState>;
  cards: Record<string, CardState>;
  log: LogEntry[] | null;
  busy: Record<string, boolean>;
  errors: Record<string, string>;
}

export const RISK_LABELS: Record<string, string> = { low: 'Low risk', medium: 'Medium risk', high: 'High risk' };
export const STATUS_LABELS: Record<string, string> = {
  done: 'Done',
  stillRunning: 'Still running',
  failed: 'Failed',
  refused: 'Refused',
  undone: 'Undone',
};

function putEntry(log: LogEntry[] | null, entry: LogEntry): LogEntry[] {
  const rest = (log ?? []).filter((e) => e.id !== entry.id);
  const at = (log ?? []).findIndex((e) => e.id === entry.id);
  if (at < 0) return [entry, ...rest];
  const copy = [...(log ?? [])];
  copy[at] = entry;
  return copy;
}

class ActionsStore {
  store = createStore<ActionsState>({ byTurn: {}, cards: {}, log: null, busy: {}, errors: {} });

  get = () => this.store.get();

  proposeFor = async (turn: Turn, turns: Turn[]): Promise<void> => {
    const at = turns.findIndex((t) => t.id === turn.id);
    let question: string | null = null;
    for (let i = at - 1; i >= 0; i--) {
      const t = turns[i];
      if (t && t.role === 'user') {
        question = t.content;
        break;
      }
    }
    if (!turn.content || !question) return;
    this.setTurn(turn.id, { kind: 'loading' });
    try {
      const r = await invoke<{ proposals: Proposal[]; note: string | null }>('actions_propose', {
        question,
        answer: turn.content,
        turnId: turn.id,
      });
      this.setTurn(turn.id, { kind: 'done', proposals: r.proposals ?? [], note: r.note ?? null });
    } catch {
      this.setTurn(turn.id, { kind: 'error' });
    }
  };

  private setTurn(id: string, state: TurnState) {
    this.store.set((s) => ({ byTurn: { ...s.byTurn, [id]: state } }));
  }
  private setCard(id: string, state: CardState) {
    this.store.set((s) => ({ cards: { ...s.cards, [id]: state } }));
  }

  clearConversation = () => this.store.set({ byTurn: {}, cards: {} });

  loadLog = async (): Promise<void> => {
    try {
      const log = await invoke<LogEntry[]>('actions_log');
      this.store.set({ log });
    } catch {
      this.store.set((s) => ({ log: s.log ?? [] }));
    }
  };

  addEntry = (entry: LogEntry) => this.store.set((s) => ({ log: putEntry(s.log, entry) }));

  approve = async (p: Proposal): Promise<void> => {
    this.setCard(p.id, { kind: 'running' });
    if (this.get().log === null) await this.loadLog();
    try {
      const entry = await invoke<LogEntry>('actions_approve', { id: p.id });
      this.addEntry(entry);
      this.setCard(p.id, { kind: 'result', entryId: entry.id });
    } catch (e) {
      this.setCard(p.id, { kind: 'error', error: errorText(e) });
    }
  };

  dismiss = (p: Proposal, onDismissed?: () => void) => {
    this.setCard(p.id, { kind: 'dismissed' });
    void invoke('actions_dismiss', { id: p.id }).catch(() => undefined);
    onDismissed?.();
  };

  private entryCommand = async (command: string, entry: LogEntry): Promise<void> => {
    this.store.set((s) => ({ busy: { ...s.busy, [entry.id]: true }, errors: { ...s.errors, [entry.id]: '' } }));
    try {
      const updated = await invoke<LogEntry>(command, { id: entry.id });
      this.addEntry(updated);
    } catch (e) {
      this.store.set((s) => ({ errors: { ...s.errors, [entry.id]: errorText(e) } }));
    } finally {
      this.store.set((s) => ({ busy: { ...s.busy, [entry.id]: false } }));
    }
  };
  undo = (entry: LogEntry) => this.entryCommand('actions_undo', entry);
  forceQuit = (entry: LogEntry) => this.entryCommand('actions_force_quit', entry);
}

export const actionsStore = new ActionsStore();

askStore.onAnswerDone((turn) => {
  void actionsStore.proposeFor(turn, askStore.get().turns);
});

// --- The kill sheet ------------------------------------------------------------------------------

export interface KillSubject {
  appId: string;
  label: string;
  pids: number[];
}
export interface KillPlanProcess {
  pid: number;
  name: string;
  depth: number;
  otherApp: string | null;
  skipped: string | null;
}
export interface KillPlan {
  id: string;
  title: string;
  processes: KillPlanProcess[];
  toEnd: number;
  refused: string | null;
  leftBehind: string[];
  launchd: { keepAlive: boolean | null }[];
  fixes: unknown[];
}
export interface Review {
  warning: string;
  dependents: { name: string; why: string }[];
  restart: 'yes' | 'maybe' | 'no';
  restartWhy: string;
  preventSteps: string[];
  model: string;
}
export interface KillResult {
  ended: number;
  failed: number;
  skipped: number;
  restarted: { name: string; pid: number }[];
  entry: LogEntry;
}
export interface Sheet {
  subject: KillSubject;
  phase: 'loading' | 'error' | 'confirm' | 'running' | 'done';
  plan: KillPlan | null;
  error: string | null;
  review: Review | null;
  reviewError: string | null;
  progress: Record<number, { state: string; detail: string | null }>;
  result: KillResult | null;
}

export const KILL_STATE_LABELS: Record<string, string> = {
  ending: 'Ending…',
  ended: 'Ended',
  endedWithParent: 'Ended with its parent',
  forced: 'Ended (forced)',
  stillRunning: 'Still running',
  skipped: 'Left running',
  failed: "Couldn't end",
};

export function countText(n: number): string {
  return n === 1 ? `${n} process` : `${n} processes`;
}

class KillStore {
  store = createStore<{ sheet: Sheet | null }>({ sheet: null });
  private listening = false;

  private patch(planId: string | null, update: (s: Sheet) => Partial<Sheet>) {
    this.store.set((st) => {
      if (!st.sheet) return st;
      if (planId !== null && st.sheet.plan?.id !== planId) return st;
      return { sheet: { ...st.sheet, ...update(st.sheet) } };
    });
  }

  private ensureListener() {
    if (this.listening) return;
    this.listening = true;
    void listen<{ planId: string; pid: number; state: string; detail: string | null }>('kill_progress', (event) => {
      const e = event.payload;
      this.patch(e.planId, (s) => ({ progress: { ...s.progress, [e.pid]: { state: e.state, detail: e.detail } } }));
    });
  }

  start = async (subject: KillSubject): Promise<void> => {
    const sheet: Sheet = { subject, phase: 'loading', plan: null, error: null, review: null, reviewError: null, progress: {}, result: null };
    this.store.set({ sheet });
    this.ensureListener();
    let plan: KillPlan;
    try {
      plan = await invoke<KillPlan>('kill_prepare', { subject });
    } catch (e) {
      if (this.store.get().sheet === sheet) this.store.set({ sheet: { ...sheet, phase: 'error', error: errorText(e) } });
      return;
    }
    if (this.store.get().sheet?.subject !== subject) {
      void invoke('kill_dismiss', { id: plan.id }).catch(() => undefined);
      return;
    }
    this.store.set((st) => ({ sheet: st.sheet ? { ...st.sheet, phase: 'confirm', plan } : null }));
    if (plan.refused || plan.toEnd === 0) return;
    try {
      const review = await invoke<Review>('kill_check', { id: plan.id });
      this.patch(plan.id, () => ({ review }));
    } catch (e) {
      this.patch(plan.id, () => ({ reviewError: errorText(e) }));
    }
  };

  run = async (): Promise<void> => {
    const plan = this.store.get().sheet?.plan;
    if (!plan) return;
    this.patch(plan.id, () => ({ phase: 'running' }));
    try {
      const result = await invoke<KillResult>('kill_run', { id: plan.id });
      if (actionsStore.get().log !== null) actionsStore.addEntry(result.entry);
      this.patch(plan.id, () => ({ phase: 'done', result }));
    } catch (e) {
      this.patch(plan.id, () => ({ phase: 'error', error: errorText(e) }));
    }
  };

  close = () => {
    const sheet = this.store.get().sheet;
    if (!sheet || sheet.phase === 'running') return;
    if (sheet.plan) void invoke('kill_dismiss', { id: sheet.plan.id }).catch(() => undefined);
    this.store.set({ sheet: null });
  };
}

export const killStore = new KillStore();
