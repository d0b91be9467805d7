import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { JsonValue, PipelineItem, Registry, RunRecord, RunSummary, SaveResult, WorkflowNode } from '../model';
import { missingWatchedFolders } from '../pipelines/PipelineHeader';
import { showInFolder, writtenFilePath } from './pipelineRuns';
import { FakeBridge, installBridge, pipelineItem } from '../test-support';
import {
  errorText,
  PipelinesViewStore,
  RUNS_PAGE,
  SAVE_SETTLE_MS,
  shiftIfOverlapping,
  type MainViewLink,
  type Plan,
  type PlanState,
  type PipelinesStoreOptions,
} from './pipelines';
import { createStore } from './store';

// ---- Fixtures -----------------------------------------------------------------------------------

type Handler = (args: Record<string, unknown>) => unknown;

function node(id: string, extra: Partial<WorkflowNode> = {}): WorkflowNode {
  return { id, kind: 'action', typeId: 'local.notify', position: { x: 0, y: 0 }, config: {}, ...extra };
}

function item(id: string, extra: Partial<PipelineItem> = {}): PipelineItem {
  return pipelineItem(id, { name: `Name ${id}`, nodes: [node(`${id}-n1`)], ...extra });
}

function run(id: string, workflowId: string, startedAt: number, extra: Partial<RunRecord> = {}): RunRecord {
  return {
    id,
    workflowId,
    triggerNodeId: `${workflowId}-n1`,
    startedAt,
    finishedAt: startedAt + 10,
    status: 'succeeded',
    steps: [
      {
        nodeId: `${workflowId}-n1`,
        typeId: 'local.notify',
        name: 'Notify',
        status: 'succeeded',
        startedAt,
        finishedAt: startedAt + 10,
        attempts: 1,
        input: null,
        output: null,
      },
    ],
    ...extra,
  };
}

function summary(id: string, workflowId: string, startedAt: number): RunSummary {
  return {
    id,
    workflowId,
    triggerNodeId: `${workflowId}-n1`,
    startedAt,
    finishedAt: startedAt + 10,
    status: 'succeeded',
    stepCount: 1,
    problem: null,
  };
}

const registry: Registry = {
  categories: [],
  types: [
    {
      typeId: 'local.notify',
      name: 'Show a notification',
    } as Registry['types'][number],
  ],
};

const saved = (extra: Partial<SaveResult> = {}): SaveResult => ({
  problems: [],
  missingAccess: [],
  needsOllama: null,
  nodeAccounts: {},
  enabled: false,
  updatedAt: 99,
  switchedOffForReview: false,
  ...extra,
});

let fake: FakeBridge;
let commands: Record<string, Handler>;
let list: PipelineItem[];

function calls(command: string) {
  return fake.calls.filter((c) => c.command === command);
}

function commandNames() {
  return fake.calls.map((c) => c.command);
}

async function settle() {
  for (let i = 0; i < 30; i++) await Promise.resolve();
}

async function tick(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
  await settle();
}

function newStore(options: PipelinesStoreOptions = {}) {
  return new PipelinesViewStore({ label: 'main', pipelineId: null, ...options });
}

async function loadedStore(options: PipelinesStoreOptions = {}) {
  const store = newStore(options);
  await store.load();
  fake.calls = [];
  return store;
}

// Renames the pipeline's first step through the edit entry point.
function rename(store: PipelinesViewStore, id: string, to: string, key?: string) {
  store.edit(id, (w) => ({ ...w, name: to }), key);
}

function addNode(store: PipelinesViewStore, id: string, nodeId: string) {
  store.edit(id, (w) => ({ ...w, nodes: [...w.nodes, node(nodeId)] }));
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
  list = [item('a'), item('b'), item('c')];
  commands = {
    pipelines_registry: () => registry,
    pipelines_list: () => structuredClone(list),
    pipelines_latest_runs: () => [],
    pipelines_run: () => null,
    pipelines_save: () => saved(),
    pipelines_watched_apps: () => [],
  };
  fake = new FakeBridge(commands);
  installBridge(fake);
});

afterEach(() => {
  installBridge(undefined);
  vi.useRealTimers();
});

// ---- Loading ------------------------------------------------------------------------------------

describe('first load', () => {
  it.each([
    ['the first pipeline in the main window', null, ['a', 'b'], 'a'],
    ['the query’s pipeline in a pipeline window', 'b', ['a', 'b'], 'b'],
    ['the query’s pipeline even when it is not listed', 'gone', ['a'], 'gone'],
    ['nothing when there are no pipelines', null, [], null],
  ])('chooses %s', async (_name, pipelineId, ids, expected) => {
    list = ids.map((id) => item(id));
    const store = newStore({ pipelineId, label: pipelineId ? `pipeline-${pipelineId}` : 'main' });
    await store.load();
    const s = store.get();
    expect(s.loaded).toBe(true);
    expect(s.registry).toEqual(registry);
    expect(s.workflows.map((w) => w.id)).toEqual(ids);
    expect(s.currentId).toBe(expected);
  });

  it('asks for the catalog, the list and the latest runs together, once', async () => {
    const store = newStore();
    await Promise.all([store.load(), store.load()]);
    await store.load();
    expect(commandNames().sort()).toEqual(['pipelines_latest_runs', 'pipelines_list', 'pipelines_registry']);
  });

  it('keeps the newest run per pipeline and fetches the steps of the current one', async () => {
    commands.pipelines_latest_runs = () => [summary('r1', 'a', 100), summary('r2', 'a', 300), summary('r3', 'b', 50), summary('r0', 'a', 200)];
    commands.pipelines_run = ({ id }) => (id === 'r2' ? run('r2', 'a', 300) : null);
    const store = newStore();
    await store.load();
    await settle();
    const s = store.get();
    expect(s.lastRuns.a?.id).toBe('r2');
    expect(s.lastRuns.a?.steps).toHaveLength(1);
    expect(s.lastRuns.b?.id).toBe('r3');
    expect(s.lastRuns.b?.steps).toBeUndefined();
    expect(calls('pipelines_run').map((c) => c.args)).toEqual([{ id: 'r2' }]);
  });

  it('leaves the store loaded with the error line and no catalog when it fails', async () => {
    commands.pipelines_registry = () => {
      throw 'Pipelines aren’t running.';
    };
    const store = newStore();
    await store.load();
    expect(store.get()).toMatchObject({ loaded: true, error: 'Pipelines aren’t running.', registry: null, workflows: [] });
    fake.calls = [];
    await store.load();
    expect(fake.calls).toEqual([]);
  });

  it('drops the newest run’s steps when another run took its place meanwhile', async () => {
    const store = await loadedStore();
    store.set({ lastRuns: { a: summary('r1', 'a', 100) } });
    let answer: (r: RunRecord) => void = () => {};
    commands.pipelines_run = () => new Promise<RunRecord>((r) => (answer = r));
    const loading = store.loadLastRunSteps('a');
    store.set({ lastRuns: { a: summary('r2', 'a', 200) } });
    answer(run('r1', 'a', 100));
    await loading;
    expect(store.get().lastRuns.a).toEqual(summary('r2', 'a', 200));
  });
});

describe('errorText', () => {
  it.each([
    ['That pipeline no longer exists.', 'That pipeline no longer exists.'],
    [new Error('Command x not allowed by ACL'), 'Command x not allowed by ACL'],
    [42, '42'],
    [null, 'null'],
  ])('shows %s as %j', (value, expected) => {
    expect(errorText(value)).toBe(expected);
  });
});

// ---- Live events --------------------------------------------------------------------------------

describe('live events', () => {
  it.each([
    ['no entry yet: replaced', null, 'r5', 500, true],
    ['the same run: replaced', summary('r5', 'a', 500), 'r5', 500, true],
    ['an entry that started earlier: replaced', summary('r4', 'a', 400), 'r5', 500, true],
    ['an entry that started at the same time: replaced', summary('r4', 'a', 500), 'r5', 500, true],
    ['an entry that started later: kept', summary('r6', 'a', 600), 'r5', 500, false],
  ])('a run event against %s', async (_name, entry, runId, startedAt, replaces) => {
    const store = await loadedStore();
    store.set({ lastRuns: entry ? { a: entry } : {} });
    const stop = store.subscribe();
    const payload = run(runId, 'a', startedAt, { status: 'running', finishedAt: null });
    fake.deliver('pipelines_run', payload);
    const last = store.get().lastRuns.a;
    if (replaces) expect(last).toEqual({ ...summaryOf(payload), steps: payload.steps });
    else expect(last).toEqual(entry);
    stop();
  });

  it('an older run still updates the history list and the open run', async () => {
    const store = await loadedStore();
    const open = run('r4', 'a', 400, { status: 'running', finishedAt: null });
    store.set({
      lastRuns: { a: summary('r6', 'a', 600) },
      runsFor: 'a',
      runs: [summary('r6', 'a', 600), summary('r4', 'a', 400), summary('r2', 'a', 200)],
      openRun: open,
    });
    const stop = store.subscribe();
    const done = run('r4', 'a', 400, { status: 'failed' });
    fake.deliver('pipelines_run', done);
    const s = store.get();
    expect(s.lastRuns.a?.id).toBe('r6');
    expect(s.runs.map((r) => [r.id, r.status])).toEqual([
      ['r6', 'succeeded'],
      ['r4', 'failed'],
      ['r2', 'succeeded'],
    ]);
    expect(s.openRun).toBe(done);
    fake.deliver('pipelines_run', run('r9', 'b', 900));
    expect(store.get().runs).toHaveLength(3);
    stop();
  });

  it.each([
    ['open, every live run stays listed', 'history', 'a', 70, 71],
    ['closed, the list keeps the first page', null, 'a', 70, RUNS_PAGE],
    ['showing another pipeline, the list keeps the first page', 'history', 'b', 70, RUNS_PAGE],
  ] as const)('with the history pane %s', async (_name, side, currentId, delivered, kept) => {
    const store = await loadedStore();
    store.set({ runsFor: 'a', runs: [summary('r0', 'a', 1)], runsMore: false, side, currentId });
    const stop = store.subscribe();
    for (let i = 1; i <= delivered; i++) fake.deliver('pipelines_run', run(`r${i}`, 'a', 1 + i));
    const s = store.get();
    expect(s.runs).toHaveLength(kept);
    // Newest first, as the pane lists them.
    expect(s.runs[0]?.id).toBe(`r${delivered}`);
    expect(s.runsMore).toBe(kept < delivered + 1);
    stop();
  });

  it('hands each run to the run animation with its pipeline and trigger type name', async () => {
    const animate = vi.fn();
    const store = newStore({ runAnimation: { feed: animate, get: () => ({ feed: [], balls: [] }), subscribe: () => () => {} } });
    await store.load();
    const stop = store.subscribe();
    const r = run('r1', 'a', 10);
    fake.deliver('pipelines_run', r);
    expect(animate).toHaveBeenCalledWith(r, store.get().workflows[0], 'Show a notification');
    fake.deliver('pipelines_run', run('r2', 'zz', 10));
    expect(animate).toHaveBeenLastCalledWith(expect.objectContaining({ id: 'r2' }), undefined, undefined);
    stop();
  });

  it('reloads after a change from another window, debounced, and not after its own', async () => {
    const store = await loadedStore();
    const stop = store.subscribe();
    fake.calls = [];
    fake.deliver('pipelines_changed', 'main');
    await tick(1000);
    expect(calls('pipelines_list')).toHaveLength(0);
    fake.deliver('pipelines_changed', 'pipeline-a');
    await tick(100);
    fake.deliver('pipelines_changed', 'pipeline-a');
    await tick(149);
    expect(calls('pipelines_list')).toHaveLength(0);
    await tick(1);
    expect(calls('pipelines_list')).toHaveLength(1);
    stop();
  });

  it('a pipeline window does not reload for its own saves but does for the main window’s', async () => {
    const store = await loadedStore({ label: 'pipeline-a', pipelineId: 'a' });
    const stop = store.subscribe();
    fake.calls = [];
    fake.deliver('pipelines_changed', 'pipeline-a');
    await tick(200);
    expect(calls('pipelines_list')).toHaveLength(0);
    fake.deliver('pipelines_changed', 'main');
    await tick(200);
    expect(calls('pipelines_list')).toHaveLength(1);
    stop();
  });

  it('keeps approvals, sign-in, trigger health and feed labels from their events', async () => {
    const store = await loadedStore();
    const stop = store.subscribe();
    const card = { id: 'ap1' };
    fake.deliver('pipelines_approvals', [card]);
    fake.deliver('pipelines_signin', { provider: 'google', reconnect: null, state: 'waiting', message: null });
    fake.deliver('pipelines_trigger_health', [
      { workflowId: 'a', nodeId: 'n1', error: 'Offline', checkedAt: 1, failingSince: 1, retryAt: null },
      { workflowId: 'b', nodeId: 'n2', error: null, checkedAt: 2, failingSince: null, retryAt: null },
    ]);
    fake.deliver('pipelines_feed_labels', { feeds: [{ id: 'f', name: 'F', createdAt: 1 }], tags: [] });
    const s = store.get();
    expect(s.approvals).toEqual([card]);
    expect(s.signIn?.state).toBe('waiting');
    expect(Object.keys(s.triggerHealth)).toEqual(['a/n1', 'b/n2']);
    expect(s.triggerHealth['a/n1']?.error).toBe('Offline');
    expect(s.feedLabels.feeds).toHaveLength(1);
    expect(s.feedLabelsLoaded).toBe(true);
    stop();
  });

  it('applies feed updates at most once per frame, the newest winning', async () => {
    const frames: (() => void)[] = [];
    const store = newStore({ frame: (f) => void frames.push(f) });
    await store.load();
    const stop = store.subscribe();
    await settle();
    const feed = (title: string) => [{ key: { kind: 'named', feedId: title }, title, unseen: 1, total: 1 }];
    fake.deliver('pipelines_feeds', feed('one'));
    fake.deliver('pipelines_feeds', feed('two'));
    fake.deliver('pipelines_feeds', feed('three'));
    expect(frames).toHaveLength(1);
    expect(store.get().feeds).toEqual([]);
    frames[0]!();
    expect(store.get().feeds.map((f) => f.title)).toEqual(['three']);
    fake.deliver('pipelines_feeds', feed('four'));
    expect(frames).toHaveLength(2);
    stop();
  });

  it('re-reads readiness after an accounts event and the servers after an MCP event', async () => {
    const store = await loadedStore();
    const stop = store.subscribe();
    await settle();
    fake.calls = [];
    list = [item('a', { problems: ['No account is chosen'] }), item('b'), item('c')];
    vi.setSystemTime(2_000_000);
    fake.deliver('pipelines_accounts', [{ id: 'acc' }]);
    await settle();
    expect(store.get().accounts).toEqual([{ id: 'acc' }]);
    expect(store.get().clock).toBe(2_000_000);
    expect(store.get().workflows[0]?.problems).toEqual(['No account is chosen']);
    commands.pipelines_mcp_servers = () => [{ id: 'm1', name: 'M', trusted: true, tools: [] }];
    fake.calls = [];
    fake.deliver('pipelines_mcp', null);
    await settle();
    expect(commandNames()).toEqual(['pipelines_mcp_servers', 'pipelines_list']);
    expect(store.get().mcpServers).toHaveLength(1);
    stop();
  });

  it('loads what the panes show at once, ignoring failures, and keeps the clock ticking', async () => {
    commands.pipelines_feeds = () => [{ key: { kind: 'named', feedId: 'f' }, title: 'F', unseen: 0, total: 0 }];
    commands.pipelines_approvals = () => [{ id: 'ap' }];
    commands.pipelines_watched_apps = () => [{ app: 'code', pipelineId: 'a', pipelineName: 'A' }];
    commands.pipelines_accounts = () => [{ id: 'acc' }];
    commands.pipelines_providers = () => [{ id: 'google' }];
    commands.pipelines_web_credentials = () => [];
    commands.pipelines_email_lists = () => [];
    const store = await loadedStore();
    const stop = store.subscribe();
    await settle();
    expect(new Set(commandNames())).toEqual(
      new Set([
        'pipelines_approvals_panel',
        'pipelines_feeds',
        'pipelines_feed_labels',
        'pipelines_trigger_health',
        'pipelines_accounts',
        'pipelines_providers',
        'pipelines_web_credentials',
        'pipelines_email_lists',
        'pipelines_mcp_servers',
        'pipelines_watched_apps',
        'pipelines_approvals',
      ]),
    );
    const s = store.get();
    expect(s.feeds).toHaveLength(1);
    expect(s.approvals).toEqual([{ id: 'ap' }]);
    expect(s.watched).toHaveLength(1);
    expect(s.providers).toEqual([{ id: 'google' }]);
    // The MCP servers command is missing here: its failure goes to the accounts pane's line.
    expect(s.accountsError).toBe('Command pipelines_mcp_servers not allowed by ACL');
    expect(s.feedLabelsLoaded).toBe(false);
    vi.setSystemTime(5_000_000);
    await tick(600000);
    expect(store.get().clock).toBe(5_000_000 + 600000);
    stop();
  });

  it('lists no MCP servers, without an error, when this build has no such command', async () => {
    commands.pipelines_mcp_servers = () => {
      throw 'Command pipelines_mcp_servers not found';
    };
    const store = await loadedStore();
    await store.loadMcpServers();
    expect(store.get().mcpServers).toEqual([]);
    expect(store.get().accountsError ?? null).toBeNull();
  });

  it('stops every listener and the clock', async () => {
    const store = await loadedStore();
    const stop = store.subscribe();
    await settle();
    expect(fake.listeners.length).toBeGreaterThan(0);
    stop();
    await settle();
    expect(fake.listeners).toEqual([]);
    const clock = store.get().clock;
    await tick(600000);
    expect(store.get().clock).toBe(clock);
  });
});

describe('approvals panel report', () => {
  function mainView(view: string) {
    const s = createStore({ view });
    const link: MainViewLink = { get: s.get, subscribe: (l) => s.subscribe(() => l()), setView: (v) => s.set({ view: v }) };
    return { link, store: s };
  }

  function reported() {
    return calls('pipelines_approvals_panel').map((c) => c.args.open);
  }

  it('tells the back end once at the start and again on every change of either store', async () => {
    const view = mainView('processes');
    const store = await loadedStore({ mainView: view.link });
    const stop = store.subscribe();
    expect(reported()).toEqual([false]);
    store.setSide('approvals');
    expect(reported()).toEqual([false]);
    view.store.set({ view: 'pipelines' });
    expect(reported()).toEqual([false, true]);
    store.set({ error: 'something else' });
    expect(reported()).toEqual([false, true]);
    store.setSide(null);
    expect(reported()).toEqual([false, true, false]);
    stop();
    store.setSide('approvals');
    expect(reported()).toEqual([false, true, false]);
  });

  it('is not sent from other windows', async () => {
    const store = await loadedStore({ label: 'pipeline-a', pipelineId: 'a', mainView: mainView('pipelines').link });
    const stop = store.subscribe();
    store.setSide('approvals');
    expect(reported()).toEqual([]);
    stop();
  });
});

function summaryOf(r: RunRecord): RunSummary {
  return {
    id: r.id,
    workflowId: r.workflowId,
    triggerNodeId: r.triggerNodeId,
    startedAt: r.startedAt,
    finishedAt: r.finishedAt,
    status: r.status,
    stepCount: r.steps.length,
    problem: null,
  };
}

// ---- Reload after a change elsewhere ------------------------------------------------------------

describe('reload after a change elsewhere', () => {
  async function reload(store: PipelinesViewStore) {
    store.reloadSoon();
    await tick(150);
  }

  it('keeps the unsaved copy of a pipeline with a pending autosave and takes the server’s switch', async () => {
    const store = await loadedStore();
    rename(store, 'a', 'Unsaved');
    list = [item('a', { name: 'Server', enabled: true }), item('b', { name: 'Changed b' }), item('c')];
    store.reloadSoon();
    await tick(150);
    const a = store.get().workflows[0]!;
    expect(a.name).toBe('Unsaved');
    expect(a.enabled).toBe(true);
    expect(store.get().workflows[1]!.name).toBe('Changed b');
    await tick(500);
    expect(calls('pipelines_save')[0]!.args.workflow).toMatchObject({ name: 'Unsaved', enabled: true });
  });

  it('a reload while a save is on its way keeps what the user typed, and the next save carries it', async () => {
    const store = await loadedStore();
    let answer: (v: unknown) => void = () => {};
    const saved = commands.pipelines_save!;
    commands.pipelines_save = (args) => new Promise((r) => (answer = () => r(saved(args))));
    rename(store, 'a', 'Typed');
    await tick(500);
    expect(calls('pipelines_save')).toHaveLength(1);
    // Another window's change, read while this window's save has not answered yet.
    list = [item('a', { name: 'Older' }), item('b'), item('c')];
    await reload(store);
    expect(store.get().workflows[0]!.name).toBe('Typed');
    answer(null);
    await tick(0);
    rename(store, 'a', 'Typed more');
    await tick(500);
    expect(calls('pipelines_save')[1]!.args.workflow).toMatchObject({ name: 'Typed more' });
  });

  it('forgets the undo history of a pipeline changed elsewhere and keeps that of one unchanged', async () => {
    const store = await loadedStore();
    rename(store, 'a', 'A2');
    rename(store, 'b', 'B2');
    await tick(500);
    expect(store.canUndo('a')).toBe(true);
    expect(store.canUndo('b')).toBe(true);
    list = [item('a', { name: 'A2' }), item('b', { name: 'B3' }), item('c')];
    const tickBefore = store.get().undoTick;
    await reload(store);
    expect(store.canUndo('a')).toBe(true);
    expect(store.canUndo('b')).toBe(false);
    expect(store.get().undoTick).toBe(tickBefore + 1);
  });

  it.each([
    ['main window, current pipeline deleted', 'main', null, 'b', ['a', 'c'], 'a'],
    ['main window, current pipeline kept', 'main', null, 'b', ['c', 'b'], 'b'],
    ['main window, every pipeline deleted', 'main', null, 'b', [], null],
    ['pipeline window, its pipeline deleted', 'pipeline-b', 'b', 'b', ['a', 'c'], 'b'],
  ])('%s', async (_name, label, pipelineId, current, ids, expected) => {
    const store = await loadedStore({ label, pipelineId });
    store.set({ currentId: current });
    list = ids.map((id) => item(id));
    await reload(store);
    expect(store.get().workflows.map((w) => w.id)).toEqual(ids);
    expect(store.get().currentId).toBe(expected);
  });

  it('keeps only the selection of steps that still exist', async () => {
    const store = await loadedStore();
    addNode(store, 'a', 'a-n2');
    await tick(500);
    store.setSelection(['a-n1', 'a-n2']);
    store.set({ selectedNodeId: 'a-n2' });
    list = [item('a'), item('b'), item('c')];
    await reload(store);
    expect(store.get().selection).toEqual(['a-n1']);
    expect(store.get().selectedNodeId).toBeNull();
  });

  it('keeps the client list when the reload fails, and does nothing before the first load', async () => {
    const store = await loadedStore();
    commands.pipelines_list = () => {
      throw 'down';
    };
    const before = store.get().workflows;
    await reload(store);
    expect(store.get().workflows).toBe(before);
    expect(store.get().error).toBeNull();
    const fresh = newStore();
    fake.calls = [];
    await reload(fresh);
    expect(fake.calls).toEqual([]);
  });

  it('moves a ready plan right when the pipeline now reaches under it', async () => {
    const store = await loadedStore();
    const plan: Plan = {
      name: 'P',
      summary: '',
      nodes: [node('p1', { position: { x: 400, y: 0 } })],
      edges: [],
      steps: ['p1'],
      questions: [],
      needed: [],
      warnings: [],
      gaps: [],
      feedLabels: null,
    };
    const state: PlanState = {
      stage: 'ready',
      plan,
      model: { model: 'm', paramsB: 8, fit: 'good', suggestion: null },
      workflowId: 'a',
      request: 'r',
      guided: false,
    };
    store.set({ plan: state });
    list = [item('a', { nodes: [node('a-n1', { position: { x: 300, y: 0 } })] }), item('b'), item('c')];
    await reload(store);
    const now = store.get().plan;
    expect(now?.stage === 'ready' && now.plan.nodes[0]!.position).toEqual({ x: 660, y: 0 });
  });
});

describe('shiftIfOverlapping', () => {
  const plan = (x: number): Plan => ({
    name: '',
    summary: '',
    nodes: [node('p', { position: { x, y: 5 } })],
    edges: [],
    steps: [],
    questions: [],
    needed: [],
    warnings: [],
    gaps: [],
    feedLabels: null,
  });
  it.each([
    ['overlapping', [100], 200, 460],
    ['exactly one column away', [100], 460, 460],
    ['far enough', [100], 900, 900],
    ['an empty pipeline', [], 0, 0],
  ])('%s', (_name, xs, planX, expectedX) => {
    const w = { nodes: xs.map((x, i) => node(`n${i}`, { position: { x, y: 0 } })), edges: [] };
    const moved = shiftIfOverlapping(w, plan(planX));
    expect(moved.nodes[0]!.position).toEqual({ x: expectedX, y: 5 });
  });
});

// ---- Editing, autosave and undo -----------------------------------------------------------------

describe('autosave', () => {
  it('saves the pipeline 500 ms after the last edit, sending only the Workflow', async () => {
    const store = await loadedStore();
    rename(store, 'a', 'One');
    await tick(300);
    rename(store, 'a', 'Two');
    await tick(499);
    expect(calls('pipelines_save')).toHaveLength(0);
    await tick(1);
    const sent = calls('pipelines_save');
    expect(sent).toHaveLength(1);
    expect(sent[0]!.args).toEqual({
      workflow: {
        id: 'a',
        name: 'Two',
        enabled: false,
        nodes: [node('a-n1')],
        edges: [],
        createdAt: 1,
        updatedAt: 1,
      },
    });
  });

  it('copies the save result onto the pipeline and re-reads the watched apps when it is on', async () => {
    commands.pipelines_save = () =>
      saved({ problems: ['Needs a folder'], needsOllama: 'Start Ollama', nodeAccounts: { n: 'acc' }, enabled: true, updatedAt: 77 });
    const store = await loadedStore();
    store.setError('old');
    rename(store, 'a', 'X');
    await tick(500);
    expect(store.get().workflows[0]).toMatchObject({
      name: 'X',
      problems: ['Needs a folder'],
      needsOllama: 'Start Ollama',
      nodeAccounts: { n: 'acc' },
      enabled: true,
      updatedAt: 77,
    });
    expect(store.get().error).toBeNull();
    expect(calls('pipelines_watched_apps')).toHaveLength(1);
  });

  it.each([
    ['switched off for review', true, 'a', 'Switched off: this pipeline now does something new. Switch it on to review it.'],
    ['the current pipeline saved', false, 'a', null],
    ['another pipeline saved', false, 'b', 'old'],
  ])('error line when %s', async (_name, switchedOff, current, expected) => {
    commands.pipelines_save = () => saved({ switchedOffForReview: switchedOff });
    const store = await loadedStore();
    store.set({ currentId: current, error: 'old' });
    rename(store, 'a', 'X');
    await tick(500);
    expect(store.get().error).toBe(expected);
  });

  it('editing A and then B within 500 ms saves A at once and B 500 ms later', async () => {
    const store = await loadedStore();
    rename(store, 'a', 'A1');
    await tick(200);
    rename(store, 'b', 'B1');
    await settle();
    expect(calls('pipelines_save').map((c) => (c.args.workflow as { id: string }).id)).toEqual(['a']);
    await tick(499);
    expect(calls('pipelines_save')).toHaveLength(1);
    await tick(1);
    expect(calls('pipelines_save').map((c) => (c.args.workflow as { id: string }).id)).toEqual(['a', 'b']);
  });

  it('a failed save keeps the edits and the history, and the next edit tries again', async () => {
    commands.pipelines_save = () => {
      throw 'The disk is full.';
    };
    const store = await loadedStore();
    rename(store, 'a', 'Kept');
    await tick(500);
    expect(store.get().error).toBe("Couldn't save: The disk is full.");
    expect(store.get().workflows[0]!.name).toBe('Kept');
    expect(store.canUndo('a')).toBe(true);
    commands.pipelines_save = () => saved();
    rename(store, 'a', 'Kept 2');
    await tick(500);
    expect(calls('pipelines_save')).toHaveLength(2);
    expect(store.get().error).toBeNull();
  });

  it('an edit during a save schedules another save', async () => {
    let answer: (r: SaveResult) => void = () => {};
    commands.pipelines_save = () => new Promise<SaveResult>((r) => (answer = r));
    const store = await loadedStore();
    rename(store, 'a', 'First');
    await tick(500);
    rename(store, 'a', 'Second');
    answer(saved());
    await tick(500);
    const names = calls('pipelines_save').map((c) => (c.args.workflow as { name: string }).name);
    expect(names).toEqual(['First', 'Second']);
    expect(store.get().workflows[0]!.name).toBe('Second');
  });

  it('flushAutosave saves at once and waits for a save already under way', async () => {
    let answer: (r: SaveResult) => void = () => {};
    commands.pipelines_save = () => new Promise<SaveResult>((r) => (answer = r));
    const store = await loadedStore();
    rename(store, 'a', 'Now');
    let done = false;
    void store.flushAutosave().then(() => (done = true));
    await settle();
    expect(calls('pipelines_save')).toHaveLength(1);
    expect(store.autosavePending()).toBe(false);
    const second = store.flushAutosave();
    await settle();
    expect(done).toBe(false);
    answer(saved());
    await second;
    expect(done).toBe(true);
    expect(calls('pipelines_save')).toHaveLength(1);
  });

  it('a window about to go saves the pending edit at once and says so only once it is stored', async () => {
    let answer: (r: SaveResult) => void = () => {};
    commands.pipelines_save = () => new Promise<SaveResult>((r) => (answer = r));
    commands.app_pending_saved = () => null;
    const store = await loadedStore();
    const stop = store.subscribe();
    rename(store, 'a', 'Typed just bef');
    await tick(100);
    fake.deliver('app_save_pending', { round: 7 });
    // Keys still arriving are let in first.
    await tick(100);
    rename(store, 'a', 'Typed just before closing');
    await tick(SAVE_SETTLE_MS - 1);
    expect(calls('pipelines_save')).toHaveLength(0);
    await tick(1);
    const sent = calls('pipelines_save');
    expect(sent).toHaveLength(1);
    expect((sent[0]!.args.workflow as { name: string }).name).toBe('Typed just before closing');
    expect(calls('app_pending_saved')).toHaveLength(0);
    answer(saved());
    await settle();
    expect(calls('app_pending_saved').map((c) => c.args)).toEqual([{ round: 7 }]);
    // Nothing is left for the timer.
    await tick(500);
    expect(calls('pipelines_save')).toHaveLength(1);
    stop();
  });

  it('a window about to go with nothing pending answers at once, and after a failed save too', async () => {
    commands.app_pending_saved = () => null;
    commands.pipelines_save = () => {
      throw 'The disk is full.';
    };
    const store = await loadedStore();
    const stop = store.subscribe();
    fake.deliver('app_save_pending', { round: 1 });
    await tick(SAVE_SETTLE_MS);
    expect(calls('app_pending_saved').map((c) => c.args)).toEqual([{ round: 1 }]);
    rename(store, 'a', 'X');
    fake.deliver('app_save_pending', { round: 2 });
    await tick(SAVE_SETTLE_MS);
    expect(calls('pipelines_save')).toHaveLength(1);
    expect(calls('app_pending_saved').map((c) => c.args)).toEqual([{ round: 1 }, { round: 2 }]);
    expect(store.get().error).toBe("Couldn't save: The disk is full.");
    stop();
  });

  it('grows a group that receives a new step, and not for a step moved inside it', async () => {
    const group = node('g', { kind: 'group', typeId: 'core.group', config: { title: 'Group', width: 400, height: 240 } });
    list = [item('a', { nodes: [group, node('inside', { parent: 'g', position: { x: 40, y: 80 } })] })];
    const store = await loadedStore();
    const size = () => store.get().workflows[0]!.nodes[0]!.config;
    const move = (id: string, x: number, y: number) =>
      store.edit('a', (w) => ({ ...w, nodes: w.nodes.map((n) => (n.id === id ? { ...n, position: { x, y } } : n)) }));
    move('inside', 500, 500);
    expect(size()).toMatchObject({ width: 400, height: 240 });
    store.edit('a', (w) => ({ ...w, nodes: [...w.nodes, node('fresh', { parent: 'g', position: { x: 600, y: 80 } })] }));
    // The fitting size of a step is 240 x 100 and the padding 32: the group now holds both.
    expect(size()).toMatchObject({ width: 600 + 240 + 32, height: 500 + 100 + 32 });
  });
});

describe('undo history', () => {
  it.each([
    ['one key with pauses under 1500 ms: one undo step', 'name', [0, 1000, 1000, 1000], 1],
    ['one key with a pause of 1500 ms: two undo steps', 'name', [0, 1000, 1500], 2],
    ['no key: one undo step each', undefined, [0, 10, 10], 3],
  ])('%s', async (_name, key, gaps, steps) => {
    const store = await loadedStore();
    let i = 0;
    for (const gap of gaps) {
      vi.setSystemTime(Date.now() + gap);
      rename(store, 'a', `typed ${i++}`, key);
    }
    let undos = 0;
    while (store.canUndo('a')) {
      store.undo('a');
      undos++;
    }
    expect(undos).toBe(steps);
    expect(store.get().workflows[0]!.name).toBe('Name a');
  });

  it('does not merge edits of different keys, nor after an undo', async () => {
    const store = await loadedStore();
    rename(store, 'a', 'x1', 'k1');
    rename(store, 'a', 'x2', 'k2');
    rename(store, 'a', 'x3', 'k2');
    store.undo('a');
    expect(store.get().workflows[0]!.name).toBe('x1');
    rename(store, 'a', 'y', 'k1');
    rename(store, 'a', 'y2', 'k1');
    store.undo('a');
    expect(store.get().workflows[0]!.name).toBe('x1');
  });

  it('keeps 100 steps: the 101st edit drops the oldest', async () => {
    const store = await loadedStore();
    for (let i = 1; i <= 101; i++) rename(store, 'a', `v${i}`);
    let undos = 0;
    while (store.canUndo('a')) {
      store.undo('a');
      undos++;
    }
    expect(undos).toBe(100);
    expect(store.get().workflows[0]!.name).toBe('v1');
  });

  it('records nothing for an edit that changes nothing and keeps the redo stack', async () => {
    const store = await loadedStore();
    rename(store, 'a', 'x');
    store.undo('a');
    expect(store.canRedo('a')).toBe(true);
    const tickBefore = store.get().undoTick;
    store.edit('a', (w) => ({ ...w, nodes: [...w.nodes] }));
    store.edit('a', (w) => w);
    expect(store.canRedo('a')).toBe(true);
    expect(store.canUndo('a')).toBe(false);
    expect(store.get().undoTick).toBe(tickBefore);
  });

  it('undo and redo move between the stacks, raise undoTick and autosave', async () => {
    const store = await loadedStore();
    rename(store, 'a', 'x');
    await tick(500);
    const t = store.get().undoTick;
    store.undo('a');
    expect(store.get().workflows[0]!.name).toBe('Name a');
    expect(store.canUndo('a')).toBe(false);
    expect(store.canRedo('a')).toBe(true);
    expect(store.get().undoTick).toBe(t + 1);
    await tick(500);
    expect((calls('pipelines_save')[1]!.args.workflow as { name: string }).name).toBe('Name a');
    store.redo('a');
    expect(store.get().workflows[0]!.name).toBe('x');
    expect(store.canRedo('a')).toBe(false);
    store.redo('a');
    store.undo('zz');
    expect(store.get().workflows[0]!.name).toBe('x');
  });

  it('an edit clears the redo stack', async () => {
    const store = await loadedStore();
    rename(store, 'a', 'x');
    store.undo('a');
    rename(store, 'a', 'y');
    expect(store.canRedo('a')).toBe(false);
  });

  it('undo drops vanished steps from the selection, closes the picker and a placed plan', async () => {
    const store = await loadedStore();
    addNode(store, 'a', 'a-n2');
    store.setSelection(['a-n1', 'a-n2']);
    store.set({
      selectedNodeId: 'a-n2',
      picker: { stage: 'next', nodeId: 'a-n2' },
      plan: { stage: 'placed', ids: ['a-n2'], paused: false, renamed: null, workflowId: 'a', request: '', guided: false },
    });
    store.undo('a');
    const s = store.get();
    expect(s.selection).toEqual(['a-n1']);
    expect(s.selectedNodeId).toBeNull();
    expect(s.picker).toBeNull();
    expect(s.plan).toBeNull();
  });

  it('an undo back to the snapshot before an accepted change clears the changed record', async () => {
    const store = await loadedStore();
    const before = store.get().workflows[0]!;
    rename(store, 'a', 'after change');
    store.set({
      changed: {
        id: 'ch',
        workflowId: 'a',
        client: 'Claude',
        before: { name: before.name, nodes: before.nodes, edges: before.edges },
        busy: false,
        error: null,
      },
    });
    rename(store, 'a', 'edited after');
    store.undo('a');
    expect(store.get().changed).not.toBeNull();
    store.undo('a');
    expect(store.get().changed).toBeNull();
  });
});

// ---- The pipeline list --------------------------------------------------------------------------

describe('pipeline list actions', () => {
  it('createPipeline names it by the count, whatever the names, and opens the step picker', async () => {
    list = [item('x', { name: 'Pipeline 9' }), item('y', { name: 'Mail' }), item('z', { name: 'Pipeline 2' })];
    commands.pipelines_create = ({ name }) => item('new', { name: name as string, nodes: [] });
    const store = await loadedStore();
    store.setError('old');
    const id = await store.createPipeline();
    expect(id).toBe('new');
    expect(calls('pipelines_create')[0]!.args).toEqual({ name: 'Pipeline 4' });
    const s = store.get();
    expect(s.workflows.map((w) => w.id)).toEqual(['x', 'y', 'z', 'new']);
    expect(s.currentId).toBe('new');
    expect(s.error).toBeNull();
    expect(s.picker).toEqual({ stage: 'pick', at: { x: 0, y: 0 } });
    await store.createPipeline({ picker: false });
    expect(calls('pipelines_create')[1]!.args).toEqual({ name: 'Pipeline 5' });
  });

  it('createPipeline without picker, and a failure', async () => {
    commands.pipelines_create = () => item('new');
    const store = await loadedStore();
    await store.createPipeline({ picker: false });
    expect(store.get().picker).toBeNull();
    commands.pipelines_create = () => {
      throw 'No room.';
    };
    expect(await store.createPipeline()).toBeNull();
    expect(store.get().error).toBe('No room.');
  });

  it('duplicatePipeline saves first and puts the copy right after the original', async () => {
    commands.pipelines_duplicate = () => item('a-copy');
    const store = await loadedStore();
    rename(store, 'a', 'edited');
    await store.duplicatePipeline('a');
    expect(commandNames().slice(0, 2)).toEqual(['pipelines_save', 'pipelines_duplicate']);
    expect(store.get().workflows.map((w) => w.id)).toEqual(['a', 'a-copy', 'b', 'c']);
    expect(store.get().currentId).toBe('a-copy');
  });

  it('deletePipeline drops a pending autosave without saving and tidies everything of it', async () => {
    commands.pipelines_delete = () => null;
    const store = await loadedStore();
    store.set({ lastRuns: { a: summary('r', 'a', 1), b: summary('s', 'b', 1) }, runsFor: 'a', runs: [summary('r', 'a', 1)], runsMore: true });
    rename(store, 'a', 'never saved');
    store.askDelete('a');
    expect(store.get().confirmDelete).toBe('a');
    await store.deletePipeline('a');
    await tick(1000);
    expect(calls('pipelines_save')).toHaveLength(0);
    const s = store.get();
    expect(s.workflows.map((w) => w.id)).toEqual(['b', 'c']);
    expect(Object.keys(s.lastRuns)).toEqual(['b']);
    expect(s.currentId).toBe('b');
    expect(s.confirmDelete).toBeNull();
    expect(s).toMatchObject({ runs: [], runsMore: false });
    expect(calls('pipelines_watched_apps')).toHaveLength(1);
  });

  it('a failed delete keeps the pipeline and still saves its pending edits', async () => {
    commands.pipelines_delete = () => {
      throw 'That pipeline no longer exists.';
    };
    const store = await loadedStore();
    rename(store, 'a', 'keep me');
    await store.deletePipeline('a');
    expect(store.get().error).toBe('That pipeline no longer exists.');
    await tick(500);
    expect((calls('pipelines_save')[0]!.args.workflow as { name: string }).name).toBe('keep me');
  });

  it.each([
    ['to the top', 'c', 0, ['c', 'a', 'b', 'd']],
    ['one down (gap after the next)', 'a', 2, ['b', 'a', 'c', 'd']],
    ['to the end', 'a', 4, ['b', 'c', 'd', 'a']],
    ['beyond the end', 'b', 99, ['a', 'c', 'd', 'b']],
    ['onto its own gap', 'b', 1, null],
    ['onto the gap after itself', 'b', 2, null],
  ])('movePipeline %s', async (_name, id, target, expected) => {
    list = ['a', 'b', 'c', 'd'].map((x) => item(x));
    commands.pipelines_reorder = () => null;
    const store = await loadedStore();
    await store.movePipeline(id, target);
    if (expected === null) {
      expect(calls('pipelines_reorder')).toHaveLength(0);
      expect(store.get().workflows.map((w) => w.id)).toEqual(['a', 'b', 'c', 'd']);
    } else {
      expect(store.get().workflows.map((w) => w.id)).toEqual(expected);
      expect(calls('pipelines_reorder')[0]!.args).toEqual({ ids: expected });
    }
  });

  it('a failed move puts the old order back', async () => {
    commands.pipelines_reorder = () => {
      throw 'locked';
    };
    const store = await loadedStore();
    const moving = store.movePipeline('c', 0);
    expect(store.get().workflows.map((w) => w.id)).toEqual(['c', 'a', 'b']);
    await moving;
    expect(store.get().workflows.map((w) => w.id)).toEqual(['a', 'b', 'c']);
    expect(store.get().error).toBe("Couldn't move it: locked");
  });

  it.each([
    ['history', null],
    ['approvals', 'approvals'],
    ['accounts', 'accounts'],
    ['lists', 'lists'],
  ] as const)('selectPipeline with the %s pane open keeps the pane: %s', async (side, kept) => {
    const store = await loadedStore();
    store.set({ side, selectedNodeId: 'a-n1', confirmDelete: 'a', error: 'x', picker: { stage: 'next', nodeId: 'a-n1' } });
    store.selectPipeline('b');
    expect(store.get()).toMatchObject({ currentId: 'b', side: kept, selectedNodeId: null, confirmDelete: null, error: null, picker: null, test: null, openRun: null });
  });

  it('selectPipeline saves pending edits and closes a viewed change of another pipeline', async () => {
    commands.ai_apps_close_change = () => null;
    const store = await loadedStore();
    rename(store, 'a', 'edited');
    store.set({ change: { id: 'ch1', workflowId: 'a', client: 'Claude', busy: false, error: null } });
    store.selectPipeline('b');
    await settle();
    expect(commandNames()).toContain('pipelines_save');
    expect(calls('ai_apps_close_change')[0]!.args).toEqual({ id: 'ch1' });
    expect(store.get().change).toBeNull();
  });

  it('openPipeline switches the main view to the pipelines, loads and selects', async () => {
    const view = createStore({ view: 'processes' });
    const store = newStore({
      mainView: { get: view.get, subscribe: (l) => view.subscribe(() => l()), setView: (v) => view.set({ view: v }) },
    });
    await store.openPipeline('c');
    expect(view.get().view).toBe('pipelines');
    expect(store.get()).toMatchObject({ loaded: true, currentId: 'c' });
  });

  it('runNow and runAgain save first and report failures their own way', async () => {
    commands.pipelines_run_now = () => {
      throw 'Add a trigger first.';
    };
    commands.pipelines_run_again = () => {
      throw 'That run is no longer in history.';
    };
    const store = await loadedStore();
    rename(store, 'a', 'x');
    await store.runNow('a');
    expect(commandNames()).toEqual(['pipelines_save', 'pipelines_run_now']);
    expect(store.get().error).toBe('Add a trigger first.');
    expect(await store.runAgain('r1')).toBe('That run is no longer in history.');
    commands.pipelines_run_now = () => null;
    await store.runNow('a');
    expect(store.get().error).toBeNull();
  });

  it('openInWindow shows its failure on the error line', async () => {
    commands.pipelines_open_window = () => {
      throw 'That pipeline can’t open in its own window.';
    };
    const store = await loadedStore();
    await store.openInWindow('a', 10, 20);
    expect(calls('pipelines_open_window')[0]!.args).toEqual({ id: 'a', x: 10, y: 20 });
    expect(store.get().error).toBe('That pipeline can’t open in its own window.');
  });
});

describe('switching on and the permission review', () => {
  beforeEach(() => {
    commands.pipelines_set_enabled = ({ id, enabled }) => item(id as string, { enabled: enabled as boolean });
  });

  it('switches on without a review when every permission is known', async () => {
    commands.pipelines_permissions = () => [{ class: 'sendsOut', text: 'Sends email', keys: ['n1'], new: false }];
    const store = await loadedStore();
    await store.setEnabled('b', true);
    await settle();
    expect(calls('pipelines_set_enabled')[0]!.args).toEqual({ id: 'b', enabled: true });
    expect(store.get().workflows[1]!.enabled).toBe(true);
    expect(store.get().review).toBeNull();
    expect(commandNames()).toEqual(expect.arrayContaining(['pipelines_watched_apps', 'pipelines_list']));
  });

  it('opens the review when a permission is new, and accepting switches it on', async () => {
    const lines = [{ class: 'code', text: 'Runs your code', keys: ['custom:n1'], new: true, code: ['x()'] }];
    commands.pipelines_permissions = () => lines;
    const store = await loadedStore();
    store.setError('x');
    await store.setEnabled('b', true);
    expect(calls('pipelines_set_enabled')).toHaveLength(0);
    expect(store.get()).toMatchObject({ review: { workflowId: 'b', lines, busy: false }, currentId: 'b', error: null });
    const accepting = store.acceptReview();
    expect(store.get().review?.busy).toBe(true);
    await accepting;
    expect(calls('pipelines_set_enabled')[0]!.args).toEqual({ id: 'b', enabled: true, accept: true, reviewed: ['custom:n1'] });
    expect(store.get().review).toBeNull();
    expect(store.get().workflows[1]!.enabled).toBe(true);
  });

  it('accepting carries back the keys of every line the review showed, each once', async () => {
    commands.pipelines_permissions = () => [
      { class: 'sendsOut', text: 'Sends email', keys: ['send:a', 'send:b'], new: false },
      { class: 'code', text: 'Runs your code', keys: ['custom:n1', 'send:a'], new: true, code: ['x()'] },
      { class: 'online', text: 'Goes online', keys: [], new: false },
    ];
    const store = await loadedStore();
    await store.setEnabled('b', true);
    await store.acceptReview();
    expect(calls('pipelines_set_enabled')[0]!.args).toEqual({
      id: 'b',
      enabled: true,
      accept: true,
      reviewed: ['send:a', 'send:b', 'custom:n1'],
    });
  });

  it('a failed acceptance closes the review and shows the failure', async () => {
    commands.pipelines_permissions = () => [{ class: 'code', text: 'Runs your code', keys: ['custom:n1'], new: true, code: ['x()'] }];
    const store = await loadedStore();
    await store.setEnabled('b', true);
    commands.pipelines_set_enabled = () => {
      throw 'That pipeline no longer exists.';
    };
    await store.acceptReview();
    expect(store.get()).toMatchObject({ review: null, error: 'That pipeline no longer exists.', currentId: 'b' });
  });

  it('a pipeline with problems goes straight to the back end, whose refusal is shown', async () => {
    list = [item('a'), item('b', { problems: ['Add a trigger'] })];
    commands.pipelines_set_enabled = () => {
      throw 'Add a trigger first.';
    };
    const store = await loadedStore();
    await store.setEnabled('b', true);
    expect(calls('pipelines_permissions')).toHaveLength(0);
    expect(store.get()).toMatchObject({ error: 'Add a trigger first.', currentId: 'b' });
  });

  it('switching off asks no permissions; pending edits are saved first', async () => {
    const store = await loadedStore();
    rename(store, 'a', 'x');
    await store.setEnabled('a', false);
    expect(commandNames().slice(0, 2)).toEqual(['pipelines_save', 'pipelines_set_enabled']);
  });

  it('closeReview only closes it', async () => {
    commands.pipelines_permissions = () => [{ class: 'code', text: 'Runs your code', keys: ['custom:n1'], new: true, code: ['x()'] }];
    const store = await loadedStore();
    await store.setEnabled('a', true);
    fake.calls = [];
    store.closeReview();
    expect(store.get().review).toBeNull();
    expect(fake.calls).toEqual([]);
  });
});

// ---- Selection, picker, panes -------------------------------------------------------------------

describe('selection, picker and panes', () => {
  it.each([
    ['one id', ['n1'], 'n1', null],
    ['several ids', ['n1', 'n2'], null, 'history'],
    ['no ids', [], null, 'history'],
  ])('setSelection with %s', async (_name, ids, selected, side) => {
    const store = await loadedStore();
    store.set({ side: 'history', picker: { stage: 'next', nodeId: 'x' }, selection: ['z'] });
    store.setSelection(ids);
    expect(store.get()).toMatchObject({ selection: ids, selectedNodeId: selected, side, picker: null });
  });

  it('setSelection with the same set changes nothing', async () => {
    const store = await loadedStore();
    store.setSelection(['n1', 'n2']);
    const before = store.get();
    store.setSelection(['n2', 'n1']);
    expect(store.get()).toBe(before);
  });

  it('selectNode keeps the test of that node only and closes the side pane', async () => {
    const store = await loadedStore();
    const test = { nodeId: 'n1' } as never;
    store.set({ side: 'history', test });
    store.selectNode('n1');
    expect(store.get()).toMatchObject({ selectedNodeId: 'n1', selection: ['n1'], side: null, test });
    store.set({ side: 'accounts' });
    store.selectNode(null);
    expect(store.get()).toMatchObject({ selectedNodeId: null, selection: [], side: 'accounts', test: null });
  });

  it.each([
    ['no picker', null, null],
    ['a free pick', { stage: 'pick', at: { x: 0, y: 0 } }, null],
    ['a pick from an output', { stage: 'pick', at: { x: 0, y: 0 }, from: { nodeId: 'f', port: 'out' }, to: { nodeId: 't', port: 'in' } }, 'f'],
    ['a pick into an input', { stage: 'pick', at: { x: 0, y: 0 }, to: { nodeId: 't', port: 'in' } }, 't'],
    ['a link stage', { stage: 'link', nodeId: 'l' }, 'l'],
    ['a next stage', { stage: 'next', nodeId: 'n' }, 'n'],
  ] as const)('pickerNodeId of %s', async (_name, picker, expected) => {
    const store = newStore();
    expect(store.pickerNodeId(picker as never)).toBe(expected);
  });

  it('setPicker clears the selection', async () => {
    const store = await loadedStore();
    store.setSelection(['n1']);
    store.setPicker({ stage: 'next', nodeId: 'n1' });
    expect(store.get()).toMatchObject({ selection: [], selectedNodeId: null, picker: { stage: 'next', nodeId: 'n1' } });
  });

  it('setSide loads the first page of runs for "history" and the email lists for "lists"', async () => {
    commands.pipelines_runs = () => [];
    commands.pipelines_email_lists = () => [{ id: 'l1', name: 'L', note: '', createdAt: 1, updatedAt: 1 }];
    const store = await loadedStore();
    store.set({ selectedNodeId: 'a-n1', picker: { stage: 'next', nodeId: 'a-n1' } });
    store.setSide('history');
    await settle();
    expect(calls('pipelines_runs')[0]!.args).toEqual({ workflowId: 'a', limit: 50 });
    expect(store.get()).toMatchObject({ side: 'history', selectedNodeId: null, picker: null, runsFor: 'a' });
    store.setSide('lists');
    await settle();
    expect(store.get().emailLists).toHaveLength(1);
    store.set({ selectedNodeId: 'a-n1' });
    store.setSide(null);
    expect(store.get().selectedNodeId).toBe('a-n1');
  });

  it('toggleMiniMap flips it', () => {
    const store = newStore();
    store.toggleMiniMap();
    expect(store.get().miniMap).toBe(false);
  });
});

// ---- Copy, paste, groups, layout ----------------------------------------------------------------

describe('copy, paste, groups and tidy', () => {
  async function withSteps() {
    list = [
      item('a', {
        nodes: [node('n1', { position: { x: 0, y: 0 } }), node('n2', { position: { x: 0, y: 200 } }), node('n3', { position: { x: 0, y: 400 } })],
        edges: [{ id: 'e', fromNode: 'n1', fromPort: 'out', toNode: 'n2', toPort: 'in' }],
      }),
    ];
    return loadedStore();
  }

  const nodes = (store: PipelinesViewStore) => store.get().workflows[0]!.nodes;
  const ids = (store: PipelinesViewStore) => nodes(store).map((n) => n.id);

  it('copies nothing without a selection', async () => {
    const store = await withSteps();
    expect(store.copySteps('a', false)).toBe(false);
    expect(store.hasCopiedSteps()).toBe(false);
  });

  it('cut removes the steps and their edges in one undo step and deselects; paste selects the copies', async () => {
    const store = await withSteps();
    store.setSelection(['n1', 'n2']);
    expect(store.copySteps('a', true)).toBe(true);
    expect(store.hasCopiedSteps()).toBe(true);
    expect(ids(store)).toEqual(['n3']);
    expect(store.get().workflows[0]!.edges).toEqual([]);
    expect(store.get().selection).toEqual([]);
    store.pasteSteps('a');
    const pasted = nodes(store).slice(1);
    expect(pasted.map((n) => n.position)).toEqual([
      { x: 40, y: 40 },
      { x: 40, y: 240 },
    ]);
    expect(pasted.map((n) => n.id)).not.toContain('n1');
    expect(store.get().workflows[0]!.edges).toMatchObject([{ fromNode: pasted[0]!.id, toNode: pasted[1]!.id }]);
    expect(store.get().selection).toEqual(pasted.map((n) => n.id));
    store.undo('a');
    expect(ids(store)).toEqual(['n3']);
    store.undo('a');
    expect(ids(store)).toEqual(['n1', 'n2', 'n3']);
    expect(store.canUndo('a')).toBe(false);
  });

  it('pastes at a given position', async () => {
    const store = await withSteps();
    store.setSelection(['n3']);
    store.copySteps('a', false);
    store.pasteSteps('a', { x: 700, y: 10 });
    expect(nodes(store).at(-1)!.position).toEqual({ x: 700, y: 10 });
  });

  it('duplicateSteps pastes the selection and leaves the clipboard as it was', async () => {
    const store = await withSteps();
    store.setSelection(['n3']);
    store.copySteps('a', false);
    store.setSelection(['n1']);
    store.duplicateSteps('a');
    expect(nodes(store)).toHaveLength(4);
    expect(nodes(store)[3]!.position).toEqual({ x: 40, y: 40 });
    store.pasteSteps('a');
    expect(nodes(store)[4]!.position).toEqual({ x: 40, y: 440 });
  });

  it('duplicateSteps without a selection changes nothing', async () => {
    const store = await withSteps();
    store.duplicateSteps('a');
    expect(ids(store)).toEqual(['n1', 'n2', 'n3']);
    expect(store.hasCopiedSteps()).toBe(false);
  });

  it('groupSelection frames the selection and selects the group; ungroup deselects', async () => {
    const store = await withSteps();
    store.setSelection(['n1', 'n2']);
    store.groupSelection('a', () => ({ width: 200, height: 90 }));
    const group = nodes(store).find((n) => n.kind === 'group')!;
    // Framed by the canvas's real sizes, not grown again to the fitting size.
    expect(group.config).toMatchObject({ title: 'Group', width: 264, height: 390 });
    expect(nodes(store).filter((n) => n.parent === group.id).map((n) => n.id)).toEqual(['n1', 'n2']);
    expect(store.get()).toMatchObject({ selection: [group.id], selectedNodeId: group.id });
    store.ungroup('a', group.id);
    expect(ids(store)).toEqual(['n1', 'n2', 'n3']);
    expect(nodes(store).map((n) => n.position)).toEqual([
      { x: 0, y: 0 },
      { x: 0, y: 200 },
      { x: 0, y: 400 },
    ]);
    expect(store.get().selection).toEqual([]);
  });

  it('tidy lays the steps out in one edit', async () => {
    const store = await withSteps();
    store.tidy('a');
    expect(nodes(store).map((n) => [n.id, n.position.x, n.position.y])).toEqual([
      ['n1', 0, 0],
      ['n2', 300, 0],
      ['n3', 0, 140],
    ]);
    store.undo('a');
    expect(nodes(store).map((n) => n.position.y)).toEqual([0, 200, 400]);
  });
});

// ---- Runs ---------------------------------------------------------------------------------------

describe('run history', () => {
  const page = (from: number, count: number) =>
    Array.from({ length: count }, (_, i) => summary(`r${from - i}`, 'a', (from - i) * 10));

  it('a page of exactly 50 sets runsMore; the next page asks before the oldest and clears it', async () => {
    const pages = [page(100, 50), page(50, 7)];
    commands.pipelines_runs = () => pages.shift();
    const store = await loadedStore();
    await store.loadRuns('a', false);
    expect(store.get()).toMatchObject({ runsFor: 'a', runsMore: true });
    expect(store.get().runs).toHaveLength(50);
    await store.loadRuns('a', true);
    expect(calls('pipelines_runs').map((c) => c.args)).toEqual([
      { workflowId: 'a', limit: 50 },
      { workflowId: 'a', limit: 50, before: 510 },
    ]);
    expect(store.get().runs).toHaveLength(57);
    expect(store.get().runs.at(-1)!.id).toBe('r44');
    expect(store.get().runsMore).toBe(false);
  });

  it('a first page closes the open run; more keeps it; another pipeline starts afresh', async () => {
    commands.pipelines_runs = ({ workflowId }) => [summary(`${workflowId as string}-r`, workflowId as string, 5)];
    const store = await loadedStore();
    const open = run('x', 'a', 1);
    store.set({ openRun: open, runsFor: 'a', runs: [summary('old', 'a', 9)] });
    await store.loadRuns('a', true);
    expect(store.get().openRun).toBe(open);
    expect(store.get().runs.map((r) => r.id)).toEqual(['old', 'a-r']);
    await store.loadRuns('b', true);
    expect(store.get().runs.map((r) => r.id)).toEqual(['b-r']);
    expect(calls('pipelines_runs')[1]!.args).toEqual({ workflowId: 'b', limit: 50 });
    await store.loadRuns('b', false);
    expect(store.get().openRun).toBeNull();
  });

  it('drops a late page of an earlier request', async () => {
    const answers: ((r: RunSummary[]) => void)[] = [];
    commands.pipelines_runs = () => new Promise<RunSummary[]>((r) => answers.push(r));
    const store = await loadedStore();
    const first = store.loadRuns('a', false);
    const second = store.loadRuns('b', false);
    answers[1]!([summary('b1', 'b', 1)]);
    await second;
    answers[0]!([summary('a1', 'a', 1)]);
    await first;
    expect(store.get()).toMatchObject({ runsFor: 'b', runs: [summary('b1', 'b', 1)] });
  });

  it('a failure goes to the error line', async () => {
    commands.pipelines_runs = () => {
      throw 'History is unavailable.';
    };
    const store = await loadedStore();
    await store.loadRuns('a', false);
    expect(store.get().error).toBe('History is unavailable.');
  });

  it('toggleRun opens a run with its undoable steps and closes it when toggled again', async () => {
    const r = run('r1', 'a', 1);
    commands.pipelines_run = () => r;
    commands.pipelines_undo_list = () => [{ nodeId: 'a-n1', label: 'Put the clipboard back' }];
    const store = await loadedStore();
    store.set({ undoNote: { nodeId: 'x', text: 't', failed: false } });
    await store.toggleRun('r1');
    expect(store.get()).toMatchObject({ openRun: r, undoable: [{ nodeId: 'a-n1', label: 'Put the clipboard back' }], undoNote: null });
    await store.toggleRun('r1');
    expect(store.get().openRun).toBeNull();
    await store.toggleRun('r1');
    await store.toggleRun(null);
    expect(store.get().openRun).toBeNull();
  });

  it('a failed undo list counts as empty; a failed run goes to the error line', async () => {
    commands.pipelines_run = () => run('r1', 'a', 1);
    const store = await loadedStore();
    store.set({ undoable: [{ nodeId: 'x', label: 'y' }] });
    await store.toggleRun('r1');
    expect(store.get().undoable).toEqual([]);
    commands.pipelines_run = () => {
      throw 'That run is no longer in history.';
    };
    await store.toggleRun('r2');
    expect(store.get().error).toBe('That run is no longer in history.');
  });

  it.each([
    ['works', () => 'Put the previous clipboard text back.', { text: 'Put the previous clipboard text back.', failed: false }],
    [
      'can no longer be undone',
      () => {
        throw 'Undo isn’t available for this step any more.';
      },
      { text: 'Undo isn’t available for this step any more.', failed: true },
    ],
  ])('undoStep that %s shows the note and re-reads the list', async (_name, answer, note) => {
    commands.pipelines_run = () => run('r1', 'a', 1);
    let left = [{ nodeId: 'a-n1', label: 'Undo' }];
    commands.pipelines_undo_list = () => left;
    commands.pipelines_undo = answer;
    const store = await loadedStore();
    await store.toggleRun('r1');
    left = [];
    fake.calls = [];
    await store.undoStep('r1', 'a-n1');
    expect(calls('pipelines_undo')[0]!.args).toEqual({ runId: 'r1', nodeId: 'a-n1' });
    expect(store.get().undoNote).toEqual({ nodeId: 'a-n1', ...note });
    expect(calls('pipelines_undo_list')).toHaveLength(1);
    expect(store.get().undoable).toEqual([]);
  });

  it.each([
    ['a written file', { path: '/home/u/Documents/fired.txt', name: 'fired.txt' }, '/home/u/Documents/fired.txt'],
    ['a relative path', { path: 'fired.txt' }, null],
    ['a path that is no text', { path: 7 }, null],
    ['a list', ['/x'], null],
    ['nothing', null, null],
  ])('writtenFilePath of %s', (_name, output, path) => {
    expect(writtenFilePath(output as JsonValue)).toBe(path);
  });

  it('showInFolder asks the opener and hands on its refusal', async () => {
    commands['plugin:opener|reveal_item_in_dir'] = () => null;
    expect(await showInFolder('/home/u/a.txt')).toBeNull();
    expect(calls('plugin:opener|reveal_item_in_dir')[0]!.args).toEqual({ path: '/home/u/a.txt' });
    commands['plugin:opener|reveal_item_in_dir'] = () => {
      throw '“/home/u/a.txt” isn\'t there any more.';
    };
    expect(await showInFolder('/home/u/a.txt')).toBe('“/home/u/a.txt” isn\'t there any more.');
  });

  it('makeFolder asks for the watched folder, then reads the readiness again', async () => {
    const watcher = { id: 'w', kind: 'trigger', typeId: 'local.folder.watch', position: { x: 0, y: 0 }, config: { folder: '~/Downloads' } } as WorkflowNode;
    const missing = pipelineItem('a', { nodes: [watcher], problems: ['~/Downloads isn’t here', "~/Downloads isn't a folder on this computer"] });
    expect(missingWatchedFolders(missing)).toEqual([{ nodeId: 'w', folder: '~/Downloads' }]);
    expect(missingWatchedFolders({ ...missing, problems: [] })).toEqual([]);
    expect(missingWatchedFolders({ ...missing, nodes: [{ ...watcher, typeId: 'local.file.move' }] })).toEqual([]);

    const store = await loadedStore();
    commands.pipelines_make_folder = () => null;
    commands.pipelines_list = () => [pipelineItem('a')];
    expect(await store.makeFolder('a', 'w')).toBeNull();
    expect(calls('pipelines_make_folder')[0]!.args).toEqual({ id: 'a', nodeId: 'w' });
    expect(calls('pipelines_list')).toHaveLength(1);
    commands.pipelines_make_folder = () => {
      throw 'Pipelines don’t read or write in hidden folders (~/.x).';
    };
    expect(await store.makeFolder('a', 'w')).toBe('Pipelines don’t read or write in hidden folders (~/.x).');
  });

  it('clearRuns empties the history and forgets the newest run', async () => {
    commands.pipelines_clear_runs = () => null;
    const store = await loadedStore();
    store.set({ runs: [summary('r', 'a', 1)], runsMore: true, runsFor: 'a', openRun: run('r', 'a', 1), lastRuns: { a: summary('r', 'a', 1) } });
    await store.clearRuns('a');
    expect(calls('pipelines_clear_runs')[0]!.args).toEqual({ workflowId: 'a' });
    expect(store.get()).toMatchObject({ runs: [], runsMore: false, openRun: null, lastRuns: {} });
    commands.pipelines_clear_runs = () => {
      throw 'busy';
    };
    await store.clearRuns('a');
    expect(store.get().error).toBe('busy');
  });
});

// ---- Tests of single steps ----------------------------------------------------------------------

describe('Test this node', () => {
  it('a trigger starts with an empty input and runs at once with the trigger’s sample', async () => {
    const sample = { subject: 'Hello' };
    commands.pipelines_sample_input = () => ({ source: 'trigger', input: sample, note: null, hasHistory: false, canSample: true, example: null });
    commands.pipelines_test_node = () => ({ ok: true });
    const store = await loadedStore();
    rename(store, 'a', 'edited');
    await store.startTest('a', 'a-n1', null);
    expect(commandNames()).toEqual(['pipelines_save', 'pipelines_sample_input', 'pipelines_test_node']);
    expect(calls('pipelines_sample_input')[0]!.args).toMatchObject({ nodeId: 'a-n1', prefer: null, workflow: { id: 'a', name: 'edited' } });
    expect(calls('pipelines_test_node')[0]!.args).toMatchObject({ nodeId: 'a-n1', input: sample, readForReal: false, exampleAnswer: false });
    expect(store.get().test).toMatchObject({ nodeId: 'a-n1', input: '', loaded: '', source: 'trigger', chosen: null, canSample: true, result: { ok: true }, busy: false });
  });

  it.each([
    ['history', null, 'history'],
    ['example', 'example', 'example'],
    ['example', null, 'sample'],
    ['sample', 'example', 'sample'],
    ['none', null, null],
  ] as const)('source %s with preference %s shows %s as chosen', async (source, prefer, chosen) => {
    commands.pipelines_sample_input = () => ({ source, input: { a: 1 }, hasHistory: true, canSample: false, example: null, note: 'n' });
    commands.pipelines_test_node = () => 'done';
    const store = await loadedStore();
    await store.startTest('a', 'a-n1', prefer);
    const test = store.get().test!;
    expect(test.chosen).toBe(chosen);
    expect(test.input).toBe('{\n  "a": 1\n}');
    expect(test.loaded).toBe(test.input);
    expect(calls('pipelines_test_node')).toHaveLength(source === 'none' ? 0 : 1);
  });

  it('an answer without an input shows "nothing"', async () => {
    commands.pipelines_sample_input = () => ({ source: 'none' });
    const store = await loadedStore();
    await store.startTest('a', 'a-n1');
    expect(store.get().test?.input).toBe('nothing');
  });

  it('a failed sample shows the failure in the test record', async () => {
    commands.pipelines_sample_input = () => {
      throw 'That node can’t be tested.';
    };
    const store = await loadedStore();
    await store.startTest('a', 'a-n1');
    expect(store.get().test).toMatchObject({ nodeId: 'a-n1', input: '{}', source: 'none', result: null, busy: false, error: 'That node can’t be tested.' });
  });

  it('does nothing for a pipeline that is gone', async () => {
    const store = await loadedStore();
    await store.startTest('zz', 'n');
    expect(store.get().test).toBeNull();
    expect(fake.calls).toEqual([]);
  });

  it('drops a test answer that arrives after another step’s test was opened', async () => {
    let answer: (v: unknown) => void = () => {};
    commands.pipelines_test_node = () => new Promise((r) => (answer = r));
    commands.pipelines_sample_input = () => ({ source: 'none', input: {} });
    const store = await loadedStore();
    await store.startTest('a', 'a-n1');
    const running = store.runTest('a', { x: 1 }, { readForReal: true });
    await settle();
    expect(store.get().test?.busy).toBe(true);
    expect(calls('pipelines_test_node')[0]!.args).toMatchObject({ readForReal: true, exampleAnswer: false });
    commands.pipelines_sample_input = () => ({ source: 'none', input: {} });
    await store.startTest('a', 'other');
    answer({ late: true });
    await running;
    expect(store.get().test).toMatchObject({ nodeId: 'other', result: null });
  });

  it('a failed test keeps its failure; setTestInput and closeTest', async () => {
    commands.pipelines_sample_input = () => ({ source: 'none', input: {} });
    commands.pipelines_test_node = () => {
      throw 'No account is chosen for this step yet';
    };
    const store = await loadedStore();
    await store.startTest('a', 'a-n1');
    store.setTestInput('{"b":2}');
    await store.runTest('a', { b: 2 });
    expect(store.get().test).toMatchObject({ input: '{"b":2}', busy: false, error: 'No account is chosen for this step yet' });
    store.closeTest();
    expect(store.get().test).toBeNull();
    await store.runTest('a', {});
    expect(calls('pipelines_test_node')).toHaveLength(1);
  });
});

// ---- Custom code and the rest -------------------------------------------------------------------

describe('custom code, fields and things on this computer', () => {
  const custom = (config: Record<string, unknown>) =>
    [item('a', { nodes: [node('code', { typeId: 'custom.script', config: config as never })] })];

  it('writing code for a deleted step fails without calling the back end', async () => {
    const store = await loadedStore();
    await expect(store.writeCustomCode('a', 'missing')).rejects.toThrow(/^That step is gone\.$/);
    await expect(store.writeCustomCode('zz', 'a-n1')).rejects.toThrow('That step is gone.');
    expect(fake.calls).toEqual([]);
  });

  it.each([
    [{ description: 'Sum it', inputs: 'a, b', outputs: 'sum', readFiles: true }, { description: 'Sum it', inputs: 'a, b', outputs: 'sum', readFiles: true }],
    [{ description: 3, readFiles: 'yes' }, { description: '', inputs: '', outputs: '', readFiles: false }],
  ])('sends the step’s settings %j as %j and writes the source in one undo step', async (config, sent) => {
    list = custom(config);
    commands.pipelines_custom_write = () => ({ source: 'export function run() {}', problem: null });
    const store = await loadedStore();
    const answer = await store.writeCustomCode('a', 'code');
    expect(answer.source).toBe('export function run() {}');
    expect(calls('pipelines_custom_write')[0]!.args).toEqual(sent);
    expect(store.get().workflows[0]!.nodes[0]!.config.source).toBe('export function run() {}');
    store.undo('a');
    expect(store.get().workflows[0]!.nodes[0]!.config.source).toBeUndefined();
    await tick(500);
    expect(calls('pipelines_save')).toHaveLength(1);
  });

  it('an answer with a problem leaves the step alone', async () => {
    list = custom({});
    commands.pipelines_custom_write = () => ({ source: '', problem: 'The local AI is not running.' });
    const store = await loadedStore();
    expect((await store.writeCustomCode('a', 'code')).problem).toBe('The local AI is not running.');
    expect(store.canUndo('a')).toBe(false);
  });

  it('fieldsIn sends the client copy, or answers null for a pipeline that is gone', async () => {
    commands.pipelines_fields_in = () => ({ before: [] });
    const store = await loadedStore();
    rename(store, 'a', 'edited');
    expect(await store.fieldsIn('a', 'a-n1')).toEqual({ before: [] });
    expect(calls('pipelines_fields_in')[0]!.args).toMatchObject({ nodeId: 'a-n1', workflow: { name: 'edited' } });
    expect(await store.fieldsIn('zz', 'n')).toBeNull();
  });

  it('pipelineFromMachine adds and opens the pipeline and selects its first step that no edge enters', async () => {
    const made = item('m', {
      nodes: [node('act'), node('trig', { kind: 'trigger' })],
      edges: [{ id: 'e', fromNode: 'trig', fromPort: 'out', toNode: 'act', toPort: 'in' }],
    });
    commands.pipelines_from_machine = () => made;
    const store = await loadedStore();
    expect(await store.pipelineFromMachine({ app: 'code' })).toBeNull();
    expect(store.get().workflows.map((w) => w.id)).toEqual(['a', 'b', 'c', 'm']);
    expect(store.get()).toMatchObject({ currentId: 'm', selectedNodeId: 'trig' });
    commands.pipelines_from_machine = () => {
      throw 'That app isn’t running any more.';
    };
    expect(await store.pipelineFromMachine({ app: 'x' })).toBe('That app isn’t running any more.');
  });

  it('falls back when the lookups fail, and passes other answers and failures through', async () => {
    const store = await loadedStore();
    expect(await store.runningApps()).toEqual([]);
    expect(await store.suggestions('code')).toEqual({ on: true, list: [] });
    expect(await store.suggestionsOn()).toBe(true);
    await expect(store.voices()).rejects.toThrow('Command pipelines_voices not allowed by ACL');
    commands.pipelines_voice_preview = (args) => args;
    expect(await store.voicePreview('Alex', 'slower')).toEqual({ voice: 'Alex', speed: 'slower' });
    commands.pipelines_play_sound = (args) => args;
    expect(await store.playSound('chime', 'loud')).toEqual({ sound: 'chime', volume: 'loud' });
    commands.pipelines_set_sounds_muted = (args) => args;
    expect(await store.setSoundsMuted(true)).toEqual({ muted: true });
    commands.pipelines_suggestions_on = () => false;
    expect(await store.suggestionsOn()).toBe(false);
    commands.pipelines_machine_trigger = ({ target }) => ({ typeId: 'local.cpu', config: {}, name: String(target) });
    expect(await store.machineTriggerDraft('cpu')).toEqual({ typeId: 'local.cpu', config: {}, name: 'cpu' });
  });
});
