// The pipelines store's actions for what AI apps suggest: a suggested pipeline opens as the one
// pending draft; a suggested change to a stored pipeline is viewed in place of its canvas,
// accepted (saved switched off, with one undo step in the editor and an Undo that takes the
// whole change back at the back end), dismissed, or closed for later.

import { invoke } from '../bridge';
import { layoutIfAsked } from '../canvas/geometry';
import type { Graph, PipelineItem, Registry } from '../model';
import { errorText } from './errors';
import { upsert } from './pipelineParts';
import type { DraftState } from './pipelineDrafts';

export type ChangeNodeState = 'added' | 'changed' | 'same' | 'removed';

// What `ai_apps_open_change` answers.
export interface AiChangeView {
  id: string;
  client: string;
  workflowId: string;
  pipeline: string;
  nodes: (Graph['nodes'][number] & { state: ChangeNodeState; changed: string[]; details: string[] })[];
  edges: (Graph['edges'][number] & { state: 'added' | 'same' | 'removed' })[];
  lines: string[];
  hasCode: boolean;
}

export interface AiSnapshot {
  name: string;
  nodes: PipelineItem['nodes'];
  edges: PipelineItem['edges'];
}

export interface AiChangesSlice {
  registry: Registry | null;
  workflows: PipelineItem[];
  draft: DraftState | null;
  change: ({ busy: boolean; error: string | null } & Partial<AiChangeView> & { id: string; workflowId: string; client: string }) | null;
  changed: { id: string; workflowId: string; client: string; before: AiSnapshot; busy: boolean; error: string | null } | null;
  error: string | null;
}

// What the actions need of the pipelines store.
export interface AiChangesHost {
  get(): AiChangesSlice;
  set(update: Partial<AiChangesSlice> | ((s: AiChangesSlice) => Partial<AiChangesSlice>)): void;
  load(): Promise<void>;
  showPipelines(): void;
  flushAutosave(): Promise<void>;
  selectPipeline(id: string): void;
  setPicker(picker: null): void;
  loadAccounts(): Promise<void>;
  loadMcpServers(): Promise<void>;
  // Records before → after as one step of the pipeline's undo history.
  recordStep(id: string, before: AiSnapshot, after: AiSnapshot): void;
  forgetHistory(id: string): void;
  refreshWatched(): Promise<void>;
}

const snapshot = (w: AiSnapshot): AiSnapshot => ({ name: w.name, nodes: w.nodes, edges: w.edges });

export async function openProposal(host: AiChangesHost, id: string): Promise<string | null> {
  let answer: DraftState;
  try {
    answer = await invoke<DraftState>('ai_apps_open_proposal', { id });
  } catch (e) {
    return errorText(e);
  }
  await host.load();
  const registry = host.get().registry;
  const graph = answer.graph && registry ? layoutIfAsked(answer.graph, registry) : (answer.graph ?? null);
  host.showPipelines();
  const old = host.get().draft;
  if (old && old.id !== answer.id) invoke('pipelines_draft_discard', { draftId: old.id }).catch(() => {});
  host.set({
    draft: {
      ...answer,
      name: answer.name ?? 'Untitled pipeline',
      graph,
      slots: answer.slots ?? [],
      notes: answer.notes ?? [],
      into: null,
      busy: false,
      error: null,
    },
    error: null,
  });
  host.setPicker(null);
  void host.loadAccounts();
  void host.loadMcpServers();
  return null;
}

export async function openChange(host: AiChangesHost, id: string): Promise<string | null> {
  await host.flushAutosave();
  let view: AiChangeView;
  try {
    view = await invoke<AiChangeView>('ai_apps_open_change', { id });
  } catch (e) {
    return errorText(e);
  }
  await host.load();
  host.showPipelines();
  const previous = host.get().change;
  if (previous && previous.id !== view.id) invoke('ai_apps_close_change', { id: previous.id }).catch(() => {});
  // Selecting the pipeline first, so that it does not close the change it is about to show.
  host.set({ change: null });
  host.selectPipeline(view.workflowId);
  host.set({ change: { ...view, busy: false, error: null }, changed: null, error: null });
  host.setPicker(null);
  return null;
}

export async function acceptChange(host: AiChangesHost): Promise<void> {
  const change = host.get().change;
  if (!change || change.busy) return;
  host.set({ change: { ...change, busy: true, error: null } });
  await host.flushAutosave();
  const before = host.get().workflows.find((w) => w.id === change.workflowId);
  let item: PipelineItem;
  try {
    item = await invoke<PipelineItem>('ai_apps_accept_change', { id: change.id });
  } catch (e) {
    const now = host.get().change;
    if (now && now.id === change.id) host.set({ change: { ...now, busy: false, error: errorText(e) } });
    return;
  }
  host.set((s) => ({ workflows: upsert(s.workflows, item) }));
  if (before) host.recordStep(item.id, snapshot(before), snapshot(item));
  host.set({
    change: null,
    changed: before
      ? { id: change.id, workflowId: change.workflowId, client: change.client, before: snapshot(before), busy: false, error: null }
      : null,
  });
  void host.refreshWatched();
}

export function dismissChange(host: AiChangesHost): void {
  const change = host.get().change;
  if (!change) return;
  host.set({ change: null });
  invoke('ai_apps_dismiss_proposal', { id: change.id }).catch(() => {});
}

export async function undoChange(host: AiChangesHost): Promise<void> {
  const changed = host.get().changed;
  if (!changed || changed.busy) return;
  host.set({ changed: { ...changed, busy: true, error: null } });
  let item: PipelineItem;
  try {
    item = await invoke<PipelineItem>('ai_apps_undo_change', { id: changed.id });
  } catch (e) {
    const now = host.get().changed;
    if (now && now.id === changed.id) host.set({ changed: { ...now, busy: false, error: errorText(e) } });
    return;
  }
  host.set((s) => ({ workflows: upsert(s.workflows, item), changed: null }));
  host.forgetHistory(item.id);
}
