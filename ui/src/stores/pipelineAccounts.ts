// The pipelines store's actions for the accounts pane and the settings fields that bind a step to
// an account: checking and removing accounts, the option lists services answer, and choosing the
// account a step talks to its service as.

import { invoke } from '../bridge';
import { downstreamSteps, linkThroughAccount, nodeById, providerOf, typeOfNode } from '../model';
import type { Account, PipelineItem, ProviderRecord, WorkflowNode } from '../model';
import { errorText } from './errors';
import type { PipelinesViewState } from './pipelinesState';
import type { Update } from './store';

// A refusal of the sign-out at the service starts with this; the rest is the service's sentence.
export const REVOKE_FAILED = 'REVOKE_FAILED: ';

// What these actions need of the pipelines store.
export interface AccountsHost {
  get(): PipelinesViewState;
  set(update: Update<PipelinesViewState>): void;
  edit(id: string, change: (workflow: PipelineItem) => PipelineItem, key?: string): void;
}

function replaceAccount(list: readonly Account[], account: Account): Account[] {
  return list.some((a) => a.id === account.id) ? list.map((a) => (a.id === account.id ? account : a)) : [...list, account];
}

// Signs in through the browser (again, for reconnect). A failure of a sign-in that already
// reported its end through the sign-in event is not repeated in the pane.
export async function addAccount(host: AccountsHost, provider: string, reconnect: string | null, scopes: string[] | null): Promise<Account | null> {
  host.set({ accountsError: null, accountNote: null, revokeFailed: null });
  try {
    const account = await invoke<Account>('pipelines_add_account', { provider, reconnect, scopes });
    host.set((s) => ({ accounts: replaceAccount(s.accounts, account) }));
    return account;
  } catch (e) {
    const signIn = host.get().signIn;
    if (signIn === null || signIn.state === 'waiting') host.set({ accountsError: errorText(e) });
    return null;
  }
}

// Refreshes the sign-in and re-reads the name and picture; false with the failure in accountsError.
export async function checkAccount(host: AccountsHost, id: string): Promise<boolean> {
  host.set({ accountsError: null, accountNote: null });
  try {
    const account = await invoke<Account>('pipelines_check_account', { id });
    host.set((s) => ({ accounts: replaceAccount(s.accounts, account), accountNote: `${account.email} is connected.` }));
    return true;
  } catch (e) {
    host.set({ accountsError: errorText(e) });
    return false;
  }
}

// Signs the account out at its service and forgets it. When the service refuses the sign-out the
// account stays, and revokeFailed holds the reason until the user removes it anyway (force).
export async function removeAccount(host: AccountsHost, id: string, force = false): Promise<boolean> {
  host.set({ accountsError: null, accountNote: null, revokeFailed: null });
  try {
    const answer = await invoke<{ note?: string | null } | null>('pipelines_remove_account', { id, force });
    host.set((s) => ({
      accounts: s.accounts.filter((a) => a.id !== id),
      accountNote: answer && typeof answer.note === 'string' && answer.note !== '' ? answer.note : null,
    }));
    return true;
  } catch (e) {
    const text = errorText(e);
    if (text.startsWith(REVOKE_FAILED)) host.set({ revokeFailed: { id, message: text.slice(REVOKE_FAILED.length) } });
    else host.set({ accountsError: text });
    return false;
  }
}

export function openProviderPage(provider: string, page: string, project: string | null = null): Promise<void> {
  return invoke<void>('pipelines_open_provider_page', { provider, page, project });
}

// ---- Option lists -------------------------------------------------------------------------------

export function asanaOptions(accountId: string | null, what: 'workspaces' | 'projects' | 'sections', parent: string | null): Promise<unknown> {
  return invoke('pipelines_asana_options', { accountId, what, parent });
}

export function channelOptions(service: 'slack' | 'discord', accountId: string | null): Promise<unknown> {
  return invoke(service === 'slack' ? 'pipelines_slack_options' : 'pipelines_discord_options', { accountId, what: 'channels' });
}

// ---- Binding accounts to steps ------------------------------------------------------------------

function withoutAccountRef(node: WorkflowNode): WorkflowNode {
  const { accountRef: _dropped, ...rest } = node;
  return rest;
}

// Binds a step to an account: the account link into its "via" input goes; when the pipeline has an
// account step bound to that account for the step's service, the step is linked through it,
// otherwise the step keeps the account as its own (none removes it).
export function setStepAccount(host: AccountsHost, pipelineId: string, nodeId: string, accountId: string | null): void {
  const registry = host.get().registry;
  host.edit(pipelineId, (w) => {
    const node = nodeById(w, nodeId);
    if (!node) return w;
    const type = typeOfNode(registry, node);
    const provider = type ? providerOf(type) : undefined;
    const unlinked = { ...w, edges: w.edges.filter((e) => !(e.toNode === nodeId && e.toPort === 'via')) };
    if (accountId !== null) {
      const accountStep = w.nodes.find((n) => {
        if (n.kind !== 'account' || n.accountRef !== accountId) return false;
        const t = typeOfNode(registry, n);
        return t !== undefined && provider !== undefined && providerOf(t) === provider;
      });
      const linked = accountStep ? linkThroughAccount(unlinked, registry, node, accountStep) : null;
      if (linked) return linked;
    }
    return {
      ...unlinked,
      nodes: unlinked.nodes.map((n) => (n.id !== nodeId ? n : accountId === null ? withoutAccountRef(n) : { ...n, accountRef: accountId })),
    };
  });
}

// Sets or removes a step's own account.
export function setAccountRef(host: AccountsHost, pipelineId: string, nodeId: string, accountId: string | null): void {
  host.edit(pipelineId, (w) => ({
    ...w,
    nodes: w.nodes.map((n) => (n.id !== nodeId ? n : accountId === null ? withoutAccountRef(n) : { ...n, accountRef: accountId })),
  }));
}

// Moves what needs the user's own Google client from one sign-in to another: every step bound to
// `from` whose type needs the own client, and every account step bound to `from` whose steps
// (through service steps) include one that needs it, while all of them need it or only read or
// send Gmail. One edit; nothing changes when nothing qualifies.
export function moveOwnClientSteps(host: AccountsHost, pipelineId: string, from: string, to: string): void {
  const { registry, workflows } = host.get();
  const w = workflows.find((x) => x.id === pipelineId);
  if (!w || from === to) return;
  const needs = (n: WorkflowNode) => typeOfNode(registry, n)?.needsOwnClient === true;
  const gmailOnly = (n: WorkflowNode) => (typeOfNode(registry, n)?.scopes ?? []).every((s) => s.includes('/gmail.'));
  const moved = new Set(
    w.nodes
      .filter((n) => n.accountRef === from)
      .filter((n) => {
        if (n.kind !== 'account') return needs(n);
        const served = downstreamSteps(w, n.id);
        return served.some(needs) && served.every((s) => needs(s) || gmailOnly(s));
      })
      .map((n) => n.id),
  );
  if (moved.size === 0) return;
  host.edit(pipelineId, (x) => ({ ...x, nodes: x.nodes.map((n) => (moved.has(n.id) ? { ...n, accountRef: to } : n)) }));
}

// ---- Sign-ins by pasted secrets -----------------------------------------------------------------

// An account added (or signed in again) from a form: the account, or the back end's refusal for
// the form to show under its field.
export type AddResult = { account: Account } | { error: string };

// The success line names the e-mail of a token account, and the name of a bot, webhook or app;
// a token account whose service gives no e-mail (Linear's) is named by its name.
async function addFrom(host: AccountsHost, command: string, args: Record<string, unknown>, named: 'email' | 'displayName'): Promise<AddResult> {
  host.set({ accountsError: null, accountNote: null, revokeFailed: null });
  try {
    const account = await invoke<Account>(command, args);
    const name = account[named] || account.displayName;
    host.set((s) => ({ accounts: replaceAccount(s.accounts, account), accountNote: `${name} is connected.` }));
    return { account };
  } catch (e) {
    return { error: errorText(e) };
  }
}

export function addTokenAccount(host: AccountsHost, provider: string, token: string, key: string | null, site: string | null, reconnect: string | null): Promise<AddResult> {
  return addFrom(host, 'pipelines_add_token_account', { provider, token, key, site, reconnect }, 'email');
}

export function addBotAccount(host: AccountsHost, provider: string, token: string, reconnect: string | null): Promise<AddResult> {
  return addFrom(host, 'pipelines_add_bot_account', { provider, token, reconnect }, 'displayName');
}

export function addDiscordWebhook(host: AccountsHost, url: string, reconnect: string | null): Promise<AddResult> {
  return addFrom(host, 'pipelines_add_discord_webhook', { url, reconnect }, 'displayName');
}

export interface SlackTokens {
  appToken: string;
  botToken: string;
  userToken: string;
}

export function addSlackAccount(host: AccountsHost, tokens: SlackTokens, reconnect: string | null): Promise<AddResult> {
  return addFrom(host, 'pipelines_add_slack_account', { ...tokens, reconnect }, 'displayName');
}

// Saves (or, with an empty id, removes) the user's own OAuth client of a provider: null, or the
// refusal after the pane has read the stored state again.
export async function setOAuthClient(
  host: AccountsHost,
  reload: () => Promise<void>,
  provider: string,
  clientId: string,
  clientSecret: string | null,
): Promise<string | null> {
  try {
    const record = await invoke<ProviderRecord>('pipelines_set_oauth_client', { provider, clientId, clientSecret });
    host.set((s) => ({ providers: s.providers.map((p) => (p.id === record.id ? record : p)) }));
    return null;
  } catch (e) {
    await reload();
    return errorText(e);
  }
}

// Opens Trello's page to allow Talvick for a pasted API key: its address, or the refusal.
export async function trelloAuthorize(key: string): Promise<{ url: string } | { error: string }> {
  try {
    return { url: await invoke<string>('pipelines_trello_authorize', { key }) };
  } catch (e) {
    return { error: errorText(e) };
  }
}

// Opens Discord's page for adding the bot to a server: null, or the refusal.
export async function discordInvite(accountId: string): Promise<string | null> {
  try {
    await invoke<void>('pipelines_discord_invite', { accountId });
    return null;
  } catch (e) {
    return errorText(e);
  }
}

// ---- The Telegram phone link ----------------------------------------------------------------------

export async function telegramLinkStart(accountId: string): Promise<{ link: string; code: string; botUsername: string } | { error: string }> {
  try {
    return await invoke<{ link: string; code: string; botUsername: string }>('pipelines_telegram_link_start', { accountId });
  } catch (e) {
    return { error: errorText(e) };
  }
}

export async function telegramLinkWait(accountId: string): Promise<{ found: { name: string; username: string; viaCode: boolean } } | { error: string }> {
  try {
    return { found: await invoke<{ name: string; username: string; viaCode: boolean }>('pipelines_telegram_link_wait', { accountId }) };
  } catch (e) {
    return { error: errorText(e) };
  }
}

// Stores the chat the wait found and greets it: null, or the refusal.
export async function telegramLinkConfirm(host: AccountsHost, accountId: string): Promise<string | null> {
  try {
    const account = await invoke<Account>('pipelines_telegram_link_confirm', { accountId });
    host.set((s) => ({ accounts: replaceAccount(s.accounts, account), accountNote: 'Linked. Your phone got a message from the bot.' }));
    return null;
  } catch (e) {
    return errorText(e);
  }
}

export async function telegramLinkOpen(accountId: string): Promise<void> {
  await invoke<void>('pipelines_telegram_link_open', { accountId }).catch(() => undefined);
}

export async function telegramLinkCancel(): Promise<void> {
  await invoke<void>('pipelines_telegram_link_cancel', {}).catch(() => undefined);
}

// Ends the browser sign-in that waits; its end comes through the sign-in event.
export function cancelSignIn(): Promise<void> {
  return invoke<void>('pipelines_cancel_sign_in', {});
}

// Hands the code the sign-in page showed to the waiting sign-in; the refusal, or null.
export async function pasteSignInCode(code: string): Promise<string | null> {
  try {
    await invoke<void>('pipelines_paste_sign_in_code', { code });
    return null;
  } catch (e) {
    return errorText(e);
  }
}

// An AWS access key pasted in the AWS form, checked with STS; root keys only with allowRoot.
export function addAwsKeys(host: AccountsHost, keyId: string, secret: string, allowRoot: boolean, reconnect: string | null): Promise<AddResult> {
  return addFrom(host, 'pipelines_aws_add_keys', { keyId, secret, allowRoot, reconnect }, 'displayName');
}

// IAM Identity Center: the portals stored sign-ins belong to, a role of one of them without the
// browser, and the device sign-in (start, wait for the approval, finish with a role, cancel).
export interface AwsSsoSession {
  startUrl: string;
  region: string;
}
export interface AwsSsoChoice {
  accountId: string;
  accountName: string;
  email: string;
  roleName: string;
}
export interface AwsSsoStart {
  userCode: string;
  verificationUri: string;
  verificationUriComplete: string;
  expiresInS: number;
  openFailure?: string;
}

export async function awsSsoSessions(): Promise<AwsSsoSession[]> {
  try {
    return await invoke<AwsSsoSession[]>('pipelines_aws_sso_sessions');
  } catch {
    return [];
  }
}

// The roles of a stored sign-in of that portal and region; null when there is none to reuse.
export async function awsSsoReuse(startUrl: string, region: string): Promise<{ choices: AwsSsoChoice[] | null } | { error: string }> {
  try {
    return { choices: await invoke<AwsSsoChoice[] | null>('pipelines_aws_sso_reuse', { startUrl, region }) };
  } catch (e) {
    return { error: errorText(e) };
  }
}

export async function awsSsoStart(startUrl: string, region: string, reconnect: string | null): Promise<{ start: AwsSsoStart | null } | { error: string }> {
  try {
    return { start: await invoke<AwsSsoStart | null>('pipelines_aws_sso_start', { startUrl, region, reconnect }) };
  } catch (e) {
    return { error: errorText(e) };
  }
}

export async function awsSsoWait(): Promise<{ choices: AwsSsoChoice[] } | { error: string }> {
  try {
    return { choices: await invoke<AwsSsoChoice[]>('pipelines_aws_sso_wait') };
  } catch (e) {
    return { error: errorText(e) };
  }
}

export function awsSsoFinish(host: AccountsHost, accountId: string, roleName: string): Promise<AddResult> {
  return addFrom(host, 'pipelines_aws_sso_finish', { accountId, roleName }, 'displayName');
}

export async function awsSsoCancel(): Promise<void> {
  await invoke<void>('pipelines_aws_sso_cancel').catch(() => undefined);
}

// The read-only IAM policy the AWS form shows and copies.
export async function awsPolicy(): Promise<string | null> {
  try {
    return await invoke<string>('pipelines_aws_policy');
  } catch {
    return null;
  }
}
