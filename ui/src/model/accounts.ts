// Talking about connected accounts: provider names, kinds of account, what permissions mean in
// plain words, when a sign-in ends, sign-ins grouped by address, and which sign-in suits a step
// (including the Gmail-reading steps that need the user's own Google OAuth client).

import { providerOf } from './catalog';
import { edgesFrom, nodeById, typeOf, typeOfNode } from './graph';
import type { Account, NodeType, ProviderRecord, Registry, Workflow, WorkflowNode } from './types';

const providerNames: Record<string, string> = {
  google: 'Google',
  microsoft: 'Microsoft',
  github: 'GitHub',
  notion: 'Notion',
  todoist: 'Todoist',
  trello: 'Trello',
  asana: 'Asana',
  slack: 'Slack',
  telegram: 'Telegram',
  discord: 'Discord',
  instagram: 'Instagram',
  whatsapp: 'WhatsApp',
  x: 'X',
  aws: 'AWS',
  dockerhub: 'Docker Hub',
  ghcr: 'GitHub Container Registry',
  jira: 'Jira',
  linear: 'Linear',
  mail: 'Email',
  fastmail: 'Fastmail',
};

export function providerName(id: string): string {
  return Object.hasOwn(providerNames, id) ? (providerNames[id] as string) : id;
}

// ---- Kinds of account ---------------------------------------------------------------------------

type AccountLike = Pick<Account, 'provider' | 'scopes'>;

export const isSlack = (a: AccountLike): boolean => a.provider === 'slack';
export const isBot = (a: AccountLike): boolean => a.provider === 'telegram' || a.provider === 'discord';
export const isDiscordWebhook = (a: AccountLike): boolean => a.provider === 'discord' && a.scopes.includes('discord:webhook');
export const isTelegramLinked = (a: AccountLike): boolean => a.provider === 'telegram' && a.scopes.includes('telegram:linked');
export const isPastedToken = (a: AccountLike): boolean => a.scopes.includes('default');
export const isMailAccount = (a: AccountLike): boolean => a.provider === 'mail';

// The mail preset a mail account was added with.
export function mailPreset(account: Pick<Account, 'scopes'>): string | null {
  const scope = account.scopes.find((s) => s.startsWith('mail:'));
  return scope === undefined ? null : scope.slice('mail:'.length);
}

// ---- Scopes -------------------------------------------------------------------------------------

export function allScopes(type: Pick<NodeType, 'scopes' | 'maybeScopes'>): string[] {
  return [...type.scopes, ...type.maybeScopes];
}

export function anyScopeHeld(type: Pick<NodeType, 'scopes' | 'maybeScopes'> | undefined, accounts: AccountLike[]): boolean {
  if (!type) return false;
  const wanted = allScopes(type);
  return accounts.some((a) => a.scopes.some((s) => wanted.includes(s)));
}

const googleScope = 'https://www.googleapis.com/auth/';

const scopeLabelTable: Record<string, string> = {
  openid: 'Sign-in',
  email: 'Email address',
  profile: 'Name and picture',
  [`${googleScope}userinfo.email`]: 'Email address',
  [`${googleScope}userinfo.profile`]: 'Name and picture',
  [`${googleScope}gmail.send`]: 'Send email',
  [`${googleScope}gmail.readonly`]: 'Read email',
  [`${googleScope}gmail.compose`]: 'Manage drafts',
  [`${googleScope}gmail.modify`]: 'Read, label and archive email',
  [`${googleScope}drive.file`]: 'Files you choose in Drive',
  [`${googleScope}calendar.events.owned.readonly`]: 'Read your calendar events',
  [`${googleScope}calendar.events.owned`]: 'Read and add calendar events',
  [`${googleScope}calendar.freebusy`]: "See when you're busy",
  [`${googleScope}cloud-platform.read-only`]: 'See your Google Cloud projects',
  [`${googleScope}logging.read`]: 'Read Google Cloud logs',
  [`${googleScope}monitoring.read`]: 'Read Google Cloud alerts',
  [`${googleScope}compute.readonly`]: 'See your VMs (Compute Engine)',
  [`${googleScope}run.readonly`]: 'See your Cloud Run services',
  [`${googleScope}container.read-only`]: 'See your GKE clusters',
  'https://management.azure.com/user_impersonation': 'Use Azure as you (Talvick only reads)',
  'https://api.loganalytics.io/Data.Read': 'Read Azure Log Analytics logs',
  'aws:read': 'Read AWS (what its policy or role allows)',
  'aws:sso': 'Signed in with IAM Identity Center',
  'aws:keys': "An IAM user's access key",
  'aws:root': "Root user's keys",
  default: 'What the pasted token allows',
  'workspaces:read': 'Workspace names',
  'projects:read': 'Project names',
  'tasks:read': 'Read tasks',
  'tasks:write': 'Create and change tasks',
  'stories:read': 'Read comments',
  'stories:write': 'Post comments',
  'attachments:write': 'Attach files',
  'users:read': "People's names",
  'bot:channels:read': 'Channel names',
  'bot:groups:read': 'Private channel names (where the app is)',
  'bot:channels:history': 'Read channels the app is in',
  'bot:groups:history': 'Read private channels the app is in',
  'bot:im:history': 'Read messages to the app',
  'bot:chat:write': 'Post as the app',
  'bot:reactions:read': 'See reactions',
  'bot:reactions:write': 'React as the app',
  'bot:files:write': 'Upload files as the app',
  'bot:users:read': "People's names",
  'bot:users:read.email': 'Find people by email',
  'bot:commands': 'The /talvick command',
  'user:channels:history': 'Read your channels',
  'user:groups:history': 'Read your private channels',
  'user:im:history': 'Read your direct messages',
  'user:mpim:history': 'Read your group messages',
  'user:reactions:read': 'See your reactions',
  'user:reactions:write': 'React as you',
  'user:chat:write': 'Post as you',
  'user:files:write': 'Upload files as you',
  'user:users.profile:write': 'Set your status',
  'app:connections:write': 'Live events (Socket Mode)',
  'telegram:bot': 'Send and read messages as your bot',
  'telegram:linked': 'Linked to your phone',
  'discord:bot': 'Messages, reactions and DMs as your bot',
  'discord:webhook': 'Post in one channel (webhook)',
  'Mail.Read': 'Read your Outlook mail',
  'Mail.ReadWrite': 'Change your Outlook mail (move, flag, drafts)',
  'Mail.Send': 'Send email as you (Outlook)',
  'Calendars.Read': 'Read your Outlook calendar',
  'Calendars.ReadWrite': 'Add events to your Outlook calendar',
  'Files.Read': 'Read your OneDrive files',
  'Files.ReadWrite': 'Add files to your OneDrive',
  'Tasks.ReadWrite': 'Read and change your To Do tasks',
  'User.Read': 'Your name and email',
  'github:api': 'GitHub (what your token allows)',
  'ghcr:read': 'Read your container packages (GitHub)',
  'notion:api': 'Notion (pages shared with your integration)',
  'todoist:api': 'Todoist',
  'trello:api': 'Trello',
  'jira:api': 'Jira (what your token allows on its site)',
  'linear:api': 'Linear (what your API key allows)',
  'instagram:api': 'Instagram messages and comments',
  'whatsapp:api': 'Send from your WhatsApp business number',
  'urn:ietf:params:jmap:core': 'Your Fastmail account',
  'urn:ietf:params:jmap:mail': 'Read and change your Fastmail mail',
  'urn:ietf:params:jmap:submission': 'Send email as you (Fastmail)',
  'tweet.read': 'Read posts and mentions (X)',
  'users.read': 'Read profiles (X)',
  'tweet.write': 'Post and reply as you (X)',
  'offline.access': 'Stay connected (X)',
};

// The scope a sign-in through the user's own Google client asks for to read Gmail.
export const gmailReadingScope = `${googleScope}gmail.modify`;

export function scopeLabel(scope: string): string {
  if (Object.hasOwn(scopeLabelTable, scope)) return scopeLabelTable[scope] as string;
  if (scope.startsWith('mail:')) return 'Read, file and send all your mail';
  return scope.startsWith(googleScope) ? scope.slice(googleScope.length) : scope;
}

// The labels of the scopes, each once, in order.
export function scopeLabels(scopes: string[]): string[] {
  const out: string[] = [];
  for (const s of scopes) {
    const label = scopeLabel(s);
    if (!out.includes(label)) out.push(label);
  }
  return out;
}

// ---- Sign-in times ------------------------------------------------------------------------------

// A wait in seconds: "now", "45 s", "2 min 05 s", "2 min".
export function waitText(seconds: number): string {
  if (!(seconds > 0)) return 'now';
  // A countdown never shows 0 s while something is still to wait for.
  const total = Math.ceil(seconds);
  if (total < 60) return `${total} s`;
  const m = Math.floor(total / 60);
  const s = total % 60;
  return s === 0 ? `${m} min` : `${m} min ${String(s).padStart(2, '0')} s`;
}

const soon = 259_200_000; // 72 hours

export function signInEndsSoon(account: Pick<Account, 'status' | 'signInExpiresAt'>, now: number): boolean {
  return account.status === 'connected' && account.signInExpiresAt != null && account.signInExpiresAt - now <= soon;
}

export function signInEndText(account: Pick<Account, 'signInExpiresAt'>, now: number): string | null {
  if (account.signInExpiresAt == null) return null;
  const hours = Math.floor((account.signInExpiresAt - now) / 3_600_000);
  if (hours < 0) return 'Sign-in has ended';
  if (hours === 0) return 'Sign-in ends within the hour';
  if (hours < 48) return `Sign-in ends in ${hours} ${hours === 1 ? 'hour' : 'hours'}`;
  return `Sign-in ends in ${Math.floor(hours / 24)} days`;
}

// ---- Names --------------------------------------------------------------------------------------

export function initials(text: string): string {
  const parts = text.trim().split(/[\s@.]+/).filter((p) => p !== '');
  const first = parts[0] ? (Array.from(parts[0])[0] ?? '?') : '?';
  const second = parts[1] ? (Array.from(parts[1])[0] ?? '') : '';
  return (first + second).toUpperCase();
}

export function accountLabel(account: Pick<Account, 'displayName' | 'email'>): string {
  return account.email === account.displayName ? account.email : `${account.displayName} (${account.email})`;
}

// ---- Sign-in groups -----------------------------------------------------------------------------

// The sign-ins of one address (Google keeps one per OAuth client), or one account on its own.
export interface SignInGroup {
  key: string;
  provider: string;
  email: string;
  displayName: string;
  signIns: Account[];
}

export function signInGroups(accounts: Account[]): SignInGroup[] {
  const groups = new Map<string, SignInGroup>();
  for (const a of accounts) {
    const key = a.addressKey ? a.addressKey : a.id;
    const g = groups.get(key);
    if (g) g.signIns.push(a);
    else groups.set(key, { key, provider: a.provider, email: a.email, displayName: a.displayName, signIns: [a] });
  }
  return [...groups.values()];
}

function holdsAll(account: Account, scopes: string[]): boolean {
  return scopes.every((s) => account.scopes.includes(s));
}

// Whether a sign-in suits a step of the type.
export function clientFits(type: NodeType, account: Account, all: Account[]): boolean {
  if (type.needsOwnClient) return account.ownClient;
  if (providerOf(type) !== 'google' || !account.ownClient) return true;
  if (holdsAll(account, type.scopes)) return true;
  // Another sign-in of the same address through the built-in client holds them: that one is to be used.
  return !all.some(
    (b) =>
      b.id !== account.id &&
      b.provider === 'google' &&
      account.addressKey !== '' &&
      b.addressKey === account.addressKey &&
      !b.ownClient &&
      !b.earlierClient &&
      holdsAll(b, type.scopes),
  );
}

export function groupServes(type: NodeType, group: SignInGroup): boolean {
  return group.signIns.some((s) => !s.earlierClient && clientFits(type, s, group.signIns));
}

export function groupServesAll(types: NodeType[], group: SignInGroup): boolean {
  return types.filter((t) => !t.needsOwnClient).every((t) => groupServes(t, group));
}

// The groups an account chooser offers for a step: the type's provider's groups that hold the
// current account or serve the type.
export function groupsForType(type: NodeType, accounts: Account[], currentId: string | null | undefined): SignInGroup[] {
  const provider = providerOf(type);
  return signInGroups(accounts.filter((a) => a.provider === provider)).filter(
    (g) => g.signIns.some((s) => s.id === currentId) || groupServes(type, g),
  );
}

// The steps a node feeds, passing through service steps (which are not listed themselves).
export function downstreamSteps(workflow: Pick<Workflow, 'nodes' | 'edges'>, nodeId: string): WorkflowNode[] {
  const out: WorkflowNode[] = [];
  const seen = new Set<string>([nodeId]);
  const visit = (id: string) => {
    for (const e of edgesFrom(workflow, id)) {
      if (seen.has(e.toNode)) continue;
      seen.add(e.toNode);
      const n = nodeById(workflow, e.toNode);
      if (!n) continue;
      if (n.kind === 'service') visit(n.id);
      else out.push(n);
    }
  };
  visit(nodeId);
  return out;
}

// The types of the steps a node feeds, each once, in the order they are reached.
export function downstreamTypes(workflow: Pick<Workflow, 'nodes' | 'edges'>, registry: Registry | null | undefined, nodeId: string): NodeType[] {
  const out: NodeType[] = [];
  for (const n of downstreamSteps(workflow, nodeId)) {
    const t = typeOfNode(registry, n);
    if (t && !out.includes(t)) out.push(t);
  }
  return out;
}

// The groups an account step's chooser offers: those that hold its account or serve every step it feeds.
export function groupsForAccountStep(
  workflow: Pick<Workflow, 'nodes' | 'edges'>,
  registry: Registry | null | undefined,
  accountStep: WorkflowNode,
  accounts: Account[],
): SignInGroup[] {
  const type = typeOfNode(registry, accountStep);
  const provider = type ? providerOf(type) : undefined;
  const types = downstreamTypes(workflow, registry, accountStep.id);
  const mine = provider === undefined ? accounts : accounts.filter((a) => a.provider === provider);
  return signInGroups(mine).filter(
    (g) => g.signIns.some((s) => s.id === accountStep.accountRef) || groupServesAll(types, g),
  );
}

// The sign-in of a group a step should use.
export function preferredSignIn(group: SignInGroup, currentId: string | null | undefined): Account | undefined {
  const current = group.signIns.find((s) => s.id === currentId);
  if (current) return current;
  const fresh = group.signIns.filter((s) => !s.earlierClient);
  return fresh.find((s) => !s.ownClient) ?? fresh[0] ?? group.signIns[0];
}

export function gmailReadingNote(group: SignInGroup, types: NodeType[]): string | null {
  if (!types.some((t) => t.needsOwnClient)) return null;
  return group.signIns.some((s) => s.ownClient && !s.earlierClient)
    ? 'Gmail reading: through your Google client'
    : 'Gmail reading: not set up';
}

// The scopes an own-client sign-in for an account step must ask for; nothing when no step it
// feeds needs the own client.
export function ownClientScopes(
  workflow: Pick<Workflow, 'nodes' | 'edges'>,
  registry: Registry | null | undefined,
  accountStep: WorkflowNode,
): string[] | null {
  const types = downstreamTypes(workflow, registry, accountStep.id);
  if (!types.some((t) => t.needsOwnClient)) return null;
  const out: string[] = [];
  for (const t of types) for (const s of allScopes(t)) if (!out.includes(s)) out.push(s);
  return out;
}

export function withClientNote(entry: { label: string; needsOwnClient?: boolean }): string {
  return entry.needsOwnClient ? `${entry.label} (needs your own Google client)` : entry.label;
}

export function ownClientMissing(type: Pick<NodeType, 'needsOwnClient'>, providers: Pick<ProviderRecord, 'id' | 'ownClientId'>[]): boolean {
  if (!type.needsOwnClient) return false;
  const google = providers.find((p) => p.id === 'google');
  return !google?.ownClientId;
}

// Whether a step shows the note that it needs the user's own Google client.
export function ownClientNoteShown(
  type: Pick<NodeType, 'needsOwnClient'>,
  accountId: string | null | undefined,
  accounts: Account[],
  providers: Pick<ProviderRecord, 'id' | 'ownClientId'>[],
): boolean {
  if (ownClientMissing(type, providers)) return true;
  if (!type.needsOwnClient || !accountId) return false;
  const chosen = accounts.find((a) => a.id === accountId);
  const same = (a: Account) => (chosen && chosen.addressKey !== '' ? a.addressKey === chosen.addressKey : a.id === accountId);
  return !accounts.some((a) => same(a) && a.ownClient && !a.earlierClient);
}

// The account a newly added step is bound to: the one sign-in of its provider that suits it,
// when the pipeline has no account step of that provider yet.
export function autoAccountFor(
  workflow: Pick<Workflow, 'nodes'>,
  type: NodeType,
  accounts: Account[],
  registry: Registry | null | undefined,
): string | undefined {
  if (type.kind === 'provider' || !registry) return undefined;
  const provider = providerOf(type);
  if (!registry.types.some((t) => t.kind === 'account' && providerOf(t) === provider)) return undefined;
  const hasAccountStep = workflow.nodes.some((n) => {
    const t = typeOf(registry, n.typeId);
    return t !== undefined && t.kind === 'account' && providerOf(t) === provider;
  });
  if (hasAccountStep) return undefined;
  const candidates = accounts.filter(
    (a) => a.provider === provider && a.status === 'connected' && holdsAll(a, type.scopes) && clientFits(type, a, accounts),
  );
  return signInGroups(candidates).length === 1 ? candidates[0]?.id : undefined;
}
