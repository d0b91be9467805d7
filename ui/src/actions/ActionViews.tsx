// Suggested action cards under Ask answers, the action log with undo and force quit, and the
// kill flow: the detail panel's section and its sheet.

import { useEffect, useRef, useState } from 'react';
import { useStore } from '../stores/store';
import type { Turn } from '../localai/localAi';
import {
  actionsStore,
  countText,
  KILL_STATE_LABELS,
  killStore,
  RISK_LABELS,
  STATUS_LABELS,
  type KillPlan,
  type KillSubject,
  type LogEntry,
  type Proposal,
  type Sheet,
} from './actions';
import './actions.css';

function entryTime(ms: number): string {
  return new Date(ms).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hour12: false });
}

export function ResultLine({ entry }: { entry: LogEntry }) {
  const busy = useStore(actionsStore.store, (s) => !!s.busy[entry.id]);
  const error = useStore(actionsStore.store, (s) => s.errors[entry.id] ?? '');
  const warn = entry.status === 'failed' || entry.status === 'refused' || entry.status === 'stillRunning';
  return (
    <div className="action-result" data-entry={entry.id}>
      <p>
        <span className={`action-status ${warn ? 'warn' : entry.status === 'undone' ? 'muted' : ''}`}>{STATUS_LABELS[entry.status]}</span> {entry.detail}
      </p>
      {(entry.undoLabel || entry.canForceQuit) && (
        <div className="action-buttons">
          {entry.undoLabel && (
            <button type="button" disabled={busy} onClick={() => void actionsStore.undo(entry)}>
              {busy ? 'Working…' : entry.undoLabel}
            </button>
          )}
          {entry.canForceQuit && (
            <button type="button" className="warning" disabled={busy} title="Ends it at once. Unsaved work is lost." onClick={() => void actionsStore.forceQuit(entry)}>
              {busy ? 'Working…' : 'Force quit'}
            </button>
          )}
        </div>
      )}
      {error && <p className="action-error">{error}</p>}
    </div>
  );
}

export function ProposalCard({ proposal, onDismissed }: { proposal: Proposal; onDismissed?: () => void }) {
  const card = useStore(actionsStore.store, (s) => s.cards[proposal.id]);
  const entry = useStore(actionsStore.store, (s) => (card?.kind === 'result' ? (s.log?.find((e) => e.id === card.entryId) ?? null) : null));
  if (card?.kind === 'dismissed') return null;
  const refused = proposal.refused !== null && proposal.refused !== undefined;
  return (
    <div className="action-card" data-proposal={proposal.id}>
      <header>
        <strong>{proposal.title}</strong>
        <span className={`risk-badge ${refused ? 'refused' : proposal.risk}`}>{refused ? 'Refused' : RISK_LABELS[proposal.risk]}</span>
      </header>
      {proposal.reason && (
        <p className="action-reason">
          <span className="ai-tag">{proposal.from ?? 'AI'}</span> {proposal.reason}
        </p>
      )}
      {refused ? (
        <p>{proposal.refused}</p>
      ) : (
        <>
          {proposal.facts && <p className="muted">{proposal.facts}</p>}
          <p>{proposal.effect}</p>
          <p className="muted">{proposal.undo}</p>
        </>
      )}
      {card?.kind === 'result' && entry ? (
        <ResultLine entry={entry} />
      ) : card?.kind === 'running' ? (
        <p className="muted">
          <span className="spinner" /> Working…
        </p>
      ) : (
        <>
          {card?.kind === 'error' && <p className="action-error">{card.error}</p>}
          <div className="action-buttons">
            {!refused && card?.kind !== 'error' && (
              <button type="button" className="primary" onClick={() => void actionsStore.approve(proposal)}>
                Approve
              </button>
            )}
            <button type="button" onClick={() => actionsStore.dismiss(proposal, onDismissed)}>
              Dismiss
            </button>
          </div>
        </>
      )}
    </div>
  );
}

// Under an answer of the machine topic.
export function SuggestedActions({ turn }: { turn: Turn }) {
  const state = useStore(actionsStore.store, (s) => s.byTurn[turn.id]);
  if (!state) return null;
  if (state.kind === 'loading') return <p className="muted">Checking whether Talvick can help with this…</p>;
  if (state.kind === 'error') return <p className="muted">Couldn't suggest actions.</p>;
  if (state.note) return <p className="muted">{state.note}</p>;
  if (state.proposals.length === 0) return null;
  return (
    <div className="suggested-actions" role="group" aria-label="Suggested actions">
      <h5>Suggested actions</h5>
      {state.proposals.map((p) => (
        <ProposalCard key={p.id} proposal={p} />
      ))}
    </div>
  );
}

export function ActionLog() {
  const log = useStore(actionsStore.store, (s) => s.log);
  useEffect(() => {
    void actionsStore.loadLog();
  }, []);
  return (
    <section className="action-log" aria-label="Action log">
      <h4>Action log</h4>
      <p className="muted">Actions the AI suggested and you approved. Talvick never ends system-critical processes, whatever the AI says.</p>
      {log === null ? (
        <p className="muted">Loading…</p>
      ) : log.length === 0 ? (
        <p className="muted">Nothing yet. When the AI suggests an action and you approve it, it shows here.</p>
      ) : (
        <ul>
          {log.map((e) => (
            <li key={e.id} className="action-log-entry">
              <div className="action-log-head">
                <strong>{e.title}</strong> <span className="muted">{entryTime(e.tsMs)}</span>
              </div>
              {e.reason && (
                <p className="action-reason">
                  <span className="ai-tag">AI</span> {e.reason}
                </p>
              )}
              <ResultLine entry={e} />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function KillSection({ subject, app }: { subject: KillSubject; app: boolean }) {
  const open = useStore(killStore.store, (s) => s.sheet !== null);
  return (
    <section className="kill-section">
      <h4>Kill process</h4>
      <p className="muted">
        {'Ends ' + (app ? subject.label : 'these processes') + ' and every process ' + (app ? 'it' : 'they') + ' ' + "started, at once and without saving. You see what's affected and confirm first."}
      </p>
      <button type="button" className="warning" disabled={open} onClick={() => void killStore.start(subject)}>
        Kill process…
      </button>
    </section>
  );
}

function ProcessRows({ sheet, plan }: { sheet: Sheet; plan: KillPlan }) {
  const during = sheet.phase === 'running' || sheet.phase === 'done';
  const first = useRef<HTMLLIElement>(null);
  const endingPid = during ? plan.processes.find((p) => sheet.progress[p.pid]?.state === 'ending')?.pid : undefined;
  useEffect(() => {
    first.current?.scrollIntoView?.({ block: 'nearest' });
  }, [endingPid]);
  return (
    <ul className="kill-processes">
      {plan.processes.map((p) => {
        const prog = sheet.progress[p.pid];
        const state = prog?.state ?? (during && p.skipped ? 'skipped' : null);
        const label = during ? (state ? KILL_STATE_LABELS[state] : 'Waiting') : p.skipped ? 'left running' : '';
        const mark =
          state === 'ended' || state === 'endedWithParent' || state === 'forced' ? '✓' : state === 'stillRunning' || state === 'failed' ? '!' : state === 'skipped' ? '–' : state === 'ending' ? '' : '';
        return (
          <li
            key={p.pid}
            ref={p.pid === endingPid ? first : undefined}
            data-pid={p.pid}
            data-state={state ?? ''}
            className={during && !prog ? 'faded' : undefined}
            style={{ paddingLeft: 8 + 14 * Math.min(p.depth, 6) }}
            title={prog?.detail ?? p.skipped ?? undefined}
          >
            <span className={`kill-mark ${state === 'stillRunning' || state === 'failed' ? 'warn' : ''}`}>{state === 'ending' ? <span className="spinner" /> : mark}</span>
            <span className="kill-name">{p.name}</span> <span className="muted">{p.pid}</span>
            {p.otherApp && <span className="muted"> under {p.otherApp}</span>}
            {label && <span className="kill-state"> {label}</span>}
          </li>
        );
      })}
    </ul>
  );
}

function Confirm({ sheet, plan }: { sheet: Sheet; plan: KillPlan }) {
  const [ack, setAck] = useState(false);
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  if (plan.refused || plan.toEnd === 0) {
    return (
      <>
        <p>{plan.refused ?? "There's nothing Talvick may end here."}</p>
        <div className="action-buttons">
          <button type="button" ref={cancel} onClick={killStore.close}>
            Close
          </button>
        </div>
      </>
    );
  }
  const others = [...new Set(plan.processes.filter((p) => p.otherApp && !p.skipped).map((p) => p.otherApp as string))];
  const review = sheet.review;
  const checking = !review && !sheet.reviewError;
  const warnings = others.length > 0 || plan.leftBehind.length > 0 || (review?.dependents.length ?? 0) > 0 || review?.restart === 'yes';
  return (
    <>
      <p>{'This ends ' + countText(plan.toEnd) + " at once. They aren't asked to save, so unsaved work in them is lost."}</p>
      <ProcessRows sheet={sheet} plan={plan} />
      {others.length > 0 && <p className="warn">{`Some of these are shown under other apps (${others.join(', ')}). They were started from here, so they end too.`}</p>}
      {plan.leftBehind.length > 0 && <p className="warn">{'Charged to it but not started by it, so they keep running and may stop working: ' + plan.leftBehind.join(', ') + '.'}</p>}
      <div className="kill-check" aria-live="polite">
        <h5>Local AI check</h5>
        {checking && (
          <p className="muted">
            <span className="spinner" /> Checking what depends on it and whether it comes back…
          </p>
        )}
        {sheet.reviewError && <p className="muted">{`Couldn't check with the local AI (${sheet.reviewError}), so other programs that need it weren't looked for.`}</p>}
        {review && (
          <>
            {review.warning && <p>{review.warning}</p>}
            {review.dependents.length > 0 && (
              <>
                <p>May stop working</p>
                <ul>
                  {review.dependents.map((d) => (
                    <li key={d.name}>
                      <strong>{d.name}</strong>
                      {d.why ? ` — ${d.why}` : ''}
                    </li>
                  ))}
                </ul>
              </>
            )}
            {review.restart !== 'no' && (
              <p>
                {(review.restart === 'yes' ? 'It will probably start again by itself.' : 'It might start again by itself.') +
                  ' ' +
                  review.restartWhy +
                  ' After it ends, Talvick shows how to stop that.'}
              </p>
            )}
            <p className="muted">{`Checked by ${review.model}, on this computer.`}</p>
          </>
        )}
      </div>
      {warnings && !checking && (
        <label className="kill-ack">
          <input type="checkbox" checked={ack} onChange={(e) => setAck(e.target.checked)} /> I've read the warnings. Kill it anyway.
        </label>
      )}
      <div className="action-buttons">
        <button type="button" ref={cancel} onClick={killStore.close}>
          Cancel
        </button>
        <button
          type="button"
          className="warning"
          disabled={checking || (warnings && !ack)}
          title={checking ? "Waiting for the local AI's check" : undefined}
          onClick={() => void killStore.run()}
        >
          {'Kill ' + countText(plan.toEnd)}
        </button>
      </div>
    </>
  );
}

function Progress({ sheet, plan }: { sheet: Sheet; plan: KillPlan }) {
  const close = useRef<HTMLButtonElement>(null);
  const result = sheet.result;
  useEffect(() => {
    if (result) close.current?.focus();
  }, [result]);
  const comeback = result && (result.restarted.length > 0 || (sheet.review && sheet.review.restart !== 'no') || plan.launchd.some((l) => l.keepAlive !== false));
  return (
    <>
      <ProcessRows sheet={sheet} plan={plan} />
      {result && <p className="kill-summary">{result.entry.detail}</p>}
      {comeback && (
        <div className="kill-comeback">
          <h5>{result.restarted.length > 0 ? 'It started again by itself' : 'It may start again'}</h5>
          {result.restarted.length > 0 && <p>{`Running again: ${result.restarted.map((r) => `${r.name} (${r.pid})`).join(', ')}.`}</p>}
          {sheet.review?.restartWhy && (
            <p>
              <span className="ai-tag">AI</span> {sheet.review.restartWhy}
            </p>
          )}
          {(sheet.review?.preventSteps.length ?? 0) > 0 ? (
            <>
              <h5>What you can do yourself</h5>
              <p className="muted">Suggested by the local AI; Talvick can't do these.</p>
              <ol>
                {sheet.review?.preventSteps.map((s) => (
                  <li key={s}>{s}</li>
                ))}
              </ol>
            </>
          ) : (
            <p className="muted">Talvick couldn't tell what starts it. Look in the app's own settings and in your desktop's Startup Applications.</p>
          )}
        </div>
      )}
      <div className="action-buttons">
        {result ? (
          <button type="button" ref={close} onClick={killStore.close}>
            Close
          </button>
        ) : (
          <button type="button" disabled>
            Working…
          </button>
        )}
      </div>
    </>
  );
}

export function KillSheet() {
  const sheet = useStore(killStore.store, (s) => s.sheet);
  useEffect(() => {
    if (!sheet) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') killStore.close();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [sheet !== null]);
  if (!sheet) return null;
  const label = sheet.subject.label;
  const title = sheet.phase === 'running' ? `Killing ${label}` : sheet.phase === 'done' ? `Killed ${label}` : `Kill ${label}?`;
  return (
    <div className="kill-backdrop" onMouseDown={(e) => e.target === e.currentTarget && killStore.close()}>
      <div className="kill-sheet" role="dialog" aria-modal="true" aria-label={title}>
        <h3>{title}</h3>
        {sheet.phase === 'loading' && (
          <p className="muted">
            <span className="spinner" /> Finding everything it started…
          </p>
        )}
        {sheet.phase === 'error' && (
          <>
            <p className="action-error">{sheet.error}</p>
            <div className="action-buttons">
              <button type="button" onClick={killStore.close}>
                Close
              </button>
            </div>
          </>
        )}
        {sheet.phase === 'confirm' && sheet.plan && <Confirm sheet={sheet} plan={sheet.plan} />}
        {(sheet.phase === 'running' || sheet.phase === 'done') && sheet.plan && <Progress sheet={sheet} plan={sheet.plan} />}
      </div>
    </div>
  );
}
