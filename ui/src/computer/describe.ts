// What the detail panel says a program is: the descriptions the local AI writes (`ai_describe`),
// the key that names a subject, the trust of its processes' signatures, the signature line and
// the box badges, and the cloud second opinions with the reading of their answers. One store of
// each for the window, kept for its life and keyed by description key.

import { invoke } from '../bridge';
import type { PreparedRequest, PrepareAnswer } from '../localai/cloud';
import { errorText } from '../stores/errors';
import { without } from '../stores/pipelineParts';
import { createStore, type Store } from '../stores/store';
import type { ProcessRecord, Trust } from './types';

export const OWN_APP_ID = 'talvick';
// The host the back end's web lookup goes to, as the note names it.
export const WEB_SEARCH_HOST = 'ollama.com';
// Who checks signatures on this system.
export const SIGNATURE_VERIFIER = 'dpkg';

export interface Subject {
  kind: 'app' | 'group' | 'process';
  appId: string;
  label: string;
  pids: number[];
}

export interface WebSource {
  title: string;
  url: string;
}

export interface Description {
  key: string;
  summary: string;
  activity: string;
  known: boolean;
  publisher: string | null;
  webQuery: string | null;
  sources: WebSource[];
  model: string;
  createdMs: number;
}

export interface DescribeAnswer {
  description: Description;
  suggestedWebQuery: string | null;
  cached: boolean;
}

export function descriptionKey(subject: Subject, processes: Pick<ProcessRecord, 'exe'>[]): string {
  if (subject.kind === 'group') return `group:${subject.appId}/${subject.label}`;
  if (subject.kind === 'app') return `app:${subject.appId}`;
  const exe = processes[0]?.exe;
  return exe ? `exe:${exe}` : `proc:${subject.appId}/${subject.label}`;
}

// ---------------------------------------------------------------------------------------------
// Descriptions store

export interface DescriptionsState {
  results: Record<string, DescribeAnswer>;
  loading: Record<string, 'web' | 'local'>;
  errors: Record<string, string>;
  unknown: Record<string, true>;
}

type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export class DescriptionsStore {
  readonly store: Store<DescriptionsState> = createStore<DescriptionsState>({ results: {}, loading: {}, errors: {}, unknown: {} });
  private unknownLoaded = false;
  constructor(private readonly call: Invoke = invoke) {}

  get = (): DescriptionsState => this.store.get();

  // One request per key at a time.
  describe = async (subject: Subject, key: string, opts: { refresh?: boolean; useWeb?: boolean } = {}): Promise<void> => {
    if (this.get().loading[key]) return;
    this.store.set((s) => ({ loading: { ...s.loading, [key]: opts.useWeb ? 'web' : 'local' }, errors: without(s.errors, key) }));
    try {
      const answer = await this.call<DescribeAnswer>('ai_describe', { subject, refresh: !!opts.refresh, useWeb: !!opts.useWeb });
      this.store.set((s) => ({
        results: { ...s.results, [key]: answer },
        unknown: answer.description.known ? without(s.unknown, key) : { ...s.unknown, [key]: true },
        loading: without(s.loading, key),
      }));
    } catch (e) {
      this.store.set((s) => ({ errors: { ...s.errors, [key]: errorText(e) }, loading: without(s.loading, key) }));
    }
  };

  // The keys the local AI didn't recognise, once; entries already there stay.
  loadUnknown = async (): Promise<void> => {
    if (this.unknownLoaded) return;
    this.unknownLoaded = true;
    try {
      const keys = await this.call<string[]>('ai_unknown_keys');
      this.store.set((s) => {
        const unknown = { ...s.unknown };
        for (const k of keys) if (!(k in unknown)) unknown[k] = true;
        return { unknown };
      });
    } catch {
      // No marks then.
    }
  };
}

export const descriptionsStore = new DescriptionsStore();

// ---------------------------------------------------------------------------------------------
// Trust, signatures, badges

const LEVEL: Record<Trust, number> = { verified: 0, unverified: 1, invalid: 2 };

export function trustOf(processes: Pick<ProcessRecord, 'aiRuntime' | 'signature'>[]): Trust | null {
  let worst: Trust | null = null;
  for (const p of processes) {
    if (p.aiRuntime) continue;
    const s = p.signature?.status;
    const level: Trust | null = s === 'verified' ? 'verified' : s === 'adhoc' || s === 'unsigned' ? 'unverified' : s === 'invalid' ? 'invalid' : null;
    if (level && (worst === null || LEVEL[level] > LEVEL[worst])) worst = level;
  }
  return worst;
}

export type LineStyle = 'good' | 'bad' | 'warn' | 'plain';

export function signatureLine(processes: ProcessRecord[]): { text: string; style: LineStyle } {
  if (processes.length > 0 && processes.every((p) => p.aiRuntime))
    return { text: "Part of Ollama, the local AI Talvick uses for Ask and these descriptions. It's treated as Talvick's own software, so it isn't flagged.", style: 'good' };
  const withFile = processes.filter((p) => p.exe);
  const sigs = withFile.flatMap((p) => (p.signature ? [p.signature] : []));
  const invalid = sigs.find((s) => s.status === 'invalid');
  if (invalid) return { text: `Signature invalid: ${invalid.reason ?? ''}. The program file may have been modified.`, style: 'bad' };
  if (sigs.some((s) => s.status === 'unsupported')) return { text: "Signature checks aren't available here: this computer has no dpkg package list to check programs against.", style: 'plain' };
  const unverified = sigs.filter((s) => s.status === 'adhoc' || s.status === 'unsigned');
  if (unverified.length > 0) {
    const detail =
      withFile.length > 1
        ? `${unverified.length} of ${withFile.length} processes have no identified developer`
        : unverified[0]?.status === 'adhoc'
          ? 'self-signed (no trusted developer identity)'
          : 'not signed';
    return { text: `Not verified: ${detail}.`, style: 'warn' };
  }
  const signers = [...new Set(sigs.filter((s) => s.status === 'verified').map((s) => s.signer ?? ''))];
  const allArrived = sigs.length === withFile.length;
  if (signers.length > 0)
    return { text: `✓ Signed by ${signers.join(', ')}, verified by ${SIGNATURE_VERIFIER}${allArrived ? '' : ' (still checking some)'}.`, style: 'good' };
  if (withFile.length === 0 || allArrived) return { text: "Signature can't be checked: the program file isn't readable without administrator rights.", style: 'plain' };
  return { text: 'Checking the signature…', style: 'plain' };
}

export function criticalNote(processes: Pick<ProcessRecord, 'critical'>[]): string | null {
  const critical = processes.filter((p) => p.critical).length;
  if (critical === 0) return null;
  const lead = processes.length > 1 && critical < processes.length ? 'Includes a system-critical process. ' : 'System-critical. ';
  return `${lead}The operating system needs it: ending it can freeze the computer, log you out or restart it. Talvick will never offer to end it.`;
}

export interface Badge {
  label: string;
  tooltip: string;
  style: 'filled' | 'outline';
}

export function trustBadge(trust: Trust | null, key: string, unknown: Record<string, true>): Badge | null {
  if (trust === 'invalid')
    return { label: 'Invalid signature', style: 'filled', tooltip: "Its code signature fails the operating system's check: the program may have been modified." };
  if (unknown[key])
    return {
      label: 'Unknown',
      style: 'outline',
      tooltip: `The local AI didn't recognise this program.${trust === 'unverified' ? ' It also has no verified developer signature.' : ''} Click it for details.`,
    };
  if (trust === 'unverified')
    return { label: 'Unverified', style: 'outline', tooltip: 'Not signed by an identified developer (unsigned or ad-hoc signed). Common for self-built and command-line tools. Click it for details.' };
  return null;
}

export const CRITICAL_TOOLTIP = 'System-critical: the operating system needs this process. Ending it can freeze the computer, log you out or restart it.';

// ---------------------------------------------------------------------------------------------
// Second opinions

export type Verdict = 'safe' | 'probably_safe' | 'suspicious' | 'harmful' | 'unknown';
export const VERDICT_LABELS: Record<Verdict, string> = {
  safe: 'Looks safe',
  probably_safe: 'Probably safe',
  suspicious: 'Suspicious',
  harmful: 'Likely harmful',
  unknown: "Can't tell",
};

export interface CheckAnswer {
  verdict: Verdict;
  confidence: 'high' | 'medium' | 'low';
  whatItIs: string;
  answer: string;
  recommendation: string;
  reasons: string[];
  howToVerify: string[];
}

function trimmedText(v: unknown): string {
  return typeof v === 'string' ? v.trim() : '';
}

function textItems(v: unknown): string[] {
  if (Array.isArray(v))
    return v
      .filter((x): x is string => typeof x === 'string')
      .map((x) => x.trim())
      .filter((x) => x !== '')
      .slice(0, 6);
  if (typeof v === 'string' && v.trim() !== '') return [v.trim()];
  return [];
}

export function parseCheckAnswer(text: string): CheckAnswer | null {
  const first = text.indexOf('{');
  const last = text.lastIndexOf('}');
  if (first < 0 || last <= first) return null;
  let value: unknown;
  try {
    value = JSON.parse(text.slice(first, last + 1));
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const o = value as Record<string, unknown>;
  const verdict = String(o.verdict ?? '')
    .trim()
    .toLowerCase()
    .replace(/[\s-]+/g, '_');
  if (!(verdict in VERDICT_LABELS)) return null;
  const confidence = String(o.confidence ?? '').toLowerCase();
  return {
    verdict: verdict as Verdict,
    confidence: confidence === 'high' || confidence === 'medium' ? confidence : 'low',
    whatItIs: trimmedText(o.what_it_is),
    answer: trimmedText(o.answer),
    recommendation: trimmedText(o.recommendation),
    reasons: textItems(o.reasons),
    howToVerify: textItems(o.how_to_verify),
  };
}

export interface CheckQuestion {
  id: string;
  text: string;
}

// What sending a prepared request needs of it.
type SentRequest = Pick<PreparedRequest, 'id'> & Partial<Pick<PreparedRequest, 'modelLabel' | 'planBilled'>>;

export type Check =
  | { kind: 'preview'; question: string; request: PreparedRequest }
  | { kind: 'noKey'; question: string; provider: string | null; providerLabel: string | null }
  | { kind: 'running'; question: string; model: string; chatId: string; text: string }
  | { kind: 'failed'; question: string; model: string; error: string }
  | { kind: 'done'; question: string; model: string; answer: CheckAnswer | null; text: string; costUsd: number | null; planBilled: boolean };

export interface ChecksState {
  questions: CheckQuestion[];
  checks: Record<string, Check>;
}

export interface ChatEventLike {
  id: string;
  delta?: string | null;
  done?: boolean;
  error?: string | null;
  errorKind?: string | null;
  stats?: { costUsd?: number | null } | null;
}

export type RouteChat = (chatId: string, handler: (e: ChatEventLike) => void) => () => void;

export class ChecksStore {
  readonly store: Store<ChecksState> = createStore<ChecksState>({ questions: [], checks: {} });
  private counter = 0;
  constructor(
    private readonly call: Invoke = invoke,
    private readonly route: RouteChat = () => () => undefined,
    private readonly afterSend: () => void = () => undefined,
  ) {}

  get = (): ChecksState => this.store.get();
  private put = (key: string, check: Check | null) =>
    this.store.set((s) => ({ checks: check ? { ...s.checks, [key]: check } : without(s.checks, key) }));

  loadQuestions = async (): Promise<void> => {
    if (this.get().questions.length > 0) return;
    try {
      const questions = await this.call<CheckQuestion[]>('cloud_check_questions');
      this.store.set({ questions });
    } catch {
      // No questions to offer then.
    }
  };

  ask = async (key: string, subject: Subject, question: CheckQuestion, provider: string | null): Promise<void> => {
    try {
      const prepared = await this.call<PrepareAnswer>('cloud_check_prepare', { subject, questionId: question.id, provider });
      if (!prepared.hasKey || !prepared.request) {
        this.put(key, { kind: 'noKey', question: question.text, provider: prepared.provider ?? null, providerLabel: prepared.providerLabel ?? null });
        return;
      }
      if (prepared.previewSkipped) {
        await this.send(key, question.text, prepared.request, false);
        return;
      }
      this.put(key, { kind: 'preview', question: question.text, request: prepared.request });
    } catch (e) {
      this.put(key, { kind: 'failed', question: question.text, model: '', error: errorText(e) });
    }
  };

  send = async (key: string, question: string, request: SentRequest, skipPreviewFromNow: boolean): Promise<void> => {
    this.counter += 1;
    const chatId = `check-${Date.now()}-${this.counter}`;
    const model = request.modelLabel ?? '';
    this.put(key, { kind: 'running', question, model, chatId, text: '' });
    const stillRunning = (): Extract<Check, { kind: 'running' }> | null => {
      const c = this.get().checks[key];
      return c && c.kind === 'running' && c.chatId === chatId ? c : null;
    };
    const unroute = this.route(chatId, (e) => {
      const running = stillRunning();
      if (!running) return;
      if (!e.done) {
        if (e.delta) this.put(key, { ...running, text: running.text + e.delta });
        return;
      }
      unroute();
      if (e.errorKind === 'cancelled') this.put(key, null);
      else if (e.error) this.put(key, { kind: 'failed', question, model, error: e.error });
      else
        this.put(key, {
          kind: 'done',
          question,
          model,
          answer: parseCheckAnswer(running.text),
          text: running.text,
          costUsd: typeof e.stats?.costUsd === 'number' ? e.stats.costUsd : null,
          planBilled: !!request.planBilled,
        });
      this.afterSend();
    });
    try {
      await this.call('cloud_send', { requestId: request.id, chatId, skipPreviewFromNow });
    } catch (e) {
      unroute();
      if (stillRunning()) this.put(key, { kind: 'failed', question, model, error: errorText(e) });
    }
  };

  clear = (key: string): void => {
    const c = this.get().checks[key];
    if (c?.kind === 'preview') void this.call('cloud_discard', { requestId: c.request.id }).catch(() => undefined);
    if (c?.kind === 'running') void this.call('ai_cancel_chat', { id: c.chatId }).catch(() => undefined);
    this.put(key, null);
  };
}
