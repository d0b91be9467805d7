import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Proposal } from '../actions/actions';
import { FakeBridge, click, flushAnswers, installBridge, render, type Rendered } from '../test-support';
import { AiAppsOverlay } from './AiAppsOverlay';
import { AiAppsSettings } from './AiAppsSettings';
import {
  AiAppsStore,
  countdownText,
  launcherName,
  secondsLeft,
  withExternalProposal,
  type AiAppLogEntry,
  type AiAppsStatus,
} from './aiApps';

const text = (r: Rendered) => (r.container.textContent ?? '').replace(/\s+/g, ' ');
const buttons = (r: Rendered, label: string) => [...r.container.querySelectorAll('button')].filter((b) => b.textContent?.trim() === label);
const button = (r: Rendered, label: string) => buttons(r, label)[0] ?? null;

const status = (extra: Partial<AiAppsStatus> = {}): AiAppsStatus => ({
  enabled: true,
  supported: true,
  listening: true,
  error: null,
  configSnippet: '{\n  "mcpServers": {}\n}',
  claudeCodeCommand: "claude mcp add -s user talvick -- '/opt/ta$lvick' --mcp",
  grants: [],
  pending: [],
  proposals: [],
  ...extra,
});

const action = (id: string): Proposal => ({
  id,
  kind: 'endApp',
  title: `Quit ${id}`,
  reason: 'Busy.',
  effect: 'Quits it.',
  undo: 'Reopen it.',
  risk: 'low',
  facts: null,
  refused: null,
  from: 'Claude Code',
});

describe('AI apps helpers', () => {
  it('names launchers, counts down and keeps five action proposals', () => {
    const cases: [string, string][] = [
      ['/usr/bin/code', 'code'],
      ['C:\\Program Files\\Claude\\claude.exe', 'claude.exe'],
      ['/Applications/Claude.app/Contents/MacOS/Claude', 'Claude.app'],
      ['claude', 'claude'],
      ['/opt/tool/', '/opt/tool/'],
    ];
    for (const [path, name] of cases) expect(launcherName(path)).toBe(name);
    const now = 1_000_000;
    expect(countdownText(secondsLeft(now + 61_000, now))).toBe('2 min left');
    expect(countdownText(secondsLeft(now + 60_000, now))).toBe('1 min left');
    expect(countdownText(secondsLeft(now + 59_000, now))).toBe('59 s left');
    expect(countdownText(secondsLeft(now + 58_500, now))).toBe('59 s left');
    expect(secondsLeft(now - 5_000, now)).toBe(0);
    let list: Proposal[] = [];
    for (const id of ['a', 'b', 'c', 'd', 'e', 'f']) list = withExternalProposal(list, action(id));
    expect(list.map((p) => p.id)).toEqual(['f', 'e', 'd', 'c', 'b']);
    list = withExternalProposal(list, action('c'));
    expect(list.map((p) => p.id)).toEqual(['c', 'f', 'e', 'd', 'b']);
  });
});

describe('AI apps settings block', () => {
  let bridge: FakeBridge;
  let current: AiAppsStatus;
  let log: AiAppLogEntry[];
  let view: Rendered | null = null;
  let store: AiAppsStore;
  beforeEach(() => {
    current = status({
      grants: [
        { client: 'Claude Code', launcher: '/usr/local/bin/claude', grantedMs: Date.UTC(2026, 0, 2, 9, 5), lastUsedMs: null },
        { client: 'Zed', launcher: 'C:\\Tools\\zed.exe', grantedMs: 1, lastUsedMs: Date.UTC(2026, 0, 3, 10, 0) },
      ],
    });
    log = [
      { tsMs: Date.UTC(2026, 0, 2, 9, 6), client: 'Claude Code', tool: 'list_apps', args: '{}', outcome: 'answered' },
      { tsMs: Date.UTC(2026, 0, 2, 9, 7), client: 'Claude Code', tool: 'run_flow', args: '{"name":"Backup"}', outcome: 'declined' },
    ];
    bridge = new FakeBridge({
      ai_apps_status: () => current,
      ai_apps_set_enabled: (args) => {
        current = { ...current, enabled: args.enabled as boolean, listening: args.enabled as boolean };
        return current;
      },
      ai_apps_revoke: (args) => {
        current = { ...current, grants: current.grants.filter((g) => g.client !== args.client || g.launcher !== args.launcher) };
        return current;
      },
      ai_apps_copy_config: () => null,
      ai_apps_log: () => log,
      ai_apps_clear_log: () => {
        log = [];
        return null;
      },
    });
    installBridge(bridge);
    store = new AiAppsStore();
  });
  afterEach(() => {
    view?.unmount();
    view = null;
    vi.useRealTimers();
  });

  it('shows the set-up texts, copies them, removes an app and shows the log', async () => {
    await store.load();
    view = render(<AiAppsSettings store={store} />);
    expect(text(view)).toContain('AI apps (MCP)');
    expect(text(view)).toContain('Add Talvick to the AI app\'s MCP servers with this, then restart that app:');
    expect(view.container.querySelectorAll('pre')[1]!.textContent).toBe("claude mcp add -s user talvick -- '/opt/ta$lvick' --mcp");
    // The launcher's last part, and the grant time when never used.
    expect(text(view)).toContain('claude · last used Jan 2,');
    expect(text(view)).toContain('zed.exe · last used Jan 3,');

    click(buttons(view, 'Copy')[1]!);
    await flushAnswers();
    expect(bridge.calls.find((c) => c.command === 'ai_apps_copy_config')?.args).toEqual({ claudeCode: true });
    expect(buttons(view, 'Copied')).toHaveLength(1);

    click(buttons(view, 'Remove')[1]!);
    await flushAnswers();
    expect(bridge.calls.find((c) => c.command === 'ai_apps_revoke')?.args).toEqual({ client: 'Zed', launcher: 'C:\\Tools\\zed.exe' });
    expect(buttons(view, 'Remove')).toHaveLength(1);

    click(button(view, 'Show the AI apps log'));
    await flushAnswers();
    const lines = [...view.container.querySelectorAll('.ai-apps-log li')].map((l) => (l.textContent ?? '').replace(/\s+/g, ' '));
    expect(lines).toHaveLength(2);
    // "{}" shows no arguments; declined is a warning.
    expect(lines[0]).toMatch(/Claude Code list_apps Answered$/);
    expect(lines[1]).toContain('run_flow Declined {"name":"Backup"}');
    expect(view.container.querySelector('.log-outcome.warn')?.textContent).toBe('Declined');
    click(button(view, 'Clear the log'));
    await flushAnswers();
    expect(text(view)).toContain('No requests yet.');
  });

  it('switches off and says so when the OS has no support', async () => {
    await store.load();
    view = render(<AiAppsSettings store={store} />);
    const box = view.container.querySelector('input[type=checkbox]') as HTMLInputElement;
    click(box);
    await flushAnswers();
    expect(bridge.calls.find((c) => c.command === 'ai_apps_set_enabled')?.args).toEqual({ enabled: false });
    expect(text(view)).not.toContain('MCP servers with this');
    view.unmount();
    current = status({ supported: false, enabled: false });
    await store.load();
    view = render(<AiAppsSettings store={store} />);
    expect((view.container.querySelector('input[type=checkbox]') as HTMLInputElement).disabled).toBe(true);
    expect(text(view)).toContain("AI apps can't connect to Talvick on this OS yet.");
    current = status({ error: 'another copy of Talvick is already listening', listening: false });
    await store.load();
    await flushAnswers();
    expect(text(view)).toContain('another copy of Talvick is already listening');
  });

  it('reloads the status on ai_apps_changed and keeps external action proposals', async () => {
    const stop = store.start();
    await flushAnswers();
    expect(store.store.get().status?.pending).toEqual([]);
    current = status({ pending: [{ id: 'q1', type: 'pair', client: 'Claude Code', expiresMs: Date.now() + 120_000, launcher: '/bin/claude', covers: [], excludes: [] }] });
    bridge.deliver('ai_apps_changed', null);
    await flushAnswers();
    expect(store.store.get().status?.pending).toHaveLength(1);
    bridge.deliver('actions_external', action('x1'));
    bridge.deliver('actions_external', action('x1'));
    expect(store.store.get().proposals.map((p) => p.id)).toEqual(['x1']);
    stop();
  });
});

describe('AI apps overlay', () => {
  let bridge: FakeBridge;
  let current: AiAppsStatus;
  let view: Rendered | null = null;
  let store: AiAppsStore;
  const now = Date.UTC(2026, 0, 5, 12, 0);
  beforeEach(() => {
    // The countdowns read the clock: it stands still for these cases.
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(now);
    current = status({
      pending: [
        {
          id: 'pair1',
          type: 'pair',
          client: 'Claude Code',
          launcher: '/Applications/Claude.app/Contents/MacOS/Claude',
          covers: ['App names and their CPU, memory, disk and network use'],
          excludes: ['Window titles'],
          createdMs: now,
          expiresMs: now + 61_000,
        },
        {
          id: 'call1',
          type: 'call',
          client: 'Claude Code',
          tool: 'get_pipeline',
          title: 'Read “Backup”',
          preview: '{"name":"Backup"}',
          createdMs: now,
          expiresMs: now + 59_000,
        },
      ],
      proposals: [
        { id: 's1', client: 'Claude Code', name: 'Tidy downloads', steps: ['Every day', 'Move files'], moreSteps: 2, hasCode: true, binds: 1, opened: false, expiresMs: now + 1_800_000 },
        { id: 's2', client: 'Zed', name: 'Backup', steps: [], moreSteps: 0, hasCode: false, binds: 0, opened: false, expiresMs: now + 1_800_000, change: { pipeline: 'Backup', lines: ['Changes “Copy files”: Folder'] } },
        { id: 's3', client: 'Zed', name: 'Report', steps: [], moreSteps: 0, hasCode: false, binds: 0, opened: false, expiresMs: now, change: { pipeline: 'Report', lines: [] }, outOfDate: true },
        { id: 's4', client: 'Zed', name: 'Opened one', steps: [], moreSteps: 0, hasCode: false, binds: 0, opened: true, expiresMs: now + 60_000 },
      ],
    });
    bridge = new FakeBridge({
      ai_apps_status: () => current,
      ai_apps_decide: () => {
        current = { ...current, pending: current.pending.slice(1) };
        return null;
      },
      ai_apps_dismiss_proposal: (args) => {
        if (args.id === 'gone') throw "This suggestion isn't waiting any more.";
        current = { ...current, proposals: current.proposals.filter((p) => p.id !== args.id) };
        return null;
      },
      ai_apps_log: () => [],
    });
    installBridge(bridge);
    store = new AiAppsStore();
  });
  afterEach(() => {
    view?.unmount();
    view = null;
    vi.useRealTimers();
  });

  it('shows the pairing question and the call preview and answers them', async () => {
    await store.load();
    view = render(<AiAppsOverlay store={store} />);
    const aside = view.container.querySelector('aside');
    expect(aside?.getAttribute('aria-label')).toBe('Requests from AI apps');
    expect(text(view)).toContain('Claude Code wants to use Talvick');
    expect(text(view)).toContain('Started by Claude.app');
    expect(text(view)).toContain('If you allow it, it can read:App names and their CPU, memory, disk and network use');
    expect(text(view)).toContain('Not covered:Window titles');
    expect(text(view)).toContain('2 min left');
    expect(text(view)).toContain('Read “Backup” Goes to Claude Code');
    expect(text(view)).toContain(
      'Claude Code asks to read this pipeline, to suggest changes to it. It gets exactly this text if you allow it:',
    );
    expect(text(view)).toContain('59 s left');
    expect(view.container.querySelector('pre')?.textContent).toBe('{"name":"Backup"}');
    expect(button(view, "Don't allow")).not.toBeNull();
    expect(button(view, 'Deny')).not.toBeNull();

    const allow = button(view, 'Allow')!;
    click(allow);
    expect(allow.disabled).toBe(true);
    expect(button(view, "Don't allow")!.disabled).toBe(true);
    await flushAnswers();
    expect(bridge.calls.find((c) => c.command === 'ai_apps_decide')?.args).toEqual({ id: 'pair1', allow: true });
    expect(text(view)).not.toContain('wants to use Talvick');
  });

  it('shows suggestions, the out-of-date notice, and dismisses them', async () => {
    await store.load();
    view = render(<AiAppsOverlay store={store} />);
    expect(text(view)).toContain('Claude Code suggests a pipelineTidy downloads');
    expect([...view.container.querySelectorAll('[data-suggestion="s1"] ol li')].map((l) => l.textContent)).toEqual(['Every day', 'Move files']);
    expect(text(view)).toContain('and 2 more');
    expect(text(view)).toContain('Contains code written by Claude Code. You see it before switching the pipeline on.');
    expect(text(view)).toContain("Open it to choose its accounts. It's added switched off; nothing runs until you turn it on.");
    expect(text(view)).toContain('Zed suggests changes to “Backup”');
    expect(text(view)).toContain('Changes “Copy files”: Folder');
    expect(text(view)).toContain('Open it to see the changes on the canvas. If you accept, the pipeline is switched off until you turn it on again.');
    expect(text(view)).toContain('Zed’s change to “Report” is out of date: the pipeline changed in Talvick.');
    expect(text(view)).toContain('Ask Zed again if you still want it.');
    // An opened suggestion is not offered again.
    expect(view.container.querySelector('[data-suggestion="s4"]')).toBeNull();

    click(view.container.querySelector('[data-suggestion="s3"] button.close'));
    await flushAnswers();
    expect(bridge.calls.filter((c) => c.command === 'ai_apps_dismiss_proposal').map((c) => c.args)).toEqual([{ id: 's3' }]);
    expect(view.container.querySelector('[data-suggestion="s3"]')).toBeNull();
    click(view.container.querySelector('[data-suggestion="s1"] button:not(.primary)'));
    await flushAnswers();
    expect(view.container.querySelector('[data-suggestion="s1"]')).toBeNull();
  });

  it('keeps a failed dismissal’s sentence', async () => {
    await store.load();
    await store.dismissSuggestion('gone');
    expect(store.store.get().error).toBe("This suggestion isn't waiting any more.");
  });

  it('shows external action proposals with a close button', async () => {
    current = status();
    await store.load();
    store.store.set({ proposals: [action('a1')] });
    view = render(<AiAppsOverlay store={store} />);
    expect(text(view)).toContain('Quit a1');
    click(view.container.querySelector('.ai-external-action button.close'));
    expect(view.container.querySelector('aside')).toBeNull();
  });
});
