// A change an AI app suggests to the pipeline being edited, shown in place of its canvas: what it
// adds, removes and changes, the changed graph with each step and connection marked, and Accept,
// Discard and Later; after acceptance, a banner that can undo the whole change.

import type { PipelineItem } from '../model';
import { typeOf } from '../model';
import { PreviewCanvas } from '../pipelines/PreviewCanvas';
import type { AiChangeView as View } from '../stores/aiAppChanges';
import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import './aiapps.css';

type Viewed = View & { busy: boolean; error: string | null };

export function AiChangeView({ w, store = pipelinesStore }: { w: PipelineItem; store?: PipelinesViewStore }) {
  const change = useStore(store, (s) => s.change) as Viewed | null;
  const registry = useStore(store, (s) => s.registry);
  if (!change || change.workflowId !== w.id || !Array.isArray(change.nodes)) return null;
  const count = (state: string) => change.nodes.filter((n) => n.state === state).length;
  const counts = (
    [
      ['added', 'Added'],
      ['removed', 'Removed'],
      ['changed', 'Changed'],
    ] as const
  )
    .filter(([state]) => count(state) > 0)
    .map(([state, label]) => `${label} ${count(state)}`);
  const details = change.nodes.flatMap((n) =>
    (n.details ?? []).map((d) => ({ key: `${n.id}:${d}`, text: `${typeOf(registry, n.typeId)?.name ?? n.typeId}, ${d}` })),
  );
  return (
    <div className="ai-change-view" role="region" aria-label="Suggested changes">
      <div className="change-bar">
        <h3>Suggested changes</h3>
        <p>
          {change.client} suggests changes to “{change.pipeline}”
        </p>
        {(change.lines ?? []).map((line, i) => (
          <p key={`l${i}`} className="change-line">
            {line}
          </p>
        ))}
        {details.map((d) => (
          <p key={d.key} className="change-detail">
            {d.text}
          </p>
        ))}
        {counts.length > 0 && <p className="muted change-counts">{counts.join(' · ')}</p>}
        {change.hasCode && <p>Contains new code written by {change.client}. You see it before switching the pipeline on.</p>}
        <p className="muted">
          Accepting saves it switched off: switch it on again when you're ready. Accounts and picks on the steps it keeps stay as they are.
        </p>
        {change.error && (
          <p className="error-line" role="alert">
            {change.error}
          </p>
        )}
        <div className="plan-buttons">
          <button type="button" className="primary" disabled={change.busy} onClick={() => void store.acceptAiChange()}>
            Accept
          </button>
          <button type="button" disabled={change.busy} onClick={() => store.dismissAiChange()}>
            Discard
          </button>
          <button type="button" disabled={change.busy} onClick={() => store.closeChange(change.id)}>
            Later
          </button>
        </div>
      </div>
      <div className="change-preview" aria-label="The pipeline with the changes">
        <PreviewCanvas graph={{ nodes: change.nodes, edges: change.edges }} store={store} />
      </div>
    </div>
  );
}

export function AiChangedBanner({ w, store = pipelinesStore }: { w: PipelineItem; store?: PipelinesViewStore }) {
  const changed = useStore(store, (s) => s.changed);
  if (!changed || changed.workflowId !== w.id) return null;
  return (
    <div className="changed-banner ai-changed-banner" role="status">
      <span>Changes from {changed.client} saved. The pipeline is switched off; switch it on when you're ready.</span>
      {changed.error && (
        <span className="error-line" role="alert">
          {changed.error}
        </span>
      )}
      <button type="button" disabled={changed.busy} onClick={() => void store.undoAiChange()}>
        Undo
      </button>
      <button type="button" aria-label="Close" title="Close" onClick={() => store.forgetAiChanged()}>
        ×
      </button>
    </div>
  );
}

// Whether the change view stands in for this pipeline's canvas.
export function useAiChangeShown(w: PipelineItem | null, store: PipelinesViewStore = pipelinesStore): boolean {
  return useStore(
    store,
    (s) => w !== null && s.change !== null && s.change.workflowId === w.id && Array.isArray((s.change as { nodes?: unknown }).nodes),
  );
}
