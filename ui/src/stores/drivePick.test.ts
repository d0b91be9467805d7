import { afterEach, describe, expect, it } from 'vitest';
import type { PipelineItem } from '../model';
import { node } from '../model/test-catalog';
import { FakeBridge, installBridge } from '../test-support';
import { joinPickedFiles } from './drivePick';
import { PipelinesViewStore } from './pipelines';

afterEach(() => installBridge(undefined));

const f = (id: string) => ({ id, name: `File ${id}` });

describe('picked Drive files', () => {
  const cases = [
    { name: 'a new pick joins the list', current: [f('a')], picked: [f('b')], max: 25, ids: ['a', 'b'] },
    { name: 'a file picked again is not doubled', current: [f('a'), f('b')], picked: [f('a')], max: 25, ids: ['b', 'a'] },
    { name: 'with a most of one the pick replaces the list', current: [f('a')], picked: [f('b')], max: 1, ids: ['b'] },
    { name: 'only the last most remain', current: [f('a'), f('b')], picked: [f('c'), f('d')], max: 3, ids: ['b', 'c', 'd'] },
    { name: 'entries without an id are dropped', current: [{ name: 'x' }, f('a')], picked: [f('b'), 'c'], max: 25, ids: ['a', 'b'] },
  ];
  it.each(cases)('$name', ({ current, picked, max, ids }) => {
    expect(joinPickedFiles(current, picked, max).map((x) => (x as { id: string }).id)).toEqual(ids);
  });

  function setup(answer: () => unknown) {
    const bridge = new FakeBridge({
      pipelines_pick_drive_files: answer,
      pipelines_cancel_sign_in: () => null,
      pipelines_save: () => ({ problems: [], missingAccess: [], needsOllama: null, nodeAccounts: {}, enabled: false, updatedAt: 2, switchedOffForReview: false }),
    });
    installBridge(bridge);
    const store = new PipelinesViewStore({ label: 'main', pipelineId: null, frame: (r) => r() });
    const w: PipelineItem = {
      id: 'p', name: 'Docs', enabled: false, nodes: [node('c', 'drive.trigger.comment_docs', 0, 0, { config: { files: [f('a')] } })], edges: [],
      createdAt: 1, updatedAt: 1, problems: [], missingAccess: [], needsOllama: null, nodeAccounts: {}, looped: null,
    };
    store.set({ workflows: [w] });
    return { bridge, store };
  }

  it('one edit adds the picked files and the notes follow', async () => {
    const { store, bridge } = setup(() => ({ files: [{ id: 'b', name: 'B', webViewLink: 'https://docs.google.com/document/d/b/edit' }], unreadable: 1, signInSoon: true, picksSinceSignIn: 95 }));
    await store.pickDriveFiles('p', 'c', 'g1', 'application/vnd.google-apps.document', 25);
    expect(bridge.calls[0]?.args).toEqual({ accountId: 'g1', mimeTypes: 'application/vnd.google-apps.document' });
    expect(store.get().workflows[0]!.nodes[0]!.config?.files).toEqual([f('a'), { id: 'b', name: 'B', webViewLink: 'https://docs.google.com/document/d/b/edit' }]);
    expect(store.get().pick).toEqual({
      nodeId: 'c',
      busy: false,
      note: '1 of the chosen files can’t be read with this account’s sign-in, so they weren’t added. Files have been chosen 95 times since this account last signed in. Google keeps only 100 of these; sign it in again soon (Accounts → Sign in again).',
    });
    store.removeDriveFile('p', 'c', 'a');
    expect(store.get().workflows[0]!.nodes[0]!.config?.files).toEqual([{ id: 'b', name: 'B', webViewLink: 'https://docs.google.com/document/d/b/edit' }]);
  });

  it('a cancelled picker closes without a word, another failure stays', async () => {
    const cancelled = setup(() => {
      throw 'sign-in cancelled';
    });
    await cancelled.store.pickDriveFiles('p', 'c', 'g1', '', 25);
    expect(cancelled.store.get().pick).toBeNull();
    const failed = setup(() => {
      throw 'Google refused the picker.';
    });
    await failed.store.pickDriveFiles('p', 'c', 'g1', '', 25);
    expect(failed.store.get().pick).toEqual({ nodeId: 'c', busy: false, error: 'Google refused the picker.' });
    await failed.store.cancelPick();
    expect(failed.store.get().pick).toBeNull();
    expect(failed.bridge.calls.map((c) => c.command)).toContain('pipelines_cancel_sign_in');
  });
});
