// The mail sign-in form of the Accounts pane: a provider preset (or typed servers, or a local
// bridge with its certificate), the address and the password, checked by logging in before
// anything is kept. In reconnect mode only the new password is asked.

import { useState } from 'react';
import type { Account, MailPreset } from '../model';
import { errorText } from '../stores/errors';
import { addMailAccount, pickCertificate, type MailServer, type MailSignIn, type PickedCertificate } from '../stores/pipelineMail';

interface TypedServer {
  host: string;
  port: string;
  security: 'tls' | 'startTls';
}

function typedDefaults(preset: MailPreset | undefined): { imap: TypedServer; smtp: TypedServer } {
  const imapPort = preset?.imapPort ?? 993;
  const smtpPort = preset?.smtpPort ?? 465;
  if (preset?.certificate) {
    return { imap: { host: '127.0.0.1', port: String(imapPort), security: 'startTls' }, smtp: { host: '127.0.0.1', port: String(smtpPort), security: 'startTls' } };
  }
  return {
    imap: { host: '', port: String(imapPort), security: 'tls' },
    smtp: { host: '', port: String(smtpPort), security: smtpPort === 465 ? 'tls' : 'startTls' },
  };
}

function portOf(text: string): number {
  const n = Number(text);
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : 0;
}

function server(s: TypedServer): MailServer {
  return { host: s.host.trim(), port: portOf(s.port), security: s.security };
}

// What the form sends as the sign-in.
export function mailSignIn(
  preset: MailPreset,
  address: string,
  region: string,
  organization: boolean,
  imap: TypedServer,
  smtp: TypedServer,
  login: string,
): MailSignIn {
  const typed: MailSignIn['typed'] = {};
  if (preset.typedServers) {
    typed.imap = server(imap);
    typed.smtp = server(smtp);
    typed.login = login.trim() === '' ? null : login;
  } else if (preset.certificate) {
    typed.imap = server(imap);
    typed.smtp = server(smtp);
  }
  return { preset: preset.id, address, region: preset.regions.length > 0 ? region || null : null, organization, typed };
}

function ServerFields({ label, value, onChange }: { label: string; value: TypedServer; onChange: (s: TypedServer) => void }) {
  return (
    <fieldset className="mail-server">
      <legend>{label}</legend>
      <input aria-label={`${label} host`} maxLength={253} placeholder="mail.example.com" value={value.host} onChange={(e) => onChange({ ...value, host: e.target.value })} />
      <input aria-label={`${label} port`} type="number" min={1} max={65535} value={value.port} onChange={(e) => onChange({ ...value, port: e.target.value })} />
      <select aria-label={`${label} encryption`} value={value.security} onChange={(e) => onChange({ ...value, security: e.target.value as TypedServer['security'] })}>
        <option value="tls">TLS</option>
        <option value="startTls">STARTTLS</option>
      </select>
    </fieldset>
  );
}

interface Props {
  presets: MailPreset[];
  reconnect?: Account | null;
  onAdded: (account: Account) => void;
  onOpenPage?: (page: string) => void;
}

export function MailSignInForm({ presets, reconnect = null, onAdded, onOpenPage }: Props) {
  const [presetId, setPresetId] = useState(presets[0]?.id ?? '');
  const preset = presets.find((p) => p.id === presetId) ?? presets[0];
  const [address, setAddress] = useState('');
  const [region, setRegion] = useState('');
  const [organization, setOrganization] = useState(false);
  const [servers, setServers] = useState(() => typedDefaults(preset));
  const [login, setLogin] = useState('');
  const [certificate, setCertificate] = useState<PickedCertificate | null>(null);
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!preset) return null;

  // An error is about what was sent: once a field changes it no longer applies.
  const edit =
    <T,>(set: (value: T) => void) =>
    (value: T) => {
      set(value);
      setError(null);
    };
  const choose = (id: string) => {
    setPresetId(id);
    setServers(typedDefaults(presets.find((p) => p.id === id)));
    setCertificate(null);
    setRegion('');
    setError(null);
  };
  const complete =
    password !== '' &&
    (reconnect !== null ||
      (address.trim() !== '' &&
        (preset.regions.length === 0 || region !== '') &&
        (!preset.typedServers || (servers.imap.host.trim() !== '' && servers.smtp.host.trim() !== '')) &&
        (!preset.certificate || certificate !== null)));
  const send = async () => {
    if (!complete || busy) return;
    setBusy(true);
    setError(null);
    try {
      const signIn = mailSignIn(preset, address, region, organization, servers.imap, servers.smtp, login);
      const account = await addMailAccount(signIn, password, certificate?.path ?? null, reconnect?.id ?? null);
      setPassword('');
      onAdded(account);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const choosePem = async () => {
    try {
      const picked = await pickCertificate();
      if (picked) setCertificate(picked);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const label = reconnect ? `New ${preset.passwordLabel.toLowerCase()}` : preset.passwordLabel;
  return (
    <form
      className="sign-in-form mail-sign-in"
      aria-label="Email account"
      onSubmit={(e) => {
        e.preventDefault();
        void send();
      }}
    >
      {!reconnect && (
        <label>
          Email provider
          <select value={preset.id} onChange={(e) => choose(e.target.value)}>
            {presets.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
      )}
      {!reconnect && <p className="muted">{preset.help}</p>}
      {!reconnect && preset.passwordUrl && (
        <button type="button" className="link" onClick={() => onOpenPage?.(`password:${preset.id}`)}>
          Open {preset.name}’s app passwords
        </button>
      )}
      {!reconnect && (
        <label>
          Email address
          <input type="email" maxLength={320} value={address} onChange={(e) => edit(setAddress)(e.target.value)} />
        </label>
      )}
      {!reconnect && preset.regions.length > 0 && (
        <>
          <label>
            Region
            <select value={region} onChange={(e) => edit(setRegion)(e.target.value)}>
              <option value="">Choose…</option>
              {preset.regions.map(([code, name]) => (
                <option key={code} value={code}>
                  {name}
                </option>
              ))}
            </select>
          </label>
          <label>
            <input type="checkbox" checked={organization} onChange={(e) => edit(setOrganization)(e.target.checked)} /> A paid organization account (Zoho Workplace)
          </label>
        </>
      )}
      {!reconnect && preset.typedServers && (
        <>
          <ServerFields label="IMAP server (reading)" value={servers.imap} onChange={(imap) => edit(setServers)((s) => ({ ...s, imap }))} />
          <ServerFields label="SMTP server (sending)" value={servers.smtp} onChange={(smtp) => edit(setServers)((s) => ({ ...s, smtp }))} />
          <label>
            Login name (if it isn’t the address)
            <input maxLength={320} value={login} onChange={(e) => edit(setLogin)(e.target.value)} />
          </label>
        </>
      )}
      {!reconnect && preset.certificate && (
        <>
          <label>
            Bridge IMAP port
            <input type="number" min={1} max={65535} value={servers.imap.port} onChange={(e) => edit(setServers)((s) => ({ ...s, imap: { ...s.imap, port: e.target.value } }))} />
          </label>
          <label>
            Bridge SMTP port
            <input type="number" min={1} max={65535} value={servers.smtp.port} onChange={(e) => edit(setServers)((s) => ({ ...s, smtp: { ...s.smtp, port: e.target.value } }))} />
          </label>
        </>
      )}
      {preset.certificate && !reconnect && (
        <>
          <button type="button" onClick={() => void choosePem()}>
            {certificate ? 'Choose another certificate' : 'Choose Bridge’s cert.pem…'}
          </button>
          {certificate && <p title={certificate.path}>Certificate fingerprint (SHA-256): {certificate.fingerprint}</p>}
        </>
      )}
      <label>
        {label}
        <input type="password" maxLength={512} value={password} onChange={(e) => edit(setPassword)(e.target.value)} />
      </label>
      {error && (
        <p className="error-line" role="alert">
          {error}
        </p>
      )}
      <button type="submit" disabled={!complete || busy}>
        {busy ? 'Checking…' : reconnect ? 'Use this password' : 'Add email account'}
      </button>
    </form>
  );
}
