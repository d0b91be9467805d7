// The sign-in forms of the Accounts pane for services connected by a pasted secret (a token with
// its key or site, a bot token, a Discord webhook), and the line that follows a browser sign-in
// while it waits. Each form sends its values once and shows the back end's refusal under the
// field; secret fields are password fields and are emptied after success.

import { useEffect, useState, type ReactNode } from 'react';
import { isBot, isDiscordWebhook, isMailAccount, isPastedToken, isSlack } from '../model';
import type { Account, ProviderRecord, SignInEvent } from '../model';
import { mainViewStore } from '../stores/mainView';
import { useStore } from '../stores/store';
import type { AddResult, AwsSsoChoice, AwsSsoSession, AwsSsoStart } from '../stores/pipelineAccounts';
import type { PipelinesViewStore } from '../stores/pipelines';
import { CopyText, OpenFailed, useOpener } from '../widgets/OpenFailed';

// Other forms take the copy button from here.
export { CopyText };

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

// The "https://" addresses of a help text, each up to its last character that isn't white space
// or closing punctuation, drawn as copy buttons.
export function withCopies(text: string): ReactNode[] {
  return text.split(/(https:\/\/\S*[^\s.,;:)])/).map((part, i) => (i % 2 === 1 ? <CopyText key={i} text={part} /> : part));
}

export function Help({ text }: { text: string }) {
  if (text === '') return null;
  const parts = helpParts(text);
  if (!parts) return <p className="muted help">{withCopies(text)}</p>;
  return (
    <div className="muted help">
      {parts.intro && <p>{withCopies(parts.intro)}</p>}
      <ol>
        {parts.steps.map((s, i) => (
          <li key={i}>{withCopies(s)}</li>
        ))}
      </ol>
    </div>
  );
}

interface FormProps {
  provider: ProviderRecord;
  store: PipelinesViewStore;
  reconnect?: string | null;
  // Hands the account a form added to the caller (an account step binds it).
  onAdded?: (account: Account) => void;
}

// Shared form state: waiting while the one request runs, the refusal, emptying after success.
function useSend() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const send = async (run: () => Promise<AddResult>, done: (account: Account) => void) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    const result = await run();
    setBusy(false);
    if ('error' in result) setError(result.error);
    else done(result.account);
  };
  return { busy, error, send };
}

function Refusal({ error }: { error: string | null }) {
  return error ? (
    <p className="error-line" role="alert">
      {error}
    </p>
  ) : null;
}

export function TokenForm({ provider, store, reconnect = null, onAdded }: FormProps) {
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
      (account) => (setToken(''), onAdded?.(account)),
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
      {provider.id === 'trello' && <TrelloToken apiKey={key} store={store} />}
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

// Trello's "Get a token": its page to allow Talvick for the typed API key, and its address.
function TrelloToken({ apiKey, store }: { apiKey: string; store: PipelinesViewStore }) {
  const [opened, setOpened] = useState<{ url: string } | { error: string } | null>(null);
  return (
    <>
      <button type="button" disabled={apiKey.trim() === ''} onClick={() => void store.trelloAuthorize(apiKey).then(setOpened)}>
        Get a token
      </button>
      {opened && 'error' in opened && <Refusal error={opened.error} />}
      {opened && 'url' in opened && (
        <p className="muted">
          Trello’s page to allow Talvick opened in your browser. If you don’t see it, copy its address into your browser: <CopyText text={opened.url} />
        </p>
      )}
    </>
  );
}

export function BotTokenForm({ provider, store, reconnect = null, onAdded }: FormProps) {
  const settings = provider.botToken!;
  const [token, setToken] = useState('');
  const { busy, error, send } = useSend();
  const submit = () => {
    if (token === '') return;
    void send(() => store.addBotAccount(provider.id, token, reconnect), (account) => (setToken(''), onAdded?.(account)));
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

export function WebhookForm({ provider, store, reconnect = null, onAdded }: FormProps) {
  const [url, setUrl] = useState('');
  const { busy, error, send } = useSend();
  const submit = () => {
    if (url === '') return;
    void send(() => store.addDiscordWebhook(url, reconnect), (account) => (setUrl(''), onAdded?.(account)));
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

const ROOT_KEYS = 'AWS_ROOT_KEYS: ';

// An AWS access key: checked with STS by the back end. Root keys come back with a warning first
// and are sent again only when the user insists.
export function AwsKeysForm({ provider, store, reconnect = null, onAdded }: FormProps) {
  const [keyId, setKeyId] = useState('');
  const [secret, setSecret] = useState('');
  const [policy, setPolicy] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [rootWarning, setRootWarning] = useState<string | null>(null);
  const { busy, error, send } = useSend();
  const complete = keyId.trim() !== '' && secret.trim() !== '';
  const submit = (allowRoot: boolean) => {
    if (!complete) return;
    setRootWarning(null);
    void send(
      async () => {
        const result = await store.awsKeys(keyId, secret, allowRoot, reconnect);
        if ('error' in result && result.error.startsWith(ROOT_KEYS)) {
          setRootWarning(result.error.slice(ROOT_KEYS.length));
          return { error: '' };
        }
        return result;
      },
      (account) => (setKeyId(''), setSecret(''), onAdded?.(account)),
    );
  };
  const edit = (set: (v: string) => void) => (e: { target: { value: string } }) => (set(e.target.value), setRootWarning(null));
  const showPolicy = async () => setPolicy(policy ?? (await store.awsPolicy()));
  const copyPolicy = async () => {
    const text = policy ?? (await store.awsPolicy());
    if (text === null) return;
    setPolicy(text);
    await navigator.clipboard?.writeText(text);
    setCopied(true);
  };
  return (
    <form className="sign-in-form" aria-label="AWS access key" onSubmit={(e) => (e.preventDefault(), submit(false))}>
      {!reconnect && <Help text={provider.aws?.keysHelp ?? ''} />}
      <div className="button-row">
        <button type="button" className="link" onClick={() => void showPolicy()}>
          Show the read-only policy
        </button>{' '}
        <button type="button" className="link" onClick={() => void copyPolicy()}>
          {copied ? 'Policy copied' : 'Copy the policy'}
        </button>{' '}
        <button type="button" className="link" onClick={() => void store.openProviderPage(provider.id, 'keys')}>
          Open IAM
        </button>
      </div>
      {policy !== null && (
        <label>
          Read-only IAM policy
          <textarea readOnly rows={8} value={policy} />
        </label>
      )}
      <label>
        Access key ID
        <input type="text" autoComplete="off" maxLength={128} placeholder="AKIA…" value={keyId} onChange={edit(setKeyId)} />
      </label>
      <label>
        Secret access key
        <input type="password" autoComplete="off" maxLength={128} value={secret} onChange={edit(setSecret)} />
      </label>
      {rootWarning !== null && (
        <div className="warning-line" role="alert">
          <p>{rootWarning}</p>
          <button type="button" onClick={() => setRootWarning(null)}>
            I’ll make an IAM user instead
          </button>
          <button type="button" onClick={() => submit(true)}>
            Use the root keys anyway
          </button>
        </div>
      )}
      <Refusal error={error === '' ? null : error} />
      <button type="submit" disabled={!complete || busy}>
        {busy ? 'Checking with AWS…' : reconnect ? 'Use this key' : 'Add AWS access key'}
      </button>
    </form>
  );
}

function portalHost(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

type SsoPhase = { kind: 'idle' } | { kind: 'waiting'; start: AwsSsoStart } | { kind: 'roles'; choices: AwsSsoChoice[] };

// IAM Identity Center: another role of a portal Talvick is still signed in to comes back at once;
// otherwise the device sign-in shows its code while the browser asks the user to allow it.
export function AwsSsoForm({ provider, store, reconnect = null, onAdded }: FormProps) {
  const regions = provider.aws?.regions ?? [];
  const [sessions, setSessions] = useState<AwsSsoSession[]>([]);
  const [url, setUrl] = useState('');
  const [region, setRegion] = useState(regions.includes('us-east-1') ? 'us-east-1' : (regions[0] ?? 'us-east-1'));
  const [phase, setPhase] = useState<SsoPhase>({ kind: 'idle' });
  const [chosen, setChosen] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const finishing = useSend();
  const refreshSessions = () => {
    if (!reconnect) void store.awsSsoSessions().then(setSessions);
  };
  // The portals still signed in, once the form shows.
  useEffect(() => refreshSessions(), [reconnect]);

  const showRoles = (choices: AwsSsoChoice[]) => {
    setPhase({ kind: 'roles', choices });
    const only = choices.length === 1 ? choices[0] : undefined;
    setChosen(only ? `${only.accountId}/${only.roleName}` : null);
  };
  const signIn = async (startUrl: string, inRegion: string) => {
    if (startUrl.trim() === '' || starting) return;
    setStarting(true);
    setError(null);
    if (!reconnect) {
      const reused = await store.awsSsoReuse(startUrl, inRegion);
      if ('error' in reused) {
        setStarting(false);
        setError(reused.error);
        return;
      }
      if (reused.choices) {
        setStarting(false);
        showRoles(reused.choices);
        return;
      }
    }
    const started = await store.awsSsoStart(startUrl, inRegion, reconnect);
    setStarting(false);
    if ('error' in started) return setError(started.error);
    if (!started.start) return setError('Couldn’t start the sign-in.');
    setPhase({ kind: 'waiting', start: started.start });
    const waited = await store.awsSsoWait();
    if ('error' in waited) {
      setPhase({ kind: 'idle' });
      if (waited.error !== 'cancelled') setError(waited.error || 'The sign-in didn’t finish.');
      return;
    }
    showRoles(waited.choices);
  };
  const cancel = () => {
    setPhase({ kind: 'idle' });
    void store.awsSsoCancel();
  };
  const useRole = () => {
    if (phase.kind !== 'roles' || chosen === null) return;
    const role = phase.choices.find((c) => `${c.accountId}/${c.roleName}` === chosen);
    if (!role) return;
    void finishing.send(
      async () => {
        const result = await store.awsSsoFinish(role.accountId, role.roleName);
        return 'error' in result ? { error: result.error || 'Couldn’t use that role.' } : result;
      },
      (account) => (setPhase({ kind: 'idle' }), setUrl(''), refreshSessions(), onAdded?.(account)),
    );
  };

  return (
    <form className="sign-in-form" aria-label="IAM Identity Center" onSubmit={(e) => (e.preventDefault(), void signIn(url, region))}>
      <Help text={provider.aws?.ssoHelp ?? ''} />
      {phase.kind === 'idle' && (
        <>
          {!reconnect && sessions.length > 0 && (
            <div className="sso-sessions">
              <p>Talvick is still signed in here; another role from it needs no new sign-in:</p>
              {sessions.map((s) => (
                <button type="button" key={`${s.startUrl} ${s.region}`} onClick={() => void signIn(s.startUrl, s.region)}>
                  Add another role from {portalHost(s.startUrl)} ({s.region})
                </button>
              ))}
            </div>
          )}
          <label>
            AWS access portal URL
            <input type="url" maxLength={300} placeholder="https://d-1234567890.awsapps.com/start" value={url} onChange={(e) => setUrl(e.target.value)} />
          </label>
          <label>
            IAM Identity Center region
            <select value={region} onChange={(e) => setRegion(e.target.value)}>
              {(regions.length > 0 ? regions : ['us-east-1']).map((r) => (
                <option key={r} value={r}>
                  {r}
                </option>
              ))}
            </select>
          </label>
          <Refusal error={error} />
          <button type="submit" disabled={url.trim() === '' || starting}>
            {starting ? 'Asking AWS…' : reconnect ? 'Sign in again with IAM Identity Center' : 'Sign in with IAM Identity Center'}
          </button>
        </>
      )}
      {phase.kind === 'waiting' && (
        <div className="sso-code">
          <p>Your browser opened AWS’s sign-in page. Check that it shows this code, then allow Talvick:</p>
          <label>
            Code
            <output className="user-code">{phase.start.userCode}</output>
          </label>
          {phase.start.openFailure !== undefined && <CopyText text={phase.start.verificationUriComplete} />}
          <p className="muted">Waiting for you to allow it (up to {Math.round(phase.start.expiresInS / 60)} minutes)…</p>
          <button type="button" onClick={cancel}>
            Cancel
          </button>
        </div>
      )}
      {phase.kind === 'roles' && (
        <fieldset className="sso-roles">
          <legend>Which account and role should Talvick use?</legend>
          {phase.choices.map((c) => {
            const id = `${c.accountId}/${c.roleName}`;
            return (
              <label key={id} className="choice">
                <input type="radio" name="aws-role" checked={chosen === id} onChange={() => setChosen(id)} />
                {c.accountName} · {c.roleName} <span className="muted">{c.accountId}</span>
              </label>
            );
          })}
          <p className="muted">Talvick only reads, but it can do whatever the role allows: a read-only role is safest.</p>
          <Refusal error={finishing.error} />
          <button type="button" disabled={chosen === null || finishing.busy} onClick={useRole}>
            {finishing.busy ? 'Checking the role…' : 'Use this role'}
          </button>
          <button type="button" onClick={cancel}>
            Cancel
          </button>
        </fieldset>
      )}
    </form>
  );
}

// The AWS section: IAM Identity Center first, the access key on request.
export function AwsForms({ provider, store, onAdded }: FormProps) {
  const [keys, setKeys] = useState(false);
  return (
    <>
      <AwsSsoForm provider={provider} store={store} onAdded={onAdded} />
      <button type="button" className="link" onClick={() => setKeys(!keys)}>
        {keys ? 'Hide the access key option' : 'Or paste an access key instead'}
      </button>
      {keys && <AwsKeysForm provider={provider} store={store} onAdded={onAdded} />}
    </>
  );
}

export function SlackTokensForm({ provider, store, reconnect = null, onAdded }: FormProps) {
  const [bot, setBot] = useState('');
  const [user, setUser] = useState('');
  const [app, setApp] = useState('');
  const { busy, error, send } = useSend();
  const opener = useOpener();
  const complete = bot !== '' && user !== '' && app !== '';
  const submit = () => {
    if (!complete) return;
    void send(
      () => store.addSlackAccount({ appToken: app, botToken: bot, userToken: user }, reconnect),
      (account) => (setBot(''), setUser(''), setApp(''), onAdded?.(account)),
    );
  };
  const field = (label: string, value: string, set: (v: string) => void) => (
    <label>
      {label}
      <input type="password" autoComplete="off" maxLength={500} value={value} onChange={(e) => set(e.target.value)} />
    </label>
  );
  return (
    <form className="sign-in-form" aria-label="Slack app tokens" onSubmit={(e) => (e.preventDefault(), submit())}>
      {!reconnect && <Help text={provider.appTokens?.help ?? ''} />}
      {!reconnect && (
        <button type="button" className="link" onClick={() => opener.open(() => store.openProviderPage(provider.id, 'create'))}>
          Create the Talvick app in Slack
        </button>
      )}
      <button type="button" className="link" onClick={() => opener.open(() => store.openProviderPage(provider.id, 'apps'))}>
        Open your Slack apps
      </button>
      <OpenFailed failure={opener.failure} />
      {field('Bot User OAuth Token (xoxb-…)', bot, setBot)}
      {field('User OAuth Token (xoxp-…)', user, setUser)}
      {field('App-level token (xapp-…)', app, setApp)}
      <Refusal error={error} />
      <button type="submit" disabled={!complete || busy}>
        {busy ? 'Checking with Slack…' : reconnect ? 'Use these tokens' : 'Add Slack account'}
      </button>
    </form>
  );
}

// The forms a provider's section offers for a new account.
export function SignInForms({ provider, store, onAdded }: FormProps) {
  return (
    <>
      {provider.appTokens && <SlackTokensForm provider={provider} store={store} onAdded={onAdded} />}
      {provider.botToken && <BotTokenForm provider={provider} store={store} onAdded={onAdded} />}
      {provider.id === 'discord' && provider.botToken?.webhookHelp != null && <WebhookForm provider={provider} store={store} onAdded={onAdded} />}
      {provider.aws && <AwsForms provider={provider} store={store} onAdded={onAdded} />}
    </>
  );
}

// How an account that was added by a pasted secret is given a new one: the toggle's label and
// the form it opens in reconnect mode; none for browser sign-ins.
export function reconnectForm(account: Account, provider: ProviderRecord | undefined): { label: string; form: 'token' | 'slack' | 'bot' | 'webhook' | 'aws' | 'aws-sso' | 'other' } | null {
  if (isMailAccount(account)) return { label: 'Paste a new password', form: 'other' };
  if (isSlack(account) && account.scopes.some((s) => s.startsWith('app:'))) return { label: 'Paste new tokens', form: 'slack' };
  if (isDiscordWebhook(account)) return { label: 'Paste a new webhook URL', form: 'webhook' };
  if (account.provider === 'aws') return account.scopes.includes('aws:sso') ? { label: 'Sign in again', form: 'aws-sso' } : { label: 'Paste a new access key', form: 'aws' };
  if (isBot(account)) return { label: 'Paste a new token', form: 'bot' };
  if (isPastedToken(account) && provider?.tokenSignIn) return { label: 'Paste a new token', form: 'token' };
  return null;
}

// The form of `reconnectForm` for the account, in reconnect mode.
export function ReconnectForm({ account, provider, store }: { account: Account; provider: ProviderRecord; store: PipelinesViewStore }) {
  const kind = reconnectForm(account, provider)?.form;
  if (kind === 'token') return <TokenForm provider={provider} store={store} reconnect={account.id} />;
  if (kind === 'slack') return <SlackTokensForm provider={provider} store={store} reconnect={account.id} />;
  if (kind === 'bot') return <BotTokenForm provider={provider} store={store} reconnect={account.id} />;
  if (kind === 'webhook') return <WebhookForm provider={provider} store={store} reconnect={account.id} />;
  if (kind === 'aws') return <AwsKeysForm provider={provider} store={store} reconnect={account.id} />;
  if (kind === 'aws-sso') return <AwsSsoForm provider={provider} store={store} reconnect={account.id} />;
  return <p className="muted">This kind of account is signed in again from where it was added.</p>;
}

// "Add a Google account", "Add an Asana account".
export function addAccountLabel(name: string): string {
  return `Add ${/^[AEIOUX]/.test(name) ? 'an' : 'a'} ${name} account`;
}

// The browser sign-in button of a provider and, below it, the sign-in while it runs.
export function SignInButton({
  provider,
  store,
  label,
  scopes = null,
  reconnect = null,
  onAdded,
}: {
  provider: ProviderRecord;
  store: PipelinesViewStore;
  label?: string;
  scopes?: string[] | null;
  reconnect?: string | null;
  onAdded?: (account: Account) => void;
}) {
  const signIn = useStore(store, (s) => s.signIn);
  const running = signIn?.state === 'waiting' && signIn.provider === provider.id;
  const start = async () => {
    const account = await store.addAccount(provider.id, reconnect, scopes);
    if (account) onAdded?.(account);
  };
  return (
    <div className="sign-in-button">
      <button type="button" disabled={provider.clientSource === null || running} onClick={() => void start()}>
        {label ?? addAccountLabel(provider.name)}
      </button>
      {(signIn?.reconnect ?? null) === reconnect && <SignInStatus provider={provider} signIn={signIn} store={store} />}
    </div>
  );
}

// The code box of a sign-in whose page shows a code to paste.
function PasteCode({ provider, store }: { provider: ProviderRecord; store: PipelinesViewStore }) {
  const [code, setCode] = useState('');
  const [error, setError] = useState<string | null>(null);
  const send = async () => {
    if (code.trim() === '') return;
    setError(null);
    const refused = await store.pasteSignInCode(code);
    if (refused !== null) setError(refused);
  };
  return (
    <form className="sign-in-form" aria-label="Sign-in code" onSubmit={(e) => (e.preventDefault(), void send())}>
      <p>Sign in on {provider.name}’s page in your browser. It shows a code at the end: paste it here.</p>
      <label>
        {`Code from ${provider.name}`}
        <input type="password" autoComplete="off" maxLength={2000} value={code} onChange={(e) => setCode(e.target.value)} />
      </label>
      <Refusal error={error} />
      <button type="submit" disabled={code.trim() === ''}>
        Continue
      </button>
      <button type="button" onClick={() => void store.cancelSignIn()}>
        Cancel
      </button>
    </form>
  );
}

// The browser sign-in of this provider while it waits, and how it ended when it didn't finish.
export function SignInStatus({ provider, signIn, store }: { provider: ProviderRecord; signIn: SignInEvent | null; store: PipelinesViewStore }) {
  if (!signIn || signIn.provider !== provider.id || signIn.state === 'done') return null;
  if (signIn.state === 'waiting') {
    if (provider.redirect === 'paste')
      return (
        <div className="sign-in-status" role="status">
          <PasteCode provider={provider} store={store} />
        </div>
      );
    return (
      <div className="sign-in-status" role="status">
        <p>
          Finish signing in in your browser…{' '}
          <button type="button" onClick={() => void store.cancelSignIn()}>
            Cancel
          </button>
        </p>
      </div>
    );
  }
  if (signIn.state === 'cancelled') return <p className="muted sign-in-status">Sign-in cancelled.</p>;
  return (
    <div className="sign-in-status" role="alert">
      <p className="error-line">{signIn.message || 'Sign-in failed.'}</p>
      <button type="button" onClick={() => store.clearSignIn()}>
        Dismiss
      </button>
    </div>
  );
}

// Opens the Accounts pane with the provider's section open.
export function openAccountsSection(store: PipelinesViewStore, provider: string): void {
  mainViewStore.setAccountSection(provider, true);
  store.setSide('accounts');
}

// The ways to sign in that an account step (or an account question) offers for its provider: the
// same forms as the provider's section in the Accounts pane, without them once an account is
// chosen. The account a form or a sign-in adds is handed to `onAdded`.
export function SignInChoices({
  provider,
  store,
  chosen,
  others,
  scopes,
  onAdded,
}: {
  provider: ProviderRecord;
  store: PipelinesViewStore;
  chosen: boolean;
  others: boolean;
  scopes: string[] | null;
  onAdded: (account: Account) => void;
}) {
  const asked = scopes !== null && scopes.length > 0 ? scopes : null;
  const ownGoogle = provider.id === 'google' && provider.ownClientId != null && asked !== null;
  const builtinWithTokens = provider.oauth && provider.tokenSignIn !== null && provider.clientSource === 'builtin';
  const label = ownGoogle
    ? 'Sign in with your Google client'
    : others
      ? `Add another ${provider.name} account`
      : provider.tokenSignIn && !builtinWithTokens
        ? `Sign in with your own ${provider.name} app`
        : undefined;
  const forms = !chosen;
  return (
    <div className="sign-in-choices">
      {forms && <SignInForms provider={provider} store={store} onAdded={onAdded} />}
      {builtinWithTokens && <SignInButton provider={provider} store={store} label={label} scopes={asked} onAdded={onAdded} />}
      {forms && provider.tokenSignIn && <TokenForm provider={provider} store={store} onAdded={onAdded} />}
      {provider.oauth &&
        !builtinWithTokens &&
        (provider.clientSource !== null ? (
          <SignInButton provider={provider} store={store} label={label} scopes={asked} onAdded={onAdded} />
        ) : (
          !provider.tokenSignIn && (
            <p className="muted">
              Set up a {provider.name} OAuth client in{' '}
              <button type="button" className="link" onClick={() => openAccountsSection(store, provider.id)}>
                Accounts
              </button>{' '}
              first.
            </p>
          )
        ))}
    </div>
  );
}
