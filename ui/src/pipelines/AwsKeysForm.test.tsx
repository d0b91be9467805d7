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
