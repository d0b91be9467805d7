import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from '../App';
import { dialogsStore } from '../stores/dialogs';
import { mainViewStore } from '../stores/mainView';
import { click, FakeBridge, installBridge, render, type Rendered } from '../test-support';

let page: Rendered | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
  installBridge(undefined);
  dialogsStore.closeSettings();
  dialogsStore.closeAbout();
  dialogsStore.set({ about: { open: false, raw: null, notices: null, error: null } });
  mainViewStore.setView('pipelines');
});

async function flush() {
  await act(async () => {
    for (let i = 0; i < 8; i++) await Promise.resolve();
  });
}

const rule = '='.repeat(24);
const notices = [
  'DATA',
  '  Unicode data',
  '    Licence: Unicode',
  'SOFTWARE (3)',
  '  OpenSSL 3.0',
  '    Licence: Apache-2.0',
  '    Texts: T1',
  '  React 19',
  '    Licence: MIT',
  '  Both',
  '    Licence: MIT and Apache-2.0',
  'LICENCE TEXTS AND NOTICES',
  rule,
  'T1 (Apache-2.0: OpenSSL)',
  rule,
  'Apache licence body',
].join('\n');

function bridge(extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  let background = { dontOpenAtLogin: false, dontRunInBackground: false, pauseThisComputer: false, login: 'off' };
  let muted = false;
  const b = new FakeBridge({
    app_info: () => ({ version: '1.2.3', os: 'linux', arch: 'x86_64' }),
    third_party_notices: () => notices,
    background_settings: () => background,
    background_set: (a) => {
      const change = a.change as { what: string; on: boolean };
      background = { ...background, [change.what]: change.on };
      return background;
    },
    background_set_on_screen: () => null,
    pipelines_suggestions_on: () => true,
    pipelines_set_suggestions: (a) => a.on,
    pipelines_sounds: () => ({ talvick: [], system: [], supported: true, muted }),
    pipelines_set_sounds_muted: (a) => (muted = a.muted as boolean),
    ...extra,
  });
  installBridge(b);
  return b;
}

function button(root: ParentNode, text: string): HTMLButtonElement {
  const found = [...root.querySelectorAll('button')].find((x) => x.textContent?.trim() === text);
  if (!found) throw new Error(`no button “${text}”`);
  return found;
}

const dialog = () => document.querySelector('.settings-dialog');

describe('settings dialog', () => {
  it('opens from the top bar on its first section with Close focused; each section shows what the back end keeps', async () => {
    const b = bridge();
    page = render(<App />);
    await flush();
    click(button(page.container, 'Settings'));
    await flush();
    const d = dialog()!;
    expect(d.getAttribute('aria-label')).toBe('Settings');
    expect([...d.querySelectorAll('[aria-label="Settings section"] [role="tab"]')].map((t) => t.textContent)).toEqual([
      'Updates',
      'Suggestions',
      'Background',
      'Sounds',
      'About',
    ]);
    expect(d.querySelector('[role="tab"][aria-selected="true"]')?.textContent).toBe('Updates');
    expect(document.activeElement).toBe(button(d, 'Close'));
    click(button(d, 'Suggestions'));
    await flush();
    expect(d.querySelector('[aria-label="Suggestions"] input')).toHaveProperty('checked', true);

    click(button(d, 'Background'));
    await flush();
    const pause = [...d.querySelectorAll('label.check')].find((l) => l.textContent?.includes('while it isn\'t on screen'))!;
    expect(pause.textContent).toBe(' Pause This computer while it isn\'t on screen');
    click(pause.querySelector('input'));
    await flush();
    expect(b.calls.find((c) => c.command === 'background_set')?.args).toEqual({ change: { what: 'pauseThisComputer', on: true } });
    expect(pause.querySelector('input')).toHaveProperty('checked', true);

    click(button(d, 'Sounds'));
    await flush();
    const mute = d.querySelector<HTMLInputElement>('[aria-label="Sounds"] input')!;
    click(mute);
    await flush();
    expect(b.calls.find((c) => c.command === 'pipelines_set_sounds_muted')?.args).toEqual({ muted: true });
    expect(d.querySelector('[aria-label="Sounds"] input')).toHaveProperty('checked', true);
    // The note names what this desktop has: the notification server's pause, not another system's modes.
    const soundsNote = d.querySelector('[aria-label="Sounds"] .hint')!.textContent!;
    expect(soundsNote).toContain("Steps also don't play while the desktop's notifications are paused (Do not disturb)");
    expect(soundsNote).not.toMatch(/Windows|macOS|Focus/);

    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    });
    expect(dialog()).toBeNull();
  });

  it('Background says what became of a settings file that could not be read', async () => {
    const notice = 'Talvick couldn’t read its background settings (background.json), so these are the defaults.';
    const b = bridge({
      background_settings: () => ({ dontOpenAtLogin: false, dontRunInBackground: false, pauseThisComputer: true, login: 'on', fileNotice: notice }),
    });
    page = render(<App />);
    await flush();
    act(() => b.deliver('background_open_settings', null));
    await flush();
    const d = dialog()!;
    expect(d.querySelector('[aria-label="Background"] [role="status"]')?.textContent).toBe(notice);
  });

  it('a refused change shows the back end’s sentence; "background_open_settings" opens Background', async () => {
    const b = bridge({
      background_set: () => {
        throw 'The login item could not be changed.';
      },
    });
    page = render(<App />);
    await flush();
    act(() => b.deliver('background_open_settings', null));
    await flush();
    const d = dialog()!;
    expect(d.querySelector('[role="tab"][aria-selected="true"]')?.textContent).toBe('Background');
    click(d.querySelector('[aria-label="Background"] input'));
    await flush();
    expect(d.querySelector('.error-line')?.textContent).toBe('The login item could not be changed.');
    // Regaining the window's focus reads the settings again.
    const before = b.calls.filter((c) => c.command === 'background_settings').length;
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    await flush();
    expect(b.calls.filter((c) => c.command === 'background_settings').length).toBe(before + 1);
  });
});

describe('about sheet', () => {
  it('opens from Settings → About too', async () => {
    bridge();
    page = render(<App />);
    await flush();
    click(button(page.container, 'Settings'));
    await flush();
    click(button(dialog()!, 'About'));
    await flush();
    expect(dialog()!.querySelector('[aria-label="About"]')?.textContent).toContain('Talvick · Version 1.2.3 · Linux (x86_64)');
    click(button(dialog()!, 'About Talvick'));
    await flush();
    expect(dialog()).toBeNull();
    expect(document.querySelector('.about-sheet .notices-find h4')?.textContent).toBe('Software (3)');
  });

  it('filters the Data entries as well as the software', async () => {
    bridge();
    page = render(<App />);
    await flush();
    click(page.container.querySelector('.version-button')!);
    await flush();
    const sheet = document.querySelector('.about-sheet')!;
    const find = sheet.querySelector<HTMLInputElement>('input[type="search"]')!;
    const type = (text: string) =>
      act(() => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(find, text);
        find.dispatchEvent(new Event('input', { bubbles: true }));
      });
    const dataTitles = () => [...sheet.querySelectorAll('[aria-label="Data"] .notice-head')].map((h) => h.textContent);
    type('unicode');
    expect(dataTitles()).toEqual([expect.stringContaining('Unicode data')]);
    expect(sheet.querySelector('.notices-find h4')?.textContent).toBe('Software (0 of 3)');
    expect(sheet.textContent).not.toContain('Nothing matches');
    type('openssl');
    expect(dataTitles()).toEqual([]);
    expect([...sheet.querySelectorAll('h4')].map((h) => h.textContent)).not.toContain('Data');
  });

  it('opens from the version button with the version, system and the notices, which filter and open', async () => {
    bridge();
    page = render(<App />);
    await flush();
    const version = page.container.querySelector('.version-button')!;
    expect(version.textContent).toBe('v1.2.3 · linux/x86_64');
    expect(version.getAttribute('title')).toBe('About Talvick (v1.2.3 · linux/x86_64)');
    click(version);
    await flush();
    const sheet = document.querySelector('.about-sheet')!;
    expect(sheet.getAttribute('aria-label')).toBe('About Talvick');
    expect(sheet.querySelector('.about-version')?.textContent).toBe('Version 1.2.3 · Linux (x86_64)');
    expect(sheet.querySelector('.notices-find h4')?.textContent).toBe('Software (3)');
    const find = sheet.querySelector<HTMLInputElement>('input[type="search"]')!;
    expect(find.getAttribute('aria-label')).toBe('Find a component or licence');
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(find, 'mit apache');
      find.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(sheet.querySelector('.notices-find h4')?.textContent).toBe('Software (1 of 3)');
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(find, ' zebra ');
      find.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(sheet.textContent).toContain('Nothing matches “zebra”.');
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(find, '');
      find.dispatchEvent(new Event('input', { bubbles: true }));
    });
    const openssl = [...sheet.querySelectorAll('[aria-label="Software"] .notice-head')][0]!;
    expect(openssl.textContent).toBe('▸ OpenSSL 3.0Apache-2.0');
    click(openssl);
    expect(openssl.getAttribute('aria-expanded')).toBe('true');
    expect(sheet.querySelector('.notice-body .licence-text')?.textContent).toBe('Apache licence body');
    click(button(sheet, 'Close'));
    expect(document.querySelector('.about-sheet')).toBeNull();
  });

  it('shows a failed load and tries again on the next opening; a file of another layout shows as text', async () => {
    let answer: () => unknown = () => {
      throw 'The notices file is missing from this installation.';
    };
    const b = bridge({ third_party_notices: () => answer() });
    page = render(<App />);
    await flush();
    act(() => b.deliver('show-about', null));
    await flush();
    expect(document.querySelector('.about-sheet .error-line')?.textContent).toBe('The notices file is missing from this installation.');
    click(button(document.querySelector('.about-sheet')!, 'Close'));
    answer = () => 'Plain notices';
    act(() => b.deliver('show-about', null));
    await flush();
    expect(document.querySelector('.about-sheet pre')?.textContent).toBe('Plain notices');
  });
});

describe('on-screen reporting', () => {
  it('tells the back end when This computer is on screen, only when that changes', async () => {
    const b = bridge();
    page = render(<App />);
    await flush();
    const sent = () => b.calls.filter((c) => c.command === 'background_set_on_screen').map((c) => c.args.on);
    expect(sent()).toEqual([false]);
    act(() => mainViewStore.setView('processes'));
    act(() => mainViewStore.setView('processes'));
    await flush();
    expect(sent()).toEqual([false, true]);
    act(() => mainViewStore.setView('pipelines'));
    expect(sent()).toEqual([false, true, false]);
  });
});

describe('modal sheets', () => {
  it('keep Tab inside and give the focus back when they close', async () => {
    bridge();
    page = render(<App />);
    await flush();
    const opener = button(page.container, 'Settings');
    opener.focus();
    click(opener);
    await flush();
    const d = dialog()!;
    const close = button(d, 'Close');
    expect(document.activeElement).toBe(close);
    // Close is the sheet's last control: Tab goes round to its first.
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true }));
    });
    expect(d.contains(document.activeElement)).toBe(true);
    expect(document.activeElement).toBe(d.querySelector('[role="tab"]'));
    click(close);
    expect(document.activeElement).toBe(opener);
  });
});
