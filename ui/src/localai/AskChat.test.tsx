import { act, createElement, useRef } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { PipelineItem } from '../model';
import { PipelinesViewStore } from '../stores/pipelines';
import { click, FakeBridge, flush, installBridge, pipelineItem, render, type Rendered } from '../test-support';
import { AskChat, closeLosses, CloseConfirm, StuckCard, turnNote, waitNote } from './AskChat';
import { askStore, INITIAL_ASK, type AiStatus, type Turn } from './localAi';

const status: AiStatus = { reachable: true, baseUrl: 'http://127.0.0.1:11434', local: true, models: [{ name: 'qwen3:8b', size: 1 }], model: 'qwen3:8b' };

function turn(extra: Partial<Turn>): Turn {
  return { id: 't', role: 'assistant', content: '', topic: 'pipelines', pending: true, ...extra };
}

describe('what an answer says besides its text', () => {
  it.each([
    ['scoped, not started', turn({}), true, 'Looking at this pipeline…'],
    ['all pipelines', turn({}), false, 'Looking at your pipelines…'],
    ['the machine', turn({ topic: 'machine' }), false, 'Looking at your machine…'],
    ['queued behind other work', turn({ queued: 1 }), false, "Waiting for the local AI to finish what it's working on (Work Queue)…"],
    ['waiting for Ollama', turn({ waiting: true }), false, waitNote(null)],
    ['a cloud answer', turn({ cloud: 'Claude' }), false, 'Waiting for Claude…'],
    ['streaming', turn({ content: 'Part' }), false, null],
    ['stopped', turn({ pending: false, stopped: true, content: 'Part' }), false, 'Stopped.'],
    ['unreachable', turn({ pending: false, error: 'x', errorKind: 'unreachable' }), false, 'Ollama stopped responding. Is it still running?'],
    ['model missing', turn({ pending: false, error: 'x', errorKind: 'modelMissing' }), false, "That model isn't installed. Pick another one in Settings."],
    ['another failure', turn({ pending: false, error: 'The local AI is offline.', errorKind: 'failed' }), false, 'The local AI is offline.'],
  ])('%s', (_what, t, scoped, wanted) => {
    expect(turnNote(t, t.topic, scoped, status)).toBe(wanted);
  });

  it('lets the host word a failure', () => {
    expect(turnNote(turn({ pending: false, error: 'x', errorKind: 'modelMissing' }), 'pipelines', false, status, 'Pick a model here.')).toBe('Pick a model here.');
  });

  it('tells a long silence from a slow start', () => {
    const silent = { ...status, lastAnswerMs: Date.now() - 10 * 60_000, busy: true };
    expect(waitNote(silent)).toMatch(/^Ollama hasn't answered anything .*Talvick will offer to restart it\.$/);
    expect(waitNote({ ...silent, local: false })).toMatch(/it may need restarting on that computer\.$/);
  });
});

describe('what closing Ask loses', () => {
  it.each([
    ['nothing', null, undefined, { plan: null, answer: null }],
    ['a guided plan at work', { stage: 'planning', request: 'r', guided: true }, undefined, { plan: 'Planning “r” stops, and the plan is discarded.', answer: null }],
    ['a guided plan to review', { stage: 'ready', request: 'r', guided: true }, undefined, { plan: 'The plan for “r” is discarded.', answer: null }],
    ['a placed or unguided plan', { stage: 'placed', request: 'r', guided: true }, undefined, { plan: null, answer: null }],
    ['a queued question', null, turn({ queued: true }), { plan: null, answer: 'Your question, still waiting for the local AI, is cancelled.' }],
    ['an answer being written', null, turn({ content: 'so' }), { plan: null, answer: 'The answer being written stops.' }],
  ])('%s', (_what, plan, pending, wanted) => {
    expect(closeLosses(plan, pending)).toEqual(wanted);
  });
});

const pipeline = (extra: Partial<PipelineItem> = {}): PipelineItem =>
  pipelineItem('w1', { name: 'Mail', nodes: [{ id: 'n', kind: 'action', typeId: 'x', position: { x: 0, y: 0 }, config: {} }], ...extra });

describe('the chat', () => {
  let fake: FakeBridge;
  let view: Rendered | null;
  let store: PipelinesViewStore;
  beforeEach(() => {
    fake = new FakeBridge({ ai_chat: () => null, ai_cancel_chat: () => null, ai_status: () => status });
    installBridge(fake);
    askStore.store.set({ ...INITIAL_ASK, status, open: true });
    store = new PipelinesViewStore({ label: 'main', pipelineId: null });
    store.set({ workflows: [pipeline()], currentId: 'w1' });
    view = null;
  });
  afterEach(() => {
    view?.unmount();
    installBridge(undefined);
  });

  const typeQuestion = (text: string) => {
    const box = view!.container.querySelector('textarea') as HTMLTextAreaElement;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(box, text);
      box.dispatchEvent(new Event('input', { bubbles: true }));
    });
    act(() => {
      box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
  };
  const buttons = () => [...view!.container.querySelectorAll('.ask-buttons button')].map((b) => b.textContent);

  it('sends a scoped question, streams the pieces, and shows model text as text', async () => {
    view = render(createElement(AskChat, { topic: 'pipelines', scope: pipeline(), currentId: 'w1', store }));
    expect(view.container.textContent).toContain('Ask about “Mail”: its steps, its runs and its console. For example:');
    typeQuestion('What is it?');
    await flush();
    const sent = fake.calls.find((c) => c.command === 'ai_chat')!.args;
    expect(sent).toMatchObject({ messages: [{ role: 'user', content: 'What is it?' }], topic: 'pipelines', focus: true, pipelineId: 'w1' });
    const id = sent.id as string;
    expect(view.container.querySelector('.ask-turn.user')!.textContent).toBe('What is it?');
    expect(view.container.textContent).toContain('Looking at this pipeline…');
    expect(buttons()).toEqual(['Stop']);

    act(() => askStore.onChatEvent({ id, queued: 1 }));
    expect(view.container.textContent).toContain('Work Queue');
    act(() => askStore.onChatEvent({ id, queued: null, delta: 'It <b>sends</b> ' }));
    act(() => askStore.onChatEvent({ id, delta: '**mail**.' }));
    const answer = view.container.querySelector('.ask-turn.assistant')!;
    expect(answer.querySelector('b')).toBeNull();
    expect(answer.querySelector('strong')!.textContent).toBe('mail');
    expect(answer.textContent).toContain('It <b>sends</b> mail.');

    click(view.container.querySelector('.ask-buttons button'));
    await flush();
    expect(fake.calls.filter((c) => c.command === 'ai_cancel_chat').map((c) => c.args)).toEqual([{ id }]);
    act(() => askStore.onChatEvent({ id, done: true, errorKind: 'cancelled', error: 'cancelled' }));
    expect(buttons()).toEqual(['Clear', 'Ask']);
  });

  it('offers the helper on all pipelines and a question later carries the earlier turns', async () => {
    view = render(createElement(AskChat, { topic: 'pipelines', scope: null, currentId: 'w1', store }));
    expect(view.container.querySelector('.ask-create')!.textContent).toBe('Help me create a pipeline');
    typeQuestion('First?');
    await flush();
    const first = fake.calls.find((c) => c.command === 'ai_chat')!.args.id as string;
    act(() => askStore.onChatEvent({ id: first, delta: 'One.', done: true }));
    expect(buttons()).toEqual(['Create a pipeline', 'Clear', 'Ask']);
    typeQuestion('Second?');
    await flush();
    const second = fake.calls.filter((c) => c.command === 'ai_chat')[1]!.args;
    expect(second.messages).toEqual([
      { role: 'user', content: 'First?' },
      { role: 'assistant', content: 'One.' },
      { role: 'user', content: 'Second?' },
    ]);
    expect(second).toMatchObject({ focus: false, pipelineId: 'w1' });
  });
});

describe('Escape and the close confirmation', () => {
  let fake: FakeBridge;
  beforeEach(() => {
    fake = new FakeBridge({ ai_cancel_chat: () => null, ai_status: () => status });
    installBridge(fake);
  });
  afterEach(() => installBridge(undefined));

  function Host({ store }: { store: PipelinesViewStore }) {
    const panel = useRef<HTMLElement>(null);
    return createElement('div', null, createElement('input', { className: 'setting' }), createElement('aside', { ref: panel }, createElement(CloseConfirm, { panel, store })));
  }
  const escape = (target: EventTarget = window) =>
    act(() => {
      target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });

  it('asks first, then stops the answer and closes; Escape in a setting field asks nothing', async () => {
    askStore.store.set({ ...INITIAL_ASK, status, open: true, turns: [turn({ id: 'a1', content: 'so' })] });
    const store = new PipelinesViewStore({ label: 'main', pipelineId: null });
    const view = render(createElement(Host, { store }));
    escape(view.container.querySelector('input.setting')!);
    expect(view.container.querySelector('.ask-close-confirm')).toBeNull();
    escape();
    expect(view.container.querySelector('.ask-close-confirm')!.textContent).toContain('The answer being written stops.');
    escape();
    await flush();
    expect(fake.calls.filter((c) => c.command === 'ai_cancel_chat').map((c) => c.args)).toEqual([{ id: 'a1' }]);
    expect(askStore.get().open).toBe(false);
    view.unmount();
  });
});

describe('the card of an Ollama that does not answer', () => {
  let fake: FakeBridge;
  let plan: Record<string, unknown>;
  let restartFails: unknown;
  beforeEach(() => {
    plan = { how: 'server', job: null, settingsReadable: true };
    restartFails = null;
    fake = new FakeBridge({
      ai_restart_plan: () => plan,
      ai_restart_ollama: () => {
        if (restartFails) throw restartFails;
        return { state: 'started' };
      },
      ai_status: () => ({ ...status, reachable: false, busy: true }),
    });
    installBridge(fake);
    askStore.store.set({ ...INITIAL_ASK, open: true });
  });
  afterEach(() => installBridge(undefined));

  const stuck: AiStatus = { ...status, reachable: false, busy: true, lastAnswerMs: null };
  const labels = (v: Rendered) => [...v.container.querySelectorAll('button')].map((b) => b.textContent);
  const press = (v: Rendered, label: string) => click([...v.container.querySelectorAll('button')].find((b) => b.textContent === label)!);

  it.each([
    ['remote', { local: false }],
    ['another program on its port', { otherOnPort: 'nginx' }],
  ])('never offers a restart of an Ollama %s', (_what, extra) => {
    const v = render(createElement(StuckCard, { status: { ...stuck, ...extra }, settingsPlace: 'Settings', waiting: true }));
    expect(labels(v)).toEqual(['Check again']);
    expect(v.container.textContent).toContain('Your question is still waiting.');
    expect(v.container.textContent).not.toContain('Restarting Ollama stops it');
    v.unmount();
  });

  it.each([
    ['readable settings', true, null, 'Restart Ollama', [false]],
    ['unreadable settings', false, null, 'Restart anyway', [true]],
  ])('confirms before restarting, with %s', async (_what, readable, _x, confirm, defaults) => {
    plan.settingsReadable = readable;
    const v = render(createElement(StuckCard, { status: stuck, settingsPlace: 'Settings', waiting: false }));
    press(v, 'Restart Ollama');
    await flush();
    expect(v.container.querySelector('.ask-confirm')).not.toBeNull();
    press(v, confirm);
    await flush(20);
    expect(fake.calls.filter((c) => c.command === 'ai_restart_ollama').map((c) => c.args.defaults)).toEqual(defaults);
    v.unmount();
  });

  it('moves to the unreadable-settings confirmation when the restart says so', async () => {
    restartFails = 'settings_unread';
    const v = render(createElement(StuckCard, { status: stuck, settingsPlace: 'Settings', waiting: false }));
    press(v, 'Restart Ollama');
    await flush();
    press(v, 'Restart Ollama');
    await flush(20);
    expect(v.container.textContent).toContain("Talvick can't read the settings this Ollama was started with");
    expect(labels(v)).toContain('Restart anyway');
    v.unmount();
  });
});
