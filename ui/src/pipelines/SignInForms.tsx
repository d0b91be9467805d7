// The sign-in forms of the Accounts pane for services connected by a pasted secret (a token with
// its key or site, a bot token, a Discord webhook), and the line that follows a browser sign-in
// while it waits. Each form sends its values once and shows the back end's refusal under the
// field; secret fields are password fields and are emptied after success.

import { useState } from 'react';
import type { ProviderRecord, SignInEvent } from '../model';
import type { AddResult } from '../stores/pipelineAccounts';
import type { PipelinesViewStore } from '../stores/pipelines';

// The page the token form's link opens, by service.
function tokensPageName(id: string): string {
  if (id === 'trello') return 'Power-Up admin page';
  if (id === 'jira') return 'API tokens page';
  if (id === 'linear' || id === 'fastmail') return 'security settings';
  return 'developer settings';
}

// Help text: numbered steps when it holds "1. ", "2. " … in order, else one paragraph.
export function helpParts(text: string): { intro: string | null; steps: string[] } | null {
  const parts = text.split(/(?<=\s)(?=\d+\. )/).map((p) => p.trim());
  const first = parts[0]?.startsWith('1. ') ? 0 : 1;
  const steps = parts.slice(first);
  if (steps.length < 2 || !steps.every((s, i) => s.startsWith(`${i + 1}. `))) return null;
  return { intro: first === 1 ? (parts[0] ?? null) : null, steps: steps.map((s) => s.replace(/^\d+\. /, '')) };
}

export function Help({ text }: { text: string }) {
  if (text === '') return null;
  const parts = helpParts(text);
  if (!parts) return <p className="muted help">{text}</p>;
  return (
    <div className="muted help">
      {parts.intro && <p>{parts.intro}</p>}
      <ol>
        {parts.steps.map((s, i) => (
          <li key={i}>{s}</li>
        ))}
      </ol>
    </div>
  );
}

interface FormProps {
  provider: ProviderRecord;
  store: PipelinesViewStore;
  reconnect?: string | null;
}

// Shared form state: waiting while the one request runs, the refusal, emptying after success.
function useSend() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const send = async (run: () => Promise<AddResult>, done: () => void) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    const result = await run();
    setBusy(false);
    if ('error' in result) setError(result.error);
    else done();
  };
  return { busy, error, send };
}

function Refusal({ error }: { error: string | null }) {
  return error ? (
    <p className="error" role="alert">
      {error}
    </p>
  ) : null;
}

export function TokenForm({ provider, store, reconnect = null }: FormProps) {
  const settings = provider.tokenSignIn!;
  const [token, setToken] = useState('');
  const [key, setKey] = useState('');
  const [site, setSite] = useState('');
  const { busy, error, send } = useSend();
  const complete = token !== '' && (settings.keyLabel === null || key !== '') && (settings.siteLabel === null || reconnect !== null || site !== '');
  const submit = () => {
    if (!complete) return;
    void send(
      () => store.addTokenAccount(provider.id, token, settings.keyLabel ? key : null, settings.siteLabel && site !== '' ? site : null, reconnect),
      () => setToken(''),
    );
  };
  return (
    <form className="sign-in-form" aria-label={`${provider.name} token`} onSubmit={(e) => (e.preventDefault(), submit())}>
      {!reconnect && <Help text={settings.help} />}
      <button type="button" className="link" onClick={() => void store.openProviderPage(provider.id, 'tokens')}>
        Open {provider.name}’s {tokensPageName(provider.id)}
      </button>
      {settings.siteLabel && (
        <label>
          {reconnect ? `${settings.siteLabel} (if it changed)` : settings.siteLabel}
          <input type="url" maxLength={2000} placeholder="https://your-team.atlassian.net" value={site} onChange={(e) => setSite(e.target.value)} />
        </label>
      )}
      {settings.keyLabel && (
        <label>
          {settings.keyLabel}
          <input type="text" maxLength={100} value={key} onChange={(e) => setKey(e.target.value)} />
        </label>
      )}
      <label>
        {reconnect ? `New ${settings.tokenLabel.toLowerCase()}` : settings.tokenLabel}
        <input type="password" autoComplete="off" maxLength={1000} value={token} onChange={(e) => setToken(e.target.value)} />
      </label>
      <Refusal error={error} />
      <button type="submit" disabled={!complete || busy}>
        {busy ? 'Checking…' : reconnect ? 'Use this token' : `Add ${provider.name} account`}
      </button>
    </form>
  );
}

export function BotTokenForm({ provider, store, reconnect = null }: FormProps) {
  const settings = provider.botToken!;
  const [token, setToken] = useState('');
  const { busy, error, send } = useSend();
  const submit = () => {
    if (token === '') return;
    void send(() => store.addBotAccount(provider.id, token, reconnect), () => setToken(''));
  };
  return (
    <form className="sign-in-form" aria-label={`${provider.name} bot`} onSubmit={(e) => (e.preventDefault(), submit())}>
      <Help text={settings.help} />
      <button type="button" className="link" onClick={() => void store.openProviderPage(provider.id, 'create')}>
        {provider.id === 'telegram' ? 'Open @BotFather' : 'Open the Developer Portal'}
      </button>
      <label>
        {reconnect ? 'New bot token' : 'Bot token'}
        <input type="password" autoComplete="off" maxLength={500} value={token} onChange={(e) => setToken(e.target.value)} />
      </label>
      <Refusal error={error} />
      <button type="submit" disabled={token === '' || busy}>
        {busy ? `Checking with ${provider.name}…` : reconnect ? 'Use this token' : `Add ${provider.name} bot`}
      </button>
    </form>
  );
}

export function WebhookForm({ provider, store, reconnect = null }: FormProps) {
  const [url, setUrl] = useState('');
  const { busy, error, send } = useSend();
  const submit = () => {
    if (url === '') return;
    void send(() => store.addDiscordWebhook(url, reconnect), () => setUrl(''));
  };
  return (
    <form className="sign-in-form" aria-label="Discord webhook" onSubmit={(e) => (e.preventDefault(), submit())}>
      <Help text={provider.botToken?.webhookHelp ?? ''} />
      <label>
        {reconnect ? 'New webhook URL' : 'Webhook URL'}
        <input type="password" autoComplete="off" maxLength={500} value={url} onChange={(e) => setUrl(e.target.value)} />
      </label>
      <Refusal error={error} />
      <button type="submit" disabled={url === '' || busy}>
        {busy ? 'Checking with Discord…' : reconnect ? 'Use this webhook' : 'Add webhook'}
      </button>
    </form>
  );
}

// The forms a provider's section offers for a new account.
export function SignInForms({ provider, store }: FormProps) {
  return (
    <>
      {provider.tokenSignIn && <TokenForm provider={provider} store={store} />}
      {provider.botToken && <BotTokenForm provider={provider} store={store} />}
      {provider.id === 'discord' && provider.botToken?.webhookHelp != null && <WebhookForm provider={provider} store={store} />}
    </>
  );
}

// The code box of a sign-in whose page shows a code to paste.
function PasteCode({ store }: { store: PipelinesViewStore }) {
  const [code, setCode] = useState('');
  const [error, setError] = useState<string | null>(null);
  const send = async () => {
    setError(null);
    const refused = await store.pasteSignInCode(code);
    if (refused !== null) setError(refused);
  };
  return (
    <form className="sign-in-form" aria-label="Sign-in code" onSubmit={(e) => (e.preventDefault(), void send())}>
      <label>
        Code from the sign-in page
        <input type="password" autoComplete="off" maxLength={2000} value={code} onChange={(e) => setCode(e.target.value)} />
      </label>
      <Refusal error={error} />
      <button type="submit" disabled={code.trim() === ''}>
        Use this code
      </button>
    </form>
  );
}

// The browser sign-in of this provider while it waits, and how it ended when it didn't finish.
export function SignInStatus({ provider, signIn, store }: { provider: ProviderRecord; signIn: SignInEvent | null; store: PipelinesViewStore }) {
  if (!signIn || signIn.provider !== provider.id || signIn.state === 'done') return null;
  if (signIn.state === 'waiting')
    return (
      <div className="sign-in-status" role="status">
        <p>
          Finish signing in to {provider.name} in your browser…{' '}
          <button type="button" onClick={() => void store.cancelSignIn()}>
            Cancel
          </button>
        </p>
        {provider.redirect === 'paste' && <PasteCode store={store} />}
      </div>
    );
  if (signIn.state === 'cancelled') return <p className="muted sign-in-status">Sign-in cancelled.</p>;
  return (
    <p className="error sign-in-status" role="alert">
      {signIn.message}
    </p>
  );
}
