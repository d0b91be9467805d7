// The local-AI store of a window: the Ask panel's open state and topic, the local runtime's status
// (Ollama) with the rechecks that keep it fresh while the runtime is slow, the chat turns and their
// streamed answers, the model download with its progress, the commands that change the AI settings
// or start, restart, unload and switch the runtime, and the hardware facts with the model advice.
// Every window has its own copy.

import { invoke, subscribe as listenTo } from '../bridge';
import { formatBytes, formatClock } from '../format';
import { errorText } from '../stores/errors';
import { hardwareStore, loadHardware, type ModelAdvice } from '../stores/hardware';
import { createStore, type Store } from '../stores/store';

// ---------------------------------------------------------------------------------------------
// What the back end answers

export interface LaunchInfo {
  state: 'idle' | 'disabled' | 'offline' | 'remote' | 'notInstalled' | 'starting' | 'started' | 'failed' | string;
  path?: string;
  message?: string;
}

export interface LoadedModel {
  name: string;
  size: number;
  sizeVram: number;
  expiresAt?: string;
  contextLength?: number;
}

export interface InstalledModel {
  name: string;
  size: number;
  modifiedAt?: string;
  details?: { family?: string; parameterSize?: string; quantizationLevel?: string };
}

export interface AiStatus {
  reachable: boolean;
  version?: string | null;
  error?: string | null;
  baseUrl: string;
  urlSource?: string;
  models?: InstalledModel[];
  loaded?: LoadedModel[];
  model?: string | null;
  recommendedModel?: string;
  downloadUrl?: string;
  webSearchKey?: boolean;
  alwaysAllowWeb?: boolean;
  autostart?: boolean;
  installed?: boolean;
  local?: boolean;
  busy?: boolean;
  launch?: LaunchInfo;
  keepAliveMinutes?: number;
  offline?: boolean;
  lastAnswerMs?: number | null;
  otherOnPort?: string | null;
  lostModels?: string[];
  unifiedMemory?: boolean;
}

export interface PipelineRef {
  id: string;
  name: string;
}

export interface OfflineResult {
  switchedOff: PipelineRef[];
  note: string | null;
}

export interface OnlineResult {
  launch: LaunchInfo;
  switchedOn: PipelineRef[];
  notSwitchedOn: (PipelineRef & { reason: string })[];
}

export interface RestartPlan {
  how: string;
  settingsReadable?: boolean;
  [key: string]: unknown;
}

// ---------------------------------------------------------------------------------------------
// The store's record

export type Topic = 'machine' | 'pipelines' | string;

export interface Usage {
  input: number;
  output: number;
  costUsd: number | null;
}

export interface Turn {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  topic: Topic;
  scope?: string;
  pending?: boolean;
  queued?: number | boolean | null;
  waiting?: boolean;
  error?: string | null;
  errorKind?: string | null;
  stopped?: boolean;
  usage?: Usage;
  cloud?: string;
}

export interface Pull {
  model: string;
  status: string;
  completed: number | null;
  total: number | null;
  error: string | null;
  done: boolean;
}

export type OllamaSwitch = 'offline' | 'online';

export interface AskState {
  open: boolean;
  helper: boolean;
  helperInto: string | null;
  scope: string | null;
  ollamaSwitch: OllamaSwitch | null;
  status: AiStatus | null;
  checking: boolean;
  busyRecheck: boolean;
  restarting: boolean;
  turns: Turn[];
  pull: Pull | null;
}

export interface ChatEvent {
  id: string;
  delta?: string;
  done?: boolean;
  error?: string | null;
  errorKind?: string | null;
  stats?: { promptTokens?: number; outputTokens?: number; costUsd?: number | null };
  waiting?: boolean;
  queued?: number | boolean | null;
}

export const SUGGESTED_QUESTIONS: Record<'machine' | 'pipelines', string[]> = {
  machine: ['Why is my computer slow?', "What's using my internet?", "What's using the most memory?", 'What happened 10 minutes ago?'],
  pipelines: ['What do my pipelines do?', 'Why did my last run fail?', 'What can pipelines connect to?'],
};

export const KEEP_ALIVE_CHOICES = [2, 5, 10];

// Ollama's download page, for a status that names none.
export const OLLAMA_SITE = 'https://ollama.com/download';

const QUICK_RECHECK_MS = 5_000;
const SLOW_RECHECK_MS = 30_000;
const QUICK_RECHECKS = 3;
const KEEP_SHOWN_MS = 180_000;
const IDLE_POLL_MS = 10_000;
const WAITING_WATCH_MS = 30_000;
const RESTART_STOP_WAIT_MS = 2_000;
const LONG_SILENT_MS = 120_000;

// ---------------------------------------------------------------------------------------------
// Pure helpers

// Whether a turn belongs to the conversation of `topic` (and, for pipelines questions, `scope`).
export function inConversation(turn: Turn, topic: Topic, scope?: string | null): boolean {
  if ((turn.topic ?? 'machine') !== topic) return false;
  return topic === 'pipelines' ? (turn.scope ?? null) === (scope ?? null) : turn.scope === undefined;
}

// What the store will show after `answer`, given what it shows now: a runtime that stops answering
// right after it answered keeps its last good picture for three minutes.
export function mergeStatus(shown: AiStatus | null, answer: AiStatus, now: number): AiStatus {
  if (
    !answer.reachable &&
    answer.busy &&
    shown?.reachable &&
    shown.baseUrl === answer.baseUrl &&
    typeof answer.lastAnswerMs === 'number' &&
    now - answer.lastAnswerMs < KEEP_SHOWN_MS
  ) {
    return { ...shown, launch: answer.launch, offline: answer.offline, autostart: answer.autostart, lastAnswerMs: answer.lastAnswerMs };
  }
  return answer;
}

export function busyNotAnswering(status: AiStatus | null): boolean {
  return !!status && !status.reachable && !!status.busy;
}

export function busySince(status: AiStatus): string {
  return typeof status.lastAnswerMs === 'number' ? `since ${formatClock(status.lastAnswerMs)}` : 'since Talvick started';
}

export function longSilent(status: AiStatus, now: number = Date.now()): boolean {
  return typeof status.lastAnswerMs === 'number' && now - status.lastAnswerMs >= LONG_SILENT_MS;
}

export function restartMode(plan: RestartPlan): 'unread' | 'restart' {
  return plan.how === 'server' && plan.settingsReadable === false ? 'unread' : 'restart';
}

export function isSettingsUnread(error: unknown): boolean {
  return errorText(error) === 'settings_unread';
}

export function keepAliveOf(status: AiStatus | null): number {
  return status?.keepAliveMinutes ?? 5;
}

export function pullUnfinished(pull: Pull | null): boolean {
  return !!pull && !pull.done;
}

// The line of the download box while a download runs.
export function pullLine(pull: Pull): string {
  if (pull.status.startsWith('pulling') && typeof pull.total === 'number' && pull.total > 0) {
    return `Downloading ${pull.model}: ${formatBytes(pull.completed ?? 0)} of ${formatBytes(pull.total)}`;
  }
  return `${pull.model}: ${pull.status}`;
}

// The bar's percentage, or null while the size is not known.
export function pullPercent(pull: Pull): number | null {
  if (typeof pull.total !== 'number' || pull.total <= 0) return null;
  return Math.max(0, Math.min(100, Math.round(((pull.completed ?? 0) / pull.total) * 100)));
}

// ---------------------------------------------------------------------------------------------
// Answer text: paragraphs and lists, with bold between pairs of "**"

export interface TextPart {
  text: string;
  bold: boolean;
}

export type AnswerBlock = { kind: 'paragraph'; parts: TextPart[] } | { kind: 'list'; items: TextPart[][] };

export function boldParts(line: string): TextPart[] {
  const pieces = line.split('**');
  // An even number of markers leaves an odd number of pieces; otherwise nothing is bold.
  if (pieces.length % 2 === 0) return [{ text: line, bold: false }];
  return pieces.map((text, i) => ({ text, bold: i % 2 === 1 })).filter((p) => p.text !== '');
}

const HEADING = /^#{1,6}\s+(.*)$/;
const LIST_ITEM = /^\s*(?:[-*•]|\d+[.)])\s+(.*)$/;

export function answerBlocks(text: string): AnswerBlock[] {
  const blocks: AnswerBlock[] = [];
  let paragraph: string[] | null = null;
  let list: TextPart[][] | null = null;
  const endParagraph = () => {
    if (paragraph) {
      const parts: TextPart[] = [];
      paragraph.forEach((line, i) => {
        if (i > 0) parts.push({ text: ' ', bold: false });
        parts.push(...boldParts(line));
      });
      blocks.push({ kind: 'paragraph', parts });
    }
    paragraph = null;
  };
  const endList = () => {
    if (list) blocks.push({ kind: 'list', items: list });
    list = null;
  };
  for (const raw of text.split(/\r?\n/)) {
    let line = raw.replace(/\s+$/, '');
    const heading = HEADING.exec(line);
    if (heading) line = `**${heading[1]}**`;
    if (line.trim() === '') {
      endParagraph();
      endList();
      continue;
    }
    const item = LIST_ITEM.exec(line);
    if (item) {
      endParagraph();
      (list ??= []).push(boldParts(item[1]!));
      continue;
    }
    endList();
    (paragraph ??= []).push(line.trim());
  }
  endParagraph();
  endList();
  return blocks;
}

// ---------------------------------------------------------------------------------------------
// The store

// What the store needs of the pipelines store for the planner helper.
export interface HelperPipelines {
  dropPlan(): void;
  stepCount(id: string): number | null;
  deletePipeline(id: string): Promise<void>;
}

function randomPrefix(): string {
  const c = globalThis.crypto as Crypto | undefined;
  const uuid = c && typeof c.randomUUID === 'function' ? c.randomUUID() : Math.random().toString(16).slice(2) + '00000000';
  return uuid.replace(/-/g, '').slice(0, 8);
}

export const INITIAL_ASK: AskState = {
  open: false,
  helper: false,
  helperInto: null,
  scope: null,
  ollamaSwitch: null,
  status: null,
  checking: false,
  busyRecheck: false,
  restarting: false,
  turns: [],
  pull: null,
};

// Whether the local AI can answer: Ollama answers, isn't set Offline and has a model.
export function localReady(status: AiStatus | null): boolean {
  return !!status && status.reachable && !status.offline && (status.models?.length ?? 0) > 0;
}

// Where a question goes when no local model can answer it: true when the cloud took it.
export type CloudRoute = (question: string, topic: Topic, pipelineId?: string | null, scope?: string | null) => Promise<boolean>;

// The turn still being answered, if any.
export function pendingOf(s: Pick<AskState, 'turns'>): Turn | undefined {
  return s.turns.find((t) => t.pending);
}

export class AskStore {
  readonly store: Store<AskState> = createStore<AskState>(INITIAL_ASK);
  private readonly idPrefix = randomPrefix();
  private counter = 0;
  private quickCount = 0;
  private recheckTimer: ReturnType<typeof setTimeout> | null = null;
  private watchdog: ReturnType<typeof setTimeout> | null = null;
  private checkSeq = 0;
  private routes = new Map<string, (e: ChatEvent) => void>();
  private answerDone: ((turn: Turn) => void) | null = null;
  private helperPipeline: string | null = null;
  private cloudRoute: CloudRoute | null = null;

  get = (): AskState => this.store.get();
  private set = (update: Partial<AskState> | ((s: AskState) => Partial<AskState>)) => this.store.set(update);

  nextTurnId(): string {
    this.counter += 1;
    return `t${this.idPrefix}-${Date.now()}-${this.counter}`;
  }

  // -- panel state ----------------------------------------------------------------------------

  // The one road that opens the panel: every opening reads the local AI's status again, so the
  // panel never opens on a body that waits for a check nobody started.
  setAskOpen = (open: boolean): void => {
    this.set({ open });
    if (open) void this.checkStatus();
  };

  openPlannerHelper = (into: string | null = null): void => {
    this.set({ helper: true, helperInto: into });
    this.setAskOpen(true);
  };

  askAboutPipeline = (id: string): void => {
    this.set({ scope: id, helper: false });
    this.setAskOpen(true);
  };

  // A scoped Ask follows the pipeline being edited, open or closed, without opening the panel.
  followPipeline = (id: string): void => {
    const s = this.get();
    if (s.scope !== null && s.scope !== id) this.set({ scope: id });
  };

  clearScope = (): void => this.set({ scope: null });

  closeHelper = (): void => this.set({ helper: false, helperInto: null });

  requestOllamaSwitch = (wanted: OllamaSwitch | null): void => this.set({ ollamaSwitch: wanted });

  // The new empty pipeline the helper plans into, deleted again when the helper is cancelled
  // before a step was added.
  rememberHelperPipeline = (id: string | null): void => {
    this.helperPipeline = id;
  };

  cancelHelper = async (pipelines: HelperPipelines): Promise<void> => {
    pipelines.dropPlan();
    const id = this.helperPipeline;
    this.helperPipeline = null;
    this.closeHelper();
    if (id !== null && pipelines.stepCount(id) === 0) await pipelines.deletePipeline(id);
  };

  // -- status ---------------------------------------------------------------------------------

  checkStatus = (): Promise<void> => this.runCheck(false);

  private recheck = (): Promise<void> => this.runCheck(true);

  private async runCheck(recheck: boolean): Promise<void> {
    if (this.recheckTimer !== null) {
      clearTimeout(this.recheckTimer);
      this.recheckTimer = null;
    }
    if (!recheck) this.quickCount = 0;
    const seq = ++this.checkSeq;
    this.set({ checking: true });
    let answer: AiStatus | null = null;
    let failure: string | null = null;
    try {
      answer = await invoke<AiStatus>('ai_status');
    } catch (e) {
      failure = errorText(e);
    }
    // A later check has started: its answer is the one to show.
    if (seq !== this.checkSeq) return;
    const shown = this.get().status;
    if (answer) {
      const next = mergeStatus(shown, answer, Date.now());
      if (next === answer && busyNotAnswering(answer) && shown?.reachable && shown.baseUrl === answer.baseUrl) {
        this.quickCount = QUICK_RECHECKS;
      }
      this.set({ status: next });
    } else if (shown) {
      this.set({ status: { ...shown, reachable: false, error: failure } });
    }
    let busyRecheck = false;
    if (busyNotAnswering(this.get().status)) {
      busyRecheck = this.quickCount < QUICK_RECHECKS;
      this.quickCount += 1;
      this.recheckTimer = setTimeout(() => {
        this.recheckTimer = null;
        void this.recheck();
      }, busyRecheck ? QUICK_RECHECK_MS : SLOW_RECHECK_MS);
    }
    this.set({ checking: false, busyRecheck });
  }

  startIdlePoll = (): (() => void) => {
    const timer = setInterval(() => {
      const s = this.get();
      if (!s.checking && !pullUnfinished(s.pull)) void this.checkStatus();
    }, IDLE_POLL_MS);
    return () => clearInterval(timer);
  };

  // -- events ---------------------------------------------------------------------------------

  startAiEvents = (): (() => void) => {
    const stops = [
      listenTo<ChatEvent>('ai_chat', (e) => this.onChatEvent(e.payload)),
      listenTo<LaunchInfo>('ai_launch', (e) => this.onLaunchEvent(e.payload)),
      listenTo<Pull>('ai_pull', (e) => this.onPullEvent(e.payload)),
    ];
    return () => {
      for (const stop of stops) stop();
      if (this.recheckTimer !== null) clearTimeout(this.recheckTimer);
      if (this.watchdog !== null) clearTimeout(this.watchdog);
      this.recheckTimer = null;
      this.watchdog = null;
    };
  };

  onLaunchEvent = (launch: LaunchInfo): void => {
    if (!launch || typeof launch.state !== 'string') return;
    this.set((s) => (s.status ? { status: { ...s.status, launch } } : {}));
    if (launch.state !== 'starting') void this.checkStatus();
  };

  onPullEvent = (pull: Pull): void => {
    if (!pull || typeof pull.model !== 'string') return;
    this.set({
      pull: {
        model: pull.model,
        status: pull.status ?? '',
        completed: pull.completed ?? null,
        total: pull.total ?? null,
        error: pull.error ?? null,
        done: !!pull.done,
      },
    });
    if (pull.done && !pull.error) {
      void this.checkStatus();
      if (hardwareStore.get().advice) void this.loadAdvice();
    }
  };

  onChatEvent = (e: ChatEvent): void => {
    if (!e || typeof e.id !== 'string') return;
    const route = this.routes.get(e.id);
    if (route) {
      route(e);
      return;
    }
    const turn = this.get().turns.find((t) => t.id === e.id);
    if (!turn) return;
    const patch: Partial<Turn> = {};
    if ('queued' in e && e.queued !== turn.queued) patch.queued = e.queued;
    if (e.waiting) {
      patch.waiting = true;
      this.startWatchdog();
    }
    if (e.delta) patch.content = turn.content + e.delta;
    if (!e.done) {
      if (Object.keys(patch).length > 0) this.patchTurn(e.id, patch);
      return;
    }
    const finished: Partial<Turn> = { ...patch, error: e.error ?? null, errorKind: e.errorKind ?? null, stopped: e.errorKind === 'cancelled' };
    if (turn.cloud && e.stats) {
      finished.usage = { input: e.stats.promptTokens ?? 0, output: e.stats.outputTokens ?? 0, costUsd: e.stats.costUsd ?? null };
    }
    this.finishTurn(e.id, finished);
    const done = this.get().turns.find((t) => t.id === e.id);
    if (done && !done.error && e.errorKind !== 'cancelled' && done.topic !== 'pipelines') this.answerDone?.(done);
    void this.recheck();
  };

  private startWatchdog() {
    if (this.watchdog !== null) return;
    this.watchdog = setTimeout(() => {
      this.watchdog = null;
      const waiting = this.get().turns.find((t) => t.pending && t.waiting && t.content === '');
      if (!waiting) return;
      if (this.recheckTimer === null) void this.recheck();
      this.startWatchdog();
    }, WAITING_WATCH_MS);
  }

  // -- chat -----------------------------------------------------------------------------------

  private patchTurn(id: string, patch: Partial<Turn>) {
    this.set((s) => ({ turns: s.turns.map((t) => (t.id === id ? { ...t, ...patch } : t)) }));
  }

  finishTurn = (id: string, fields: Partial<Turn>): void => {
    this.patchTurn(id, { ...fields, pending: false });
  };

  pendingTurn(): Turn | undefined {
    return pendingOf(this.get());
  }

  setCloudRoute = (route: CloudRoute | null): void => {
    this.cloudRoute = route;
  };

  addTurn = (turn: Turn): void => this.set((s) => ({ turns: [...s.turns, turn] }));

  sendQuestion = async (text: string, topic: Topic = 'machine', pipelineId?: string | null, scope?: string | null): Promise<void> => {
    const question = text.trim();
    if (question === '' || this.pendingTurn()) return;
    if (this.cloudRoute) {
      // A question asked before the first status check waits for it, so that it isn't sent to a
      // local AI that isn't there.
      if (this.get().status === null) await this.checkStatus();
      if (!localReady(this.get().status) && (await this.cloudRoute(question, topic, pipelineId, scope))) return;
      if (this.pendingTurn()) return;
    }
    const conversationScope = topic === 'pipelines' ? scope ?? undefined : undefined;
    const history = this.get()
      .turns.filter((t) => inConversation(t, topic, conversationScope) && t.content !== '' && !t.error && !t.pending)
      .map((t) => ({ role: t.role, content: t.content }));
    const place = conversationScope !== undefined ? { scope: conversationScope } : {};
    const user: Turn = { id: this.nextTurnId(), role: 'user', content: question, topic, ...place };
    const answer: Turn = { id: this.nextTurnId(), role: 'assistant', content: '', topic, ...place, pending: true };
    this.set((s) => ({ turns: [...s.turns, user, answer] }));
    const args: Record<string, unknown> = {
      id: answer.id,
      messages: [...history, { role: 'user', content: question }],
      topic,
      focus: scope !== undefined && scope !== null,
    };
    const target = scope ?? pipelineId;
    if (target !== undefined && target !== null) args.pipelineId = target;
    try {
      await invoke('ai_chat', args);
    } catch (e) {
      this.finishTurn(answer.id, { error: errorText(e), errorKind: 'failed' });
    }
  };

  stopAnswer = (): Promise<void> => {
    const pending = this.pendingTurn();
    if (!pending) return Promise.resolve();
    return invoke('ai_cancel_chat', { id: pending.id }).then(
      () => {},
      () => {},
    );
  };

  clearConversation = (topic: Topic, scope?: string | null): void => {
    if (this.pendingTurn()) return;
    const s = topic === 'pipelines' ? scope ?? undefined : undefined;
    this.set((st) => ({ turns: st.turns.filter((t) => !inConversation(t, topic, s)) }));
  };

  // A turn placed right after another (at the end when that one is gone).
  insertTurnAfter = (afterId: string, turn: Turn): void => {
    this.set((s) => {
      const at = s.turns.findIndex((t) => t.id === afterId);
      if (at < 0) return { turns: [...s.turns, turn] };
      return { turns: [...s.turns.slice(0, at + 1), turn, ...s.turns.slice(at + 1)] };
    });
  };

  routeChatEvents = (id: string, handler: (e: ChatEvent) => void): (() => void) => {
    this.routes.set(id, handler);
    return () => {
      if (this.routes.get(id) === handler) this.routes.delete(id);
    };
  };

  onAnswerDone = (callback: ((turn: Turn) => void) | null): void => {
    this.answerDone = callback;
  };

  // -- download -------------------------------------------------------------------------------

  downloadModel = async (model: string): Promise<void> => {
    this.set({ pull: { model, status: 'starting', completed: null, total: null, error: null, done: false } });
    try {
      await invoke('ai_pull', { model });
    } catch (e) {
      this.set((s) => (s.pull && !s.pull.done ? { pull: { ...s.pull, error: errorText(e), done: true } } : {}));
    }
    await this.checkStatus();
  };

  cancelDownload = (): Promise<void> => invoke('ai_cancel_pull').then(() => {});

  // -- settings and runtime actions -----------------------------------------------------------

  // The command, then a status check; a failure skips the check and reaches the caller.
  private async thenCheck<T>(command: string, args?: Record<string, unknown>): Promise<T> {
    const answer = await invoke<T>(command, args);
    await this.checkStatus();
    return answer;
  }

  // The command and a status check in every case; a failure still reaches the caller.
  private async alwaysCheck<T>(command: string, args?: Record<string, unknown>): Promise<T> {
    try {
      return await invoke<T>(command, args);
    } finally {
      await this.checkStatus();
    }
  }

  saveAiSettings = (ollamaUrl: string | null, model: string | null): Promise<unknown> => this.thenCheck('ai_set_settings', { ollamaUrl, model });
  setWebSearch = (key: string | null, alwaysAllow: boolean): Promise<unknown> =>
    this.thenCheck('ai_set_web_search', key === null ? { alwaysAllow } : { key, alwaysAllow });
  unloadModel = (model: string): Promise<unknown> => this.thenCheck('ai_unload', { model });
  setAutostart = (enabled: boolean): Promise<unknown> => this.thenCheck('ai_set_autostart', { enabled });
  setKeepAlive = (minutes: number): Promise<unknown> => this.thenCheck('ai_set_keep_alive', { minutes });
  startOllama = (): Promise<unknown> => this.alwaysCheck('ai_start_ollama');
  goOffline = (): Promise<OfflineResult> => this.alwaysCheck<OfflineResult>('ollama_set_offline');
  goOnline = (restore: string[]): Promise<OnlineResult> => this.alwaysCheck<OnlineResult>('ollama_set_online', { restore });
  offlinePreview = (): Promise<PipelineRef[]> => invoke<PipelineRef[]>('ollama_offline_preview');
  pausedPipelines = (): Promise<PipelineRef[]> => invoke<PipelineRef[]>('ollama_paused_pipelines');
  restartPlan = (): Promise<RestartPlan> => invoke<RestartPlan>('ai_restart_plan');
  restartMode = restartMode;
  isSettingsUnread = isSettingsUnread;

  // The caller shows a refusal: with no browser set up nothing else would tell the user.
  openDownloadPage = (): Promise<unknown> => invoke('ai_open_download');

  restartOllama = async (defaults: boolean): Promise<unknown> => {
    this.set({ restarting: true });
    try {
      if (this.pendingTurn()) {
        await this.stopAnswer();
        const until = Date.now() + RESTART_STOP_WAIT_MS;
        while (this.pendingTurn() && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
      }
      return await invoke('ai_restart_ollama', { defaults });
    } finally {
      await this.recheck();
      this.set({ restarting: false });
    }
  };

  // -- hardware and advice --------------------------------------------------------------------

  loadHardware = loadHardware;

  loadAdvice = async (): Promise<void> => {
    hardwareStore.set({ loading: true });
    try {
      const advice = await invoke<ModelAdvice>('ai_advice');
      hardwareStore.set({ advice, hardware: advice.hardware ?? hardwareStore.get().hardware, error: null });
    } catch (e) {
      hardwareStore.set({ error: errorText(e) });
    }
    hardwareStore.set({ loading: false });
  };
}

export const askStore = new AskStore();
