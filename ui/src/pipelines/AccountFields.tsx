// The account fields of the node settings pane: which account a step talks to its service as,
// and which account an account node signs in with.

import {
  accountLabel,
  downstreamTypes,
  gmailReadingNote,
  groupsForAccountStep,
  groupsForType,
  preferredSignIn,
  providerName,
  providerOf,
  typeOfNode,
  viaAccount,
} from '../model';
import type { NodeType, PipelineItem, SignInGroup, WorkflowNode } from '../model';
import type { PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { AccountCard } from './AccountsPane';
import { SignInChoices } from './SignInForms';

const isGmailScope = (s: string) => s.includes('/gmail.');

function article(word: string): string {
  return /^[aeiou]/i.test(word) ? 'an' : 'a';
}

function groupText(g: SignInGroup): string {
  const label = accountLabel(g);
  return g.signIns.some((s) => s.status === 'needsRelogin') ? `${label}: sign in again` : label;
}

// The label of a step's account field. The steps of a mail account (no scopes, their provider
// named) act as the mailbox they send from.
export function accountFieldLabel(type: Pick<NodeType, 'scopes' | 'provider'>): string {
  if (type.scopes.some((s) => s.endsWith('gmail.send') || s.endsWith('gmail.compose'))) return 'Send from';
  if (type.scopes.length === 0 && type.provider != null) return 'Send from';
  if (type.scopes.some(isGmailScope)) return 'Mailbox';
  return 'Account';
}

// Whether a step gets the step account field: a step that is not a trigger and talks to a
// service as an account (it has scopes, or names its provider as the email-account steps do).
export function hasStepAccount(node: WorkflowNode, type: NodeType | undefined): type is NodeType {
  return (
    type !== undefined &&
    (type.scopes.length > 0 || type.provider != null) &&
    !['trigger', 'account', 'provider', 'service', 'note', 'group'].includes(node.kind)
  );
}

export function StepAccountField({ w, node, type, store }: { w: PipelineItem; node: WorkflowNode; type: NodeType; store: PipelinesViewStore }) {
  const accounts = useStore(store, (s) => s.accounts);
  const providers = useStore(store, (s) => s.providers);
  const registry = useStore(store, (s) => s.registry);
  const provider = providerOf(type);
  const providerLabel = providers.find((p) => p.id === provider)?.name ?? providerName(provider);
  const gmail = type.scopes.some(isGmailScope);
  const via = viaAccount(w, node);
  const chosen = node.accountRef ?? via?.accountRef ?? null;
  const resolved = accounts.find((a) => a.id === w.nodeAccounts[node.id]);
  const groups = groupsForType(type, accounts, chosen);
  const chosenGone = chosen !== null && providers.length > 0 && !accounts.some((a) => a.id === chosen);
  const id = `pl-field-account-${node.id}`;
  const value = (g: SignInGroup) => (g.signIns.some((s) => s.id === chosen) ? (chosen as string) : (preferredSignIn(g, chosen)?.id ?? ''));
  const chosenGroup = groups.find((g) => g.signIns.some((s) => s.id === chosen));
  const reading = chosenGroup ? gmailReadingNote(chosenGroup, [type]) : null;
  const viaType = via ? typeOfNode(registry, via) : undefined;
  const empty = `${gmail ? 'Same account as the email' : 'Same account as the steps before'}${
    chosen === null ? (resolved ? ` (${resolved.email})` : ' (none yet)') : ''
  }`;
  return (
    <div className="field account-field">
      <label htmlFor={id}>{accountFieldLabel(type)}</label>
      <select id={id} value={chosenGone ? '' : (chosen ?? '')} onChange={(e) => store.setStepAccount(w.id, node.id, e.target.value === '' ? null : e.target.value)}>
        <option value="">{empty}</option>
        {groups.map((g) => (
          <option key={g.key} value={value(g)}>
            {groupText(g)}
          </option>
        ))}
      </select>
      {reading && <p className={reading.endsWith('not set up') ? 'warn' : 'hint'}>{reading}</p>}
      {chosenGone && <p className="warn">The account picked here was signed out. Choose another.</p>}
      {via && (
        <p className="hint">
          Linked on the canvas from its {viaType ? providerName(providerOf(viaType)) : providerLabel} account node (the dashed line on top).
          {via.accountRef ? '' : ' Choose the account on that node.'}
        </p>
      )}
      {chosen === null && !via && !resolved && (
        <p className="hint">
          {gmail ? 'Put this after a Gmail trigger, or pick an account here.' : `Put this after ${article(providerLabel)} ${providerLabel} trigger, or pick an account here.`}
          {groups.length === 0 && (
            <>
              {' '}
              <button type="button" className="link" onClick={() => store.setSide('accounts')}>
                Add {article(providerLabel)} {providerLabel} account
              </button>
            </>
          )}
        </p>
      )}
    </div>
  );
}

// The scopes a sign-in for an account node asks: those of the steps it feeds; for Google only
// those of the steps that need the user's own client (Talvick's client asks its own set).
function signInScopes(w: PipelineItem, node: WorkflowNode, registry: Parameters<typeof typeOfNode>[0]): string[] | null {
  const fed = downstreamTypes(w, registry, node.id);
  const own = fed.filter((t) => t.needsOwnClient);
  const from = own.length > 0 ? own : fed.every((t) => providerOf(t) !== 'google') ? fed : [];
  const scopes = [...new Set(from.flatMap((t) => t.scopes))];
  return scopes.length > 0 ? scopes : null;
}

export function AccountNodeChooser({ w, node, store }: { w: PipelineItem; node: WorkflowNode; store: PipelinesViewStore }) {
  const accounts = useStore(store, (s) => s.accounts);
  const providers = useStore(store, (s) => s.providers);
  const registry = useStore(store, (s) => s.registry);
  const type = typeOfNode(registry, node);
  const providerId = type ? providerOf(type) : undefined;
  const provider = providers.find((p) => p.id === providerId);
  if (!provider) return null;
  const chosen = node.accountRef ?? null;
  const groups = groupsForAccountStep(w, registry, node, accounts);
  const account = accounts.find((a) => a.id === chosen);
  const gone = chosen !== null && !account;
  const id = `pl-field-account-${node.id}`;
  return (
    <div className="field account-field">
      <label htmlFor={id}>Account</label>
      <select id={id} value={account ? account.id : ''} onChange={(e) => store.setAccountRef(w.id, node.id, e.target.value === '' ? null : e.target.value)}>
        <option value="">Choose an account…</option>
        {groups.map((g) => (
          <option key={g.key} value={g.signIns.some((s) => s.id === chosen) ? (chosen as string) : (preferredSignIn(g, chosen)?.id ?? '')}>
            {groupText(g)}
          </option>
        ))}
      </select>
      {gone && <p className="warn">The account this node used was signed out. Choose another.</p>}
      {account && <AccountCard account={account} provider={provider} store={store} />}
      <SignInChoices
        provider={provider}
        store={store}
        chosen={account !== undefined}
        others={accounts.some((a) => a.provider === provider.id)}
        scopes={signInScopes(w, node, registry)}
        onAdded={(added) => store.setAccountRef(w.id, node.id, added.id)}
      />
    </div>
  );
}
