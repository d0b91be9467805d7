import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConsoleLine, LastRun, PipelineItem } from '../model';
import { FakeBridge, installBridge, pipelineItem } from '../test-support';
import {
  clampHeight,
  ConsolePanelStore,
  HEIGHT_KEY,
  lineTime,
  linesText,
  mergeLines,
  newFailure,
  selectLine,
  type LineSelection,
} from './console';

type Handler = (args: Record<string, unknown>) => unknown;

let fake: FakeBridge;
let commands: Record<string, Handler>;

function line(seq: number, extra: Partial<ConsoleLine> = {}): ConsoleLine {
  return { seq, workflowId: 'a', at: seq * 1000, level: 'info', text: `line ${seq}`, ...extra };
}

async function settle() {
  for (let i = 0; i < 30; i++) await Promise.resolve();
}

function memoryStorage(initial: Record<string, string> = {}): Storage {
  const data = new Map(Object.entries(initial));
  return {
    get length() {
      return data.size;
    },
    clear: () => data.clear(),
    getItem: (k) => data.get(k) ?? null,
    key: (i) => [...data.keys()][i] ?? null,
    removeItem: (k) => void data.delete(k),
    setItem: (k, v) => void data.set(k, String(v)),
  };
}

function newStore(storage: Storage | null = memoryStorage(), windowHeight = 1000) {
  return new ConsolePanelStore({ storage, windowHeight: () => windowHeight });
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(10_000_000);
  commands = { pipelines_console: () => [] };
  fake = new FakeBridge(commands);
  installBridge(fake);
});

afterEach(() => {
  installBridge(undefined);
  vi.useRealTimers();
});

describe('height', () => {
  it.each([
    [100, 90, 90],
    [100, 300, 90],
    [100, 10, 90],
    [1000, 300.4, 300],
    [1000, 900, 700],
    [1000, -5, 90],
    [801, 700, 561],
  ])('a window %s tall allows %s as %s', (windowHeight, h, expected) => {
    expect(clampHeight(h, windowHeight)).toBe(expected);
  });

  it.each([
    ['a stored number', '333', 333],
    ['nothing stored', null, 220],
    ['text', 'tall', 220],
    ['zero', '0', 220],
    ['a negative number', '-40', 220],
  ])('starts from %s', (_name, stored, expected) => {
    const storage = memoryStorage(stored === null ? {} : { [HEIGHT_KEY]: stored });
    expect(newStore(storage).get().height).toBe(expected);
  });

  it('starts at 220 when the storage cannot be read, and keeps a height when it cannot be written', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    } as unknown as Storage;
    const store = newStore(broken);
    expect(store.get().height).toBe(220);
    store.setHeight(400);
    expect(store.get().height).toBe(400);
    expect(newStore(null).get().height).toBe(220);
  });

  it('setHeight stores the clamped height in the state and the storage', () => {
    const storage = memoryStorage();
    const store = newStore(storage, 500);
    store.setHeight(1000);
    expect(store.get().height).toBe(350);
    expect(storage.getItem('talvick.consoleHeight')).toBe('350');
  });
});

describe('lines', () => {
  it('mergeLines keeps the order by seq and takes each seq once', () => {
    const merged = mergeLines([line(1), line(4)], [line(3), line(4, { text: 'again' }), line(2), line(3)]);
    expect(merged.map((l) => l.seq)).toEqual([1, 2, 3, 4]);
    expect(merged[3]!.text).toBe('line 4');
  });

  it('the 1001st line drops the oldest', () => {
    const thousand = Array.from({ length: 1000 }, (_, i) => line(i + 1));
    const merged = mergeLines(thousand, [line(1001)]);
    expect(merged).toHaveLength(1000);
    expect(merged[0]!.seq).toBe(2);
    expect(merged.at(-1)!.seq).toBe(1001);
  });

  it('mergeLines gives the newest 1000 distinct seqs in order, whether the new lines follow the old or not', () => {
    const run = (from: number, n: number) => Array.from({ length: n }, (_, i) => line(from + i));
    const cases: [string, ConsoleLine[], ConsoleLine[]][] = [
      ['into nothing', [], run(1, 3)],
      ['after the last', run(1, 5), run(6, 2)],
      ['a gap after the last', run(1, 5), [line(9)]],
      ['past a full console', run(1, 1000), run(1001, 3)],
      ['more than a console at once', run(1, 10), run(11, 1200)],
      ['newer lines not in order', run(1, 5), [line(8), line(7)]],
      ['one older and one newer', run(5, 5), [line(2), line(12)]],
      ['a repeat of the last', run(1, 5), [line(5, { text: 'again' })]],
      ['a new line twice', run(1, 5), [line(6), line(6, { text: 'again' })]],
      ['nothing new', run(1, 5), []],
    ];
    for (const [what, existing, incoming] of cases) {
      const byseq = new Map<number, ConsoleLine>();
      for (const l of [...existing, ...incoming]) if (!byseq.has(l.seq)) byseq.set(l.seq, l);
      const expected = [...byseq.values()].sort((a, b) => a.seq - b.seq).slice(-1000);
      expect(mergeLines(existing, incoming), what).toEqual(expected);
    }
  });

  it('a live line that arrives before the fetch answer is not duplicated', async () => {
    let answer: (lines: ConsoleLine[]) => void = () => {};
    commands.pipelines_console = () => new Promise<ConsoleLine[]>((r) => (answer = r));
    const store = newStore();
    const stop = store.watchLines('a');
    expect(fake.calls).toEqual([{ command: 'pipelines_console', args: { workflowId: 'a' } }]);
    fake.deliver('pipelines_console', line(3));
    fake.deliver('pipelines_console', line(9, { workflowId: 'b' }));
    answer([line(1), line(2), line(3)]);
    await settle();
    expect(store.get().lines.a!.map((l) => l.seq)).toEqual([1, 2, 3]);
    expect(store.get().lines.b).toBeUndefined();
    stop();
    await settle();
    fake.deliver('pipelines_console', line(4));
    expect(store.get().lines.a).toHaveLength(3);
    expect(fake.listeners).toEqual([]);
  });

  it('a failed fetch leaves the live lines', async () => {
    commands.pipelines_console = () => {
      throw 'Pipelines aren’t running.';
    };
    const store = newStore();
    const stop = store.watchLines('a');
    fake.deliver('pipelines_console', line(5));
    await settle();
    expect(store.get().lines.a!.map((l) => l.seq)).toEqual([5]);
    stop();
  });

  it('clear empties the lines and records the time, also when the back end refuses', async () => {
    commands.pipelines_console = () => [line(1)];
    commands.pipelines_console_clear = () => {
      throw 'busy';
    };
    const store = newStore();
    const stop = store.watchLines('a');
    await settle();
    await store.clear('a');
    expect(fake.calls.at(-1)).toEqual({ command: 'pipelines_console_clear', args: { workflowId: 'a' } });
    expect(store.get().lines.a).toEqual([]);
    expect(store.get().cleared.a).toBe(10_000_000);
    expect(store.seenAt('a')).toBe(10_000_000);
    stop();
  });

  it('copyLines hands the text to the back end and leaves a refusal to the caller', async () => {
    commands.pipelines_console_copy = () => null;
    const store = newStore();
    await store.copyLines('x');
    expect(fake.calls.at(-1)).toEqual({ command: 'pipelines_console_copy', args: { text: 'x' } });
    commands.pipelines_console_copy = () => {
      throw 'The clipboard refused the text.';
    };
    await expect(store.copyLines('x')).rejects.toThrow('The clipboard refused the text.');
  });

  it('lineTime and linesText format the copy text', () => {
    const at = new Date(2024, 0, 2, 3, 4, 5, 67).getTime();
    expect(lineTime(at)).toBe('03:04:05.067');
    const text = linesText([
      line(1, { at, level: 'approval', text: 'Waiting for you' }),
      line(2, { at, level: 'stall', text: 'Slow' }),
      line(3, { at, level: 'ok', text: 'Done' }),
    ]);
    expect(text).toBe(['03:04:05.067  APPROVAL  Waiting for you', '03:04:05.067  SLOW      Slow', '03:04:05.067  OK        Done'].join('\n'));
  });

  it.each([
    ['info', 'INFO    '],
    ['wait', 'WAIT    '],
    ['error', 'ERROR   '],
  ] as const)('the %s tag is %j', (level, tag) => {
    expect(linesText([line(1, { level, text: 'x' })])).toBe(`${lineTime(1000)}  ${tag}  x`);
  });
});

describe('open and closed', () => {
  it('closing with a pipeline id records the seen time; opening does not', () => {
    const store = newStore();
    store.setOpen(true, 'a');
    expect(store.get().open).toBe(true);
    expect(store.seenAt('a')).toBeUndefined();
    vi.setSystemTime(10_000_500);
    store.setOpen(false, 'a');
    expect(store.get().open).toBe(false);
    expect(store.seenAt('a')).toBe(10_000_500);
    store.setOpen(false);
    expect(store.seenAt('a')).toBe(10_000_500);
  });
});

describe('opening by itself', () => {
  const pipeline = (extra: Partial<PipelineItem> = {}): PipelineItem => pipelineItem('a', { name: 'A', ...extra });
  const lastRun = (status: LastRun['status'], startedAt: number, finishedAt: number | null): LastRun => ({
    id: 'r',
    workflowId: 'a',
    triggerNodeId: 't',
    startedAt,
    finishedAt,
    status,
    stepCount: 1,
    problem: null,
  });

  it.each([
    ['nothing wrong', pipeline(), null, [line(1)], undefined, false],
    ['a failed last run', pipeline(), lastRun('failed', 100, 200), [], undefined, true],
    ['a failed run finished before the seen time', pipeline(), lastRun('failed', 100, 200), [], 300, false],
    ['a failed run finished after the seen time', pipeline(), lastRun('expired', 100, 400), [], 300, true],
    ['an unfinished interrupted run started after the seen time', pipeline(), lastRun('interrupted', 400, null), [], 300, true],
    ['a succeeded run', pipeline(), lastRun('succeeded', 100, 200), [], undefined, false],
    ['a newest error line', pipeline(), null, [line(1), line(2, { level: 'error', at: 500 })], 300, true],
    ['an older error line', pipeline(), null, [line(2, { level: 'error', at: 200 })], 300, false],
    ['an error line that is not the newest', pipeline(), null, [line(1, { level: 'error' }), line(2)], undefined, false],
    ['a switched-on pipeline with problems, never closed', pipeline({ enabled: true, problems: ['x'] }), null, [], undefined, true],
    ['a switched-on pipeline with problems, closed once', pipeline({ enabled: true, problems: ['x'] }), null, [], 1, false],
    ['a switched-off pipeline with problems', pipeline({ problems: ['x'] }), null, [], undefined, false],
    ['a pipeline switched off for looping', pipeline({ looped: 'It kept starting itself.' }), null, [], undefined, true],
  ])('%s', async (_name, workflow, run, lines, seen, opens) => {
    commands.pipelines_console = () => lines;
    const store = newStore();
    if (seen !== undefined) {
      vi.setSystemTime(seen);
      store.setOpen(false, 'a');
    }
    const stop = store.watchForTrouble('a', () => ({ workflows: [workflow], lastRuns: (run ? { a: run } : {}) as Record<string, LastRun> }));
    await settle();
    expect(store.get().open).toBe(opens);
    stop();
  });

  it('a pipeline with problems does not open again once closed; a new error line does', async () => {
    const workflows = [pipeline({ enabled: true, problems: ['No account is chosen for this step yet'] })];
    const read = () => ({ workflows, lastRuns: {} });
    const store = newStore();
    let stop = store.watchForTrouble('a', read);
    await settle();
    expect(store.get().open).toBe(true);
    store.setOpen(false, 'a');
    stop();
    stop = store.watchForTrouble('a', read);
    await settle();
    expect(store.get().open).toBe(false);
    fake.deliver('pipelines_console', line(7, { level: 'wait' }));
    fake.deliver('pipelines_console', line(8, { level: 'error', workflowId: 'b' }));
    expect(store.get().open).toBe(false);
    fake.deliver('pipelines_console', line(9, { level: 'error' }));
    expect(store.get().open).toBe(true);
    stop();
  });

  it('after a stop it neither opens from the fetch nor from events', async () => {
    let answer: (lines: ConsoleLine[]) => void = () => {};
    commands.pipelines_console = () => new Promise<ConsoleLine[]>((r) => (answer = r));
    const store = newStore();
    const stop = store.watchForTrouble('a', () => ({ workflows: [pipeline({ looped: 'x' })], lastRuns: {} }));
    stop();
    answer([]);
    await settle();
    fake.deliver('pipelines_console', line(1, { level: 'error' }));
    expect(store.get().open).toBe(false);
  });

  it('shares one fetch with the line watcher', async () => {
    const store = newStore();
    const stopLines = store.watchLines('a');
    const stopTrouble = store.watchForTrouble('a', () => ({ workflows: [], lastRuns: {} }));
    await settle();
    expect(fake.calls.filter((c) => c.command === 'pipelines_console')).toHaveLength(1);
    stopLines();
    stopTrouble();
  });
});

describe('newFailure', () => {
  it.each([
    ['failed', 200, 100, null, true],
    ['failed', 200, 100, 150, true],
    ['failed', 200, 100, 200, false],
    ['rejected', null, 300, 200, true],
    ['interrupted', null, 100, 200, false],
    ['succeeded', 200, 100, null, false],
    ['cancelled', 200, 100, null, false],
    ['waiting', null, 300, 200, false],
  ] as const)('a %s run finished at %s (started %s), seen at %s: %s', (status, finishedAt, startedAt, seen, expected) => {
    expect(newFailure({ status, finishedAt, startedAt }, seen)).toBe(expected);
  });
});

describe('selectLine', () => {
  const ordered = [10, 11, 12, 13, 14];
  const sel = (selected: number[], anchor: number | null): LineSelection => ({ selected, anchor });

  it.each([
    ['a plain click', sel([10, 11], 10), 13, {}, sel([13], 13)],
    ['shift from an anchor below', sel([11], 11), 13, { shift: true }, sel([11, 12, 13], 11)],
    ['shift from an anchor above', sel([13], 13), 10, { shift: true }, sel([10, 11, 12, 13], 13)],
    ['shift without an anchor', sel([], null), 12, { shift: true }, sel([12], 12)],
    ['shift with an anchor no longer listed', sel([3], 3), 12, { shift: true }, sel([12], 12)],
    ['toggle adds', sel([10], 10), 12, { toggle: true }, sel([10, 12], 12)],
    ['toggle removes', sel([10, 12], 10), 10, { toggle: true }, sel([12], 10)],
    ['shift wins over toggle', sel([11], 11), 12, { shift: true, toggle: true }, sel([11, 12], 11)],
  ])('%s', (_name, before, seq, modifiers, expected) => {
    expect(selectLine(before, seq, ordered, modifiers)).toEqual(expected);
  });
});
