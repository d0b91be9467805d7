import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  currentLabel,
  emit,
  emitTo,
  invoke,
  listen,
  once,
  subscribe,
  toFailure,
  type TalvickEvent,
} from './bridge';
import { FakeBridge, installBridge } from './test-support';
import type { RawTalvickBridge } from './talvick';

let fake: FakeBridge;

beforeEach(() => {
  fake = new FakeBridge({
    echo: (args) => ({ got: args }),
    fails: () => {
      throw 'Couldn’t reach “Ollama”.';
    },
  });
  installBridge(fake);
});

afterEach(() => installBridge(undefined));

describe('invoke', () => {
  it('passes the command and its arguments and resolves with the answer', async () => {
    await expect(invoke('echo', { pipelineId: 'p1' })).resolves.toEqual({ got: { pipelineId: 'p1' } });
    expect(fake.calls).toEqual([{ command: 'echo', args: { pipelineId: 'p1' } }]);
  });

  it('sends an empty object when there are no arguments', async () => {
    await invoke('echo');
    expect(fake.calls[0]!.args).toEqual({});
  });

  it('rejects with an Error whose message is the sentence, unchanged', async () => {
    const err = await invoke('fails').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe('Couldn’t reach “Ollama”.');
  });

  it('rejects a refused command with the shell’s text', async () => {
    await expect(invoke('kill_run')).rejects.toThrow(/^Command kill_run not allowed by ACL$/);
  });

  it('turns a synchronous throw of the shell into a rejection', async () => {
    const throwing = {
      ...fake,
      invoke: () => {
        throw new Error('broken');
      },
    } as unknown as RawTalvickBridge;
    installBridge(throwing);
    const p = invoke('echo');
    expect(p).toBeInstanceOf(Promise);
    await expect(p).rejects.toThrow('broken');
  });

  it('rejects when the page has no bridge', async () => {
    installBridge(undefined);
    await expect(invoke('echo')).rejects.toBeInstanceOf(Error);
  });
});

describe('toFailure', () => {
  const cases: [string, unknown, string][] = [
    ['a sentence', 'No account is chosen for this step yet', 'No account is chosen for this step yet'],
    ['an Error', new Error('history unavailable'), 'history unavailable'],
    ['an object with a message', { message: 'That node can’t be tested.' }, 'That node can’t be tested.'],
    ['an empty sentence', '', ''],
    ['anything else', 42, '42'],
  ];
  it.each(cases)('keeps the sentence of %s', (_name, reason, message) => {
    const err = toFailure(reason);
    expect(err).toBeInstanceOf(Error);
    expect(err.message).toBe(message);
  });

  it('hands an Error on as it is', () => {
    const e = new Error('x');
    expect(toFailure(e)).toBe(e);
  });
});

describe('listen and once', () => {
  it('delivers the event name, listener id and payload until unlistened', async () => {
    const seen: TalvickEvent<{ n: number }>[] = [];
    const unlisten = await listen<{ n: number }>('stats_tick', (e) => seen.push(e));
    fake.deliver('stats_tick', { n: 1 });
    fake.deliver('other', { n: 9 });
    unlisten();
    fake.deliver('stats_tick', { n: 2 });
    expect(seen).toEqual([{ event: 'stats_tick', id: 1, payload: { n: 1 } }]);
    expect(fake.listeners).toHaveLength(0);
  });

  it('passes the target window label, and none when every window counts', async () => {
    await listen('pipelines_changed', () => {}, { target: 'pipeline-7' });
    await listen('pipelines_changed', () => {});
    expect(fake.listeners.map((l) => l.options)).toEqual([{ target: 'pipeline-7' }, {}]);
    const seen: unknown[] = [];
    await listen('x', (e) => seen.push(e.payload), { target: 'approvals' });
    fake.deliver('x', 'from main', 'main');
    fake.deliver('x', 'from approvals', 'approvals');
    expect(seen).toEqual(['from approvals']);
  });

  it('once hears only the first delivery', async () => {
    const seen: unknown[] = [];
    await once('show-about', (e) => seen.push(e.payload));
    fake.deliver('show-about', 1);
    fake.deliver('show-about', 2);
    expect(seen).toEqual([1]);
  });

  it('rejects when the page has no bridge', async () => {
    installBridge(undefined);
    await expect(listen('x', () => {})).rejects.toBeInstanceOf(Error);
  });
});

describe('emit and emitTo', () => {
  it('send to every window and to one label', async () => {
    await emit('pipelines_changed', 'main');
    await emitTo('drag-ghost', 'pipelines_ghost_hint', true);
    expect(fake.emitted).toEqual([
      { label: null, event: 'pipelines_changed', payload: 'main' },
      { label: 'drag-ghost', event: 'pipelines_ghost_hint', payload: true },
    ]);
  });

  it('reject with the shell’s failure as an Error', async () => {
    const failing = { ...fake, emitTo: () => Promise.reject('no such window') } as unknown as RawTalvickBridge;
    installBridge(failing);
    await expect(emitTo('feed-1', 'x')).rejects.toThrow('no such window');
  });
});

describe('subscribe', () => {
  it('stops at once and unlistens when the registration arrives after the stop', async () => {
    let open!: () => void;
    fake.gate = new Promise((r) => (open = r));
    const seen: unknown[] = [];
    const stop = subscribe('stats_tick', (e) => seen.push(e.payload));
    expect(fake.listeners).toHaveLength(1);
    stop();
    fake.deliver('stats_tick', 'late'); // registered but not yet resolved: must not reach the view
    open();
    await vi.waitFor(() => expect(fake.listeners).toHaveLength(0));
    expect(seen).toEqual([]);
  });

  it('delivers until stopped when the registration came first', async () => {
    const seen: unknown[] = [];
    const stop = subscribe('stats_tick', (e) => seen.push(e.payload));
    await Promise.resolve();
    await Promise.resolve();
    fake.deliver('stats_tick', 1);
    stop();
    stop();
    fake.deliver('stats_tick', 2);
    expect(seen).toEqual([1]);
    expect(fake.listeners).toHaveLength(0);
  });

  it('writes a failed registration to the console', async () => {
    installBridge(undefined);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    subscribe('stats_tick', () => {});
    await vi.waitFor(() => expect(error).toHaveBeenCalledOnce());
    expect(error.mock.calls[0]![0]).toMatch(/^ui: couldn't listen to stats_tick: /);
  });
});

describe('currentLabel', () => {
  afterEach(() => window.history.replaceState(null, '', '/'));

  const cases: [string, string][] = [
    ['', 'main'],
    ['?pipeline=p-42', 'pipeline-p-42'],
    ['?approvals=1', 'approvals'],
    ['?feed=f9', 'feed-f9'],
    ['?ghost&name=Backup&on=1', 'drag-ghost'],
  ];
  it.each(cases)('the page at "index.html%s" is window %s', (query, label) => {
    window.history.replaceState(null, '', `/index.html${query}`);
    expect(currentLabel()).toBe(label);
  });
});
