// Small pieces the pipelines store's parts share.

import type { PipelineItem, Workflow } from '../model';

export const RUNS_PAGE = 50;

// The `Workflow` part of a list item: what the back end takes as a pipeline.
export function workflowOf(item: Workflow): Workflow {
  return {
    id: item.id,
    name: item.name,
    enabled: item.enabled,
    nodes: item.nodes,
    edges: item.edges,
    createdAt: item.createdAt,
    updatedAt: item.updatedAt,
  };
}

export function without<T>(record: Record<string, T>, key: string): Record<string, T> {
  if (!(key in record)) return record;
  const out = { ...record };
  delete out[key];
  return out;
}

// The list with the item in place of the one with its id, or added at the end.
export function upsert(list: readonly PipelineItem[], item: PipelineItem): PipelineItem[] {
  return list.some((w) => w.id === item.id) ? list.map((w) => (w.id === item.id ? item : w)) : [...list, item];
}
