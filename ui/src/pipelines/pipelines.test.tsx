import { act } from 'react';
import { fitName } from './PipelineHeader';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApprovalsWindow, shownCards } from '../ApprovalsWindow';
import { PipelinesView } from '../PipelinesView';
import { GhostWindow } from '../DragGhost';
import type { ApprovalInfo, ApprovalsView, ConsoleLine, DecidedApproval, PipelineItem, Registry, RunRecord, RunSummary, StepLog, Workflow } from '../model';
import { node, registry as testRegistry, type } from '../model/test-catalog';
import { askStore, INITIAL_ASK } from '../localai/localAi';
import { ConsolePanelStore } from '../stores/console';
import { PipelinesViewStore } from '../stores/pipelines';
import { click, FakeBridge, installBridge, pipelineItem, render, type Rendered } from '../test-support';
import { outcomeText, costText } from './ApprovalCards';

let page: Rendered | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
  installBridge(undefined);
});

const registry: Registry = {
  ...testRegistry,
  types: [
    ...testRegistry.types,
    type({
      typeId: 'local.file.write',
      kind: 'action',
      name: 'Write a file',
      description: 'Writes text to a file.',
      inputs: [{ id: 'in', label: 'Input', dataType: 'any' }],
      outputs: [{ id: 'out', label: 'Output', dataType: 'any' }],
      configSchema: {
        type: 'object',
        properties: {
          text: { type: 'string', title: 'Text', format: 'textarea' },
          count: { type: 'integer', title: 'Copies' },
          secret: { type: 'string', format: 'hidden' },
          append: { type: 'boolean', title: 'Append' },
        },
        order: ['text', 'count', 'append'],
        required: ['text'],
      },
    }),
  ],
};

function item(id: string, name: string, nodes: Workflow['nodes'] = [], extra: Partial<PipelineItem> = {}): PipelineItem {
  return pipelineItem(id, { name, nodes, ...extra });
}

async function flush() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

function setValue(el: Element | null, value: string) {
  if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement)) throw new Error('no field');
  const proto = Object.getPrototypeOf(el) as object;
  const setter = Object.getOwnPropertyDescriptor(proto, 'value')?.set;
  act(() => {
    setter?.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  });
}

function buttonNamed(root: ParentNode, text: string): HTMLButtonElement {
  const b = [...root.querySelectorAll('button')].find((x) => x.textContent?.trim() === text);
  if (!b) throw new Error(`no button “${text}”`);
  return b;
}

interface Setup {
  list: PipelineItem[];
  commands?: Record<string, (args: Record<string, unknown>) => unknown>;
  pipelineId?: string | null;
}

async function open({ list, commands = {}, pipelineId = null }: Setup) {
  const bridge = new FakeBridge({
    pipelines_registry: () => registry,
    pipelines_list: () => list,
    pipelines_latest_runs: () => [],
    pipelines_approvals_prefs: () => ({ openInWindow: false, keep: 50 }),
    pipelines_console: () => [],
    pipelines_save: (a) => ({
      problems: [],
      missingAccess: [],
      needsOllama: null,
      nodeAccounts: {},
      enabled: (a.workflow as Workflow).enabled,
      updatedAt: 2,
      switchedOffForReview: false,
    }),
    ...commands,
  });
  installBridge(bridge);
  const store = new PipelinesViewStore({ label: pipelineId ? `pipeline-${pipelineId}` : 'main', pipelineId, frame: (r) => r() });
  const consoleStore = new ConsolePanelStore({ storage: null, windowHeight: () => 900 });
  page = render(<PipelinesView store={store} console={consoleStore} />);
  await flush();
  return { bridge, store, consoleStore, c: page.container };
}

const current = (store: PipelinesViewStore) => store.get().workflows.find((w) => w.id === store.get().currentId)!;

describe('pipelines list', () => {
  it('lists the pipelines with their trigger line, and searches only from three on', async () => {
    const two = [item('a', 'Clipboard saver', [node('t', 'local.clipboard.changed')]), item('b', 'Empty one')];
    const { c, store } = await open({ list: two });
    const names = [...c.querySelectorAll('.item-name')].map((e) => e.textContent);
    expect(names).toEqual(['Clipboard saver', 'Empty one']);
    expect(c.querySelectorAll('.item-meta')[0]?.textContent).toBe('When you copy text');
    expect(c.querySelectorAll('.item-meta')[1]?.textContent).toBe('No trigger yet');
    expect(c.querySelector('input[type="search"]')).toBeNull();
    expect(c.querySelector('[aria-label="Run Clipboard saver automatically"]')).not.toBeNull();
    click(c.querySelectorAll('.item-button')[1]!);
    expect(store.get().currentId).toBe('b');
    expect(c.querySelector('.pipeline-name')).toHaveProperty('value', 'Empty one');
  });

  it('filters by a step with three pipelines and says when nothing matches', async () => {
    const three = [item('a', 'One', [node('t', 'local.clipboard.changed')]), item('b', 'Two'), item('c', 'Three')];
    const { c } = await open({ list: three });
    const search = c.querySelector('input[type="search"]');
    expect(search?.getAttribute('placeholder')).toBe('Search pipelines and steps…');
    setValue(search, 'copy text');
    expect([...c.querySelectorAll('.item-name')].map((e) => e.textContent)).toEqual(['One']);
    expect(c.querySelector('.item-has')?.textContent).toBe('Has: When you copy text');
    setValue(search, 'zebra');
    expect(c.textContent).toContain('No pipeline has “zebra” in its name or steps.');
  });

  it('renaming in the header by typing makes one undo step', async () => {
    const { c, store } = await open({ list: [item('a', 'Name')] });
    const input = c.querySelector('.pipeline-name');
    for (const text of ['Name1', 'Name12', 'Name123']) setValue(input, text);
    expect(current(store).name).toBe('Name123');
    act(() => store.undo('a'));
    expect(current(store).name).toBe('Name');
    expect(store.canUndo('a')).toBe(false);
  });

  it.each([
    ['a short name stays', 'Daily report', 'Daily report', false],
    ['a long paste ends at its last whole word', `${'word '.repeat(23)}wordy tail`, `${'word '.repeat(23)}wordy`.trimEnd(), true],
    ['exactly the limit stays whole', 'x'.repeat(120), 'x'.repeat(120), false],
    ['one long word is cut at the limit', 'y'.repeat(130), 'y'.repeat(120), true],
  ])('fitName: %s', (_what, given, want, cut) => {
    expect(fitName(given)).toEqual({ name: want, cut });
  });

  it('a name pasted past the limit ends at a word and says so; typing on a full name adds nothing', async () => {
    const { c, store } = await open({ list: [item('a', 'Name')] });
    const input = c.querySelector('.pipeline-name');
    const long = `Send the weekly summary of every open ticket to the team channel and also email the managers about it every Monday at nine`;
    setValue(input, long);
    expect(current(store).name).toBe('Send the weekly summary of every open ticket to the team channel and also email the managers about it every Monday at');
    expect(c.querySelector('.pipeline-header .note')?.textContent).toBe('A name holds up to 120 characters; a longer one ends at the last whole word that fits.');
    const full = 'z'.repeat(120);
    setValue(input, full);
    setValue(input, `${full}q`);
    expect(current(store).name).toBe(full);
  });

  it('shows the deleted note in a pipeline window whose pipeline is gone', async () => {
    const { c } = await open({ list: [item('a', 'Other')], pipelineId: 'gone' });
    expect(c.textContent).toContain('This pipeline was deleted. You can close this window.');
    expect(c.querySelector('.pipelines-list')).toBeNull();
  });
});

describe('dragging a pipeline out of the list', () => {
  function pointer(el: Element, kind: string, x: number, y: number) {
    act(() => {
      el.dispatchEvent(new PointerEvent(kind, { bubbles: true, button: 0, pointerId: 1, clientX: x, clientY: y, screenX: x, screenY: y }));
    });
  }
  const copy = (c: HTMLElement) => c.querySelector('.list-ghost');
  const two = () => [item('a', 'Mail sorter'), item('b', 'Backups')];

  it('keeps drawing its own copy when the system has no ghost window', async () => {
    const { c, bridge } = await open({
      list: two(),
      commands: {
        pipelines_ghost_show: () => {
          throw 'Unsupported on this system.';
        },
        pipelines_ghost_move: () => null,
        pipelines_ghost_hide: () => null,
      },
    });
    const handle = c.querySelectorAll('.item-button')[0]!;
    pointer(handle, 'pointerdown', 20, 20);
    pointer(handle, 'pointermove', 40, 40);
    await flush();
    expect(bridge.calls.filter((x) => x.command === 'pipelines_ghost_show')).toHaveLength(1);
    expect(copy(c)?.querySelector('.item-name')?.textContent).toBe('Mail sorter');
    pointer(handle, 'pointermove', 60, 60);
    await flush();
    expect(copy(c)).not.toBeNull();
    pointer(handle, 'pointerup', 60, 60);
    expect(copy(c)).toBeNull();
  });

  it('leaves the drawing to the ghost window once the back end has shown it', async () => {
    const { c } = await open({
      list: two(),
      commands: { pipelines_ghost_show: () => null, pipelines_ghost_move: () => null, pipelines_ghost_hide: () => null },
    });
    const handle = c.querySelectorAll('.item-button')[0]!;
    pointer(handle, 'pointerdown', 20, 20);
    pointer(handle, 'pointermove', 40, 40);
    expect(copy(c)).not.toBeNull();
    await flush();
    expect(copy(c)).toBeNull();
    pointer(handle, 'pointerup', 40, 40);
  });

  it('does not let a late answer for one drag hide the copy of the next', async () => {
    let answerFirst: (v: null) => void = () => {};
    let shows = 0;
    const { c } = await open({
      list: two(),
      commands: {
        pipelines_ghost_show: () => {
          shows += 1;
          if (shows === 1) return new Promise<null>((resolve) => (answerFirst = resolve));
          throw 'Unsupported on this system.';
        },
        pipelines_ghost_move: () => null,
        pipelines_ghost_hide: () => null,
      },
    });
    const first = c.querySelectorAll('.item-button')[0]!;
    pointer(first, 'pointerdown', 20, 20);
    pointer(first, 'pointermove', 40, 40);
    pointer(first, 'pointerup', 40, 40);
    // Letting go inside moved it; the other pipeline is found by its name.
    const second = [...c.querySelectorAll('.item-button')].find((b) => b.querySelector('.item-name')?.textContent === 'Backups')!;
    pointer(second, 'pointerdown', 20, 80);
    pointer(second, 'pointermove', 40, 100);
    await flush();
    answerFirst(null);
    await flush();
    expect(shows).toBe(2);
    expect(copy(c)?.querySelector('.item-name')?.textContent).toBe('Backups');
    pointer(second, 'pointerup', 40, 100);
  });
});

describe('step picker', () => {
  it('adds a step from a search and selects it', async () => {
    const { c, store } = await open({ list: [item('a', 'P')] });
    click(buttonNamed(c, '+ Add node'));
    const dialog = c.querySelector('[role="dialog"][aria-label="Pick a node"]');
    expect(dialog).not.toBeNull();
    setValue(dialog!.querySelector('input'), 'notification');
    const entry = dialog!.querySelector('[data-type="local.notify.desktop"]');
    click(entry);
    const w = current(store);
    expect(w.nodes.map((n) => n.typeId)).toEqual(['local.notify.desktop']);
    expect(store.get().picker).toBeNull();
    expect(store.get().selectedNodeId).toBe(w.nodes[0]!.id);
    expect(c.querySelector('.react-flow .step .step-name')?.textContent).toBe('Show a notification');
    expect(c.querySelector('.node-settings h3')?.textContent).toContain('Show a notification');
  });

  it('wires the next step from an output port', async () => {
    const { c, store } = await open({ list: [item('a', 'P', [node('t', 'local.schedule.every')])] });
    act(() => store.setPicker({ stage: 'pick', at: { x: 0, y: 0 }, from: { nodeId: 't', port: 'out' } }));
    const dialog = c.querySelector('[role="dialog"]')!;
    expect(dialog.querySelector('h3')?.textContent).toBe('Next step after Every few minutes');
    click(dialog.querySelector('[data-category="logic"]'));
    click(dialog.querySelector('[data-type="logic.if"]'));
    const w = current(store);
    const added = w.nodes.find((n) => n.typeId === 'logic.if')!;
    expect(w.edges).toEqual([expect.objectContaining({ fromNode: 't', fromPort: 'out', toNode: added.id, toPort: 'in' })]);
  });

  it('opens on the top level with category folders and browses into one', async () => {
    const { c, store } = await open({ list: [item('a', 'P')] });
    act(() => store.setPicker({ stage: 'pick', at: { x: 0, y: 0 } }));
    const dialog = c.querySelector('[role="dialog"]')!;
    const folders = [...dialog.querySelectorAll('.picker-folder')].map((f) => f.getAttribute('data-category'));
    expect(folders).not.toContain('canvas');
    click(dialog.querySelector('[data-category="logic"]'));
    expect(dialog.querySelector('[data-type="logic.if"]')).not.toBeNull();
    click(buttonNamed(dialog, '‹ Back'));
    expect(dialog.querySelector('[data-category="logic"]')).not.toBeNull();
  });

  it('opens a folder at its top, however far the folder list was scrolled', async () => {
    const { c, store } = await open({ list: [item('a', 'P')] });
    act(() => store.setPicker({ stage: 'pick', at: { x: 0, y: 0 } }));
    const dialog = c.querySelector<HTMLElement>('[role="dialog"]')!;
    dialog.scrollTop = 300;
    click(dialog.querySelector('[data-category="logic"]'));
    expect(dialog.scrollTop).toBe(0);
  });

  it('"On this computer now" lists the running apps and adds the trigger the back end drafts', async () => {
    const { c, store, bridge } = await open({
      list: [item('a', 'P')],
      commands: {
        pipelines_running_apps: () => ['Firefox', 'Slack'],
        pipelines_machine_trigger: () => ({ typeId: 'local.clipboard.changed', config: { app: 'Firefox' }, name: 'When Firefox quits' }),
      },
    });
    act(() => store.setPicker({ stage: 'pick', at: { x: 10, y: 20 } }));
    const dialog = c.querySelector('[role="dialog"]')!;
    click(dialog.querySelector('[data-category="@now"]'));
    expect(dialog.textContent).toContain("Looking at what's running…");
    await flush();
    expect([...dialog.querySelectorAll('.running-app .entry-name')].map((e) => e.textContent)).toEqual(['Firefox', 'Slack']);
    click(dialog.querySelector('[aria-label="When Firefox quits"]'));
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_machine_trigger')?.args).toEqual({ target: { kind: 'appQuit', app: 'Firefox' } });
    expect(current(store).nodes).toEqual([expect.objectContaining({ typeId: 'local.clipboard.changed', config: expect.objectContaining({ app: 'Firefox' }) })]);
  });

  it('offers planning for two words but not one', async () => {
    const { c, store } = await open({ list: [item('a', 'P')] });
    act(() => store.setPicker({ stage: 'pick', at: { x: 0, y: 0 } }));
    const input = c.querySelector('[role="dialog"] input');
    setValue(input, 'zzz');
    expect(c.querySelector('.picker-plan')).toBeNull();
    expect(c.textContent).toContain('No node matches. Describe what you want in a few words to plan it with the local AI.');
    setValue(input, 'zzz yyy qqq');
    expect(c.querySelector('.picker-plan')?.textContent).toContain('“zzz yyy qqq” becomes a chain of steps to check and accept.');
    // A click plans it, as Enter does.
    const plan = vi.spyOn(store, 'startPlan').mockResolvedValue(undefined as never);
    click(c.querySelector('button.picker-plan'));
    expect(plan).toHaveBeenCalledWith('a', 'zzz yyy qqq');
  });
});

describe('node settings', () => {
  const fieldsIn = {
    before: {
      prefix: '',
      from: ['t'],
      names: ['When you copy text'],
      fields: [
        { name: 'subject', about: 'The subject line', kind: 'text' },
        { name: 'text', about: 'Text that mentions sub', kind: 'text' },
      ],
    },
  };

  it('draws the schema in order with field references, and edits write the settings', async () => {
    const nodes = [node('t', 'local.clipboard.changed'), node('w', 'local.file.write', 300, 0, { config: { text: 'Hi {{subjet}}' } })];
    const { c, store, bridge } = await open({ list: [item('a', 'P', nodes)], commands: { pipelines_fields_in: () => fieldsIn } });
    act(() => store.selectNode('w'));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 300));
    });
    await flush();
    const pane = c.querySelector('.node-settings')!;
    expect(bridge.calls.some((x) => x.command === 'pipelines_fields_in')).toBe(true);
    const labels = [...pane.querySelectorAll('.fields label')].map((l) => l.textContent?.trim());
    expect(labels).toEqual(['Text', 'Copies (optional)', 'Append']);
    expect(pane.querySelector('#pl-field-secret')).toBeNull();
    expect(pane.querySelector('.field-uses')?.textContent).toBe(
      "Uses {{subjet}}, which the step before it (When you copy text) doesn't hand on, so it will be empty. Did you mean {{subject}}?",
    );
    expect(pane.querySelector('.fields-you-can-use summary')?.textContent).toContain('Fields you can use');
    setValue(pane.querySelector('#pl-field-count'), '3');
    expect(current(store).nodes.find((n) => n.id === 'w')!.config.count).toBe(3);
    setValue(pane.querySelector('#pl-field-count'), '');
    expect('count' in current(store).nodes.find((n) => n.id === 'w')!.config).toBe(false);
    setValue(pane.querySelector('#pl-field-text'), 'Hi {{sub');
    await act(async () => {
      await new Promise((r) => setTimeout(r, 5));
    });
    const options = [...pane.querySelectorAll('.completion li code')].map((x) => x.textContent);
    expect(options[0]).toBe('subject');
    act(() => {
      pane.querySelector('.completion li')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    expect(current(store).nodes.find((n) => n.id === 'w')!.config.text).toBe('Hi {{subject}}');
  });

  it('Enter puts in a candidate after the list shrank under the active entry', async () => {
    const nodes = [node('t', 'local.clipboard.changed'), node('w', 'local.file.write', 300, 0)];
    const { c, store } = await open({ list: [item('a', 'P', nodes)], commands: { pipelines_fields_in: () => fieldsIn } });
    act(() => store.selectNode('w'));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 300));
    });
    await flush();
    const wait = () =>
      act(async () => {
        await new Promise((r) => setTimeout(r, 5));
      });
    const field = () => c.querySelector<HTMLTextAreaElement>('#pl-field-text')!;
    setValue(field(), '{{');
    await wait();
    const key = (k: string) =>
      act(() => {
        field().dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
      });
    key('ArrowDown');
    expect(c.querySelectorAll('.completion li')[1]?.getAttribute('aria-selected')).toBe('true');
    setValue(field(), '{{subj');
    await wait();
    expect(c.querySelectorAll('.completion li')).toHaveLength(1);
    key('Enter');
    expect(current(store).nodes.find((n) => n.id === 'w')!.config.text).toBe('{{subject}}');
  });

  it('fields only one source hands on are under "Only from one of them", one tab per source', async () => {
    const nodes = [node('t', 'local.clipboard.changed'), node('w', 'local.file.write', 300, 0)];
    const info = {
      before: {
        prefix: '',
        from: ['a', 'b'],
        names: ['Gmail', 'Slack'],
        fields: [{ name: 'text', about: 'The text' }],
        only: [
          { from: 'a', name: 'a', fields: [{ name: 'subject', about: 'The subject' }] },
          { from: 'b', name: 'b', fields: [{ name: 'channel', about: 'The channel' }] },
        ],
      },
    };
    const { c, store } = await open({ list: [item('a', 'P', nodes)], commands: { pipelines_fields_in: () => info } });
    act(() => store.selectNode('w'));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 300));
    });
    await flush();
    const only = c.querySelector('.only-from-one')!;
    expect([...only.querySelectorAll('[role="tab"]')].map((t) => t.textContent)).toEqual(['Gmail', 'Slack']);
    expect(only.textContent).toContain('These are empty when the run comes from another step.');
    expect([...only.querySelectorAll('.field-chip')].map((b) => b.textContent)).toEqual(['subject']);
    click(only.querySelectorAll('[role="tab"]')[1]!);
    expect([...only.querySelectorAll('.field-chip')].map((b) => b.textContent)).toEqual(['channel']);
    expect(c.querySelector('.fields-you-can-use summary .count')?.textContent).toBe('3');
  });

  it('tests the node and shows its output', async () => {
    const nodes = [node('w', 'local.file.write')];
    const { c, store, bridge } = await open({
      list: [item('a', 'P', nodes)],
      commands: {
        pipelines_fields_in: () => null,
        pipelines_sample_input: () => ({ source: 'example', input: { text: 'x' }, canSample: true, example: { text: 'x' } }),
        pipelines_test_node: () => ({ status: 'succeeded', output: { dryRun: true, wrote: 1 } }),
      },
    });
    act(() => store.selectNode('w'));
    click(buttonNamed(c, 'Test this node'));
    await flush();
    await flush();
    const panel = c.querySelector('.test-panel.open')!;
    expect(bridge.calls.map((x) => x.command)).toContain('pipelines_test_node');
    expect(panel.querySelector('.test-result p')?.textContent).toBe('ran · dry run, nothing was done');
    expect(panel.querySelector('.test-result pre')?.textContent).toContain('"wrote": 1');
    expect(buttonNamed(panel, 'Test again')).not.toBeNull();
    setValue(panel.querySelector('textarea'), '{');
    expect(panel.textContent).toContain('Not valid JSON: ');
    expect(buttonNamed(panel, 'Test again').disabled).toBe(true);
  });
});

describe('run history and console', () => {
  const run = (id: string, status: RunSummary['status'], startedAt: number): RunSummary => ({
    id,
    workflowId: 'a',
    triggerNodeId: 't',
    startedAt,
    finishedAt: startedAt + 1234,
    status,
    stepCount: 1,
    problem: status === 'failed' ? 'Copy: broke' : null,
  });

  it('live runs move the badges of the open pipeline’s steps and its line in the list, and no one else’s', async () => {
    const { c, store, bridge } = await open({
      list: [
        item('a', 'P', [node('t', 'local.schedule.every'), node('if', 'logic.if', 300), node('w', 'local.notify.desktop', 600)]),
        item('b', 'Q', [node('t', 'local.clipboard.changed')]),
      ],
    });
    const stop = store.subscribe();
    const step = (nodeId: string, status: StepLog['status'], error: string | null = null): StepLog => ({
      nodeId, typeId: '', name: nodeId, status, startedAt: 1, finishedAt: null, attempts: 1, input: null, output: null, error,
    });
    const badges = () =>
      Object.fromEntries(
        [...c.querySelectorAll('.react-flow__node')].map((n) => [n.getAttribute('data-id'), n.querySelector('.step-status')?.textContent ?? '']),
      );
    const metas = () => [...c.querySelectorAll('.item-meta')].map((m) => m.textContent);
    const deliver = (workflowId: string, status: RunRecord['status'], steps: StepLog[]) =>
      act(() => bridge.deliver('pipelines_run', { id: `${workflowId}1`, workflowId, triggerNodeId: 't', startedAt: 5, finishedAt: null, status, steps }));
    const before = metas();
    const timeline: [string, RunRecord['status'], StepLog[], Record<string, string>][] = [
      ['a', 'running', [step('t', 'succeeded')], { t: 'ran', if: '', w: '' }],
      ['a', 'running', [step('t', 'succeeded'), step('if', 'succeeded')], { t: 'ran', if: 'ran', w: '' }],
      ['a', 'running', [step('t', 'succeeded'), step('if', 'succeeded'), step('w', 'running')], { t: 'ran', if: 'ran', w: 'running' }],
      ['b', 'failed', [step('t', 'failed', 'nope')], { t: 'ran', if: 'ran', w: 'running' }],
      ['a', 'failed', [step('t', 'succeeded'), step('if', 'succeeded'), step('w', 'failed', 'broke')], { t: 'ran', if: 'ran', w: 'failed' }],
    ];
    for (const [workflowId, status, steps, shown] of timeline) {
      deliver(workflowId, status, steps);
      expect(badges(), `${workflowId} ${status}`).toEqual(shown);
    }
    expect(c.querySelector('[data-id="w"] .step-status')?.getAttribute('title')).toBe('Latest run: failed. broke');
    const after = metas();
    expect(after[0]).toMatch(/^Every .* · failed /);
    expect(after[1]).toMatch(/ · failed /);
    expect(before.every((m) => !m?.includes(' · '))).toBe(true);
    stop();
  });

  it('lists runs newest first, opens one into its steps and offers Run again only for interrupted runs', async () => {
    const record: RunRecord = {
      id: 'r2',
      workflowId: 'a',
      triggerNodeId: 't',
      startedAt: 2000,
      finishedAt: 3234,
      status: 'interrupted',
      steps: [
        { nodeId: 't', typeId: 'local.clipboard.changed', name: 'Copy', status: 'succeeded', startedAt: 2000, finishedAt: 2100, attempts: 1, input: null, output: { text: 'hi' } },
        { nodeId: 'x', typeId: 'logic.if', name: 'If', status: 'skipped', startedAt: 2100, finishedAt: null, attempts: 1, input: null, output: null },
      ],
    };
    const { c, store, bridge } = await open({
      list: [item('a', 'P', [node('t', 'local.clipboard.changed')])],
      commands: {
        pipelines_runs: () => [run('r2', 'interrupted', 2000), run('r1', 'failed', 1000)],
        pipelines_run: () => record,
        pipelines_undo_list: () => [],
        pipelines_run_again: () => null,
      },
    });
    click(buttonNamed(c, 'History'));
    await flush();
    const pane = c.querySelector('.run-history')!;
    const rows = [...pane.querySelectorAll('.run-row .status')].map((s) => s.textContent);
    expect(rows).toEqual(['Interrupted', 'Failed']);
    expect(pane.querySelectorAll('.run-row')[1]?.textContent).toContain('1.2 s');
    expect([...pane.querySelectorAll('button')].filter((b) => b.textContent === 'Run again')).toHaveLength(1);
    click(pane.querySelectorAll('.run-row')[0]!);
    await flush();
    const heads = [...pane.querySelectorAll('.step-head-button')] as HTMLButtonElement[];
    expect(heads.map((h) => h.disabled)).toEqual([false, true]);
    click(heads[0]!);
    expect(pane.querySelector('.step-details')?.textContent).toContain('"text": "hi"');
    click(buttonNamed(pane, 'Run again'));
    await flush();
    expect(bridge.calls.some((x) => x.command === 'pipelines_run_again' && x.args.runId === 'r2')).toBe(true);
    expect(pane.textContent).toContain('Started again; it’s the newest run.');
    expect(store.get().side).toBe('history');
  });

  it('says when a run’s step data couldn’t be kept, and shows that in place of the values', async () => {
    const note = { keptOut: 'The system keychain wasn’t available, so this wasn’t saved.' };
    const records: Record<string, RunRecord> = {
      lost: {
        id: 'lost', workflowId: 'a', triggerNodeId: 't', startedAt: 2000, finishedAt: 3234, status: 'succeeded',
        steps: [{ nodeId: 't', typeId: 'local.clipboard.changed', name: 'Copy', status: 'succeeded', startedAt: 2000, finishedAt: 2100, attempts: 1, input: note, output: note }],
      },
      kept: {
        id: 'kept', workflowId: 'a', triggerNodeId: 't', startedAt: 1000, finishedAt: 1100, status: 'succeeded',
        steps: [{ nodeId: 't', typeId: 'local.clipboard.changed', name: 'Copy', status: 'succeeded', startedAt: 1000, finishedAt: 1100, attempts: 1, input: null, output: { text: 'hi' } }],
      },
    };
    const { c } = await open({
      list: [item('a', 'P', [node('t', 'local.clipboard.changed')])],
      commands: {
        pipelines_runs: () => [run('lost', 'succeeded', 2000), run('kept', 'succeeded', 1000)],
        pipelines_run: (args) => records[String(args.id)],
        pipelines_undo_list: () => [],
      },
    });
    click(buttonNamed(c, 'History'));
    await flush();
    const pane = c.querySelector('.run-history')!;
    const said = 'The system keyring wasn’t available, so this run’s step data wasn’t kept.';
    for (const [row, lost] of [[0, true], [1, false]] as const) {
      click(pane.querySelectorAll('.run-row')[row]!);
      await flush();
      expect(pane.textContent?.includes(said), `run ${row}`).toBe(lost);
      click(pane.querySelector('.step-head-button')!);
      const details = pane.querySelector('.step-details')?.textContent ?? '';
      expect(details.includes('Not kept: the system keyring wasn’t available.'), `run ${row}`).toBe(lost);
      expect(details.includes('keptOut'), `run ${row}`).toBe(false);
    }
  });

  it('shows console lines, selects a range and copies it', async () => {
    const lines: ConsoleLine[] = [1, 2, 3].map((seq) => ({
      seq,
      workflowId: 'a',
      at: new Date(2024, 0, 1, 9, 5, seq, 7).getTime(),
      level: seq === 2 ? 'error' : 'info',
      text: `line ${seq}`,
    }));
    const { c, consoleStore, bridge } = await open({
      list: [item('a', 'P')],
      commands: { pipelines_console: () => lines, pipelines_console_copy: () => null },
    });
    act(() => consoleStore.setOpen(true));
    await flush();
    const pane = c.querySelector('.console')!;
    expect(pane.querySelector('.console-head')?.textContent).toContain('P · 1 errors');
    const rows = [...pane.querySelectorAll('.console-line')];
    expect(rows[0]?.querySelector('.at')?.textContent).toBe('09:05:01.007');
    expect(rows[0]?.querySelector('.level')?.textContent).toBe('INFO     ');
    click(rows[0]!);
    act(() => {
      rows[2]!.dispatchEvent(new MouseEvent('click', { bubbles: true, shiftKey: true }));
    });
    expect(pane.textContent).toContain('3 selected');
    click(buttonNamed(pane, 'Copy 3'));
    await flush();
    const copied = bridge.calls.find((x) => x.command === 'pipelines_console_copy');
    expect(String(copied?.args.text).split('\n')).toHaveLength(3);
    expect(pane.textContent).toContain('Copied 3 lines');
  });
});

describe('approvals', () => {
  const card: ApprovalInfo = {
    id: 'ap1',
    runId: 'r1',
    workflowId: 'a',
    workflowName: 'P',
    nodeId: 'n',
    title: 'Send this?',
    message: 'Check it first',
    data: { to: 'a@example.com', count: 2 },
    requestedAt: 1000,
    expiresAt: 2000,
  };

  it('decides a card in the editor pane, with edited fields typed back', async () => {
    const { c, store, bridge } = await open({
      list: [item('a', 'P')],
      commands: { pipelines_decide: () => null },
    });
    act(() => store.set({ approvals: [card] }));
    click(c.querySelector('.approvals-button'));
    const pane = c.querySelector('.approvals-pane')!;
    expect(pane.querySelector('h4')?.textContent).toBe('Send this?');
    const inputs = pane.querySelectorAll('.approval-card input');
    setValue(inputs[1]!, '5');
    click(buttonNamed(pane, 'Approve with edits'));
    await flush();
    const decided = bridge.calls.find((x) => x.command === 'pipelines_decide');
    expect(decided?.args).toEqual({ id: 'ap1', approve: true, data: { to: 'a@example.com', count: 5 } });
    expect(store.get().approvals).toEqual([]);
    expect(c.querySelector('.approvals-pane')?.textContent).toContain('Nothing is waiting.');
  });

  it('refuses invalid JSON without sending', async () => {
    const { c, store, bridge } = await open({ list: [item('a', 'P')], commands: { pipelines_decide: () => null } });
    act(() => store.set({ approvals: [card], side: 'approvals' }));
    const pane = c.querySelector('.approvals-pane')!;
    click(buttonNamed(pane, 'Edit as JSON'));
    setValue(pane.querySelector('textarea'), '{nope');
    click(buttonNamed(pane, 'Approve with edits'));
    await flush();
    expect(pane.textContent).toContain("That isn't valid JSON: ");
    expect(bridge.calls.some((x) => x.command === 'pipelines_decide')).toBe(false);
  });

  it('keeps the gear menu item as it was when saving the preferences fails', async () => {
    const { c } = await open({
      list: [item('a', 'P')],
      commands: {
        pipelines_approvals_set_prefs: () => {
          throw 'no';
        },
      },
    });
    click(c.querySelector('[aria-label="Approvals settings"]'));
    const check = c.querySelector('[role="menuitemcheckbox"]')!;
    expect(check.getAttribute('aria-checked')).toBe('false');
    click(check);
    await flush();
    click(c.querySelector('[aria-label="Approvals settings"]'));
    expect(c.querySelector('[role="menuitemcheckbox"]')?.getAttribute('aria-checked')).toBe('false');
  });

  const decided = (id: string, at: number, extra: Partial<DecidedApproval> = {}): DecidedApproval => ({
    ...card,
    id,
    outcome: 'approved',
    decidedAt: at,
    running: false,
    failed: false,
    ...extra,
  });

  it('shows every waiting card before the decided ones within keep', () => {
    const view: ApprovalsView = {
      waiting: Array.from({ length: 30 }, (_, i) => ({ ...card, id: `w${i}`, requestedAt: i })),
      decided: [decided('d1', 5), decided('d2', 6)],
      prefs: { openInWindow: false, keep: 25 },
    };
    const s = shownCards(view);
    expect(s.waiting).toHaveLength(30);
    expect(s.waiting[0]?.id).toBe('w29');
    expect(s.decided).toHaveLength(0);
    expect(s.hidden).toBe(2);
  });

  it('reads outcomes and cloud costs', () => {
    expect(outcomeText(decided('d', 1, { outcome: 'approvedWithEdits', failed: 'disk full' as never }))).toBe('Approved, then failed: disk full');
    expect(outcomeText(decided('d', 1, { outcome: 'rejected' }))).toBe('Rejected');
    expect(outcomeText(decided('d', 1, { running: true }))).toBe('Approved, running…');
    expect(costText(1234, 0.0042)).toBe(`~${(1234).toLocaleString()} tokens, about $0.0042 to send, plus the answer. `);
    expect(costText(10, 0.25)).toContain('about $0.25 to send');
    expect(costText(10, null)).toContain('paid by your plan');
  });

  it('lets an event that arrives before the first answer win in the approvals window', async () => {
    let answer: (v: ApprovalsView) => void = () => {};
    const bridge = new FakeBridge({
      pipelines_approvals_view: () => new Promise<ApprovalsView>((r) => (answer = r)),
      pipelines_decide: () => null,
    });
    installBridge(bridge);
    page = render(<ApprovalsWindow />);
    await flush();
    const fromEvent: ApprovalsView = { waiting: [card], decided: [], prefs: { openInWindow: true, keep: 50 } };
    await act(async () => {
      bridge.deliver('pipelines_approvals_view', fromEvent);
      await new Promise((r) => setTimeout(r, 30));
    });
    answer({ waiting: [], decided: [], prefs: { openInWindow: false, keep: 50 } });
    await flush();
    const c = page.container;
    expect(c.querySelector('h4')?.textContent).toBe('Send this?');
    click(buttonNamed(c, 'Reject'));
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_decide')?.args).toEqual({ id: 'ap1', approve: false, data: null });
  });

  it('asks about “the record” when one decided card can be cleared', async () => {
    const bridge = new FakeBridge({
      pipelines_approvals_view: () => ({ waiting: [], decided: [decided('d1', 5), decided('d2', 6, { running: true })], prefs: { openInWindow: false, keep: 50 } }),
    });
    installBridge(bridge);
    page = render(<ApprovalsWindow />);
    await flush();
    // The action sits beside the heading, not inside it, so it keeps the body's text size.
    expect(buttonNamed(page.container, 'Clear decided').closest('h1, h2, h3, h4')).toBeNull();
    expect([...page.container.querySelectorAll('h2')].map((h) => h.textContent)).toEqual(['Waiting', 'Decided']);
    click(buttonNamed(page.container, 'Clear decided'));
    expect(page.container.textContent).toContain('Clear the record?');
  });
});

describe('drag ghost window', () => {
  it('draws the item from the query and tells the back end it is ready', async () => {
    const bridge = new FakeBridge({ pipelines_ghost_ready: () => null });
    installBridge(bridge);
    page = render(<GhostWindow search="?ghost&name=Mail&meta=Every%20hour&on=1" />);
    expect(page.container.querySelector('.item-name')?.textContent).toBe('Mail');
    expect(page.container.querySelector('.switch.on')).not.toBeNull();
    await act(async () => {
      await new Promise((r) => setTimeout(r, 30));
    });
    expect(bridge.calls.map((x) => x.command)).toContain('pipelines_ghost_ready');
    await act(async () => bridge.deliver('pipelines_ghost_hint', true));
    expect(page.container.querySelector('.item-meta')?.textContent).toBe('Let go to open it in a new window');
  });
});

describe('switch-on review', () => {
  const notify = () => [item('a', 'Backup notice', [node('t', 'local.clipboard.changed')])];
  const lines = (oldToo: boolean) => [
    { class: 'localRead', text: 'Reads what you copy', keys: ['t'], new: !oldToo },
    { class: 'code', text: 'Runs your code', keys: ['custom:c'], new: true, code: ['// add one\nreturn input + 1;'] },
    { class: 'sendsOut', text: 'Shows desktop notifications', keys: ['n'], new: true },
  ];

  async function switchOn(oldToo: boolean, setEnabled: (a: Record<string, unknown>) => unknown = (a) => ({ ...notify()[0], enabled: a.enabled })) {
    const opened = await open({
      list: notify(),
      commands: { pipelines_permissions: () => lines(oldToo), pipelines_set_enabled: setEnabled, pipelines_watched_apps: () => [] },
    });
    const toggle = opened.c.querySelector('.pipeline-header input[role="switch"]')!;
    click(toggle);
    await flush();
    return { ...opened, sheet: () => document.querySelector('.review-sheet') };
  }

  it('opens on new lines, sorted by class, and switches on through "Switch on"', async () => {
    const { bridge, store, sheet } = await switchOn(false);
    const s = sheet()!;
    expect(s.getAttribute('aria-label')).toBe('Switch on Backup notice');
    expect(s.querySelector('h2')?.textContent).toBe('Switch on Backup notice?');
    expect(s.textContent).toContain("While it's on, this pipeline:");
    expect([...s.querySelectorAll('.permission-class')].map((e) => e.textContent)).toEqual(['Sends data out', 'Runs your code', 'Reads this computer']);
    // Every line is new: no marks.
    expect(s.querySelectorAll('.permission-new')).toHaveLength(0);
    expect(s.querySelector('.permission-code summary')?.textContent).toBe('Show code');
    expect(s.querySelector('.code-view .code-comment')?.textContent).toBe('// add one');
    expect(s.textContent).toContain("You'll be asked again only if an edit makes it do more or changes a custom step's code.");
    expect(bridge.calls.some((x) => x.command === 'pipelines_set_enabled')).toBe(false);
    click(buttonNamed(s, 'Switch on'));
    await flush();
    // The keys of the lines shown go back with the acceptance.
    expect(bridge.calls.find((x) => x.command === 'pipelines_set_enabled')?.args).toEqual({
      id: 'a',
      enabled: true,
      accept: true,
      reviewed: ['t', 'custom:c', 'n'],
    });
    expect(sheet()).toBeNull();
    expect(current(store).enabled).toBe(true);
  });

  it('marks the new lines when some were accepted before; "Not now" and Escape close it', async () => {
    const { bridge, sheet, store } = await switchOn(true);
    const s = sheet()!;
    expect(s.textContent).toContain("It now does something you haven't accepted before (marked New).");
    expect(s.querySelectorAll('.permission-new')).toHaveLength(2);
    // Enter must not accept new access: "Not now" has the focus.
    expect(document.activeElement).toBe(buttonNamed(s, 'Not now'));
    click(buttonNamed(s, 'Not now'));
    expect(sheet()).toBeNull();
    act(() => void store.setEnabled('a', true));
    await flush();
    expect(sheet()).not.toBeNull();
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect(sheet()).toBeNull();
    expect(bridge.calls.some((x) => x.command === 'pipelines_set_enabled')).toBe(false);
    expect(current(store).enabled).toBe(false);
  });

  it('a refusal closes the review and shows in the header', async () => {
    const { c, sheet } = await switchOn(false, () => {
      throw 'Add a trigger first.';
    });
    click(buttonNamed(sheet()!, 'Switch on'));
    await flush();
    expect(sheet()).toBeNull();
    expect(c.querySelector('.pipeline-header .error-line')?.textContent).toBe('Add a trigger first.');
  });
});

describe('export and import', () => {
  const preview = {
    file: { name: 'Backup notice', slots: [{ id: 's1', kind: 'account', provider: 'google', nodes: ['m'], steps: 2 }] },
    cleared: ['The folder of Watch a folder'],
    kept: [
      { node: 'n', key: 'title', step: 'Desktop notification', title: 'Title', value: 'Backup finished' },
      { node: 'n', key: 'body', step: 'Desktop notification', title: 'Text', value: 'All good' },
    ],
  };

  it('shows what the file leaves out and keeps, and saves with the unticked values cleared', async () => {
    const { c, bridge } = await open({
      list: [item('a', 'Backup notice')],
      commands: { pipelines_export_preview: () => preview, pipelines_export_save: () => '/home/me/Backup notice.json' },
    });
    click(buttonNamed(c, 'Export…'));
    await flush();
    const s = document.querySelector('.export-sheet')!;
    expect(s.querySelector('h2')?.textContent).toBe('Export “Backup notice”');
    expect([...s.querySelectorAll('.export-left-out li')].map((e) => e.textContent)).toEqual([
      'Google account (used by 2 steps): chosen when it’s opened',
      'The folder of Watch a folder',
      'Run history, and whether it’s switched on',
    ]);
    const boxes = s.querySelectorAll<HTMLInputElement>('.kept-value input');
    expect([...boxes].map((b) => b.checked)).toEqual([true, true]);
    click(boxes[1]!);
    expect(s.querySelector('.kept-value.unticked .value')?.textContent).toBe('All good');
    expect(s.textContent).toContain('Unticked values go back to their defaults in the file (your pipeline isn’t changed).');
    click(buttonNamed(s, 'Save…'));
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_export_save')?.args).toEqual({ workflowId: 'a', clear: [['n', 'body']] });
    expect(s.querySelector('.saved-to')?.textContent).toBe('Saved to /home/me/Backup notice.json');
    click(buttonNamed(s, 'Done'));
    expect(document.querySelector('.export-sheet')).toBeNull();
  });

  it('a cancelled save dialog leaves the sheet as it was', async () => {
    const { c } = await open({
      list: [item('a', 'Backup notice')],
      commands: { pipelines_export_preview: () => ({ ...preview, kept: [] }), pipelines_export_save: () => null },
    });
    click(buttonNamed(c, 'Export…'));
    await flush();
    const s = document.querySelector('.export-sheet')!;
    expect(s.textContent).toContain('No text settings.');
    click(buttonNamed(s, 'Save…'));
    await flush();
    expect(s.querySelector('.saved-to')).toBeNull();
    expect(buttonNamed(s, 'Cancel')).toBeTruthy();
  });

  it('imports a file as a draft whose slots are bound and finished into a pipeline', async () => {
    const draft = {
      id: 'd1',
      name: 'Shared backup',
      nodeCount: 2,
      notes: [],
      slots: [
        { id: 'acc', kind: 'account', provider: 'google', nodes: ['m'], steps: 1, desktop: true },
        { id: 'list', kind: 'emailList', listName: 'Family', nodes: ['m'], steps: 1 },
        { id: 'dir', kind: 'setting', key: 'folder', title: 'Folder', placeholder: '~/Backups', hint: 'Where the files are', nodes: ['w'], steps: 1 },
      ],
      graph: {
        nodes: [node('t', 'local.clipboard.changed', 5, 6)],
        edges: [],
      },
    };
    const finished = item('new', 'Shared backup', [node('t', 'local.clipboard.changed')]);
    const { c, bridge, store } = await open({
      list: [item('a', 'Backup notice')],
      commands: {
        pipelines_import_open: () => draft,
        pipelines_accounts: () => [],
        pipelines_providers: () => [],
        pipelines_web_credentials: () => [],
        pipelines_email_lists: () => [{ id: 'l1', name: 'family', note: '', createdAt: 1, updatedAt: 1, people: 1 }],
        pipelines_mcp_servers: () => [],
        pipelines_draft_finish: () => finished,
      },
    });
    click(buttonNamed(c, 'Import…'));
    await flush();
    const s = document.querySelector('.draft-sheet')!;
    expect(s.getAttribute('aria-label')).toBe('Set up Shared backup');
    expect(s.textContent).toContain("Choose what its steps use on this computer. It's added switched off; nothing runs until you turn it on.");
    const selects = s.querySelectorAll('select');
    expect([...selects[0]!.options].map((o) => o.textContent)).toEqual(['Choose…', 'Use a desktop notification instead', 'Choose later']);
    // The list named like the slot's, in other letter case, starts chosen.
    expect(selects[1]!.selectedOptions[0]?.textContent).toBe('family (1 person)');
    expect(s.textContent).toContain('Email list (was “Family”) · used by 1 step');
    setValue(selects[0]!, '\u0000desktop');
    setValue(s.querySelector('#draft-slot-dir'), '/home/me/Backups');
    click(buttonNamed(s, 'Add pipeline'));
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_draft_finish')?.args).toEqual({
      draftId: 'd1',
      bindings: { acc: { kind: 'desktop' }, list: { kind: 'emailList', id: 'l1' }, dir: { kind: 'value', id: '/home/me/Backups' } },
      into: null,
      positions: { t: { x: 5, y: 6 } },
    });
    expect(document.querySelector('.draft-sheet')).toBeNull();
    expect(store.get().currentId).toBe('new');
    expect(store.get().selectedNodeId).toBe('t');
  });

  it('offers to add what an empty slot needs, in the sheet, and chooses what was added', async () => {
    const draft = {
      id: 'd3',
      name: 'Weather post',
      nodeCount: 4,
      notes: [],
      slots: [
        { id: 'acc', kind: 'account', provider: 'google', nodes: ['g'], steps: 1 },
        { id: 'key', kind: 'webCredential', origin: 'https://api.weather.example', nodes: ['h'], steps: 1 },
        { id: 'list', kind: 'emailList', listName: 'Family', nodes: ['m'], steps: 1 },
        { id: 'mcp', kind: 'mcpServer', serverName: 'Files', tools: ['write_file'], nodes: ['t'], steps: 1 },
      ],
    };
    const google = {
      id: 'google', name: 'Google', baseScopes: [], loopbackPort: null, redirect: 'loopback', secretRequired: false, oauth: true,
      tokenSignIn: null, appTokens: null, botToken: null, aws: null, consoleUrl: '', permissionsUrl: '', clientHelp: '', mail: null,
      clientSource: 'builtin', ownClientId: null, ownClientProject: null, ownClientHasSecret: false, builtinAvailable: true,
    };
    const saved = { id: 'w1', label: 'Weather', origin: 'https://api.weather.example', kind: 'bearer', name: '', username: '', createdAt: 1, updatedAt: 1 };
    const { c, bridge } = await open({
      list: [item('a', 'Backup notice')],
      commands: {
        pipelines_import_open: () => draft,
        pipelines_accounts: () => [],
        pipelines_providers: () => [google],
        pipelines_web_credentials: () => [],
        pipelines_email_lists: () => [],
        pipelines_mcp_servers: () => [],
        pipelines_save_web_credential: () => saved,
      },
    });
    click(buttonNamed(c, 'Import…'));
    await flush();
    const s = document.querySelector('.draft-sheet')!;
    const adds = () => [...s.querySelectorAll('.slot-add')].map((b) => b.textContent);
    expect(adds()).toEqual(['Connect Google…', 'Add a credential…', 'Make an email list…', 'Add an MCP server…']);
    const opens: [string, (form: Element) => void][] = [
      ['Connect Google…', (f) => expect(buttonNamed(f, 'Add a Google account')).toBeTruthy()],
      ['Make an email list…', (f) => expect((f.querySelector('input') as HTMLInputElement).value).toBe('Family')],
      ['Add an MCP server…', (f) => expect(f.querySelector('[role="group"][aria-label="Add an MCP server"]')).not.toBeNull()],
    ];
    for (const [label, check] of opens) {
      click(buttonNamed(s, label));
      check(s.querySelector('.slot-add-form')!);
      click(buttonNamed(s, label));
      expect(s.querySelector('.slot-add-form')).toBeNull();
    }
    click(buttonNamed(s, 'Add a credential…'));
    const form = s.querySelector('.slot-add-form .credential-form')!;
    const inputs = form.querySelectorAll('input');
    expect(inputs[1]!.value).toBe('https://api.weather.example');
    setValue(inputs[inputs.length - 1]!, 'k');
    click(buttonNamed(form, 'Add credential'));
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_save_web_credential')?.args).toMatchObject({ id: null, credential: { url: 'https://api.weather.example', secret: 'k' } });
    expect(s.querySelector('.slot-add-form')).toBeNull();
    expect(adds()).toEqual(['Connect Google…', 'Make an email list…', 'Add an MCP server…']);
    expect(s.querySelector<HTMLSelectElement>('#draft-slot-key')!.selectedOptions[0]?.textContent).toBe('Weather (https://api.weather.example)');
  });

  it('Cancel discards the draft at the back end; a cancelled open dialog changes nothing', async () => {
    let answer: unknown = null;
    const { c, bridge, store } = await open({
      list: [item('a', 'Backup notice')],
      commands: {
        pipelines_import_open: () => answer,
        pipelines_draft_discard: () => null,
        pipelines_accounts: () => [],
        pipelines_providers: () => [],
        pipelines_web_credentials: () => [],
        pipelines_email_lists: () => [],
        pipelines_mcp_servers: () => [],
      },
    });
    click(buttonNamed(c, 'Import…'));
    await flush();
    expect(store.get().draft).toBeNull();
    expect(document.querySelector('.draft-sheet')).toBeNull();
    answer = { id: 'd2', name: 'Empty', nodeCount: 0, slots: [], notes: [] };
    click(buttonNamed(c, 'Import…'));
    await flush();
    expect(document.querySelector('.draft-sheet')?.textContent).toContain('Nothing to connect.');
    click(buttonNamed(document.querySelector('.draft-sheet')!, 'Cancel'));
    await flush();
    expect(document.querySelector('.draft-sheet')).toBeNull();
    expect(bridge.calls.find((x) => x.command === 'pipelines_draft_discard')?.args).toEqual({ draftId: 'd2' });
  });

  it('a refused file shows "Couldn’t import" in the header', async () => {
    const { c } = await open({
      list: [item('a', 'Backup notice')],
      commands: {
        pipelines_import_open: () => {
          throw 'That file isn’t a Talvick pipeline.';
        },
      },
    });
    click(buttonNamed(c, 'Import…'));
    await flush();
    expect(c.querySelector('.pipeline-header .error-line')?.textContent).toBe("Couldn't import: That file isn’t a Talvick pipeline.");
  });
});

describe('faults mended in the editor', () => {
  it('a route name keeps the focus while the user types', async () => {
    const routed = {
      ...registry,
      types: registry.types.map((t) =>
        t.typeId === 'ai.classify'
          ? { ...t, configSchema: { type: 'object', properties: { kind1: { type: 'string', format: 'route' }, kind2: { type: 'string', format: 'route' } } } }
          : t,
      ),
    } as Registry;
    const { c, store } = await open({
      list: [item('a', 'P', [node('s', 'ai.classify', 0, 0, { config: { kind1: 'Sup' } })])],
      commands: { pipelines_registry: () => routed, pipelines_fields_in: () => ({}) },
    });
    act(() => store.selectNode('s'));
    await flush();
    const name = c.querySelector<HTMLInputElement>('[aria-label="Route 1 name"]')!;
    act(() => name.focus());
    setValue(name, 'Supp');
    setValue(c.querySelector('[aria-label="Route 1 name"]'), 'Suppo');
    const after = c.querySelector<HTMLInputElement>('[aria-label="Route 1 name"]')!;
    expect(after).toBe(name);
    expect(document.activeElement).toBe(name);
    expect(current(store).nodes[0]!.config.kind1).toBe('Suppo');
  });

  it('the link stage offers what a step can send through, and a choice links it', async () => {
    const nodes = [node('g', 'google.gmail', 0, 0), node('m', 'gmail.action.send', 300, 200)];
    const { c, store } = await open({ list: [item('a', 'P', nodes)] });
    act(() => store.setPicker({ stage: 'link', nodeId: 'm' }));
    const stage = c.querySelector('.link-stage')!;
    expect(stage.querySelector('h3')?.textContent).toBe('“Send email” sends through…');
    const entries = [...stage.querySelectorAll('.picker-entry')].map((e) => e.textContent);
    expect(entries[0]).toBe('GmailOn this canvas: no account linked yet');
    expect(entries.at(-1)).toContain('Add another Gmail with a new account');
    click(stage.querySelector('.picker-entry'));
    expect(store.get().picker).toBeNull();
    expect(current(store).edges).toEqual([expect.objectContaining({ fromNode: 'g', toNode: 'm', toPort: 'via' })]);
  });

  it('Alt+↓ while searching moves the pipeline that was shown, by its place in the whole list', async () => {
    const three = [item('a', 'Alpha'), item('b', 'Beta'), item('c', 'Gamma')];
    const { c, bridge } = await open({ list: three, commands: { pipelines_reorder: () => null } });
    setValue(c.querySelector('input[type="search"]'), 'Beta');
    const beta = c.querySelector('.item-button')!;
    act(() => {
      beta.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', altKey: true, bubbles: true }));
    });
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_reorder')?.args).toEqual({ ids: ['a', 'c', 'b'] });
  });

  it('a double click on Run now starts one run', async () => {
    let answer: () => void = () => {};
    const { c, bridge } = await open({
      list: [item('a', 'P')],
      commands: { pipelines_run_now: () => new Promise<void>((r) => (answer = r)) },
    });
    click(buttonNamed(c, 'Run now'));
    click(buttonNamed(c, 'Run now'));
    await flush();
    answer();
    await flush();
    expect(bridge.calls.filter((x) => x.command === 'pipelines_run_now')).toHaveLength(1);
  });

  it('Run now refused for the problems the header already names says them once', async () => {
    const problems = ['Add a trigger: a pipeline starts from one.'];
    const { c } = await open({
      list: [item('a', 'P', [], { problems })],
      commands: {
        pipelines_run_now: () => {
          throw problems.join(' ');
        },
      },
    });
    click(buttonNamed(c, 'Run now'));
    await flush();
    const said = [...c.querySelectorAll('.pipeline-header p')].filter((p) => p.textContent?.includes('Add a trigger'));
    expect(said.map((p) => [p.textContent, p.getAttribute('role')])).toEqual([['To turn it on: Add a trigger: a pipeline starts from one.', 'alert']]);
  });

  it('the header notes keep their height while the problems come and go', async () => {
    // Layout in this test page: each note is 20 px tall.
    const tall = vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('header-notes') ? 20 * this.querySelectorAll('p').length : 0;
    });
    try {
      const { c, store } = await open({ list: [item('a', 'P', [], { problems: ['Choose a folder.'] }), item('b', 'Q')] });
      const notes = () => c.querySelector('.pipeline-header .header-notes') as HTMLElement;
      expect(notes().style.minHeight).toBe('20px');
      act(() => store.set((s) => ({ workflows: s.workflows.map((w) => (w.id === 'a' ? { ...w, problems: [] } : w)) })));
      expect(c.querySelector('.pipeline-header .note.warn')).toBeNull();
      expect(notes().style.minHeight).toBe('20px');
      act(() => store.set({ currentId: 'b' }));
      expect(notes().style.minHeight).toBe('');
    } finally {
      tall.mockRestore();
    }
  });

  it('the header shows the name as the back end saved it', async () => {
    const { c, store } = await open({
      list: [item('a', 'P')],
      commands: {
        pipelines_save: () => ({ name: 'Untitled pipeline', problems: [], missingAccess: [], needsOllama: null, nodeAccounts: {}, enabled: false, updatedAt: 2, switchedOffForReview: false }),
      },
    });
    setValue(c.querySelector('.pipeline-name'), '');
    await act(async () => {
      await store.flushAutosave();
    });
    expect(c.querySelector<HTMLInputElement>('.pipeline-name')?.value).toBe('Untitled pipeline');
  });

  it('a feed button that fails says so', async () => {
    const { c, store } = await open({
      list: [item('a', 'P', [node('f', 'local.clipboard.changed')])],
      commands: {
        pipelines_feed_open: () => {
          throw 'That feed is gone.';
        },
      },
    });
    act(() => store.set({ feeds: [{ key: { kind: 'step', workflowId: 'a', nodeId: 'f' }, title: 'Clips', unseen: 2, total: 2 }] }));
    // The button takes a line of its own after the name and switch instead of squeezing the name.
    const row = c.querySelector('.feed-button')!.closest('li')!;
    expect([...row.children].map((e) => e.className)).toEqual(['item-button', expect.stringContaining('switch'), 'feed-buttons']);
    click(c.querySelector('.feed-button'));
    await flush();
    expect(c.querySelector('.pipeline-header .error-line')?.textContent).toBe('That feed is gone.');
  });
});

describe('sound and voice choosers', () => {
  const withSound = {
    ...registry,
    types: [
      ...registry.types,
      {
        ...registry.types[0]!,
        typeId: 'local.notify.sound',
        kind: 'action',
        name: 'Play a sound',
        configSchema: {
          type: 'object',
          properties: {
            sound: { type: 'string', title: 'Sound', format: 'sound', enum: ['chime', 'pop', 'system:Ping', 'system:Glass'], enumLabels: ['Chime', 'Pop', 'Ping (this computer)', 'Glass (this computer)'] },
            volume: { type: 'string', enum: ['quiet', 'normal', 'loud'] },
            voice: { type: 'string', title: 'Voice', format: 'voice' },
          },
          order: ['sound', 'volume', 'voice'],
        },
        defaultConfig: {},
      },
    ],
  } as Registry;

  async function pane(sounds: () => unknown, config: Record<string, unknown> = {}, voices: () => unknown = () => ({ supported: true, voices: [] })) {
    const opened = await open({
      list: [item('a', 'P', [node('s', 'local.notify.sound', 0, 0, { config: config as never })])],
      commands: {
        pipelines_registry: () => withSound,
        pipelines_fields_in: () => ({}),
        pipelines_sounds: sounds,
        pipelines_voices: voices,
        pipelines_play_sound: () => null,
        pipelines_voice_preview: () => null,
      },
    });
    act(() => opened.store.selectNode('s'));
    await flush();
    return opened;
  }
  const options = (c: HTMLElement, id: string) => [...c.querySelectorAll<HTMLOptionElement>(`#${id} option`)].map((o) => o.textContent);

  const openSounds = (c: HTMLElement) => {
    const toggle = c.querySelector('#pl-field-sound')!;
    act(() => {
      toggle.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
    });
    return c.querySelector<HTMLElement>('.sound-list')!;
  };
  const soundNames = (list: HTMLElement) => [...list.querySelectorAll('[role="option"] .sound-label')].map((o) => o.textContent);

  it('without the computer’s list lists only Talvick’s sounds, and an empty setting reads "chime"', async () => {
    const { c } = await pane(() => {
      throw 'Sounds are unavailable.';
    });
    expect(c.querySelector('#pl-field-sound')?.textContent).toBe('Chime ▾');
    const list = openSounds(c);
    expect(soundNames(list)).toEqual(['Chime', 'Pop']);
    expect(list.querySelector('[aria-selected="true"] .sound-label')?.textContent).toBe('Chime');
    expect(c.textContent).not.toContain('muted in Settings');
  });

  it('groups this computer’s sounds, marks one it lacks, says when muted, and listens at the step’s volume', async () => {
    const listing = { muted: true, supported: true, talvick: [{ id: 'chime', label: 'Chime' }], system: [{ id: 'system:bell', label: 'Bell' }] };
    const { c, bridge, store } = await pane(() => listing, { sound: 'system:Glass', volume: 'loud' });
    expect(c.querySelector('#pl-field-sound')?.textContent).toBe('Glass (not on this computer) ▾');
    expect(c.textContent).toContain('Glass isn’t a sound on this computer; this step will fail until you pick another.');
    expect(c.textContent).toContain('Talvick’s sounds are muted in Settings → Sounds: runs skip this step. Listen still plays.');
    click(c.querySelector('[aria-label="Listen to Glass"]'));
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_play_sound')?.args).toEqual({ sound: 'system:Glass', volume: 'loud' });
    const list = openSounds(c);
    expect([...list.querySelectorAll('.group')].map((g) => g.textContent)).toEqual(['Talvick', 'This computer']);
    expect(soundNames(list)).toEqual(['Chime', 'Bell']);
    // Arrow Down stops at the end; Space plays the active one; Enter chooses it.
    const key = (k: string) =>
      act(() => {
        list.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
      });
    key('ArrowDown');
    key('ArrowDown');
    key(' ');
    await flush();
    expect(bridge.calls.filter((x) => x.command === 'pipelines_play_sound').at(-1)?.args).toEqual({ sound: 'system:bell', volume: 'loud' });
    key('Enter');
    expect(current(store).nodes[0]!.config.sound).toBe('system:bell');
    expect(c.querySelector('.sound-list')).toBeNull();
    expect(document.activeElement).toBe(c.querySelector('#pl-field-sound'));
  });

  it('a voice of another computer is listed as not installed and cannot be heard', async () => {
    const { c } = await pane(
      () => ({ muted: false, supported: true, talvick: [], system: [] }),
      { voice: 'Samantha' },
      () => ({ supported: true, voices: [{ name: 'en-us', language: 'en-US' }, { name: 'de', language: 'de' }] }),
    );
    const opts = options(c, 'pl-field-voice');
    expect(opts.slice(0, 2)).toEqual(['System voice', 'Samantha (not installed)']);
    expect(buttonNamed(c, 'Hear it').disabled).toBe(true);
    expect(c.textContent).toContain('Samantha isn’t installed on this computer; Talk will fail until you pick another voice.');
  });
});

describe('settings loaded from a service', () => {
  const withChoices = {
    ...registry,
    types: [
      ...registry.types,
      {
        ...registry.types[0]!,
        typeId: 'notion.page.add',
        kind: 'action',
        name: 'Add a page',
        configSchema: {
          type: 'object',
          properties: {
            database: { type: 'string', title: 'Database', description: 'Where the page goes.', 'x-choices': { source: 'notion', what: 'databases', all: 'Every database' } },
            property: { type: 'string', title: 'Title property', 'x-choices': { source: 'notion', what: 'properties', after: ['database'], kind: 'title' } },
            labels: { type: 'array', title: 'Labels', 'x-choices': { source: 'notion', what: 'labels', account: false } },
          },
          order: ['database', 'property', 'labels'],
        },
        defaultConfig: {},
      },
      {
        ...registry.types[0]!,
        typeId: 'local.connections.new',
        kind: 'trigger',
        name: 'New connection',
        configSchema: { type: 'object', properties: {} },
        defaultConfig: {},
      },
    ],
  } as Registry;

  type Options = (args: Record<string, unknown>) => unknown;
  async function pane(options: Options, config: Record<string, unknown>, account: string | null = 'acc1', extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
    const opened = await open({
      list: [item('a', 'P', [node('s', 'notion.page.add', 0, 0, { config: config as never }), node('t', 'local.connections.new', 0, 200)], account ? { nodeAccounts: { s: account } } : {})],
      commands: { pipelines_registry: () => withChoices, pipelines_fields_in: () => ({}), pipelines_cloud_options: options, ...extra },
    });
    act(() => opened.store.selectNode('s'));
    await flush();
    return opened;
  }
  const options = (c: HTMLElement, id: string) => [...c.querySelectorAll<HTMLOptionElement>(`#${id} option`)].map((o) => o.textContent);
  const databases = [
    { id: 'd1', name: 'Tasks', detail: 'Team space' },
    { id: 'd2', name: 'Notes' },
  ];

  it('asks for each list with its account and the settings it depends on, and waits for what is missing', async () => {
    const { c, bridge } = await pane((a) => (a.what === 'databases' ? databases : a.what === 'labels' ? [{ id: 'l1', name: 'Urgent' }] : []), {});
    const asks = bridge.calls.filter((x) => x.command === 'pipelines_cloud_options').map((x) => x.args);
    expect(asks).toContainEqual({ source: 'notion', accountId: 'acc1', what: 'databases', parent: {}, refresh: false });
    // A list that needs no account is asked without one.
    expect(asks).toContainEqual({ source: 'notion', accountId: null, what: 'labels', parent: {}, refresh: false });
    expect(asks.some((a) => a.what === 'properties')).toBe(false);
    expect(c.textContent).toContain('Choose the database first.');
    expect(options(c, 'pl-field-database')).toEqual(['Choose…', 'Every database', 'Tasks (Team space)', 'Notes']);
    expect(c.querySelector('#pl-field-database')?.parentElement?.querySelector('button')?.title).toBe('Read the database list again');
    expect(c.textContent).toContain('Where the page goes.');
  });

  it('choosing writes the name beside the value and empties what depended on it in one undo step', async () => {
    const { c, bridge, store } = await pane(
      (a) => (a.what === 'databases' ? databases : a.what === 'properties' ? [{ id: 'p1', name: 'Name' }] : []),
      { database: 'd1', databaseName: 'Tasks', property: 'p9', propertyName: 'Old' },
    );
    expect(bridge.calls.filter((x) => x.command === 'pipelines_cloud_options').map((x) => x.args)).toContainEqual({
      source: 'notion',
      accountId: 'acc1',
      what: 'properties',
      parent: { database: 'd1', kind: 'title' },
      refresh: false,
    });
    // The stored property is gone from the list: still shown, by its saved name.
    expect(options(c, 'pl-field-property')).toEqual(['Choose…', 'Old (no longer there)', 'Name']);
    expect(c.textContent).toContain('“Old” isn’t there any more. Choose another, or Refresh if it was just made.');
    setValue(c.querySelector('#pl-field-database'), 'd2');
    await flush();
    const config = current(store).nodes.find((n) => n.id === 's')!.config;
    expect(config).toMatchObject({ database: 'd2', databaseName: 'Notes', property: '', propertyName: '' });
    act(() => store.undo(current(store).id));
    expect(current(store).nodes.find((n) => n.id === 's')!.config).toMatchObject({ database: 'd1', property: 'p9', propertyName: 'Old' });
  });

  it('the catch-all entry, Refresh, an empty list, a failure and the multiple choice', async () => {
    let answer: unknown = databases;
    const { c, bridge, store } = await pane(
      (a) => {
        if (a.what === 'labels') return [{ id: 'l1', name: 'Urgent' }];
        if (a.what === 'properties') throw 'Notion didn’t answer.';
        return answer;
      },
      { database: '*', databaseName: 'Every database', labels: 'l7' },
    );
    expect(c.textContent).toContain('Covers all 2 there now, and any added later.');
    expect(c.textContent).not.toContain('isn’t there any more');
    expect(c.textContent).toContain('Notion didn’t answer.');
    // A stored single text counts as a list of one; what the list lacks stays tickable.
    const boxes = () => [...c.querySelectorAll<HTMLLabelElement>('#pl-field-labels label')].map((l) => [l.textContent?.trim(), l.querySelector('input')!.checked]);
    expect(boxes()).toEqual([
      ['Urgent', false],
      ['l7 (no longer there)', true],
    ]);
    click(c.querySelector('#pl-field-labels input'));
    expect(current(store).nodes.find((n) => n.id === 's')!.config.labels).toEqual(['l7', 'l1']);
    expect(current(store).nodes.find((n) => n.id === 's')!.config).not.toHaveProperty('labelsName');

    answer = [{ id: 'd1', name: 'Tasks' }];
    click(c.querySelector('#pl-field-database')!.parentElement!.querySelector('button'));
    await flush();
    expect(bridge.calls.filter((x) => x.command === 'pipelines_cloud_options' && x.args.what === 'databases').map((x) => x.args.refresh)).toEqual([false, true]);
    // With one option the catch-all is not offered, but a stored "*" is never called missing.
    expect(options(c, 'pl-field-database')).toEqual(['Choose…', 'Tasks']);
    expect(c.textContent).toContain('Covers the one there now, and any added later.');

    answer = [];
    click(c.querySelector('#pl-field-database')!.parentElement!.querySelector('button'));
    await flush();
    expect(c.textContent).toContain('Nothing to choose here yet.');
  });

  it('without an account, or with one signed out since, nothing is asked', async () => {
    const none = await pane(() => databases, {}, null);
    expect(none.c.textContent).toContain('Connect this step to its account first.');
    expect(none.bridge.calls.some((x) => x.command === 'pipelines_cloud_options' && x.args.what === 'databases')).toBe(false);
    page?.unmount();
    page = null;

    const gone = await pane(() => databases, {}, 'acc-old');
    act(() => gone.store.set({ providers: [{ id: 'notion' } as never], accounts: [] }));
    await flush();
    expect(gone.c.textContent).toContain('The account this step used was signed out. Choose another on its account box.');
  });

  it('the new-connection trigger shows the helper note only while the helper could be installed and isn’t running', async () => {
    let state = 'notInstalled';
    let fail = true;
    const { c, bridge, store } = await pane(() => [], {}, 'acc1', {
      net_helper_status: () => ({ applicable: true, available: true, state }),
      install_net_helper: () => {
        if (fail) throw 'The administrator prompt was declined, so nothing changed.';
        state = 'running';
        return null;
      },
    });
    act(() => store.selectNode('t'));
    await flush();
    expect(c.textContent).toContain('TCP only without the network helper. Without it, Linux tells Talvick');
    click(buttonNamed(c, 'Install helper…'));
    await flush();
    expect(c.textContent).toContain('The administrator prompt was declined, so nothing changed.');
    fail = false;
    click(buttonNamed(c, 'Install helper…'));
    await flush();
    expect(bridge.calls.filter((x) => x.command === 'net_helper_status').length).toBe(3);
    expect(c.textContent).not.toContain('TCP only without the network helper.');
  });

  it('the helper note is left out where the helper doesn’t apply or its status can’t be read', async () => {
    for (const status of [() => ({ applicable: false, available: true, state: 'notInstalled' }), () => ({ applicable: true, available: false, state: 'stopped' }), () => {
      throw 'Command net_helper_status not allowed by ACL';
    }]) {
      const { c, store } = await pane(() => [], {}, 'acc1', { net_helper_status: status });
      act(() => store.selectNode('t'));
      await flush();
      expect(c.querySelector('.helper-note')).toBeNull();
      page?.unmount();
      page = null;
    }
  });
});

describe('check-cost note', () => {
  it('follows the schedule typed into the step, and is left out while it is not a positive number', async () => {
    const polling = {
      ...registry,
      types: [
        ...registry.types,
        {
          ...registry.types[0]!,
          typeId: 'x.mail.poll',
          kind: 'trigger',
          name: 'New email',
          pollCost: { service: 'Gmail', unit: 'quota units', perCheck: 5, perItem: 0, item: '', perFile: false, freePerDay: 1_000_000_000, estimate: false, perMinute: false },
          configSchema: { type: 'object', properties: { every: { type: 'number', title: 'Every (minutes)' } } },
          defaultConfig: { every: 15 },
        },
      ],
    } as Registry;
    const { c, store } = await open({
      list: [item('a', 'P', [node('t', 'x.mail.poll', 0, 0)])],
      commands: { pipelines_registry: () => polling, pipelines_fields_in: () => ({}) },
    });
    act(() => store.selectNode('t'));
    await flush();
    expect(c.querySelector('.check-cost')?.textContent).toContain('About 96 checks a day, using 480 Gmail quota units');
    setValue(c.querySelector('#pl-field-every'), '60');
    expect(c.querySelector('.check-cost')?.textContent).toContain('About 24 checks a day');
    setValue(c.querySelector('#pl-field-every'), '0');
    expect(c.querySelector('.check-cost')).toBeNull();
  });
});

describe('site discovery', () => {
  const withWebTypes: Registry = {
    ...registry,
    types: [
      ...registry.types,
      type({ typeId: 'web.feed.new_item', kind: 'trigger', category: 'websites', name: 'New item in a feed', defaultConfig: { url: '' } }),
      type({ typeId: 'web.page.changed', kind: 'trigger', category: 'websites', name: 'Page changed', defaultConfig: { url: '' } }),
    ],
  };
  const proposal = (id: string, typeId: string, over: Record<string, unknown> = {}) => ({
    id,
    typeId,
    label: id,
    detail: `https://weather.example/${id}`,
    config: { url: `https://weather.example/${id}` },
    read: true,
    credential: null,
    unsupportedAuth: false,
    deprecated: false,
    ...over,
  });
  const report = (over: Record<string, unknown> = {}) => ({
    site: 'https://weather.example',
    title: 'Garden Weather',
    robots: 'rules found',
    summary: null,
    feeds: [{ url: 'https://weather.example/feed.xml' }],
    specs: [{ url: 'https://weather.example/openapi.json', otherHost: true, spec: { title: 'Weather', apiVersion: '2', operations: new Array(30).fill({}), more: true, servers: ['https://api.elsewhere.example'] } }],
    mcp: [],
    docs: [{ title: '', url: 'https://weather.example/docs/' }],
    proposals: [
      proposal('feed-0', 'web.feed.new_item'),
      proposal('watch', 'web.page.changed'),
      ...Array.from({ length: 30 }, (_, i) =>
        proposal(`op-${i}`, 'web.http.request', {
          label: `GET /forecast/${i}`,
          read: i !== 1,
          unsupportedAuth: i === 2,
          credential: i === 4 ? { origin: 'https://api.weather.example', kind: 'header', name: 'X-Key' } : null,
        }),
      ),
    ],
    recommended: [],
    requests: 20,
    stoppedEarly: true,
    checks: [
      { url: 'https://weather.example/robots.txt', outcome: 'found', note: '' },
      { url: 'https://weather.example/llms.txt', outcome: 'missing', note: 'The site answered 404.' },
    ],
    ...over,
  });
  const openDiscovery = async (commands: Setup['commands']) => {
    const opened = await open({ list: [item('a', 'P')], commands: { pipelines_registry: () => withWebTypes, ...commands } });
    act(() => opened.store.setPicker({ stage: 'pick', at: { x: 40, y: 80 } }));
    click(opened.c.querySelector('[data-category="websites"]'));
    click(opened.c.querySelector('[data-discover]'));
    const dialog = opened.c.querySelector('[role="dialog"][aria-label="Discover a site"]')!;
    expect(dialog).not.toBeNull();
    return { ...opened, dialog };
  };
  const rows = (root: Element) => [...root.querySelectorAll('.proposal-row')];
  const tickedIds = (root: Element) =>
    rows(root)
      .filter((r) => (r.querySelector('input') as HTMLInputElement).checked)
      .map((r) => r.getAttribute('data-proposal'));

  it('looks, ticks what is not a web request and then what the local AI suggests, and adds the ticked steps in one edit', async () => {
    const { c, store, bridge, dialog } = await openDiscovery({
      pipelines_discover_site: () => report(),
      pipelines_explain_discovery: () => report({ summary: 'A weather site with a feed and an API.', recommended: ['op-3', 'op-2'] }),
    });
    setValue(dialog.querySelector('input[aria-label="Website"]'), 'weather.example');
    click(buttonNamed(dialog, 'Look'));
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_discover_site')?.args).toEqual({ url: 'weather.example' });
    expect(dialog.textContent).toContain('Garden Weather · robots.txt: rules found');
    expect(dialog.textContent).toContain('A weather site with a feed and an API.');
    expect(dialog.textContent).toContain(
      'API: Weather 2 · 30 operations (more not read) · its address is on another host (https://api.elsewhere.example)',
    );
    expect(dialog.textContent).toContain('Developer pages: https://weather.example/docs/');
    expect(dialog.textContent).toContain('What Talvick looked at (20 requests, stopped at the limit)');
    // Feed and page watch first, then 12 of the 30 operations; the one needing an unsupported
    // sign-in can't be ticked even when the local AI suggests it.
    expect(rows(dialog).map((r) => r.getAttribute('data-proposal'))).toEqual(['feed-0', 'watch', ...Array.from({ length: 12 }, (_, i) => `op-${i}`)]);
    expect(tickedIds(dialog)).toEqual(['feed-0', 'watch', 'op-3']);
    const unsupported = dialog.querySelector('[data-proposal="op-2"]')!;
    expect((unsupported.querySelector('input') as HTMLInputElement).disabled).toBe(true);
    expect(unsupported.textContent).toContain('suggested · reads · needs a sign-in Talvick can’t do');
    expect(dialog.querySelector('[data-proposal="op-1"]')?.textContent).toContain('changes things, asks first');
    // The filter narrows all 30; clearing it and "Show all 30" lists them all.
    setValue(dialog.querySelector('input[placeholder="Filter 30 operations…"]'), '/forecast/2');
    expect(rows(dialog).map((r) => r.getAttribute('data-proposal'))).toEqual(['feed-0', 'watch', 'op-2', 'op-20', 'op-21', 'op-22', 'op-23', 'op-24', 'op-25', 'op-26', 'op-27', 'op-28', 'op-29']);
    setValue(dialog.querySelector('input[placeholder="Filter 30 operations…"]'), '');
    click(buttonNamed(dialog, 'Show all 30'));
    expect(rows(dialog)).toHaveLength(32);
    // Ticking op-4 asks for a key of its origin, with the form preset.
    click(dialog.querySelector('[data-proposal="op-4"] input'));
    expect(dialog.textContent).toContain('Some of these need a key for https://api.weather.example.');
    click(buttonNamed(dialog, 'Add a web credential'));
    const form = dialog.querySelector('.credential-form')!;
    const fields = [...form.querySelectorAll('input')].map((i) => (i as HTMLInputElement).value);
    expect(fields.slice(0, 3)).toEqual(['Garden Weather', 'https://api.weather.example', 'X-Key']);
    expect((form.querySelector('select') as HTMLSelectElement).value).toBe('header');
    click(buttonNamed(dialog, 'Add 4 nodes'));
    const w = current(store);
    expect(w.nodes.map((n) => [n.typeId, n.config.url])).toEqual([
      ['web.feed.new_item', 'https://weather.example/feed-0'],
      ['web.page.changed', 'https://weather.example/watch'],
      ['web.http.request', 'https://weather.example/op-3'],
      ['web.http.request', 'https://weather.example/op-4'],
    ]);
    expect(w.nodes[0]!.position).toEqual({ x: 40, y: 80 });
    expect(store.get().picker).toBeNull();
    expect(store.get().selectedNodeId).toBe(w.nodes[0]!.id);
    expect(c.querySelector('[aria-label="Discover a site"]')).toBeNull();
    act(() => store.undo('a'));
    expect(current(store).nodes).toHaveLength(0);
  });

  it('keeps the first report when the local AI fails, says why a look failed, and goes back to the palette', async () => {
    let fail = false;
    const { dialog, c } = await openDiscovery({
      pipelines_discover_site: () => {
        if (fail) throw new Error('Talvick couldn’t reach weather.example.');
        return report({
          feeds: [],
          specs: [],
          docs: [],
          proposals: [proposal('watch', 'web.page.changed'), proposal('later', 'web.not.in.this.version')],
        });
      },
      pipelines_explain_discovery: () => {
        throw new Error('The local AI isn’t running.');
      },
    });
    setValue(dialog.querySelector('input[aria-label="Website"]'), 'weather.example');
    click(buttonNamed(dialog, 'Look'));
    await flush();
    expect(dialog.textContent).toContain('No plain-words summary: The local AI isn’t running.');
    expect(dialog.textContent).toContain('Talvick found no feed or API description it can use here. You can still watch the page for changes.');
    // A proposal whose step type this version lacks can't be ticked.
    expect(tickedIds(dialog)).toEqual(['watch']);
    expect((dialog.querySelector('[data-proposal="later"] input') as HTMLInputElement).disabled).toBe(true);
    expect(buttonNamed(dialog, 'Add 1 node').disabled).toBe(false);
    fail = true;
    click(buttonNamed(dialog, 'Look'));
    await flush();
    expect(dialog.querySelector('.error-line')?.textContent).toBe('Talvick couldn’t reach weather.example.');
    expect(rows(dialog)).toHaveLength(0);
    click(buttonNamed(dialog, 'Back'));
    expect(c.querySelector('[aria-label="Discover a site"]')).toBeNull();
    expect(c.querySelector('[data-discover]')).not.toBeNull();
  });
});

describe('templates', () => {
  const gallery = [
    { id: 'high-cpu-notify', name: 'High CPU for 5 minutes → notify me', description: 'When the CPU is busy.', group: 'This computer', starter: true },
    { id: 'page-changed-notify', name: 'Page changed → notify me', description: 'Checks a page.', group: 'Websites and tools', starter: false },
    { id: 'memory-low-notify', name: 'Memory running low → notify me', description: 'When memory is low.', group: 'This computer', starter: true },
  ];
  const draft = { id: 'd1', name: 'High CPU for 5 minutes → notify me', nodeCount: 2, notes: [], slots: [] };
  const commands = {
    pipelines_templates: () => gallery,
    pipelines_template_draft: () => draft,
    pipelines_accounts: () => [],
    pipelines_mcp_servers: () => [],
  };
  const groupsOf = (root: ParentNode) =>
    [...root.querySelectorAll('.template-groups .picker-group')].map((g) => [
      g.querySelector('h4')?.textContent,
      ...[...g.querySelectorAll('.template-entry .entry-name')].map((e) => e.textContent),
    ]);

  it('the first page offers the starters and the grouped gallery, each drafting its template', async () => {
    const { c, bridge } = await open({ list: [], commands });
    await flush();
    const starters = [...c.querySelectorAll('.first-run .starter')];
    expect(starters.map((s) => s.querySelector('.entry-name')?.textContent)).toEqual([
      'High CPU for 5 minutes → notify me',
      'Memory running low → notify me',
    ]);
    expect(starters[0]?.textContent).toContain('When the CPU is busy.');
    click(buttonNamed(c, 'From a template'));
    // Groups in order of first appearance.
    expect(groupsOf(c)).toEqual([
      ['This computer', 'High CPU for 5 minutes → notify me', 'Memory running low → notify me'],
      ['Websites and tools', 'Page changed → notify me'],
    ]);
    click(starters[0]!);
    await flush();
    expect(bridge.calls.filter((x) => x.command === 'pipelines_templates')).toHaveLength(1);
    expect(bridge.calls.find((x) => x.command === 'pipelines_template_draft')?.args).toEqual({ template: 'high-cpu-notify' });
    expect(document.querySelector('.draft-sheet')?.getAttribute('aria-label')).toBe('Set up High CPU for 5 minutes → notify me');
  });

  it('the list toggles the gallery; a pick closes it and drafts a new pipeline', async () => {
    const { c, store, bridge } = await open({ list: [item('a', 'P', [node('t', 'local.clipboard.changed')])], commands });
    expect(c.querySelector('.pipelines-list .template-groups')).toBeNull();
    click(buttonNamed(c.querySelector('.pipelines-list')!, 'From a template'));
    await flush();
    click(c.querySelector('.pipelines-list [data-template="page-changed-notify"]'));
    await flush();
    expect(c.querySelector('.pipelines-list .template-groups')).toBeNull();
    expect(bridge.calls.find((x) => x.command === 'pipelines_template_draft')?.args).toEqual({ template: 'page-changed-notify' });
    expect(store.get().draft?.into).toBeNull();
  });

  it('the picker\'s "Templates" folder fills the empty pipeline being edited', async () => {
    const { c, store, bridge } = await open({ list: [item('a', 'P')], commands });
    act(() => store.setPicker({ stage: 'pick', at: { x: 0, y: 0 } }));
    const dialog = c.querySelector('[role="dialog"][aria-label="Pick a node"]')!;
    const folders = [...dialog.querySelectorAll('.picker-folder')].map((f) => f.getAttribute('data-category'));
    expect(folders.slice(0, 2)).toEqual(['@templates', '@now']);
    click(dialog.querySelector('[data-category="@templates"]'));
    await flush();
    expect(dialog.querySelector('.picker-path')?.textContent).toContain('Templates');
    expect(groupsOf(dialog)[0]?.[0]).toBe('This computer');
    click(dialog.querySelector('[data-template="memory-low-notify"]'));
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_template_draft')?.args).toEqual({ template: 'memory-low-notify' });
    expect(store.get().draft?.into).toBe('a');
    expect(store.get().picker).toBeNull();
  });

  it('a pipeline with steps gets the template as a new pipeline; a failed list shows on the error line', async () => {
    const { c, store } = await open({
      list: [item('a', 'P', [node('t', 'local.clipboard.changed')])],
      commands: { ...commands, pipelines_templates: () => Promise.reject('Pipelines are unavailable: disk full') },
    });
    act(() => store.setPicker({ stage: 'pick', at: { x: 0, y: 0 } }));
    click(c.querySelector('[data-category="@templates"]'));
    await flush();
    expect(c.querySelector('[role="dialog"]')?.textContent).toContain('No templates to show.');
    expect(store.get().error).toBe('Pipelines are unavailable: disk full');
  });

  it('"Describe what you want" and the list\'s "Create with AI" open the Ask panel\'s planner', async () => {
    const planner = () => ({ open: askStore.get().open, helper: askStore.get().helper, into: askStore.get().helperInto });
    try {
      const first = await open({ list: [], commands });
      askStore.store.set({ ...INITIAL_ASK });
      click(buttonNamed(first.c.querySelector('.first-run')!, 'Describe what you want'));
      expect(planner()).toEqual({ open: true, helper: true, into: null });
      page?.unmount();
      page = null;
      const listed = await open({ list: [item('a', 'P', [node('t', 'local.clipboard.changed')])], commands });
      // Asked about one pipeline before: the planner still makes a new one.
      askStore.store.set({ ...INITIAL_ASK, scope: 'a' });
      click(buttonNamed(listed.c.querySelector('.pipelines-list')!, 'Create with AI'));
      expect(planner()).toEqual({ open: true, helper: true, into: null });
    } finally {
      askStore.store.set({ ...INITIAL_ASK });
    }
  });
});

describe('Asana and channel choosers', () => {
  const withChoosers = {
    ...registry,
    types: [
      ...registry.types,
      {
        ...registry.types[0]!,
        typeId: 'asana.action.create_task',
        kind: 'action',
        name: 'Create a task',
        configSchema: {
          type: 'object',
          properties: {
            workspace: { type: 'string', title: 'Workspace', format: 'asanaWorkspace' },
            project: { type: 'string', title: 'Project', format: 'asanaProject' },
            section: { type: 'string', title: 'Section', format: 'asanaSection' },
            field: { type: 'string', title: 'Field', 'x-choices': { source: 'asana', what: 'fields', after: ['project'] } },
          },
          order: ['workspace', 'project', 'section', 'field'],
        },
        defaultConfig: { field: 'none' },
      },
      {
        ...registry.types[0]!,
        typeId: 'slack.action.post_in',
        kind: 'action',
        name: 'Post in Slack',
        configSchema: { type: 'object', properties: { channel: { type: 'string', title: 'Channel', format: 'slackChannel', 'x-required': true } }, order: ['channel'] },
        defaultConfig: {},
      },
      {
        ...registry.types[0]!,
        typeId: 'discord.trigger.message',
        kind: 'trigger',
        name: 'Discord message',
        configSchema: { type: 'object', properties: { channel: { type: 'string', title: 'Channel', format: 'discordChannel' } }, order: ['channel'] },
        defaultConfig: {},
      },
    ],
  } as Registry;

  async function pane(typeId: string, config: Record<string, unknown>, commands: Record<string, (args: Record<string, unknown>) => unknown>, account: string | null = 'acc1') {
    const opened = await open({
      list: [item('a', 'P', [node('s', typeId, 0, 0, { config: config as never })], account ? { nodeAccounts: { s: account } } : {})],
      commands: { pipelines_registry: () => withChoosers, pipelines_fields_in: () => ({}), pipelines_cloud_options: () => [], ...commands },
    });
    act(() => opened.store.selectNode('s'));
    await flush();
    return opened;
  }
  const optionsOf = (c: HTMLElement, id: string) => [...c.querySelectorAll<HTMLOptionElement>(`#${id} option`)].map((o) => o.textContent);
  const settingsOf = (store: PipelinesViewStore) => current(store).nodes[0]!.config as Record<string, unknown>;

  it('the only Asana workspace fills itself; a new project empties the section and what depends on the project', async () => {
    const asana = (a: Record<string, unknown>) =>
      a.what === 'workspaces' ? [{ gid: 'w1', name: 'Acme' }] : a.what === 'projects' ? [{ gid: 'p1', name: 'Launch' }, { gid: 'p2', name: 'Ops' }] : [{ gid: 's1', name: 'Doing' }];
    const { c, store, bridge } = await pane('asana.action.create_task', { project: 'p1', projectName: 'Launch', section: 's1', sectionName: 'Doing', field: 'f1', fieldName: 'Due' }, { pipelines_asana_options: asana });
    await flush();
    expect(settingsOf(store)).toMatchObject({ workspace: 'w1', workspaceName: 'Acme' });
    expect(bridge.calls.filter((x) => x.command === 'pipelines_asana_options').map((x) => x.args)).toContainEqual({ accountId: 'acc1', what: 'projects', parent: 'w1' });
    // Filling the workspace emptied the project and its section.
    expect(settingsOf(store)).toMatchObject({ project: '', projectName: '', section: '', sectionName: '' });
    expect(c.textContent).toContain('Choose a project first.');
    expect(optionsOf(c, 'pl-field-project')).toEqual(['Choose a project…', 'Launch', 'Ops']);
    setValue(c.querySelector('#pl-field-project'), 'p2');
    await flush();
    expect(settingsOf(store)).toMatchObject({ project: 'p2', projectName: 'Ops', section: '' });
    expect(optionsOf(c, 'pl-field-section')).toEqual(['No section', 'Doing']);
  });

  it('a stored Asana choice that is gone, the first hundred, a failure with Try again, and no account', async () => {
    let fail = true;
    const projects = (a: Record<string, unknown>) => {
      if (a.what === 'workspaces') return [{ gid: 'w1', name: 'Acme' }, { gid: 'w2', name: 'Home' }];
      if (fail) return Promise.reject('Asana didn’t answer.');
      return [{ gid: 'p1', name: 'Launch' }];
    };
    const { c } = await pane('asana.action.create_task', { workspace: 'w9', workspaceName: 'Old', project: 'p7', projectName: 'Gone' }, { pipelines_asana_options: projects });
    await flush();
    expect(optionsOf(c, 'pl-field-workspace')).toEqual(['Your only workspace, or choose…', 'Old (no longer there)', 'Acme', 'Home']);
    expect(c.textContent).toContain('“Old” isn’t in this account’s workspaces. Choose another.');
    expect(c.textContent).toContain('Asana didn’t answer.');
    fail = false;
    click(buttonNamed(c, 'Try again'));
    await flush();
    expect(c.textContent).toContain('“Gone” isn’t in this account’s projects. Choose another.');

    page?.unmount();
    const many = Array.from({ length: 100 }, (_, i) => ({ gid: `w${i}`, name: `W${i}` }));
    const { c: c2 } = await pane('asana.action.create_task', { workspace: 'elsewhere' }, { pipelines_asana_options: () => many });
    await flush();
    expect(c2.textContent).toContain('Showing the first 100.');
    expect(c2.textContent).not.toContain('no longer there');

    page?.unmount();
    const { c: c3 } = await pane('asana.action.create_task', {}, { pipelines_asana_options: () => [] }, null);
    expect(c3.textContent).toContain('Choose its account below first, or put it after an Asana trigger.');
  });

  it('Slack channels: private, not joined, a channel that is gone, a placeholder, Refresh', async () => {
    let reads = 0;
    const slack = () => {
      reads += 1;
      return [
        { id: 'C1', name: 'general', isMember: true, isPrivate: false },
        { id: 'C2', name: 'secret', isMember: true, isPrivate: true },
        { id: 'C3', name: 'news', isMember: false, isPrivate: false },
      ];
    };
    const { c, store } = await pane('slack.action.post_in', { channel: 'C9', channelName: 'old' }, { pipelines_slack_options: slack });
    await flush();
    expect(optionsOf(c, 'pl-field-channel')).toEqual(['Choose a channel…', '#old (no longer there)', '#general', '🔒 secret', '#news (invite the app first)']);
    expect(c.textContent).toContain('#old isn’t one this account can see. Choose another.');
    setValue(c.querySelector('#pl-field-channel'), 'C3');
    await flush();
    expect(settingsOf(store)).toMatchObject({ channel: 'C3', channelName: 'news' });
    expect(c.textContent).toContain('The Talvick app isn’t in #news yet. In Slack, type /invite @talvick there.');
    const refresh = c.querySelector<HTMLButtonElement>('button[title="Read the channels from Slack again"]')!;
    click(refresh);
    await flush();
    expect(reads).toBe(2);

    page?.unmount();
    const { c: c2 } = await pane('slack.action.post_in', { channel: '{{trigger.channel}}' }, { pipelines_slack_options: slack });
    await flush();
    expect(c2.textContent).not.toContain('isn’t one this account can see');
  });

  it('Discord channels name their server when there are several; no server and no account have their notes', async () => {
    const two = () => [
      { id: 'c1', name: 'general', guild: 'Home', guildId: 'g1' },
      { id: 'c2', name: 'general', guild: 'Work', guildId: 'g2' },
    ];
    const { c } = await pane('discord.trigger.message', {}, { pipelines_discord_options: two });
    await flush();
    expect(optionsOf(c, 'pl-field-channel')).toEqual(['Any channel', '#general (Home)', '#general (Work)']);

    page?.unmount();
    const { c: c2 } = await pane('discord.trigger.message', {}, { pipelines_discord_options: () => [] });
    await flush();
    expect(c2.textContent).toContain('The bot isn’t in any server yet. Use “Add the bot to a server” on its card in Accounts.');

    page?.unmount();
    const { c: c3 } = await pane('discord.trigger.message', {}, {}, null);
    expect(c3.textContent).toContain('Connect this trigger to a Discord bot’s messages first.');
  });
});
