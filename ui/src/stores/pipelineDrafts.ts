// The pipelines store's actions for pipelines that come from elsewhere and pipelines that leave:
// gallery templates and pipeline files become one pending draft that the user completes and adds,
// and a pipeline is exported to a file through the export sheet.

import { invoke } from '../bridge';
import { typeOf } from '../model';
import type { Graph, JsonObject, PipelineItem, Position, Registry } from '../model';
import { errorText } from './errors';
import { upsert } from './pipelineParts';

export type SlotKind = 'account' | 'webCredential' | 'mcpServer' | 'emailList' | 'setting';

// Something a draft's steps need from this computer, which the user binds when adding it.
export interface DraftSlot {
  id: string;
  kind: SlotKind;
  // The ids of the steps that use it, and how many steps that is.
  nodes: string[];
  steps: number;
  provider?: string;
  origin?: string;
  serverName?: string;
  tools?: string[];
  listName?: string;
  key?: string;
  title?: string;
  placeholder?: string;
  hint?: string;
  optional?: boolean;
  // May be replaced by a desktop notification.
  desktop?: boolean;
}

export interface DraftChoice {
  label: string;
  current: string;
  options: { id: string; label: string; needsOwnClient?: boolean }[];
}

export interface DraftState {
  id: string;
  name: string;
  fromApp?: string;
  graph: (Graph & { layout?: boolean }) | null;
  slots: DraftSlot[];
  choice?: DraftChoice | null;
  notes: string[];
  // The pipeline the draft is added to, or null for a new one.
  into: string | null;
  busy: boolean;
  error: string | null;
  [extra: string]: unknown;
}

// What a slot is bound to when the draft is finished.
export type Binding =
  | { kind: 'value'; id: string }
  | { kind: 'later' }
  | { kind: 'desktop' }
  | { kind: Exclude<SlotKind, 'setting'>; id: string };

export interface KeptSetting {
  node: string;
  key: string;
  step: string;
  title: string;
  value: string;
}

export interface ExportPreview {
  file: { name: string; slots: DraftSlot[]; [extra: string]: unknown };
  cleared: string[];
  kept: KeptSetting[];
}

export interface ExportState {
  workflowId: string;
  busy: boolean;
  preview?: ExportPreview;
  error?: string;
  // The saved file's path; null when the user cancelled the save dialog.
  savedTo?: string | null;
}

export interface DraftsSlice {
  registry: Registry | null;
  workflows: PipelineItem[];
  templates: JsonObject[];
  draft: DraftState | null;
  exporting: ExportState | null;
  error: string | null;
}

// What the drafts actions need of the pipelines store.
export interface DraftsHost {
  get(): DraftsSlice;
  set(update: Partial<DraftsSlice> | ((s: DraftsSlice) => Partial<DraftsSlice>)): void;
  flushAutosave(): Promise<void>;
  forgetHistory(id: string): void;
  selectPipeline(id: string): void;
  selectNode(id: string | null): void;
  setPicker(picker: null): void;
  loadAccounts(): Promise<void>;
  loadMcpServers(): Promise<void>;
}


function withDefaults(answer: Partial<DraftState> & { id: string }, into: string | null): DraftState {
  return {
    ...answer,
    name: answer.name ?? 'Untitled pipeline',
    graph: answer.graph ?? null,
    slots: answer.slots ?? [],
    notes: answer.notes ?? [],
    into,
    busy: false,
    error: null,
  };
}

function opened(host: DraftsHost, answer: Partial<DraftState> & { id: string }, into: string | null): void {
  host.set({ draft: withDefaults(answer, into), error: null });
  host.setPicker(null);
  void host.loadAccounts();
  void host.loadMcpServers();
}

export async function loadTemplates(host: DraftsHost): Promise<void> {
  try {
    host.set({ templates: await invoke<JsonObject[]>('pipelines_templates') });
  } catch (e) {
    host.set({ error: errorText(e) });
  }
}

export async function useTemplate(host: DraftsHost, template: string, into: string | null = null): Promise<void> {
  let answer: DraftState;
  try {
    answer = await invoke<DraftState>('pipelines_template_draft', { template });
  } catch (e) {
    host.set({ error: errorText(e) });
    return;
  }
  opened(host, answer, into);
}

export async function switchTemplate(host: DraftsHost, template: string): Promise<void> {
  const old = host.get().draft;
  if (!old) return;
  let answer: DraftState;
  try {
    answer = await invoke<DraftState>('pipelines_template_draft', { template });
  } catch (e) {
    const now = host.get().draft;
    if (now) host.set({ draft: { ...now, error: errorText(e) } });
    return;
  }
  invoke('pipelines_draft_discard', { draftId: old.id }).catch(() => {});
  host.set({ draft: withDefaults(answer, old.into) });
}

export async function importFile(host: DraftsHost): Promise<void> {
  let answer: DraftState | null;
  try {
    answer = await invoke<DraftState | null>('pipelines_import_open');
  } catch (e) {
    host.set({ error: `Couldn't import: ${errorText(e)}` });
    return;
  }
  // Null: the user cancelled the open dialog.
  if (!answer) return;
  const old = host.get().draft;
  if (old) invoke('pipelines_draft_discard', { draftId: old.id }).catch(() => {});
  opened(host, answer, null);
}

// A pipeline the planner (or an AI) proposes, checked by the back end and opened as a draft with
// its questions; a refusal goes to the error line.
export async function proposeDraft(host: DraftsHost, document: JsonObject, fromApp: string | null): Promise<void> {
  let answer: DraftState;
  try {
    answer = await invoke<DraftState>('pipelines_propose_draft', { document, fromApp });
  } catch (e) {
    host.set({ error: `Couldn't open it as a draft: ${errorText(e)}` });
    return;
  }
  const old = host.get().draft;
  if (old) invoke('pipelines_draft_discard', { draftId: old.id }).catch(() => {});
  opened(host, answer, null);
}

// The step a new pipeline opens on: its first trigger, else its first action.
function firstStep(registry: Registry | null, item: PipelineItem): string | null {
  const kind = (id: string) => typeOf(registry, id)?.kind;
  const trigger = item.nodes.find((n) => kind(n.typeId) === 'trigger');
  const action = item.nodes.find((n) => kind(n.typeId) === 'action');
  return (trigger ?? action)?.id ?? null;
}

export async function finishDraft(host: DraftsHost, bindings: Record<string, Binding>): Promise<void> {
  const draft = host.get().draft;
  if (!draft || draft.busy) return;
  host.set({ draft: { ...draft, busy: true, error: null } });
  let positions: Record<string, Position> | null = null;
  if (draft.graph) {
    positions = {};
    for (const n of draft.graph.nodes) positions[n.id] = n.position;
  }
  let item: PipelineItem;
  try {
    item = await invoke<PipelineItem>('pipelines_draft_finish', { draftId: draft.id, bindings, into: draft.into, positions });
  } catch (e) {
    const now = host.get().draft;
    if (now && now.id === draft.id) host.set({ draft: { ...now, busy: false, error: errorText(e) } });
    return;
  }
  host.set((s) => ({ workflows: upsert(s.workflows, item), draft: null, error: null }));
  host.forgetHistory(item.id);
  host.selectPipeline(item.id);
  const step = firstStep(host.get().registry, item);
  if (step !== null) host.selectNode(step);
}

export function discardDraft(host: DraftsHost): void {
  const draft = host.get().draft;
  if (!draft) return;
  host.set({ draft: null });
  invoke('pipelines_draft_discard', { draftId: draft.id }).catch(() => {});
}

export async function startExport(host: DraftsHost, workflowId: string): Promise<void> {
  await host.flushAutosave();
  host.set({ exporting: { workflowId, busy: true } });
  try {
    const preview = await invoke<ExportPreview>('pipelines_export_preview', { workflowId });
    if (host.get().exporting?.workflowId === workflowId) host.set({ exporting: { workflowId, busy: false, preview } });
  } catch (e) {
    if (host.get().exporting?.workflowId === workflowId) host.set({ exporting: { workflowId, busy: false, error: errorText(e) } });
  }
}

// `clear`: the node and setting key pairs whose values go back to their defaults in the file.
export async function saveExport(host: DraftsHost, clear: [string, string][]): Promise<void> {
  const ex = host.get().exporting;
  if (!ex || !ex.preview || ex.busy) return;
  const { workflowId, preview } = ex;
  host.set({ exporting: { workflowId, preview, busy: true } });
  const still = () => host.get().exporting?.workflowId === workflowId;
  try {
    const savedTo = await invoke<string | null>('pipelines_export_save', { workflowId, clear });
    if (still()) host.set({ exporting: { workflowId, preview, busy: false, savedTo: savedTo ?? null } });
  } catch (e) {
    if (still()) host.set({ exporting: { workflowId, preview, busy: false, error: errorText(e) } });
  }
}

export function closeExport(host: DraftsHost): void {
  host.set({ exporting: null });
}
