import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { consentAsked, progressText, UpdatesStore, type UpdatesStatus } from '../stores/updates';
import { click, FakeBridge, installBridge, render, type Rendered } from '../test-support';
import { ConsentDialog } from './ConsentDialog';
import { UpdateBanner } from './UpdateBanner';

function status(extra: Partial<UpdatesStatus> = {}): UpdatesStatus {
  return {
    unavailable: null,
    consent: null,
    endpoint: 'https://updates.example/updates/latest.json',
    sends: ['Your IP address (as with any visit to a website)', 'Talvick\'s version and your OS: "Talvick/0.1.1 (linux; x86_64)"'],
    currentVersion: '0.1.1',
    lastCheck: null,
    lastError: null,
    found: null,
    checking: false,
    installing: false,
    ...extra,
  };
}

const settle = () => act(async () => {
  await new Promise((r) => setTimeout(r, 0));
});

const deliver = (event: string, payload: unknown) => act(() => bridge.deliver(event, payload));

let page: Rendered | null = null;
let bridge: FakeBridge;
let current: UpdatesStatus;
let installAnswer: () => unknown;

beforeEach(() => {
  current = status();
  installAnswer = () => null;
  bridge = new FakeBridge({
    updates_status: () => current,
    updates_set_consent: (args) => (current = { ...current, consent: args.on as boolean }),
    updates_check_now: () => current,
    updates_install: () => installAnswer(),
  });
  installBridge(bridge);
});
afterEach(() => {
  page?.unmount();
  page = null;
  installBridge(undefined);
});

function buttons(): string[] {
  return [...page!.container.querySelectorAll('button')].map((b) => b.textContent ?? '');
}
function button(text: string): HTMLButtonElement {
  const b = [...page!.container.querySelectorAll('button')].find((x) => x.textContent === text);
  if (!b) throw new Error(`no button ${text}: ${buttons().join(', ')}`);
  return b as HTMLButtonElement;
}

describe('updates store', () => {
  it('writes progress in megabytes with one decimal', () => {
    expect(progressText({ downloaded: 1_500_000, total: 20_000_000 })).toBe('1.5 of 20.0 MB');
    expect(progressText({ downloaded: 1_500_000, total: null })).toBe('1.5 MB');
    expect(progressText({ downloaded: 0, total: null })).toBe('0.0 MB');
  });

  it('asks for consent only when the answer is missing and updates can be used', () => {
    expect(consentAsked(null)).toBe(false);
    expect(consentAsked(status())).toBe(true);
    expect(consentAsked(status({ consent: false }))).toBe(false);
    expect(consentAsked(status({ unavailable: 'This build of Talvick has no update server.' }))).toBe(false);
  });

  it('loads the status, follows the events and keeps a failed install’s error', async () => {
    const updates = new UpdatesStore();
    const stop = updates.start();
    await settle();
    expect(updates.store.get().status?.consent).toBeNull();
    deliver('updates-changed', status({ checking: true }));
    expect(updates.store.get().status?.checking).toBe(true);
    deliver('updates-progress', { downloaded: 10, total: null });
    expect(updates.store.get().progress).toEqual({ downloaded: 10, total: null });

    installAnswer = () => {
      throw "The update couldn't be installed: the signature doesn't match the download";
    };
    await updates.install();
    expect(updates.store.get().progress).toBeNull();
    expect(updates.store.get().error).toBe("The update couldn't be installed: the signature doesn't match the download");
    stop();
    deliver('updates-changed', status({ consent: true }));
    expect(updates.store.get().status?.consent).toBeNull();
  });
});

describe('consent dialog', () => {
  it('shows over everything until a button answers, and Escape does not close it', async () => {
    const updates = new UpdatesStore();
    updates.start();
    page = render(<ConsentDialog updates={updates} />);
    await settle();
    const dialog = page.container.querySelector('[role="dialog"]');
    expect(dialog?.getAttribute('aria-label')).toBe('Update checks');
    expect(page.container.textContent).toContain('Check for new versions?');
    expect(page.container.querySelector('code')?.textContent).toBe('https://updates.example/updates/latest.json');
    expect(page.container.querySelectorAll('li')).toHaveLength(2);
    act(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    click(page.container.querySelector('.update-backdrop'));
    expect(page.container.querySelector('[role="dialog"]')).not.toBeNull();

    click(button('Check once a day'));
    await settle();
    expect(bridge.calls.at(-1)).toEqual({ command: 'updates_set_consent', args: { on: true } });
    expect(page.container.querySelector('[role="dialog"]')).toBeNull();
  });

  it('says no with "Don\'t check" and shows a failure to save', async () => {
    const updates = new UpdatesStore();
    bridge = new FakeBridge({
      updates_status: () => status(),
      updates_set_consent: () => {
        throw "Couldn't save the update setting: Permission denied";
      },
    });
    installBridge(bridge);
    updates.start();
    page = render(<ConsentDialog updates={updates} />);
    await settle();
    click(button("Don't check"));
    await settle();
    expect(bridge.calls.at(-1)).toEqual({ command: 'updates_set_consent', args: { on: false } });
    expect(page.container.querySelector('.update-error')?.textContent).toBe(
      "Couldn't save the update setting: Permission denied",
    );
  });
});

describe('update banner', () => {
  it('asks once more, installs with progress, and hides for a version until another is found', async () => {
    current = status({ consent: true, found: { version: '0.2.0', notes: 'Faster.', date: '2026-03-04' } });
    installAnswer = () => new Promise(() => {}); // the program restarts: no answer comes
    const updates = new UpdatesStore();
    updates.start();
    page = render(<UpdateBanner updates={updates} />);
    await settle();
    expect(page.container.querySelector('[role="status"] strong')?.textContent).toBe('Talvick 0.2.0 is available.');
    expect(page.container.textContent).toContain('Faster.');
    expect(buttons()).toEqual(['Install…', 'Later']);

    click(button('Install…'));
    expect(page.container.textContent).toContain('Install it now? Talvick downloads it, checks its signature');
    expect(buttons()).toEqual(['Install and restart', 'Not now']);
    click(button('Not now'));
    expect(buttons()).toEqual(['Install…', 'Later']);

    click(button('Install…'));
    click(button('Install and restart'));
    await settle();
    expect(bridge.calls.at(-1)?.command).toBe('updates_install');
    expect(buttons()).toEqual([]);
    deliver('updates-changed', { ...current, installing: true });
    deliver('updates-progress', { downloaded: 1_500_000, total: 20_000_000 });
    await settle();
    expect(page.container.textContent).toContain('Downloading and installing… 1.5 of 20.0 MB');

    // "Later" on a fresh page: hidden for 0.2.0, shown again for 0.3.0.
    page.unmount();
    const again = new UpdatesStore();
    again.start();
    page = render(<UpdateBanner updates={again} />);
    await settle();
    click(button('Later'));
    expect(page.container.querySelector('[role="status"]')).toBeNull();
    deliver('updates-changed', { ...current, found: { version: '0.2.0', notes: null, date: null } });
    await settle();
    expect(page.container.querySelector('[role="status"]')).toBeNull();
    deliver('updates-changed', { ...current, found: { version: '0.3.0', notes: null, date: null } });
    await settle();
    expect(page.container.querySelector('[role="status"] strong')?.textContent).toBe('Talvick 0.3.0 is available.');
  });

  it('brings the buttons back with the error when the install fails', async () => {
    current = status({ consent: true, found: { version: '0.2.0', notes: null, date: null } });
    installAnswer = () => {
      throw 'An update is already being installed.';
    };
    const updates = new UpdatesStore();
    updates.start();
    page = render(<UpdateBanner updates={updates} />);
    await settle();
    click(button('Install…'));
    click(button('Install and restart'));
    await settle();
    expect(page.container.querySelector('.update-error')?.textContent).toBe('An update is already being installed.');
    expect(buttons()).toEqual(['Install and restart', 'Not now']);
  });
});
