// The widths of the pipelines editor's side panes, stored for the next start under
// "talvick.panes.v1". The main window's view store will own these; until it does the editor keeps
// them here with the same rules (first width, least width, largest share of the window).

import { pageStorage } from '../startup';
import { createStore, type Store } from '../stores/store';

export type PaneId = 'pipelinesList' | 'ask' | 'nodeSettings';

export const paneSizes: Record<PaneId, { first: number; min: number; share: number }> = {
  pipelinesList: { first: 240, min: 180, share: 0.4 },
  ask: { first: 400, min: 300, share: 0.6 },
  nodeSettings: { first: 320, min: 260, share: 0.6 },
};

const KEY = 'talvick.panes.v1';

export type PaneWidths = Record<PaneId, number>;

function defaults(): PaneWidths {
  return { pipelinesList: paneSizes.pipelinesList.first, ask: paneSizes.ask.first, nodeSettings: paneSizes.nodeSettings.first };
}

export function readPaneWidths(storage: Storage | null): PaneWidths {
  const out = defaults();
  try {
    const raw: unknown = JSON.parse(storage?.getItem(KEY) ?? 'null');
    if (raw && typeof raw === 'object' && !Array.isArray(raw)) {
      for (const id of Object.keys(paneSizes) as PaneId[]) {
        const v = (raw as Record<string, unknown>)[id];
        if (typeof v === 'number' && Number.isFinite(v)) out[id] = Math.max(paneSizes[id].min, v);
      }
    }
  } catch {
    // Unreadable: the defaults.
  }
  return out;
}

export function clampPane(id: PaneId, w: number, windowWidth: number): number {
  const { min, share } = paneSizes[id];
  return Math.round(Math.min(Math.max(min, Math.round(windowWidth * share)), Math.max(min, w)));
}

export interface PaneWidthStore extends Store<PaneWidths> {
  setPaneWidth(id: PaneId, w: number): void;
}

export function createPaneWidths(storage: Storage | null = pageStorage(), windowWidth = () => window.innerWidth): PaneWidthStore {
  const store = createStore<PaneWidths>(readPaneWidths(storage));
  return {
    ...store,
    setPaneWidth(id, w) {
      store.set({ [id]: clampPane(id, w, windowWidth()) } as Partial<PaneWidths>);
      try {
        storage?.setItem(KEY, JSON.stringify(store.get()));
      } catch {
        // Kept for this page only.
      }
    },
  };
}

export const paneWidths = createPaneWidths();
