import { afterEach, describe, expect, it } from 'vitest';
import type { PipelineItem, SignInEvent, WorkflowNode } from '../model';
import { account, edge, node, registry, type } from '../model/test-catalog';
import { FakeBridge, installBridge } from '../test-support';
import { PipelinesViewStore } from './pipelines';

afterEach(() => installBridge(undefined));

function setup(commands: Record<string, (args: Record<string, unknown>) => unknown>) {
  const bridge = new FakeBridge(commands);
  installBridge(bridge);
  const store = new PipelinesViewStore({ label: 'main', pipelineId: null, frame: (r) => r() });
  return { bridge, store };
}

describe('account actions', () => {
  const signIns: { name: string; signIn: SignInEvent | null; error: string | null }[] = [
    { name: 'no sign-in event yet', signIn: null, error: 'no browser' },
    { name: 'still waiting', signIn: { provider: 'google', reconnect: null, state: 'waiting', message: null }, error: 'no browser' },
    { name: 'already reported as failed', signIn: { provider: 'google', reconnect: null, state: 'failed', message: 'x' }, error: null },
    { name: 'cancelled', signIn: { provider: 'google', reconnect: null, state: 'cancelled', message: null }, error: null },
  ];
  it.each(signIns)('a failed browser sign-in goes to the pane only when not reported: $name', async ({ signIn, error }) => {
    const { store } = setup({
      pipelines_add_account: () => {
        throw 'no browser';
      },
    });
    store.set({ signIn });
    expect(await store.addAccount('google', 'g1', null)).toBeNull();
    expect(store.get().accountsError).toBe(error);
  });

  it('adds or replaces the signed-in account, sending the left-out arguments as null', async () => {
    const { store, bridge } = setup({ pipelines_add_account: () => account({ id: 'g1', provider: 'google', email: 'new@example.com' }) });
    store.set({ accounts: [account({ id: 'g1', provider: 'google' }), account({ id: 'g2', provider: 'google' })] });
    await store.addAccount('google');
    expect(bridge.calls[0]?.args).toEqual({ provider: 'google', reconnect: null, scopes: null });
    expect(store.get().accounts.map((a) => a.email)).toEqual(['new@example.com', 'g2@example.com']);
  });

  const removals: { name: string; answer: () => unknown; kept: boolean; revokeFailed: { id: string; message: string } | null; error: string | null; note: string | null }[] = [
    { name: 'revoked', answer: () => ({ revoked: true, note: null }), kept: false, revokeFailed: null, error: null, note: null },
    { name: 'with a note', answer: () => ({ revoked: false, note: 'Delete the token at GitHub too.' }), kept: false, revokeFailed: null, error: null, note: 'Delete the token at GitHub too.' },
    { name: 'refused sign-out', answer: () => { throw 'REVOKE_FAILED: Google didn’t revoke the sign-in (HTTP 500)'; }, kept: true, revokeFailed: { id: 'g1', message: 'Google didn’t revoke the sign-in (HTTP 500)' }, error: null, note: null },
    { name: 'other failure', answer: () => { throw 'The keyring is locked.'; }, kept: true, revokeFailed: null, error: 'The keyring is locked.', note: null },
  ];
  it.each(removals)('removal: $name', async ({ answer, kept, revokeFailed, error, note }) => {
    const { store } = setup({ pipelines_remove_account: answer });
    store.set({ accounts: [account({ id: 'g1', provider: 'google' })], revokeFailed: { id: 'old', message: 'x' } });
    expect(await store.removeAccount('g1')).toBe(!kept);
    expect(store.get().accounts.length).toBe(kept ? 1 : 0);
    expect(store.get().revokeFailed).toEqual(revokeFailed);
    expect(store.get().accountsError).toBe(error);
    expect(store.get().accountNote).toBe(note);
  });

  it.each([
    { name: 'by its e-mail', email: 'ann@example.com', note: 'ann@example.com is connected.' },
    { name: 'by its name when the service gives no e-mail', email: '', note: 'Ann Linear (Acme) is connected.' },
  ])('names a token account it added $name', async ({ email, note }) => {
    const { store } = setup({
      pipelines_add_token_account: () => account({ id: 'l1', provider: 'linear', email, displayName: 'Ann Linear (Acme)' }),
    });
    expect('account' in (await store.addTokenAccount('linear', 'lin_api_x', null, null))).toBe(true);
    expect(store.get().accountNote).toBe(note);
  });

  it('asks the option lists of each service with their arguments', async () => {
    const { store, bridge } = setup({
      pipelines_asana_options: () => [],
      pipelines_slack_options: () => [],
      pipelines_discord_options: () => [],
    });
    await store.asanaOptions('a1', 'projects', 'w1');
    await store.channelOptions('slack', 's1');
    await store.channelOptions('discord', 'd1');
    expect(bridge.calls.map((c) => [c.command, c.args])).toEqual([
      ['pipelines_asana_options', { accountId: 'a1', what: 'projects', parent: 'w1' }],
      ['pipelines_slack_options', { accountId: 's1', what: 'channels' }],
      ['pipelines_discord_options', { accountId: 'd1', what: 'channels' }],
    ]);
  });
});

describe('moving what needs the own Google client to another sign-in', () => {
  const drive = type({ typeId: 'drive.action.copy', kind: 'action', category: 'google', provider: 'google', name: 'Copy a file', scopes: ['https://www.googleapis.com/auth/drive.file'] });
  const withDrive = { ...registry, types: [...registry.types, drive] };
  const item = (nodes: WorkflowNode[], edges: PipelineItem['edges'] = []): PipelineItem => ({
    id: 'p', name: 'Mail', enabled: false, nodes, edges, createdAt: 1, updatedAt: 1, problems: [], missingAccess: [], needsOllama: null, nodeAccounts: {}, looped: null,
  });
  const cases: { name: string; w: PipelineItem; moved: string[] }[] = [
    {
      name: 'steps bound to the old sign-in move when their type needs the own client',
      w: item([node('t', 'gmail.trigger.new', 0, 0, { accountRef: 'old' }), node('s', 'gmail.action.send', 0, 0, { accountRef: 'old' }), node('u', 'gmail.trigger.new', 0, 0, { accountRef: 'other' })]),
      moved: ['t'],
    },
    {
      name: 'an account step moves when it feeds an own-client step and otherwise only Gmail',
      w: item(
        [node('acc', 'google.account', 0, 0, { accountRef: 'old' }), node('gm', 'google.gmail'), node('t', 'gmail.trigger.new'), node('s', 'gmail.action.send')],
        [edge('acc', 'account', 'gm', 'account'), edge('gm', 'account', 't', 'via'), edge('acc', 'account', 's', 'via')],
      ),
      moved: ['acc'],
    },
    {
      name: 'an account step that also serves another Google service stays',
      w: item(
        [node('acc', 'google.account', 0, 0, { accountRef: 'old' }), node('t', 'gmail.trigger.new'), node('d', 'drive.action.copy')],
        [edge('acc', 'account', 't', 'via'), edge('acc', 'account', 'd', 'via')],
      ),
      moved: [],
    },
    {
      name: 'an account step that serves only steps Talvick’s client can run stays',
      w: item([node('acc', 'google.account', 0, 0, { accountRef: 'old' }), node('s', 'gmail.action.send')], [edge('acc', 'account', 's', 'via')]),
      moved: [],
    },
  ];
  it.each(cases)('$name', ({ w, moved }) => {
    const { store } = setup({ pipelines_save: () => ({ problems: [], missingAccess: [], needsOllama: null, nodeAccounts: {}, enabled: false, updatedAt: 2, switchedOffForReview: false }) });
    store.set({ registry: withDrive, workflows: [w] });
    store.moveOwnClientSteps('p', 'old', 'new');
    const after = store.get().workflows[0]!;
    expect(after.nodes.filter((n) => n.accountRef === 'new').map((n) => n.id)).toEqual(moved);
    if (moved.length === 0) expect(after).toBe(w);
  });
});
