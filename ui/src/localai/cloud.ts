// The cloud models store of the window: the status the settings show, the request waiting for
// the user's approval (or the connect card of a provider without credentials), the browser
// sign-in in progress, and "Ask a smarter model" for an answer of the machine chat.

import { invoke } from '../bridge';
import type { CloudProviderUsage } from '../computer/types';
import { errorText } from '../stores/errors';
import { createStore, type Store } from '../stores/store';
import { askStore, inConversation, type Topic, type Turn } from './localAi';

export interface CloudModelInfo {
  id: string;
  label: string;
  inputPerM: number | null;
  outputPerM: number | null;
}

export interface CloudProviderStatus {
  provider: string;
  label: string;
  company: string;
  model: string;
  models: CloudModelInfo[];
  hasKey: boolean;
  signIn: { available: boolean; signedIn: boolean; account: string | null; note: string };
  authLabel: string | null;
  dataNote: string;
}

export interface CloudStatus {
  providers: CloudProviderStatus[];
  provider: string;
  keepIdentifiers: boolean;
  previewSkipped: boolean;
  usage: { providers: CloudProviderUsage[] };
  googleProject: string | null;
}

export interface PreparedRequest {
  id: string;
  provider: string;
  providerLabel: string;
  company: string;
  model: string;
  modelLabel: string;
  url: string;
  headers: [string, string][];
  keyHeader: string;
  auth: string;
  body: unknown;
  bodyBytes: number;
  estimatedInputTokens: number;
  estimatedInputCostUsd: number;
  outputPerM: number;
  dataNote: string;
  redactions: string[];
  authLabel: string;
  planBilled: boolean;
}

export interface PrepareAnswer {
  request: PreparedRequest | null;
  hasKey: boolean;
  previewSkipped: boolean;
  provider: string;
  providerLabel: string;
}

// A question asked of the cloud model because no local model runs: what to prepare again after
// the user connects a provider, and where the answer belongs.
export interface CloudAsk {
  messages: { role: string; content: string }[];
  topic: Topic;
  pipelineId: string | null;
  scope: string | null;
}

export type CloudPending =
  | { kind: 'preview'; request: PreparedRequest; afterTurnId: string; ask?: CloudAsk }
  | { kind: 'noKey'; provider: string; providerLabel: string; afterTurnId: string; ask?: CloudAsk };

// Whether the chosen provider has a key or a sign-in to send with.
export function cloudReady(status: CloudStatus | null): boolean {
  const chosen = status?.providers.find((p) => p.provider === status.provider);
  return !!chosen && (chosen.hasKey || chosen.signIn.signedIn);
}

export interface CloudState {
  status: CloudStatus | null;
  pending: CloudPending | null;
  error: string | null;
  signingIn: string | null;
  signInError: { provider: string; message: string } | null;
}

export const SIGN_IN_LABELS: Record<string, string> = {
  anthropic: 'Sign in',
  openai: 'Sign in with ChatGPT',
  gemini: 'Sign in with Google',
  openrouter: 'Sign in with OpenRouter',
};

export function formatMoney(usd: number): string {
  if (usd === 0) return '$0';
  if (usd < 0.0001) return '<$0.0001';
  if (usd < 0.01) return `$${usd.toFixed(4)}`;
  if (usd < 1) return `$${usd.toFixed(3)}`;
  return `$${usd.toFixed(2)}`;
}

export function formatCount(n: number): string {
  return n.toLocaleString('en-US');
}

export function usageLine(turn: Turn): string | null {
  if (!turn.cloud || !turn.usage) return null;
  const { input, output, costUsd } = turn.usage;
  return `${formatCount(input)} tokens sent · ${formatCount(output)} received${costUsd !== null ? ` · about ${formatMoney(costUsd)}` : ''}`;
}

export function cloudErrorText(turn: Turn): string | null {
  if (!turn.cloud || !turn.error) return null;
  if (turn.errorKind === 'auth') return `The ${turn.cloud} API key was rejected. Check or replace it in Settings → Cloud models.`;
  if (turn.errorKind === 'rateLimited') return `Rate limited by the provider. Wait a moment and try again. (${turn.error})`;
  return turn.error;
}

// The messages sent for answer T: the complete machine turns before it; none when the last of them
// isn't the user's question.
export function messagesFor(turns: Turn[], answerId: string): { role: string; content: string }[] | null {
  const at = turns.findIndex((t) => t.id === answerId);
  if (at <= 0) return null;
  const before = turns
    .slice(0, at)
    .filter((t) => (t.topic ?? 'machine') === 'machine' && !t.error && !t.pending && t.content !== '');
  if (before.at(-1)?.role !== 'user') return null;
  return before.map((t) => ({ role: t.role, content: t.content }));
}

// The headers the preview shows: the key's header masked, the content type, then the request's own.
export function previewHeaders(request: PreparedRequest): string[] {
  const masked =
    request.auth === 'apiKey' ? '•••••••• (your key, from the keyring)' : 'Bearer •••••••• (your sign-in, from the keyring)';
  return [`${request.keyHeader}: ${masked}`, 'content-type: application/json', ...request.headers.map(([n, v]) => `${n}: ${v}`)];
}

export function privacyText(request: PreparedRequest, keepIdentifiers: boolean): string {
  if (keepIdentifiers) return "Usernames, the computer's name and file paths are sent as they are (changed in Settings).";
  if (request.redactions.length > 0) return `Removed before sending: ${request.redactions.join(', ')}.`;
  return "App names and numbers only; no usernames, computer name or file paths were found.";
}

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

// The cloud part of the AI usage box: the connected providers in the status's order, then any
// other provider used this session; each with what it cost this session.
export interface UsageCloudLine {
  provider: string;
  label: string;
  spent: string;
  detail: string;
}

function spentText(usd: number): string {
  if (!(usd > 0)) return '$0.00';
  if (usd < 0.01) return '<$0.01';
  return `$${usd.toFixed(2)}`;
}

export function usageCloud(status: CloudStatus | null, usage: readonly CloudProviderUsage[]): { lines: UsageCloudLine[]; total: string | null } | null {
  const used = new Map(usage.map((u) => [u.provider, u]));
  const shown: { provider: string; label: string; plan: boolean }[] = [];
  for (const p of status?.providers ?? []) {
    if (p.hasKey || p.signIn.signedIn) shown.push({ provider: p.provider, label: p.label, plan: p.provider === 'openai' && p.signIn.signedIn });
  }
  for (const u of usage) if (u.calls > 0 && !shown.some((p) => p.provider === u.provider)) shown.push({ provider: u.provider, label: u.label, plan: false });
  if (shown.length === 0) return null;
  let total = 0;
  let billed = 0;
  const lines = shown.map((p) => {
    const u = used.get(p.provider);
    const calls = u?.calls ?? 0;
    const callsText = `${calls} ${calls === 1 ? 'call' : 'calls'} this session`;
    if (p.plan) return { provider: p.provider, label: p.label, spent: 'Plan', detail: `${callsText} · included in your ChatGPT plan` };
    total += u?.costUsd ?? 0;
    billed += 1;
    return { provider: p.provider, label: p.label, spent: spentText(u?.costUsd ?? 0), detail: calls > 0 ? `${callsText} · estimated at list prices` : callsText };
  });
  return { lines, total: billed > 1 ? spentText(total) : null };
}

export class CloudStore {
  readonly store: Store<CloudState> = createStore<CloudState>({ status: null, pending: null, error: null, signingIn: null, signInError: null });
  private counter = 0;
  constructor(private readonly call: Call = invoke as Call) {}

  get = (): CloudState => this.store.get();

  loadStatus = async (): Promise<void> => {
    try {
      const status = await this.call<CloudStatus>('cloud_status');
      this.store.set({ status });
    } catch (e) {
      this.store.set({ error: errorText(e) });
    }
  };

  private change = async (command: string, args: Record<string, unknown>): Promise<void> => {
    try {
      await this.call(command, args);
    } finally {
      await this.loadStatus();
    }
  };

  setKey = (provider: string, key: string) => this.change('cloud_set_key', { provider, key });
  setSettings = (provider: string, model: string | null, keepIdentifiers: boolean) =>
    this.change('cloud_set_settings', { provider, model, keepIdentifiers });
  setGoogleProject = (project: string) => this.change('cloud_set_google_project', { project });
  openKeysPage = (provider: string) => this.call('cloud_open_keys_page', { provider });
  setPreviewSkipped = (skipped: boolean) => this.change('cloud_set_preview_skipped', { skipped });
  signOut = (provider: string) => this.change('cloud_sign_out', { provider });
  cancelSignIn = (): void => void this.call('cloud_cancel_sign_in').catch(() => undefined);

  signIn = async (provider: string): Promise<void> => {
    this.store.set({ signingIn: provider, signInError: null });
    try {
      await this.call('cloud_sign_in', { provider });
    } catch (e) {
      const message = errorText(e);
      if (!message.includes('cancelled')) this.store.set({ signInError: { provider, message } });
    } finally {
      this.store.set({ signingIn: null });
      await this.loadStatus();
    }
  };

  busy = (): boolean => this.get().pending !== null || askStore.pendingTurn() !== undefined;

  askSmarter = async (answerId: string): Promise<void> => {
    if (this.busy()) return;
    const messages = messagesFor(askStore.get().turns, answerId);
    if (!messages) return;
    this.store.set({ error: null });
    try {
      const prepared = await this.call<PrepareAnswer>('cloud_prepare', { messages });
      if (!prepared.hasKey || !prepared.request) {
        this.store.set({ pending: { kind: 'noKey', provider: prepared.provider, providerLabel: prepared.providerLabel, afterTurnId: answerId } });
      } else if (prepared.previewSkipped) {
        await this.send(prepared.request, answerId, false);
      } else {
        this.store.set({ pending: { kind: 'preview', request: prepared.request, afterTurnId: answerId } });
      }
    } catch (e) {
      this.store.set({ error: errorText(e) });
    }
  };

  // A question for the chosen cloud model when no local model can answer: the question joins its
  // conversation at once and the request waits for the user's approval, as every cloud send does.
  // False (nothing done) when the chosen provider has no credential.
  askCloud = async (question: string, topic: Topic, pipelineId?: string | null, scope?: string | null): Promise<boolean> => {
    if (this.get().status === null) await this.loadStatus();
    if (!cloudReady(this.get().status)) return false;
    if (this.busy()) return true;
    const conversationScope = topic === 'pipelines' ? (scope ?? undefined) : undefined;
    const history = askStore
      .get()
      .turns.filter((t) => inConversation(t, topic, conversationScope) && t.content !== '' && !t.error && !t.pending)
      .map((t) => ({ role: t.role, content: t.content }));
    const user: Turn = { id: askStore.nextTurnId(), role: 'user', content: question, topic, ...(conversationScope !== undefined ? { scope: conversationScope } : {}) };
    askStore.addTurn(user);
    const ask: CloudAsk = { messages: [...history, { role: 'user', content: question }], topic, pipelineId: scope ?? pipelineId ?? null, scope: scope ?? null };
    await this.prepareAsk(ask, user.id);
    return true;
  };

  private prepareAsk = async (ask: CloudAsk, afterTurnId: string): Promise<void> => {
    this.store.set({ error: null });
    const args: Record<string, unknown> = { messages: ask.messages, topic: ask.topic, focus: ask.scope !== null };
    if (ask.pipelineId !== null) args.pipelineId = ask.pipelineId;
    try {
      const prepared = await this.call<PrepareAnswer>('cloud_prepare', args);
      if (!prepared.hasKey || !prepared.request) {
        this.store.set({ pending: { kind: 'noKey', provider: prepared.provider, providerLabel: prepared.providerLabel, afterTurnId, ask } });
      } else if (prepared.previewSkipped) {
        await this.send(prepared.request, afterTurnId, false, ask);
      } else {
        this.store.set({ pending: { kind: 'preview', request: prepared.request, afterTurnId, ask } });
      }
    } catch (e) {
      this.store.set({ error: errorText(e) });
    }
  };

  // Sends the approved request; its answer streams into a new turn after the one asked about.
  send = async (request: PreparedRequest, afterTurnId: string, skipPreviewFromNow: boolean, ask?: CloudAsk): Promise<void> => {
    this.store.set({ pending: null });
    this.counter += 1;
    const turn: Turn = {
      id: `cloud-${Date.now()}-${this.counter}`,
      role: 'assistant',
      content: '',
      topic: ask?.topic ?? 'machine',
      ...(ask?.topic === 'pipelines' && ask.scope !== null ? { scope: ask.scope } : {}),
      pending: true,
      cloud: request.modelLabel,
    };
    askStore.insertTurnAfter(afterTurnId, turn);
    try {
      await this.call('cloud_send', { requestId: request.id, chatId: turn.id, skipPreviewFromNow });
    } catch (e) {
      askStore.finishTurn(turn.id, { error: errorText(e), errorKind: 'failed' });
    }
    await this.loadStatus();
  };

  cancelPreview = (): void => {
    const p = this.get().pending;
    if (p?.kind === 'preview') void this.call('cloud_discard', { requestId: p.request.id }).catch(() => undefined);
    this.store.set({ pending: null });
  };

  // The connect card's "I'm connected, ask now".
  askAgain = async (): Promise<void> => {
    const p = this.get().pending;
    this.store.set({ pending: null });
    if (p?.ask) await this.prepareAsk(p.ask, p.afterTurnId);
    else if (p) await this.askSmarter(p.afterTurnId);
  };

  closePending = (): void => this.store.set({ pending: null });
}

export const cloudStore = new CloudStore();
askStore.setCloudRoute(cloudStore.askCloud);
