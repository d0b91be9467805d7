import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { click, FakeBridge, installBridge, render, type Rendered } from '../test-support';
import { mainViewStore } from '../stores/mainView';
import type { AppTab } from './types';
import { ComputerWorkspace } from './ComputerView';
import { buildGraph, smooth } from './graphModel';
import { attributeTabs, findRow, groupProcesses, tabStateLabels, tabTitle } from './grouping';
import { graphStore, resetComputerStores, snapshotStore } from './stores';
import { app, proc, snap } from './testData';

function tab(id: number, extra: Partial<AppTab> = {}): AppTab {
  return { id, windowId: 1, title: `Tab ${id}`, site: `site${id}.test`, active: false, audible: false, muted: false, sleeping: false, frozen: false, pinned: false, loading: false, pids: [], unmatched: 0, ...extra };
}

describe('tab rows of a browser app', () => {
  it('splits a shared process evenly, skips unknown and repeated pids, and counts the tabs it shares with', () => {
    const procs = [proc(10, 'chromium', 40, 400), proc(11, 'chromium', 10, 100), proc(12, 'chromium', 6, 60)];
    const rows = attributeTabs([tab(1, { pids: [10, 10, 99] }), tab(2, { pids: [11, 10] }), tab(3, { pids: [12] }), tab(4, { sleeping: true })], procs);
    expect(rows.map((r) => [r.processes.map((p) => p.pid), r.stats.cpuPercent, r.stats.memoryBytes, r.estimated, r.sharedWith])).toEqual([
      [[10], 20, 200, true, 1],
      [[11, 10], 30, 300, true, 1],
      [[12], 6, 60, false, 0],
      [[], 0, 0, false, 0],
    ]);
  });

  it('puts a Tabs row first, then the name groups of the processes that serve no tab', () => {
    const procs = [proc(10, 'chromium (Renderer)', 5), proc(11, 'chromium (GPU)', 3), proc(12, 'chromium (Network)', 1)];
    const rows = groupProcesses('app:chromium', procs, [tab(1, { pids: [10] }), tab(2)]);
    expect(rows.map((r) => [r.kind, r.id])).toEqual([
      ['tabs', 'app:chromium/tabs:all'],
      ['process', 'app:chromium/pid:11'],
      ['process', 'app:chromium/pid:12'],
    ]);
    const tabs = rows[0]!;
    expect(tabs.kind === 'tabs' && [tabs.label, tabs.rows.length, tabs.processes.map((p) => p.pid), tabs.stats.cpuPercent]).toEqual(['Tabs', 2, [10], 5]);
    expect(findRow(rows, 'app:chromium/tabs:all/tab:2')?.label).toBe('Tab 2');
    // Without tabs, the name groups alone.
    expect(groupProcesses('app:chromium', procs).map((r) => r.kind)).toEqual(['process', 'process', 'process']);
  });

  it.each<[Partial<AppTab>, string, string[]]>([
    [{ title: '  Inbox  ' }, 'Inbox', []],
    [{ title: ' ', site: 'mail.test' }, 'mail.test', []],
    [{ title: '', site: '' }, 'Untitled tab', []],
    [{ sleeping: true, frozen: true }, 'Tab 1', ['Sleeping']],
    [{ audible: true, muted: true, frozen: true, loading: true }, 'Tab 1', ['Playing (muted)', 'Frozen', 'Loading']],
    [{ audible: true }, 'Tab 1', ['Playing audio']],
  ])('a tab of %o is titled %j with the states %j', (extra, title, states) => {
    const t = tab(1, extra);
    expect(tabTitle(t)).toBe(title);
    expect(tabStateLabels(t)).toEqual(states);
  });
});

describe('the Tabs group and tab boxes on the graph, and their panels', () => {
  let page: Rendered | null = null;
  const tabs = [
    tab(1, { title: 'Video', site: 'video.test', pids: [10], audible: true }),
    tab(2, { title: 'Mail', site: 'mail.test', pids: [11, 12] }),
    tab(3, { title: 'Docs', site: 'docs.test', pids: [12] }),
    tab(4, { title: 'Old news', site: 'news.test', sleeping: true }),
  ];
  const procs = [proc(10, 'chromium', 60, 300 << 20), proc(11, 'chromium', 8, 100 << 20), proc(12, 'chromium', 4, 50 << 20), proc(13, 'chromium (GPU)', 2, 10 << 20)];

  beforeEach(() => {
    vi.stubGlobal('ResizeObserver', undefined);
    resetComputerStores();
    mainViewStore.set({ selectedNodeId: null, pinned: [], placed: {} });
    for (const k of ['cpu', 'memory', 'disk', 'network'] as const) mainViewStore.setPanelFilter(k, true);
    installBridge(new FakeBridge({ history_info: () => null, history_timeline: () => ({ points: [], background: [] }), set_detail_apps: () => ({}) }));
    page = render(<ComputerWorkspace />);
    act(() => {
      const s = snap(1, [app('chromium', 74, 460 << 20, { processCount: 4 })], { chromium: procs }, { tabs: { chromium: tabs } });
      snapshotStore.set({ snapshot: s });
      graphStore.set({ history: [s], slots: ['chromium'], graph: buildGraph(smooth([s]), ['chromium']), processes: { chromium: procs } });
    });
  });
  afterEach(() => {
    page?.unmount();
    page = null;
    installBridge(undefined);
    resetComputerStores();
    vi.unstubAllGlobals();
  });

  const box = (id: string) => page!.container.querySelector(`[data-node="${id}"]`) as HTMLElement | null;
  const aside = () => page!.container.querySelector('aside[aria-label="Details"]') as HTMLElement;

  it('opens the browser into a Tabs group whose panel lists the tabs heaviest first', () => {
    click(box('app:chromium'));
    const group = box('app:chromium/tabs:all');
    expect(group?.textContent).toContain('Tabs×4');
    // The GPU process serves no tab: it keeps its own box beside the group.
    expect(box('app:chromium/pid:13')).not.toBeNull();
    expect(box('app:chromium/tabs:all/tab:1')).toBeNull();

    click(group);
    expect(mainViewStore.get().selectedNodeId).toBe('app:chromium/tabs:all');
    expect(aside().querySelector('h3')?.textContent).toBe('Tabs ×4');
    expect(aside().textContent).toContain(
      "3 Chrome processes run these tabs. Chrome's shared parts (graphics, network, extensions) stay in their own groups, because they can't be split by tab. Tabs on the same site can share one Chrome process",
    );
    expect(aside().textContent).toContain('(≈) are estimates. Sleeping tabs have no process and use almost nothing.');
    const rows = [...aside().querySelectorAll('.tabs-table tbody tr')].map((r) => [...r.querySelectorAll('td')].map((d) => d.textContent));
    expect(rows).toEqual([
      ['Video', '60%', '300 MB'],
      ['Mail', '≈10%', '≈125 MB'],
      ['Docs', '≈2.0%', '≈25 MB'],
      ['Old news', '—', '—'],
    ]);
    expect(aside().querySelector('.tabs-table tbody tr')?.getAttribute('title')).toBe('video.test');

    // Selecting the group opened it: its tab boxes are on the graph, with their flags.
    const mail = box('app:chromium/tabs:all/tab:2')!;
    expect(mail.querySelector('.box-site')?.textContent).toBe('mail.test');
    expect(mail.querySelector('[title^="Shares a process"]')?.getAttribute('title')).toBe('Shares a process with 1 other tab: numbers are an even split (estimated)');
    expect(mail.querySelector('.box-stats')?.textContent).toContain('≈10%');
    expect(box('app:chromium/tabs:all/tab:1')?.querySelector('.tab-flags')?.textContent).toBe('Playing audio');
    expect(box('app:chromium/tabs:all/tab:4')?.classList.contains('sleeping')).toBe(true);

    // A row of the table selects its tab's box.
    click(aside().querySelectorAll('.tabs-table tbody tr')[1]!);
    expect(mainViewStore.get().selectedNodeId).toBe('app:chromium/tabs:all/tab:2');
  });

  it.each<[number, string, string[], string[] | null]>([
    [1, 'Exact: these are the numbers of the Chrome process this tab runs in, which no other tab uses.', ['video.test', 'Playing audio', '60%', '300 MB'], ['Main page · PID 10']],
    [2, '≈ Estimated: this tab shares a process with 1 other tab. Tabs on the same site', ['mail.test', 'Open in the background', '≈10%', '≈125 MB'], ['Main page · PID 11', 'Embedded content · PID 12']],
    [4, 'Chrome put this tab to sleep (Memory Saver). It has no process and uses almost nothing until you open it again.', ['news.test', 'Sleeping', '—', '—'], null],
  ])('tab %s: its panel says %j', (id, note, values, runsIn) => {
    click(box('app:chromium'));
    click(box('app:chromium/tabs:all'));
    click(box(`app:chromium/tabs:all/tab:${id}`));
    expect(mainViewStore.get().selectedNodeId).toBe(`app:chromium/tabs:all/tab:${id}`);
    expect(mainViewStore.get().placed[`app:chromium/tabs:all/tab:${id}`]).toEqual({ label: tabs[id - 1]!.title, kind: 'tab' });
    expect(aside().querySelector('h3')?.textContent).toBe(tabs[id - 1]!.title);
    expect(aside().textContent).toContain('Remove from graph');
    expect([...aside().querySelectorAll('.tab-summary dt')].map((d) => d.textContent)).toEqual(['Site', 'State', 'CPU', 'Memory']);
    expect([...aside().querySelectorAll('.tab-summary dd')].map((d) => d.textContent)).toEqual(values);
    expect(aside().textContent).toContain(note);
    const processes = [...aside().querySelectorAll('.tab-processes tbody tr td:first-child')].map((d) => d.textContent);
    if (runsIn === null) expect(aside().textContent).not.toContain('Runs in');
    else {
      expect(processes).toEqual(runsIn);
      expect(aside().textContent).toContain('Whole-process numbers, before splitting between tabs.');
    }
  });
});
