import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, installBridge, render, click } from '../test-support';
import { mainViewStore } from '../stores/mainView';
import { pipelinesStore } from '../stores/pipelines';
import { ComputerWorkspace, DetailPanel, ListView } from './ComputerView';
import { PipelineMenu, QuietSuggestions } from './PipelineMenu';
import { closePipelineMenu, menuName, pipelineMenuStore, placeMenu, triggerChoices, type Subject } from './pipelineMenu';
import { buildGraph, smooth } from './graphModel';
import { graphStore, resetComputerStores, snapshotStore, timelineStore } from './stores';
import { app as record, snap as sample } from './testData';
import type { AppRecord } from './types';

const app = (id: string, cpu: number, extra: Partial<AppRecord> = {}) => record(id, cpu, 0, extra);
const snap = (apps: AppRecord[]) => sample(1, apps);

const flush = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};

afterEach(() => {
  act(() => closePipelineMenu());
  pipelinesStore.set({ watched: [] });
  installBridge(undefined);
  vi.unstubAllGlobals();
});

describe('trigger choices', () => {
  it.each<[string, Subject, [string, unknown][]]>([
    [
      'an app, its name trimmed',
      { kind: 'app', app: '  Zoom ' },
      [
        ['When Zoom is busy', { kind: 'app', app: 'Zoom' }],
        ['When Zoom quits', { kind: 'appQuit', app: 'Zoom' }],
        ['When Zoom opens', { kind: 'appOpened', app: 'Zoom' }],
        ['When Zoom talks to somewhere new', { kind: 'newPlace', app: 'Zoom', what: 'either' }],
      ],
    ],
    ['a connection with neither country nor owner', { kind: 'connection', app: 'Zoom' }, []],
    ['a connection with a country', { kind: 'connection', app: 'Zoom', country: 'DE' }, [['When Zoom talks to a new country', { kind: 'newPlace', app: 'Zoom', what: 'country' }]]],
    [
      'a connection with both',
      { kind: 'connection', app: 'Zoom', country: 'DE', owner: 'Hetzner' },
      [
        ['When Zoom talks to a new country', { kind: 'newPlace', app: 'Zoom', what: 'country' }],
        ['When Zoom talks to a new network owner', { kind: 'newPlace', app: 'Zoom', what: 'owner' }],
      ],
    ],
    ['the CPU', { kind: 'cpu' }, [['When the CPU is busy', { kind: 'cpu' }]]],
    ['memory', { kind: 'memory' }, [['When memory runs low', { kind: 'memory' }]]],
    ['the disk', { kind: 'disk' }, [['When the disk is busy', { kind: 'disk' }]]],
    ['the network', { kind: 'network' }, [['When the network is busy', { kind: 'network' }]]],
  ])('%s', (_what, subject, want) => {
    expect(triggerChoices(subject).map((c) => [c.label, c.target])).toEqual(want);
  });

  it('names the menu after the app, else "Pipelines"', () => {
    expect(menuName({ kind: 'app', app: 'Zoom' })).toBe('Zoom: pipelines');
    expect(menuName({ kind: 'connection', app: 'Zoom' })).toBe('Zoom: pipelines');
    expect(menuName({ kind: 'disk' })).toBe('Pipelines');
  });

  it.each([
    ['inside the window', 100, 100, { left: 100, top: 100 }],
    ['near the right edge', 990, 100, { left: 1000 - 200 - 8, top: 100 }],
    ['near the bottom', 100, 790, { left: 100, top: 800 - 150 - 8 }],
    ['at the very corner', -5, -5, { left: 8, top: 8 }],
  ])('a menu opened %s stays 8 px inside', (_what, x, y, want) => {
    expect(placeMenu(x, y, 200, 150, 1000, 800)).toEqual(want);
  });
});

describe('the pipeline menu', () => {
  function showList(apps: AppRecord[]) {
    const page = render(
      <>
        <PipelineMenu />
        <ListView snapshot={snap(apps)} />
      </>,
    );
    const row = (id: string) => page.container.querySelector(`.top-table:first-child tr[data-app="${id}"]`) as HTMLElement;
    const menu = () => document.querySelector('.pipeline-menu') as HTMLElement | null;
    const rightClick = (el: Element, x = 120, y = 140) =>
      act(() => {
        el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y }));
      });
    return { page, row, menu, rightClick };
  }

  it('opens on a right-click of an app row with its choices, and a choice makes the pipeline', async () => {
    const made: unknown[] = [];
    installBridge(
      new FakeBridge({
        pipelines_from_machine: (a) => {
          made.push(a.target);
          return { id: 'w1', name: 'When Zoom quits', enabled: false, nodes: [], edges: [] };
        },
      }),
    );
    const { page, row, menu, rightClick } = showList([app('zoom', 30, { name: 'Zoom' }), app('talvick', 5, { isSelf: true })]);
    rightClick(row('talvick'));
    expect(menu()).toBeNull(); // the own app has no menu
    rightClick(row('zoom'));
    expect(menu()?.getAttribute('aria-label')).toBe('Zoom: pipelines');
    const buttons = () => [...menu()!.querySelectorAll('button')];
    expect(buttons().map((b) => b.textContent)).toEqual(['When Zoom is busy', 'When Zoom quits', 'When Zoom opens', 'When Zoom talks to somewhere new']);
    expect(document.activeElement).toBe(buttons()[0]);
    act(() => {
      menu()!.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, key: 'ArrowUp' }));
    });
    expect(document.activeElement).toBe(buttons()[3]); // wraps round
    await act(async () => {
      click(buttons()[1]!);
      await flush();
    });
    expect(made).toEqual([{ kind: 'appQuit', app: 'Zoom' }]);
    expect(menu()).toBeNull();
    page.unmount();
  });

  it('stays open with the failure, and closes on Escape', async () => {
    installBridge(new FakeBridge({ pipelines_from_machine: () => Promise.reject('Pipelines are still loading') }));
    const { page, row, menu, rightClick } = showList([app('zoom', 30, { name: 'Zoom' })]);
    rightClick(row('zoom'));
    await act(async () => {
      click(menu()!.querySelector('button')!);
      await flush();
    });
    expect(menu()?.querySelector('.warn-text')?.textContent).toBe('Pipelines are still loading');
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    });
    expect(menu()).toBeNull();
    page.unmount();
  });

  it('opens under the row for a keyboard-invoked context menu, and closes on a press outside', () => {
    const { page, row, menu, rightClick } = showList([app('zoom', 30, { name: 'Zoom' })]);
    rightClick(row('zoom'), 0, 0);
    const r = row('zoom').getBoundingClientRect();
    expect(pipelineMenuStore.get().open).toMatchObject({ x: r.left + 12, y: r.bottom });
    act(() => {
      document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    expect(menu()).toBeNull();
    page.unmount();
  });

  it('shows the Watched badge, which opens the menu for watchers only', async () => {
    installBridge(new FakeBridge({ pipelines_list: () => [] }));
    pipelinesStore.set({ watched: [{ app: 'zoom', pipelineId: 'w1', pipelineName: 'Zoom guard' }, { app: 'zoom', pipelineId: 'w1', pipelineName: 'Zoom guard' }] });
    const { page, row, menu, rightClick } = showList([app('zoom', 30, { name: 'Zoom Meetings' }), app('other', 3)]);
    const badge = row('zoom').querySelector('.badge-watched') as HTMLButtonElement;
    expect(badge.title).toBe('Watched by: Zoom guard');
    expect(row('other').querySelector('.badge-watched')).toBeNull();
    click(badge);
    expect([...menu()!.querySelectorAll('h4')].map((h) => h.textContent)).toEqual(['Watched by']);
    act(() => closePipelineMenu());
    rightClick(row('zoom'));
    expect([...menu()!.querySelectorAll('h4')].map((h) => h.textContent)).toEqual(['Make a pipeline from this', 'Watched by']);
    const open = vi.spyOn(pipelinesStore, 'openPipeline').mockResolvedValue();
    click([...menu()!.querySelectorAll('button')].find((b) => b.textContent === 'Zoom guard')!);
    expect(open).toHaveBeenCalledWith('w1');
    expect(menu()).toBeNull();
    open.mockRestore();
    page.unmount();
  });

  it('opens from the graph on a resource, an app and a tree box, but not for a past moment', () => {
    vi.stubGlobal('ResizeObserver', undefined);
    installBridge(new FakeBridge({ history_info: () => null, history_timeline: () => ({ points: [], background: [] }), set_detail_apps: () => ({}) }));
    const page = render(<ComputerWorkspace />);
    const s = snap([app('zoom', 30, { name: 'Zoom' })]);
    s.details = { zoom: [{ pid: 7, parentPid: 1, name: 'zoom', exe: null, cpuPercent: 30, memoryBytes: 1, diskReadBps: 0, diskWriteBps: 0, netRxBps: 0, netTxBps: 0, critical: false, aiRuntime: false }] };
    act(() => {
      snapshotStore.set({ snapshot: s });
      graphStore.set({ history: [s], slots: ['zoom'], graph: buildGraph(smooth([s]), ['zoom']), processes: { zoom: s.details.zoom! } });
      mainViewStore.select('app:zoom');
    });
    const menuOn = (id: string) => {
      act(() => closePipelineMenu());
      act(() => {
        document.querySelector(`[data-node="${id}"]`)!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 50, clientY: 50 }));
      });
      const m = document.querySelector('.pipeline-menu');
      return m ? [m.getAttribute('aria-label'), m.querySelector('button')?.textContent] : null;
    };
    expect(menuOn('res:disk')).toEqual(['Pipelines', 'When the disk is busy']);
    expect(menuOn('res:internet')).toEqual(['Pipelines', 'When the network is busy']);
    expect(menuOn('app:zoom')).toEqual(['Zoom: pipelines', 'When Zoom is busy']);
    expect(menuOn('app:zoom/pid:7')).toEqual(['Zoom: pipelines', 'When Zoom is busy']);
    act(() => {
      graphStore.set({ pastShown: true, past: s });
    });
    expect(menuOn('res:cpu')).toBeNull();
    page.unmount();
    resetComputerStores();
    mainViewStore.select(null);
    mainViewStore.clearPlaced();
  });

  it("offers no pipeline from a past moment's Internet panel, as for the CPU, Memory and Disk", () => {
    const s = snap([app('zoom', 10)]);
    const makeOn = (id: string) => {
      act(() => mainViewStore.select(id));
      return page.container.textContent!.includes('Make a pipeline from this');
    };
    const page = render(<DetailPanel snapshot={s} />);
    expect(['res:internet', 'res:cpu', 'res:memory', 'res:disk'].map(makeOn)).toEqual([true, true, true, true]);
    act(() => timelineStore.set({ cursorMs: 5_000 }));
    expect(['res:internet', 'res:cpu', 'res:memory', 'res:disk'].map(makeOn)).toEqual([false, false, false, false]);
    page.unmount();
    timelineStore.set({ cursorMs: null });
    mainViewStore.select(null);
  });
});

describe('quiet suggestions', () => {
  it('shows the cards, puts one aside, makes one, and stops suggesting', async () => {
    const calls: [string, unknown][] = [];
    installBridge(
      new FakeBridge({
        pipelines_suggestions: () => ({
          on: true,
          list: [
            { id: 'busy', seen: 'Slack stayed over 80% CPU.', name: 'When Slack is busy', target: { kind: 'app', app: 'Slack' } },
            { id: 'quit', seen: 'Slack quit twice today.', name: 'When Slack quits', target: { kind: 'appQuit', app: 'Slack' } },
          ],
        }),
        pipelines_from_machine: (a) => {
          calls.push(['make', a.target]);
          return Promise.reject('Pipelines are still loading');
        },
        pipelines_set_suggestions: (a) => {
          calls.push(['set', a.on]);
          return null;
        },
      }),
    );
    const page = render(<QuietSuggestions app="Slack" />);
    await act(flush);
    const cards = () => [...page.container.querySelectorAll('.suggestion-card')];
    const button = (card: Element, text: string) => [...card.querySelectorAll('button')].find((b) => b.textContent === text)!;
    expect(cards().map((c) => c.querySelector('p')?.textContent)).toEqual(['Slack stayed over 80% CPU.', 'Slack quit twice today.']);
    click(button(cards()[0]!, 'Not now'));
    expect(cards().length).toBe(1);
    await act(async () => {
      click(button(cards()[0]!, 'Make \u201cWhen Slack quits\u201d'));
      await flush();
    });
    expect(calls).toEqual([['make', { kind: 'appQuit', app: 'Slack' }]]);
    expect(page.container.querySelector('.warn-text')?.textContent).toBe('Pipelines are still loading');
    await act(async () => {
      click(button(cards()[0]!, 'Stop suggesting'));
      await flush();
    });
    expect(calls[1]).toEqual(['set', false]);
    expect(page.container.textContent).toBe('Suggestions are off. Settings \u2192 Suggestions turns them back on.');
    page.unmount();
  });

  it('shows nothing when loading them fails', async () => {
    installBridge(new FakeBridge({}));
    const page = render(<QuietSuggestions app="Other" />);
    await act(flush);
    expect(page.container.textContent).toBe('');
    page.unmount();
  });
});
