// What a new live sample makes again in This computer. The view stays live all day, so every
// element made per sample is garbage the page's allocators churn through once a second: parts
// that show no figure are left as they are, rows whose texts did not change are kept, and moving
// pipes keep their dashes' place.

import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, installBridge, render, type Rendered } from '../test-support';
import { mainViewStore } from '../stores/mainView';
import { dashClock } from './graphLayout';
import { ComputerWorkspace } from './ComputerView';
import { applySnapshot, resetComputerStores } from './stores';
import { app, snap } from './testData';
import type { AppRecord } from './types';

// Every element the components make, recorded while `on` (the real runtime makes them).
const made = vi.hoisted(() => ({ on: false, list: [] as { type: unknown; props: Record<string, unknown> }[] }));
vi.mock('react/jsx-dev-runtime', async (importOriginal) => {
  const real = await importOriginal<typeof import('react/jsx-dev-runtime')>();
  const jsxDEV: typeof real.jsxDEV = (type, props, ...rest) => {
    if (made.on) made.list.push({ type, props: (props ?? {}) as Record<string, unknown> });
    return real.jsxDEV(type, props, ...rest);
  };
  return { ...real, jsxDEV };
});

const apps = (bCpu: number): AppRecord[] => [app('a', 50, 3 << 20), app('b', bCpu, 2 << 20), app('c', 5, 1 << 20)];

// The elements one sample makes.
function madeBy(sample: () => void) {
  made.list = [];
  made.on = true;
  try {
    act(sample);
  } finally {
    made.on = false;
  }
  return made.list;
}

describe('a live sample', () => {
  let page: Rendered | null = null;
  beforeEach(() => {
    vi.stubGlobal('ResizeObserver', undefined);
    installBridge(
      new FakeBridge({
        history_info: () => ({ available: true, error: null, path: null, startMs: null, endMs: null, retentionDays: 7, sizeBytes: 0, rowIntervalMs: 10000 }),
        history_timeline: () => ({ points: [], background: [] }),
        set_detail_apps: () => ({}),
        pipelines_list: () => [],
      }),
    );
    resetComputerStores();
    mainViewStore.set({ paused: false, frozen: false, selectedNodeId: null, pinned: [], placed: {} });
  });
  afterEach(() => {
    page?.unmount();
    page = null;
    resetComputerStores();
    mainViewStore.setProcessesMode('tree');
    installBridge(undefined);
    vi.unstubAllGlobals();
  });

  it.each(['tree', 'list'] as const)('in the %s layout leaves the timeline, the controls and the panel\'s Show boxes as they are', (mode) => {
    mainViewStore.setProcessesMode(mode);
    mainViewStore.set({ selectedNodeId: 'app:b' });
    act(() => applySnapshot(snap(1, apps(10))));
    page = render(<ComputerWorkspace />);
    expect(page.container.querySelector('footer.timeline')).not.toBeNull();
    expect(page.container.querySelector('[aria-label="Show in panel"]')).not.toBeNull();
    const list = madeBy(() => applySnapshot(snap(2, apps(12))));
    // The sample did reach the view...
    expect(list.length).toBeGreaterThan(0);
    // ...and none of the parts that show no figure was made again.
    const labels = list.map((e) => e.props['aria-label']);
    expect(labels).not.toContain('Processes layout');
    expect(labels).not.toContain('Timeline range');
    expect(labels).not.toContain('Show in panel');
    expect(list.map((e) => e.type).filter((t) => t === 'footer' || t === 'select' || t === 'option')).toEqual([]);
  });

  it('makes again only the list rows whose figures changed', () => {
    mainViewStore.setProcessesMode('list');
    act(() => applySnapshot(snap(1, apps(10))));
    page = render(<ComputerWorkspace />);
    const rowsMade = (bCpu: number, ts: number) =>
      madeBy(() => applySnapshot(snap(ts, apps(bCpu))))
        .filter((e) => e.type === 'tr' && e.props['data-app'] !== undefined)
        .map((e) => e.props['data-app']);
    // b's CPU changed: its row in the CPU table and in the memory table; a's and c's stay.
    expect(rowsMade(20, 2)).toEqual(['b', 'b']);
    // The same figures again make no row at all, nor memory that moves by less than the texts
    // and meters show.
    act(() => applySnapshot(snap(3, apps(20))));
    act(() => applySnapshot(snap(4, apps(20))));
    expect(rowsMade(20, 5)).toEqual([]);
    const nudged = apps(20).map((a) => ({ ...a, memoryBytes: a.memoryBytes + 100 }));
    expect(madeBy(() => applySnapshot(snap(6, nudged))).filter((e) => e.type === 'tr' && e.props['data-app'] !== undefined)).toEqual([]);
    // What the rows show is the new sample's.
    const cpuOfB = page.container.querySelector('.top-table tr[data-app="b"] td:nth-child(2)')?.textContent;
    expect(cpuOfB).toBe('20%');
  });

  it('keeps the moving pipes registered while only their speed changes', () => {
    mainViewStore.setProcessesMode('tree');
    act(() => applySnapshot(snap(1, apps(10))));
    page = render(<ComputerWorkspace />);
    expect(page.container.querySelectorAll('path.pipe.moving').length).toBeGreaterThan(0);
    const unregister = vi.spyOn(dashClock, 'unregister');
    const register = vi.spyOn(dashClock, 'register');
    // b's share of the CPU goes from a quarter to more: its pipe moves faster.
    act(() => applySnapshot(snap(2, apps(20))));
    expect(register).toHaveBeenCalled();
    expect(unregister).not.toHaveBeenCalled();
  });
});
