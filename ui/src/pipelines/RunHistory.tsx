// The run history pane: the pipeline's runs, newest first, each opening into its steps.

import { useEffect, useState } from 'react';
import { formatClock } from '../format';
import { chosenPortName, countsAsFailed, durationText, endedUnfinished, isKeptOut, jsonText, keptOutRunText, nodeById, runDataKeptOut, runStatusLabel, settingsOf, stepStatusLabel, typeOf, waitText } from '../model';
import type { JsonValue, PipelineItem, RunSummary, StepLog } from '../model';
import { showInFolder, writtenFilePath } from '../stores/pipelineRuns';
import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';

function RunAgain({ run, store }: { run: RunSummary; store: PipelinesViewStore }) {
  const [state, setState] = useState<{ busy: boolean; done: boolean; refusal: string | null }>({ busy: false, done: false, refusal: null });
  if (state.done) return <p className="ok">Started again; it’s the newest run.</p>;
  return (
    <>
      <button
        type="button"
        disabled={state.busy}
        onClick={async () => {
          setState({ busy: true, done: false, refusal: null });
          const problem = await store.runAgain(run.id);
          setState({ busy: false, done: problem === null, refusal: problem });
        }}
      >
        {state.busy ? 'Starting…' : 'Run again'}
      </button>
      {state.refusal && <p className="error-line">{state.refusal}</p>}
    </>
  );
}

function RetryCountdown({ at }: { at: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  return <p className="warn">Retrying in {waitText(Math.max(0, Math.ceil((at - now) / 1000)))}</p>;
}

// A written or moved file is one click from its folder, as long as it is still there.
function ShowInFolder({ path }: { path: string }) {
  const [problem, setProblem] = useState<string | null>(null);
  return (
    <>
      <button type="button" title={path} onClick={async () => setProblem(await showInFolder(path))}>
        Show in folder
      </button>
      {problem && <p className="error-line">{problem}</p>}
    </>
  );
}

function StepValue({ value }: { value: JsonValue }) {
  if (isKeptOut(value)) return <p className="muted">Not kept: the system keyring wasn’t available.</p>;
  return <pre className="json">{jsonText(value ?? undefined)}</pre>;
}

function StepRow({ step, runId, w, store }: { step: StepLog; runId: string; w: PipelineItem; store: PipelinesViewStore }) {
  const [open, setOpen] = useState(false);
  const undoable = useStore(store, (s) => s.undoable.find((u) => u.nodeId === step.nodeId));
  const note = useStore(store, (s) => (s.undoNote?.nodeId === step.nodeId ? s.undoNote : null));
  const [undoing, setUndoing] = useState(false);
  const registry = useStore(store, (s) => s.registry);
  const stepNode = nodeById(w, step.nodeId);
  const skipped = step.status === 'skipped';
  const ran = step.finishedAt !== null ? step.finishedAt - step.startedAt : null;
  const written = step.status === 'succeeded' ? writtenFilePath(step.output) : null;
  const chosen = chosenPortName(typeOf(registry, step.typeId), step.port, stepNode ? settingsOf(stepNode) : {});
  return (
    <li className={countsAsFailed(step.status) ? 'run-step bad' : 'run-step'}>
      <button type="button" className="step-head-button" disabled={skipped} aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span className="status">{stepStatusLabel(step.status)}</span> <span className="name">{step.name}</span>
        {chosen !== null && <span> → {chosen}</span>}
        {step.attempts > 1 && <span> {step.attempts} tries</span>}
        {ran !== null && <span className="muted"> {durationText(ran)}</span>}
      </button>
      {step.error && <p className="error-line">{step.error}</p>}
      {undoable && (
        <button
          type="button"
          disabled={undoing}
          onClick={async () => {
            setUndoing(true);
            await store.undoStep(runId, step.nodeId);
            setUndoing(false);
          }}
        >
          {undoing ? 'Undoing…' : `Undo: ${undoable.label}`}
        </button>
      )}
      {note && <p className={note.failed ? 'error-line' : 'ok'}>{note.text}</p>}
      {written && <ShowInFolder path={written} />}
      {step.status === 'running' && step.retryAt != null && <RetryCountdown at={step.retryAt} />}
      {open && (
        <div className="step-details">
          {nodeById(w, step.nodeId) && (
            <button type="button" className="link" onClick={() => store.selectNode(step.nodeId)}>
              Show node settings
            </button>
          )}
          <h5>Input</h5>
          <StepValue value={step.input} />
          <h5>Output</h5>
          <StepValue value={step.output} />
        </div>
      )}
    </li>
  );
}

export function RunHistory({ w, store = pipelinesStore }: { w: PipelineItem; store?: PipelinesViewStore }) {
  const runs = useStore(store, (s) => (s.runsFor === w.id ? s.runs : []));
  const more = useStore(store, (s) => s.runsMore);
  const openRun = useStore(store, (s) => s.openRun);
  const [confirm, setConfirm] = useState(false);
  return (
    <aside className="side-pane run-history" aria-label="Run history">
      <div className="pane-head">
        <h3>Run history</h3>
        <button type="button" aria-label="Close" onClick={() => store.setSide(null)}>
          ×
        </button>
      </div>
      {w.looped && <p className="error-line">{w.looped}</p>}
      {runs.length === 0 ? (
        <p className="muted">No runs yet. Runs appear here when the pipeline’s trigger fires, or after Run now.</p>
      ) : (
        <ul className="runs">
          {runs.map((r) => {
            const isOpen = openRun?.id === r.id;
            const busy = r.status === 'running' || r.status === 'waiting';
            return (
              <li key={r.id} className="run">
                <button type="button" className="run-row" aria-expanded={isOpen} onClick={() => void store.toggleRun(r.id)}>
                  <span className={countsAsFailed(r.status) ? 'dot bad' : 'dot'} aria-hidden="true" />
                  <span className="status">{runStatusLabel(r.status)}</span> <span className="muted">{formatClock(r.startedAt)}</span>
                  {!busy && r.finishedAt !== null && <span className="muted"> {durationText(r.finishedAt - r.startedAt)}</span>}
                  {r.problem && <span className="problem"> {r.problem}</span>}
                </button>
                {endedUnfinished(r.status) && <RunAgain run={r} store={store} />}
                {isOpen && openRun && runDataKeptOut(openRun) && <p className="warn">{keptOutRunText}</p>}
                {isOpen && openRun && (
                  <ol className="run-steps">
                    {openRun.steps.map((s, i) => (
                      <StepRow key={`${s.nodeId}/${i}`} step={s} runId={r.id} w={w} store={store} />
                    ))}
                  </ol>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <div className="pane-foot">
        {more && (
          <button type="button" onClick={() => void store.loadRuns(w.id, true)}>
            Load older runs
          </button>
        )}
        {confirm ? (
          <>
            <button
              type="button"
              className="danger"
              onClick={() => {
                setConfirm(false);
                void store.clearRuns(w.id);
              }}
            >
              Delete all runs
            </button>
            <button type="button" onClick={() => setConfirm(false)}>
              Cancel
            </button>
          </>
        ) : (
          <button type="button" onClick={() => setConfirm(true)}>
            Clear history
          </button>
        )}
      </div>
    </aside>
  );
}
