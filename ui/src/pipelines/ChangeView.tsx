// Changes proposed to the pipeline being edited: a strip that offers each waiting change, the
// change view in place of the canvas (what it adds, removes and changes, with the changed graph
// beside the pipeline as it is), and after acceptance a banner with Undo.

import { useEffect } from 'react';
import type { PipelineItem } from '../model';
import {
  acceptChange,
  changedGraph,
  changesStore,
  closeAccepted,
  dismissChange,
  laterChange,
  loadChanges,
  openChange,
  undoChange,
  type ChangesState,
} from '../stores/pipelineChanges';
import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { type Store, useStore } from '../stores/store';
import { PreviewCanvas } from './PreviewCanvas';

const WHAT: Record<string, string> = { added: 'added', removed: 'removed', changed: 'changed' };

export function ChangesStrip({ w, changes = changesStore }: { w: PipelineItem; changes?: Store<ChangesState> }) {
  const waiting = useStore(changes, (s) => s.waiting);
  const open = useStore(changes, (s) => s.open);
  const error = useStore(changes, (s) => s.error);
  // Changes arrive from outside the window: look again now and then while a pipeline is open.
  useEffect(() => {
    void loadChanges(changes);
    const timer = window.setInterval(() => void loadChanges(changes), 3000);
    return () => window.clearInterval(timer);
  }, [changes, w.id, w.updatedAt]);
  const mine = waiting.filter((c) => c.pipeline === w.id);
  if (open || (mine.length === 0 && !error)) return null;
  return (
    <div className="changes-strip" role="status">
      {mine.map((c) => (
        <span key={c.id}>
          {c.fromApp} suggests changes.{' '}
          <button type="button" onClick={() => void openChange(c.id, changes)}>
            Review changes
          </button>
        </span>
      ))}
      {error && !open && (
        <p className="error-line" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

export function ChangeView({
  w,
  store = pipelinesStore,
  changes = changesStore,
}: {
  w: PipelineItem;
  store?: PipelinesViewStore;
  changes?: Store<ChangesState>;
}) {
  const open = useStore(changes, (s) => s.open);
  const busy = useStore(changes, (s) => s.busy);
  const error = useStore(changes, (s) => s.error);
  if (!open || open.stored.id !== w.id) return null;
  const count = (what: string) => open.rows.filter((r) => r.what === what).length;
  const counts = ['added', 'removed', 'changed']
    .filter((k) => count(k) > 0)
    .map((k) => `${k === 'added' ? 'Added' : k === 'removed' ? 'Removed' : 'Changed'} ${count(k)}`);
  return (
    <div className="change-view" role="region" aria-label="Suggested changes">
      <div className="change-bar">
        <h3>Suggested changes</h3>
        <p>
          {open.fromApp} suggests changes to “{open.stored.name}”
        </p>
        {open.rows.map((r) => (
          <p key={`${r.what}-${r.node}`} className={`change-row ${r.what}`}>
            {r.name}, {WHAT[r.what]}
            {r.lines.length > 0 ? `: ${r.lines.join('; ')}` : ''}
          </p>
        ))}
        {counts.length > 0 && <p className="muted">{counts.join(' · ')}</p>}
        <p className="muted">
          Accepting saves it switched off: switch it on again when you're ready. Accounts and picks on the steps it keeps stay as they are.
        </p>
        {error && (
          <p className="error-line" role="alert">
            {error}
          </p>
        )}
        <div className="plan-buttons">
          <button type="button" className="primary" disabled={busy} onClick={() => void acceptChange(changes).then(store.reloadSoon)}>
            Accept
          </button>
          <button type="button" disabled={busy} onClick={() => void dismissChange(changes)}>
            Discard
          </button>
          <button type="button" disabled={busy} onClick={() => laterChange(changes)}>
            Later
          </button>
        </div>
      </div>
      <div className="change-previews">
        <div className="change-preview" aria-label="The pipeline as it is">
          <PreviewCanvas graph={open.stored} store={store} />
        </div>
        <div className="change-preview" aria-label="The pipeline with the changes">
          <PreviewCanvas graph={changedGraph(open)} store={store} />
        </div>
      </div>
    </div>
  );
}

export function ChangedBanner({
  w,
  store = pipelinesStore,
  changes = changesStore,
}: {
  w: PipelineItem;
  store?: PipelinesViewStore;
  changes?: Store<ChangesState>;
}) {
  const accepted = useStore(changes, (s) => s.accepted);
  const busy = useStore(changes, (s) => s.busy);
  const error = useStore(changes, (s) => s.error);
  if (!accepted || accepted.workflowId !== w.id) return null;
  return (
    <div className="changed-banner" role="status">
      <span>Changes from {accepted.fromApp} saved. The pipeline is switched off; switch it on when you're ready.</span>
      {error && (
        <span className="error-line" role="alert">
          {error}
        </span>
      )}
      <button type="button" disabled={busy} onClick={() => void undoChange(changes).then(store.reloadSoon)}>
        Undo
      </button>
      <button type="button" aria-label="Close" title="Close" onClick={() => closeAccepted(changes)}>
        ×
      </button>
    </div>
  );
}
