import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { Account, ProviderRecord } from '../model';
import { registry, account as testAccount } from '../model/test-catalog';
import { PipelinesViewStore } from '../stores/pipelines';
import { click, FakeBridge, flush, installBridge, render, type Rendered } from '../test-support';
import { AccountsButton, AccountsPane, accountState, signOutText } from './AccountsPane';

let page: Rendered | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
  installBridge(undefined);
});

const NOW = 1_800_000_000_000;
const HOUR = 3_600_000;

function account(id: string, extra: Partial<Account> = {}): Account {
  return testAccount({ id, provider: 'github', displayName: 'Ada Lovelace', email: 'ada@example.com', scopes: ['repo'], ...extra });
}

function provider(id: string, name: string, extra: Partial<ProviderRecord> = {}): ProviderRecord {
  return {
    id,
    name,
    baseScopes: [],
    loopbackPort: null,
    redirect: 'loopback',
    secretRequired: false,
    oauth: true,
    tokenSignIn: null,
    appTokens: null,
    botToken: null,
    aws: null,
    consoleUrl: '',
    permissionsUrl: '',
    clientHelp: '',
    mail: null,
    clientSource: 'builtin',
    ownClientId: null,
    ownClientProject: null,
    ownClientHasSecret: false,
    builtinAvailable: true,
    ...extra,
  };
}

const providers = [provider('github', 'GitHub'), provider('google', 'Google'), provider('telegram', 'Telegram', { oauth: false })];

async function open(accounts: Account[], commands: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const bridge = new FakeBridge({
    pipelines_accounts: () => accounts,
    pipelines_providers: () => providers,
    pipelines_web_credentials: () => [],
    pipelines_email_lists: () => [],
    ...commands,
  });
  installBridge(bridge);
  const store = new PipelinesViewStore({ label: 'main', pipelineId: null, frame: (r) => r() });
  store.set({ registry });
  page = render(
    <>
      <AccountsButton store={store} />
      <AccountsPane store={store} />
    </>,
  );
  await flush();
  store.set({ clock: NOW });
  await flush();
  return { bridge, store, c: page.container };
}

function button(root: ParentNode, text: string): HTMLButtonElement {
  const b = [...root.querySelectorAll('button')].find((x) => x.textContent?.trim() === text);
  if (!b) throw new Error(`no button “${text}”`);
  return b;
}

const card = (c: HTMLElement, id: string) => c.querySelector(`[data-account="${id}"]`) as HTMLElement;

describe('account states', () => {
  const cases: { name: string; a: Partial<Account>; dot: string; title?: string; action: string | null }[] = [
    { name: 'connected', a: {}, dot: 'Connected', action: 'Check' },
    { name: 'refused token', a: { status: 'needsRelogin', statusMessage: 'GitHub refused the token.' }, dot: 'Sign in again', title: 'GitHub refused the token.', action: 'Sign in again' },
    { name: 'refused, no message', a: { status: 'needsRelogin' }, dot: 'Sign in again', title: 'Needs you to sign in again', action: 'Sign in again' },
    { name: 'ends in 50 hours', a: { signInExpiresAt: NOW + 50 * HOUR }, dot: 'Ends soon', title: 'Sign-in ends in 2 days. Sign in again to keep it working.', action: 'Sign in again' },
    { name: 'ends in 10 days', a: { signInExpiresAt: NOW + 240 * HOUR }, dot: 'Connected', action: 'Check' },
    { name: 'pasted token refused', a: { status: 'needsRelogin', scopes: ['default'] }, dot: 'Sign in again', title: 'Needs you to sign in again', action: null },
  ];
  it.each(cases)('$name', async ({ a, dot, title, action }) => {
    const { c } = await open([account('a1', a)]);
    const el = card(c, 'a1');
    const status = el.querySelector('.status-dot')!;
    expect(status.textContent).toBe(dot);
    expect(status.getAttribute('title') ?? undefined).toBe(title);
    const names = [...el.querySelectorAll('.account-actions button')].map((b) => b.textContent);
    expect(names).toEqual(action === null ? ['Sign out'] : [action, 'Sign out']);
    expect(accountState(account('x', a), NOW).text).toBe(dot);
  });

  it('shows the initials of a two-word name and "?" for none, and the access labels', async () => {
    const { c } = await open([account('a1'), account('a2', { displayName: '', email: 'x@y.z' })]);
    expect(card(c, 'a1').querySelector('.initials')?.textContent).toBe('AL');
    expect(card(c, 'a2').querySelector('.initials')?.textContent).toBe('?');
    expect(card(c, 'a1').querySelector('.access')?.textContent).toMatch(/^Access: /);
  });

  it('counts the accounts needing a sign-in on the Accounts button and the section', async () => {
    const { c } = await open([account('a1', { status: 'needsRelogin' }), account('a2')]);
    const b = c.querySelector('.accounts-button')!;
    expect(b.getAttribute('title')).toBe('An account needs you to sign in again');
    expect(b.querySelector('.count')?.textContent).toBe('1');
    const head = c.querySelector('section[aria-label="GitHub"] .section-head')!;
    expect(head.querySelector('.count')?.getAttribute('title')).toBe('Needs you to sign in again');
    expect(c.querySelector('section[aria-label="Google"]')?.textContent).toContain('Google');
  });
});

describe('checking', () => {
  it('shows "Connected!" and the note after a check, and the refusal when it fails', async () => {
    let answer: () => unknown = () => account('a1', { email: 'ada@new.example' });
    const { c, bridge } = await open([account('a1')], { pipelines_check_account: () => answer() });
    click(button(card(c, 'a1'), 'Check'));
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_check_account')?.args).toEqual({ id: 'a1' });
    expect(card(c, 'a1').textContent).toContain('Connected!');
    expect(c.querySelector('.accounts-pane > .ok')?.textContent).toBe('ada@new.example is connected.');
    page?.unmount();
    answer = () => {
      throw 'GitHub refused the token (401 Unauthorized).';
    };
    const second = await open([account('a1')], { pipelines_check_account: () => answer() });
    click(button(card(second.c, 'a1'), 'Check'));
    await flush();
    expect(second.c.querySelector('.accounts-pane > .error-line')?.textContent).toBe('GitHub refused the token (401 Unauthorized).');
    expect(button(card(second.c, 'a1'), 'Check')).toBeTruthy();
  });
});

describe('signing out', () => {
  it('asks first, then removes the account with the service’s note', async () => {
    const { c, bridge } = await open([account('a1')], { pipelines_remove_account: () => ({ note: 'Signed out at GitHub.' }) });
    click(button(card(c, 'a1'), 'Sign out'));
    await flush();
    expect(card(c, 'a1').querySelector('.confirm p')?.textContent).toBe('Revokes Talvick’s access at GitHub and deletes the sign-in from the keyring.');
    click(button(card(c, 'a1'), 'Cancel'));
    await flush();
    expect(bridge.calls.some((x) => x.command === 'pipelines_remove_account')).toBe(false);
    click(button(card(c, 'a1'), 'Sign out'));
    await flush();
    click(button(card(c, 'a1'), 'Sign out ada@example.com'));
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_remove_account')?.args).toEqual({ id: 'a1', force: false });
    expect(card(c, 'a1')).toBeNull();
    expect(c.querySelector('section[aria-label="GitHub"] .count')?.textContent).toBe('0');
    expect(c.querySelector('.accounts-pane > .ok')?.textContent).toBe('Signed out at GitHub.');
  });

  it('keeps the account when the service refuses the sign-out, until "Remove from Talvick anyway"', async () => {
    const { c, bridge } = await open([account('a1')], {
      pipelines_remove_account: (a) => {
        if (a.force) return { note: null };
        throw 'REVOKE_FAILED: GitHub answered 503';
      },
      pipelines_open_provider_page: () => null,
    });
    click(button(card(c, 'a1'), 'Sign out'));
    await flush();
    click(button(card(c, 'a1'), 'Sign out ada@example.com'));
    await flush();
    expect(card(c, 'a1').querySelector('.revoke-failed .error-line')?.textContent).toBe('Couldn’t revoke the sign-in: GitHub answered 503. Nothing was removed.');
    expect(c.querySelector('.accounts-pane > .error-line')).toBeNull();
    click(button(card(c, 'a1'), 'Manage access at GitHub'));
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_open_provider_page')?.args).toEqual({ provider: 'github', page: 'permissions', project: null });
    click(button(card(c, 'a1'), 'Remove from Talvick anyway'));
    await flush();
    expect(bridge.calls.filter((x) => x.command === 'pipelines_remove_account').map((x) => x.args.force)).toEqual([false, true]);
    expect(card(c, 'a1')).toBeNull();
  });

  it('words a failure without the prefix as the pane’s error', async () => {
    const { c } = await open([account('a1')], {
      pipelines_remove_account: () => {
        throw 'The keyring could not be read.';
      },
    });
    click(button(card(c, 'a1'), 'Sign out'));
    await flush();
    click(button(card(c, 'a1'), 'Sign out ada@example.com'));
    await flush();
    expect(c.querySelector('.accounts-pane > .error-line')?.textContent).toBe('The keyring could not be read.');
    expect(card(c, 'a1')).not.toBeNull();
  });

  const texts: { name: string; a: Partial<Account>; users: number; both: boolean; text: string }[] = [
    { name: 'OAuth', a: {}, users: 0, both: false, text: 'Revokes Talvick’s access at GitHub and deletes the sign-in from the keyring.' },
    { name: 'pasted token, one user', a: { scopes: ['default'] }, users: 1, both: false, text: 'Deletes the token from the keyring. To stop it working, also delete it in GitHub’s developer console. One pipeline uses this account; it will need another one.' },
    { name: 'telegram bot', a: { provider: 'telegram' }, users: 0, both: false, text: 'Deletes the bot’s token from the keyring. To stop the token working, send /token to @BotFather for a new one.' },
    { name: 'discord webhook', a: { provider: 'discord', scopes: ['discord:webhook'] }, users: 0, both: false, text: 'Deletes the webhook URL from the keyring. To stop it working, delete the webhook in the channel’s settings → Integrations.' },
    { name: 'two users, other sign-in', a: {}, users: 2, both: true, text: 'Revokes Talvick’s access at GitHub and deletes the sign-in from the keyring. 2 pipelines use this address; they will use its other sign-in.' },
  ];
  it.each(texts)('explains the sign-out: $name', ({ a, users, both, text }) => {
    expect(signOutText(account('a', a), a.provider ? undefined : providers[0], users, both)).toBe(text);
  });
});

describe('search', () => {
  it('finds Google by "gmail" and says when nothing matches', async () => {
    const { c } = await open([account('g1', { provider: 'google' })]);
    const input = c.querySelector('input[type="search"]') as HTMLInputElement;
    const type = async (v: string) => {
      await act(async () => {
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
        set.call(input, v);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
    };
    await type('gmail');
    expect([...c.querySelectorAll('section.account-section')].map((s) => s.getAttribute('aria-label'))).toEqual(['Google']);
    expect(card(c, 'g1')).not.toBeNull();
    expect(c.querySelector('section.web-credentials')).toBeNull();
    await type('zzz');
    expect(c.textContent).toContain('Nothing matches “zzz”.');
  });

  const sections = (c: HTMLElement) =>
    [...c.querySelectorAll('section.account-section, section.mcp-servers, section.web-credentials')].map((s) => s.getAttribute('aria-label'));
  it.each([
    ['a step’s name', 'event starting soon', ['Google']],
    ['a palette group', 'google docs', ['Google']],
    ['a step of another provider', 'post a message', ['Slack']],
    ['the MCP servers’ words', 'MCP servers', ['MCP servers']],
    ['more of their words', 'model context protocol', ['MCP servers']],
    ['a server’s name', 'files helper', ['MCP servers']],
    ['the web credentials’ words', 'Web credentials', ['Web credentials']],
    ['words of both closing sections', 'tokens', ['Web credentials']],
    ['tools', 'tools', ['MCP servers']],
  ])('finds sections by %s (%s)', async (_, words, want) => {
    const slack = provider('slack', 'Slack', { oauth: false });
    const server = { id: 's1', name: 'Files helper', trusted: true, tools: [], transport: { kind: 'local' }, warnings: [], secretsSaved: [] };
    const { c, store } = await open([], { pipelines_providers: () => [...providers, slack], pipelines_mcp_servers: () => [server] });
    await act(() => store.loadMcpServers());
    const input = c.querySelector('input[type="search"]') as HTMLInputElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, words);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(sections(c)).toEqual(want);
    expect(c.textContent).not.toContain('Nothing matches');
  });

  it('shows a refused web credential under the form’s buttons, in the pane’s one error style', async () => {
    const { c } = await open([], {
      pipelines_save_web_credential: () => {
        throw 'That isn’t a web address Talvick can send a key to.';
      },
    });
    click(button(c, 'Add a web credential'));
    const form = c.querySelector('.credential-form')!;
    // Every field is a label around its own input, so the two can be laid out apart.
    expect([...form.querySelectorAll(':scope > label')].every((l) => l.querySelector('input, select') !== null)).toBe(true);
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    const inputs = [...form.querySelectorAll('input')] as HTMLInputElement[];
    await act(async () => {
      set.call(inputs[1], 'ftp://x');
      inputs[1]!.dispatchEvent(new Event('input', { bubbles: true }));
      set.call(inputs[inputs.length - 1], 'k');
      inputs[inputs.length - 1]!.dispatchEvent(new Event('input', { bubbles: true }));
    });
    click(button(form, 'Add credential'));
    await flush();
    const refusal = form.querySelector('.error-line')!;
    expect(refusal.textContent).toBe('That isn’t a web address Talvick can send a key to.');
    const submit = button(form, 'Add credential');
    expect(submit.compareDocumentPosition(refusal) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  it.each([
    [true, 'this is the only API to turn on', 'This build of Talvick has no Google client'],
    [false, 'This build of Talvick has no Google client of its own, so your client handles all of them.', 'Talvick’s client handles everything else'],
  ])('the Google guide agrees with whether a built-in client exists (%s)', async (builtin, says, never) => {
    const google = provider('google', 'Google', { builtinAvailable: builtin, clientSource: builtin ? 'builtin' : null });
    const { c } = await open([], { pipelines_providers: () => [google] });
    const section = c.querySelector('section.account-section[aria-label="Google"]')!;
    const head = section.querySelector<HTMLButtonElement>('.section-head')!;
    if (head.getAttribute('aria-expanded') !== 'true') click(head);
    const guideButton = [...section.querySelectorAll('button')].find((b) => b.textContent === 'Your own OAuth client');
    if (guideButton) click(guideButton);
    expect(section.querySelector('.google-guide')).not.toBeNull();
    expect(section.textContent).toContain(says);
    expect(section.textContent).not.toContain(never);
    if (!builtin) expect(section.textContent).toContain('To add an account, enter your own Google OAuth client below first.');
  });

  it('finds the web credentials by their words, labels and origins', async () => {
    const saved = { id: 'w1', label: 'Weather API', origin: 'https://api.weather.example', kind: 'bearer', name: '', username: '', createdAt: 1, updatedAt: 1 };
    const { c } = await open([], { pipelines_web_credentials: () => [saved] });
    const input = c.querySelector('input[type="search"]') as HTMLInputElement;
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    for (const [words, found] of [
      ['api keys', true],
      ['weather', true],
      ['weather.example', true],
      ['github', false],
    ] as const) {
      await act(async () => {
        set.call(input, words);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
      expect(c.querySelector('section.web-credentials') !== null).toBe(found);
    }
    expect(c.textContent).not.toContain('Nothing matches');
  });
});
