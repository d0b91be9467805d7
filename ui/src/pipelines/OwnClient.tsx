// The own OAuth client of a provider in the Accounts pane: which client sign-ins use, and the
// fields to save or remove the user's own one; for Google a set-up guide that holds the fields.

import { useEffect, useRef, useState } from 'react';
import { gmailReadingScope } from '../model';
import type { ProviderRecord } from '../model';
import type { PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { Help } from './SignInForms';

export function clientSourceLine(provider: ProviderRecord): string {
  if (provider.clientSource === 'own') return 'Sign-ins use your own OAuth client.';
  if (provider.clientSource === 'builtin' && provider.id === 'google')
    return 'Sign-ins use Talvick’s OAuth client for everything except reading Gmail, which goes through your own client once you set it up.';
  if (provider.clientSource === 'builtin') return 'Sign-ins use Talvick’s OAuth client. You can use your own instead.';
  if (provider.id === 'google' && !provider.builtinAvailable)
    return 'This build of Talvick has no Google client of its own, so every Google sign-in goes through your own client, not only reading Gmail.';
  if (provider.tokenSignIn) return 'Optional: sign in through your own app instead of a token, for narrower access.';
  return 'No OAuth client yet.';
}

function ClientFields({ provider, store }: { provider: ProviderRecord; store: PipelinesViewStore }) {
  const [clientId, setClientId] = useState(provider.ownClientId ?? '');
  const [secret, setSecret] = useState('');
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ text: string; refused: boolean } | null>(null);
  const save = async (remove: boolean) => {
    setBusy(true);
    setResult(null);
    const refused = await store.setOAuthClient(provider.id, remove ? '' : clientId.trim(), remove || secret === '' ? null : secret);
    setBusy(false);
    if (refused !== null) setResult({ text: refused, refused: true });
    else {
      setResult({ text: remove ? 'Removed.' : 'Saved.', refused: false });
      setSecret('');
      if (remove) setClientId('');
    }
  };
  return (
    <form className="sign-in-form own-client-fields" aria-label={`${provider.name} OAuth client`} onSubmit={(e) => (e.preventDefault(), void save(false))}>
      <label>
        Client ID
        <input type="text" maxLength={200} value={clientId} onChange={(e) => setClientId(e.target.value)} />
      </label>
      <label>
        {provider.secretRequired ? 'Client secret' : 'Client secret (optional)'}
        <input
          type="password"
          autoComplete="off"
          maxLength={500}
          placeholder={provider.ownClientHasSecret ? 'Saved in the keyring. Type to replace.' : undefined}
          value={secret}
          onChange={(e) => setSecret(e.target.value)}
        />
      </label>
      <button type="submit" disabled={busy || clientId.trim() === ''}>
        Save
      </button>
      {provider.ownClientId && (
        <button type="button" disabled={busy} onClick={() => void save(true)}>
          Remove my client
        </button>
      )}
      {result && (
        <p className={result.refused ? 'error' : 'ok'} role={result.refused ? 'alert' : undefined}>
          {result.text}
        </p>
      )}
      <p className="muted">Accounts keep working only with the client they signed in with. After changing it, sign them in again.</p>
    </form>
  );
}

function GoogleGuide({ provider, store }: { provider: ProviderRecord; store: PipelinesViewStore }) {
  const [kind, setKind] = useState<'personal' | 'work' | null>(null);
  const signIn = useStore(store, (s) => s.signIn);
  const page = (id: string) => () => void store.openProviderPage('google', id, provider.ownClientProject);
  const link = (text: string, id: string) => (
    <button type="button" className="link" onClick={page(id)}>
      {text}
    </button>
  );
  return (
    <ol className="google-guide">
      <li>
        Personal Gmail or a work/school account?
        <div role="radiogroup" aria-label="Kind of Google account">
          <label>
            <input type="radio" name="google-kind" checked={kind === 'personal'} onChange={() => setKind('personal')} /> Personal Gmail
          </label>
          <label>
            <input type="radio" name="google-kind" checked={kind === 'work'} onChange={() => setKind('work')} /> Work or school
          </label>
        </div>
      </li>
      <li>
        <strong>Create a project</strong> in Google Cloud Console. Any name will do. {link('Create a project', 'projectCreate')}
      </li>
      <li>
        <strong>Set up the consent screen</strong> (Google Auth Platform). Under Branding, give the app a name and your support email.{' '}
        {link('Open Branding', 'branding')}
        {kind === null && <p className="muted">Answer step 1 to see what to choose under Audience.</p>}
        {kind === 'work' && (
          <p>
            Under Audience, choose <strong>Internal</strong>. Only people in your organisation can sign in, with no 7-day limit, no warning and no review.
          </p>
        )}
        {kind === 'personal' && (
          <>
            <p>
              Under Audience, choose <strong>External</strong>, then <strong>Publish app</strong> (“In production”). No review is needed for personal use,
              and the sign-in then lasts until you revoke it.
            </p>
            <p className="muted">
              When you sign in, Google will show “Google hasn’t verified this app” once: click Advanced → Go to (your app). If you leave the app in
              Testing, you’ll have to sign in again every 7 days.
            </p>
          </>
        )}
        {kind !== null && link('Open Audience', 'audience')}
      </li>
      {provider.builtinAvailable ? (
        <li>
          <strong>Turn on the Gmail API</strong> in your project. Only reading Gmail goes through your own client; Talvick’s client handles everything else,
          so this is the only API to turn on. {link('Turn on the Gmail API', 'gmailApi')}
        </li>
      ) : (
        // Without a built-in client the user's own one serves every Google step, so each API they use must be on.
        <li>
          <strong>Turn on the APIs</strong> your pipelines use in your project: Gmail, Calendar, Drive, Sheets and Docs. This build of Talvick has no Google
          client of its own, so your client handles all of them. {link('Turn on the Gmail API', 'gmailApi')}
        </li>
      )}
      <li>
        <strong>Create an OAuth client</strong> of type “Desktop app” (leave “Use this client for an AI-powered agent” off). Paste its client ID and secret
        here and save them. {link('Create a client', 'clientCreate')}
        <ClientFields provider={provider} store={store} />
      </li>
      <li>
        <strong>Sign in</strong> to check it works:{' '}
        <button
          type="button"
          disabled={!provider.ownClientId || (signIn?.state === 'waiting' && signIn.provider === 'google')}
          onClick={() => void store.addAccount('google', null, [gmailReadingScope])}
        >
          Sign in with your client
        </button>
        {!provider.ownClientId && <span className="muted"> Save your client ID first.</span>}
      </li>
    </ol>
  );
}

// The block under every OAuth provider's section.
export function OwnClientBlock({ provider, store }: { provider: ProviderRecord; store: PipelinesViewStore }) {
  const guideFor = useStore(store, (s) => s.guideFor);
  const [open, setOpen] = useState(provider.clientSource === null && !provider.tokenSignIn);
  const here = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (guideFor !== provider.id) return;
    setOpen(true);
    here.current?.scrollIntoView?.({ block: 'nearest' });
  }, [guideFor, provider.id]);
  const noClientNoTokens = provider.clientSource === null && !provider.tokenSignIn;
  const help = noClientNoTokens ? provider.clientHelp.replace(/^Optional[^.]*\.\s*/, '') : provider.clientHelp;
  return (
    <div className="own-client" ref={here}>
      <p className="muted">{clientSourceLine(provider)}</p>
      <button type="button" className="link" aria-expanded={open} onClick={() => (setOpen(!open), open && store.closeGuide())}>
        {open ? 'Hide' : 'Your own OAuth client'}
      </button>
      {open &&
        (provider.id === 'google' ? (
          <GoogleGuide provider={provider} store={store} />
        ) : (
          <div>
            <Help text={help} />
            <button type="button" className="link" onClick={() => void store.openProviderPage(provider.id, 'console')}>
              Open {provider.name}’s developer console
            </button>
            <ClientFields provider={provider} store={store} />
          </div>
        ))}
    </div>
  );
}
