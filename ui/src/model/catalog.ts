// Reading the node catalog: looking types up, the name a step shows, palette search, groups and
// sections, new nodes, which data kinds fit together, MCP tool entries and the tone of a step.

import { cutText, deepCopy, groupsFirst, isObject, newId, settingsOf, typeIds, typeOf, wordsIn } from './graph';
import { stepSummary } from './summaries';
import type {
  Account,
  DataKind,
  McpServer,
  McpTool,
  NodeType,
  OutputField,
  PollCost,
  Position,
  ProviderRecord,
  Registry,
  Settings,
  WatchedApp,
  Workflow,
  WorkflowNode,
} from './types';

// ---- Display names ------------------------------------------------------------------------------

function categoryLabel(registry: Registry | null | undefined, id: string): string | undefined {
  return registry?.categories.find((c) => c.id === id)?.label;
}

// The name a step of this type shows: qualified by its service or category where the category
// holds several services' steps and the name alone would not tell them apart.
export function displayName(registry: Registry | null | undefined, type: NodeType): string {
  if (type.kind === 'provider' || type.kind === 'account' || type.kind === 'service' || type.kind === 'group') {
    return type.name;
  }
  if (!registry) return type.name;
  const inCategory = registry.types.filter((t) => t.category === type.category);
  const providers = inCategory.filter((t) => t.kind === 'provider');
  if (providers.length === 0) return type.name;
  const services = inCategory.filter((t) => t.kind === 'service');
  const linked = typeOf(registry, type.linksFrom);
  const qualifier =
    linked && linked.kind === 'service' && services.length > 1 ? linked.name : categoryLabel(registry, type.category);
  if (!qualifier) return type.name;
  const lower = type.name.toLowerCase();
  if (type.name.endsWith(')')) return type.name;
  if (lower.includes(qualifier.toLowerCase())) return type.name;
  if (providers.some((p) => p.name !== '' && lower.includes(p.name.toLowerCase()))) return type.name;
  return `${type.name} (${qualifier})`;
}

// ---- Search -------------------------------------------------------------------------------------

// Whether every blank-separated word of the query occurs in the text (both compared in lower case).
export function wordsMatch(text: string, query: string): boolean {
  const hay = text.toLowerCase();
  return wordsIn(query).every((w) => hay.includes(w));
}

// How well a matching type fits the query, best first: the name begins with it; the name has
// every word; every word stands as a word of its own in the searched text; the rest, where a word
// is only part of a longer one ("fetch" in "only changes are fetched").
export function matchRank(name: string, text: string, whole: string, words: string[]): number {
  const lower = name.toLowerCase();
  if (lower.startsWith(whole)) return 0;
  if (words.every((w) => lower.includes(w))) return 1;
  return words.every((w) => standsAlone(text, w)) ? 2 : 3;
}

function standsAlone(text: string, word: string): boolean {
  const wordChar = /[\p{L}\p{N}]/u;
  for (let at = text.indexOf(word); at >= 0; at = text.indexOf(word, at + 1)) {
    const before = at === 0 ? '' : text[at - 1]!;
    const after = text[at + word.length] ?? '';
    if (!wordChar.test(before) && !wordChar.test(after)) return true;
  }
  return false;
}

// Palette search: candidates not hidden (and of the category when one is given), all of them in
// catalog order without words, else the matches ranked by how well the name matches.
export function searchTypes(registry: Registry | null | undefined, query: string, category?: string | null): NodeType[] {
  if (!registry) return [];
  const whole = query.toLowerCase().trim();
  const words = wordsIn(query);
  const candidates = registry.types.filter((t) => !t.hidden && (category == null || t.category === category));
  if (words.length === 0) return candidates;
  const scored: { type: NodeType; score: number; at: number }[] = [];
  candidates.forEach((t, at) => {
    const text = [t.name, t.description, categoryLabel(registry, t.category) ?? '', ...t.keywords].join(' ').toLowerCase();
    if (!words.every((w) => text.includes(w))) return;
    scored.push({ type: t, score: matchRank(t.name, text, whole, words), at });
  });
  scored.sort((a, b) => a.score - b.score || a.at - b.at);
  return scored.map((s) => s.type);
}

export interface PipelineMatch {
  name: boolean;
  steps: string[];
}

// Which parts of a pipeline a sidebar search matches: the name, and the labels of matching steps.
export function searchPipeline(
  registry: Registry | null | undefined,
  workflow: Pick<Workflow, 'name' | 'nodes'>,
  query: string,
): PipelineMatch | null {
  if (wordsIn(query).length === 0) return { name: false, steps: [] };
  const name = wordsMatch(workflow.name, query);
  const steps: string[] = [];
  for (const node of workflow.nodes) {
    const type = typeOf(registry, node.typeId);
    const settings = settingsOf(node);
    const texts = Object.values(settings).filter((v): v is string => typeof v === 'string');
    const shown = type ? displayName(registry, type) : '';
    const parts = [shown, type?.name ?? '', type ? stepSummary(type, settings) : '', ...texts];
    if (!wordsMatch(parts.join(' '), query)) continue;
    const title = typeof settings.title === 'string' ? settings.title : '';
    const label = shown || title;
    if (label !== '' && !steps.includes(label)) steps.push(label);
  }
  if (!name && steps.length === 0) return null;
  return { name, steps };
}

// What the accounts pane searches for a provider, in lower case.
export function providerSearchText(
  registry: Registry | null | undefined,
  provider: Pick<ProviderRecord, 'id' | 'name'> & { mail?: { name: string }[] | null },
  accounts: Account[],
): string {
  const parts: string[] = [provider.id, provider.name];
  for (const preset of provider.mail ?? []) parts.push(preset.name);
  const types = registry ? registry.types.filter((t) => providerOf(t) === provider.id) : [];
  for (const c of registry?.categories ?? []) {
    if (c.id === provider.id || types.some((t) => t.category === c.id)) parts.push(c.label);
  }
  const groups: string[] = [];
  for (const t of types) {
    const g = paletteGroup(t);
    if (g && !groups.includes(g.label)) groups.push(g.label);
  }
  parts.push(...groups);
  for (const t of types) parts.push(t.name, ...t.keywords);
  for (const a of accounts) if (a.provider === provider.id) parts.push(a.displayName, a.email);
  return parts.join(' ').toLowerCase();
}

// The type's provider, else its category.
export function providerOf(type: Pick<NodeType, 'provider' | 'category'>): string {
  return type.provider != null && type.provider !== '' ? type.provider : type.category;
}

// ---- Palette groups and sections ----------------------------------------------------------------

export interface PaletteGroup {
  id: string;
  label: string;
  // Name of an icon of the UI's set; none for a group without one.
  icon: string | null;
}

interface GroupRule extends PaletteGroup {
  holds: (typeId: string) => boolean;
}

const startsWithAny =
  (...prefixes: string[]) =>
  (id: string) =>
    prefixes.some((p) => id.startsWith(p));

const groupRules: Record<string, GroupRule[]> = {
  monitoring: [
    { id: 'gcloud', label: 'Google Cloud', icon: 'cloud', holds: startsWithAny('gcloud.', 'google.cloud') },
    { id: 'azure', label: 'Azure', icon: 'cloud', holds: startsWithAny('azure.', 'microsoft.azure') },
    { id: 'aws', label: 'AWS', icon: 'cloud', holds: startsWithAny('aws.') },
  ],
  containers: [
    { id: 'dockerhub', label: 'Docker Hub', icon: 'box', holds: startsWithAny('dockerhub.') },
    { id: 'ghcr', label: 'GitHub Container Registry', icon: 'box', holds: startsWithAny('ghcr.') },
    { id: 'gar', label: 'Google Artifact Registry', icon: 'box', holds: startsWithAny('gar.') },
    { id: 'acr', label: 'Azure Container Registry', icon: 'box', holds: startsWithAny('acr.') },
    { id: 'ecr', label: 'Amazon ECR', icon: 'box', holds: startsWithAny('ecr.') },
    { id: 'oci', label: 'Other registry (OCI)', icon: 'box', holds: startsWithAny('oci.') },
    {
      id: 'deploys',
      label: 'Deployments (Cloud Run, ECS, Container Apps)',
      icon: 'rocket',
      holds: startsWithAny('cloudrun.', 'ecs.', 'aca.'),
    },
  ],
  google: [
    { id: 'gmail', label: 'Gmail', icon: 'mail', holds: startsWithAny('gmail.', 'google.gmail') },
    {
      id: 'drive',
      label: 'Google Drive',
      icon: 'drive',
      holds: (id) =>
        (id.startsWith('drive.') && !id.endsWith('comment_docs') && !id.endsWith('comment_sheets')) ||
        id.startsWith('google.drive'),
    },
    {
      id: 'docs',
      label: 'Google Docs',
      icon: 'doc',
      holds: (id) => id.startsWith('docs.') || id === 'drive.trigger.comment_docs',
    },
    {
      id: 'sheets',
      label: 'Google Sheets',
      icon: 'table',
      holds: (id) => id.startsWith('sheets.') || id === 'drive.trigger.comment_sheets',
    },
    { id: 'calendar', label: 'Google Calendar', icon: 'calendar', holds: startsWithAny('calendar.', 'google.calendar') },
    {
      id: 'account',
      label: 'Google account and sign-in',
      icon: 'google',
      holds: (id) => id === 'google.provider' || id === 'google.account',
    },
  ],
  microsoft: [
    {
      id: 'outlook',
      label: 'Outlook mail',
      icon: 'mail',
      holds: (id) => (id.startsWith('outlook.') && !id.startsWith('outlook.calendar.')) || id.startsWith('microsoft.outlook'),
    },
    {
      id: 'calendar',
      label: 'Outlook calendar',
      icon: 'calendar',
      holds: startsWithAny('outlook.calendar.', 'microsoft.calendar'),
    },
    { id: 'onedrive', label: 'OneDrive', icon: 'drive', holds: startsWithAny('onedrive.', 'microsoft.onedrive') },
    { id: 'todo', label: 'Microsoft To Do', icon: 'task', holds: startsWithAny('todo.', 'microsoft.todo') },
    {
      id: 'account',
      label: 'Microsoft account and sign-in',
      icon: 'microsoft',
      holds: (id) => id === 'microsoft.provider' || id === 'microsoft.account',
    },
  ],
  mail: [
    {
      id: 'imap',
      label: 'Gmail, iCloud, Proton, Zoho and others (app password)',
      icon: 'mail',
      holds: startsWithAny('mail.'),
    },
    { id: 'fastmail', label: 'Fastmail', icon: 'mail', holds: startsWithAny('fastmail.') },
  ],
  local: [
    { id: 'schedule', label: 'Schedules', icon: 'clock', holds: startsWithAny('local.schedule.') },
    { id: 'files', label: 'Files and folders', icon: 'file-plus', holds: startsWithAny('local.file.', 'local.folder.') },
    { id: 'clipboard', label: 'Clipboard', icon: null, holds: startsWithAny('local.clipboard.') },
    {
      id: 'activity',
      label: 'Apps and activity',
      icon: 'window',
      holds: startsWithAny('local.machine.', 'local.app.', 'local.cpu.', 'local.connections.'),
    },
  ],
};

// The palette groups of a category, in order.
export function paletteGroupsOf(category: string): PaletteGroup[] {
  return (groupRules[category] ?? []).map(({ id, label, icon }) => ({ id, label, icon }));
}

// The first group of the type's category that holds it.
export function paletteGroup(type: Pick<NodeType, 'typeId' | 'category'>): PaletteGroup | undefined {
  const rule = (groupRules[type.category] ?? []).find((g) => g.holds(type.typeId));
  return rule ? { id: rule.id, label: rule.label, icon: rule.icon } : undefined;
}

export type PaletteSectionId = 'starts' | 'setup' | 'steps';

export const paletteSections: readonly { id: PaletteSectionId; label: string }[] = [
  { id: 'starts', label: 'Starts the pipeline' },
  { id: 'setup', label: 'Account and setup' },
  { id: 'steps', label: 'Steps' },
];

export function paletteSection(type: Pick<NodeType, 'kind'>): PaletteSectionId {
  if (type.kind === 'trigger') return 'starts';
  if (type.kind === 'provider' || type.kind === 'account' || type.kind === 'service') return 'setup';
  return 'steps';
}

// The types a type suggests after it, in its order, without hidden ones.
export function suggestedNext(registry: Registry | null | undefined, type: NodeType): NodeType[] {
  const out: NodeType[] = [];
  for (const id of type.suggestNext) {
    const t = typeOf(registry, id);
    if (t && !t.hidden) out.push(t);
  }
  return out;
}

// ---- New nodes ----------------------------------------------------------------------------------

export function newNode(type: NodeType, position: Position): WorkflowNode {
  return {
    id: newId(),
    kind: type.kind,
    typeId: type.typeId,
    position: { x: position.x, y: position.y },
    config: isObject(type.defaultConfig) ? deepCopy(type.defaultConfig) : {},
  };
}

export function addNode<W extends Workflow>(workflow: W, type: NodeType, position: Position): { workflow: W; node: WorkflowNode } {
  const node = newNode(type, position);
  return { workflow: { ...workflow, nodes: groupsFirst([...workflow.nodes, node]) }, node };
}

// ---- Data kinds ---------------------------------------------------------------------------------

// Whether data of kind a may go into an input of kind b. Accounts only ever meet accounts.
export function kindsFit(a: DataKind | string, b: DataKind | string): boolean {
  if (a === 'account' || b === 'account') return a === b;
  return a === b || a === 'any' || b === 'any';
}

const kindLabels: Partial<Record<string, string>> = {
  any: 'anything',
  json: 'data',
  calendarEvent: 'calendar event',
  logEntry: 'log entry',
  image: 'container image',
};

export function kindLabel(kind: DataKind | string): string {
  return kindLabels[kind] ?? kind;
}

// ---- Tone ---------------------------------------------------------------------------------------

const messageServices = new Set([
  'telegram.messages',
  'slack.messages',
  'discord.messages',
  'google.gmail',
  'microsoft.outlook',
]);
const messageActions = new Set(['local.notify.desktop', 'local.notify.speak', 'local.notify.sound']);
const messageActionPrefixes = ['slack.action.', 'telegram.action.', 'discord.action.', 'gmail.action.', 'outlook.action.'];

// The class suffix that tints a step: message-toned steps rose, AI-toned actions violet.
export function toneClass(type: Pick<NodeType, 'typeId' | 'kind'> | undefined): '' | ' tone-message' | ' tone-ai' {
  if (!type) return '';
  if (type.kind === 'service' && messageServices.has(type.typeId)) return ' tone-message';
  if (type.kind === 'action') {
    if (type.typeId === typeIds.customScript) return ' tone-ai';
    if (messageActions.has(type.typeId)) return ' tone-message';
    if (messageActionPrefixes.some((p) => type.typeId.startsWith(p))) return ' tone-message';
  }
  return '';
}

// ---- MCP tools ----------------------------------------------------------------------------------

// One palette entry per tool of every trusted MCP server: copies of the MCP tool step made for it.
export function mcpToolTypes(registry: Registry | null | undefined, servers: McpServer[]): NodeType[] {
  const base = typeOf(registry, typeIds.mcpTool);
  if (!base) return [];
  const out: NodeType[] = [];
  for (const server of servers) {
    if (!server.trusted) continue;
    for (const tool of server.tools ?? []) {
      const about = tool.description ?? '';
      out.push({
        ...base,
        name: `${tool.title || tool.name} (${server.name})`,
        description: about !== '' ? cutText(about, 300) : base.description,
        keywords: [...base.keywords, server.name, tool.name],
        defaultConfig: {
          ...deepCopy(base.defaultConfig),
          server: server.id,
          serverName: server.name,
          tool: tool.name,
          toolHash: tool.hash,
          arguments: {},
        },
      });
    }
  }
  return out;
}

// The server and tool that an MCP tool step's settings name (either may be gone).
export function mcpToolOf(servers: McpServer[], config: Settings): { server: McpServer | undefined; tool: McpTool | undefined } {
  const server = servers.find((s) => s.id === config.server);
  const tool = server?.tools?.find((t) => t.name === config.tool);
  return { server, tool };
}

// The pipelines that watch an app, by the app name as the computer view shows it.
export function watchersOf(watched: WatchedApp[], appName: string): WatchedApp[] {
  const name = appName.toLowerCase();
  const seen = new Set<string>();
  const out: WatchedApp[] = [];
  for (const w of watched) {
    if (seen.has(w.pipelineId) || !name.includes(w.app.toLowerCase())) continue;
    seen.add(w.pipelineId);
    out.push(w);
  }
  return out;
}

// ---- Costs and small helpers --------------------------------------------------------------------

export interface PollCostEstimate {
  checksPerDay: number;
  perDay: number;
  // Share of the service's free allowance a day, in percent; null when the service gives none.
  percentOfFree: number | null;
}

export function pollCost(cost: Pick<PollCost, 'perCheck' | 'perFile' | 'freePerDay'>, minutes: number, files = 1): PollCostEstimate {
  const checksPerDay = Math.round(1440 / Math.max(1, minutes));
  const perDay = checksPerDay * cost.perCheck * (cost.perFile ? Math.max(1, files) : 1);
  const percentOfFree = cost.freePerDay > 0 ? (perDay / cost.freePerDay) * 100 : null;
  return { checksPerDay, perDay, percentOfFree };
}

// Whether an HTTP request step makes a GET request to an address.
export function isHttpGet(config: Settings, defaults: Settings): boolean {
  const method = typeof config.method === 'string' ? config.method : defaults.method;
  return typeof method === 'string' && method.toUpperCase() === 'GET' && typeof config.url === 'string' && config.url.trim() !== '';
}

export function fieldsBrief(fields: Pick<OutputField, 'name' | 'kind'>[]): { name: string; kind: OutputField['kind'] }[] {
  return fields.map((f) => ({ name: f.name, kind: f.kind }));
}

export function beforeAt(text: string): string {
  const at = text.indexOf('@');
  return at < 0 ? text : text.slice(0, at);
}
