import { act, createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { askStore, INITIAL_ASK } from '../localai/localAi';
import type { Registry, WorkflowNode } from '../model';
import type { Plan } from '../stores/pipelines';
import { PipelinesViewStore } from '../stores/pipelines';
import { click, FakeBridge, flush, installBridge, pipelineItem, render, setFieldValue, type Rendered } from '../test-support';
import { GuidedHelper, PlanBox } from './PlanPanes';

const type = (typeId: string, extra: object) =>
  ({ typeId, inputs: [{ id: 'in', label: 'In' }], outputs: [{ id: 'out', label: 'Out' }], defaultConfig: {}, provider: null, icon: 'dot', ...extra }) as unknown as Registry['types'][number];

const registry: Registry = {
  categories: [],
  types: [
    type('watch', {
      name: 'Folder watcher',
      kind: 'trigger',
      inputs: [],
      defaultConfig: { inside: true },
      configSchema: { properties: { startsWith: { type: 'string', title: 'Name starts with' }, inside: { type: 'boolean', title: 'Folders inside too' } } },
    }),
    type('notify', { name: 'Desktop notification', kind: 'action', configSchema: { properties: { body: { type: 'string', title: 'Message' } }, required: ['body'] } }),
  ],
};

const node = (id: string, extra: Partial<WorkflowNode>): WorkflowNode => ({ id, kind: 'action', typeId: 'notify', position: { x: 0, y: 0 }, config: {}, ...extra });

const plan: Plan = {
  name: 'New downloads',
  summary: 'Tell me about downloads',
  nodes: [node('p1', { kind: 'trigger', typeId: 'watch', config: { inside: true } }), node('p2', { config: { body: 'A file' } })],
  edges: [{ id: 'e', fromNode: 'p1', fromPort: 'out', toNode: 'p2', toPort: 'in' }],
  steps: ['p1', 'p2'],
  questions: [
    { nodeId: 'p1', keys: ['startsWith', 'inside'], picked: [] },
    { nodeId: 'p2', keys: ['body'], picked: [] },
  ],
  needed: [],
  warnings: ['Desktop notification: 1 suggested setting didn’t fit and is left for you.'],
  gaps: [],
  site: null,
};

const item = pipelineItem;

describe('the guided helper', () => {
  let fake: FakeBridge;
  let commands: Record<string, (args: Record<string, unknown>) => unknown>;
  let store: PipelinesViewStore;
  let view: Rendered;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    commands = {
      pipelines_planner_model: () => ({ model: 'qwen3:8b', paramsB: 8, fit: 'good', suggestion: null }),
      pipelines_plan: () => plan,
      pipelines_create: () => item('new'),
      pipelines_delete: () => null,
      pipelines_save: (a) => ({ problems: [], missingAccess: [], needsOllama: null, nodeAccounts: {}, enabled: false, updatedAt: 2, switchedOffForReview: false, name: (a.workflow as { name: string }).name }),
    };
    fake = new FakeBridge(new Proxy(commands, { get: (t, k: string) => t[k] ?? (() => []) }));
    installBridge(fake);
    askStore.store.set({ ...INITIAL_ASK, open: true, helper: true });
    store = new PipelinesViewStore({ label: 'main', pipelineId: null });
  });
  afterEach(() => {
    view.unmount();
    vi.useRealTimers();
    installBridge(undefined);
  });

  const typeRequest = (text: string) => {
    const box = view.container.querySelector('textarea') as HTMLTextAreaElement;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(box, text);
      box.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  const button = (label: string) => [...view.container.querySelectorAll('button')].find((b) => b.textContent === label) ?? null;
  const current = () => store.get().workflows.find((w) => w.id === store.get().currentId)!;

  it('plans into the empty pipeline, asks one question at a time, adds the steps and takes them back', async () => {
    store.set({ registry, workflows: [item('w1')], currentId: 'w1' });
    view = render(createElement(GuidedHelper, { store }));
    expect(view.container.textContent).toContain("What should the pipeline do? Say it in a sentence.");
    expect(button('Plan it')!.disabled).toBe(true);
    click(button('When a file lands in Downloads, move it to a folder'));
    click(button('Plan it'));
    await flush(20);
    expect(fake.calls.find((c) => c.command === 'pipelines_plan')!.args.request).toBe('When a file lands in Downloads, move it to a folder');
    expect(view.container.textContent).toContain("It's on the canvas as a preview. Nothing is added yet.");
    expect(view.container.textContent).toContain('didn’t fit');
    expect(current().nodes).toEqual([]);

    expect(view.container.querySelector('.helper-question')!.textContent).toContain('1 of 3 · Folder watcher');
    setFieldValue(view.container.querySelector('.helper-question input') as HTMLInputElement, 'report');
    click(button('Next'));
    // A yes/no question skipped keeps its default.
    expect(view.container.querySelector('.helper-question')!.textContent).toContain('Folders inside too?');
    click(button('Skip'));
    // A required one is left for later, which empties it.
    expect(view.container.querySelector('.helper-question')!.textContent).toContain('3 of 3 · Desktop notificationFor “Desktop notification”:Message');
    click(button('Later'));
    const answers = [...view.container.querySelectorAll('.helper-answer')].map((b) => b.textContent);
    expect(answers).toEqual(['report', 'Yes', 'Skip']);
    expect(view.container.textContent).toContain("That's everything I need. Add it to the pipeline? It stays off until you switch it on.");

    click(button('Add to the pipeline'));
    await flush(20);
    const w = current();
    expect(w.name).toBe('New downloads');
    expect(w.nodes.map((n) => [n.id, n.config])).toEqual([
      ['p1', { inside: true, startsWith: 'report' }],
      ['p2', {}],
    ]);
    expect(view.container.textContent).toContain("Added to New downloads. Switch it on when you're ready.");
    click(button('Undo'));
    expect(current().nodes).toEqual([]);
    expect(current().name).toBe('Pipeline 1');
    expect(store.get().plan).toBeNull();
  });

  it('shows a failed plan’s message, and Cancel deletes the pipeline it made while it is empty', async () => {
    commands.pipelines_plan = () => {
      throw 'qwen3:8b didn’t answer in the expected shape.';
    };
    store.set({ registry, workflows: [item('w1', { nodes: [node('a', {})] })], currentId: 'w1' });
    view = render(createElement(GuidedHelper, { store }));
    typeRequest('Tell me about downloads');
    click(button('Plan it'));
    await flush(20);
    expect(fake.calls.some((c) => c.command === 'pipelines_create')).toBe(true);
    expect(view.container.querySelector('.error')!.textContent).toBe('qwen3:8b didn’t answer in the expected shape.');
    expect(button('Try again')).not.toBeNull();
    click(button('Cancel'));
    await flush(20);
    expect(fake.calls.filter((c) => c.command === 'pipelines_delete').map((c) => c.args)).toEqual([{ id: 'new' }]);
    expect(askStore.get().helper).toBe(false);
    expect(store.get().plan).toBeNull();
  });
});

describe('an account question', () => {
  let view: Rendered;
  afterEach(() => {
    view.unmount();
    installBridge(undefined);
  });

  it('signs in and the new account answers it', async () => {
    const slack = { id: 'acc-new', provider: 'slack', displayName: 'Team', email: 'me@team.org', status: 'connected', scopes: [] };
    const fake = new FakeBridge(new Proxy({ pipelines_add_account: () => slack } as Record<string, (a: Record<string, unknown>) => unknown>, { get: (t, k: string) => t[k] ?? (() => []) }));
    installBridge(fake);
    const reg: Registry = {
      categories: [],
      types: [...registry.types, type('account.slack', { name: 'Slack workspace', kind: 'account', provider: 'slack', inputs: [], configSchema: {} })],
    };
    const accountPlan: Plan = { ...plan, nodes: [...plan.nodes, node('acc', { kind: 'account', typeId: 'account.slack' })], questions: [] };
    const store = new PipelinesViewStore({ label: 'main', pipelineId: null });
    store.set({
      registry: reg,
      workflows: [item('w1')],
      currentId: 'w1',
      providers: [{ id: 'slack', name: 'Slack', oauth: true, clientSource: 'builtin', builtinAvailable: true, ownClientId: null } as never],
      plan: { workflowId: 'w1', request: 'r', guided: true, stage: 'ready', plan: accountPlan, model: { model: 'm', paramsB: 8, fit: 'good', suggestion: null } },
    });
    askStore.store.set({ ...INITIAL_ASK, open: true, helper: true, helperInto: 'w1' });
    view = render(createElement(GuidedHelper, { store }));
    const question = () => view.container.querySelector('.helper-question')!;
    expect(question().textContent).toContain('1 of 1Which Slack workspace should it use?No Slack account is connected yet.');
    expect([...question().querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Add a Slack account', 'Decide later']);
    click([...question().querySelectorAll('button')].find((b) => b.textContent === 'Add a Slack account')!);
    await flush(20);
    const ready = store.get().plan;
    expect(ready?.stage === 'ready' && ready.plan.nodes.find((n) => n.id === 'acc')!.accountRef).toBe('acc-new');
    click([...question().querySelectorAll('button')].find((b) => b.textContent === 'Next')!);
    expect(view.container.querySelector('.helper-answer')!.textContent).toBe('Team (me@team.org)');
  });
});

describe('the plan box', () => {
  let view: Rendered;
  beforeEach(() => {
    installBridge(new FakeBridge({}));
    askStore.store.set({ ...INITIAL_ASK });
  });
  afterEach(() => {
    view.unmount();
    installBridge(undefined);
  });

  it.each([
    ['without steps it can’t be accepted', { ...plan, nodes: [], edges: [], steps: [] }, 'Nothing in Talvick does this yet.', true],
    ['a plan to review', plan, 'Tell me about downloads', false],
  ])('%s', (_what, p, title, disabled) => {
    const store = new PipelinesViewStore({ label: 'main', pipelineId: null });
    store.set({ registry, workflows: [item('w1')], currentId: 'w1', plan: { workflowId: 'w1', request: 'r', guided: false, stage: 'ready', plan: p, model: { model: 'm', paramsB: 4, fit: 'small', suggestion: null } } });
    view = render(createElement(PlanBox, { w: item('w1'), store }));
    expect(view.container.querySelector('h4')!.textContent).toBe(title);
    expect(view.container.textContent).toContain('Planned by m (4.0B) from “r”. A small model: check each step before using it.');
    const accept = [...view.container.querySelectorAll('button')].find((b) => b.textContent === 'Accept')!;
    expect(accept.disabled).toBe(disabled);
  });

  it.each([
    ['on this computer', { local: true, installed: true }, ['Start Ollama', 'Try again', 'Close'], null],
    ['on another computer', { local: false }, ['Try again', 'Close'], 'Talvick can’t start Ollama at http://10.0.0.2:11434: start it on that computer, or change the address in Ask’s Settings.'],
  ])('a failed plan tells how to reach Ollama %s once its status arrives', async (_where, where, buttons, line) => {
    let answer: (status: unknown) => void = () => {};
    installBridge(new FakeBridge({ ai_status: () => new Promise((resolve) => (answer = resolve)) }));
    const store = new PipelinesViewStore({ label: 'main', pipelineId: null });
    store.set({ registry, workflows: [item('w1')], currentId: 'w1', plan: { workflowId: 'w1', request: 'r', guided: false, stage: 'error', message: 'Ollama isn’t running.' } });
    view = render(createElement(PlanBox, { w: item('w1'), store }));
    const buttonLabels = () => [...view.container.querySelectorAll('.plan-buttons button')].map((b) => b.textContent);
    expect(view.container.querySelector('.error')!.textContent).toBe('Ollama isn’t running.');
    expect(buttonLabels()).toEqual(['Try again', 'Close']);
    expect(view.container.textContent).not.toContain('Searching the node list');
    answer({ reachable: false, baseUrl: 'http://10.0.0.2:11434', ...where });
    await flush(20);
    expect(buttonLabels()).toEqual(buttons);
    expect(view.container.textContent).toContain('Searching the node list still works without it');
    if (line) expect(view.container.textContent).toContain(line);
  });

  it.each([
    ['an unguided plan at work is cancelled', false, false, null],
    ['a guided one behind an open Ask is left to Ask', true, true, 'planning'],
  ])('Escape: %s', (_what, guided, askOpen, wanted) => {
    askStore.store.set({ ...INITIAL_ASK, open: askOpen });
    const store = new PipelinesViewStore({ label: 'main', pipelineId: null });
    store.set({ registry, workflows: [item('w1')], currentId: 'w1', plan: { workflowId: 'w1', request: 'r', guided, stage: 'planning' } });
    view = render(createElement(PlanBox, { w: item('w1'), store }));
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect(store.get().plan?.stage ?? null).toBe(wanted);
  });
});
