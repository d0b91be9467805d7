import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { hardwareStore } from '../stores/hardware';
import { FakeBridge, installBridge } from '../test-support';
import {
  INITIAL_ASK,
  AskStore,
  answerBlocks,
  boldParts,
  busySince,
  isSettingsUnread,
  longSilent,
  pullLine,
  pullPercent,
  restartMode,
  type AiStatus,
  type Turn,
} from './localAi';

const flushAll = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

function status(extra: Partial<AiStatus> = {}): AiStatus {
  return { reachable: true, busy: false, baseUrl: 'http://127.0.0.1:11434', lastAnswerMs: null, local: true, installed: true, offline: false, ...extra };
}

function statusCalls(fake: FakeBridge) {
  return fake.calls.filter((c) => c.command === 'ai_status').length;
}

describe('the status check', () => {
  let fake: FakeBridge;
  let answers: AiStatus[];
  let store: AskStore;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
    answers = [];
    fake = new FakeBridge({
      ai_status: () => {
        const next = answers.length > 1 ? answers.shift()! : answers[0];
        if (!next) throw 'Ollama status failed';
        return next;
      },
    });
    installBridge(fake);
    store = new AskStore();
  });
  afterEach(() => {
    vi.useRealTimers();
    installBridge(undefined);
  });

  it('rechecks a fresh busy runtime at 5, 10 and 15 s, then every 30 s', async () => {
    answers = [status({ reachable: false, busy: true })];
    await store.checkStatus();
    expect(store.get().busyRecheck).toBe(true);
    const at: number[] = [];
    for (const step of [5_000, 5_000, 5_000, 30_000, 30_000]) {
      const before = statusCalls(fake);
      await vi.advanceTimersByTimeAsync(step - 1);
      expect(statusCalls(fake)).toBe(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(statusCalls(fake)).toBe(before + 1);
      at.push(Date.now() - 1_000_000);
    }
    expect(at).toEqual([5_000, 10_000, 15_000, 45_000, 75_000]);
    expect(store.get().busyRecheck).toBe(false);
  });

  it('keeps the last good picture for three minutes after the last answer, then rechecks every 30 s', async () => {
    answers = [status({ version: '0.9.6', lastAnswerMs: Date.now() })];
    await store.checkStatus();
    const lastAnswer = Date.now();
    answers = [status({ reachable: false, busy: true, version: null, lastAnswerMs: lastAnswer, launch: { state: 'started' }, autostart: false })];
    vi.setSystemTime(lastAnswer + 60_000);
    await store.checkStatus();
    const shown = store.get().status!;
    expect(shown.reachable).toBe(true);
    expect(shown.version).toBe('0.9.6');
    expect(shown.launch).toEqual({ state: 'started' });
    expect(shown.autostart).toBe(false);
    // No recheck while the old picture stands.
    const before = statusCalls(fake);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(statusCalls(fake)).toBe(before);

    vi.setSystemTime(lastAnswer + 180_000);
    await store.checkStatus();
    expect(store.get().status!.reachable).toBe(false);
    expect(store.get().busyRecheck).toBe(false);
    const shownAt = statusCalls(fake);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(statusCalls(fake)).toBe(shownAt);
    await vi.advanceTimersByTimeAsync(1);
    expect(statusCalls(fake)).toBe(shownAt + 1);
  });

  it('marks the shown status unreachable with the failure, and a failure with no status stays no status', async () => {
    await store.checkStatus();
    expect(store.get().status).toBeNull();
    expect(store.get().checking).toBe(false);
    answers = [status()];
    await store.checkStatus();
    answers = [];
    await store.checkStatus();
    expect(store.get().status).toMatchObject({ reachable: false, error: 'Ollama status failed', baseUrl: 'http://127.0.0.1:11434' });
  });

  it('applies only the newest of overlapping checks', async () => {
    let release: (s: AiStatus) => void = () => {};
    const slow = new Promise<AiStatus>((r) => (release = r));
    let first = true;
    installBridge(
      new FakeBridge({
        ai_status: () => {
          if (first) {
            first = false;
            return slow;
          }
          return status({ version: 'new' });
        },
      }),
    );
    const a = store.checkStatus();
    await store.checkStatus();
    release(status({ version: 'old' }));
    await a;
    expect(store.get().status!.version).toBe('new');
    expect(store.get().checking).toBe(false);
  });

  it('takes a launch event into the status and checks again unless it is starting', async () => {
    answers = [status({ reachable: false, launch: { state: 'idle' } })];
    await store.checkStatus();
    const before = statusCalls(fake);
    store.onLaunchEvent({ state: 'starting', path: '/usr/bin/ollama' });
    await flushAll();
    expect(store.get().status!.launch).toEqual({ state: 'starting', path: '/usr/bin/ollama' });
    expect(statusCalls(fake)).toBe(before);
    store.onLaunchEvent({ state: 'failed', message: 'Ollama didn\u2019t start' });
    await flushAll();
    expect(statusCalls(fake)).toBe(before + 1);
  });

  it('polls every 10 s while idle, skipping while a download runs', async () => {
    answers = [status()];
    const stop = store.startIdlePoll();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(statusCalls(fake)).toBe(1);
    store.onPullEvent({ model: 'qwen3:4b', status: 'pulling abc', completed: 1, total: 10, error: null, done: false });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(statusCalls(fake)).toBe(1);
    stop();
  });
});

describe('the busy helpers', () => {
  it('tell since when and whether the runtime is long silent', () => {
    expect(busySince(status({ lastAnswerMs: null }))).toBe('since Talvick started');
    expect(busySince(status({ lastAnswerMs: Date.now() }))).toMatch(/^since \d/);
    const now = 10_000_000;
    expect(longSilent(status({ lastAnswerMs: now - 119_999 }), now)).toBe(false);
    expect(longSilent(status({ lastAnswerMs: now - 120_000 }), now)).toBe(true);
    expect(longSilent(status({ lastAnswerMs: null }), now)).toBe(false);
  });

  it('reads a restart plan and the unread-settings failure', () => {
    expect(restartMode({ how: 'server', settingsReadable: false })).toBe('unread');
    expect(restartMode({ how: 'server', settingsReadable: true })).toBe('restart');
    expect(restartMode({ how: 'remote' })).toBe('restart');
    expect(isSettingsUnread(new Error('settings_unread'))).toBe(true);
    expect(isSettingsUnread(new Error('settings_unread.'))).toBe(false);
  });
});

describe('the chat', () => {
  let fake: FakeBridge;
  let store: AskStore;
  let chatFails: string | null;
  beforeEach(() => {
    chatFails = null;
    fake = new FakeBridge({
      ai_chat: () => {
        if (chatFails) throw chatFails;
        return null;
      },
      ai_cancel_chat: () => null,
      ai_status: () => status(),
    });
    installBridge(fake);
    store = new AskStore();
  });
  afterEach(() => installBridge(undefined));

  const chats = () => fake.calls.filter((c) => c.command === 'ai_chat').map((c) => c.args);
  const answerOf = (n: number): Turn => store.get().turns.filter((t) => t.role === 'assistant')[n]!;

  it('names turns "t" + eight characters, the time and a counter', () => {
    const a = store.nextTurnId();
    const b = store.nextTurnId();
    expect(a).toMatch(/^t[0-9a-f]{8}-\d+-1$/);
    expect(b).toMatch(/^t[0-9a-f]{8}-\d+-2$/);
    expect(a.slice(0, 9)).toBe(b.slice(0, 9));
  });

  it('sends the earlier answered turns of the same conversation as history', async () => {
    await store.sendQuestion('  Why is my computer slow?  ');
    const first = answerOf(0);
    expect(chats()[0]).toEqual({ id: first.id, messages: [{ role: 'user', content: 'Why is my computer slow?' }], topic: 'machine', focus: false });
    store.onChatEvent({ id: first.id, delta: 'Chrome ' });
    store.onChatEvent({ id: first.id, delta: 'uses it.' });
    store.onChatEvent({ id: first.id, done: true });
    // A pipelines question does not see the machine conversation; its own scope is sent.
    await store.sendQuestion('What do my pipelines do?', 'pipelines', null, 'wf-1');
    expect(chats()[1]).toMatchObject({ messages: [{ role: 'user', content: 'What do my pipelines do?' }], topic: 'pipelines', pipelineId: 'wf-1', focus: true });
    store.onChatEvent({ id: answerOf(1).id, done: true, error: 'model not found: x', errorKind: 'modelMissing' });
    await store.sendQuestion('And now?');
    expect(chats()[2]!.messages).toEqual([
      { role: 'user', content: 'Why is my computer slow?' },
      { role: 'assistant', content: 'Chrome uses it.' },
      { role: 'user', content: 'And now?' },
    ]);
  });

  it('ignores an empty question and a second one while an answer is pending, also in another topic', async () => {
    await store.sendQuestion('   ');
    expect(chats()).toHaveLength(0);
    await store.sendQuestion('One');
    await store.sendQuestion('Two');
    await store.sendQuestion('Three', 'pipelines', 'wf-1');
    expect(chats()).toHaveLength(1);
    expect(store.get().turns).toHaveLength(2);
  });

  it('finishes the turn with the failure of the call', async () => {
    chatFails = 'Command ai_chat not allowed by ACL';
    await store.sendQuestion('Hi');
    expect(answerOf(0)).toMatchObject({ pending: false, error: 'Command ai_chat not allowed by ACL', errorKind: 'failed' });
  });

  it('marks a cancelled answer stopped and passes only finished machine answers to the callback', async () => {
    const done: string[] = [];
    store.onAnswerDone((t) => done.push(t.content));
    await store.sendQuestion('A');
    await store.stopAnswer();
    expect(fake.calls.at(-1)).toEqual({ command: 'ai_cancel_chat', args: { id: answerOf(0).id } });
    store.onChatEvent({ id: answerOf(0).id, delta: 'part', done: true, errorKind: 'cancelled' });
    expect(answerOf(0)).toMatchObject({ stopped: true, pending: false, content: 'part' });
    await store.sendQuestion('B', 'pipelines');
    store.onChatEvent({ id: answerOf(1).id, delta: 'pipes', done: true });
    await store.sendQuestion('C');
    store.onChatEvent({ id: answerOf(2).id, delta: 'ok', done: true });
    expect(done).toEqual(['ok']);
  });

  it('copies queued and waiting, routes a chat id to its handler and drops unknown ids', async () => {
    await store.sendQuestion('Q');
    const id = answerOf(0).id;
    store.onChatEvent({ id, queued: 2 });
    store.onChatEvent({ id, waiting: true });
    expect(answerOf(0)).toMatchObject({ queued: 2, waiting: true, pending: true });
    const routed: unknown[] = [];
    const stop = store.routeChatEvents(id, (e) => routed.push(e));
    store.onChatEvent({ id, delta: 'x' });
    expect(routed).toHaveLength(1);
    expect(answerOf(0).content).toBe('');
    stop();
    store.onChatEvent({ id: 'nobody', delta: 'y' });
    store.onChatEvent({ id, delta: 'z' });
    expect(answerOf(0).content).toBe('z');
  });

  it('records the usage of a cloud answer, a missing count as 0', async () => {
    await store.sendQuestion('Q');
    const id = answerOf(0).id;
    store.store.set((s) => ({ turns: s.turns.map((t) => (t.id === id ? { ...t, cloud: 'OpenAI' } : t)) }));
    store.onChatEvent({ id, done: true, stats: { outputTokens: 9, costUsd: 0.002 } });
    expect(answerOf(0).usage).toEqual({ input: 0, output: 9, costUsd: 0.002 });
  });

  it('clears a conversation only when nothing is pending', async () => {
    await store.sendQuestion('Q');
    store.clearConversation('machine');
    expect(store.get().turns).toHaveLength(2);
    store.onChatEvent({ id: answerOf(0).id, done: true });
    await store.sendQuestion('P', 'pipelines', null, 'wf-1');
    store.onChatEvent({ id: answerOf(1).id, done: true });
    store.clearConversation('machine');
    expect(store.get().turns.map((t) => t.topic)).toEqual(['pipelines', 'pipelines']);
  });

  it('stops a pending answer before a restart, waiting at most 2 s for it', async () => {
    vi.useFakeTimers();
    try {
      const restarts: unknown[] = [];
      fake = new FakeBridge({
        ai_chat: () => null,
        ai_cancel_chat: () => null,
        ai_status: () => status(),
        ai_restart_ollama: (a) => {
          restarts.push(a);
          return { restarted: true };
        },
      });
      installBridge(fake);
      await store.sendQuestion('Q');
      const restart = store.restartOllama(true);
      expect(store.get().restarting).toBe(true);
      await vi.advanceTimersByTimeAsync(1_000);
      expect(fake.calls.map((c) => c.command)).toContain('ai_cancel_chat');
      expect(restarts).toHaveLength(0);
      // The answer never says it stopped: the restart goes ahead after 2 s.
      await vi.advanceTimersByTimeAsync(1_100);
      await restart;
      expect(restarts).toEqual([{ defaults: true }]);
      expect(fake.calls.at(-1)!.command).toBe('ai_status');
      expect(store.get().restarting).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it('rechecks when a waiting answer stays empty for 30 s', async () => {
    vi.useFakeTimers();
    try {
      await store.sendQuestion('Q');
      store.onChatEvent({ id: answerOf(0).id, waiting: true });
      await vi.advanceTimersByTimeAsync(30_000);
      expect(statusCalls(fake)).toBe(1);
      await vi.advanceTimersByTimeAsync(30_000);
      expect(statusCalls(fake)).toBe(2);
      store.onChatEvent({ id: answerOf(0).id, delta: 'now' });
      await vi.advanceTimersByTimeAsync(60_000);
      expect(statusCalls(fake)).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('downloads and actions', () => {
  let fake: FakeBridge;
  let store: AskStore;
  let pullFails: string | null;
  beforeEach(() => {
    pullFails = null;
    hardwareStore.set({ advice: null, loading: false, error: null });
    fake = new FakeBridge({
      ai_status: () => status(),
      ai_pull: () => {
        if (pullFails) throw pullFails;
        return null;
      },
      ai_advice: () => ({ hardware: null, catalog: [], installed: [], recommended: 'qwen3:4b', recommendedReason: '', ollamaReachable: true, contextTokens: 8192 }),
      ai_set_keep_alive: (a) => {
        if (a.minutes === 7) throw 'minutes must be 2, 5 or 10';
        return null;
      },
      ai_start_ollama: () => {
        throw 'Ollama is already being restarted.';
      },
      ai_unload: () => null,
    });
    installBridge(fake);
    store = new AskStore();
  });
  afterEach(() => installBridge(undefined));

  it('follows the progress events and checks the status and the advice after a good end', async () => {
    await store.loadAdvice();
    const download = store.downloadModel('qwen3:4b');
    expect(store.get().pull).toEqual({ model: 'qwen3:4b', status: 'starting', completed: null, total: null, error: null, done: false });
    store.onPullEvent({ model: 'qwen3:4b', status: 'pulling 1a2b', completed: 500_000_000, total: 2_000_000_000, error: null, done: false });
    const pull = store.get().pull!;
    expect(pullLine(pull)).toBe('Downloading qwen3:4b: 477 MB of 1.86 GB');
    expect(pullPercent(pull)).toBe(25);
    await download;
    const advices = fake.calls.filter((c) => c.command === 'ai_advice').length;
    store.onPullEvent({ model: 'qwen3:4b', status: 'success', completed: null, total: null, error: null, done: true });
    await flushAll();
    expect(fake.calls.filter((c) => c.command === 'ai_advice').length).toBe(advices + 1);
  });

  it('keeps a failed call as the download error, cleared by the next download', async () => {
    pullFails = 'A download is already running.';
    await store.downloadModel('qwen3:8b');
    expect(store.get().pull).toMatchObject({ model: 'qwen3:8b', error: 'A download is already running.', done: true });
    expect(fake.calls.at(-1)!.command).toBe('ai_status');
    pullFails = null;
    const next = store.downloadModel('qwen3:8b');
    expect(store.get().pull!.error).toBeNull();
    await next;
  });

  it('says the status while no size is known', () => {
    const pull = { model: 'qwen3:4b', status: 'pulling manifest', completed: null, total: null, error: null, done: false };
    expect(pullLine(pull)).toBe('qwen3:4b: pulling manifest');
    expect(pullPercent(pull)).toBeNull();
  });

  it('checks after a setter only when it worked, and after a start in every case', async () => {
    await store.setKeepAlive(10);
    expect(fake.calls.map((c) => c.command)).toEqual(['ai_set_keep_alive', 'ai_status']);
    await expect(store.setKeepAlive(7)).rejects.toThrow('minutes must be 2, 5 or 10');
    expect(fake.calls.at(-1)!.command).toBe('ai_set_keep_alive');
    await expect(store.startOllama()).rejects.toThrow('Ollama is already being restarted.');
    expect(fake.calls.at(-1)!.command).toBe('ai_status');
  });

  it('keeps the panel state', () => {
    expect(store.get()).toEqual(INITIAL_ASK);
    store.askAboutPipeline('wf-2');
    expect(store.get()).toMatchObject({ scope: 'wf-2', helper: false, open: true });
    store.openPlannerHelper('wf-3');
    expect(store.get()).toMatchObject({ helper: true, helperInto: 'wf-3', open: true });
    store.closeHelper();
    store.clearScope();
    store.requestOllamaSwitch('offline');
    expect(store.get()).toMatchObject({ helper: false, helperInto: null, scope: null, ollamaSwitch: 'offline' });
  });

  it.each([
    ['the Ask button', (s: AskStore) => s.setAskOpen(true)],
    ['Describe what you want', (s: AskStore) => s.openPlannerHelper()],
    ['Create with AI into a pipeline', (s: AskStore) => s.openPlannerHelper('wf-1')],
    ['Ask AI about a pipeline', (s: AskStore) => s.askAboutPipeline('wf-1')],
  ])('opens through %s with a status check', async (_road, open) => {
    open(store);
    await flushAll();
    expect(store.get().open).toBe(true);
    expect(statusCalls(fake)).toBe(1);
    expect(store.get()).toMatchObject({ checking: false, status: { reachable: true } });
  });

  it('lets a scoped Ask follow the edited pipeline without opening a closed panel', () => {
    store.followPipeline('wf-1');
    expect(store.get().scope).toBeNull();
    store.askAboutPipeline('wf-1');
    store.setAskOpen(false);
    for (const id of ['wf-2', 'wf-3', 'wf-3']) {
      store.followPipeline(id);
      expect(store.get()).toMatchObject({ scope: id, open: false });
    }
    store.setAskOpen(true);
    store.followPipeline('wf-4');
    expect(store.get()).toMatchObject({ scope: 'wf-4', open: true });
  });

  it('deletes the helper pipeline when the helper is cancelled before it has steps', async () => {
    const deleted: string[] = [];
    let dropped = 0;
    const pipelines = { dropPlan: () => void dropped++, stepCount: (id: string) => (id === 'empty' ? 0 : 3), deletePipeline: async (id: string) => void deleted.push(id) };
    store.openPlannerHelper();
    store.rememberHelperPipeline('empty');
    await store.cancelHelper(pipelines);
    store.openPlannerHelper();
    store.rememberHelperPipeline('full');
    await store.cancelHelper(pipelines);
    await store.cancelHelper(pipelines);
    expect(deleted).toEqual(['empty']);
    expect(dropped).toBe(3);
    expect(store.get().helper).toBe(false);
  });
});

describe('answer text', () => {
  it('turns lines into paragraphs and lists with bold parts', () => {
    expect(answerBlocks('## Summary\nChrome is busy  \nwith **three** tabs.\n\n- one\n* **two**\n3) three\nAfter')).toEqual([
      {
        kind: 'paragraph',
        parts: [
          { text: 'Summary', bold: true },
          { text: ' ', bold: false },
          { text: 'Chrome is busy', bold: false },
          { text: ' ', bold: false },
          { text: 'with ', bold: false },
          { text: 'three', bold: true },
          { text: ' tabs.', bold: false },
        ],
      },
      { kind: 'list', items: [[{ text: 'one', bold: false }], [{ text: 'two', bold: true }], [{ text: 'three', bold: false }]] },
      { kind: 'paragraph', parts: [{ text: 'After', bold: false }] },
    ]);
  });

  it.each([
    ['a **b** c', [{ text: 'a ', bold: false }, { text: 'b', bold: true }, { text: ' c', bold: false }]],
    ['a **b c', [{ text: 'a **b c', bold: false }]],
    ['**x** and **y', [{ text: '**x** and **y', bold: false }]],
  ])('bold in %j', (line, parts) => {
    expect(boldParts(line)).toEqual(parts);
  });

  it('ends a list at a plain line and a paragraph at a list item', () => {
    expect(answerBlocks('text\n1. first\nmore').map((b) => b.kind)).toEqual(['paragraph', 'list', 'paragraph']);
    expect(answerBlocks('#nospace\n-nospace').map((b) => b.kind)).toEqual(['paragraph']);
  });
});
