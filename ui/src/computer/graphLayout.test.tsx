import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, installBridge, render, click } from '../test-support';
import { mainViewStore } from '../stores/mainView';
import { GraphView, buildTree, edgeLabelShown, treePipes, type TreeBoxModel } from './GraphView';
import { appDefault, DashClock, POSITIONS_KEY, refit, SavedPositions, savedPositions, separateColumns } from './graphLayout';
import { buildGraph, smooth } from './graphModel';
import { graphStore, resetComputerStores, snapshotStore } from './stores';
import { moreAddresses, remoteConnections, remoteCountry, remoteOwner, remoteSubLine, remoteWho, TalkingTo } from './TalkingTo';
import { app, proc, snap as sample } from './testData';
import type { AppConnections, AppRecord, OllamaUsage, Remote, Snapshot } from './types';

const snap = (apps: AppRecord[], more: Partial<Snapshot> = {}) => sample(1, apps, {}, more);

afterEach(() => {
  installBridge(undefined);
  vi.unstubAllGlobals();
  localStorage.clear();
  savedPositions.clear();
  mainViewStore.clearPlaced();
  mainViewStore.select(null);
});

describe('placed and AI boxes in the graph model', () => {
  it('gives placed apps without a slot the rows after the slots, a gone one killed', () => {
    const s = snap([app('a', 50), app('b', 10), app('c', 5)]);
    const placed = { 'app:c': { label: 'C', kind: 'app' }, 'app:gone': { label: 'Gone app', kind: 'app' }, 'app:a/pid:1': { label: 'a', kind: 'process' } };
    const g = buildGraph(smooth([s]), ['a', null], 0, { placed });
    expect(g.appNodes.map((n) => [n.id, n.row, n.killed, n.unrecorded])).toEqual([
      ['app:a', 0, false, false],
      ['app:c', 2, false, false],
      ['app:gone', 3, true, false],
      ['bucket:other', 4, false, false],
      ['bucket:system', 5, false, false],
    ]);
    expect(g.appNodes.find((n) => n.id === 'app:gone')!.name).toBe('Gone app');
    expect(g.appNodes.find((n) => n.id === 'bucket:other')!.name).toBe('Other (1 app)');
    const past = buildGraph(smooth([s]), ['a', null], 0, { placed, past: true });
    expect(past.appNodes.find((n) => n.id === 'app:gone')!.unrecorded).toBe(true);
    // The selected app gets a box of its own too.
    const sel = buildGraph(smooth([s]), ['a', null], 0, { selected: 'app:b' });
    expect(sel.appNodes.map((n) => n.id)).toEqual(['app:a', 'app:b', 'bucket:other', 'bucket:system']);
  });

  const GB = 1024 ** 3;
  it.each<[string, OllamaUsage | undefined, null | [number, string, string[], boolean]]>([
    ['no local AI', undefined, null],
    ['not reachable', { reachable: false, offline: false, unifiedMemory: false, models: [] }, null],
    ['offline', { reachable: false, offline: true, unifiedMemory: false, models: [{ name: 'x', size: GB, sizeVram: 0 }] }, [0, '0 KB', [], true]],
    [
      'models partly in video memory, largest first',
      { reachable: true, offline: false, unifiedMemory: false, models: [{ name: 'small', size: GB, sizeVram: GB }, { name: 'big', size: 4 * GB, sizeVram: GB }] },
      [3 * GB, '3.00 GB', ['big', 'small'], false],
    ],
    ['unified memory counts the whole size', { reachable: true, offline: false, unifiedMemory: true, models: [{ name: 'm', size: 2 * GB, sizeVram: 2 * GB }] }, [2 * GB, '2.00 GB', ['m'], false]],
  ])('the Ollama box: %s', (_what, ollama, want) => {
    const g = buildGraph(smooth([snap([app('a', 1)], ollama ? { ollama } : {})]), ['a']);
    const node = g.appNodes.find((n) => n.id === 'ai:ollama');
    if (want === null) return expect(node).toBeUndefined();
    expect(node!.kind).toBe('ollama');
    expect(node!.row).toBe(3);
    expect([node!.memoryBytes, node!.memory, node!.aiModels!.map((m) => m.name), node!.aiOffline]).toEqual(want);
    expect(node!.cpu).toBe('');
    // A model wholly in video memory adds nothing to the memory pipe.
    expect(g.edges.some((e) => e.target === 'ai:ollama' && e.resource === 'memory')).toBe(node!.memoryBytes > 0);
  });
});

describe('saved positions', () => {
  it('reads once, merges each save, forgets on clear, and takes bad entries for none', () => {
    const store = new Map<string, string>();
    const storage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
      removeItem: (k: string) => void store.delete(k),
    } as unknown as Storage;
    store.set(POSITIONS_KEY, '{"app:a":{"x":1,"y":2},"app:b":{"x":"no"},"app:c":null}');
    const p = new SavedPositions(() => storage);
    expect(p.all()).toEqual({ 'app:a': { x: 1, y: 2 } });
    p.save({ 'app:d': { x: 5, y: 6 } });
    expect(JSON.parse(store.get(POSITIONS_KEY)!)).toEqual({ 'app:a': { x: 1, y: 2 }, 'app:d': { x: 5, y: 6 } });
    p.clear();
    expect(store.has(POSITIONS_KEY)).toBe(false);
    expect(p.get('app:a')).toBeUndefined();
    store.set(POSITIONS_KEY, 'not json');
    expect(new SavedPositions(() => storage).all()).toEqual({});
    const failing = { getItem: () => null, setItem: () => { throw new Error('full'); } } as unknown as Storage;
    const q = new SavedPositions(() => failing);
    q.save({ x: { x: 1, y: 1 } });
    expect(q.get('x')).toEqual({ x: 1, y: 1 }); // kept for this page
  });

  it('puts the first app row of five resource rows at y -184', () => {
    expect(appDefault(0, 5)).toEqual({ x: 560, y: -184 });
  });
});

describe('re-fitting around the floating controls', () => {
  // One box 0..400 × 0..100 in content coordinates.
  const boxes = [{ left: 0, top: 0, right: 400, bottom: 100 }];

  it('leaves a view that fits, or content the user pushed off the left edge', () => {
    expect(refit({ x: 20, y: 100, zoom: 1 }, boxes, [], 800, 600)).toBeNull();
    expect(refit({ x: -10, y: 100, zoom: 1 }, boxes, [], 300, 600)).toBeNull();
    expect(refit({ x: 20, y: 100, zoom: 1 }, [], [], 100, 100)).toBeNull();
  });

  it('zooms out in steps of 0.95 until a narrower canvas holds the content', () => {
    const v = refit({ x: 20, y: 100, zoom: 1 }, boxes, [], 400, 600)!;
    // 400 × z must fit between 16 and 384: z = 0.95^n ≤ 0.92, the first being 0.95² = 0.9025.
    expect(v.zoom).toBeCloseTo(0.9025);
    expect(v.x).toBeCloseTo(20); // the left edge kept
    expect(refit({ x: 20, y: 100, zoom: 1 }, boxes, [], 50, 600)!.zoom).toBe(0.3); // never below 0.3
  });

  it('moves the content left of a control at the top right before zooming out', () => {
    const controls = { left: 700, top: 10, right: 790, bottom: 80 };
    const v = refit({ x: 400, y: 20, zoom: 1 }, boxes, [controls], 800, 600)!;
    expect(v.zoom).toBe(1);
    expect(v.y).toBeCloseTo(20); // the centre kept
    expect(v.x + 400).toBeCloseTo(700 - 16); // just left of the control, 16 px before it
  });

  it('puts the content under a control that is in the way wherever it goes', () => {
    const bar = { left: 0, top: 0, right: 800, bottom: 40 };
    const v = refit({ x: 20, y: 10, zoom: 1 }, boxes, [bar], 800, 600)!;
    expect(v.zoom).toBe(1);
    expect(v.y).toBeCloseTo(40 + 16); // the top limit, under the lowest top control
  });
});

describe('the dash clock', () => {
  it('steps at most every 50 ms, caps a step at 250 ms, and stops while paused or with nothing moving', () => {
    let now = 0;
    const frames: ((t: number) => void)[] = [];
    const clock = new DashClock(() => now, (f) => frames.push(f), () => {}, () => true);
    const el = document.createElementNS('http://www.w3.org/2000/svg', 'path');
    const frame = (t: number) => {
      now = t;
      frames.shift()!(t);
    };
    clock.register(el, 20);
    expect(frames.length).toBe(1);
    frame(0);
    frame(30);
    expect(el.getAttribute('stroke-dashoffset')).toBeNull();
    frame(130); // 130 ms: 20 × 0.13 = 2.6
    expect(el.getAttribute('stroke-dashoffset')).toBe('-2.60');
    frame(5130); // capped at 250 ms: 2.6 + 5 = 7.6
    expect(el.getAttribute('stroke-dashoffset')).toBe('-7.60');
    frame(5630); // another 5 → -12.6
    frame(6130); // -17.6 wraps to -1.6
    expect(el.getAttribute('stroke-dashoffset')).toBe('-1.60');
    clock.setPaused(true);
    frames.length = 0;
    clock.register(el, 30);
    expect(frames.length).toBe(0);
    clock.setPaused(false);
    expect(frames.length).toBe(1);
    clock.unregister(el);
    frames.length = 0;
    clock.restart();
    expect(frames.length).toBe(0);
  });

  it('wakes the page for its steps only, not at every frame, and drops a waiting step when stopped', () => {
    vi.useFakeTimers();
    try {
      // The display: 60 frames a second, each running the callbacks asked for before it.
      let now = 0;
      let next = 1;
      const queued = new Map<number, (t: number) => void>();
      let asked = 0;
      vi.stubGlobal('requestAnimationFrame', (f: (t: number) => void) => {
        asked += 1;
        queued.set(next, f);
        return next++;
      });
      vi.stubGlobal('cancelAnimationFrame', (id: number) => queued.delete(id));
      const runFor = (ms: number) => {
        const end = now + ms;
        while (now < end) {
          const t = now + 1000 / 60;
          vi.advanceTimersByTime(t - now);
          now = t;
          const due = [...queued.values()];
          queued.clear();
          for (const f of due) f(now);
        }
      };
      const clock = new DashClock(() => now, undefined, undefined, () => true);
      const el = document.createElementNS('http://www.w3.org/2000/svg', 'path');
      const stepped: number[] = [];
      const writes = vi.spyOn(el, 'setAttribute').mockImplementation(() => void stepped.push(now));
      clock.register(el, 20);
      runFor(1000);
      // About 20 frames asked for in a second, where one at every display frame would be 60,
      // and every third frame a step: 20 steps a second, as before.
      expect(asked).toBeGreaterThanOrEqual(18);
      expect(asked).toBeLessThanOrEqual(21);
      expect(stepped.length).toBeGreaterThanOrEqual(18);
      for (let i = 1; i < stepped.length; i++) expect(stepped[i]! - stepped[i - 1]!).toBeCloseTo(50, 5);

      // Paused while a step waits for its time: nothing is asked for or drawn until it goes on.
      vi.advanceTimersByTime(10);
      clock.setPaused(true);
      const before = [asked, writes.mock.calls.length];
      runFor(1000);
      expect([asked, writes.mock.calls.length]).toEqual(before);
      clock.setPaused(false);
      runFor(200);
      expect(writes.mock.calls.length).toBeGreaterThan(before[1]!);
      // The last pipe gone while its frame is asked for: the frame is given back.
      vi.advanceTimersByTime(50);
      expect(queued.size).toBe(1);
      clock.unregister(el);
      expect(queued.size).toBe(0);
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it('writes a pipe only when its offset as shown changes', () => {
    let now = 0;
    const frames: ((t: number) => void)[] = [];
    const clock = new DashClock(() => now, (f) => frames.push(f), () => {}, () => true);
    const slow = document.createElementNS('http://www.w3.org/2000/svg', 'path');
    const fast = document.createElementNS('http://www.w3.org/2000/svg', 'path');
    const writes = (el: SVGElement) => vi.spyOn(el, 'setAttribute');
    const slowWrites = writes(slow);
    const fastWrites = writes(fast);
    clock.register(slow, 0.02);
    clock.register(fast, 20);
    for (const t of [0, 100, 200, 300]) {
      now = t;
      frames.shift()!(t);
    }
    // 0.02 a second moves the slow one by 0.002 a step: -0.00, the same again (not written), -0.01.
    expect(slowWrites.mock.calls).toEqual([
      ['stroke-dashoffset', '-0.00'],
      ['stroke-dashoffset', '-0.01'],
    ]);
    expect(fastWrites.mock.calls.map((c) => c[1])).toEqual(['-2.00', '-4.00', '-6.00']);
  });
});

describe('the tree of an expanded app', () => {
  it('lays children out round the parent, each as high as its own children, with ended placed items killed', () => {
    const s = snap([app('web', 10)]);
    const g = buildGraph(smooth([s]), ['web']);
    const processes = { web: [proc(1, 'web'), proc(2, 'web (Renderer)', 5), proc(3, 'web (Renderer)', 4), proc(4, 'helper')] };
    const placed = { 'app:web/pid:99': { label: 'old helper', kind: 'process' } };
    const expanded = new Set(['app:web', 'app:web/web']);
    const tree = buildTree(g.appNodes, processes, expanded, placed, new Map(), false, () => undefined);
    const rows = Object.fromEntries(tree.map((t) => [t.id, [t.at.x, t.at.y, t.killed]]));
    // The app's children: the "web" group (open, so as high as its two children), helper and
    // the ended placed one: 4 × 70 centred on the app. The group's own children: the renderer
    // group (busier) above the plain "web" process.
    expect(rows['app:web/web']).toEqual([612, -70, false]);
    expect(rows['app:web/pid:4']).toEqual([612, 35, false]);
    expect(rows['app:web/pid:99']).toEqual([612, 105, true]);
    expect(rows['app:web/web/web (Renderer)']).toEqual([600, -35, false]);
    expect(rows['app:web/web/pid:1']).toEqual([600, 35, false]);
    // Parents come first: the graph places each box from its parent's place.
    const order = tree.map((t) => t.id);
    expect(order.indexOf('app:web/web')).toBeLessThan(order.indexOf('app:web/web/pid:1'));
    const saved = buildTree(g.appNodes, processes, expanded, placed, new Map(), false, (id) => (id === 'app:web/pid:4' ? { x: 1, y: 2 } : undefined));
    expect(saved.find((t) => t.id === 'app:web/pid:4')!.at).toEqual({ x: 1, y: 2 });
  });
});

describe('pipe labels', () => {
  it.each([
    [0.04, false, false],
    [0.04, true, true],
    [0.05, false, true],
  ])('a share of %s, highlighted %s: shown %s', (share, highlighted, want) => {
    expect(edgeLabelShown('12%', share, highlighted)).toBe(want);
    expect(edgeLabelShown('', share, true)).toBe(false);
  });
});

describe('tree pipes', () => {
  const row = (id: string, cpu: number, parentId = 'app:a'): TreeBoxModel => ({
    id, parentId, kind: 'process', label: id, count: 1, pid: 1, processes: [proc(1, id, cpu)], killed: false, at: { x: 0, y: 0 }, depth: 0,
  });
  const appPipe = (width: number) => [{ id: 'cpu->app:a', source: 'res:cpu', target: 'app:a', resource: 'cpu' as const, share: 1, label: '', dashed: true, speed: 0, warn: false, width }];
  const processes = { a: [proc(1, 'x', 30), proc(2, 'y', 69.95), proc(3, 'z', 0.05)] };

  it.each<[string, number, number, [number, boolean] | null]>([
    ['a share of 0.3 under a pipe 12 wide', 12, 30, [3.6, true]],
    ['a share of 0.3 under a pipe 4 wide', 4, 30, [1.2, false]],
    ['a share of 0.0005', 12, 0.05, null],
  ])('%s', (_what, width, cpu, want) => {
    const pipes = treePipes([row('app:a/pid:1', cpu)], appPipe(width), processes);
    if (want === null) return expect(pipes).toEqual([]);
    expect(pipes.map((p) => [p.resource, Number(p.width.toFixed(2)), p.speed > 0])).toEqual([['cpu', ...want]]);
  });

  it("carries a child's width down to its own children, at least 0.5", () => {
    const group: TreeBoxModel = { ...row('app:a/g', 0), kind: 'group', processes: [proc(1, 'x', 30), proc(2, 'y', 69.95)] };
    const pipes = treePipes([row('app:a/g/pid:2', 0.5, 'app:a/g'), group], appPipe(10), processes);
    // The group has 99.95 of 100: width 10 × 0.9995; its child 0.5 of 99.95 → 0.05, raised to 0.5.
    expect(pipes.map((p) => [p.id, Number(p.width.toFixed(3))])).toEqual([
      ['cpu->app:a/g', 9.995],
      ['cpu->app:a/g/pid:2', 0.5],
    ]);
  });
});

describe('dragging boxes', () => {
  it('keeps a dragged app box where it was let go, places it, and finds it there after a restart', () => {
    vi.stubGlobal('ResizeObserver', undefined);
    installBridge(new FakeBridge({ set_detail_apps: () => ({}) }));
    const s = snap([app('spin', 90)]);
    snapshotStore.set({ snapshot: s });
    const g = buildGraph(smooth([s]), ['spin']);
    let page = render(<GraphView graph={g} />);
    const box = () => page.container.querySelector('[data-node="app:spin"]') as HTMLElement;
    const zoom = Number(/scale\(([^)]+)\)/.exec((page.container.querySelector('.graph-inner') as HTMLElement).style.transform)![1]);
    const start = { left: parseFloat(box().style.left), top: parseFloat(box().style.top) };
    act(() => {
      box().dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, clientX: 300, clientY: 300 }));
      window.dispatchEvent(new MouseEvent('mousemove', { clientX: 320, clientY: 310 }));
      window.dispatchEvent(new MouseEvent('mousemove', { clientX: 400, clientY: 350 }));
      window.dispatchEvent(new MouseEvent('mouseup', { clientX: 400, clientY: 350 }));
      box().dispatchEvent(new MouseEvent('click', { bubbles: true }));
    });
    const moved = { left: start.left + 100 / zoom, top: start.top + 50 / zoom };
    expect(parseFloat(box().style.left)).toBeCloseTo(moved.left);
    expect(parseFloat(box().style.top)).toBeCloseTo(moved.top);
    expect(mainViewStore.get().selectedNodeId).toBeNull(); // the drag's end is no click
    expect(mainViewStore.get().placed).toEqual({ 'app:spin': { label: 'spin', kind: 'app' } });
    const stored = JSON.parse(localStorage.getItem(POSITIONS_KEY)!) as Record<string, { x: number; y: number }>;
    expect(stored['app:spin']!.x).toBeCloseTo(moved.left);
    expect(box().querySelector('[aria-label="Locked"]')).not.toBeNull();
    page.unmount();
    // A new page reads the saved place.
    const fresh = new SavedPositions();
    expect(fresh.get('app:spin')!.y).toBeCloseTo(moved.top);
    page = render(<GraphView graph={g} />);
    expect(parseFloat(box().style.top)).toBeCloseTo(moved.top);
    click(box());
    expect(mainViewStore.get().selectedNodeId).toBe('app:spin');
    page.unmount();
    resetComputerStores();
  });

  it('shows a placed app that quit as killed, and Clean graph forgets it', () => {
    vi.stubGlobal('ResizeObserver', undefined);
    installBridge(new FakeBridge({ set_detail_apps: () => ({}) }));
    const s = snap([app('spin', 90)]);
    snapshotStore.set({ snapshot: s });
    mainViewStore.markPlaced({ 'app:gone': { label: 'Gone', kind: 'app' } });
    const page = render(<GraphView graph={buildGraph(smooth([s]), ['spin'], 0, { placed: mainViewStore.get().placed })} />);
    const gone = page.container.querySelector('[data-node="app:gone"]') as HTMLElement;
    expect(gone.classList.contains('killed')).toBe(true);
    expect(gone.querySelector('.badge-killed')?.textContent).toBe('Killed');
    click(gone.querySelector('[aria-label="Remove node"]')!);
    expect(mainViewStore.get().placed).toEqual({});
    page.unmount();
    resetComputerStores();
    graphStore.set({ graph: null });
  });
});

describe('Talking to', () => {
  const remote = (more: Partial<Remote>): Remote => ({
    ip: '203.0.113.5', scope: 'internet', endpoints: ['TCP 443'], open: true, connections: 2, rxBps: 0, txBps: 0, bytesIn: 0, bytesOut: 0, processes: [], ...more,
  });

  it.each<[string, Partial<Remote>, string, string, string | null, string | null]>([
    ['a host and an org', { host: 'edge.example.net', org: 'Example', country: 'DE', countryName: 'Germany', asn: 64500 }, 'edge.example.net', 'Example · 203.0.113.5 · DE', 'Example (AS64500)', 'Germany (DE)'],
    ['an org without a host', { org: 'Example', country: 'DE' }, 'Example', '203.0.113.5 · DE', 'Example', 'DE'],
    ['only the number', { asn: 64500 }, 'Unknown owner', '203.0.113.5', 'AS64500', null],
    ['a local address', { scope: 'local', ip: '192.168.1.4' }, 'Local network', '192.168.1.4', null, null],
  ])('%s', (_what, more, who, sub, owner, country) => {
    const r = remote(more);
    expect([remoteWho(r), remoteSubLine(r), remoteOwner(r), remoteCountry(r)]).toEqual([who, sub, owner, country]);
  });

  it('counts connections and more addresses', () => {
    expect(remoteConnections(remote({}))).toBe('2 open');
    expect(remoteConnections(remote({ open: false }))).toBe('closed');
    expect(moreAddresses(1)).toBe('…and 1 more address.');
    expect(moreAddresses(2)).toBe('…and 2 more addresses.');
  });

  const showWith = (c: AppConnections | undefined) => {
    snapshotStore.set({ snapshot: snap([app('zoom', 1)], c ? { connections: { zoom: c } } : {}) });
    return render(<TalkingTo appId="zoom" name="Zoom" />);
  };

  it('shows a TCP-only table with one column, details spanning it, and the notes', () => {
    const page = showWith({ state: 'ok', remotes: [remote({ org: 'Example', country: 'DE' }), remote({ ip: '198.51.100.1', open: false })], more: 1, geo: false, reverseDns: false, reverseDnsSupported: false, tcpOnly: true });
    const text = page.container.textContent!;
    expect([...page.container.querySelectorAll('th')].map((t) => t.textContent)).toEqual(['Who']);
    expect(text).toContain('TCP connections only, without how much each one moved. The Talvick helper adds the amounts and UDP');
    expect(text).toContain('…and 1 more address.');
    expect(text).toContain("Country and owner data isn't included in this build.");
    expect(page.container.querySelector('tr[data-ip="198.51.100.1"]')!.classList.contains('closed')).toBe(true);
    click(page.container.querySelector('tr[data-ip="203.0.113.5"]')!);
    const details = page.container.querySelector('tr.remote-details td') as HTMLTableCellElement;
    expect(details.colSpan).toBe(1);
    expect([...details.querySelectorAll('dt')].map((d) => d.textContent)).toEqual(['Address', 'Owner', 'Country', 'Ports', 'Connections']);
    expect(details.textContent).toContain('Make a pipeline from this');
    click(page.container.querySelector('tr[data-ip="198.51.100.1"]')!);
    expect(page.container.querySelectorAll('tr.remote-details').length).toBe(1);
    click(page.container.querySelector('tr[data-ip="198.51.100.1"]')!);
    expect(page.container.querySelector('tr.remote-details')).toBeNull();
    page.unmount();
  });

  it.each<[string, AppConnections | undefined, string]>([
    ['no state yet', undefined, 'Looking at connections…'],
    ['unsupported', { state: 'unsupported', reason: "Per-app network isn't available" }, "Per-app network isn't available."],
    ['no remotes', { state: 'ok', remotes: [], more: 0, geo: false, reverseDns: false, reverseDnsSupported: false, tcpOnly: false }, 'No connections to other computers right now.'],
  ])('%s', (_what, c, want) => {
    const page = showWith(c);
    expect(page.container.textContent).toContain(want);
    page.unmount();
  });

  it('switches reverse DNS through the back end and shows a failure', async () => {
    const bridge = new FakeBridge({ connections_set_reverse_dns: () => Promise.reject('settings.json could not be written') });
    installBridge(bridge);
    const page = showWith({ state: 'ok', remotes: [remote({})], more: 0, geo: true, reverseDns: false, reverseDnsSupported: true, tcpOnly: false });
    expect([...page.container.querySelectorAll('th')].map((t) => t.textContent)).toEqual(['Who', '↓', '↑', 'Total']);
    expect(page.container.textContent).toContain('IP Geolocation by DB-IP');
    await act(async () => {
      click(page.container.querySelector('.reverse-dns input')!);
      for (let i = 0; i < 20; i++) await Promise.resolve();
    });
    expect(bridge.calls.find((c) => c.command === 'connections_set_reverse_dns')?.args).toEqual({ enabled: true });
    expect(page.container.querySelector('.reverse-dns .warn-text')?.textContent).toBe('settings.json could not be written');
    page.unmount();
  });
});

describe('expanded columns', () => {
  it.each([
    ['apart already', [{ top: 0, bottom: 100, movable: true }, { top: 150, bottom: 250, movable: true }], [0, 0]],
    ['the lower moves below the upper', [{ top: 0, bottom: 300, movable: true }, { top: 70, bottom: 370, movable: true }], [0, 230]],
    ['given out of order', [{ top: 70, bottom: 370, movable: true }, { top: 0, bottom: 300, movable: true }], [230, 0]],
    ['a placed column stays, the next goes below it', [{ top: 0, bottom: 300, movable: true }, { top: 70, bottom: 370, movable: false }, { top: 140, bottom: 200, movable: true }], [0, 0, 230]],
  ])('%s', (_what, columns, want) => {
    expect(separateColumns(columns)).toEqual(want);
  });

  it('draws the children of two kept-expanded apps without one box over another', () => {
    vi.stubGlobal('ResizeObserver', undefined);
    installBridge(new FakeBridge({ set_detail_apps: () => ({}) }));
    const procsA = [1, 2, 3, 4, 5].map((i) => proc(i, `a${i}`, 10));
    const procsB = [6, 7, 8, 9, 10].map((i) => proc(i, `b${i}`, 10));
    const s = snap([app('a', 50), app('b', 40)]);
    snapshotStore.set({ snapshot: s });
    const g = buildGraph(smooth([s]), ['a', 'b']);
    graphStore.set({ processes: { a: procsA, b: procsB } });
    mainViewStore.set({ pinned: ['app:a', 'app:b'], selectedNodeId: null });
    const page = render(<GraphView graph={g} />);
    const boxes = [...page.container.querySelectorAll<HTMLElement>('.tree-box')].map((b) => ({ left: parseFloat(b.style.left), top: parseFloat(b.style.top) }));
    expect(boxes).toHaveLength(10);
    const tops = boxes.map((b) => b.top).sort((x, y) => x - y);
    for (let i = 1; i < tops.length; i++) expect(tops[i]! - tops[i - 1]!).toBeGreaterThanOrEqual(60);
    page.unmount();
    mainViewStore.set({ pinned: [] });
    graphStore.set({ processes: {} });
  });
});
