// The head of the open pipeline: its name, switch, the History, New window, Export, Run now and
// Delete buttons, and the notes on what keeps it from running.

import { useLayoutEffect, useRef, useState } from 'react';
import { settingsOf } from '../model';
import type { PipelineItem } from '../model';
import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { Switch } from './PipelineList';
import { PermissionFixes } from './PermissionFixes';

export const NAME_MAX = 120;

// A name longer than the limit (a paste, usually) is cut after its last whole word that fits, not
// mid-word; `cut` says that something was left off.
export function fitName(name: string): { name: string; cut: boolean } {
  const chars = Array.from(name);
  if (chars.length <= NAME_MAX) return { name, cut: false };
  const head = chars.slice(0, NAME_MAX + 1).join('');
  const space = head.search(/\s\S*$/);
  const kept = space > 0 ? head.slice(0, space) : chars.slice(0, NAME_MAX).join('');
  return { name: kept.trimEnd(), cut: true };
}

// The folders the pipeline's folder watchers are set to but that don't exist (a template's
// ~/Downloads on a home without one): each is one click from being made.
export function missingWatchedFolders(w: PipelineItem): { nodeId: string; folder: string }[] {
  const out: { nodeId: string; folder: string }[] = [];
  for (const node of w.nodes) {
    if (node.typeId !== 'local.folder.watch') continue;
    const folder = settingsOf(node).folder;
    if (typeof folder !== 'string' || folder.trim() === '') continue;
    if (w.problems.some((p) => p.includes(`${folder} isn't a folder on this computer`))) out.push({ nodeId: node.id, folder });
  }
  return out;
}

function MakeFolders({ w, store }: { w: PipelineItem; store: PipelinesViewStore }) {
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const missing = missingWatchedFolders(w);
  if (missing.length === 0) return null;
  return (
    <div className="row make-folders">
      {missing.map((m) => (
        <button
          key={m.nodeId}
          type="button"
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            setProblem(await store.makeFolder(w.id, m.nodeId));
            setBusy(false);
          }}
        >
          Create {m.folder}
        </button>
      ))}
      {problem && <p className="error-line">{problem}</p>}
    </div>
  );
}

// The notes come and go as settings are typed; were the canvas and the settings pane below to
// move each time, a click would land on another control. So the notes keep the tallest height
// they had for this pipeline.
function useHeldHeight(key: string) {
  const ref = useRef<HTMLDivElement>(null);
  const held = useRef({ key, height: 0 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (held.current.key !== key) held.current = { key, height: 0 };
    el.style.minHeight = '';
    held.current.height = Math.max(held.current.height, el.offsetHeight);
    el.style.minHeight = held.current.height > 0 ? `${held.current.height}px` : '';
  });
  return ref;
}

export function PipelineHeader({ w, store = pipelinesStore }: { w: PipelineItem; store?: PipelinesViewStore }) {
  const side = useStore(store, (s) => s.side);
  const confirm = useStore(store, (s) => s.confirmDelete === w.id);
  const error = useStore(store, (s) => s.error);
  const problems = w.problems.filter((p) => p !== w.needsOllama);
  // A refusal of Run now names the problems the note below already shows: said once, there.
  const restates = error !== null && problems.length > 0 && (error === w.problems.join(' ') || error === problems.join(' '));
  const [cut, setCut] = useState(false);
  const notes = useHeldHeight(w.id);
  return (
    <header className="pipeline-header">
      <div className="row">
        <input
          className="pipeline-name"
          aria-label="Pipeline name"
          value={w.name}
          spellCheck={false}
          autoCapitalize="off"
          onChange={(e) => {
            // Typing past a full name adds nothing; a longer paste keeps its whole words.
            const full = Array.from(w.name).length >= NAME_MAX && Array.from(e.target.value).length > NAME_MAX;
            const fitted = full ? { name: w.name, cut: true } : fitName(e.target.value);
            setCut(fitted.cut);
            const name = fitted.name;
            store.edit(w.id, (x) => ({ ...x, name }), 'name');
          }}
          onBlur={() => setCut(false)}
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
      <div className="header-notes" ref={notes}>
        {cut && <p className="note">A name holds up to {NAME_MAX} characters; a longer one ends at the last whole word that fits.</p>}
        {error && !restates && <p className="error-line" role="alert">{error}</p>}
        {w.needsOllama && <p className="note warn">{w.needsOllama}</p>}
        {w.looped && <p className="note warn">{w.looped}</p>}
        {problems.length > 0 && (
          <p className={restates ? 'note warn repeated' : 'note warn'} role={restates ? 'alert' : undefined}>
            {w.enabled ? `Needs attention: ${problems.join(' ')}` : `To turn it on: ${problems.join(' ')}`}
          </p>
        )}
        <MakeFolders w={w} store={store} />
        <PermissionFixes w={w} missing={w.missingAccess} store={store} />
      </div>
    </header>
  );
}
