import { afterEach, describe, expect, it } from 'vitest';
import { FakeBridge, installBridge } from '../test-support';
import { acceptChange, changesStore, closeAccepted, loadChanges, openChange, undoChange, type ChangeView, type ChangesState } from './pipelineChanges';
import { createStore } from './store';

const view: ChangeView = {
  id: 'c1',
  fromApp: 'Claude',
  stored: { id: 'w1', name: 'Mine', nodes: [], edges: [] },
  changed: {
    pipeline: { id: 'w1', name: 'Mine', nodes: [], edges: [] },
    addedNodes: ['n'],
    removedNodes: [],
    changedNodes: [],
    addedEdges: [],
    removedEdges: [],
  },
  rows: [{ node: 'n', name: 'Desktop notification', what: 'added', lines: [] }],
};

const fresh = () => createStore<ChangesState>({ waiting: [], open: null, accepted: null, busy: false, error: null });

afterEach(() => installBridge(undefined));

describe('proposed changes', () => {
  it('lists only waiting changes, opens one, accepts it and undoes it', async () => {
    const store = fresh();
    let state = 'waiting';
    const bridge = new FakeBridge({
      pipelines_changes: () => [
        { id: 'c1', fromApp: 'Claude', state, stateText: '', pipeline: 'w1' },
        { id: 'c0', fromApp: 'Claude', state: 'stale', stateText: '', pipeline: 'w1' },
      ],
      pipelines_change_open: () => view,
      pipelines_change_accept: () => {
        state = 'accepted';
        return {};
      },
      pipelines_change_undo: () => ({}),
    });
    installBridge(bridge);
    await loadChanges(store);
    expect(store.get().waiting.map((c) => c.id)).toEqual(['c1']);
    await openChange('c1', store);
    expect(store.get().open?.id).toBe('c1');
    await acceptChange(store);
    expect(store.get().open).toBeNull();
    expect(store.get().accepted).toEqual({ id: 'c1', workflowId: 'w1', fromApp: 'Claude' });
    expect(store.get().waiting).toEqual([]);
    await undoChange(store);
    expect(bridge.calls.map((c) => c.command)).toContain('pipelines_change_undo');
    expect(store.get().accepted).toBeNull();
  });

  it('shows the refusal of a stale change and keeps nothing open', async () => {
    const store = fresh();
    const stale = 'This pipeline changed in Talvick after the app read it, so the change no longer fits. Ask the app again.';
    installBridge(
      new FakeBridge({
        pipelines_changes: () => [],
        pipelines_change_open: () => {
          throw stale;
        },
      }),
    );
    await openChange('c1', store);
    expect(store.get().open).toBeNull();
    expect(store.get().error).toBe(stale);
  });

  it('a refused accept stays open with its sentence', async () => {
    const store = fresh();
    installBridge(
      new FakeBridge({
        pipelines_changes: () => [],
        pipelines_change_open: () => view,
        pipelines_change_accept: () => {
          throw 'This pipeline changed since the change was proposed.';
        },
      }),
    );
    await openChange('c1', store);
    await acceptChange(store);
    expect(store.get().open?.id).toBe('c1');
    expect(store.get().error).toBe('This pipeline changed since the change was proposed.');
    closeAccepted(store);
    expect(changesStore.get().accepted).toBeNull();
  });
});
