// The export sheet: what a pipeline file will hold and what it leaves out, the text settings it
// keeps (each can be unticked to go back to its default in the file), and the save.

import { useState } from 'react';
import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { Modal } from '../widgets/Modal';
import { slotLabel, stepsText } from './slots';

export function ExportSheet({ store = pipelinesStore }: { store?: PipelinesViewStore }) {
  const exporting = useStore(store, (s) => s.exporting);
  const providers = useStore(store, (s) => s.providers);
  // Unticked kept values, by "node/key".
  const [unticked, setUnticked] = useState<Set<string>>(() => new Set());
  if (!exporting) return null;
  const { preview, busy, error, savedTo } = exporting;
  const saved = typeof savedTo === 'string';
  const keyOf = (node: string, key: string) => `${node}/${key}`;
  const close = () => {
    setUnticked(new Set());
    store.closeExport();
  };
  return (
    <Modal label="Export pipeline" className="export-sheet" onClose={close}>
      <div className="modal-head">
        <h2>{preview ? `Export “${preview.file.name}”` : 'Export pipeline'}</h2>
        <p>
          A file to keep or share. It never holds keys or tokens. Whoever opens it chooses their own accounts, and every “ask me first” is
          switched back on.
        </p>
      </div>
      <div className="modal-body">
        {!preview && busy && <p className="muted">Preparing…</p>}
        {preview && (
          <>
            <section className="sheet-section export-left-out">
              <h3>Left out</h3>
              <ul>
                {preview.file.slots.map((slot) => (
                  <li key={slot.id}>
                    {slotLabel(slot, providers)} (used by {stepsText(slot.steps)}): chosen when it’s opened
                  </li>
                ))}
                {preview.cleared.map((text, i) => (
                  <li key={`c${i}`}>{text}</li>
                ))}
                <li>Run history, and whether it’s switched on</li>
              </ul>
            </section>
            <section className="sheet-section export-kept">
              <h3>Kept in the file</h3>
              {preview.kept.length === 0 ? (
                <p className="muted">No text settings.</p>
              ) : (
                <>
                  {preview.kept.map((k) => {
                    const id = keyOf(k.node, k.key);
                    const off = unticked.has(id);
                    return (
                      <label key={id} className={off ? 'kept-value unticked' : 'kept-value'}>
                        <input
                          type="checkbox"
                          checked={!off}
                          disabled={busy || saved}
                          onChange={(e) => {
                            const next = new Set(unticked);
                            if (e.target.checked) next.delete(id);
                            else next.add(id);
                            setUnticked(next);
                          }}
                        />
                        <span className="title">
                          {k.step} · {k.title}
                        </span>
                        <span className="value">{k.value}</span>
                      </label>
                    );
                  })}
                  {unticked.size > 0 && (
                    <p className="muted">Unticked values go back to their defaults in the file (your pipeline isn’t changed).</p>
                  )}
                </>
              )}
            </section>
          </>
        )}
        {saved && <p className="ok saved-to">Saved to {savedTo}</p>}
        {error && (
          <p className="error-line" role="alert">
            {error}
          </p>
        )}
      </div>
      <div className="modal-foot">
        <button type="button" onClick={close}>
          {saved ? 'Done' : 'Cancel'}
        </button>
        {!saved && (
          <button
            type="button"
            className="primary"
            disabled={busy || !preview}
            onClick={() => {
              const clear = (preview?.kept ?? []).filter((k) => unticked.has(keyOf(k.node, k.key))).map((k): [string, string] => [k.node, k.key]);
              void store.saveExport(clear);
            }}
          >
            {busy && preview ? 'Saving…' : 'Save…'}
          </button>
        )}
      </div>
    </Modal>
  );
}
