import { afterEach, describe, expect, it } from 'vitest';
import { click, FakeBridge, flush, installBridge, render } from '../test-support';
import { connectedLine, TabsSection, tabStates, type BrowserStatus } from './BrowserTabs';
import type { AppTab } from './types';

function tab(id: number, extra: Partial<AppTab> = {}): AppTab {
  return { id, windowId: 1, title: `Tab ${id}`, site: 'example.org', active: false, audible: false, muted: false, sleeping: false, frozen: false, pinned: false, loading: false, pids: [], unmatched: 0, ...extra };
}

function status(extra: Partial<BrowserStatus> = {}): BrowserStatus {
  return { listen: { supported: true, listening: true, error: null }, host: { state: 'notInstalled' }, connected: [], extensionFolder: '/x/browser-extension/chrome', ...extra };
}

describe('browser tabs', () => {
  afterEach(() => installBridge(undefined));

  it('sums two profiles and names both browsers', () => {
    const s = status({ connected: [
      { appId: 'chromium', browser: 'Chromium', tabs: 3 },
      { appId: 'chromium', browser: '', tabs: 4 },
      { appId: 'other', browser: 'Else', tabs: 9 },
    ] });
    expect(connectedLine(s, 'chromium', true)).toBe(' Chromium, Chrome · 7 tabs in 2 profiles. Expand Chrome to see them under Tabs.');
    expect(connectedLine(status({ connected: [{ appId: 'a', browser: 'B', tabs: 1 }] }), 'a', false)).toBe(' B · 1 tab. Expand Chrome in the graph to see them.');
    expect(connectedLine(s, 'nobody', true)).toBeNull();
  });

  it.each([
    [{}, 'Open in the background'],
    [{ active: true, pinned: true }, 'Shown in its window · Pinned'],
    [{ sleeping: true }, 'Sleeping'],
    [{ audible: true, muted: true, loading: true }, 'Playing (muted) · Loading'],
    [{ audible: true, frozen: true }, 'Playing audio · Frozen'],
  ])('names the states of %o as %s', (extra, text) => expect(tabStates(tab(1, extra))).toBe(text));

  it('walks through connecting, then lists the tabs with their processes', async () => {
    let current = status({ host: { state: 'otherCopy', path: '/opt/t' } });
    const bridge = new FakeBridge({
      browser_status: () => current,
      browser_connect: () => {
        current = status({ host: { state: 'installed' } });
        return current.host;
      },
    });
    installBridge(bridge);
    const tabs = [tab(1, { pids: [10, 11] }), tab(2, { sleeping: true }), tab(3, { unmatched: 2 })];
    const procs = [{ pid: 10, parentPid: 1, name: 'chromium', exe: null, cpuPercent: 12.5, memoryBytes: 1 << 20, diskReadBps: 0, diskWriteBps: 0, netRxBps: 0, netTxBps: 0, critical: false, aiRuntime: false }];
    const r = render(<TabsSection appId="chromium" tabs={tabs} processes={procs} browserApp={true} />);
    await flush();
    expect(r.container.textContent).toContain('It points at another copy of Talvick.');
    click([...r.container.querySelectorAll('button')].find((b) => b.textContent === 'Repair') ?? null);
    await flush();
    expect(bridge.calls.map((c) => c.command)).toContain('browser_connect');
    expect(r.container.textContent).toContain('✓ Done');
    expect(r.container.textContent).toContain('Waiting for Chrome…');

    current = status({ host: { state: 'installed' }, connected: [{ appId: 'chromium', browser: 'Chromium', tabs: 3 }] });
    bridge.deliver('browser_tabs', null);
    await flush();
    const text = r.container.textContent ?? '';
    expect(text).toContain('✓ Connected Chromium · 3 tabs.');
    expect(text).toContain('Main page · PID 10');
    expect(text).toContain('Embedded content · PID 11');
    expect(text).toContain("Talvick couldn't match this tab to a Chrome process.");
    expect(text).toContain('Disconnect Chrome');
    r.unmount();
  });

  it('shows nothing while the status fails, and the unsupported line', async () => {
    installBridge(new FakeBridge({}));
    const none = render(<TabsSection appId="a" tabs={[]} processes={undefined} browserApp={true} />);
    await flush();
    expect(none.container.textContent).toBe('');
    none.unmount();
    installBridge(new FakeBridge({ browser_status: () => status({ listen: { supported: false, listening: false, error: null } }) }));
    const r = render(<TabsSection appId="a" tabs={[]} processes={undefined} browserApp={true} />);
    await flush();
    expect(r.container.textContent).toContain("Showing Chrome's tabs isn't available: Talvick can't find your home folder or its own program file.");
    r.unmount();
  });
});
