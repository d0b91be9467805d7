// The head of the open pipeline: its name, switch, the History, New window, Export, Run now and
// Delete buttons, and the notes on what keeps it from running.

import type { PipelineItem } from '../model';
import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { Switch } from './PipelineList';
import { PermissionFixes } from './PermissionFixes';

export function PipelineHeader({ w, store = pipelinesStore }: { w: PipelineItem; store?: PipelinesViewStore }) {
  const side = useStore(store, (s) => s.side);
  const confirm = useStore(store, (s) => s.confirmDelete === w.id);
  const error = useStore(store, (s) => s.error);
  const problems = w.problems.filter((p) => p !== w.needsOllama);
  return (
    <header className="pipeline-header">
      <div className="row">
        <input
          className="pipeline-name"
          aria-label="Pipeline name"
          maxLength={120}
          value={w.name}
          spellCheck={false}
          autoCapitalize="off"
          onChange={(e) => {
            const name = e.target.value;
            store.edit(w.id, (x) => ({ ...x, name }), 'name');
          }}
        />
        <Switch on={w.enabled} name={w.name} text onChange={(on) => void store.setEnabled(w.id, on)} />
        <div className="header-buttons">
          <button
            type="button"
            aria-pressed={side === 'history'}
            title="Every run of this pipeline, step by step"
            onClick={() => store.setSide(side === 'history' ? null : 'history')}
          >
            History
          </button>
          <button
            type="button"
            title="Open this pipeline in a window of its own (or drag it out of the list)"
            onClick={() => void store.openInWindow(w.id, window.screenX + 80, window.screenY + 80)}
          >
            New window
          </button>
          <button
            type="button"
            title="Save this pipeline as a file to keep or share. Accounts and keys are left out."
            onClick={() => void store.startExport(w.id)}
          >
            Export…
          </button>
          <button
            type="button"
            title="Run this pipeline once now, even while it's off. A folder watcher uses the newest file in its folder; a clipboard trigger uses what's copied now."
            onClick={() => void store.runNow(w.id)}
          >
            Run now
          </button>
          {confirm ? (
            <>
              <button type="button" className="danger" onClick={() => void store.deletePipeline(w.id)}>
                Delete “{w.name}”
              </button>
              <button type="button" onClick={store.cancelDelete}>
                Cancel
              </button>
            </>
          ) : (
            <button type="button" onClick={() => store.askDelete(w.id)}>
              Delete
            </button>
          )}
        </div>
      </div>
      {error && <p className="error-line" role="alert">{error}</p>}
      {w.needsOllama && <p className="note warn">{w.needsOllama}</p>}
      {w.looped && <p className="note warn">{w.looped}</p>}
      {problems.length > 0 && (
        <p className="note warn">{w.enabled ? `Needs attention: ${problems.join(' ')}` : `To turn it on: ${problems.join(' ')}`}</p>
      )}
      <PermissionFixes w={w} missing={w.missingAccess} store={store} />
    </header>
  );
}
