import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { Account, MailPreset } from '../model';
import { account as testAccount } from '../model/test-catalog';
import { click, FakeBridge, flush, installBridge, render, setFieldValue, type Rendered } from '../test-support';
import { MailSignInForm, mailSignIn } from './MailSignInForm';

let page: Rendered | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
  installBridge(undefined);
});

function preset(id: string, name: string, extra: Partial<MailPreset> = {}): MailPreset {
  return {
    id,
    name,
    passwordLabel: 'App password',
    passwordUrl: null,
    help: `${name} help`,
    regions: [],
    typedServers: false,
    certificate: false,
    imapPort: 993,
    smtpPort: 465,
    ownClientHint: false,
    ...extra,
  };
}

const presets = [
  preset('gmail', 'Gmail', { passwordUrl: 'https://example.test/apppasswords' }),
  preset('proton', 'Proton Mail (Bridge)', { passwordLabel: 'Bridge password', certificate: true, imapPort: 1143, smtpPort: 1025 }),
  preset('zoho', 'Zoho Mail', { regions: [['com', 'United States (zoho.com)'], ['eu', 'Europe (zoho.eu)']] }),
  preset('custom', 'Another provider (type the servers)', { passwordLabel: 'Password', typedServers: true, smtpPort: 587 }),
];

const stored: Account = testAccount({ id: 'm1', provider: 'mail', displayName: 'Gmail', email: 'ann@example.com', scopes: ['mail:gmail'] });

function mount(commands: Record<string, (args: Record<string, unknown>) => unknown>, reconnect: Account | null = null) {
  const bridge = new FakeBridge(commands);
  installBridge(bridge);
  const added: Account[] = [];
  const pages: string[] = [];
  page = render(<MailSignInForm presets={presets} reconnect={reconnect} onAdded={(a) => added.push(a)} onOpenPage={(p) => pages.push(p)} />);
  return { bridge, added, pages, c: page.container };
}

const field = (c: HTMLElement, label: string) => {
  const l = [...c.querySelectorAll('label')].find((x) => x.textContent?.trim().startsWith(label));
  if (!l) throw new Error(`no field “${label}”`);
  return l.querySelector('input, select') as HTMLInputElement;
};
const byLabel = (c: HTMLElement, aria: string) => c.querySelector(`[aria-label="${aria}"]`) as HTMLInputElement;
const submit = (c: HTMLElement) => c.querySelector('button[type="submit"]') as HTMLButtonElement;
const addAnswer = (args: Record<string, unknown>) => ({ ...stored, email: (args.signIn as { address: string }).address });

describe('mail sign-in form', () => {
  it('adds a preset account with its address and password and empties the password after', async () => {
    const { bridge, added, pages, c } = mount({ pipelines_add_mail_account: addAnswer });
    expect(c.textContent).toContain('Gmail help');
    click([...c.querySelectorAll('button')].find((b) => b.textContent === 'Open Gmail’s app passwords')!);
    expect(pages).toEqual(['password:gmail']);
    expect(submit(c).disabled).toBe(true);
    setFieldValue(field(c, 'Email address'), 'ann@example.com');
    setFieldValue(field(c, 'App password'), 'abcd efgh');
    expect(submit(c).disabled).toBe(false);
    click(submit(c));
    await flush();
    expect(bridge.calls.at(-1)).toEqual({
      command: 'pipelines_add_mail_account',
      args: {
        signIn: { preset: 'gmail', address: 'ann@example.com', region: null, organization: false, typed: {} },
        password: 'abcd efgh',
        certificatePath: null,
        reconnect: null,
      },
    });
    expect(added.map((a) => a.email)).toEqual(['ann@example.com']);
    expect(field(c, 'App password').value).toBe('');
  });

  it('shows the refusal as it comes and keeps what was typed', async () => {
    const { c } = mount({
      pipelines_add_mail_account: () => {
        throw 'Gmail didn’t accept that address and password.';
      },
    });
    setFieldValue(field(c, 'Email address'), 'ann@example.com');
    setFieldValue(field(c, 'App password'), 'wrong');
    click(submit(c));
    await flush();
    expect(c.querySelector('[role="alert"]')?.textContent).toBe('Gmail didn’t accept that address and password.');
    expect(field(c, 'App password').value).toBe('wrong');
  });

  it('drops the refusal once a field is changed', async () => {
    const { c } = mount({
      pipelines_add_mail_account: () => {
        throw 'That doesn’t look like an email address.';
      },
    });
    const fields: [string, string][] = [
      ['Email address', 'alice@mail.example'],
      ['App password', 'again'],
    ];
    for (const [label, value] of fields) {
      setFieldValue(field(c, 'Email address'), 'alice@localhost');
      setFieldValue(field(c, 'App password'), 'pw');
      click(submit(c));
      await flush();
      expect(c.querySelector('[role="alert"]')?.textContent, label).toBe('That doesn’t look like an email address.');
      setFieldValue(field(c, label), value);
      expect(c.querySelector('[role="alert"]'), label).toBeNull();
    }
  });

  it('asks typed servers with their defaults and sends them', async () => {
    const { bridge, c } = mount({ pipelines_add_mail_account: addAnswer });
    setFieldValue(field(c, 'Email provider') as unknown as HTMLSelectElement, 'custom');
    expect(byLabel(c, 'IMAP server (reading) port').value).toBe('993');
    expect(byLabel(c, 'IMAP server (reading) encryption').value).toBe('tls');
    expect(byLabel(c, 'SMTP server (sending) port').value).toBe('587');
    expect(byLabel(c, 'SMTP server (sending) encryption').value).toBe('startTls');
    setFieldValue(field(c, 'Email address'), 'ann@box.example');
    setFieldValue(field(c, 'Password'), 'pw');
    expect(submit(c).disabled).toBe(true);
    setFieldValue(byLabel(c, 'IMAP server (reading) host'), ' imap.box.example ');
    setFieldValue(byLabel(c, 'SMTP server (sending) host'), 'smtp.box.example');
    click(submit(c));
    await flush();
    expect((bridge.calls.at(-1)!.args.signIn as { typed: unknown }).typed).toEqual({
      imap: { host: 'imap.box.example', port: 993, security: 'tls' },
      smtp: { host: 'smtp.box.example', port: 587, security: 'startTls' },
      login: null,
    });
  });

  it('needs the region for Zoho', async () => {
    const { c } = mount({});
    setFieldValue(field(c, 'Email provider') as unknown as HTMLSelectElement, 'zoho');
    setFieldValue(field(c, 'Email address'), 'a@b.example');
    setFieldValue(field(c, 'App password'), 'pw');
    expect(submit(c).disabled).toBe(true);
    setFieldValue(field(c, 'Region') as unknown as HTMLSelectElement, 'eu');
    expect(submit(c).disabled).toBe(false);
  });

  it('picks the bridge certificate and shows its fingerprint before it can be sent', async () => {
    const { bridge, c } = mount({
      pipelines_mail_pick_certificate: () => ({ path: '/home/ann/cert.pem', fingerprint: 'AB:CD' }),
      pipelines_add_mail_account: addAnswer,
    });
    setFieldValue(field(c, 'Email provider') as unknown as HTMLSelectElement, 'proton');
    expect(field(c, 'Bridge IMAP port').value).toBe('1143');
    setFieldValue(field(c, 'Email address'), 'ann@proton.example');
    setFieldValue(field(c, 'Bridge password'), 'bridge-pw');
    expect(submit(c).disabled).toBe(true);
    click([...c.querySelectorAll('button')].find((b) => b.textContent === 'Choose Bridge’s cert.pem…')!);
    await flush();
    const shown = [...c.querySelectorAll('p')].find((p) => p.textContent?.startsWith('Certificate fingerprint'))!;
    expect(shown.textContent).toBe('Certificate fingerprint (SHA-256): AB:CD');
    expect(shown.getAttribute('title')).toBe('/home/ann/cert.pem');
    expect([...c.querySelectorAll('button')].some((b) => b.textContent === 'Choose another certificate')).toBe(true);
    click(submit(c));
    await flush();
    const args = bridge.calls.at(-1)!.args;
    expect(args.certificatePath).toBe('/home/ann/cert.pem');
    expect((args.signIn as { typed: unknown }).typed).toEqual({
      imap: { host: '127.0.0.1', port: 1143, security: 'startTls' },
      smtp: { host: '127.0.0.1', port: 1025, security: 'startTls' },
    });
  });

  it('asks only the new password when reconnecting', async () => {
    const { bridge, c } = mount({ pipelines_add_mail_account: () => stored }, stored);
    expect(c.textContent).not.toContain('Email provider');
    expect(submit(c).textContent).toBe('Use this password');
    setFieldValue(field(c, 'New app password'), 'new');
    click(submit(c));
    await act(async () => {});
    await flush();
    expect(bridge.calls.at(-1)!.args.reconnect).toBe('m1');
  });

  it('writes the sign-in of each kind of preset', () => {
    const blank = { host: '', port: '', security: 'tls' as const };
    expect(mailSignIn(presets[2]!, 'a@b.example', 'eu', true, blank, blank, '')).toEqual({
      preset: 'zoho',
      address: 'a@b.example',
      region: 'eu',
      organization: true,
      typed: {},
    });
  });
});
