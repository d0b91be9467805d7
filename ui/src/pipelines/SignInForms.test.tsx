import { afterEach, describe, expect, it } from 'vitest';
import type { Account, ProviderRecord } from '../model';
import { account as testAccount } from '../model/test-catalog';
import { PipelinesViewStore } from '../stores/pipelines';
import { click, FakeBridge, flush, installBridge, render, setFieldValue, type Rendered } from '../test-support';
import { AccountsPane } from './AccountsPane';
import { helpParts } from './SignInForms';

let page: Rendered | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
  installBridge(undefined);
});

function provider(id: string, name: string, extra: Partial<ProviderRecord> = {}): ProviderRecord {
  return {
    id, name, baseScopes: [], loopbackPort: null, redirect: 'loopback', secretRequired: false, oauth: false,
    tokenSignIn: null, appTokens: null, botToken: null, aws: null, consoleUrl: '', permissionsUrl: '', clientHelp: '',
    mail: null, clientSource: null, ownClientId: null, ownClientProject: null, ownClientHasSecret: false, builtinAvailable: false,
    ...extra,
  };
}

const providers = [
  provider('google', 'Google', { oauth: true, clientSource: 'builtin' }),
  provider('trello', 'Trello', { tokenSignIn: { createUrl: '', help: 'Make a token. 1. Open the page. 2. Copy the key.', tokenLabel: 'Token', keyLabel: 'API key', siteLabel: null } }),
  provider('discord', 'Discord', { botToken: { createUrl: '', help: 'Make a bot.', webhookHelp: 'Copy a webhook.' } }),
];

async function open(commands: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const bridge = new FakeBridge({
    pipelines_accounts: () => [],
    pipelines_providers: () => providers,
    pipelines_web_credentials: () => [],
    pipelines_email_lists: () => [],
    ...commands,
  });
  installBridge(bridge);
  const store = new PipelinesViewStore({ label: 'main', pipelineId: null, frame: (r) => r() });
  page = render(<AccountsPane store={store} />);
  await flush();
  return { bridge, store, c: page.container };
}

const section = (c: HTMLElement, name: string) => c.querySelector(`section[aria-label="${name}"]`) as HTMLElement;
const form = (c: HTMLElement, name: string) => c.querySelector(`form[aria-label="${name}"]`) as HTMLFormElement;
function field(root: HTMLElement, label: string): HTMLInputElement {
  const l = [...root.querySelectorAll('label')].find((x) => x.firstChild?.textContent === label);
  if (!l) throw new Error(`no field “${label}”`);
  return l.querySelector('input')!;
}
const submitOf = (f: HTMLFormElement) => f.querySelector('button[type="submit"]') as HTMLButtonElement;

function added(id: string, provider: string): Account {
  return testAccount({ id, provider, displayName: 'Ann', email: 'ann@example.com', scopes: ['default'] });
}

describe('sign-in forms', () => {
  it('sends a token with its key, shows the refusal under the field, and empties the token after success', async () => {
    let refuse = true;
    const { bridge, c } = await open({
      pipelines_add_token_account: () => {
        if (refuse) throw 'Trello didn’t accept that token. Copy it again.';
        return added('t1', 'trello');
      },
    });
    click(section(c, 'Trello').querySelector('.section-head'));
    const f = form(c, 'Trello token');
    expect(f.querySelectorAll('ol li')).toHaveLength(2);
    expect(submitOf(f).textContent).toBe('Add Trello account');
    setFieldValue(field(f, 'Token'), 'tok');
    expect(submitOf(f).disabled).toBe(true);
    setFieldValue(field(f, 'API key'), 'key1');
    expect(submitOf(f).disabled).toBe(false);
    expect(field(f, 'Token').type).toBe('password');
    click(submitOf(f));
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_add_token_account')?.args).toEqual({ provider: 'trello', token: 'tok', key: 'key1', site: null, reconnect: null });
    expect(f.querySelector('[role="alert"]')?.textContent).toBe('Trello didn’t accept that token. Copy it again.');
    expect(field(f, 'Token').value).toBe('tok');
    refuse = false;
    click(submitOf(f));
    await flush();
    expect(f.querySelector('[role="alert"]')).toBeNull();
    expect(field(f, 'Token').value).toBe('');
    expect(section(c, 'Trello').querySelector('[data-account="t1"]')).not.toBeNull();
  });

  it('sends a bot token and a webhook address', async () => {
    const { bridge, c } = await open({
      pipelines_add_bot_account: () => added('d1', 'discord'),
      pipelines_add_discord_webhook: () => {
        throw 'That doesn’t look like a Discord webhook URL (https://discord.com/api/webhooks/…).';
      },
    });
    click(section(c, 'Discord').querySelector('.section-head'));
    const bot = form(c, 'Discord bot');
    expect(submitOf(bot).textContent).toBe('Add Discord bot');
    setFieldValue(field(bot, 'Bot token'), 'abc.def.ghi');
    click(submitOf(bot));
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_add_bot_account')?.args).toEqual({ provider: 'discord', token: 'abc.def.ghi', reconnect: null });
    expect(field(bot, 'Bot token').value).toBe('');
    const hook = form(c, 'Discord webhook');
    setFieldValue(field(hook, 'Webhook URL'), 'https://example.com/x');
    click(submitOf(hook));
    await flush();
    expect(hook.querySelector('[role="alert"]')?.textContent).toContain('That doesn’t look like a Discord webhook URL');
  });

  it('follows the browser sign-in: waiting with Cancel, then failed or cancelled', async () => {
    const { bridge, store, c } = await open({ pipelines_cancel_sign_in: () => null, pipelines_accounts: () => [added('g1', 'google')] });
    const google = section(c, 'Google');
    const stop = store.subscribe();
    bridge.deliver('pipelines_signin', { provider: 'google', reconnect: null, state: 'waiting', message: null });
    await flush();
    expect(google.querySelector('[role="status"]')?.textContent).toContain('Finish signing in to Google in your browser');
    click([...google.querySelectorAll('.sign-in-status button')].find((b) => b.textContent === 'Cancel')!);
    await flush();
    expect(bridge.calls.some((x) => x.command === 'pipelines_cancel_sign_in')).toBe(true);
    bridge.deliver('pipelines_signin', { provider: 'google', reconnect: null, state: 'cancelled', message: null });
    await flush();
    expect(google.querySelector('.sign-in-status')?.textContent).toBe('Sign-in cancelled.');
    bridge.deliver('pipelines_signin', { provider: 'google', reconnect: null, state: 'failed', message: 'sign-in timed out; try again' });
    await flush();
    expect(google.querySelector('[role="alert"]')?.textContent).toBe('sign-in timed out; try again');
    bridge.deliver('pipelines_signin', { provider: 'google', reconnect: null, state: 'done', message: null });
    await flush();
    expect(google.querySelector('.sign-in-status')).toBeNull();
    stop();
  });
});

describe('pasted sign-in codes', () => {
  it('sends the code a paste sign-in waits for and shows a refusal', async () => {
    const asana = provider('asana', 'Asana', { oauth: true, redirect: 'paste', clientSource: 'own' });
    providers.push(asana);
    try {
      let answer: string | null = 'No sign-in is waiting for a code. Start it again.';
      const { bridge, store, c } = await open({
        pipelines_paste_sign_in_code: () => {
          if (answer) throw answer;
          return null;
        },
      });
      const stop = store.subscribe();
      click(section(c, 'Asana').querySelector('.section-head'));
      bridge.deliver('pipelines_signin', { provider: 'asana', reconnect: null, state: 'waiting', message: null });
      await flush();
      const f = form(c, 'Sign-in code');
      setFieldValue(field(f, 'Code from the sign-in page'), ' 1/abc ');
      click(submitOf(f));
      await flush();
      expect(f.querySelector('[role="alert"]')?.textContent).toBe('No sign-in is waiting for a code. Start it again.');
      answer = null;
      click(submitOf(f));
      await flush();
      expect(f.querySelector('[role="alert"]')).toBeNull();
      expect(bridge.calls.filter((x) => x.command === 'pipelines_paste_sign_in_code').at(-1)?.args).toEqual({ code: ' 1/abc ' });
      stop();
    } finally {
      providers.pop();
    }
  });
});

describe('help texts', () => {
  it.each([
    { text: 'Intro here. 1. First step. 2. Second step.', parts: { intro: 'Intro here.', steps: ['First step.', 'Second step.'] } },
    { text: '1. Only one step.', parts: null },
    { text: 'Plain words.', parts: null },
  ])('$text', ({ text, parts }) => {
    expect(helpParts(text)).toEqual(parts);
  });
});
