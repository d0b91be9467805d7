import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { PipelinesView } from '../PipelinesView';
import type { Account, PipelineItem, ProviderRecord, Workflow } from '../model';
import { account as testAccount, edge, gmailSend, node, registry } from '../model/test-catalog';
import { ConsolePanelStore } from '../stores/console';
import { PipelinesViewStore } from '../stores/pipelines';
import { FakeBridge, flush, installBridge, render, type Rendered } from '../test-support';

let page: Rendered | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
  installBridge(undefined);
});

function account(id: string, extra: Partial<Account> = {}): Account {
  return testAccount({ id, provider: 'google', displayName: 'Ada', scopes: [gmailSend], addressKey: `${id}@example.com`, ...extra });
}

const google = { id: 'google', name: 'Google', mail: null, clientSource: 'builtin' } as unknown as ProviderRecord;

function item(nodes: Workflow['nodes'], edges: Workflow['edges'] = [], extra: Partial<PipelineItem> = {}): PipelineItem {
  return { id: 'p', name: 'Mail', enabled: false, nodes, edges, createdAt: 1, updatedAt: 1, problems: [], missingAccess: [], needsOllama: null, nodeAccounts: {}, looped: null, ...extra };
}

type Commands = Record<string, (args: Record<string, unknown>) => unknown>;

async function open(list: PipelineItem[], accounts: Account[], select: string | null, extra: Commands = {}, providers: ProviderRecord[] = [google]) {
  const saved: Workflow[] = [];
  const bridge = new FakeBridge({
    pipelines_registry: () => registry,
    pipelines_list: () => list,
    pipelines_latest_runs: () => [],
    pipelines_approvals_prefs: () => ({ openInWindow: false, keep: 50 }),
    pipelines_console: () => [],
    pipelines_accounts: () => accounts,
    pipelines_providers: () => providers,
    pipelines_web_credentials: () => [],
    pipelines_email_lists: () => [],
    pipelines_save: (a) => {
      saved.push(a.workflow as Workflow);
      return { problems: [], missingAccess: [], needsOllama: null, nodeAccounts: {}, enabled: false, updatedAt: 2, switchedOffForReview: false };
    },
    ...extra,
  });
  installBridge(bridge);
  const store = new PipelinesViewStore({ label: 'main', pipelineId: null, frame: (r) => r() });
  page = render(<PipelinesView store={store} console={new ConsolePanelStore({ storage: null, windowHeight: () => 900 })} />);
  await flush();
  await act(() => store.loadAccounts());
  act(() => store.selectNode(select));
  await flush();
  return { store, c: page.container, saved, bridge };
}

const select = (c: HTMLElement) => c.querySelector('.account-field select') as HTMLSelectElement;
const entries = (c: HTMLElement) => [...select(c).options].map((o) => o.textContent);
const current = (store: PipelinesViewStore) => store.get().workflows.find((w) => w.id === 'p')!;

function choose(el: HTMLSelectElement, value: string) {
  act(() => {
    el.value = value;
    el.dispatchEvent(new Event('change', { bubbles: true }));
  });
}

describe('step account field', () => {
  const cases: { name: string; accounts: Account[]; extra: Partial<PipelineItem>; ref?: string; label: string; entries: string[]; note: string | null }[] = [
    {
      name: 'no account yet',
      accounts: [],
      extra: {},
      label: 'Send from',
      entries: ['Same account as the email (none yet)'],
      note: 'Put this after a Gmail trigger, or pick an account here. Add a Google account',
    },
    {
      name: 'resolved by the back end',
      accounts: [account('a1'), account('a2', { status: 'needsRelogin' })],
      extra: { nodeAccounts: { s: 'a1' } },
      label: 'Send from',
      entries: ['Same account as the email (a1@example.com)', 'Ada (a1@example.com)', 'Ada (a2@example.com): sign in again'],
      note: null,
    },
    {
      name: 'chosen but signed out since',
      accounts: [account('a1')],
      extra: {},
      ref: 'gone',
      label: 'Send from',
      entries: ['Same account as the email', 'Ada (a1@example.com)'],
      note: 'The account picked here was signed out. Choose another.',
    },
  ];
  it.each(cases)('$name', async ({ accounts, extra, ref, label, entries: want, note }) => {
    const { c } = await open([item([node('s', 'gmail.action.send', 0, 0, ref ? { accountRef: ref } : {})], [], extra)], accounts, 's');
    expect(c.querySelector('.account-field label')?.textContent).toBe(label);
    expect(entries(c)).toEqual(want);
    const p = c.querySelector('.account-field p');
    expect(p?.textContent ?? null).toBe(note);
  });

  it('offers only the accounts of its service and binds the chosen one to the step', async () => {
    const slack = account('s1', { provider: 'slack', addressKey: '' });
    const { c, store } = await open([item([node('s', 'gmail.action.send')])], [account('a1'), slack], 's');
    expect(entries(c)).toEqual(['Same account as the email (none yet)', 'Ada (a1@example.com)']);
    choose(select(c), 'a1');
    expect(current(store).nodes.find((n) => n.id === 's')?.accountRef).toBe('a1');
    choose(select(c), '');
    expect(current(store).nodes.find((n) => n.id === 's')?.accountRef).toBeUndefined();
  });

  it('gives an email-account step, which asks no scopes, the field with its provider’s accounts', async () => {
    const mail = testAccount({ id: 'm1', provider: 'mail', displayName: 'ann@box.example', email: 'ann@box.example', scopes: [], addressKey: '' });
    const { c, store } = await open([item([node('s', 'mail.action.send')])], [account('a1'), mail], 's');
    expect(c.querySelector('.account-field label')?.textContent).toBe('Send from');
    expect(entries(c)).toEqual(['Same account as the steps before (none yet)', 'ann@box.example']);
    choose(select(c), 'm1');
    expect(current(store).nodes.find((n) => n.id === 's')?.accountRef).toBe('m1');
  });

  it('links the step through the account node bound to the chosen account', async () => {
    const nodes = [node('acc', 'google.account', 0, 0, { accountRef: 'a1' }), node('mail', 'google.gmail'), node('s', 'gmail.action.send', 0, 200, { accountRef: 'a2' })];
    const { c, store } = await open([item(nodes, [edge('acc', 'account', 'mail', 'account')])], [account('a1'), account('a2')], 's');
    choose(select(c), 'a1');
    const w = current(store);
    expect(w.nodes.find((n) => n.id === 's')?.accountRef).toBeUndefined();
    expect(w.edges.some((e) => e.toNode === 's' && e.toPort === 'via' && e.fromNode === 'mail')).toBe(true);
    expect(c.querySelector('.account-field .hint')?.textContent).toBe('Linked on the canvas from its Google account node (the dashed line on top).');
  });
});

describe('account node chooser', () => {
  it('lists the address groups, shows the chosen account’s card, and says when it was signed out', async () => {
    const { c, store } = await open([item([node('acc', 'google.account')])], [account('a1'), account('a2')], 'acc');
    expect(entries(c)).toEqual(['Choose an account…', 'Ada (a1@example.com)', 'Ada (a2@example.com)']);
    choose(select(c), 'a2');
    expect(current(store).nodes[0]?.accountRef).toBe('a2');
    await flush();
    expect(c.querySelector('.node-settings [data-account="a2"] .status-dot')?.textContent).toBe('Connected');
    act(() => store.set({ accounts: [account('a1')] }));
    expect(c.querySelector('.account-field .warn')?.textContent).toBe('The account this node used was signed out. Choose another.');
  });
});

const button = (c: HTMLElement, text: string) =>
  [...c.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement | undefined;

async function click(el: HTMLElement | undefined) {
  expect(el).toBeDefined();
  await act(async () => {
    el!.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  });
  await flush();
}

describe('sign-in buttons of an account node', () => {
  const withOAuth = { ...google, oauth: true, tokenSignIn: null } as unknown as ProviderRecord;
  it('signs in a new account and sets it on the node', async () => {
    const added = account('new1', { email: 'new1@example.com' });
    const { c, store, bridge } = await open([item([node('acc', 'google.account')])], [], 'acc', { pipelines_add_account: () => added }, [withOAuth]);
    await click(button(c, 'Add a Google account'));
    expect(bridge.calls.find((x) => x.command === 'pipelines_add_account')?.args).toEqual({ provider: 'google', reconnect: null, scopes: null });
    expect(current(store).nodes[0]?.accountRef).toBe('new1');
  });

  it('asks for another account when there are some, and the own client’s sign-in for steps that need it', async () => {
    const own = { ...withOAuth, ownClientId: 'mine.apps.googleusercontent.com' } as ProviderRecord;
    const list = [item([node('acc', 'google.account'), node('t', 'gmail.trigger.new')], [edge('acc', 'out', 't', 'via')])];
    const { c, bridge } = await open(list, [account('a1')], 'acc', { pipelines_add_account: () => null }, [own]);
    await click(button(c, 'Sign in with your Google client'));
    expect(bridge.calls.find((x) => x.command === 'pipelines_add_account')?.args).toEqual({
      provider: 'google',
      reconnect: null,
      scopes: ['https://www.googleapis.com/auth/gmail.modify'],
    });
    page?.unmount();
    const plain = await open([item([node('acc', 'google.account')])], [account('a1')], 'acc', {}, [withOAuth]);
    expect(button(plain.c, 'Add another Google account')).toBeDefined();
  });

  it('without a client points to the Accounts pane', async () => {
    const none = { ...google, clientSource: null, oauth: true, tokenSignIn: null } as unknown as ProviderRecord;
    const { c, store } = await open([item([node('acc', 'google.account')])], [], 'acc', {}, [none]);
    expect(c.querySelector('.sign-in-choices')?.textContent).toBe('Set up a Google OAuth client in Accounts first.');
    await click(button(c, 'Accounts'));
    expect(store.get().side).toBe('accounts');
  });
});

describe('permission fixes', () => {
  const missing = (provider: string, scopes: string[]) => ({ accountId: 'a1', provider, email: 'a1@example.com', scopes });

  it('signs the account in again asking what is missing, and moves the steps when another sign-in comes back', async () => {
    const own = account('own1', { ownClient: true });
    const list = [item([node('t', 'gmail.trigger.new', 0, 0, { accountRef: 'a1' })], [], { missingAccess: [missing('google', ['https://www.googleapis.com/auth/gmail.modify'])] })];
    const { c, store, bridge } = await open(list, [account('a1')], null, { pipelines_add_account: () => own });
    const allow = button(c, 'Allow in Google');
    expect(allow?.title).toBe('https://www.googleapis.com/auth/gmail.modify');
    expect(c.querySelector('.pipeline-header .permission-fix span')?.textContent).toMatch(/ for a1@example\.com$/);
    await click(allow);
    expect(bridge.calls.find((x) => x.command === 'pipelines_add_account')?.args).toEqual({
      provider: 'google',
      reconnect: 'a1',
      scopes: ['https://www.googleapis.com/auth/gmail.modify'],
    });
    expect(current(store).nodes[0]?.accountRef).toBe('own1');
  });

  const texts: { name: string; m: ReturnType<typeof missing>; text: string; buttons: string[] }[] = [
    {
      name: 'Slack bot scopes',
      m: missing('slack', ['bot:chat:write']),
      text: 'Your Talvick app in Slack doesn’t have: Post as the app (chat:write). In Slack, open the app → OAuth & Permissions, add them under Bot Token Scopes, reinstall the app, then click Check.',
      buttons: ['Allow in Slack', 'Check'],
    },
    {
      name: 'Slack user scopes',
      m: missing('slack', ['bot:chat:write', 'user:search:read']),
      text: 'under User Token Scopes',
      buttons: ['Allow in Slack', 'Check'],
    },
    { name: 'an unlinked Telegram bot', m: missing('telegram', ['telegram:linked']), text: 'Your Telegram bot isn’t linked to your phone yet. In Accounts, click Link my phone on its card.', buttons: ['Open Accounts'] },
    { name: 'a Discord webhook step', m: missing('discord', ['discord:webhook']), text: 'This step posts through a webhook. Choose a Discord webhook in its settings (add one in Accounts).', buttons: ['Open Accounts'] },
    { name: 'a Discord bot step', m: missing('discord', ['discord:bot']), text: 'This step needs your own Discord bot, not a webhook. Choose the bot in its settings (add one in Accounts).', buttons: ['Open Accounts'] },
  ];
  it.each(texts)('$name', async ({ m, text, buttons }) => {
    const { c, store, bridge } = await open([item([node('t', 'gmail.trigger.new')], [], { missingAccess: [m] })], [], null, {
      pipelines_open_provider_page: () => null,
      pipelines_check_account: () => account('a1'),
    });
    const fix = c.querySelector('.pipeline-header .permission-fix') as HTMLElement;
    expect(fix.querySelector('.warn')?.textContent).toContain(text);
    expect([...fix.querySelectorAll('button')].map((b) => b.textContent)).toEqual(buttons);
    await click(button(fix, buttons[0]!));
    if (m.provider === 'slack') {
      expect(bridge.calls.find((x) => x.command === 'pipelines_open_provider_page')?.args).toEqual({ provider: 'slack', page: 'apps', project: null });
      await click(button(fix, 'Check'));
      expect(bridge.calls.find((x) => x.command === 'pipelines_check_account')?.args).toEqual({ id: 'a1' });
    } else {
      expect(store.get().side).toBe('accounts');
    }
  });
});
