// What the AI apps (MCP clients on this computer) may do and have asked: the gate's status from
// the back end (switch, set-up texts, allowed apps, waiting requests and suggestions), its
// activity log once it is shown, and the action suggestions AI apps sent into this window.
// Everything but those action suggestions lives in the back end; the status is read again
// whenever "ai_apps_changed" says it moved.

import { invoke, subscribe } from '../bridge';
import type { Proposal } from '../actions/actions';
import { errorText } from '../stores/errors';
import { createStore } from '../stores/store';

export interface AiAppGrant {
  client: string;
  launcher: string;
  grantedMs: number;
  lastUsedMs: number | null;
  covers?: string[];
}

export interface AiAppRequest {
  id: string;
  createdMs?: number;
  expiresMs: number;
  type: string; // "pair" for a first-time permission, "call" for a request to show
  client: string;
  tool?: string;
  title?: string;
  preview?: string;
  launcher?: string;
  covers?: string[];
  excludes?: string[];
}

export interface AiAppSuggestion {
  id: string;
  client: string;
  name: string;
  steps: string[];
  moreSteps: number;
  hasCode: boolean;
  binds: number;
  opened: boolean;
  createdMs?: number;
  expiresMs: number;
  change?: { pipeline: string; lines: string[] };
  outOfDate?: boolean;
}

export interface AiAppsStatus {
  enabled: boolean;
  supported: boolean;
  listening: boolean;
  error: string | null;
  configSnippet: string;
  claudeCodeCommand: string;
  grants: AiAppGrant[];
  pending: AiAppRequest[];
  proposals: AiAppSuggestion[];
}

export interface AiAppLogEntry {
  tsMs: number;
  client: string;
  tool: string;
  args: string;
  outcome: string;
}

export interface AiAppsState {
  status: AiAppsStatus | null;
  log: AiAppLogEntry[] | null;
  // Action suggestions of AI apps, newest first, at most five.
  proposals: Proposal[];
  error: string | null;
}

export const MAX_EXTERNAL_PROPOSALS = 5;

export const OUTCOME_LABELS: Record<string, string> = {
  answered: 'Answered',
  cardShown: 'Card shown',
  declined: 'Declined',
  notPaired: 'Not allowed',
  rateLimited: 'Too many',
  failed: 'Failed',
  added: 'Added',
  dismissed: 'Dismissed',
  expired: 'Expired',
  withdrawn: 'Withdrawn',
  accepted: 'Accepted',
  stale: 'Out of date',
  undone: 'Undone',
};

const WARNING_OUTCOMES = new Set(['declined', 'notPaired', 'rateLimited', 'failed', 'expired', 'withdrawn']);

export function outcomeIsWarning(outcome: string): boolean {
  return WARNING_OUTCOMES.has(outcome);
}

// The name of an ".app" bundle folder in the path, else its last part, else the path itself.
export function launcherName(path: string): string {
  const parts = path.split(/[/\\]/);
  const bundle = parts.find((p) => p.endsWith('.app') && p.length > 4);
  if (bundle) return bundle;
  const last = parts[parts.length - 1];
  return last ? last : path;
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// "Dec 27, 14:05" in local time.
export function shortTime(ms: number): string {
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${MONTHS[d.getMonth()]} ${d.getDate()}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// Seconds left until `expiresMs`, never below 0.
export function secondsLeft(expiresMs: number, now: number): number {
  return Math.max(0, Math.ceil((expiresMs - now) / 1000));
}

// "{m} min left" from 60 seconds on, else "{s} s left".
export function countdownText(seconds: number): string {
  return seconds >= 60 ? `${Math.ceil(seconds / 60)} min left` : `${seconds} s left`;
}

// The proposal first, an older one with its id dropped, the first five kept.
export function withExternalProposal(list: Proposal[], proposal: Proposal): Proposal[] {
  return [proposal, ...list.filter((p) => p.id !== proposal.id)].slice(0, MAX_EXTERNAL_PROPOSALS);
}

export class AiAppsStore {
  readonly store = createStore<AiAppsState>({ status: null, log: null, proposals: [], error: null });

  // Loads the status and hears the three events for the window's life.
  start = (): (() => void) => {
    void this.load();
    const stops = [
      subscribe('ai_apps_changed', () => {
        void this.load();
        if (this.store.get().log !== null) void this.loadLog();
      }),
      subscribe('pipelines_changed', () => {
        const proposals = this.store.get().status?.proposals ?? [];
        if (proposals.some((p) => p.change && !p.outOfDate)) void this.load();
      }),
      subscribe<Proposal>('actions_external', (e) => {
        if (e.payload && typeof e.payload === 'object') this.store.set((s) => ({ proposals: withExternalProposal(s.proposals, e.payload) }));
      }),
    ];
    return () => {
      for (const stop of stops) stop();
    };
  };

  private answer = async (command: string, args: Record<string, unknown> = {}): Promise<boolean> => {
    try {
      const status = await invoke<AiAppsStatus>(command, args);
      this.store.set({ status, error: null });
      return true;
    } catch (e) {
      this.store.set({ error: errorText(e) });
      return false;
    }
  };

  load = (): Promise<boolean> => this.answer('ai_apps_status');
  setEnabled = (enabled: boolean): Promise<boolean> => this.answer('ai_apps_set_enabled', { enabled });
  revoke = (client: string, launcher: string): Promise<boolean> => this.answer('ai_apps_revoke', { client, launcher });

  loadLog = async (): Promise<void> => {
    try {
      const log = await invoke<AiAppLogEntry[]>('ai_apps_log');
      this.store.set({ log });
    } catch {
      // The old log stays; none yet becomes an empty one.
      this.store.set((s) => ({ log: s.log ?? [] }));
    }
  };

  clearLog = async (): Promise<void> => {
    try {
      await invoke('ai_apps_clear_log');
      this.store.set({ log: [] });
    } catch (e) {
      this.store.set({ error: errorText(e) });
    }
  };

  // A failed call's sentence stays in `error` after the status is read again.
  private callThenLoad = async (command: string, args: Record<string, unknown>): Promise<void> => {
    let failure: string | null = null;
    try {
      await invoke(command, args);
    } catch (e) {
      failure = errorText(e);
    }
    await this.load();
    if (failure !== null) this.store.set({ error: failure });
  };

  decide = async (id: string, allow: boolean): Promise<void> => {
    await this.callThenLoad('ai_apps_decide', { id, allow });
    if (this.store.get().log !== null) await this.loadLog();
  };

  dismissSuggestion = (id: string): Promise<void> => this.callThenLoad('ai_apps_dismiss_proposal', { id });

  copyConfig = (claudeCode: boolean): Promise<void> => invoke('ai_apps_copy_config', { claudeCode });

  dropProposal = (id: string): void => this.store.set((s) => ({ proposals: s.proposals.filter((p) => p.id !== id) }));
}

export const aiAppsStore = new AiAppsStore();
