import { afterEach, describe, expect, it } from 'vitest';
import type { Account, ProviderRecord } from '../model';
import { account as testAccount } from '../model/test-catalog';
import { mainViewStore } from '../stores/mainView';
import { PipelinesViewStore } from '../stores/pipelines';
import { click, FakeBridge, flush, installBridge, render, setFieldValue, type Rendered } from '../test-support';
import { AccountsPane } from './AccountsPane';
import { Help, helpParts } from './SignInForms';

let page: Rendered | null = null;
afterEach(() => {
  mainViewStore.set({ accountSections: {} });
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
  provider('telegram', 'Telegram', { botToken: { createUrl: '', help: 'Ask @BotFather.', webhookHelp: null } }),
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
    expect(google.querySelector('[role="status"]')?.textContent).toContain('Finish signing in in your browser…');
    click([...google.querySelectorAll('.sign-in-status button')].find((b) => b.textContent === 'Cancel')!);
    await flush();
    expect(bridge.calls.some((x) => x.command === 'pipelines_cancel_sign_in')).toBe(true);
    bridge.deliver('pipelines_signin', { provider: 'google', reconnect: null, state: 'cancelled', message: null });
    await flush();
    expect(google.querySelector('.sign-in-status')?.textContent).toBe('Sign-in cancelled.');
    bridge.deliver('pipelines_signin', { provider: 'google', reconnect: null, state: 'failed', message: 'sign-in timed out; try again' });
    await flush();
    expect(google.querySelector('[role="alert"] .error-line')?.textContent).toBe('sign-in timed out; try again');
    click([...google.querySelectorAll('.sign-in-status button')].find((b) => b.textContent === 'Dismiss')!);
    await flush();
    expect(google.querySelector('.sign-in-status')).toBeNull();
    expect(store.get().signIn).toBeNull();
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
      expect(f.textContent).toContain('Sign in on Asana’s page in your browser. It shows a code at the end: paste it here.');
      expect(submitOf(f).textContent).toBe('Continue');
      setFieldValue(field(f, 'Code from Asana'), ' 1/abc ');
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

describe('browser sign-ins and own clients', () => {
  it('offers the sign-in button by what the provider has, and sends the sign-in', async () => {
    const extra = [
      provider('asana', 'Asana', { oauth: true, redirect: 'paste', clientSource: null }),
      provider('github', 'GitHub', {
        oauth: true,
        clientSource: 'own',
        ownClientId: '12',
        tokenSignIn: { createUrl: '', help: '', tokenLabel: 'Token', keyLabel: null, siteLabel: null },
      }),
    ];
    providers.push(...extra);
    try {
      const { bridge, c } = await open({ pipelines_add_account: () => added('g2', 'google') });
      click(section(c, 'Google').querySelector('.section-head'));
      const button = [...section(c, 'Google').querySelectorAll('button')].find((b) => b.textContent === 'Add a Google account')!;
      expect(button.disabled).toBe(false);
      click(button);
      await flush();
      expect(bridge.calls.find((x) => x.command === 'pipelines_add_account')?.args).toEqual({ provider: 'google', reconnect: null, scopes: null });
      expect(section(c, 'Google').querySelector('[data-account="g2"]')).not.toBeNull();
      expect(section(c, 'Google').textContent).toContain('Sign-ins use Talvick’s OAuth client for everything except reading Gmail');

      click(section(c, 'Asana').querySelector('.section-head'));
      expect(section(c, 'Asana').textContent).toContain('To add an account, enter your own Asana OAuth client below first.');
      // No client and no tokens: the own-client fields are open from the start.
      expect(form(c, 'Asana OAuth client')).not.toBeNull();

      click(section(c, 'GitHub').querySelector('.section-head'));
      expect([...section(c, 'GitHub').querySelectorAll('button')].some((b) => b.textContent === 'Sign in with your own GitHub app')).toBe(true);
    } finally {
      providers.splice(-extra.length);
    }
  });

  it('saves and removes an own client, and reads the pane again after a refusal', async () => {
    const asana = provider('asana', 'Asana', { oauth: true, redirect: 'paste', clientSource: null, secretRequired: true });
    providers.push(asana);
    try {
      let refuse = true;
      const { bridge, c } = await open({
        pipelines_set_oauth_client: (args) => {
          if (refuse) throw 'A Asana client ID is a number.';
          return args.clientId === '' ? asana : { ...asana, clientSource: 'own', ownClientId: args.clientId, ownClientHasSecret: true };
        },
      });
      click(section(c, 'Asana').querySelector('.section-head'));
      const f = form(c, 'Asana OAuth client');
      expect(submitOf(f).disabled).toBe(true);
      setFieldValue(field(f, 'Client ID'), 'abc');
      setFieldValue(field(f, 'Client secret'), 's1');
      const reads = bridge.calls.filter((x) => x.command === 'pipelines_providers').length;
      click(submitOf(f));
      await flush();
      expect(f.querySelector('[role="alert"]')?.textContent).toBe('A Asana client ID is a number.');
      expect(bridge.calls.filter((x) => x.command === 'pipelines_providers').length).toBe(reads + 1);
      refuse = false;
      setFieldValue(field(f, 'Client ID'), '1234');
      click(submitOf(f));
      await flush();
      expect(bridge.calls.filter((x) => x.command === 'pipelines_set_oauth_client').at(-1)?.args).toEqual({ provider: 'asana', clientId: '1234', clientSecret: 's1' });
      expect(section(c, 'Asana').textContent).toContain('Saved.');
      expect(section(c, 'Asana').textContent).toContain('Sign-ins use your own OAuth client.');
      const f2 = form(c, 'Asana OAuth client');
      click([...f2.querySelectorAll('button')].find((b) => b.textContent === 'Remove my client')!);
      await flush();
      expect(bridge.calls.filter((x) => x.command === 'pipelines_set_oauth_client').at(-1)?.args).toEqual({ provider: 'asana', clientId: '', clientSecret: null });
      expect(section(c, 'Asana').textContent).toContain('Removed.');
    } finally {
      providers.pop();
    }
  });

  it('opens the guide for a provider: the pane, its section and its client block', async () => {
    const { store, c } = await open();
    expect(section(c, 'Google').querySelector('.section-head')?.getAttribute('aria-expanded')).toBe('false');
    store.openGuide('google');
    await flush();
    expect(store.get().side).toBe('accounts');
    expect(section(c, 'Google').querySelector('.section-head')?.getAttribute('aria-expanded')).toBe('true');
    expect(section(c, 'Google').querySelector('[aria-label="Kind of Google account"]')).not.toBeNull();
    expect(section(c, 'Google').textContent).toContain('Answer step 1 to see what to choose under Audience.');
    click(section(c, 'Google').querySelector('.section-head'));
    await flush();
    expect(section(c, 'Google').querySelector('.section-head')?.getAttribute('aria-expanded')).toBe('false');
  });
});

describe('Slack app tokens and reconnecting', () => {
  it('sends the three Slack tokens and names the workspace user in the note', async () => {
    const slack = provider('slack', 'Slack', { appTokens: { appsUrl: '', help: 'Make the app.' } });
    providers.push(slack);
    try {
      const { bridge, store, c } = await open({
        pipelines_add_slack_account: () => testAccount({ id: 's1', provider: 'slack', displayName: 'Ann Smith', email: 'ann@acme.example', scopes: ['app:connections:write'] }),
      });
      click(section(c, 'Slack').querySelector('.section-head'));
      const f = form(c, 'Slack app tokens');
      expect(submitOf(f).textContent).toBe('Add Slack account');
      setFieldValue(field(f, 'Bot User OAuth Token (xoxb-…)'), 'xoxb-1');
      setFieldValue(field(f, 'User OAuth Token (xoxp-…)'), 'xoxp-1');
      expect(submitOf(f).disabled).toBe(true);
      setFieldValue(field(f, 'App-level token (xapp-…)'), 'xapp-1');
      click(submitOf(f));
      await flush();
      expect(bridge.calls.find((x) => x.command === 'pipelines_add_slack_account')?.args).toEqual({ appToken: 'xapp-1', botToken: 'xoxb-1', userToken: 'xoxp-1', reconnect: null });
      expect(store.get().accountNote).toBe('Ann Smith is connected.');
      expect(field(f, 'App-level token (xapp-…)').value).toBe('');
    } finally {
      providers.pop();
    }
  });

  it('says when its page did not open and shows the address to copy', async () => {
    const slack = provider('slack', 'Slack', { appTokens: { appsUrl: '', help: 'Make the app.' } });
    providers.push(slack);
    try {
      const { c } = await open({
        pipelines_open_provider_page: () => {
          throw 'no web browser is set up on this computer, so “https://api.slack.example/apps?new_app=1” didn\'t open';
        },
      });
      click(section(c, 'Slack').querySelector('.section-head'));
      const f = form(c, 'Slack app tokens');
      click([...f.querySelectorAll('button')].find((b) => b.textContent === 'Create the Talvick app in Slack')!);
      await flush();
      const alert = f.querySelector('[role="alert"]')!;
      expect(alert.textContent).toContain('Nothing opened: no web browser is set up on this computer');
      expect(alert.querySelector('button.copy')?.textContent).toBe('https://api.slack.example/apps?new_app=1');
    } finally {
      providers.pop();
    }
  });

  it('opens the form of a token account that needs a new token in reconnect mode', async () => {
    const gone = { ...added('t9', 'trello'), status: 'needsRelogin' as const, statusMessage: 'Trello needs a new token' };
    const { bridge, store, c } = await open({
      pipelines_accounts: () => [gone],
      pipelines_add_token_account: () => ({ ...gone, status: 'connected', statusMessage: null }),
    });
    const card = c.querySelector('[data-account="t9"]') as HTMLElement;
    const toggle = [...card.querySelectorAll('button')].find((b) => b.textContent === 'Paste a new token')!;
    click(toggle);
    await flush();
    const f = card.querySelector('form[aria-label="Trello token"]') as HTMLFormElement;
    expect(submitOf(f).textContent).toBe('Use this token');
    expect(f.querySelectorAll('ol li')).toHaveLength(0);
    setFieldValue(field(f, 'New token'), 'tok2');
    setFieldValue(field(f, 'API key'), 'key1');
    click(submitOf(f));
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_add_token_account')?.args).toEqual({ provider: 'trello', token: 'tok2', key: 'key1', site: null, reconnect: 't9' });
    expect(store.get().accountNote).toBe('ann@example.com is connected.');
    expect(c.querySelector('[data-account="t9"] form')).toBeNull();
  });
});

describe('Trello tokens and Discord invites', () => {
  it('opens Trello’s page for the typed key and shows its address to copy', async () => {
    const url = 'https://trello.com/1/authorize?key=k1';
    const { bridge, c } = await open({ pipelines_trello_authorize: () => url });
    click(section(c, 'Trello').querySelector('.section-head'));
    const f = form(c, 'Trello token');
    const get = [...f.querySelectorAll('button')].find((b) => b.textContent === 'Get a token')!;
    expect(get.disabled).toBe(true);
    setFieldValue(field(f, 'API key'), 'k1');
    click(get);
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_trello_authorize')?.args).toEqual({ key: 'k1' });
    expect(f.textContent).toContain('Trello’s page to allow Talvick opened in your browser. If you don’t see it, copy its address into your browser:');
    expect(f.querySelector('button.copy')?.textContent).toBe(url);
  });

  it('offers a Discord bot’s invite on its card and shows a refusal', async () => {
    const bot = testAccount({ id: 'b1', provider: 'discord', displayName: 'Relay', email: 'Relay', scopes: ['discord:send'] });
    const { bridge, c } = await open({
      pipelines_accounts: () => [bot],
      pipelines_discord_invite: () => {
        throw 'Discord didn’t say which app this bot belongs to.';
      },
    });
    const invite = [...c.querySelectorAll('[data-account="b1"] button')].find((b) => b.textContent === 'Add the bot to a server');
    click(invite!);
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_discord_invite')?.args).toEqual({ accountId: 'b1' });
    expect(c.querySelector('[data-account="b1"]')?.textContent).toContain('Discord didn’t say which app this bot belongs to.');
  });
});

describe('Telegram phone link', () => {
  const bot = () => testAccount({ id: 'tg1', provider: 'telegram', displayName: 'Helper', email: '@helper_bot · not linked to your phone yet', scopes: ['telegram:bot'] });

  it('waits for Start, asks whether it was the user, and confirms', async () => {
    let waits = 0;
    const { bridge, store, c } = await open({
      pipelines_accounts: () => [bot()],
      pipelines_telegram_link_start: () => ({ link: 'https://t.me/helper_bot?start=talvick-1', code: 'talvick-1', botUsername: 'helper_bot' }),
      pipelines_telegram_link_wait: () => (++waits === 1 ? { name: 'Ann Smith', username: 'ann', viaCode: false } : { name: 'Ann Smith', username: 'ann', viaCode: true }),
      pipelines_telegram_link_open: () => null,
      pipelines_telegram_link_confirm: () => ({ ...bot(), email: '@helper_bot · sends to Ann Smith', scopes: ['telegram:bot', 'telegram:linked'] }),
    });
    const card = () => c.querySelector('[data-account="tg1"]') as HTMLElement;
    const button = (text: string) => [...card().querySelectorAll('button')].find((b) => b.textContent === text)!;
    click(button('Link my phone'));
    await flush();
    expect(card().textContent).toContain('Is this you? Ann Smith (@ann)');
    expect(card().textContent).toContain('This Start didn’t come through Talvick’s link');
    click(button('No, wait for me'));
    await flush();
    expect(card().textContent).not.toContain('didn’t come through');
    click(button('Yes, that’s me'));
    await flush();
    expect(bridge.calls.filter((x) => x.command === 'pipelines_telegram_link_confirm')).toHaveLength(1);
    expect(store.get().accountNote).toBe('Linked. Your phone got a message from the bot.');
    expect(button('Link another chat')).toBeDefined();
  });

  it('shows the waiting step with Open and Cancel, and returns to the button when cancelled', async () => {
    let release: (v: unknown) => void = () => undefined;
    const { bridge, c } = await open({
      pipelines_accounts: () => [bot()],
      pipelines_telegram_link_start: () => ({ link: 'x', code: 'talvick-1', botUsername: 'helper_bot' }),
      pipelines_telegram_link_wait: () =>
        new Promise((_, reject) => {
          release = reject;
        }),
      pipelines_telegram_link_open: () => null,
      pipelines_telegram_link_cancel: () => {
        release('cancelled');
        return null;
      },
    });
    const card = () => c.querySelector('[data-account="tg1"]') as HTMLElement;
    const button = (text: string) => [...card().querySelectorAll('button')].find((b) => b.textContent === text);
    click(button('Link my phone')!);
    await flush();
    expect(card().textContent).toContain('On your phone, open @helper_bot in Telegram and press Start.');
    expect(card().textContent).toContain('Waiting for Start (up to five minutes)…');
    click(button('Open @helper_bot')!);
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_telegram_link_open')?.args).toEqual({ accountId: 'tg1' });
    click(button('Cancel')!);
    await flush();
    await flush();
    expect(button('Link my phone')).toBeDefined();
    expect(card().querySelector('[role="alert"]')).toBeNull();
  });
});

describe('Google address cards', () => {
  it('shows one card per address with a row per client', async () => {
    const base = { provider: 'google', displayName: 'Ann', email: 'ann@gmail.example', addressKey: 'ann@gmail.example', scopes: ['openid'] };
    const { store, c } = await open({
      pipelines_accounts: () => [
        testAccount({ ...base, id: 'g-b', ownClient: false, earlierClient: false }),
        testAccount({ ...base, id: 'g-e', ownClient: true, earlierClient: true }),
      ],
    });
    const cards = c.querySelectorAll('.account-address');
    expect(cards).toHaveLength(1);
    const card = cards[0] as HTMLElement;
    expect(card.textContent).toContain('Talvick’s client — Calendar, Drive, Sheets, Docs, sending mail');
    expect(card.textContent).toContain('An earlier Google client: no longer used');
    expect(card.textContent).toContain('Your Google client — reading Gmail Not signed in');
    click([...card.querySelectorAll('button')].find((b) => b.textContent === 'Set up your own Google client')!);
    await flush();
    expect(store.get().guideFor).toBe('google');
  });
});

describe('help texts', () => {
  it('draws each https address of a help text as a copy button', async () => {
    const { c } = await open();
    const r = render(<Help text="Paste https://example.com/a/b. Then go on." />);
    expect(r.container.querySelector('button.copy')?.textContent).toBe('https://example.com/a/b');
    expect(r.container.textContent).toContain('. Then go on.');
    r.unmount();
    expect(c).not.toBeNull();
  });

  it.each([
    { text: 'Intro here. 1. First step. 2. Second step.', parts: { intro: 'Intro here.', steps: ['First step.', 'Second step.'] } },
    { text: '1. Only one step.', parts: null },
    { text: 'Plain words.', parts: null },
  ])('$text', ({ text, parts }) => {
    expect(helpParts(text)).toEqual(parts);
  });
});
