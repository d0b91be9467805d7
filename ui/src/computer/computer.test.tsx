import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, installBridge, render, click, type Rendered } from '../test-support';
import { buildChart } from './chart';
import { PastBadge } from './GraphView';
import { formatClock } from '../format';
import { ComputerWorkspace, GraphView, killedPlaced, ListView, missingNetText, Timeline, zoomAt, ZOOM_MAX, ZOOM_MIN } from './ComputerView';
import { dialogsStore } from '../stores/dialogs';
import { assignSlots, buildGraph, dashSpeed, gpuFigures, pipeWidth, smooth, type SmoothApp } from './graphModel';
import { ancestors, appOfId, expandedIds, frozenOrder, groupByName, orderRows } from './grouping';
import {
  backToLive,
  chooseWindow,
  graphStore,
  moveCursor,
  resetComputerStores,
  snapshotStore,
  startLiveFeed,
  timelineStore,
  windowLength,
} from './stores';
import { hardwareStore, loadHardware, type GpuFacts, type HardwareFacts } from '../stores/hardware';
import { mainViewStore } from '../stores/mainView';
import { app, proc, snap } from './testData';
import type { Snapshot } from './types';

const flush = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};

describe('process grouping and row order', () => {
  it.each([
    [['Code (Helper)', 'Code (Renderer)', 'Code (Renderer)'], ['process:Code (Helper)', 'group:Code (Renderer):2']],
    [['x', 'x', 'x'], ['process:x', 'process:x', 'process:x']],
    [['a (1)', 'a (2)', 'b'], ['group:a:1', 'process:b']],
    [['sh'], ['process:sh']],
  ])('%j groups as %j', (names, want) => {
    const rows = groupByName('app:x', names.map((n, i) => proc(i + 1, n)));
    expect(rows.map((r) => (r.kind === 'group' ? `group:${r.label}:${r.depth}` : `process:${r.label}`))).toEqual(want);
  });

  it('keeps previous rows in place, adds new ones heaviest first, and adds nothing while frozen', () => {
    const items = [
      { id: 'a', stats: { cpuPercent: 1, memoryBytes: 0, diskBps: 0, netBps: 0 } },
      { id: 'b', stats: { cpuPercent: 5, memoryBytes: 0, diskBps: 0, netBps: 0 } },
      { id: 'c', stats: { cpuPercent: 1, memoryBytes: 9, diskBps: 0, netBps: 0 } },
    ];
    expect(orderRows([], items, false)).toEqual(['b', 'c', 'a']);
    expect(orderRows(['a', 'gone'], items, false)).toEqual(['a', 'b', 'c']);
    expect(orderRows(['a'], items, true)).toEqual(['a']);
    expect(ancestors('app:x/g/pid:3')).toEqual(['app:x', 'app:x/g', 'app:x/g/pid:3']);
    expect(appOfId('app:x/g')).toBe('x');
    expect(appOfId('res:cpu')).toBeNull();
    expect([...expandedIds(['app:a/g'], 'app:b')]).toEqual(['app:a', 'app:a/g', 'app:b']);
    expect([...expandedIds([], null, ['app:c', 'app:d/g/pid:4'])]).toEqual(['app:d', 'app:d/g']);
    expect([...expandedIds(['app:a'], null, ['app:a/pid:2'])]).toEqual(['app:a']);
  });

  it('a frozen list keeps its ids with the latest values, appending only when asked', () => {
    const first = frozenOrder(null, [{ id: 'a', v: 1 }, { id: 'b', v: 2 }], true, false);
    expect(first.stored).toEqual(['a', 'b']);
    const later = frozenOrder(first.stored, [{ id: 'c', v: 9 }, { id: 'b', v: 3 }], true, false);
    expect(later.rows).toEqual([{ id: 'b', v: 3 }]);
    expect(frozenOrder(first.stored, [{ id: 'c', v: 9 }, { id: 'b', v: 3 }], true, true).rows.map((r) => r.id)).toEqual(['b', 'c']);
    expect(frozenOrder(first.stored, [{ id: 'c', v: 9 }], false, false).stored).toBeNull();
  });
});

describe('graph model', () => {
  const smoothApp = (id: string, cpu: number, self = false): SmoothApp => ({ id, name: id, isSelf: self, processCount: 1, cpuPercent: cpu, memoryBytes: 0, diskBps: 0, netBps: 0, trust: null, critical: false, aiRuntime: false });

  it('smooths over the snapshots in which each app is present', () => {
    const s = smooth([snap(1, [app('a', 10)]), snap(2, [app('a', 20), app('b', 6)]), snap(3, [app('a', 30), app('b', 0)])]);
    expect(s.apps.map((a) => [a.id, a.cpuPercent])).toEqual([['a', 20], ['b', 3]]);
    expect(() => smooth([])).toThrow('smooth() needs at least one snapshot');
  });

  it.each([
    [1.2, false],
    [1.3, true],
  ])('a newcomer %f times the weakest takes its row: %s', (factor, takes) => {
    const apps = Array.from({ length: 10 }, (_, i) => smoothApp(`a${i}`, 10 + i));
    const slots = assignSlots([], apps, false);
    const weakest = 10;
    const withNew = [...apps, smoothApp('new', weakest * factor)];
    expect(assignSlots(slots, withNew, false).includes('new')).toBe(takes);
  });

  it('keeps the own app, refills rows of apps that fell to place 13, and changes nothing while frozen', () => {
    const apps = [smoothApp('self', 0.1, true), ...Array.from({ length: 12 }, (_, i) => smoothApp(`a${i}`, 10 + i))];
    const slots = assignSlots([], apps, false);
    expect(slots[0]).toBe('self');
    expect(assignSlots(slots, [...apps, smoothApp('huge', 500)], true)).toEqual(slots);
    const fresh = assignSlots(slots, [...apps, smoothApp('huge', 500)], false);
    expect(fresh).toContain('self');
    expect(fresh).toContain('huge');
  });

  it('draws pipes by share: none under 0.001, still under 0.03, memory never moves', () => {
    expect(pipeWidth(1)).toBe(12);
    expect(dashSpeed('cpu', 0.02)).toBe(0);
    expect(dashSpeed('memory', 0.5)).toBe(0);
    expect(dashSpeed('cpu', 0.25)).toBe(51);
    const g = buildGraph(smooth([snap(1, [app('big', 39.99), app('tiny', 0.03)])]), ['big', 'tiny']);
    expect(g.edges.some((e) => e.id === 'cpu->app:big')).toBe(true);
    expect(g.edges.some((e) => e.id === 'cpu->app:tiny')).toBe(false);
    expect(g.appNodes.map((n) => n.id)).toEqual(['app:big', 'app:tiny', 'bucket:other', 'bucket:system']);
    expect(g.appNodes[2]!.name).toBe('Other (0 apps)');
    expect(g.resources[0]!.note).toBe('No per-app network on this OS yet');
  });
});

describe('timeline chart', () => {
  it('splits at a gap, widens a single point and labels wide paused bands', () => {
    const start = 0;
    const end = 900_000;
    const pts = [0, 10_000, 20_000, 60_000].map((t) => ({ tsMs: t, cpuPercent: 50, memoryRatio: 0.5 }));
    const c = buildChart(pts, [[100_000, 190_000], [300_000, 450_000]], start, end);
    expect(c.cpu.split('M').length - 1).toBe(2);
    expect(c.cpu).toContain('L66.7,20L68.7,20L68.7,40');
    expect(c.bands.map((b) => b.label)).toEqual([false, true]);
    expect(buildChart([], [], start, end).empty).toBe(true);
  });
});

describe('live feed and timeline stores', () => {
  let fake: FakeBridge;
  let commands: Record<string, (args: Record<string, unknown>) => unknown>;
  beforeEach(() => {
    resetComputerStores();
    mainViewStore.set({ paused: false, selectedNodeId: null, pinned: [], placed: {} });
    commands = {
      latest_snapshot: () => new Promise(() => {}),
      set_detail_apps: () => ({}),
      history_info: () => ({ available: true, error: null, path: null, startMs: null, endMs: null, retentionDays: 7, sizeBytes: 0, rowIntervalMs: 10000 }),
      history_timeline: () => ({ points: [], background: [] }),
    };
    fake = new FakeBridge(new Proxy({}, { get: (_t, k: string) => commands[k] }) as never);
    installBridge(fake);
  });
  afterEach(() => installBridge(undefined));

  it('shows a tick that arrives before the first answer, and holds ticks while paused', async () => {
    let answer!: (s: Snapshot) => void;
    commands.latest_snapshot = () => new Promise<Snapshot>((r) => (answer = r));
    const stop = startLiveFeed();
    await flush();
    fake.deliver('stats_tick', snap(5));
    answer(snap(1));
    await flush();
    expect(snapshotStore.get().snapshot?.timestampMs).toBe(5);
    mainViewStore.setPaused(true);
    for (const t of [6, 7, 8]) fake.deliver('stats_tick', snap(t));
    expect(snapshotStore.get().snapshot?.timestampMs).toBe(5);
    mainViewStore.setPaused(false);
    expect(snapshotStore.get().snapshot?.timestampMs).toBe(8);
    expect(graphStore.get().history.map((s) => s.timestampMs)).toEqual([5, 8]);
    stop();
  });

  it('asks for details only when the set of apps changes', async () => {
    const stop = startLiveFeed();
    await flush();
    mainViewStore.set({ selectedNodeId: 'app:a' });
    mainViewStore.set({ selectedNodeId: 'app:a/pid:3' });
    mainViewStore.set({ pinned: ['app:a/g'] });
    await flush();
    expect(fake.calls.filter((c) => c.command === 'set_detail_apps').map((c) => c.args)).toEqual([{ appIds: ['a'] }]);
    // A placed app box alone opens nothing; a placed process opens its app.
    mainViewStore.set({ placed: { 'app:b': {} } });
    mainViewStore.set({ placed: { 'app:b': {}, 'app:b/pid:9': {} } });
    await flush();
    expect(fake.calls.filter((c) => c.command === 'set_detail_apps').map((c) => c.args)).toEqual([{ appIds: ['a'] }, { appIds: ['a', 'b'] }]);
    mainViewStore.set({ placed: {} });
    stop();
  });

  it('never runs two history_at at once, skips moves within half a row, and falls back to 1h', async () => {
    const pending: ((s: Snapshot | null) => void)[] = [];
    commands.history_at = () => new Promise<Snapshot | null>((r) => pending.push(r));
    timelineStore.set({ endMs: 10_000_000, windowId: '1h', cursorMs: null, info: null });
    for (let i = 0; i < 20; i++) moveCursor(9_000_000 + i * 20_000);
    expect(fake.calls.filter((c) => c.command === 'history_at').length).toBe(1);
    pending.shift()!(snap(9_000_000, [app('spin', 90)]));
    await flush();
    const at = fake.calls.filter((c) => c.command === 'history_at').map((c) => c.args.tsMs);
    expect(at).toEqual([9_000_000, 9_380_000]);
    pending.shift()!(snap(9_380_000, [app('spin', 90)]));
    await flush();
    moveCursor(9_383_000);
    expect(fake.calls.filter((c) => c.command === 'history_at').length).toBe(2);
    moveCursor(7_600_000);
    chooseWindow('15m');
    expect(timelineStore.get().cursorMs).toBe(10_000_000 - windowLength('15m'));
    backToLive();
    expect(timelineStore.get().cursorMs).toBeNull();
    expect(graphStore.get().pastShown).toBe(false);
  });
});

describe('This computer views', () => {
  let page: Rendered | null = null;
  afterEach(() => {
    page?.unmount();
    page = null;
    resetComputerStores();
  });

  it('lists the top 15 by CPU and by memory with the own app marked', () => {
    const apps = Array.from({ length: 20 }, (_, i) => app(`app${String(i).padStart(2, '0')}`, 20 - i, i * 1000, { isSelf: i === 3 }));
    page = render(<ListView snapshot={snap(1, apps)} />);
    const headings = [...page.container.querySelectorAll('h3')].map((h) => h.textContent);
    expect(headings).toEqual(['Top 15 by CPU', 'Top 15 by memory']);
    const tables = page.container.querySelectorAll('.top-table');
    expect(tables[0]!.querySelectorAll('tbody tr').length).toBe(15);
    expect(tables[0]!.querySelector('tbody tr')?.getAttribute('data-app')).toBe('app00');
    expect(tables[1]!.querySelector('tbody tr')?.getAttribute('data-app')).toBe('app19');
    expect(page.container.querySelector('tr.self .badge-self')?.textContent).toBe('this app');
    expect(page.container.querySelector('.net-note')?.textContent).toBe('Per-app network not available on this OS yet.');
  });

  it('opens an app box into its processes and a panel listing them', () => {
    vi.stubGlobal('ResizeObserver', undefined);
    page = render(<ComputerWorkspace />);
    expect(page.container.textContent).toContain('Collecting the first sample…');
    installBridge(new FakeBridge({ history_info: () => null, history_timeline: () => ({ points: [], background: [] }), set_detail_apps: () => ({}) }));
    act(() => {
      const s = snap(1, [app('spin', 90)], { spin: [proc(42, 'spin', 90, 10)] });
      snapshotStore.set({ snapshot: s });
      graphStore.set({ history: [s], slots: ['spin'], graph: buildGraph(smooth([s]), ['spin']), processes: { spin: s.details.spin! } });
    });
    click(page.container.querySelector('[data-node="app:spin"]'));
    expect(mainViewStore.get().selectedNodeId).toBe('app:spin');
    expect(page.container.querySelector('aside')?.textContent).toContain('spin');
    expect(page.container.querySelector('[data-node="app:spin/pid:42"]')?.textContent).toContain('PID 42');
    expect(page.container.querySelector('aside[aria-label="Details"] tr[title^="PID 42"]')).not.toBeNull();
    installBridge(undefined);
    vi.unstubAllGlobals();
  });
});

describe('the graph canvas', () => {
  it.each<[string, number, number]>([
    ['zooms in about the point under the pointer', 2, 2],
    ['stops at the largest zoom', 10, ZOOM_MAX],
    ['stops at the smallest zoom', 0.01, ZOOM_MIN],
  ])('%s', (_what, factor, zoom) => {
    const got = zoomAt({ x: 10, y: 20, zoom: 1 }, factor, 110, 220);
    expect(got.zoom).toBe(zoom);
    // The content point under (110, 220) stays under it.
    expect((110 - got.x) / got.zoom).toBeCloseTo(100);
    expect((220 - got.y) / got.zoom).toBeCloseTo(200);
  });

  it('counts placed boxes of apps that no longer run as killed', () => {
    const s = snap(1, [app('spin', 90)]);
    const g = buildGraph(smooth([s]), ['spin']);
    expect(killedPlaced({ 'app:spin': {}, 'app:spin/pid:4': {}, 'app:gone': {}, 'app:gone/pid:7': {} }, g)).toEqual(['app:gone', 'app:gone/pid:7']);
  });

  it('pans by a drag, zooms by the wheel and the buttons, fits again, resets and cleans', () => {
    vi.stubGlobal('ResizeObserver', undefined);
    mainViewStore.clearPlaced();
    const s = snap(1, [app('spin', 90)]);
    const g = buildGraph(smooth([s]), ['spin']);
    const page = render(<GraphView graph={g} />);
    const canvas = page.container.querySelector('.graph-canvas')!;
    const inner = () => (page.container.querySelector('.graph-inner') as HTMLElement).style.transform;
    const fitted = inner();
    const button = (name: string) => page.container.querySelector(`.graph-controls button[aria-label="${name}"]`) as HTMLButtonElement;
    const named = (text: string) => [...page.container.querySelectorAll('.graph-controls button')].find((b) => b.textContent === text) as HTMLButtonElement;

    act(() => mainViewStore.select('app:spin'));
    act(() => {
      canvas.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, clientX: 100, clientY: 100 }));
      canvas.dispatchEvent(new MouseEvent('mousemove', { bubbles: true, buttons: 1, clientX: 160, clientY: 130 }));
      canvas.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, clientX: 160, clientY: 130 }));
      canvas.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: 160, clientY: 130 }));
    });
    expect(inner()).not.toBe(fitted);
    expect(mainViewStore.get().selectedNodeId).toBe('app:spin'); // the end of a pan selects nothing
    const panned = inner();
    act(() => {
      canvas.dispatchEvent(new WheelEvent('wheel', { bubbles: true, deltaY: -100, clientX: 50, clientY: 50 }));
    });
    expect(inner()).not.toBe(panned);
    for (let i = 0; i < 12; i++) click(button('Zoom in'));
    expect(inner()).toContain(`scale(${ZOOM_MAX})`);
    expect(button('Zoom in').disabled).toBe(true);
    click(button('Fit view'));
    expect(inner()).toBe(fitted);

    expect(named('Clean graph').disabled).toBe(true);
    expect(named('Clean graph').title).toBe('No exited processes on the graph');
    act(() => {
      mainViewStore.markPlaced({ 'app:gone': { label: 'gone', kind: 'app' } });
    });
    expect(named('Clean graph').disabled).toBe(false);
    act(() => mainViewStore.select('app:gone/pid:3'));
    click(named('Clean graph'));
    expect(mainViewStore.get().placed).toEqual({});
    expect(mainViewStore.get().selectedNodeId).toBeNull();

    localStorage.setItem('talvick.nodePositions.v1', '{"app:spin":{"x":1,"y":2}}');
    act(() => {
      mainViewStore.markPlaced({ 'app:spin': { label: 'spin', kind: 'app' } });
    });
    click(button('Zoom out'));
    const zoomedOut = inner();
    click(named('Reset layout'));
    expect(localStorage.getItem('talvick.nodePositions.v1')).toBeNull();
    expect(mainViewStore.get().placed).toEqual({});
    const reset = inner();
    expect(reset).not.toBe(zoomedOut);
    click(button('Fit view'));
    expect(inner()).toBe(reset); // reset left the view fitted
    page.unmount();
    vi.unstubAllGlobals();
  });
});

describe('the detail panel frame', () => {
  it('hides the measures turned off in Show and resizes by its handle', () => {
    vi.stubGlobal('ResizeObserver', undefined);
    installBridge(new FakeBridge({ history_info: () => null, history_timeline: () => ({ points: [], background: [] }), set_detail_apps: () => ({}) }));
    for (const k of ['cpu', 'memory', 'disk', 'network'] as const) mainViewStore.setPanelFilter(k, true);
    mainViewStore.setPanelWidth(380);
    const page = render(<ComputerWorkspace />);
    act(() => {
      const s = snap(1, [app('spin', 90)], { spin: [proc(42, 'spin', 90, 10)] });
      s.network.perApp = { state: 'ok' };
      snapshotStore.set({ snapshot: s });
      graphStore.set({ history: [s], slots: ['spin'], graph: buildGraph(smooth([s]), ['spin']), processes: { spin: s.details.spin! } });
      mainViewStore.select('app:spin');
    });
    const aside = () => page.container.querySelector('aside[aria-label="Details"]') as HTMLElement;
    const terms = () => [...aside().querySelectorAll('dt')].map((d) => d.textContent);
    const columns = () => [...aside().querySelectorAll('th')].map((d) => d.textContent);
    const box = (label: string) =>
      [...aside().querySelectorAll('[aria-label="Show in panel"] label')].find((l) => l.textContent?.trim() === label)!.querySelector('input')!;
    expect(terms()).toEqual(['CPU', 'Memory', 'Disk', 'Network', 'Processes']);
    expect(columns()).toEqual(['Name', 'CPU', 'Memory', 'Disk', 'Net']);
    click(box('Network'));
    click(box('Disk'));
    expect(terms()).toEqual(['CPU', 'Memory', 'Processes']);
    expect(columns()).toEqual(['Name', 'CPU', 'Memory']);
    expect(mainViewStore.get().panelFilters).toEqual({ cpu: true, memory: true, disk: false, network: false });
    click(box('Network'));
    click(box('Disk'));

    const handle = aside().querySelector('[role="separator"][aria-label="Resize panel"]')!;
    expect(aside().style.width).toBe('380px');
    act(() => {
      handle.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, clientX: 900 }));
      handle.dispatchEvent(new MouseEvent('pointermove', { bubbles: true, clientX: 800 }));
    });
    expect(aside().style.width).toBe('480px'); // dragging left widens
    expect(document.body.classList.contains('resizing')).toBe(true);
    act(() => {
      handle.dispatchEvent(new MouseEvent('pointermove', { bubbles: true, clientX: 1400 }));
      handle.dispatchEvent(new MouseEvent('pointerup', { bubbles: true, clientX: 1400 }));
    });
    expect(aside().style.width).toBe('300px'); // never narrower than 300
    expect(document.body.classList.contains('resizing')).toBe(false);
    act(() => {
      handle.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    });
    expect(aside().style.width).toBe('380px');
    page.unmount();
    resetComputerStores();
    installBridge(undefined);
    vi.unstubAllGlobals();
  });
});

describe('the detail panel lists', () => {
  const show = (s: Snapshot, slots: string[], select: string) =>
    act(() => {
      snapshotStore.set({ snapshot: s });
      graphStore.set({ history: [s], slots, graph: buildGraph(smooth([s]), slots), processes: s.details as Record<string, ReturnType<typeof proc>[]> });
      mainViewStore.select(select);
    });
  let page: Rendered;
  beforeEach(() => {
    vi.stubGlobal('ResizeObserver', undefined);
    installBridge(new FakeBridge({ history_info: () => null, history_timeline: () => ({ points: [], background: [] }), set_detail_apps: () => ({}) }));
    for (const k of ['cpu', 'memory', 'disk', 'network'] as const) mainViewStore.setPanelFilter(k, true);
    mainViewStore.setFrozen(false);
    page = render(<ComputerWorkspace />);
  });
  afterEach(() => {
    page.unmount();
    mainViewStore.setFrozen(false);
    resetComputerStores();
    installBridge(undefined);
    vi.unstubAllGlobals();
  });
  const aside = () => page.container.querySelector('aside[aria-label="Details"]') as HTMLElement;
  const names = () => [...aside().querySelectorAll('tbody tr')].map((r) => r.querySelector('td')!.textContent);
  const others = (sleep: number, trayer: number) => snap(1, [app('big', 90), app('sleep', sleep), app('trayer', trayer), app('xterm', 1)]);

  it.each([
    ['while the pointer is over the table', () => act(() => void aside().querySelector('table.other-apps')!.dispatchEvent(new MouseEvent('pointerover', { bubbles: true })))],
    ['while Freeze order is on', () => click(aside().querySelector('h4 input[type="checkbox"]'))],
  ])('keeps the Other apps in their order %s, and a click opens the row clicked', (_what, hold) => {
    show(others(5, 3), ['big'], 'bucket:other');
    expect(names()).toEqual(['sleep', 'trayer', 'xterm']);
    expect([...aside().querySelectorAll('thead th')].map((t) => t.textContent)).toEqual(['App', 'CPU', 'Memory', 'Disk']);
    hold();
    show(others(2, 8), ['big'], 'bucket:other');
    expect(names()).toEqual(['sleep', 'trayer', 'xterm']);
    click(aside().querySelector('tr[data-app="sleep"]'));
    expect(mainViewStore.get().selectedNodeId).toBe('app:sleep');
  });

  it('re-sorts the Other apps when nothing holds them', () => {
    show(others(5, 3), ['big'], 'bucket:other');
    show(others(2, 8), ['big'], 'bucket:other');
    expect(names()).toEqual(['trayer', 'sleep', 'xterm']);
  });

  it('tells two processes of one name apart by their ids', () => {
    const s = snap(1, [app('sleep', 4)], { sleep: [proc(41, 'sleep', 3, 10), proc(42, 'sleep', 1, 10), proc(50, 'bash', 0, 5)] });
    show(s, ['sleep'], 'app:sleep');
    expect(names()).toEqual(['sleep PID 41', 'sleep PID 42', 'bash']);
  });
});

describe('the GPU box', () => {
  const GB = 1024 ** 3;
  const gpu = (name: string, kind: GpuFacts['kind'], memoryBytes: number | null, usableForAi: boolean, cores: number | null = null): GpuFacts => ({
    name,
    vendor: 'Other',
    kind,
    memoryBytes,
    cores,
    usableForAi,
  });
  const facts = (gpus: GpuFacts[], more: Partial<HardwareFacts> = {}): HardwareFacts => ({
    os: 'linux',
    arch: 'x86_64',
    cpuName: 'Test CPU',
    logicalCores: 8,
    physicalCores: 4,
    memoryBytes: 16 * GB,
    gpus,
    unifiedMemory: false,
    gpuMemoryLimitBytes: null,
    gpuLimitCustom: false,
    gpuNote: null,
    ...more,
  });

  it.each<[string, HardwareFacts | null, string, string]>([
    ['facts not known yet', null, '—', 'Detecting…'],
    ['no adapter', facts([]), '—', 'No GPU found'],
    ['no adapter, with the probe\'s note', facts([], { gpuNote: "the display adapters couldn't be read" }), '—', "the display adapters couldn't be read"],
    ['an adapter that cannot run models', facts([gpu('Intel UHD 630', 'integrated', null, false), gpu('Matrox G200', 'discrete', null, false)]), 'CPU only', 'Intel UHD 630 · not used for AI'],
    ['the usable adapter with the most memory', facts([gpu('Small', 'discrete', 4 * GB, true), gpu('RTX 4090', 'discrete', 24 * GB, true), gpu('Intel UHD', 'integrated', null, false)]), '24.0 GB', 'RTX 4090 · VRAM'],
    ['a usable adapter whose memory is unknown', facts([gpu('Odd card', 'discrete', null, true)]), '—', 'Odd card · VRAM'],
    ['shared memory with a limit for models', facts([gpu('M2 Pro', 'unified', null, true, 19)], { unifiedMemory: true, gpuMemoryLimitBytes: 12 * GB }), '12.0 GB', 'M2 Pro · 19 cores · of 16.0 GB shared'],
    ['shared memory without a limit, cores unknown', facts([gpu('M1', 'unified', null, true)], { unifiedMemory: true }), '16.0 GB', 'M1 · of 16.0 GB shared'],
  ])('%s', (_what, hardware, value, sub) => {
    expect(gpuFigures(hardware)).toEqual({ value, sub });
  });

  it('draws what hardware_info answers in the graph', async () => {
    vi.stubGlobal('ResizeObserver', undefined);
    hardwareStore.set({ hardware: null });
    const answer = facts([gpu('RTX 4090', 'discrete', 24 * GB, true)]);
    installBridge(new FakeBridge({ hardware_info: () => answer, history_info: () => null, history_timeline: () => ({ points: [], background: [] }), set_detail_apps: () => ({}) }));
    const page = render(<ComputerWorkspace />);
    act(() => {
      const s = snap(1, [app('spin', 90)]);
      snapshotStore.set({ snapshot: s });
      graphStore.set({ history: [s], slots: ['spin'], graph: buildGraph(smooth([s]), ['spin']) });
    });
    const box = () => page.container.querySelector('[data-node="res:gpu"]');
    expect(box()?.querySelector('.res-value')?.textContent).toBe('—');
    await act(async () => {
      await loadHardware();
    });
    expect(box()?.querySelector('.res-value')?.textContent).toBe('24.0 GB');
    expect(box()?.querySelector('.res-sub')?.textContent).toBe('RTX 4090 · VRAM');
    page.unmount();
    resetComputerStores();
    hardwareStore.set({ hardware: null });
    installBridge(undefined);
    vi.unstubAllGlobals();
  });
});

describe('past moment badge', () => {
  afterEach(() => {
    resetComputerStores();
    timelineStore.set({ cursorMs: null });
  });

  it('names the cursor time the slider shows, not the recorded sample time', () => {
    const at = new Date().setHours(8, 45, 0, 0);
    const cursor = at + 8_000;
    timelineStore.set({ cursorMs: cursor, noData: false, loading: false });
    graphStore.set({ past: snap(at, [app('spin', 10)]) });
    const page = render(<PastBadge />);
    const text = page.container.querySelector('.past-badge')!.textContent!;
    expect(text).toContain(formatClock(cursor));
    expect(text).not.toContain(formatClock(at));
    page.unmount();
  });
});

describe('history timeline', () => {
  afterEach(() => {
    resetComputerStores();
    installBridge(undefined);
    dialogsStore.closeSettings();
  });

  it('leads from the paused stretches to the setting that causes them', async () => {
    const now = Date.now();
    const background: [number, number][] = [[now - 40 * 60_000, now - 20 * 60_000]];
    installBridge(
      new FakeBridge({
        history_info: () => ({ available: true, error: null, path: null, startMs: null, endMs: null, retentionDays: 7, sizeBytes: 0, rowIntervalMs: 10000 }),
        history_timeline: () => ({ points: [], background }),
      }),
    );
    timelineStore.set({ endMs: now, windowId: '1h', background });
    const page = render(<Timeline />);
    await flush();
    const why = [...page.container.querySelectorAll('button')].find((b) => b.textContent?.includes('Settings → Background'))!;
    expect(why.textContent).toBe("Paused while off screen · Settings → Background");
    click(why);
    expect(dialogsStore.get().settings).toEqual({ open: true, section: 'background' });
    page.unmount();
  });

  it('says nothing about a paused stretch too thin to see, such as the start before the window showed', async () => {
    const now = Date.now();
    const background: [number, number][] = [[now - 61_000, now - 60_000]];
    installBridge(new FakeBridge({ history_info: () => null, history_timeline: () => ({ points: [], background }) }));
    timelineStore.set({ endMs: now, windowId: '1h', background });
    const page = render(<Timeline />);
    await flush();
    expect(page.container.querySelectorAll('rect.band')).toHaveLength(1);
    expect(page.container.textContent).not.toContain('Paused while off screen');
    page.unmount();
  });

  it('says nothing about pausing when nothing was paused', async () => {
    installBridge(new FakeBridge({ history_info: () => null, history_timeline: () => ({ points: [], background: [] }) }));
    timelineStore.set({ endMs: Date.now(), windowId: '1h', background: [] });
    const page = render(<Timeline />);
    await flush();
    expect(page.container.textContent).not.toContain('Settings → Background');
    page.unmount();
  });
});

describe('per-app network texts', () => {
  afterEach(() => {
    installBridge(undefined);
    mainViewStore.select(null);
  });

  it.each([
    [{ state: 'unsupported', reason: 'No counters here' }, 'Per-app network not available on this OS yet.', false],
    [{ state: 'helperRequired', reason: 'Per-app network on Linux needs the Talvick helper service' }, 'Per-app network needs the Talvick helper. Set it up in Internet', true],
    [{ state: 'error', message: 'gone' }, 'Per-app network unavailable', false],
  ] as const)('the list says %j without contradicting the panels', (perApp, note, leads) => {
    const s = snap(1, [app('spin', 90)]);
    s.network.perApp = perApp as never;
    const page = render(<ListView snapshot={s} />);
    const shown = page.container.querySelector('.net-note')!;
    expect(shown.textContent).toBe(note);
    const link = shown.querySelector('button');
    expect(!!link).toBe(leads);
    if (link) {
      click(link);
      expect(mainViewStore.get().selectedNodeId).toBe('res:internet');
    }
    page.unmount();
  });

  it.each([
    [{ state: 'helperRequired', reason: 'Per-app network on Linux needs the Talvick helper service' }, 'Needs the Talvick helper (set it up in Internet)'],
    [{ state: 'unsupported', reason: 'No counters here' }, 'Not available on this OS yet'],
  ] as const)('a process panel without per-app network says why: %j', (perApp, text) => {
    expect(missingNetText(perApp as never)).toBe(text);
  });

  it('the Internet panel says what the helper adds and sets it up from there', async () => {
    vi.stubGlobal('ResizeObserver', undefined);
    let state = 'notInstalled';
    const fake = new FakeBridge({
      history_info: () => null,
      history_timeline: () => ({ points: [], background: [] }),
      set_detail_apps: () => ({}),
      net_helper_status: () => ({ applicable: true, available: true, state }),
      install_net_helper: () => {
        state = 'running';
        return null;
      },
    });
    installBridge(fake);
    const page = render(<ComputerWorkspace />);
    act(() => {
      const s = snap(1, [app('spin', 90)]);
      s.network.perApp = { state: 'helperRequired', reason: 'Per-app network on Linux needs the Talvick helper service' };
      snapshotStore.set({ snapshot: s });
      graphStore.set({ history: [s], slots: ['spin'], graph: buildGraph(smooth([s]), ['spin']) });
      mainViewStore.select('res:internet');
    });
    await act(flush);
    const aside = () => page.container.querySelector('aside[aria-label="Details"]') as HTMLElement;
    expect(aside().textContent).toContain("Without the helper, each app's panel lists its TCP connections, without amounts.");
    expect(aside().querySelector('.helper-box')!.textContent).toContain('Status: not installed');
    const enable = [...aside().querySelectorAll('button')].find((b) => b.textContent === 'Enable per-app network…')!;
    click(enable);
    await act(flush);
    expect(fake.calls.some((c) => c.command === 'install_net_helper')).toBe(true);
    expect(aside().querySelector('.helper-box')!.textContent).toContain('Status: running');
    expect([...aside().querySelectorAll('button')].map((b) => b.textContent)).toContain('Remove helper…');
    page.unmount();
    vi.unstubAllGlobals();
  });
});
