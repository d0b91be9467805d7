import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { App, MainFrame, approvalsTooltip, liveGlows, liveLabel, type LiveState } from './App';
import { resetComputerStores } from './computer/stores';
import type { Snapshot } from './computer/types';
import { FakeBridge, click, installBridge, render, type Rendered } from './test-support';

let page: Rendered | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
  installBridge(undefined);
});

const flush = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};

function tabs(container: HTMLElement) {
  return [...container.querySelectorAll('[role="tablist"][aria-label="View"] [role="tab"]')];
}

describe('main window frame', () => {
  it('shows the brand and the two views in order, Pipelines first', () => {
    page = render(<App />);
    const c = page.container;
    expect(c.querySelector('.brand-name')?.textContent).toBe('Talvick');
    expect(tabs(c).map((t) => t.textContent)).toEqual(['Pipelines', 'This computer']);
    expect(tabs(c).map((t) => t.getAttribute('aria-selected'))).toEqual(['true', 'false']);
    expect(c.querySelector('[data-view="pipelines"]')).not.toBeNull();
  });

  it('switches to This computer, which waits for its first sample, and back', () => {
    page = render(<App />);
    const c = page.container;
    click(tabs(c)[1]!);
    expect(tabs(c)[1]!.getAttribute('aria-selected')).toBe('true');
    expect(c.querySelector('.collecting')?.textContent).toBe('Collecting the first sample…');
    expect(c.querySelector('[data-view="pipelines"]')).toBeNull();
    expect(c.querySelector('.live')?.classList.contains('hidden')).toBe(false);
    expect(c.querySelector('.live-text')?.textContent).toBe('starting…');
    click(tabs(c)[0]!);
    expect(c.querySelector('.collecting')).toBeNull();
    expect(c.querySelector('.live')?.classList.contains('hidden')).toBe(true);
  });

  it('keeps the live indicator in place but invisible in the Pipelines view', () => {
    page = render(<MainFrame view="pipelines" onViewChange={() => {}} />);
    const live = page.container.querySelector('.live');
    expect(live).not.toBeNull();
    expect(live!.classList.contains('hidden')).toBe(true);
  });

  const badges: [number, string | null][] = [
    [0, null],
    [1, '1 waiting for your approval'],
    [3, '3 waiting for your approval'],
  ];
  it.each(badges)('with %i approvals waiting the Pipelines tab shows %s', (waiting, tooltip) => {
    expect(approvalsTooltip(waiting)).toBe(tooltip);
    page = render(<MainFrame view="processes" onViewChange={() => {}} waitingApprovals={waiting} />);
    const badge = tabs(page.container)[0]!.querySelector('.badge');
    if (tooltip === null) {
      expect(badge).toBeNull();
    } else {
      expect(badge?.textContent).toBe(String(waiting));
      expect(badge?.getAttribute('title')).toBe(tooltip);
    }
    expect(tabs(page.container)[1]!.querySelector('.badge')).toBeNull();
  });
});

describe('live indicator', () => {
  const cases: [string, LiveState, string, boolean][] = [
    ['before the first snapshot', { hasSnapshot: false, history: false, paused: false }, 'starting…', false],
    ['paused before the first snapshot', { hasSnapshot: false, history: false, paused: true }, 'starting…', false],
    ['with a snapshot', { hasSnapshot: true, history: false, paused: false }, 'live', true],
    ['paused', { hasSnapshot: true, history: false, paused: true }, 'paused', false],
    ['at a past moment', { hasSnapshot: true, history: true, paused: false }, 'history', false],
    ['at a past moment while paused', { hasSnapshot: true, history: true, paused: true }, 'history', false],
    ['at a past moment with no snapshot', { hasSnapshot: false, history: true, paused: false }, 'history', false],
  ];
  it.each(cases)('%s reads %s', (_name, state, label, glows) => {
    expect(liveLabel(state)).toBe(label);
    expect(liveGlows(state)).toBe(glows);
    page = render(<MainFrame view="processes" onViewChange={() => {}} live={state} />);
    expect(page.container.querySelector('.live-text')?.textContent).toBe(label);
    expect(page.container.querySelector('.live-dot')?.classList.contains('on')).toBe(glows);
    page.unmount();
    page = null;
  });
});

describe('backend error banner', () => {
  const sample = (ts: number): Snapshot => ({
    timestampMs: ts,
    cpu: { usagePercent: 40, unattributedPercent: 5, logicalCores: 4 },
    memory: { usedBytes: 4 << 20, totalBytes: 16 << 20, swapUsedBytes: 0, swapTotalBytes: 0 },
    disk: { readBps: 0, writeBps: 0 },
    network: { rxBps: 0, txBps: 0, perApp: { state: 'unsupported', reason: 'none' } },
    processCount: 0,
    apps: [],
    details: {},
  });
  const banner = () => page!.container.querySelector('.warn-banner[role="alert"]');

  it('shows the live feed\'s failure until the next sample arrives', async () => {
    resetComputerStores();
    const fake = new FakeBridge({
      latest_snapshot: () => Promise.reject(new Error('the sampler is not running')),
      set_detail_apps: () => ({}),
    });
    installBridge(fake);
    page = render(<App />);
    await act(flush);
    expect(banner()?.textContent).toBe('Backend error: the sampler is not running');
    await act(async () => {
      fake.deliver('stats_tick', sample(7));
      await flush();
    });
    expect(banner()).toBeNull();
  });

  it.each([
    [null, null],
    ['', null],
    ['history file locked', 'Backend error: history file locked'],
  ])('with the error %j the frame shows %j', (error, text) => {
    page = render(<MainFrame view="processes" onViewChange={() => {}} backendError={error} />);
    expect(banner()?.textContent ?? null).toBe(text);
  });
});
