// The main window's view choices: which of the two views shows, whether the computer views are
// frozen or paused, the detail panel's width and filters, the graph nodes pinned or placed, and
// which account sections are open. What must survive a restart is kept in the page's local
// storage; reading it never fails outward (a bad entry gives the default) and writing ignores
// failures. The pipelines editor's pane widths keep their own store (widgets/paneWidths.ts).

import { pageStorage } from '../startup';
import { createStore, type Store } from './store';

export type MainView = 'pipelines' | 'processes';
export type ProcessesMode = 'tree' | 'list';
export type PanelFilter = 'cpu' | 'memory' | 'disk' | 'network';

export interface MainViewState {
  frozen: boolean;
  paused: boolean;
  view: MainView;
  processesMode: ProcessesMode;
  selectedNodeId: string | null;
  pinned: string[];
  panelWidth: number;
  panelFilters: Record<PanelFilter, boolean>;
  placed: Record<string, unknown>;
  accountSections: Record<string, boolean>;
}

export const storageKeys = {
  paused: 'talvick.processesPaused.v1',
  view: 'talvick.view.v1',
  pinned: 'talvick.pinned.v1',
  panel: 'talvick.panel.v1',
  placed: 'talvick.placed.v1',
  accountSections: 'talvick.accountSections.v1',
} as const;

const FIRST_PANEL = 380;
const LEAST_PANEL = 300;

function read(storage: Storage | null, key: string): unknown {
  try {
    return JSON.parse(storage?.getItem(key) ?? 'null');
  } catch {
    return null;
  }
}

function objectOf(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

export function readMainView(storage: Storage | null): MainViewState {
  const panel = objectOf(read(storage, storageKeys.panel));
  const filters = objectOf(panel.filters);
  const pinned = read(storage, storageKeys.pinned);
  const sections = objectOf(read(storage, storageKeys.accountSections));
  const panelFilters = { cpu: true, memory: true, disk: true, network: true };
  for (const k of Object.keys(panelFilters) as PanelFilter[]) if (typeof filters[k] === 'boolean') panelFilters[k] = filters[k] as boolean;
  return {
    frozen: false,
    paused: objectOf(read(storage, storageKeys.paused)).paused === true,
    view: objectOf(read(storage, storageKeys.view)).view === 'processes' ? 'processes' : 'pipelines',
    processesMode: 'tree',
    selectedNodeId: null,
    pinned: Array.isArray(pinned) ? pinned.filter((x): x is string => typeof x === 'string') : [],
    panelWidth: typeof panel.width === 'number' && Number.isFinite(panel.width) ? panel.width : FIRST_PANEL,
    panelFilters,
    placed: objectOf(read(storage, storageKeys.placed)),
    accountSections: Object.fromEntries(Object.entries(sections).filter(([, v]) => typeof v === 'boolean')) as Record<string, boolean>,
  };
}

export class MainViewStore implements Store<MainViewState> {
  private readonly record: Store<MainViewState>;

  constructor(
    private readonly storage: Storage | null = pageStorage(),
    private readonly windowWidth: () => number = () => window.innerWidth,
  ) {
    this.record = createStore(readMainView(storage));
  }

  get = (): MainViewState => this.record.get();
  set = (update: Parameters<Store<MainViewState>['set']>[0]): void => this.record.set(update);
  subscribe = (listener: Parameters<Store<MainViewState>['subscribe']>[0]): (() => void) => this.record.subscribe(listener);

  private keep(key: string, value: unknown): void {
    try {
      this.storage?.setItem(key, JSON.stringify(value));
    } catch {
      // Kept for this page only.
    }
  }

  private keepPanel(): void {
    const s = this.get();
    this.keep(storageKeys.panel, { width: s.panelWidth, filters: s.panelFilters });
  }

  setFrozen = (on: boolean): void => this.set({ frozen: on });

  setPaused = (on: boolean): void => {
    this.set({ paused: on });
    this.keep(storageKeys.paused, { paused: on });
  };

  setView = (view: MainView): void => {
    this.set({ view });
    this.keep(storageKeys.view, { view });
  };

  setProcessesMode = (mode: ProcessesMode): void => this.set({ processesMode: mode });

  select = (id: string | null): void => this.set({ selectedNodeId: id });

  setPinned = (id: string, on: boolean): void => {
    const pinned = this.get().pinned.filter((x) => x !== id);
    if (on) pinned.push(id);
    this.set({ pinned });
    this.keep(storageKeys.pinned, pinned);
  };

  setPanelWidth = (w: number): void => {
    const most = Math.max(LEAST_PANEL, Math.round(this.windowWidth() * 0.7));
    this.set({ panelWidth: Math.round(Math.min(most, Math.max(LEAST_PANEL, w))) });
    this.keepPanel();
  };

  setPanelFilter = (key: PanelFilter, on: boolean): void => {
    this.set((s) => ({ panelFilters: { ...s.panelFilters, [key]: on } }));
    this.keepPanel();
  };

  markPlaced = (entries: Record<string, unknown>): void => {
    this.set((s) => ({ placed: { ...s.placed, ...entries } }));
    this.keep(storageKeys.placed, this.get().placed);
  };

  // Forgets the ids and everything under them ("{id}/…"), not ids that merely begin alike; a
  // selection among them goes too.
  forgetPlaced = (ids: string | string[]): void => {
    const gone = Array.isArray(ids) ? ids : [ids];
    const under = (key: string) => gone.some((id) => key === id || key.startsWith(`${id}/`));
    this.set((s) => ({
      placed: Object.fromEntries(Object.entries(s.placed).filter(([k]) => !under(k))),
      ...(s.selectedNodeId !== null && under(s.selectedNodeId) ? { selectedNodeId: null } : {}),
    }));
    this.keep(storageKeys.placed, this.get().placed);
  };

  clearPlaced = (): void => {
    this.set({ placed: {} });
    this.keep(storageKeys.placed, {});
  };

  setAccountSection = (key: string, open: boolean): void => {
    this.set((s) => ({ accountSections: { ...s.accountSections, [key]: open } }));
    this.keep(storageKeys.accountSections, this.get().accountSections);
  };
}

// The main window's one store.
export const mainViewStore = new MainViewStore();
