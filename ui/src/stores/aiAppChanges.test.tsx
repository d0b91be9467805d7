import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { AiChangedBanner, AiChangeView } from '../aiapps/AiChangeView';
import { registry, node, edge } from '../model/test-catalog';
import type { PipelineItem } from '../model';
import { FakeBridge, click, flushAnswers, installBridge, pipelineItem, render, type Rendered } from '../test-support';
import type { AiChangeView as View } from './aiAppChanges';
import { PipelinesViewStore } from './pipelines';
import { PipelinesView } from '../PipelinesView';

const text = (r: Rendered) => (r.container.textContent ?? '').replace(/\s+/g, ' ');
const button = (r: Rendered, label: string) => [...r.container.querySelectorAll('button')].find((b) => b.textContent?.trim() === label) ?? null;

const typeId = registry.types.find((t) => t.kind === 'action')!.typeId;
const stored = (): PipelineItem =>
  pipelineItem('p1', { name: 'Backup', nodes: [node('a', typeId, 0, 0), node('b', typeId, 200, 0)], edges: [{ ...edge('a', 'out', 'b', 'in'), id: 'e1' }] });

const view = (): View => ({
  id: 'c1',
  client: 'Claude Code',
  workflowId: 'p1',
  pipeline: 'Backup',
  nodes: [
    { ...node('a', typeId, 0, 0), state: 'changed', changed: ['Folder'], details: ['Folder: ~/old → ~/new'] },
    { ...node('n', typeId, 400, 0), state: 'added', changed: [], details: [] },
    { ...node('b', typeId, 200, 140), state: 'removed', changed: [], details: [] },
  ],
  edges: [{ ...edge('a', 'out', 'n', 'in'), id: 'e2', state: 'added' }],
  lines: ['Changes “Copy files”: Folder', 'Adds “Tell me”'],
  hasCode: true,
});

describe('AI-app suggestions in the pipelines store', () => {
  let fake: FakeBridge;
  let list: PipelineItem[];
  let accepted: PipelineItem;
  let undo: () => PipelineItem;
  let shown: string[];
  let store: PipelinesViewStore;
  let rendered: Rendered | null = null;
  beforeEach(async () => {
    list = [stored(), pipelineItem('p2', { name: 'Other' })];
    accepted = { ...stored(), enabled: false, nodes: view().nodes.filter((n) => n.state !== 'removed').map(({ state: _s, changed: _c, details: _d, ...n }) => n) };
    undo = () => ({ ...stored(), enabled: false });
    shown = [];
    fake = new FakeBridge({
      pipelines_registry: () => registry,
      pipelines_list: () => structuredClone(list),
      pipelines_latest_runs: () => [],
      pipelines_watched_apps: () => [],
      pipelines_save: () => ({ ok: true }),
      ai_apps_open_proposal: (args) => {
        if (args.id === 'gone') throw "This suggestion isn't waiting any more.";
        return { id: 'd1', name: 'Tidy downloads', fromApp: 'Claude Code', graph: { nodes: [node('x', typeId, 0, 0)], edges: [], layout: false }, slots: [], notes: [] };
      },
      ai_apps_open_change: (args) => {
        if (args.id === 'stale') throw 'This pipeline changed in Talvick after the app read it, so the change no longer fits. Ask the app again.';
        return view();
      },
      ai_apps_accept_change: () => accepted,
      ai_apps_undo_change: () => undo(),
      ai_apps_close_change: () => null,
      ai_apps_dismiss_proposal: () => null,
      pipelines_draft_discard: () => null,
    });
    installBridge(fake);
    store = new PipelinesViewStore({ label: 'main', pipelineId: null });
    store.connectMainView({ get: () => ({ view: 'processes' }), subscribe: () => () => {}, setView: (v) => shown.push(v) });
    await store.load();
  });
  afterEach(() => {
    rendered?.unmount();
    rendered = null;
    installBridge(undefined);
  });

  it('opens a suggested pipeline as the draft, and says why it could not', async () => {
    expect(await store.openAiProposal('s1')).toBeNull();
    expect(shown).toEqual(['pipelines']);
    const draft = store.get().draft!;
    expect(draft.id).toBe('d1');
    expect(draft.fromApp).toBe('Claude Code');
    expect(draft.into).toBeNull();
    expect(await store.openAiProposal('gone')).toBe("This suggestion isn't waiting any more.");
    expect(store.get().draft?.id).toBe('d1');
  });

  it('shows a change, accepts it with one undo step, and undoes it at the back end', async () => {
    expect(await store.openAiChange('c1')).toBeNull();
    expect(store.get().currentId).toBe('p1');
    rendered = render(
      <>
        <AiChangedBanner w={store.get().workflows[0]!} store={store} />
        <AiChangeView w={store.get().workflows[0]!} store={store} />
      </>,
    );
    expect(text(rendered)).toContain('Suggested changes');
    expect(text(rendered)).toContain('Claude Code suggests changes to “Backup”');
    expect(text(rendered)).toContain('Changes “Copy files”: Folder');
    expect(text(rendered)).toContain('Folder: ~/old → ~/new');
    expect(text(rendered)).toContain('Added 1 · Removed 1 · Changed 1');
    expect(text(rendered)).toContain('Contains new code written by Claude Code. You see it before switching the pipeline on.');

    click(button(rendered, 'Accept'));
    await flushAnswers();
    expect(fake.calls.filter((c) => c.command === 'ai_apps_accept_change').map((c) => c.args)).toEqual([{ id: 'c1' }]);
    expect(store.get().change).toBeNull();
    expect(store.get().changed?.client).toBe('Claude Code');
    expect(store.get().workflows[0]!.nodes.map((n) => n.id)).toEqual(['a', 'n']);
    expect(text(rendered)).toContain("Changes from Claude Code saved. The pipeline is switched off; switch it on when you're ready.");
    expect(store.canUndo('p1')).toBe(true);

    // A refused undo keeps the banner with the back end's sentence.
    undo = () => {
      throw 'The pipeline was edited after the change was accepted; undo those edits first.';
    };
    click(button(rendered, 'Undo'));
    await flushAnswers();
    expect(text(rendered)).toContain('The pipeline was edited after the change was accepted; undo those edits first.');
    undo = () => ({ ...stored(), enabled: false });
    click(button(rendered, 'Undo'));
    await flushAnswers();
    expect(store.get().changed).toBeNull();
    expect(store.get().workflows[0]!.nodes.map((n) => n.id)).toEqual(['a', 'b']);
    expect(text(rendered)).not.toContain('Changes from Claude Code saved');
  });

  it('stands in for the canvas of its pipeline only', async () => {
    await store.openAiChange('c1');
    rendered = render(<PipelinesView store={store} />);
    expect(rendered.container.querySelector('.ai-change-view')).not.toBeNull();
    expect(rendered.container.querySelector('.pipeline-body')).toBeNull();
    click(button(rendered, 'Later'));
    await flushAnswers();
    expect(rendered.container.querySelector('.ai-change-view')).toBeNull();
    expect(rendered.container.querySelector('.pipeline-body')).not.toBeNull();
  });

  it('closes a change for later, discards one, and reports a stale one', async () => {
    await store.openAiChange('c1');
    rendered = render(<AiChangeView w={store.get().workflows[0]!} store={store} />);
    click(button(rendered, 'Later'));
    expect(store.get().change).toBeNull();
    expect(fake.calls.filter((c) => c.command === 'ai_apps_close_change').map((c) => c.args)).toEqual([{ id: 'c1' }]);
    await store.openAiChange('c1');
    store.dismissAiChange();
    expect(store.get().change).toBeNull();
    expect(fake.calls.filter((c) => c.command === 'ai_apps_dismiss_proposal').map((c) => c.args)).toEqual([{ id: 'c1' }]);
    expect(await store.openAiChange('stale')).toBe(
      'This pipeline changed in Talvick after the app read it, so the change no longer fits. Ask the app again.',
    );
    // Selecting another pipeline closes a viewed change for later.
    await store.openAiChange('c1');
    store.selectPipeline('p2');
    expect(store.get().change).toBeNull();
    expect(fake.calls.filter((c) => c.command === 'ai_apps_close_change')).toHaveLength(2);
  });
});
