// Everything the pipelines editor knows about the pipelines side, in one store per page: the
// catalog, the pipeline list, what is open and selected, runs, tests and the live events that keep
// them current. Every change of a pipeline passes through `edit`, which records undo history and
// saves 500 ms after the last change.

import { currentLabel, invoke, isUnknownCommand, subscribe as listenTo } from '../bridge';
import {
  autoLayout,
  copyFragment,
  fitGroups,
  groupSelection as frameSelection,
  pasteFragment,
  removeGroup,
  type Fragment,
  type SizeOf,
} from '../canvas/geometry';
import { createRunAnimation, type RunAnimation } from '../canvas/runAnimation';
import { frameBatcher, type Scheduler } from '../format';
import {
  addAccountChain,
  insertRun,
  linkThroughAccount,
  newId,
  isGroup,
  nodeById,
  removeSteps,
  runSummary,
  settingsOf,
  typeOf,
} from '../model';
import type { AccountChoice, Settings } from '../model';
import { addStepsAt, type SiteDiscovery, type StepToAdd } from '../model';
import type {
  Account,
  ApprovalInfo,
  FeedLabels,
  FeedSummary,
  Graph,
  JsonObject,
  JsonValue,
  McpServer,
  PipelineItem,
  Position,
  ProviderRecord,
  Registry,
  RunRecord,
  RunSummary,
  SaveResult,
  SignInEvent,
  TriggerHealth,
  WatchedApp,
  WebCredential,
} from '../model';
import { errorText } from './errors';
import { mainViewStore } from './mainView';
import * as aiChanges from './aiAppChanges';
import * as drafts from './pipelineDrafts';
import { RUNS_PAGE, upsert, without, workflowOf } from './pipelineParts';
import type {
  EmailList,
  PermissionLine,
  PickerState,
  PipelinesViewState,
  Plan,
  SidePane,
  Snapshot,
} from './pipelinesState';
import * as runs from './pipelineRuns';
import type { RunsHost } from './pipelineRuns';
import * as accountActions from './pipelineAccounts';
import * as drivePick from './drivePick';
import type { AccountsHost } from './pipelineAccounts';
import type { Binding } from './pipelineDrafts';
import { createStore, type Listener, type Store, type Update } from './store';
import * as planner from './pipelinePlanner';
import { shiftIfOverlapping } from './pipelinePlanner';

// ---- Records of the state -----------------------------------------------------------------------

// The web credential form as the back end reads it.
export interface NewWebCredential {
  label: string;
  url: string;
  kind: string;
  name: string;
  username: string;
  secret: string;
}

// What the back end understood of a list's people text (or of an imported file).
export interface ParsedAddresses {
  addresses: { email: string; name?: string }[];
  bad: string[];
  badCount: number;
  duplicates: string[];
}

// A list as the editor saves it.
export interface NewEmailList {
  name: string;
  text: string;
  note?: string;
}

// The state and the records in it, which the store's parts read too.
export type {
  ChangedState,
  ChangeState,
  DrivePick,
  EmailList,
  PermissionClass,
  PermissionLine,
  PickerState,
  PipelinesViewState,
  Plan,
  PlannerModel,
  PlanState,
  PortEnd,
  ReviewState,
  SampleInput,
  SampleSource,
  SidePane,
  Snapshot,
  TestState,
  UndoableStep,
  UndoNote,
} from './pipelinesState';

export function initialPipelinesState(now: number): PipelinesViewState {
  return {
    registry: null,
    workflows: [],
    loaded: false,
    currentId: null,
    confirmDelete: null,
    selectedNodeId: null,
    picker: null,
    lastRuns: {},
    feeds: [],
    error: null,
    side: null,
    runs: [],
    runsFor: null,
    runsMore: false,
    openRun: null,
    approvals: [],
    test: null,
    accounts: [],
    providers: [],
    webCredentials: [],
    emailLists: [],
    feedLabels: { feeds: [], tags: [] },
    feedLabelsLoaded: false,
    signIn: null,
    revokeFailed: null,
    accountNote: null,
    accountsError: null,
    clock: now,
    triggerHealth: {},
    pick: null,
    templates: [],
    plan: null,
    mcpServers: [],
    selection: [],
    undoTick: 0,
    miniMap: true,
    guideFor: null,
    draft: null,
    exporting: null,
    watched: [],
    undoable: [],
    undoNote: null,
    review: null,
    change: null,
    changed: null,
  };
}

// ---- What other parts of the UI lend the store --------------------------------------------------

// The main window's view choice, which the editor switches to and the approvals report reads.
export interface MainViewLink {
  get(): { view: string };
  subscribe(listener: () => void): () => void;
  setView(view: 'pipelines'): void;
}

// ---- Helpers ------------------------------------------------------------------------------------

export { errorText, workflowOf };
export { RUNS_PAGE } from './pipelineParts';
export type { Binding, DraftSlot, DraftState, ExportPreview, ExportState, KeptSetting } from './pipelineDrafts';

export const AUTOSAVE_MS = 500;
// Before a window goes, how long the page lets keys typed just before reach it: the save waits
// until no edit has come for this long.
export const SAVE_SETTLE_MS = 150;
export const MERGE_MS = 1500;
export const UNDO_STEPS = 100;
export const RELOAD_MS = 150;
export const CLOCK_MS = 600000;

const SWITCHED_OFF = 'Switched off: this pipeline now does something new. Switch it on to review it.';

export function snapshotOf(w: Snapshot): Snapshot {
  return { name: w.name, nodes: w.nodes, edges: w.edges };
}

function snapshotText(w: Snapshot): string {
  return JSON.stringify(snapshotOf(w));
}



function sameSet(a: readonly string[], b: readonly string[]): boolean {
  const sa = new Set(a);
  const sb = new Set(b);
  return sa.size === sb.size && [...sa].every((x) => sb.has(x));
}

function healthByKey(list: TriggerHealth[]): Record<string, TriggerHealth> {
  const out: Record<string, TriggerHealth> = {};
  for (const h of list) out[`${h.workflowId}/${h.nodeId}`] = h;
  return out;
}


export { shiftIfOverlapping };

function withSetting<W extends Graph>(workflow: W, nodeId: string, key: string, value: JsonValue): W {
  if (!nodeById(workflow, nodeId)) return workflow;
  return {
    ...workflow,
    nodes: workflow.nodes.map((n) => (n.id === nodeId ? { ...n, config: { ...settingsOf(n), [key]: value } } : n)),
  };
}

interface History {
  past: Snapshot[];
  future: Snapshot[];
  at: number;
  key: string | null;
}

export interface PipelinesStoreOptions {
  // This window's label; the shell's current label when left out.
  label?: string;
  // The pipeline a pipeline window shows; read from the page's query when left out.
  pipelineId?: string | null;
  mainView?: MainViewLink | null;
  // Fed with every live run; a new one when left out.
  runAnimation?: RunAnimation;
  // When bursts of feed updates are applied; the next animation frame when left out.
  frame?: Scheduler;
}

function queryPipelineId(): string | null {
  try {
    const id = new URLSearchParams(window.location.search).get('pipeline');
    return id ? id : null;
  } catch {
    return null;
  }
}

// ---- The store ----------------------------------------------------------------------------------

export class PipelinesViewStore implements Store<PipelinesViewState> {
  readonly label: string;
  readonly pipelineId: string | null;
  // The canvas draws its run notices and balls from this.
  readonly runAnimation: RunAnimation;
  private readonly record: Store<PipelinesViewState>;
  private mainView: MainViewLink | null;
  private readonly frame: Scheduler | undefined;
  private loading: Promise<void> | null = null;
  private reloadTimer: ReturnType<typeof setTimeout> | null = null;
  private pending: { id: string; timer: ReturnType<typeof setTimeout> } | null = null;
  private lastEditAt = 0;
  private readonly saving = new Set<Promise<void>>();
  // Saves under way, by pipeline id: a reload must not put an older copy over what they carry.
  private readonly inFlight = new Map<string, number>();
  // Pipelines whose "Run now" has not answered yet.
  private readonly runningNow = new Set<string>();
  private readonly histories = new Map<string, History>();
  private clipboard: Fragment | null = null;
  // What the runs and tests actions use of the store; their request numbers live in it.
  private readonly runsHost: RunsHost = {
    get: () => this.get(),
    set: (update) => this.set(update),
    flushAutosave: () => this.flushAutosave(),
    find: (id) => this.find(id),
    requests: { runs: 0, run: 0 },
  };
  // What the planner flow uses of the store; its request number lives in it.
  private readonly plannerHost: planner.PlannerHost = {
    get: () => this.get(),
    set: (update) => this.set(update),
    find: (id) => this.find(id),
    edit: (id, change, key) => this.edit(id, change, key),
    flushAutosave: () => this.flushAutosave(),
    setEnabled: (id, on) => this.setEnabled(id, on),
    selectNode: (id) => this.selectNode(id),
    setPicker: (picker) => this.setPicker(picker),
    requests: { plan: 0 },
  };
  // What the account actions use of the store.
  private readonly accountsHost: AccountsHost = {
    get: () => this.get(),
    set: (update) => this.set(update),
    edit: (id, change, key) => this.edit(id, change, key),
  };

  constructor(options: PipelinesStoreOptions = {}) {
    this.label = options.label ?? currentLabel();
    this.pipelineId = options.pipelineId !== undefined ? options.pipelineId : queryPipelineId();
    this.record = createStore(initialPipelinesState(Date.now()));
    this.runAnimation = options.runAnimation ?? createRunAnimation();
    this.mainView = options.mainView ?? null;
    this.frame = options.frame;
  }

  // The main window's view store, once it exists; before `subscribe()`, so that the
  // approvals-panel report watches it.
  connectMainView(link: MainViewLink | null): void {
    this.mainView = link;
  }

  get = (): PipelinesViewState => this.record.get();

  set = (update: Update<PipelinesViewState>): void => this.record.set(update);

  // With a listener: hears every change of the record (what `useStore` uses). Without: starts the
  // back-end event subscriptions and timers of the store, for the window's root view to call
  // once; either way the answer stops what was started.
  subscribe(): () => void;
  subscribe(listener: Listener<PipelinesViewState>): () => void;
  subscribe(listener?: Listener<PipelinesViewState>): () => void {
    if (listener) return this.record.subscribe(listener);
    return this.startEvents();
  }

  private find(id: string | null | undefined): PipelineItem | undefined {
    if (id == null) return undefined;
    return this.get().workflows.find((w) => w.id === id);
  }

  private replaceItem(item: PipelineItem): void {
    this.set((s) => ({ workflows: s.workflows.map((w) => (w.id === item.id ? item : w)) }));
  }

  // ---- Loading and live events ----

  load = (): Promise<void> => {
    if (this.get().loaded) return Promise.resolve();
    this.loading ??= this.firstLoad();
    return this.loading;
  };

  private async firstLoad(): Promise<void> {
    try {
      const [registry, list, latest] = await Promise.all([
        invoke<Registry>('pipelines_registry'),
        invoke<PipelineItem[]>('pipelines_list'),
        invoke<RunSummary[]>('pipelines_latest_runs'),
      ]);
      this.set((s) => {
        const lastRuns = { ...s.lastRuns };
        for (const run of latest) {
          const entry = lastRuns[run.workflowId];
          if (!entry || entry.startedAt < run.startedAt) lastRuns[run.workflowId] = run;
        }
        return {
          registry,
          workflows: list,
          lastRuns,
          loaded: true,
          currentId: s.currentId ?? this.pipelineId ?? list[0]?.id ?? null,
        };
      });
      const id = this.get().currentId;
      if (id !== null) await this.loadLastRunSteps(id);
    } catch (e) {
      this.set({ error: errorText(e), loaded: true });
    }
  }

  loadLastRunSteps = async (workflowId: string): Promise<void> => {
    const entry = this.get().lastRuns[workflowId];
    if (!entry || entry.steps) return;
    let run: RunRecord | null;
    try {
      run = await invoke<RunRecord | null>('pipelines_run', { id: entry.id });
    } catch {
      return;
    }
    if (!run) return;
    const answered = run;
    this.set((s) => {
      const now = s.lastRuns[workflowId];
      if (!now || now.id !== answered.id) return {};
      return { lastRuns: { ...s.lastRuns, [workflowId]: { ...runSummary(answered), steps: answered.steps } } };
    });
  };

  private onRun(run: RunRecord): void {
    const s = this.get();
    const workflow = this.find(run.workflowId);
    const trigger = workflow ? nodeById(workflow, run.triggerNodeId) : undefined;
    try {
      this.runAnimation.feed(run, workflow, trigger ? typeOf(s.registry, trigger.typeId)?.name : undefined);
    } catch (e) {
      console.error(`pipelines: the run animation failed: ${errorText(e)}`);
    }
    const summary = runSummary(run);
    this.set((st) => {
      const part: Partial<PipelinesViewState> = {};
      const entry = st.lastRuns[run.workflowId];
      if (!entry || entry.id === run.id || entry.startedAt <= run.startedAt) {
        part.lastRuns = { ...st.lastRuns, [run.workflowId]: { ...summary, steps: run.steps } };
      }
      if (st.runsFor === run.workflowId) {
        part.runs = insertRun(st.runs, summary);
        // Behind a closed history pane the list keeps only the first page, which is what the
        // pane shows again when it opens (it fetches that page anew); it would otherwise grow by
        // every run for as long as the program runs.
        const shown = st.side === 'history' && st.currentId === st.runsFor;
        if (!shown && part.runs.length > RUNS_PAGE) {
          part.runs = part.runs.slice(0, RUNS_PAGE);
          part.runsMore = true;
        }
      }
      if (st.openRun?.id === run.id) part.openRun = run;
      return part;
    });
  }

  private startEvents(): () => void {
    const stops: (() => void)[] = [];
    if (this.label === 'main') stops.push(this.reportApprovalsPanel());
    stops.push(listenTo<RunRecord>('pipelines_run', (e) => this.onRun(e.payload)));
    stops.push(
      listenTo<string>('pipelines_changed', (e) => {
        if (e.payload !== this.label) this.reloadSoon();
      }),
    );
    stops.push(listenTo<ApprovalInfo[]>('pipelines_approvals', (e) => this.set({ approvals: e.payload })));
    stops.push(
      listenTo<Account[]>('pipelines_accounts', (e) => {
        this.set({ accounts: e.payload, clock: Date.now() });
        void this.refreshReadiness();
      }),
    );
    const clock = setInterval(() => this.set({ clock: Date.now() }), CLOCK_MS);
    stops.push(() => clearInterval(clock));
    stops.push(listenTo<SignInEvent>('pipelines_signin', (e) => this.set({ signIn: e.payload })));
    // The window is about to go (closed, or Quit): what waits for the autosave is saved now, and
    // the window is told once it is stored.
    stops.push(
      listenTo<{ round: number }>('app_save_pending', (e) => {
        const round = e.payload?.round;
        void this.saveBeforeGoing().finally(() => invoke('app_pending_saved', { round }).catch(() => {}));
      }),
    );
    let stopped = false;
    stops.push(() => (stopped = true));
    const feeds = frameBatcher<FeedSummary[]>((f) => {
      if (!stopped) this.set({ feeds: f });
    }, this.frame);
    stops.push(listenTo<FeedSummary[]>('pipelines_feeds', (e) => feeds(e.payload)));
    stops.push(
      listenTo<TriggerHealth[]>('pipelines_trigger_health', (e) => this.set({ triggerHealth: healthByKey(e.payload) })),
    );
    stops.push(
      listenTo<FeedLabels>('pipelines_feed_labels', (e) => this.set({ feedLabels: e.payload, feedLabelsLoaded: true })),
    );
    stops.push(
      listenTo('pipelines_mcp', () => {
        void this.loadMcpServers().then(() => this.refreshReadiness());
      }),
    );

    const ignore = () => {};
    invoke<FeedSummary[]>('pipelines_feeds').then((f) => this.set({ feeds: f }), ignore);
    void this.loadFeedLabels();
    invoke<TriggerHealth[]>('pipelines_trigger_health').then((h) => this.set({ triggerHealth: healthByKey(h) }), ignore);
    void this.loadAccounts();
    void this.loadMcpServers();
    void this.refreshWatched();
    invoke<ApprovalInfo[]>('pipelines_approvals').then((a) => this.set({ approvals: a }), ignore);

    return () => {
      for (const stop of stops.splice(0)) stop();
    };
  }

  // The engine holds a new approval card back from the system's notice while the main window's
  // approvals pane is in view.
  private reportApprovalsPanel(): () => void {
    let sent: boolean | null = null;
    const check = () => {
      const open = this.mainView?.get().view === 'pipelines' && this.get().side === 'approvals';
      if (open === sent) return;
      sent = open;
      invoke('pipelines_approvals_panel', { open }).catch(() => {});
    };
    check();
    const offSelf = this.record.subscribe(check);
    const offView = this.mainView?.subscribe(check);
    return () => {
      offSelf();
      offView?.();
    };
  }

  reloadSoon = (): void => {
    if (this.reloadTimer !== null) clearTimeout(this.reloadTimer);
    this.reloadTimer = setTimeout(() => {
      this.reloadTimer = null;
      void this.reload();
    }, RELOAD_MS);
  };

  private async reload(): Promise<void> {
    if (!this.get().loaded) return;
    let list: PipelineItem[];
    try {
      list = await invoke<PipelineItem[]>('pipelines_list');
    } catch {
      return;
    }
    const s = this.get();
    const pendingId = this.pending?.id ?? null;
    const mine = new Map(s.workflows.map((w) => [w.id, w]));
    const workflows = list.map((server) => {
      const client = mine.get(server.id);
      if (!client) return server;
      // Unsaved edits, and edits still on their way, stay; only the switch can change
      // underneath them.
      if (server.id === pendingId || (this.inFlight.get(server.id) ?? 0) > 0) return client.enabled === server.enabled ? client : { ...client, enabled: server.enabled };
      if (snapshotText(client) !== snapshotText(server)) this.histories.delete(server.id);
      return server;
    });
    let plan = s.plan;
    if (plan?.stage === 'ready') {
      const target = workflows.find((w) => w.id === plan?.workflowId);
      if (target) {
        const moved = shiftIfOverlapping(target, plan.plan);
        if (moved !== plan.plan) plan = { ...plan, plan: moved };
      }
    }
    const listed = s.currentId !== null && workflows.some((w) => w.id === s.currentId);
    const currentId = listed || this.pipelineId !== null ? s.currentId : (workflows[0]?.id ?? null);
    const current = workflows.find((w) => w.id === currentId);
    const ids = new Set(current ? current.nodes.map((n) => n.id) : []);
    this.set((st) => ({
      workflows,
      plan,
      currentId,
      selection: st.selection.filter((id) => ids.has(id)),
      selectedNodeId: st.selectedNodeId !== null && ids.has(st.selectedNodeId) ? st.selectedNodeId : null,
      undoTick: st.undoTick + 1,
    }));
  }

  refreshReadiness = async (): Promise<void> => {
    if (!this.get().loaded) return;
    let list: PipelineItem[];
    try {
      list = await invoke<PipelineItem[]>('pipelines_list');
    } catch {
      return;
    }
    const byId = new Map(list.map((w) => [w.id, w]));
    this.set((s) => ({
      workflows: s.workflows.map((w) => {
        const f = byId.get(w.id);
        if (!f) return w;
        return {
          ...w,
          problems: f.problems,
          missingAccess: f.missingAccess,
          needsOllama: f.needsOllama,
          nodeAccounts: f.nodeAccounts,
        };
      }),
    }));
  };

  // ---- The lists the accounts pane keeps (loading only) ----

  loadAccounts = async (): Promise<void> => {
    try {
      const [accounts, providers, webCredentials, emailLists] = await Promise.all([
        invoke<Account[]>('pipelines_accounts'),
        invoke<ProviderRecord[]>('pipelines_providers'),
        invoke<WebCredential[]>('pipelines_web_credentials'),
        invoke<EmailList[]>('pipelines_email_lists'),
      ]);
      this.set({ accounts, providers, webCredentials, emailLists, clock: Date.now() });
    } catch (e) {
      this.set({ accountsError: errorText(e) });
    }
  };

  // Saves a web credential (new when id is null) and keeps the list sorted by label.
  saveWebCredential = async (id: string | null, credential: NewWebCredential): Promise<WebCredential> => {
    const saved = await invoke<WebCredential>('pipelines_save_web_credential', { id, credential });
    this.set((s) => ({
      webCredentials: [...s.webCredentials.filter((c) => c.id !== saved.id), saved].sort(
        (a, b) => a.label.toLowerCase().localeCompare(b.label.toLowerCase()) || a.createdAt - b.createdAt,
      ),
    }));
    return saved;
  };

  removeWebCredential = async (id: string): Promise<void> => {
    await invoke('pipelines_remove_web_credential', { id });
    this.set((s) => ({ webCredentials: s.webCredentials.filter((c) => c.id !== id) }));
  };

  // ---- Site discovery ----

  discoverSite = (url: string): Promise<SiteDiscovery> => invoke<SiteDiscovery>('pipelines_discover_site', { url });

  explainDiscovery = (): Promise<SiteDiscovery> => invoke<SiteDiscovery>('pipelines_explain_discovery');

  // Puts proposed steps on the canvas from a point in one edit and selects the first of them.
  addSteps = (id: string, items: StepToAdd[], at: Position): void => {
    let first: string | null = null;
    this.edit(id, (wf) => {
      const added = addStepsAt(wf, this.get().registry, items, at, this.get().webCredentials);
      first = added.ids[0] ?? null;
      return added.ids.length > 0 ? added.workflow : wf;
    });
    this.setPicker(null);
    if (first !== null) this.selectNode(first);
  };

  loadEmailLists = async (): Promise<void> => {
    try {
      this.set({ emailLists: await invoke<EmailList[]>('pipelines_email_lists') });
    } catch (e) {
      this.set({ accountsError: errorText(e) });
    }
  };

  // ---- Email lists (the Email lists pane) ----

  saveEmailList = async (list: NewEmailList, id: string | null): Promise<EmailList> => {
    const saved = await invoke<EmailList>('pipelines_save_email_list', { id, list });
    await this.loadEmailLists();
    return saved;
  };

  deleteEmailList = async (id: string): Promise<void> => {
    await invoke<null>('pipelines_delete_email_list', { id });
    this.set((s) => ({ emailLists: s.emailLists.filter((l) => l.id !== id) }));
  };

  parseEmailAddresses = (text: string): Promise<ParsedAddresses> =>
    invoke<ParsedAddresses>('pipelines_parse_email_addresses', { text });

  importEmailAddresses = (): Promise<ParsedAddresses | null> =>
    invoke<ParsedAddresses | null>('pipelines_import_email_addresses');

  loadMcpServers = async (): Promise<void> => {
    try {
      this.set({ mcpServers: await invoke<McpServer[]>('pipelines_mcp_servers') });
    } catch (e) {
      // A build without MCP servers has no such command: there is simply nothing to list.
      if (isUnknownCommand(e, 'pipelines_mcp_servers')) this.set({ mcpServers: [] });
      else this.set({ accountsError: errorText(e) });
    }
  };

  // A named feed saved (new when id is null), then the labels read again; gives its id.
  saveFeedName = async (id: string | null, name: string): Promise<string> => {
    const saved = await invoke<{ id: string }>('pipelines_feed_name_save', { id, name });
    await this.loadFeedLabels();
    return saved.id;
  };

  deleteFeedName = async (id: string): Promise<void> => {
    await invoke('pipelines_feed_name_delete', { id });
    await this.loadFeedLabels();
  };

  // A feed tag saved (new when id is null), then the labels read again; gives its id.
  saveTag = async (id: string | null, name: string, colour: string): Promise<string> => {
    const saved = await invoke<{ id: string }>('pipelines_feed_tag_save', { id, name, colour });
    await this.loadFeedLabels();
    return saved.id;
  };

  deleteTag = async (id: string): Promise<void> => {
    await invoke('pipelines_feed_tag_delete', { id });
    await this.loadFeedLabels();
  };

  loadFeedLabels = async (): Promise<void> => {
    try {
      this.set({ feedLabels: await invoke<FeedLabels>('pipelines_feed_labels'), feedLabelsLoaded: true });
    } catch {
      // The pane shows what it had.
    }
  };

  // ---- The pipeline list ----

  selectPipeline = (id: string): void => {
    void this.flushAutosave();
    const change = this.get().change;
    if (change && change.workflowId !== id) this.closeChange(change.id);
    this.set((s) => ({
      currentId: id,
      confirmDelete: null,
      selectedNodeId: null,
      picker: null,
      error: null,
      test: null,
      openRun: null,
      side: s.side === 'approvals' || s.side === 'accounts' || s.side === 'lists' ? s.side : null,
    }));
    void this.loadLastRunSteps(id);
  };

  openPipeline = async (id: string): Promise<void> => {
    this.mainView?.setView('pipelines');
    await this.load();
    this.selectPipeline(id);
  };

  createPipeline = async (options: { picker?: boolean } = {}): Promise<string | null> => {
    let item: PipelineItem;
    try {
      item = await invoke<PipelineItem>('pipelines_create', { name: `Pipeline ${this.get().workflows.length + 1}` });
    } catch (e) {
      this.set({ error: errorText(e) });
      return null;
    }
    this.set((s) => ({ workflows: upsert(s.workflows, item), error: null }));
    this.selectPipeline(item.id);
    if (options.picker !== false) this.setPicker({ stage: 'pick', at: { x: 0, y: 0 } });
    return item.id;
  };

  duplicatePipeline = async (id: string): Promise<void> => {
    await this.flushAutosave();
    let copy: PipelineItem;
    try {
      copy = await invoke<PipelineItem>('pipelines_duplicate', { id });
    } catch (e) {
      this.set({ error: errorText(e) });
      return;
    }
    this.set((s) => {
      const rest = s.workflows.filter((w) => w.id !== copy.id);
      const at = rest.findIndex((w) => w.id === id);
      const workflows = at < 0 ? [...rest, copy] : [...rest.slice(0, at + 1), copy, ...rest.slice(at + 1)];
      return { workflows, error: null };
    });
    this.selectPipeline(copy.id);
  };

  askDelete = (id: string): void => {
    if (this.get().currentId !== id) this.selectPipeline(id);
    this.set({ confirmDelete: id });
  };

  cancelDelete = (): void => this.set({ confirmDelete: null });

  deletePipeline = async (id: string): Promise<void> => {
    // A pipeline about to go is not saved first.
    const dropped = this.pending?.id === id;
    if (this.pending && dropped) {
      clearTimeout(this.pending.timer);
      this.pending = null;
    }
    try {
      await invoke('pipelines_delete', { id });
    } catch (e) {
      this.set({ error: errorText(e) });
      // It is still there: its edits must not be lost.
      if (dropped && this.find(id)) this.scheduleAutosave(id);
      return;
    }
    this.histories.delete(id);
    this.set((s) => {
      const workflows = s.workflows.filter((w) => w.id !== id);
      const ownRuns = s.runsFor === id;
      return {
        workflows,
        lastRuns: without(s.lastRuns, id),
        currentId: s.currentId === id ? (workflows[0]?.id ?? null) : s.currentId,
        confirmDelete: null,
        selectedNodeId: null,
        picker: null,
        error: null,
        openRun: null,
        test: null,
        ...(ownRuns ? { runs: [], runsFor: null, runsMore: false } : {}),
      };
    });
    void this.refreshWatched();
  };

  // `target` is a gap in the list as it is now: the pipeline goes before the one at that index.
  movePipeline = async (id: string, target: number): Promise<void> => {
    const before = this.get().workflows;
    const from = before.findIndex((w) => w.id === id);
    if (from < 0) return;
    const to = Math.max(0, Math.min(before.length - 1, target > from ? target - 1 : target));
    if (to === from) return;
    const list = [...before];
    const [item] = list.splice(from, 1);
    if (!item) return;
    list.splice(to, 0, item);
    const oldOrder = before.map((w) => w.id);
    this.set({ workflows: list });
    try {
      await invoke('pipelines_reorder', { ids: list.map((w) => w.id) });
    } catch (e) {
      const place = new Map(oldOrder.map((wid, i) => [wid, i]));
      const rank = (w: PipelineItem) => place.get(w.id) ?? oldOrder.length;
      this.set((s) => ({
        workflows: [...s.workflows].sort((a, b) => rank(a) - rank(b)),
        error: `Couldn't move it: ${errorText(e)}`,
      }));
    }
  };

  openInWindow = async (id: string, x: number, y: number): Promise<void> => {
    await this.flushAutosave();
    try {
      await invoke('pipelines_open_window', { id, x, y });
    } catch (e) {
      this.set({ error: errorText(e) });
    }
  };

  private makeCurrent(id: string): void {
    if (this.get().currentId !== id && this.find(id)) this.selectPipeline(id);
  }

  setEnabled = async (id: string, on: boolean): Promise<void> => {
    await this.flushAutosave();
    try {
      if (on && (this.find(id)?.problems.length ?? 0) === 0) {
        const lines = await invoke<PermissionLine[]>('pipelines_permissions', { id });
        if (lines.some((l) => l.new)) {
          this.makeCurrent(id);
          this.set({ review: { workflowId: id, lines, busy: false }, error: null });
          return;
        }
      }
      const item = await invoke<PipelineItem>('pipelines_set_enabled', { id, enabled: on });
      this.replaceItem(item);
      this.set({ error: null });
      void this.refreshWatched();
      void this.refreshReadiness();
    } catch (e) {
      this.makeCurrent(id);
      this.set({ error: errorText(e) });
    }
  };

  acceptReview = async (): Promise<void> => {
    const review = this.get().review;
    if (!review || review.busy) return;
    this.set({ review: { ...review, busy: true } });
    try {
      // What the review showed: the switch-on is refused when the pipeline now asks for more.
      const reviewed = [...new Set(review.lines.flatMap((l) => l.keys))];
      const item = await invoke<PipelineItem>('pipelines_set_enabled', {
        id: review.workflowId,
        enabled: true,
        accept: true,
        reviewed,
      });
      this.replaceItem(item);
      this.set({ review: null, error: null });
      void this.refreshWatched();
      void this.refreshReadiness();
    } catch (e) {
      this.set({ review: null });
      this.makeCurrent(review.workflowId);
      this.set({ error: errorText(e) });
    }
  };

  closeReview = (): void => this.set({ review: null });

  runNow = async (id: string): Promise<void> => {
    // A second click while the first is on its way starts no second run.
    if (this.runningNow.has(id)) return;
    this.runningNow.add(id);
    try {
      await this.flushAutosave();
      await invoke('pipelines_run_now', { id });
      this.set({ error: null });
    } catch (e) {
      this.set({ error: errorText(e) });
    } finally {
      this.runningNow.delete(id);
    }
  };

  // Opens a feed window; a failure goes to the error line.
  openFeedWindow = async (key: JsonValue): Promise<void> => {
    try {
      await invoke('pipelines_feed_open', { key });
    } catch (e) {
      this.set({ error: errorText(e) });
    }
  };

  // Makes the missing folder a folder watcher is set to; the failure sentence, or null.
  makeFolder = async (id: string, nodeId: string): Promise<string | null> => {
    await this.flushAutosave();
    try {
      await invoke('pipelines_make_folder', { id, nodeId });
    } catch (e) {
      return errorText(e);
    }
    await this.refreshReadiness();
    return null;
  };

  runAgain = async (runId: string): Promise<string | null> => {
    await this.flushAutosave();
    try {
      await invoke('pipelines_run_again', { runId });
      return null;
    } catch (e) {
      return errorText(e);
    }
  };

  setError = (text: string | null): void => this.set({ error: text });

  // Sends the user's decision on a waiting card; the card leaves the list once the back end took
  // it, and a refusal goes to the error line.
  decideApproval = async (id: string, approve: boolean, data?: JsonValue): Promise<void> => {
    try {
      await invoke('pipelines_decide', { id, approve, data: data ?? null });
    } catch (e) {
      this.set({ error: errorText(e) });
      throw e;
    }
    this.set((s) => ({ approvals: s.approvals.filter((a) => a.id !== id), error: null }));
  };

  // Closes a viewed AI-app change at the back end.
  closeChange = (id: string): void => {
    if (this.get().change?.id !== id) return;
    this.set({ change: null });
    invoke('ai_apps_close_change', { id }).catch(() => {});
  };

  // ---- Create with AI ----

  startPlan = (workflowId: string, request: string, options: planner.StartOptions = {}): Promise<void> =>
    planner.startPlan(this.plannerHost, workflowId, request, options);

  setPlan = (plan: Plan): void => planner.setPlan(this.plannerHost, plan);

  cancelPlan = (): void => planner.cancelPlan(this.plannerHost);

  placePlan = (): Promise<void> => planner.placePlan(this.plannerHost);

  takeBackPlan = (): void => planner.takeBackPlan(this.plannerHost);

  // ---- Editing, autosave and undo ----

  edit = (id: string, change: (workflow: PipelineItem) => PipelineItem, key?: string): void => {
    const old = this.find(id);
    if (!old) return;
    let next = change(old);
    if (next === old) return;
    // Groups that received new steps grow around them; a new group frame was sized already.
    const had = new Set(old.nodes.map((n) => n.id));
    const added = next.nodes.filter((n) => !had.has(n.id) && !isGroup(n)).map((n) => n.id);
    if (added.length > 0) next = fitGroups(next, added);
    const recorded = this.recordEdit(id, snapshotOf(old), snapshotOf(next), key ?? null);
    const saved = next;
    this.set((s) => ({
      workflows: s.workflows.map((w) => (w.id === id ? saved : w)),
      undoTick: recorded ? s.undoTick + 1 : s.undoTick,
    }));
    this.scheduleAutosave(id);
  };

  private history(id: string): History {
    let h = this.histories.get(id);
    if (!h) {
      h = { past: [], future: [], at: 0, key: null };
      this.histories.set(id, h);
    }
    return h;
  }

  // Whether anything was recorded.
  private recordEdit(id: string, before: Snapshot, after: Snapshot, key: string | null): boolean {
    if (snapshotText(before) === snapshotText(after)) return false;
    const h = this.history(id);
    const now = Date.now();
    const merges = key !== null && key === h.key && now - h.at < MERGE_MS && h.past.length > 0;
    if (!merges) {
      h.past.push(before);
      if (h.past.length > UNDO_STEPS) h.past.shift();
    }
    h.key = key;
    h.at = now;
    h.future = [];
    return true;
  }

  // Forgets a pipeline's undo history (its copy changed elsewhere or was replaced wholesale).
  forgetHistory = (id: string): void => {
    this.histories.delete(id);
    this.set((s) => ({ undoTick: s.undoTick + 1 }));
  };

  // Keys typed just before the window was closed may still be on their way to the page: the save
  // waits until no edit has come for a moment, then saves what is pending.
  private async saveBeforeGoing(): Promise<void> {
    const asked = Date.now();
    for (;;) {
      const wait = Math.max(asked, this.lastEditAt) + SAVE_SETTLE_MS - Date.now();
      if (wait <= 0) break;
      await new Promise((resolve) => setTimeout(resolve, wait));
    }
    await this.flushAutosave();
  }

  private scheduleAutosave(id: string): void {
    this.lastEditAt = Date.now();
    if (this.pending) {
      clearTimeout(this.pending.timer);
      if (this.pending.id !== id) void this.flushAutosave();
    }
    this.pending = { id, timer: setTimeout(() => void this.flushAutosave(), AUTOSAVE_MS) };
  }

  // Saves the pending edits now; resolves once every save under way has answered, so an action
  // that follows acts on what the back end stored.
  flushAutosave = async (): Promise<void> => {
    const p = this.pending;
    if (p) {
      clearTimeout(p.timer);
      this.pending = null;
      const item = this.find(p.id);
      if (item) {
        const save = this.save(item);
        this.saving.add(save);
        void save.finally(() => this.saving.delete(save));
      }
    }
    await Promise.all([...this.saving]);
  };

  private async save(item: PipelineItem): Promise<void> {
    let r: SaveResult;
    this.inFlight.set(item.id, (this.inFlight.get(item.id) ?? 0) + 1);
    try {
      r = await invoke<SaveResult>('pipelines_save', { workflow: workflowOf(item) });
    } catch (e) {
      this.set({ error: `Couldn't save: ${errorText(e)}` });
      return;
    } finally {
      const n = (this.inFlight.get(item.id) ?? 1) - 1;
      if (n > 0) this.inFlight.set(item.id, n);
      else this.inFlight.delete(item.id);
    }
    this.set((s) => ({
      workflows: s.workflows.map((w) =>
        w.id === item.id
          ? {
              ...w,
              // The name as the back end keeps it (an empty one is named for the user, a long
              // one cut), unless the user typed on since.
              ...(typeof r.name === 'string' && w.name === item.name ? { name: r.name } : {}),
              problems: r.problems,
              missingAccess: r.missingAccess,
              needsOllama: r.needsOllama,
              nodeAccounts: r.nodeAccounts,
              enabled: r.enabled,
              updatedAt: r.updatedAt,
            }
          : w,
      ),
      error: r.switchedOffForReview ? SWITCHED_OFF : s.currentId === item.id ? null : s.error,
    }));
    if (r.enabled) void this.refreshWatched();
  }

  // Whether a save is waiting for its 500 ms.
  autosavePending = (id?: string): boolean => this.pending !== null && (id === undefined || this.pending.id === id);
  // Edits waiting for the autosave or on their way to the store.
  savesUnderWay = (): boolean => this.pending !== null || this.saving.size > 0;

  canUndo = (id: string): boolean => (this.histories.get(id)?.past.length ?? 0) > 0;

  canRedo = (id: string): boolean => (this.histories.get(id)?.future.length ?? 0) > 0;

  undo = (id: string): void => this.travel(id, 'undo');

  redo = (id: string): void => this.travel(id, 'redo');

  private travel(id: string, way: 'undo' | 'redo'): void {
    const h = this.histories.get(id);
    const w = this.find(id);
    const from = way === 'undo' ? h?.past : h?.future;
    if (!h || !w || !from || from.length === 0) return;
    const snap = from.pop() as Snapshot;
    const to = way === 'undo' ? h.future : h.past;
    to.push(snapshotOf(w));
    if (to.length > UNDO_STEPS) to.shift();
    h.key = null;
    const restored: PipelineItem = { ...w, name: snap.name, nodes: snap.nodes, edges: snap.edges };
    const ids = new Set(snap.nodes.map((n) => n.id));
    const text = snapshotText(snap);
    this.set((s) => {
      const current = s.currentId === id;
      return {
        workflows: s.workflows.map((x) => (x.id === id ? restored : x)),
        undoTick: s.undoTick + 1,
        changed: s.changed && s.changed.workflowId === id && snapshotText(s.changed.before) === text ? null : s.changed,
        selection: current ? s.selection.filter((x) => ids.has(x)) : s.selection,
        selectedNodeId: current && s.selectedNodeId !== null && !ids.has(s.selectedNodeId) ? null : s.selectedNodeId,
        picker: null,
        plan: s.plan?.stage === 'placed' && s.plan.workflowId === id ? null : s.plan,
      };
    });
    this.scheduleAutosave(id);
  }

  // ---- Selection, picker and panes ----

  setSelection = (ids: string[]): void => {
    const s = this.get();
    if (sameSet(ids, s.selection)) return;
    const one = ids.length === 1 ? (ids[0] ?? null) : null;
    this.set({ selection: [...ids], selectedNodeId: one, picker: null, side: one !== null ? null : s.side });
  };

  selectNode = (id: string | null): void => {
    this.set((s) => ({
      selectedNodeId: id,
      // A chosen step shows its settings; the picker that was open for another place goes.
      picker: id !== null ? null : s.picker,
      selection: id !== null ? [id] : [],
      side: id !== null ? null : s.side,
      test: s.test && s.test.nodeId === id ? s.test : null,
    }));
  };

  setPicker = (picker: PickerState | null): void => this.set({ picker, selectedNodeId: null, selection: [] });

  pickerNodeId = (picker: PickerState | null): string | null => {
    if (!picker) return null;
    if (picker.stage === 'pick') return picker.from?.nodeId ?? picker.to?.nodeId ?? null;
    return picker.nodeId;
  };

  setSide = (side: SidePane | null): void => {
    this.set((s) => ({ side, selectedNodeId: side === null ? s.selectedNodeId : null, picker: null }));
    const current = this.get().currentId;
    if (side === 'history' && current !== null) void this.loadRuns(current, false);
    if (side === 'lists') void this.loadEmailLists();
  };

  toggleMiniMap = (): void => this.set((s) => ({ miniMap: !s.miniMap }));

  // Links a step that sends through another (its "via" input) as the link stage of the picker
  // chose (a new chain goes where the link was dropped, when it was); a new account's node is selected so that its account can be chosen next.
  linkVia = (id: string, nodeId: string, choice: AccountChoice, at?: Position): void => {
    const registry = this.get().registry;
    let select: string | null = null;
    this.edit(id, (w) => {
      const node = nodeById(w, nodeId);
      if (!node) return w;
      if (choice.kind === 'service') {
        const out = typeOf(registry, choice.node.typeId)?.outputs[0];
        if (!out) return w;
        const edges = w.edges.filter((e) => !(e.toNode === nodeId && e.toPort === 'via'));
        edges.push({ id: newId(), fromNode: choice.node.id, fromPort: out.id, toNode: nodeId, toPort: 'via' });
        return { ...w, edges };
      }
      if (choice.kind === 'account') return linkThroughAccount(w, registry, node, choice.node) ?? w;
      const made = addAccountChain(w, registry, node, choice.kind === 'signedIn' ? choice.account.id : null, at);
      if (!made) return w;
      if (choice.kind === 'new') select = made.accountNode.id;
      return made.workflow;
    });
    this.set({ picker: null });
    if (select !== null) this.selectNode(select);
  };

  // ---- Copy, paste, groups and layout ----

  copySteps = (id: string, cut: boolean): boolean => {
    const w = this.find(id);
    if (!w) return false;
    const fragment = copyFragment(w, this.get().selection);
    if (!fragment) return false;
    this.clipboard = fragment;
    if (cut) {
      const gone = fragment.nodes.map((n) => n.id);
      this.edit(id, (wf) => removeSteps(wf, gone));
      this.set({ selection: [], selectedNodeId: null });
    }
    return true;
  };

  hasCopiedSteps = (): boolean => this.clipboard !== null;

  pasteSteps = (id: string, position?: Position): void => {
    const fragment = this.clipboard;
    if (!fragment) return;
    let pasted: string[] = [];
    this.edit(id, (w) => {
      const r = pasteFragment(w, fragment, position);
      pasted = r.ids;
      return r.workflow;
    });
    if (pasted.length > 0) this.setSelection(pasted);
  };

  duplicateSteps = (id: string): void => {
    const kept = this.clipboard;
    if (this.copySteps(id, false)) this.pasteSteps(id);
    this.clipboard = kept;
  };

  groupSelection = (id: string, size: SizeOf): void => {
    let groupId: string | null = null;
    const selection = this.get().selection;
    this.edit(id, (w) => {
      const r = frameSelection(w, selection, size);
      if (!r) return w;
      groupId = r.group.id;
      return r.workflow;
    });
    if (groupId !== null) this.setSelection([groupId]);
  };

  ungroup = (id: string, groupId: string): void => {
    this.edit(id, (w) => removeGroup(w, groupId));
    this.set({ selection: [], selectedNodeId: null });
  };

  tidy = (id: string): void => {
    const registry = this.get().registry;
    this.edit(id, (w) => autoLayout(w, registry));
  };

  // ---- Runs and tests (stores/pipelineRuns.ts) ----

  loadRuns = (id: string, more: boolean): Promise<void> => runs.loadRuns(this.runsHost, id, more);

  toggleRun = (runId: string | null): Promise<void> => runs.toggleRun(this.runsHost, runId);

  undoStep = (runId: string, nodeId: string): Promise<void> => runs.undoStep(this.runsHost, runId, nodeId);

  clearRuns = (id: string): Promise<void> => runs.clearRuns(this.runsHost, id);

  startTest = (pipelineId: string, nodeId: string, prefer?: string | null): Promise<void> =>
    runs.startTest(this.runsHost, pipelineId, nodeId, prefer);

  setTestInput = (text: string): void => runs.setTestInput(this.runsHost, text);

  runTest = (pipelineId: string, input: JsonValue, options: { readForReal?: boolean; exampleAnswer?: boolean } = {}): Promise<void> =>
    runs.runTest(this.runsHost, pipelineId, input, options);

  closeTest = (): void => runs.closeTest(this.runsHost);

  // ---- Custom code, fields and things seen on this computer ----

  writeCustomCode = async (pipelineId: string, nodeId: string): Promise<{ source: string; problem?: string | null }> => {
    const w = this.find(pipelineId);
    const node = w ? nodeById(w, nodeId) : undefined;
    if (!node) throw new Error('That step is gone.');
    const c = settingsOf(node);
    const text = (v: unknown) => (typeof v === 'string' ? v : '');
    const answer = await invoke<{ source: string; problem?: string | null }>('pipelines_custom_write', {
      description: text(c.description),
      inputs: text(c.inputs),
      outputs: text(c.outputs),
      readFiles: c.readFiles === true,
    });
    if (!answer.problem) this.edit(pipelineId, (wf) => withSetting(wf, nodeId, 'source', answer.source));
    return answer;
  };

  fieldsIn = async (pipelineId: string, nodeId: string): Promise<unknown> => {
    const w = this.find(pipelineId);
    if (!w) return null;
    return invoke('pipelines_fields_in', { workflow: workflowOf(w), nodeId });
  };

  pipelineFromMachine = async (target: JsonValue): Promise<string | null> => {
    let item: PipelineItem;
    try {
      item = await invoke<PipelineItem>('pipelines_from_machine', { target });
    } catch (e) {
      return errorText(e);
    }
    if (this.get().loaded) this.set((s) => ({ workflows: upsert(s.workflows, item) }));
    await this.openPipeline(item.id);
    const w = this.find(item.id);
    const first = w?.nodes.find((n) => !w.edges.some((e) => e.toNode === n.id));
    if (first) this.selectNode(first.id);
    return null;
  };

  machineTriggerDraft = (target: JsonValue): Promise<unknown> => invoke('pipelines_machine_trigger', { target });

  runningApps = (): Promise<unknown[]> => invoke<unknown[]>('pipelines_running_apps').catch(() => []);

  suggestions = (app: string): Promise<{ on: boolean; list: unknown[] }> =>
    invoke<{ on: boolean; list: unknown[] }>('pipelines_suggestions', { app }).catch(() => ({ on: true, list: [] }));

  setSuggestions = (on: boolean): Promise<unknown> => invoke('pipelines_set_suggestions', { on });

  suggestionsOn = (): Promise<boolean> => invoke<boolean>('pipelines_suggestions_on').catch(() => true);

  refreshWatched = async (): Promise<void> => {
    try {
      this.set({ watched: await invoke<WatchedApp[]>('pipelines_watched_apps') });
    } catch {
      // The watch marks keep what they showed.
    }
  };

  // ---- What AI apps suggest: pipelines to add, changes to stored ones ----

  private aiHost: aiChanges.AiChangesHost = {
    get: () => this.get() as unknown as aiChanges.AiChangesSlice,
    set: (update) => this.set(update as Parameters<PipelinesViewStore['set']>[0]),
    load: () => this.load(),
    showPipelines: () => this.mainView?.setView('pipelines'),
    flushAutosave: () => this.flushAutosave(),
    selectPipeline: (id) => this.selectPipeline(id),
    setPicker: (picker) => this.setPicker(picker),
    loadAccounts: () => this.loadAccounts(),
    loadMcpServers: () => this.loadMcpServers(),
    recordStep: (id, before, after) => {
      if (this.recordEdit(id, before, after, null)) this.set((s) => ({ undoTick: s.undoTick + 1 }));
    },
    forgetHistory: (id) => this.forgetHistory(id),
    refreshWatched: () => this.refreshWatched(),
  };

  // Each answers null, or the back end's sentence when it could not open it.
  openAiProposal = (id: string): Promise<string | null> => aiChanges.openProposal(this.aiHost, id);

  openAiChange = (id: string): Promise<string | null> => aiChanges.openChange(this.aiHost, id);

  acceptAiChange = (): Promise<void> => aiChanges.acceptChange(this.aiHost);

  dismissAiChange = (): void => aiChanges.dismissChange(this.aiHost);

  undoAiChange = (): Promise<void> => aiChanges.undoChange(this.aiHost);

  forgetAiChanged = (): void => this.set({ changed: null });

  // ---- Drafts, imports and exports ----

  loadTemplates = (): Promise<void> => drafts.loadTemplates(this);

  useTemplate = (template: string, into: string | null = null): Promise<void> => drafts.useTemplate(this, template, into);

  switchTemplate = (template: string): Promise<void> => drafts.switchTemplate(this, template);

  importFile = (): Promise<void> => drafts.importFile(this);

  proposeDraft = (document: JsonObject, fromApp: string | null): Promise<void> => drafts.proposeDraft(this, document, fromApp);

  finishDraft = (bindings: Record<string, Binding>): Promise<void> => drafts.finishDraft(this, bindings);

  discardDraft = (): void => drafts.discardDraft(this);

  startExport = (workflowId: string): Promise<void> => drafts.startExport(this, workflowId);

  saveExport = (clear: [string, string][]): Promise<void> => drafts.saveExport(this, clear);

  closeExport = (): void => drafts.closeExport(this);

  // ---- Plain calls: the answer, or the failure, goes to the caller unchanged ----

  voices = (): Promise<unknown> => invoke('pipelines_voices');

  voicePreview = (voice: string, speed: string): Promise<unknown> => invoke('pipelines_voice_preview', { voice, speed });

  sounds = (): Promise<unknown> => invoke('pipelines_sounds');

  playSound = (sound: string, volume: string): Promise<unknown> => invoke('pipelines_play_sound', { sound, volume });

  setSoundsMuted = (muted: boolean): Promise<unknown> => invoke('pipelines_set_sounds_muted', { muted });

  translateLanguages = (): Promise<unknown> => invoke('pipelines_translate_languages');

  httpFindFields = (config: Settings): Promise<unknown> => invoke('pipelines_http_find_fields', { config });

  // ---- Accounts and account fields (stores/pipelineAccounts.ts) ----

  addAccount = (provider: string, reconnect: string | null = null, scopes: string[] | null = null): Promise<Account | null> =>
    accountActions.addAccount(this.accountsHost, provider, reconnect, scopes);

  checkAccount = (id: string): Promise<boolean> => accountActions.checkAccount(this.accountsHost, id);

  addTokenAccount = (provider: string, token: string, key: string | null, site: string | null, reconnect: string | null = null): Promise<accountActions.AddResult> =>
    accountActions.addTokenAccount(this.accountsHost, provider, token, key, site, reconnect);

  addBotAccount = (provider: string, token: string, reconnect: string | null = null): Promise<accountActions.AddResult> =>
    accountActions.addBotAccount(this.accountsHost, provider, token, reconnect);

  addDiscordWebhook = (url: string, reconnect: string | null = null): Promise<accountActions.AddResult> =>
    accountActions.addDiscordWebhook(this.accountsHost, url, reconnect);

  addSlackAccount = (tokens: accountActions.SlackTokens, reconnect: string | null = null): Promise<accountActions.AddResult> =>
    accountActions.addSlackAccount(this.accountsHost, tokens, reconnect);

  awsKeys = (keyId: string, secret: string, allowRoot: boolean, reconnect: string | null = null): Promise<accountActions.AddResult> =>
    accountActions.addAwsKeys(this.accountsHost, keyId, secret, allowRoot, reconnect);

  awsPolicy = (): Promise<string | null> => accountActions.awsPolicy();

  awsSsoSessions = (): Promise<accountActions.AwsSsoSession[]> => accountActions.awsSsoSessions();
  awsSsoReuse = (startUrl: string, region: string) => accountActions.awsSsoReuse(startUrl, region);
  awsSsoStart = (startUrl: string, region: string, reconnect: string | null = null) => accountActions.awsSsoStart(startUrl, region, reconnect);
  awsSsoWait = () => accountActions.awsSsoWait();
  awsSsoFinish = (accountId: string, roleName: string): Promise<accountActions.AddResult> =>
    accountActions.awsSsoFinish(this.accountsHost, accountId, roleName);
  awsSsoCancel = (): Promise<void> => accountActions.awsSsoCancel();

  setOAuthClient = (provider: string, clientId: string, clientSecret: string | null): Promise<string | null> =>
    accountActions.setOAuthClient(this.accountsHost, this.loadAccounts, provider, clientId, clientSecret);

  clearSignIn = (): void => this.set({ signIn: null });

  trelloAuthorize = (key: string): Promise<{ url: string } | { error: string }> => accountActions.trelloAuthorize(key);

  discordInvite = (accountId: string): Promise<string | null> => accountActions.discordInvite(accountId);

  telegramLinkStart = (accountId: string) => accountActions.telegramLinkStart(accountId);

  telegramLinkWait = (accountId: string) => accountActions.telegramLinkWait(accountId);

  telegramLinkConfirm = (accountId: string): Promise<string | null> => accountActions.telegramLinkConfirm(this.accountsHost, accountId);

  telegramLinkOpen = (accountId: string): Promise<void> => accountActions.telegramLinkOpen(accountId);

  telegramLinkCancel = (): Promise<void> => accountActions.telegramLinkCancel();

  // Opens the Accounts pane with that provider's section open, and its own-client guide.
  openGuide = (provider: string): void => {
    mainViewStore.setAccountSection(provider, true);
    this.set({ side: 'accounts', guideFor: provider });
  };

  closeGuide = (): void => this.set({ guideFor: null });

  cancelSignIn = (): Promise<void> => accountActions.cancelSignIn();

  pickDriveFiles = (pipelineId: string, nodeId: string, accountId: string, mimeTypes: string, max: number): Promise<void> =>
    drivePick.pickDriveFiles(this.accountsHost, pipelineId, nodeId, accountId, mimeTypes, max);

  cancelPick = (): Promise<void> => drivePick.cancelPick(this.accountsHost);

  removeDriveFile = (pipelineId: string, nodeId: string, fileId: string): void =>
    drivePick.removeDriveFile(this.accountsHost, pipelineId, nodeId, fileId);

  pasteSignInCode = (code: string): Promise<string | null> => accountActions.pasteSignInCode(code);

  removeAccount = (id: string, force = false): Promise<boolean> => accountActions.removeAccount(this.accountsHost, id, force);

  openProviderPage = (provider: string, page: string, project: string | null = null): Promise<void> =>
    accountActions.openProviderPage(provider, page, project);

  asanaOptions = (accountId: string | null, what: 'workspaces' | 'projects' | 'sections', parent: string | null): Promise<unknown> =>
    accountActions.asanaOptions(accountId, what, parent);

  channelOptions = (service: 'slack' | 'discord', accountId: string | null): Promise<unknown> =>
    accountActions.channelOptions(service, accountId);

  setStepAccount = (pipelineId: string, nodeId: string, accountId: string | null): void =>
    accountActions.setStepAccount(this.accountsHost, pipelineId, nodeId, accountId);

  setAccountRef = (pipelineId: string, nodeId: string, accountId: string | null): void =>
    accountActions.setAccountRef(this.accountsHost, pipelineId, nodeId, accountId);

  moveOwnClientSteps = (pipelineId: string, from: string, to: string): void =>
    accountActions.moveOwnClientSteps(this.accountsHost, pipelineId, from, to);

  // The options of a setting whose list comes from a connected service.
  cloudOptions = (ask: { source: string; accountId: string | null; what: string; parent: JsonValue; refresh: boolean }): Promise<unknown> =>
    invoke('pipelines_cloud_options', ask);

  netHelperStatus = (): Promise<unknown> => invoke('net_helper_status');

  installNetHelper = (): Promise<unknown> => invoke('install_net_helper');
}

// The page's one store.
export const pipelinesStore = new PipelinesViewStore();
