import { afterEach, describe, expect, it } from 'vitest';
import type { ProviderRecord } from '../model';
import { account as testAccount } from '../model/test-catalog';
import { mainViewStore } from '../stores/mainView';
import { PipelinesViewStore } from '../stores/pipelines';
import { click, FakeBridge, flush, installBridge, render, setFieldValue, type Rendered } from '../test-support';
import { AccountsPane } from './AccountsPane';

let page: Rendered | null = null;
afterEach(() => {
  mainViewStore.set({ accountSections: {} });
  page?.unmount();
  page = null;
  installBridge(undefined);
});

const aws: ProviderRecord = {
  id: 'aws', name: 'AWS', baseScopes: [], loopbackPort: null, redirect: 'loopback', secretRequired: false, oauth: false,
  tokenSignIn: null, appTokens: null, botToken: null, consoleUrl: '', permissionsUrl: '', clientHelp: '',
  aws: { ssoHelp: 'Sign in with IAM Identity Center.', keysHelp: 'Make an IAM user with the read-only policy.', keysUrl: '', regions: ['us-east-1'] },
  mail: null, clientSource: null, ownClientId: null, ownClientProject: null, ownClientHasSecret: false, builtinAvailable: false,
};

const ROOT = 'These are your AWS account’s root user keys.';
const ann = testAccount({ id: 'a1', provider: 'aws', displayName: 'ann', email: '123456789012 · access key', scopes: ['aws:read', 'aws:keys'] });

async function open(commands: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const bridge = new FakeBridge({
    pipelines_accounts: () => [],
    pipelines_providers: () => [aws],
    pipelines_web_credentials: () => [],
    pipelines_email_lists: () => [],
    pipelines_aws_policy: () => '{\n  "Version": "2012-10-17"\n}',
    ...commands,
  });
  installBridge(bridge);
  const store = new PipelinesViewStore({ label: 'main', pipelineId: null, frame: (r) => r() });
  page = render(<AccountsPane store={store} />);
  await flush();
  return { bridge, store, c: page.container };
}

function field(root: HTMLElement, label: string): HTMLInputElement {
  const l = [...root.querySelectorAll('label')].find((x) => x.firstChild?.textContent === label);
  if (!l) throw new Error(`no field “${label}”`);
  return l.querySelector('input, textarea') as HTMLInputElement;
}
const button = (root: HTMLElement, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement;
const submitOf = (f: HTMLFormElement) => f.querySelector('button[type="submit"]') as HTMLButtonElement;

describe('AWS access keys', () => {
  it('warns about root keys, sends them again only when asked, and shows the policy', async () => {
    const sent: Record<string, unknown>[] = [];
    const { c } = await open({
      pipelines_aws_add_keys: (args) => {
        sent.push(args);
        if (!args.allowRoot) throw `AWS_ROOT_KEYS: ${ROOT}`;
        return { ...ann, displayName: 'Root user' };
      },
    });
    click(c.querySelector('section[aria-label="AWS"] .section-head'));
    expect(c.querySelector('form[aria-label="AWS access key"]')).toBeNull();
    click(button(c, 'Or paste an access key instead'));
    const f = c.querySelector('form[aria-label="AWS access key"]') as HTMLFormElement;
    expect(f.textContent).toContain('Make an IAM user with the read-only policy.');
    expect(submitOf(f).textContent).toBe('Add AWS access key');
    expect(submitOf(f).disabled).toBe(true);
    expect(field(f, 'Secret access key').type).toBe('password');

    click(button(f, 'Show the read-only policy'));
    await flush();
    expect(field(f, 'Read-only IAM policy').value).toContain('"Version": "2012-10-17"');

    setFieldValue(field(f, 'Access key ID'), 'AKIAROOTROOTEXAMPLE1');
    setFieldValue(field(f, 'Secret access key'), 'secret');
    click(submitOf(f));
    await flush();
    // The marker never shows; the rest is a warning with two ways on.
    const warning = f.querySelector('.warning-line') as HTMLElement;
    expect(warning.textContent).toContain(ROOT);
    expect(warning.textContent).not.toContain('AWS_ROOT_KEYS');
    expect(f.querySelector('.error-line')).toBeNull();
    click(button(f, 'I’ll make an IAM user instead'));
    expect(f.querySelector('.warning-line')).toBeNull();

    click(submitOf(f));
    await flush();
    // Editing a field dismisses the warning too.
    setFieldValue(field(f, 'Secret access key'), 'secret2');
    expect(f.querySelector('.warning-line')).toBeNull();
    click(submitOf(f));
    await flush();
    click(button(f, 'Use the root keys anyway'));
    await flush();
    expect(sent.map((a) => a.allowRoot)).toEqual([false, false, false, true]);
    expect(sent[3]).toEqual({ keyId: 'AKIAROOTROOTEXAMPLE1', secret: 'secret2', allowRoot: true, reconnect: null });
    expect(field(f, 'Access key ID').value).toBe('');
    expect(field(f, 'Secret access key').value).toBe('');
    expect(c.querySelector('[data-account="a1"]')).not.toBeNull();
  });

  it('shows a refusal and reconnects a key account with a new key', async () => {
    const gone = { ...ann, status: 'needsRelogin' as const, statusMessage: 'AWS no longer accepts its access key (deactivated or deleted). Paste a new one.' };
    let refuse = true;
    const { bridge, c } = await open({
      pipelines_accounts: () => [gone],
      pipelines_aws_add_keys: () => {
        if (refuse) throw 'AWS didn’t accept that key (check the key ID and secret, and that the key is active).';
        return ann;
      },
    });
    const card = c.querySelector('[data-account="a1"]') as HTMLElement;
    click(button(card, 'Paste a new access key'));
    await flush();
    const f = card.querySelector('form[aria-label="AWS access key"]') as HTMLFormElement;
    expect(submitOf(f).textContent).toBe('Use this key');
    expect(f.textContent).not.toContain('Make an IAM user');
    setFieldValue(field(f, 'Access key ID'), 'AKIAI44QH8DHBEXAMPLE');
    setFieldValue(field(f, 'Secret access key'), 'new-secret');
    click(submitOf(f));
    await flush();
    expect(f.querySelector('[role="alert"]')?.textContent).toBe('AWS didn’t accept that key (check the key ID and secret, and that the key is active).');
    refuse = false;
    click(submitOf(f));
    await flush();
    expect(bridge.calls.filter((x) => x.command === 'pipelines_aws_add_keys').at(-1)?.args).toEqual({
      keyId: 'AKIAI44QH8DHBEXAMPLE', secret: 'new-secret', allowRoot: false, reconnect: 'a1',
    });
    expect(c.querySelector('[data-account="a1"] form')).toBeNull();
  });
});

const roles = [
  { accountId: '111111111111', accountName: 'prod', email: 'ops@example.com', roleName: 'Admin' },
  { accountId: '111111111111', accountName: 'prod', email: 'ops@example.com', roleName: 'ReadOnly' },
];
const PORTAL = 'https://d-1234567890.awsapps.com/start';

describe('IAM Identity Center', () => {
  it('reuses a stored sign-in, else shows the code while waiting, then takes the chosen role', async () => {
    let wait: ((v: unknown) => void) | null = null;
    let reuse: unknown = null;
    let sessions: unknown = [];
    const { bridge, c } = await open({
      pipelines_aws_sso_sessions: () => sessions,
      pipelines_aws_sso_reuse: () => reuse,
      pipelines_aws_sso_start: () => ({ userCode: 'ABCD-EFGH', verificationUri: 'https://device.sso.us-east-1.amazonaws.com/',
        verificationUriComplete: 'https://device.sso.us-east-1.amazonaws.com/?user_code=ABCD-EFGH', expiresInS: 600 }),
      pipelines_aws_sso_wait: () => new Promise((resolve) => (wait = resolve)),
      pipelines_aws_sso_finish: (args) => (args.roleName === 'Admin' ? { ...ann, id: 'a2', displayName: 'prod (Admin)' } : Promise.reject('Choose one of the roles listed.')),
      pipelines_aws_sso_cancel: () => null,
    });
    click(c.querySelector('section[aria-label="AWS"] .section-head'));
    await flush();
    const f = c.querySelector('form[aria-label="IAM Identity Center"]') as HTMLFormElement;
    expect(f.textContent).toContain('Sign in with IAM Identity Center.');
    expect(submitOf(f).disabled).toBe(true);
    setFieldValue(field(f, 'AWS access portal URL'), PORTAL);
    click(submitOf(f));
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_aws_sso_reuse')?.args).toEqual({ startUrl: PORTAL, region: 'us-east-1' });
    expect(f.textContent).toContain('Your browser opened AWS’s sign-in page. Check that it shows this code, then allow Talvick:');
    expect(f.querySelector('.user-code')?.textContent).toBe('ABCD-EFGH');
    expect(f.textContent).toContain('Waiting for you to allow it (up to 10 minutes)…');

    // A cancelled wait returns quietly to the form.
    click(button(f, 'Cancel'));
    wait!(Promise.reject('cancelled'));
    await flush();
    expect(f.querySelector('[role="alert"]')).toBeNull();
    expect(bridge.calls.some((x) => x.command === 'pipelines_aws_sso_cancel')).toBe(true);

    click(submitOf(f));
    await flush();
    wait!(roles);
    await flush();
    expect(f.textContent).toContain('Which account and role should Talvick use?');
    const use = button(f, 'Use this role');
    expect(use.disabled).toBe(true);
    const radios = [...f.querySelectorAll('input[type="radio"]')] as HTMLInputElement[];
    expect(radios.map((r) => r.parentElement?.textContent)).toEqual(['prod · Admin 111111111111', 'prod · ReadOnly 111111111111']);
    click(radios[1]!);
    click(use);
    await flush();
    expect(f.querySelector('[role="alert"]')?.textContent).toBe('Choose one of the roles listed.');
    click(radios[0]!);
    click(use);
    await flush();
    expect(c.querySelector('[data-account="a2"]')).not.toBeNull();
    expect(field(f, 'AWS access portal URL').value).toBe('');

    // A portal still signed in: its button brings the roles back without a code; one role is chosen at once.
    reuse = [roles[0]];
    sessions = [{ startUrl: PORTAL, region: 'eu-west-1' }];
    page!.unmount();
    page = render(<AccountsPane store={new PipelinesViewStore({ label: 'main', pipelineId: null, frame: (r) => r() })} />);
    await flush();
    const again = page.container.querySelector('form[aria-label="IAM Identity Center"]') as HTMLFormElement;
    expect(again.textContent).toContain('Talvick is still signed in here; another role from it needs no new sign-in:');
    click(button(again, 'Add another role from d-1234567890.awsapps.com (eu-west-1)'));
    await flush();
    expect(bridge.calls.filter((x) => x.command === 'pipelines_aws_sso_start').length).toBe(2);
    expect(button(again, 'Use this role').disabled).toBe(false);
  });

  it('signs an ended role in again through the device sign-in, without offering reuse', async () => {
    const ended = testAccount({ id: 'a3', provider: 'aws', displayName: 'prod (ReadOnly)', email: '111111111111 · ReadOnly',
      scopes: ['aws:read', 'aws:sso'], status: 'needsRelogin', statusMessage: 'Your AWS sign-in (IAM Identity Center) has ended. Sign in again.' });
    const { bridge, c } = await open({
      pipelines_accounts: () => [ended],
      pipelines_aws_sso_sessions: () => [{ startUrl: PORTAL, region: 'us-east-1' }],
      pipelines_aws_sso_start: () => Promise.reject('That isn’t an AWS access portal address.'),
    });
    const card = c.querySelector('[data-account="a3"]') as HTMLElement;
    click(button(card, 'Sign in again'));
    await flush();
    const f = card.querySelector('form[aria-label="IAM Identity Center"]') as HTMLFormElement;
    expect(f.textContent).not.toContain('Talvick is still signed in here');
    expect(submitOf(f).textContent).toBe('Sign in again with IAM Identity Center');
    setFieldValue(field(f, 'AWS access portal URL'), PORTAL);
    click(submitOf(f));
    await flush();
    expect(bridge.calls.some((x) => x.command === 'pipelines_aws_sso_reuse')).toBe(false);
    expect(bridge.calls.find((x) => x.command === 'pipelines_aws_sso_start')?.args).toEqual({ startUrl: PORTAL, region: 'us-east-1', reconnect: 'a3' });
  });

  it('shows why a start failed', async () => {
    const { c } = await open({
      pipelines_aws_sso_sessions: () => [],
      pipelines_aws_sso_reuse: () => null,
      pipelines_aws_sso_start: () => Promise.reject('Choose the region of your IAM Identity Center.'),
    });
    click(c.querySelector('section[aria-label="AWS"] .section-head'));
    await flush();
    const f = c.querySelector('form[aria-label="IAM Identity Center"]') as HTMLFormElement;
    setFieldValue(field(f, 'AWS access portal URL'), PORTAL);
    click(submitOf(f));
    await flush();
    expect(f.querySelector('[role="alert"]')?.textContent).toBe('Choose the region of your IAM Identity Center.');
  });
});
