import { describe, expect, it } from 'vitest';
import { MainViewStore, readMainView, storageKeys } from './mainView';

function memory(entries: Record<string, string> = {}): Storage {
  const data = new Map(Object.entries(entries));
  return {
    get length() {
      return data.size;
    },
    clear: () => data.clear(),
    getItem: (k) => data.get(k) ?? null,
    key: (i) => [...data.keys()][i] ?? null,
    removeItem: (k) => void data.delete(k),
    setItem: (k, v) => void data.set(k, v),
  };
}

describe('main window view store', () => {
  it('starts on Pipelines unless This computer was chosen, and keeps the choice', () => {
    expect(readMainView(memory()).view).toBe('pipelines');
    expect(readMainView(memory({ [storageKeys.view]: '{"view":"processes"}' })).view).toBe('processes');
    expect(readMainView(memory({ [storageKeys.view]: '{"view":"other"}' })).view).toBe('pipelines');
    const storage = memory();
    new MainViewStore(storage).setView('processes');
    expect(new MainViewStore(storage).get().view).toBe('processes');
  });

  it('reads bad entries as their defaults', () => {
    const s = readMainView(
      memory({
        [storageKeys.pinned]: '["a", 3, "b"]',
        [storageKeys.placed]: '["not", "an", "object"]',
        [storageKeys.panel]: '{"width": "wide", "filters": {"cpu": false, "disk": "no"}}',
        [storageKeys.paused]: 'not json',
      }),
    );
    expect(s.pinned).toEqual(['a', 'b']);
    expect(s.placed).toEqual({});
    expect(s.panelWidth).toBe(380);
    expect(s.panelFilters).toEqual({ cpu: false, memory: true, disk: true, network: true });
    expect(s.paused).toBe(false);
  });

  it('clamps the panel width to the window and forgets placed ids with what is under them', () => {
    const store = new MainViewStore(memory(), () => 1000);
    store.setPanelWidth(900);
    expect(store.get().panelWidth).toBe(700);
    store.setPanelWidth(100);
    expect(store.get().panelWidth).toBe(300);
    store.markPlaced({ 'app:code': 1, 'app:code/pid:3': 2, 'app:codex': 3 });
    store.forgetPlaced('app:code');
    expect(store.get().placed).toEqual({ 'app:codex': 3 });
  });

  it('moves a pinned id to the end when pinned again', () => {
    const store = new MainViewStore(memory());
    store.setPinned('a', true);
    store.setPinned('b', true);
    store.setPinned('a', true);
    expect(store.get().pinned).toEqual(['b', 'a']);
    store.setPinned('b', false);
    expect(store.get().pinned).toEqual(['a']);
  });
});
