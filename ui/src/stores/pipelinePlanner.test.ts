import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Account, PipelineItem, Registry, WorkflowNode } from '../model';
import { FakeBridge, installBridge, pipelineItem } from '../test-support';
import {
  askSuggestions,
  autoAssignAccounts,
  consoleQuestion,
  httpRequestForGap,
  mergePlan,
  placeBeside,
  planName,
  plannerChoices,
  planQuestions,
  setPlanAccount,
  setPlanField,
} from './pipelinePlanner';
import { PipelinesViewStore, type Plan, type PlannerModel } from './pipelines';

function node(id: string, extra: Partial<WorkflowNode> = {}): WorkflowNode {
  return { id, kind: 'action', typeId: 'local.notify', position: { x: 0, y: 0 }, config: {}, ...extra };
}

const item = (id: string, extra: Partial<PipelineItem> = {}) => pipelineItem(id, extra);

const type = (typeId: string, extra: Partial<Registry['types'][number]> = {}) =>
  ({
    typeId,
    name: typeId,
    kind: 'action',
    inputs: [{ id: 'in', label: 'In' }],
    outputs: [{ id: 'out', label: 'Out' }],
    configSchema: {},
    defaultConfig: {},
    provider: null,
    ...extra,
  }) as unknown as Registry['types'][number];

const registry: Registry = {
  categories: [],
  types: [
    type('mail.new', {
      name: 'New email',
      kind: 'trigger',
      inputs: [],
      configSchema: { properties: { from: { type: 'string', title: 'From' }, folder: { type: 'string', title: 'Folder' } } },
    }),
    type('local.notify', {
      name: 'Show a notification',
      configSchema: {
        properties: { title: { type: 'string', title: 'Title' }, message: { type: 'string', title: 'Message' }, loud: { type: 'boolean', title: 'Play a sound' }, level: { type: 'string', title: 'Level' } },
        required: ['message'],
      },
    }),
    type('account.slack', { name: 'Slack workspace', kind: 'account', provider: 'slack', inputs: [] }),
    type('slack.post', { name: 'Slack', kind: 'service', configSchema: { properties: { text: { type: 'string', title: 'Text' } } } }),
    type('web.http.request', { name: 'HTTP request', defaultConfig: { method: 'GET' } }),
    type('core.note', { name: 'Note', kind: 'note' }),
  ],
};

function plan(extra: Partial<Plan> = {}): Plan {
  return {
    name: 'Mail alerts',
    summary: 'Tell me about mail',
    nodes: [node('p1', { kind: 'trigger', typeId: 'mail.new', position: { x: 0, y: 0 } }), node('p2', { position: { x: 300, y: 40 } })],
    edges: [{ id: 'e1', fromNode: 'p1', fromPort: 'out', toNode: 'p2', toPort: 'in' }],
    steps: ['p1', 'p2'],
    questions: [
      { nodeId: 'p1', keys: ['from', 'unknown'], picked: [] },
      { nodeId: 'p2', keys: ['message', 'loud', 'level'], picked: ['title'] },
    ],
    needed: [{ nodeId: 'p2', name: 'Show a notification', items: ['Message is required'] }],
    warnings: ['Show a notification: 1 suggested setting didn’t fit and is left for you.'],
    gaps: [],
    site: null,
    ...extra,
  };
}

const account = (id: string, provider: string, status: Account['status'] = 'connected') =>
  ({ id, provider, displayName: id, email: `${id}@x.org`, status }) as Account;

describe('placing a plan', () => {
  it('puts it right of the pipeline, level with its top, and leaves an empty pipeline alone', () => {
    const w = item('w', { nodes: [node('a', { position: { x: 100, y: 50 } }), node('b', { position: { x: 400, y: -20 } })] });
    const p = placeBeside(w, plan());
    expect(p.nodes.map((n) => n.position)).toEqual([
      { x: 760, y: -20 },
      { x: 1060, y: 20 },
    ]);
    expect(placeBeside(item('w'), plan()).nodes[0]!.position).toEqual({ x: 0, y: 0 });
    const merged = mergePlan(w, p);
    expect(merged.nodes.map((n) => n.id)).toEqual(['a', 'b', 'p1', 'p2']);
    expect(merged.edges).toHaveLength(1);
  });

  it.each([
    ['a default name takes the plan’s', 'Pipeline 3', 'Mail alerts', [], 'Mail alerts'],
    ['a taken name in any case is numbered', 'Pipeline 3', 'Mail alerts', ['mail ALERTS', 'Mail alerts 2'], 'Mail alerts 3'],
    ['a name of the user’s own stays', 'My mail', 'Mail alerts', [], 'My mail'],
    ['no planned name keeps the current one', 'Pipeline 2', null, [], 'Pipeline 2'],
    ['"Pipeline" followed by more than digits is the user’s', 'Pipeline 2b', 'Mail', [], 'Pipeline 2b'],
  ])('%s', (_what, current, planned, others, wanted) => {
    expect(planName(current, planned, others)).toBe(wanted);
  });
});

describe('editing a plan before it is placed', () => {
  it('sets and removes settings, and an account leaves needed', () => {
    let p = setPlanField(plan(), 'p2', 'message', 'Hi');
    expect(p.nodes[1]!.config).toEqual({ message: 'Hi' });
    p = setPlanField(p, 'p2', 'message', '');
    expect(p.nodes[1]!.config).toEqual({});
    expect(setPlanField(p, 'nope', 'x', 1)).toBe(p);
    const withAccount = setPlanAccount(p, 'p2', 'acc1');
    expect(withAccount.nodes[1]!.accountRef).toBe('acc1');
    expect(withAccount.needed).toEqual([]);
    expect(setPlanAccount(withAccount, 'p2', null).nodes[1]!.accountRef).toBeUndefined();
  });

  it('gives an account step the one connected account of its provider, else nothing', () => {
    const p = plan({
      nodes: [node('acc', { kind: 'account', typeId: 'account.slack' }), node('s', { kind: 'service', typeId: 'slack.post' })],
      needed: [{ nodeId: 'acc', name: 'Slack workspace', items: ['Choose an account'] }],
    });
    expect(autoAssignAccounts(p, [account('one', 'slack'), account('old', 'slack', 'needsRelogin')], registry).nodes[0]!.accountRef).toBe('one');
    expect(autoAssignAccounts(p, [account('one', 'slack'), account('two', 'slack')], registry).nodes[0]!.accountRef).toBeUndefined();
  });

  it('puts a web request in a gap’s place, wired both ways', () => {
    const p = plan({
      nodes: [...plan().nodes, node('gap', { kind: 'note', typeId: 'core.note', position: { x: 600, y: 0 }, config: { text: 'Missing step: fetch it' } })],
      steps: ['p1', 'gap', 'p2'],
      edges: [],
    });
    const out = httpRequestForGap(p, 'gap', registry);
    const http = out.nodes.find((n) => n.typeId === 'web.http.request')!;
    expect(http.position).toEqual({ x: 600, y: 0 });
    expect(out.steps).toEqual(['p1', http.id, 'p2']);
    expect(out.edges.map((e) => [e.fromNode, e.toNode])).toEqual([
      ['p1', http.id],
      [http.id, 'p2'],
    ]);
    expect(out.needed.at(-1)).toEqual({ nodeId: http.id, name: 'HTTP request', items: ['Address is required'] });
  });
});

describe('plan questions', () => {
  it('asks per step in order, with trigger texts, known keys only, then accounts not yet asked', () => {
    const p = plan({
      nodes: [...plan().nodes, node('acc', { kind: 'account', typeId: 'account.slack' }), node('s', { kind: 'service', typeId: 'slack.post' })],
      edges: [...plan().edges, { id: 'e2', fromNode: 'acc', fromPort: 'out', toNode: 's', toPort: 'via' }],
      steps: ['p1', 'p2', 's'],
    });
    expect(planQuestions(p, registry).map((q) => [q.kind, q.text, q.kind === 'field' ? q.required : null])).toEqual([
      ['field', 'Only watch for particular senders?', false],
      ['field', 'What should the message say?', true],
      ['field', 'Play a sound?', false],
      ['field', 'For “Show a notification”:', false],
      ['account', 'Which Slack account should it use?', null],
    ]);
    // An account step no step leads from is asked about at the end, by its type's name.
    const lone = plan({ nodes: [...plan().nodes, node('acc', { kind: 'account', typeId: 'account.slack' })], questions: [] });
    expect(planQuestions(lone, registry).map((q) => q.text)).toEqual(['Which Slack workspace should it use?']);
    expect(plannerChoices(plan(), registry)).toEqual([{ step: 'Show a notification', what: 'Title' }]);
  });
});

describe('Ask suggestions', () => {
  const w = (extra: Partial<PipelineItem> = {}) => item('w', { name: 'Mail', nodes: [node('a')], ...extra });
  it.each([
    ['an empty pipeline offers only the planner', w({ nodes: [node('e', { kind: 'empty' })] }), false, ['Create this pipeline with AI']],
    ['a plain one', w(), false, ['What does this pipeline do?', 'What could I add to it?', 'Add steps with AI', 'Ask something else…']],
    ['a looped one with a failed run', w({ looped: 'x', problems: ['p'] }), true, ['What does this pipeline do?', 'Why was it switched off?', 'Why did the last run fail?', 'What could I add to it?', 'Add steps with AI', 'Ask something else…']],
    ['one with problems', w({ problems: ['p'] }), false, ['What does this pipeline do?', "Why can't it run yet?", 'What could I add to it?', 'Add steps with AI', 'Ask something else…']],
  ])('%s', (_what, pipeline, failed, labels) => {
    expect(askSuggestions(pipeline, failed).map((e) => e.label)).toEqual(labels);
  });

  it('words the questions with the name in curly quotes', () => {
    expect(askSuggestions(w(), false)[0]!.question).toBe('What does the “Mail” pipeline do?');
    expect(consoleQuestion(w({ problems: ['p'] }))).toBe("Why can't the “Mail” pipeline run yet, and how do I fix it? Also check its console and recent runs for other problems.");
    expect(consoleQuestion(w())).toMatch(/^Check this pipeline's console/);
  });
});

// ---- The flow, through the store ------------------------------------------------------------------

const good: PlannerModel = { model: 'qwen3:8b', paramsB: 8.2, fit: 'good', suggestion: null };

describe('the planner flow', () => {
  let fake: FakeBridge;
  let commands: Record<string, (args: Record<string, unknown>) => unknown>;
  let store: PipelinesViewStore;
  let answerPlan: (() => void) | null;

  beforeEach(() => {
    vi.useFakeTimers();
    answerPlan = null;
    commands = {
      pipelines_planner_model: () => good,
      pipelines_plan: () => plan(),
      pipelines_save: (args) => ({ problems: [], missingAccess: [], needsOllama: null, nodeAccounts: {}, enabled: false, updatedAt: 2, switchedOffForReview: false, name: (args.workflow as { name: string }).name }),
      pipelines_set_enabled: (args) => ({ ...store.get().workflows.find((x) => x.id === args.id)!, enabled: args.enabled }),
      pipelines_list: () => store.get().workflows,
      pipelines_readiness: () => [],
      pipelines_watched_apps: () => [],
    };
    fake = new FakeBridge(new Proxy(commands, { get: (t, k: string) => t[k] ?? (() => null) }));
    installBridge(fake);
    store = new PipelinesViewStore({ label: 'main', pipelineId: null });
    store.set({ registry, workflows: [item('w', { nodes: [node('a', { position: { x: 0, y: 0 } })] }), item('other', { name: 'Mail alerts' })], currentId: 'w' });
  });
  afterEach(() => {
    vi.useRealTimers();
    installBridge(undefined);
  });

  const settle = async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  };

  it('plans beside the pipeline, stores nothing, places it in one edit and takes it back', async () => {
    await store.startPlan('w', 'tell me about mail');
    const ready = store.get().plan;
    expect(ready?.stage).toBe('ready');
    expect(fake.calls.find((c) => c.command === 'pipelines_plan')!.args).toEqual({ request: 'tell me about mail', existing: store.get().workflows[0]!.nodes, again: false });
    if (ready?.stage !== 'ready') throw new Error('not ready');
    expect(ready.plan.nodes[0]!.position).toEqual({ x: 360, y: 0 });
    expect(fake.calls.some((c) => c.command === 'pipelines_save')).toBe(false);

    await store.placePlan();
    const placed = store.get().plan;
    expect(placed).toMatchObject({ stage: 'placed', ids: ['p1', 'p2'], paused: false, renamed: { from: 'Pipeline 1', to: 'Mail alerts 2' } });
    const w = store.get().workflows[0]!;
    expect(w.nodes.map((n) => n.id)).toEqual(['a', 'p1', 'p2']);
    expect(w.name).toBe('Mail alerts 2');
    // The first step still needing something is selected.
    expect(store.get().selectedNodeId).toBe('p2');

    store.takeBackPlan();
    expect(store.get().plan).toBeNull();
    expect(store.get().workflows[0]!.nodes.map((n) => n.id)).toEqual(['a']);
    expect(store.get().workflows[0]!.name).toBe('Pipeline 1');
    expect(store.get().selectedNodeId).toBeNull();
  });

  it('switches a pipeline that was on off first, and ordinary undo drops the placed record', async () => {
    store.set((s) => ({ workflows: s.workflows.map((x) => (x.id === 'w' ? { ...x, enabled: true } : x)) }));
    await store.startPlan('w', 'tell me about mail');
    await store.placePlan();
    expect(store.get().plan).toMatchObject({ stage: 'placed', paused: true });
    expect(store.get().workflows[0]!.enabled).toBe(false);
    store.undo('w');
    expect(store.get().plan).toBeNull();
    expect(store.get().workflows[0]!.nodes).toHaveLength(1);
  });

  it('keeps a ready plan when switching off fails, with the failure shown', async () => {
    store.set((s) => ({ workflows: s.workflows.map((x) => (x.id === 'w' ? { ...x, enabled: true } : x)) }));
    commands.pipelines_set_enabled = () => {
      throw 'The pipeline store is busy.';
    };
    await store.startPlan('w', 'x y');
    await store.placePlan();
    expect(store.get().plan?.stage).toBe('ready');
    expect(store.get().error).toBe('The pipeline store is busy.');
  });

  it.each([
    ['a planner failure', { pipelines_plan: () => { throw 'qwen3:8b answered with something that isn’t a plan.'; } }, { stage: 'error', message: 'qwen3:8b answered with something that isn’t a plan.' }],
    ['a model check failure', { pipelines_planner_model: () => { throw 'Ollama isn’t running.'; } }, { stage: 'error', message: 'Ollama isn’t running.' }],
    ['a model too small', { pipelines_planner_model: () => ({ ...good, paramsB: 0.8, fit: 'tooSmall' }) }, { stage: 'tooSmall' }],
  ])('%s gives its stage', async (_what, override, wanted) => {
    Object.assign(commands, override);
    await store.startPlan('w', 'x y');
    expect(store.get().plan).toMatchObject(wanted);
  });

  it('plans anyway with a small model, and drops a late answer once cancelled or replaced', async () => {
    commands.pipelines_planner_model = () => ({ ...good, fit: 'tooSmall' });
    await store.startPlan('w', 'x y', { anyway: true });
    expect(store.get().plan?.stage).toBe('ready');

    commands.pipelines_planner_model = () => good;
    commands.pipelines_plan = () => new Promise((r) => (answerPlan = () => r(plan())));
    const first = store.startPlan('w', 'x y');
    await settle();
    expect(store.get().plan?.stage).toBe('planning');
    store.cancelPlan();
    answerPlan!();
    await first;
    expect(store.get().plan).toBeNull();

    // A discarded plan changes nothing.
    commands.pipelines_plan = () => plan();
    await store.startPlan('w', 'x y');
    store.cancelPlan();
    expect(store.get().workflows[0]!.nodes).toHaveLength(1);
    expect(fake.calls.some((c) => c.command === 'pipelines_save')).toBe(false);
  });

  it('accepts nothing without plan steps', async () => {
    commands.pipelines_plan = () => plan({ nodes: [], edges: [], steps: [] });
    await store.startPlan('w', 'x y');
    await store.placePlan();
    expect(store.get().plan?.stage).toBe('ready');
  });
});
