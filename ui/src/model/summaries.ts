// What a step says about itself: the one-line summary under its name, what a local-AI step does
// and which earlier fields it uses, and the recipient texts of sending steps' approvals.

import { isObject, nodeById, settingsOf, typeOf, upstreamIds } from './graph';
import { fileRecords } from './settings';
import type { JsonObject, NodeType, Registry, Settings, Workflow, WorkflowNode } from './types';

function fileListText(value: unknown): string {
  const names = fileRecords(value).map((r) => (typeof r.name === 'string' && r.name !== '' ? r.name : r.id));
  if (names.length === 0) return 'No files chosen';
  if (names.length > 2) return `${names.slice(0, 2).join(', ')} +${names.length - 2}`;
  return names.join(', ');
}

function placeholderText(type: NodeType, key: string, value: unknown): string {
  if (value === undefined || value === null) return '…';
  if (Array.isArray(value)) return fileListText(value);
  const field = type.configSchema?.properties?.[key];
  if (field && Array.isArray(field.enum) && Array.isArray(field.enumLabels)) {
    const at = field.enum.findIndex((e) => e === value);
    const label = at >= 0 ? field.enumLabels[at] : undefined;
    if (typeof label === 'string') return label;
  }
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

// The one line a step shows under its name.
export function stepSummary(type: NodeType, settings: Settings): string {
  if (type.portLabelKeys.length > 0) {
    const n = type.portLabelKeys.filter(([, key]) => {
      const v = settings[key];
      return typeof v === 'string' && v.trim() !== '';
    }).length;
    return `${n} route${n === 1 ? '' : 's'} and Other`;
  }
  if (type.configSchema?.properties?.sendTo !== undefined && settings.sendTo === 'list') {
    const name = settings.listName;
    return typeof name === 'string' && name.trim() !== '' ? `To the list “${name}”` : 'To an email list';
  }
  if (!type.summary) return '';
  const filled = type.summary.replace(/\{([^{}]+)\}/g, (_, key: string) => placeholderText(type, key, settings[key]));
  // "1 files" reads "1 file"; "11 files" and "0.1 files" are left alone.
  return filled.replace(/(?<![\d.])1 ([A-Za-z]+)s\b/g, '1 $1').trim();
}

// ---- Local-AI steps -----------------------------------------------------------------------------

export interface AiStepOwn {
  does: string;
  adds: string[];
}

const summarizeLengths: Record<string, string> = {
  short: 'in a short paragraph',
  bullets: 'as bullet points',
  progress: 'as a progress update for a task',
};

function routeNames(settings: Settings): string[] {
  const out: string[] = [];
  for (let i = 1; i <= 10; i++) {
    const v = settings[`kind${i}`];
    if (typeof v === 'string' && v.trim() !== '') out.push(v.trim());
  }
  return out;
}

const aiAdds: Record<string, string[]> = {
  'ai.summarize': ['summary'],
  'ai.draft_reply': ['reply'],
  'ai.classify': ['kind'],
  'ai.translate': ['translation'],
  'ai.extract_task': ['title', 'dueDate', 'taskNotes'],
  'ai.extract_event': ['eventTitle', 'eventStart', 'eventEnd', 'eventLocation', 'eventNotes'],
  'ai.ask': ['answer'],
};

function aiDoes(typeId: string, settings: Settings): string | undefined {
  switch (typeId) {
    case 'ai.summarize': {
      const length = typeof settings.length === 'string' ? summarizeLengths[settings.length] : undefined;
      return `summarize what reaches this step ${length ?? 'in one sentence'}`;
    }
    case 'ai.draft_reply': {
      const tone = typeof settings.tone === 'string' && settings.tone.trim() !== '' ? settings.tone : 'friendly';
      return `write a ${tone} reply to the email or comment`;
    }
    case 'ai.classify': {
      const names = routeNames(settings);
      const routes = names.length > 0 ? ` (${names.map((n) => `“${n}”`).join(', ')} or Other)` : '';
      return `decide which topic it's about${routes}, which picks the output it leaves by`;
    }
    case 'ai.translate': {
      const field = typeof settings.field === 'string' ? settings.field.replace(/[{}]/g, '').trim() : '';
      return field !== ''
        ? `translate the {{${field}}} an earlier step added`
        : 'translate the {{summary}} if an earlier step added one, otherwise the email or text';
    }
    case 'ai.extract_task':
      return 'read the email or text and pull out the to-do: its title, due date and notes';
    case 'ai.extract_event':
      return 'read the email, message or text and find the event it mentions: its title, start, end, place and notes';
    case 'ai.ask': {
      const prompt = typeof settings.prompt === 'string' ? settings.prompt.trim() : '';
      if (prompt === '') return 'follow the instruction in its settings';
      const chars = Array.from(prompt);
      const cut = chars.length > 120 ? `${chars.slice(0, 120).join('')}…` : prompt;
      return `follow your instruction: “${cut}”`;
    }
    default:
      return undefined;
  }
}

// What a local-AI step does with its settings, and the fields it adds; nothing for other steps.
export function aiStepOwn(typeId: string, settings: Settings): AiStepOwn | null {
  const does = aiDoes(typeId, settings);
  const adds = aiAdds[typeId];
  return does !== undefined && adds ? { does, adds: [...adds] } : null;
}

export interface AiFieldUse {
  field: string;
  // The title (else the key) of the setting that refers to the field.
  setting: string;
  // The name of the step type that adds it.
  from: string;
}

export interface AiStepExplanation {
  own: AiStepOwn | null;
  uses: AiFieldUse[];
}

function referencedFields(typeId: string, key: string, text: string): string[] {
  if (typeId === 'logic.if') {
    if (key !== 'field') return [];
    const first = text.replace(/[{}]/g, '').trim().split('.')[0] ?? '';
    return first !== '' ? [first] : [];
  }
  const out: string[] = [];
  for (const m of text.matchAll(/\{\{\s*([^}]*?)\s*\}\}/g)) {
    const first = (m[1] ?? '').split(/[.\s|]/)[0] ?? '';
    if (first !== '' && !out.includes(first)) out.push(first);
  }
  return out;
}

// Explains a step in terms of the local AI: what it does itself, and which of its settings use
// fields that an earlier local-AI step adds.
export function aiStepExplanation(
  registry: Registry | null | undefined,
  workflow: Pick<Workflow, 'nodes' | 'edges'>,
  node: WorkflowNode,
): AiStepExplanation | null {
  const settings = settingsOf(node);
  const own = aiStepOwn(node.typeId, settings);
  // Fields added upstream, each with the nearest step that adds it.
  const added = new Map<string, string>();
  for (const id of upstreamIds(workflow, node.id)) {
    const up = nodeById(workflow, id);
    if (!up || up.id === node.id) continue;
    const adds = aiAdds[up.typeId];
    if (!adds) continue;
    const name = typeOf(registry, up.typeId)?.name ?? up.typeId;
    for (const f of adds) if (!added.has(f)) added.set(f, name);
  }
  const props = typeOf(registry, node.typeId)?.configSchema?.properties ?? {};
  const uses: AiFieldUse[] = [];
  for (const [key, value] of Object.entries(settings)) {
    if (typeof value !== 'string') continue;
    for (const field of referencedFields(node.typeId, key, value)) {
      const from = added.get(field);
      if (from === undefined) continue;
      const title = props[key]?.title;
      uses.push({ field, setting: typeof title === 'string' && title !== '' ? title : key, from });
    }
  }
  if (!own && uses.length === 0) return null;
  return { own, uses };
}

// ---- Recipients ---------------------------------------------------------------------------------

export interface Recipient {
  name?: string | null;
  email: string;
}

// One line per recipient, in the form mail programs read back.
export function recipientsText(recipients: Recipient[]): string {
  return recipients
    .map((r) => {
      const name = r.name ?? '';
      if (name === '') return r.email;
      const shown = /[,;]/.test(name) ? `"${name}"` : name;
      return `${shown} <${r.email}>`;
    })
    .join('\n');
}

export interface EmailListData {
  name: string;
  count: number;
  shown: string[];
  more?: number;
}

export function shownRecipients(list: { shown: string[]; more?: number }): string {
  const more = list.more ?? 0;
  return `${list.shown.join(', ')}${more > 0 ? ` and ${more} more` : ''}`;
}

// The email list an approval's data names, when it is one.
export function emailListOf(data: unknown): (EmailListData & JsonObject) | null {
  if (!isObject(data)) return null;
  const list = data.list;
  if (!isObject(list)) return null;
  if (typeof list.name !== 'string' || typeof list.count !== 'number' || !Array.isArray(list.shown)) return null;
  return list as EmailListData & JsonObject;
}
