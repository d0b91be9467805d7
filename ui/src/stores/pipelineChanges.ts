// Changes proposed to a stored pipeline: the waiting ones of each pipeline, the one being looked
// at (the pipeline as it is beside the change applied to a fresh copy), and the last accepted one
// until the user closes its banner or undoes it. The back end applies a change only while the
// stored pipeline is still the one it was made against; its refusals show as they come.

import { invoke } from '../bridge';
import type { Graph } from '../model';
import { errorText } from './errors';
import { createStore } from './store';

export interface WaitingChange {
  id: string;
  fromApp: string;
  state: string;
  stateText: string;
  pipeline: string;
}

export interface ChangeRow {
  node: string;
  name: string;
  what: 'added' | 'removed' | 'changed';
  lines: string[];
}

export interface ChangeView {
  id: string;
  fromApp: string;
  stored: Graph & { id: string; name: string };
  changed: {
    pipeline: Graph & { id: string; name: string };
    addedNodes: string[];
    removedNodes: string[];
    changedNodes: { id: string; changes: string[] }[];
    addedEdges: string[];
    removedEdges: string[];
  };
  rows: ChangeRow[];
}

export interface ChangesState {
  waiting: WaitingChange[];
  open: ChangeView | null;
  accepted: { id: string; workflowId: string; fromApp: string } | null;
  busy: boolean;
  error: string | null;
}

export const changesStore = createStore<ChangesState>({ waiting: [], open: null, accepted: null, busy: false, error: null });

export async function loadChanges(store = changesStore): Promise<void> {
  try {
    const all = await invoke<WaitingChange[]>('pipelines_changes');
    store.set({ waiting: all.filter((c) => c.state === 'waiting') });
  } catch {
    // The list only offers what can be opened; a failure offers nothing.
  }
}

export async function openChange(id: string, store = changesStore): Promise<void> {
  store.set({ busy: true, error: null });
  try {
    const view = await invoke<ChangeView>('pipelines_change_open', { id });
    store.set({ open: view, busy: false });
  } catch (e) {
    store.set({ open: null, busy: false, error: errorText(e) });
    await loadChanges(store);
  }
}

export async function acceptChange(store = changesStore): Promise<void> {
  const open = store.get().open;
  if (!open || store.get().busy) return;
  store.set({ busy: true, error: null });
  try {
    await invoke('pipelines_change_accept', { id: open.id });
    store.set({ open: null, busy: false, accepted: { id: open.id, workflowId: open.stored.id, fromApp: open.fromApp } });
  } catch (e) {
    store.set({ busy: false, error: errorText(e) });
  }
  await loadChanges(store);
}

export async function dismissChange(store = changesStore): Promise<void> {
  const open = store.get().open;
  if (!open) return;
  store.set({ open: null, error: null });
  await invoke('pipelines_change_dismiss', { id: open.id }).catch(() => {});
  await loadChanges(store);
}

// Closes the view; the change stays waiting.
export function laterChange(store = changesStore): void {
  store.set({ open: null, error: null });
}

export async function undoChange(store = changesStore): Promise<void> {
  const accepted = store.get().accepted;
  if (!accepted || store.get().busy) return;
  store.set({ busy: true, error: null });
  try {
    await invoke('pipelines_change_undo', { id: accepted.id });
    store.set({ accepted: null, busy: false });
  } catch (e) {
    store.set({ busy: false, error: errorText(e) });
  }
}

export function closeAccepted(store = changesStore): void {
  store.set({ accepted: null, error: null });
}

// The changed copy with each node and link classed by what the change does to it.
export function changedGraph(view: ChangeView): Graph {
  const state = (id: string): string | undefined => {
    if (view.changed.addedNodes.includes(id)) return 'added';
    if (view.changed.changedNodes.some((c) => c.id === id)) return 'changed';
    return undefined;
  };
  return {
    nodes: view.changed.pipeline.nodes.map((n) => ({ ...n, state: state(n.id) })),
    edges: view.changed.pipeline.edges.map((e) => ({ ...e, state: view.changed.addedEdges.includes(e.id) ? 'added' : undefined })),
  };
}
