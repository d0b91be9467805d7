// The top bar's "Work Queue" button and its popover: what the local AI is working on, what waits
// for it, moving a waiting run up or down, and cancelling a run after a confirmation that says
// what won't happen.

import { useEffect, useLayoutEffect, useRef } from 'react';
import { useStore } from '../stores/store';
import { cancelExplanation, canMove, workQueueStore, type QueueRun, type QueueStep } from './workQueue';
import './workQueue.css';

function sameDay(a: Date, b: Date) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// A 24-hour clock for today, else the full date and time.
export function startedText(ms: number, now: number = Date.now()): string {
  const d = new Date(ms);
  const clock: Intl.DateTimeFormatOptions = { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' };
  if (sameDay(d, new Date(now))) return d.toLocaleTimeString(undefined, clock);
  return d.toLocaleString(undefined, { year: 'numeric', month: 'short', day: 'numeric', ...clock });
}

function Mark({ state }: { state: string }) {
  if (state === 'working') return <span className="wq-mark wq-spinner" role="img" aria-label="working" />;
  if (state === 'done')
    return (
      <span className="wq-mark" role="img" aria-label="done">
        ✓
      </span>
    );
  return <span className="wq-mark wq-dot">·</span>;
}

function Steps({ steps }: { steps: QueueStep[] }) {
  const working = steps.findIndex((s) => s.state === 'working');
  return (
    <ul className="wq-steps">
      {steps.map((s, i) => (
        <li key={`${i}-${s.name}`} className={`wq-step wq-step-${s.state}`}>
          <Mark state={s.state} />
          <span className="wq-step-name">{s.name}</span>
          {s.state === 'working' && <span className="wq-step-note"> working…</span>}
          {working >= 0 && i === working + 1 && s.state === 'next' && <span className="wq-step-note"> next</span>}
        </li>
      ))}
    </ul>
  );
}

function RunBlock({ run, index, runs, panel }: { run: QueueRun; index: number; runs: QueueRun[]; panel: React.RefObject<HTMLDivElement | null> }) {
  const confirming = useStore(workQueueStore.store, (s) => s.confirming === run.runId);
  const keep = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (confirming) keep.current?.focus();
  }, [confirming]);
  const back = () => panel.current?.focus();
  if (confirming) {
    return (
      <div className="wq-run wq-confirm" role="alertdialog" aria-label={`Cancel ${run.pipeline}`}>
        <p className="wq-confirm-question">Cancel this run of {run.pipeline}?</p>
        <p className="wq-confirm-text">{cancelExplanation(run)}</p>
        <div className="wq-confirm-buttons">
          <button
            type="button"
            ref={keep}
            onClick={() => {
              workQueueStore.confirm(null);
              back();
            }}
          >
            Keep it
          </button>
          <button
            type="button"
            className="danger"
            onClick={() => {
              workQueueStore.cancel(run.runId);
              back();
            }}
          >
            Cancel this run
          </button>
        </div>
      </div>
    );
  }
  const movable = !run.working && !run.holding;
  return (
    <div className={`wq-run${run.working ? ' wq-run-working' : ' wq-run-waiting'}`} data-run={run.runId}>
      <div className="wq-run-head">
        <span className="wq-run-title">{run.working ? `Working on ${run.pipeline}` : `${run.pipeline} Waiting`}</span>
        {movable && (
          <span className="wq-moves">
            <button type="button" aria-label={`Move ${run.pipeline} up`} disabled={!canMove(runs, index, true)} onClick={() => workQueueStore.move(run.runId, true)}>
              ↑
            </button>
            <button type="button" aria-label={`Move ${run.pipeline} down`} disabled={!canMove(runs, index, false)} onClick={() => workQueueStore.move(run.runId, false)}>
              ↓
            </button>
          </span>
        )}
        <button type="button" className="danger wq-cancel" onClick={() => workQueueStore.confirm(run.runId)}>
          Cancel
        </button>
      </div>
      <div className="wq-run-meta">
        Started {startedText(run.startedAt)} · {run.trigger}
      </div>
      <Steps steps={run.steps} />
    </div>
  );
}

export function WorkQueueButton() {
  const { view, open } = useStore(workQueueStore.store);
  const button = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const empty = view.runs.length === 0 && view.you.length === 0;

  // Escape first withdraws a confirmation, then closes; a press outside closes.
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      e.preventDefault();
      if (workQueueStore.store.get().confirming !== null) {
        workQueueStore.confirm(null);
        panel.current?.focus();
      } else {
        workQueueStore.close();
        button.current?.focus();
      }
    };
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node | null;
      if (target && (panel.current?.contains(target) || button.current?.contains(target))) return;
      workQueueStore.close();
    };
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('mousedown', onPress, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('mousedown', onPress, true);
    };
  }, [open]);

  // Kept on screen: shifted left by whatever lies beyond the window's right edge less 8 px.
  useLayoutEffect(() => {
    if (!open) return;
    const place = () => {
      const el = panel.current;
      if (!el) return;
      el.style.transform = '';
      const over = el.getBoundingClientRect().right - (window.innerWidth - 8);
      if (over > 0) el.style.transform = `translateX(${-over}px)`;
    };
    place();
    panel.current?.focus();
    window.addEventListener('resize', place);
    return () => window.removeEventListener('resize', place);
  }, [open]);

  if (empty) {
    return (
      <span className="wq-anchor wq-placeholder" aria-hidden="true">
        <span className="topbar-button">
          Work Queue <span className="wq-badge">0</span>
        </span>
      </span>
    );
  }
  return (
    <span className="wq-anchor">
      <button
        type="button"
        ref={button}
        className="topbar-button wq-button"
        title="What the local AI is working on, and what waits for it"
        aria-expanded={open}
        onClick={() => workQueueStore.toggle()}
      >
        Work Queue{view.runs.length > 0 && <span className="wq-badge">{view.runs.length}</span>}
      </button>
      {open && (
        <div className="wq-panel" role="dialog" aria-label="Work Queue" tabIndex={-1} ref={panel}>
          <div className="wq-head">
            <strong>Work Queue</strong>
            <span className="wq-sub">Local AI · one step at a time</span>
          </div>
          {view.you.map((own, i) => (
            <div key={`you-${i}`} className="wq-own">
              <Mark state={own.working ? 'working' : 'next'} />
              {own.working ? `Working on your question (${own.label})` : `Your question (${own.label}) goes next`}
            </div>
          ))}
          {view.runs.map((run, i) => (
            <RunBlock key={run.runId} run={run} index={i} runs={view.runs} panel={panel} />
          ))}
          <p className="wq-note">Waiting work is kept for 24 hours if Talvick closes.</p>
        </div>
      )}
    </span>
  );
}
