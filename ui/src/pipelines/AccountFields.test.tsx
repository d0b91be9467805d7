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

async function open(list: PipelineItem[], accounts: Account[], select: string) {
  const saved: Workflow[] = [];
  const bridge = new FakeBridge({
    pipelines_registry: () => registry,
    pipelines_list: () => list,
    pipelines_latest_runs: () => [],
    pipelines_approvals_prefs: () => ({ openInWindow: false, keep: 50 }),
    pipelines_console: () => [],
    pipelines_accounts: () => accounts,
    pipelines_providers: () => [google],
    pipelines_web_credentials: () => [],
    pipelines_email_lists: () => [],
    pipelines_save: (a) => {
      saved.push(a.workflow as Workflow);
      return { problems: [], missingAccess: [], needsOllama: null, nodeAccounts: {}, enabled: false, updatedAt: 2, switchedOffForReview: false };
    },
  });
  installBridge(bridge);
  const store = new PipelinesViewStore({ label: 'main', pipelineId: null, frame: (r) => r() });
  page = render(<PipelinesView store={store} console={new ConsolePanelStore({ storage: null, windowHeight: () => 900 })} />);
  await flush();
  await act(() => store.loadAccounts());
  act(() => store.selectNode(select));
  await flush();
  return { store, c: page.container, saved };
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
