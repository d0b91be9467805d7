// The Accounts side pane: the sign-ins pipelines use, one section per service, each account with
// its state, a check, and signing out (with the way round a service that refuses the sign-out).

import { useEffect, useState } from 'react';
import {
  gmailReadingScope,
  initials,
  isBot,
  isDiscordWebhook,
  isMailAccount,
  isPastedToken,
  isSlack,
  mailPreset,
  providerSearchText,
  scopeLabels,
  signInEndsSoon,
  signInEndText,
  signInGroups,
  wordsMatch,
} from '../model';
import type { Account, PipelineItem, ProviderRecord, SignInGroup } from '../model';
import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { mainViewStore } from '../stores/mainView';
import { useStore } from '../stores/store';
import { MailSignInForm } from './MailSignInForm';
import { WebCredentials } from './WebCredentials';
import { McpServers } from './McpServers';
import { OwnClientBlock } from './OwnClient';
import { PhoneLink } from './PhoneLink';
import { ReconnectForm, reconnectForm, SignInButton, SignInForms, SignInStatus, TokenForm } from './SignInForms';

const SOON_HOURS = 72;

export const ACCOUNTS_INTRO =
  'Sign-ins that pipelines use. You sign in on the provider’s own page in your browser (or paste a token the provider made for you); Talvick never sees your password. Tokens are kept only in the system keyring.';

// Where a card's status dot stands.
export function accountState(account: Account, now: number): { text: string; title?: string; tone: 'ok' | 'soon' | 'bad' } {
  if (account.status === 'needsRelogin') return { text: 'Sign in again', title: account.statusMessage || 'Needs you to sign in again', tone: 'bad' };
  if (signInEndsSoon(account, now)) {
    return { text: 'Ends soon', title: `${signInEndText(account, now) ?? ''}. Sign in again to keep it working.`, tone: 'soon' };
  }
  return { text: 'Connected', tone: 'ok' };
}

// How the account's sign-out is explained in its confirmation.
export function signOutText(account: Account, provider: ProviderRecord | undefined, users: number, bothClients: boolean): string {
  const name = provider?.name ?? account.provider;
  let text: string;
  if (isMailAccount(account)) {
    const preset = provider?.mail?.find((m) => m.id === mailPreset(account));
    if (preset && /bridge/i.test(preset.id)) text = 'Deletes the Bridge password from the keyring. To stop it working, change it in Bridge.';
    else if (preset?.passwordUrl) text = `Deletes the password from the keyring. To stop it working, delete the app password at ${preset.name}.`;
    else text = 'Deletes the password from the keyring. To stop it working, change or delete it at your provider.';
  } else if (isSlack(account) && account.scopes.some((s) => s.startsWith('app:') || s.startsWith('bot:'))) {
    text =
      'Revokes the Talvick app’s tokens in Slack (its bot stops working) and deletes them from the keyring. The app itself stays in your Slack apps until you delete it there.';
  } else if (account.provider === 'telegram') {
    text = 'Deletes the bot’s token from the keyring. To stop the token working, send /token to @BotFather for a new one.';
  } else if (isDiscordWebhook(account)) {
    text = 'Deletes the webhook URL from the keyring. To stop it working, delete the webhook in the channel’s settings → Integrations.';
  } else if (account.provider === 'discord') {
    text =
      'Deletes the bot’s token from the keyring. To stop it working, reset it in the Developer Portal (your app → Bot); the bot stays in its servers until you remove it.';
  } else if (account.provider === 'aws' && !account.scopes.includes('aws:sso')) {
    text = 'Deletes the access key from the keyring. To stop it working, deactivate or delete it in IAM.';
  } else if (account.provider === 'aws') {
    text = 'Ends Talvick’s IAM Identity Center sign-in at AWS and deletes it from the keyring.';
  } else if (isPastedToken(account)) {
    text = `Deletes the token from the keyring. To stop it working, also delete it in ${name}’s developer console.`;
  } else {
    text = `Revokes Talvick’s access at ${name} and deletes the sign-in from the keyring.`;
  }
  if (users > 0) {
    const who = users === 1 ? 'One pipeline uses' : `${users} pipelines use`;
    const they = users === 1 ? 'it' : 'they';
    text += bothClients ? ` ${who} this address; ${they} will use its other sign-in.` : ` ${who} this account; ${they} will need another one.`;
  }
  return text;
}

// The number of pipelines with a step bound to the account.
export function pipelinesUsing(workflows: PipelineItem[], accountId: string): number {
  return workflows.filter(
    (w) => w.nodes.some((n) => n.accountRef === accountId) || Object.values(w.nodeAccounts).includes(accountId),
  ).length;
}

export function Avatar({ account, size = 32 }: { account: Account; size?: number }) {
  if (account.avatarUrl) return <img className="avatar" src={account.avatarUrl} alt="" width={size} height={size} />;
  return (
    <span className="avatar initials" style={{ width: size, height: size, fontSize: size * 0.4 }} aria-hidden="true">
      {account.displayName.trim() === '' ? '?' : initials(account.displayName)}
    </span>
  );
}

interface CardProps {
  account: Account;
  provider: ProviderRecord | undefined;
  store: PipelinesViewStore;
  // The label of a row of an address card, in place of the picture and the name.
  rowLabel?: string;
}

export function AccountCard({ account, provider, store, rowLabel }: CardProps) {
  const clock = useStore(store, (s) => s.clock);
  const revokeFailed = useStore(store, (s) => (s.revokeFailed?.id === account.id ? s.revokeFailed.message : null));
  const workflows = useStore(store, (s) => s.workflows);
  const accounts = useStore(store, (s) => s.accounts);
  const signIn = useStore(store, (s) => s.signIn);
  const [checked, setChecked] = useState(false);
  const [busy, setBusy] = useState(false);
  const [asking, setAsking] = useState(false);
  const [replacing, setReplacing] = useState(false);
  const [inviteError, setInviteError] = useState<string | null>(null);
  const reconnect = reconnectForm(account, provider);
  useEffect(() => {
    if (!checked) return;
    const t = setTimeout(() => setChecked(false), 5000);
    return () => clearTimeout(t);
  }, [checked]);

  const now = Math.max(clock, 0);
  const state = accountState(account, now);
  const name = provider?.name ?? account.provider;
  const endText = signInEndText(account, now);
  const soon = account.signInExpiresAt != null && account.signInExpiresAt - now <= SOON_HOURS * 3_600_000;
  const manyPicks = account.picksSinceSignIn >= 80;
  const attention = account.status === 'needsRelogin' || signInEndsSoon(account, now) || manyPicks;
  const byToken = isPastedToken(account) || isBot(account) || isSlack(account) || isMailAccount(account) || account.provider === 'aws';
  const bothClients =
    account.addressKey !== '' && accounts.some((a) => a.id !== account.id && a.addressKey === account.addressKey && !a.earlierClient);
  const users = pipelinesUsing(workflows, account.id);
  const who = isBot(account) ? account.displayName : account.email;

  const check = async () => {
    setBusy(true);
    const ok = await store.checkAccount(account.id);
    setBusy(false);
    setChecked(ok);
  };
  const remove = async (force: boolean) => {
    setBusy(true);
    await store.removeAccount(account.id, force);
    setBusy(false);
    setAsking(false);
  };

  return (
    <div className="account-card" data-account={account.id}>
      <div className="account-head">
        {rowLabel ? (
          <span className="account-row-label">{rowLabel}</span>
        ) : (
          <>
            <Avatar account={account} />
            <div className="account-names">
              <strong>{account.displayName}</strong>
              {account.email !== '' && account.email !== account.displayName && <span className="muted">{account.email}</span>}
            </div>
          </>
        )}
        {!account.earlierClient && (
          <span className={`status-dot ${state.tone}`} title={state.title}>
            {state.text}
          </span>
        )}
      </div>
      {account.scopes.length > 0 && <p className="muted access">Access: {scopeLabels(account.scopes).join(', ')}</p>}
      {account.scopes.includes('aws:root') && (
        <p className="warn">
          These are the AWS account’s root user keys: they can do anything in the account. Make an IAM user with Talvick’s read-only policy,
          paste its key, then delete these in AWS.
        </p>
      )}
      {account.statusMessage && <p className="error-line">{account.statusMessage}</p>}
      {endText !== null && (
        <p className="hint" title="Google sets this while the OAuth client's project is in Testing. Publishing the project removes the limit.">
          {endText}. {soon ? 'Sign in again to keep it working.' : 'Talvick will remind you.'}
        </p>
      )}
      {manyPicks && (
        <p className="warn">
          Files have been chosen in Google’s picker {account.picksSinceSignIn} times since this account last signed in. Google keeps only 100 of
          these and then drops the oldest, which is this sign-in. Sign in again to start over.
        </p>
      )}
      <div className="account-actions">
        {attention && !byToken ? (
          <button
            type="button"
            disabled={signIn?.state === 'waiting' || !provider || provider.clientSource === null}
            onClick={() => void store.addAccount(account.provider, account.id, account.scopes)}
          >
            Sign in again
          </button>
        ) : attention && reconnect ? (
          <button type="button" aria-expanded={replacing} onClick={() => setReplacing(!replacing)}>
            {reconnect.label}
          </button>
        ) : attention ? null : checked ? (
          <span className="ok">Connected!</span>
        ) : (
          <button type="button" disabled={busy} title="Refresh the sign-in and re-read the name and picture" onClick={() => void check()}>
            Check
          </button>
        )}
        {!asking && (
          <button type="button" className="link" disabled={busy} onClick={() => setAsking(true)}>
            Sign out
          </button>
        )}
      </div>
      {account.provider === 'telegram' && account.status !== 'needsRelogin' && <PhoneLink account={account} store={store} />}
      {account.provider === 'discord' && isBot(account) && !isDiscordWebhook(account) && !attention && (
        <p>
          <button
            type="button"
            className="link"
            title="Opens Discord's page for adding the bot to a server you manage"
            onClick={() => void store.discordInvite(account.id).then(setInviteError)}
          >
            Add the bot to a server
          </button>
          {inviteError && <span className="error-line"> {inviteError}</span>}
        </p>
      )}
      {replacing && attention && provider && <ReconnectForm account={account} provider={provider} store={store} />}
      {signIn?.reconnect === account.id && provider && <SignInStatus provider={provider} signIn={signIn} store={store} />}
      {asking && (
        <div className="confirm" role="group" aria-label={`Sign out ${who}`}>
          <p>{signOutText(account, provider, users, bothClients)}</p>
          <button type="button" className="danger" disabled={busy} onClick={() => void remove(false)}>
            Sign out {who}
          </button>
          <button type="button" disabled={busy} onClick={() => setAsking(false)}>
            Cancel
          </button>
        </div>
      )}
      {revokeFailed !== null && (
        <div className="revoke-failed" role="alert">
          <p className="error-line">Couldn’t revoke the sign-in: {revokeFailed}. Nothing was removed.</p>
          <button type="button" className="danger" disabled={busy} onClick={() => void remove(true)}>
            Remove from Talvick anyway
          </button>
          <button type="button" className="link" onClick={() => void store.openProviderPage(account.provider, 'permissions')}>
            Manage access at {name}
          </button>
        </div>
      )}
    </div>
  );
}

// One Google address: its sign-in through Talvick's client, the one through the user's own client
// (which reads Gmail), and the sign-ins of earlier clients.
function GoogleAddressCard({ group, provider, store }: { group: SignInGroup; provider: ProviderRecord; store: PipelinesViewStore }) {
  const signIn = useStore(store, (s) => s.signIn);
  const builtIn = group.signIns.find((a) => !a.ownClient && !a.earlierClient);
  const own = group.signIns.find((a) => a.ownClient && !a.earlierClient);
  const earlier = group.signIns.filter((a) => a.earlierClient);
  const face = group.signIns[0]!;
  const running = signIn?.state === 'waiting' && signIn.provider === 'google';
  return (
    <div className="account-address" data-address={group.key}>
      <div className="account-head">
        <Avatar account={face} />
        <div className="account-names">
          <strong>{group.displayName}</strong>
          <span className="muted">{group.email}</span>
        </div>
      </div>
      {builtIn ? (
        <AccountCard account={builtIn} provider={provider} store={store} rowLabel="Talvick’s client — Calendar, Drive, Sheets, Docs, sending mail" />
      ) : (
        provider.builtinAvailable && (
          <div className="account-card account-row">
            <span className="account-row-label">Talvick’s client — Calendar, Drive, Sheets, Docs, sending mail</span>
            <span className="muted"> Not signed in</span>{' '}
            <button type="button" disabled={running} onClick={() => void store.addAccount('google', null, null)}>
              Sign in through Talvick
            </button>
          </div>
        )
      )}
      {own ? (
        <AccountCard account={own} provider={provider} store={store} rowLabel="Your Google client — reading Gmail" />
      ) : (
        <div className="account-card account-row">
          <span className="account-row-label">Your Google client — reading Gmail</span>
          <span className="muted"> Not signed in</span>{' '}
          {provider.ownClientId ? (
            <button type="button" disabled={running} onClick={() => void store.addAccount('google', null, [gmailReadingScope])}>
              Sign in with your Google client
            </button>
          ) : (
            <button type="button" className="link" onClick={() => store.openGuide('google')}>
              Set up your own Google client
            </button>
          )}
        </div>
      )}
      {earlier.map((a) => (
        <AccountCard key={a.id} account={a} provider={provider} store={store} rowLabel="An earlier Google client: no longer used" />
      ))}
    </div>
  );
}

// What a provider's section offers to add an account, in the pane's order.
export function AddAccount({ provider, store }: { provider: ProviderRecord; store: PipelinesViewStore }) {
  const builtinWithTokens = provider.oauth && provider.tokenSignIn !== null && provider.clientSource === 'builtin';
  return (
    <>
      <SignInForms provider={provider} store={store} />
      {builtinWithTokens && <SignInButton provider={provider} store={store} />}
      {provider.tokenSignIn && <TokenForm provider={provider} store={store} />}
      {provider.oauth &&
        !builtinWithTokens &&
        (provider.clientSource !== null || !provider.tokenSignIn) &&
        (provider.clientSource === null && !provider.tokenSignIn ? (
          <p className="muted">To add an account, enter your own {provider.name} OAuth client below first.</p>
        ) : (
          <SignInButton provider={provider} store={store} label={provider.tokenSignIn ? `Sign in with your own ${provider.name} app` : undefined} />
        ))}
      {provider.oauth && <OwnClientBlock provider={provider} store={store} />}
    </>
  );
}

function ProviderSection({ provider, accounts, store, search }: { provider: ProviderRecord; accounts: Account[]; store: PipelinesViewStore; search: string }) {
  // Without a search the section is open as the main view keeps it; during one, a toggle holds
  // only for that search.
  const kept = useStore(mainViewStore, (s) => s.accountSections[provider.id]);
  const [toggled, setToggled] = useState<boolean | null>(null);
  const warnings = accounts.filter((a) => a.status === 'needsRelogin').length;
  const open = search !== '' ? (toggled ?? true) : (kept ?? (accounts.length > 0 || warnings > 0));
  const toggle = () => (search !== '' ? setToggled(!open) : mainViewStore.setAccountSection(provider.id, !open));
  const [mailForm, setMailForm] = useState(false);
  return (
    <section className="account-section" aria-label={provider.name} data-provider={provider.id}>
      <button type="button" className="section-head" aria-expanded={open} onClick={toggle}>
        {open ? '▾' : '▸'} {provider.name}{' '}
        {warnings > 0 ? (
          <span className="count warn" title="Needs you to sign in again">
            {warnings}
          </span>
        ) : (
          <span className="count">{accounts.length}</span>
        )}
      </button>
      {open &&
        (accounts.length === 0 ? (
          <p className="muted">No {provider.name} accounts yet.</p>
        ) : (
          provider.id === 'google' ? (
            signInGroups(accounts).map((g) => <GoogleAddressCard key={g.key} group={g} provider={provider} store={store} />)
          ) : (
            accounts.map((a) => <AccountCard key={a.id} account={a} provider={provider} store={store} />)
          )
        ))}
      {open && provider.id === 'mail' && provider.mail && provider.mail.length > 0 && (
        mailForm ? (
          <MailSignInForm
            presets={provider.mail}
            onOpenPage={(page) => void store.openProviderPage('mail', page)}
            onAdded={() => {
              setMailForm(false);
              void store.loadAccounts();
            }}
          />
        ) : (
          <button type="button" onClick={() => setMailForm(true)}>
            Add an email account
          </button>
        )
      )}
      {open && <AddAccount provider={provider} store={store} />}
    </section>
  );
}

const MCP_WORDS = 'mcp servers model context protocol tools';
const CREDENTIAL_WORDS = 'web credentials api keys tokens http request';

export function AccountsPane({ store = pipelinesStore }: { store?: PipelinesViewStore }) {
  const accounts = useStore(store, (s) => s.accounts);
  const providers = useStore(store, (s) => s.providers);
  const error = useStore(store, (s) => s.accountsError);
  const note = useStore(store, (s) => s.accountNote);
  const credentials = useStore(store, (s) => s.webCredentials);
  const servers = useStore(store, (s) => s.mcpServers);
  const registry = useStore(store, (s) => s.registry);
  const [search, setSearch] = useState('');
  useEffect(() => {
    void store.loadAccounts();
  }, [store]);
  const shown = providers.filter((p) => wordsMatch(providerSearchText(registry, p, accounts), search));
  // The two closing sections answer to their own words and to the names of what they hold.
  const serversShown = wordsMatch([MCP_WORDS, ...servers.map((s) => s.name)].join(' '), search);
  const credentialsShown = wordsMatch([CREDENTIAL_WORDS, ...credentials.flatMap((c) => [c.label, c.origin])].join(' '), search);
  return (
    <aside className="side-pane accounts-pane" aria-label="Accounts">
      <div className="pane-head">
        <h3>Accounts</h3>
        <button type="button" aria-label="Close" onClick={() => store.setSide(null)}>
          ×
        </button>
      </div>
      <p className="muted">{ACCOUNTS_INTRO}</p>
      {error && (
        <p className="error-line" role="alert">
          {error}
        </p>
      )}
      {note && <p className="ok">{note}</p>}
      <input
        type="search"
        aria-label="Search services"
        placeholder="Search services, such as Gmail or Slack…"
        maxLength={100}
        value={search}
        onChange={(e) => setSearch(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.stopPropagation();
            setSearch('');
          }
        }}
      />
      {shown.length === 0 && !serversShown && !credentialsShown && search !== '' && (
        <p className="muted">
          Nothing matches “{search}”. For a service Talvick has no steps for, try an HTTP Request step with a web credential.
        </p>
      )}
      {shown.map((p) => (
        <ProviderSection
          key={search === '' ? p.id : `${p.id}?${search}`}
          provider={p}
          accounts={accounts.filter((a) => a.provider === p.id)}
          store={store}
          search={search}
        />
      ))}
      {serversShown && <McpServers store={store} />}
      {credentialsShown && <WebCredentials store={store} />}
    </aside>
  );
}

// The button of the pipelines list that opens the pane, with the number of accounts that need a
// new sign-in.
export function AccountsButton({ store = pipelinesStore }: { store?: PipelinesViewStore }) {
  const open = useStore(store, (s) => s.side === 'accounts');
  const warnings = useStore(store, (s) => s.accounts.filter((a) => a.status === 'needsRelogin').length);
  return (
    <button
      type="button"
      className={warnings > 0 ? 'accounts-button waiting' : 'accounts-button'}
      aria-pressed={open}
      title={warnings > 0 ? 'An account needs you to sign in again' : 'Signed-in accounts'}
      onClick={() => store.setSide(open ? null : 'accounts')}
    >
      Accounts
      {warnings > 0 && <span className="count">{warnings}</span>}
    </button>
  );
}
