// What a pipeline's header and a step's settings show for an account that lacks a permission a
// step needs, with the one action that gives it: Slack's app settings and a check, the Accounts
// pane for Telegram and Discord, else a new sign-in that asks the missing permissions.

import { useState } from 'react';
import { providerName, scopeLabels } from '../model';
import type { MissingAccess, PipelineItem } from '../model';
import type { PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { openAccountsSection, SignInStatus } from './SignInForms';

// A Slack scope without its "bot:", "user:" or "app:" prefix.
function bareSlackScope(scope: string): string {
  return scope.replace(/^(bot|user|app):/, '');
}

export function slackFixText(missing: Pick<MissingAccess, 'scopes'>): string {
  const labels = scopeLabels(missing.scopes).join(', ');
  const scopes = missing.scopes.map(bareSlackScope).join(', ');
  const kind = missing.scopes.some((s) => s.startsWith('user:')) ? 'User' : 'Bot';
  return `Your Talvick app in Slack doesn’t have: ${labels} (${scopes}). In Slack, open the app → OAuth & Permissions, add them under ${kind} Token Scopes, reinstall the app, then click Check.`;
}

export function botFixText(missing: Pick<MissingAccess, 'provider' | 'scopes'>): string {
  if (missing.scopes.includes('telegram:linked')) return 'Your Telegram bot isn’t linked to your phone yet. In Accounts, click Link my phone on its card.';
  if (missing.scopes.includes('discord:webhook')) return 'This step posts through a webhook. Choose a Discord webhook in its settings (add one in Accounts).';
  return 'This step needs your own Discord bot, not a webhook. Choose the bot in its settings (add one in Accounts).';
}

function PermissionFix({ w, missing, store }: { w: PipelineItem; missing: MissingAccess; store: PipelinesViewStore }) {
  const providers = useStore(store, (s) => s.providers);
  const signIn = useStore(store, (s) => s.signIn);
  const [checking, setChecking] = useState(false);
  const provider = providers.find((p) => p.id === missing.provider);
  const name = provider?.name ?? providerName(missing.provider);

  if (missing.provider === 'slack') {
    const check = async () => {
      setChecking(true);
      await store.checkAccount(missing.accountId);
      setChecking(false);
    };
    return (
      <div className="permission-fix" data-account={missing.accountId}>
        <p className="warn">{slackFixText(missing)}</p>
        <button type="button" onClick={() => void store.openProviderPage('slack', 'apps')}>
          Allow in Slack
        </button>
        <button type="button" disabled={checking} onClick={() => void check()}>
          Check
        </button>
      </div>
    );
  }
  if (missing.provider === 'telegram' || missing.provider === 'discord') {
    return (
      <div className="permission-fix" data-account={missing.accountId}>
        <p className="warn">{botFixText(missing)}</p>
        <button type="button" onClick={() => openAccountsSection(store, missing.provider)}>
          Open Accounts
        </button>
      </div>
    );
  }
  const running = signIn?.state === 'waiting' && signIn.provider === missing.provider;
  // The sign-in asks the missing permissions; when it comes back as another account (a new
  // sign-in through the user's own client), the pipeline's steps follow it.
  const allow = async () => {
    const account = await store.addAccount(missing.provider, missing.accountId, missing.scopes);
    if (account && account.id !== missing.accountId) store.moveOwnClientSteps(w.id, missing.accountId, account.id);
  };
  return (
    <div className="permission-fix" data-account={missing.accountId}>
      <button type="button" title={missing.scopes.join('\n')} disabled={running} onClick={() => void allow()}>
        Allow in {name}
      </button>{' '}
      <span>
        {scopeLabels(missing.scopes).join(', ')} for {missing.email}
      </span>
      {provider && signIn?.reconnect === missing.accountId && <SignInStatus provider={provider} signIn={signIn} store={store} />}
    </div>
  );
}

// One fix per entry of `missing` (the pipeline's, or those of one step).
export function PermissionFixes({ w, missing, store }: { w: PipelineItem; missing: readonly MissingAccess[]; store: PipelinesViewStore }) {
  if (missing.length === 0) return null;
  return (
    <div className="permission-fixes">
      {missing.map((m) => (
        <PermissionFix key={`${m.accountId}:${m.scopes.join(' ')}`} w={w} missing={m} store={store} />
      ))}
    </div>
  );
}
