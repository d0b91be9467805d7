// The approvals window (label "approvals"): every waiting card, then the decided ones, as the back
// end keeps them; the window only shows them and sends decisions.

import { useEffect, useRef, useState } from 'react';
import './frame.css';
import './pipelines/pipelines.css';
import { invoke, listen } from './bridge';
import { frameBatcher } from './format';
import type { ApprovalsPrefs, ApprovalsView, DecidedApproval } from './model';
import { ApprovalCard, DecidedCard, NOTHING_WAITING, type CardActions } from './pipelines/ApprovalCards';
import { errorText } from './stores/errors';
import { ConfirmInPlace } from './widgets/ConfirmInPlace';
import { KeepChoice } from './widgets/KeepChoice';

export interface Shown {
  waiting: ApprovalsView['waiting'];
  decided: DecidedApproval[];
  hidden: number;
}

// Waiting cards all, newest first; decided ones as many as keep leaves room for.
export function shownCards(view: ApprovalsView): Shown {
  const waiting = [...view.waiting].sort((a, b) => b.requestedAt - a.requestedAt);
  const decided = [...view.decided].sort((a, b) => b.decidedAt - a.decidedAt);
  const room = Math.max(0, view.prefs.keep - waiting.length);
  return { waiting, decided: decided.slice(0, room), hidden: Math.max(0, decided.length - room) };
}

function ClearDecided({ count, onError }: { count: number; onError: (t: string) => void }) {
  return (
    <ConfirmInPlace
      label="Clear decided"
      question={`Clear ${count === 1 ? 'the record' : `all ${count}`}`}
      onConfirm={() => invoke('pipelines_approvals_clear_decided').catch((e) => onError(errorText(e)))}
    />
  );
}

export function ApprovalsWindow() {
  const [view, setView] = useState<ApprovalsView | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const newest = useRef(0);

  useEffect(() => {
    let fromEvent = false;
    let live = true;
    const apply = frameBatcher<ApprovalsView>((v) => {
      if (!live) return;
      setView(v);
      setActionError(null);
    });
    const stops: (() => void)[] = [];
    const heard = [
      listen<ApprovalsView>('pipelines_approvals_view', (e) => {
        if (!live) return;
        fromEvent = true;
        apply(e.payload);
      }),
      listen<ApprovalsPrefs>('pipelines_approvals_prefs', (e) => {
        if (live) setView((v) => (v ? { ...v, prefs: e.payload } : v));
      }),
    ];
    // The view is asked for once the listeners are in place, so that no change can fall between
    // the answer and the first event.
    void Promise.allSettled(heard).then((done) => {
      for (const d of done) {
        if (d.status !== 'fulfilled') continue;
        if (live) stops.push(d.value);
        else d.value();
      }
      if (!live) return;
      invoke<ApprovalsView>('pipelines_approvals_view').then(
        (v) => {
          if (live && !fromEvent) setView(v);
        },
        (e) => {
          if (live && !fromEvent) setLoadError(errorText(e));
        },
      );
    });
    return () => {
      live = false;
      for (const stop of stops.splice(0)) stop();
    };
  }, []);

  useEffect(() => {
    if (!view) return;
    const top = Math.max(0, ...view.waiting.map((w) => w.requestedAt));
    if (top > newest.current) {
      newest.current = top;
      list.current?.scrollTo?.({ top: 0 });
    }
  }, [view]);

  if (!view) {
    return (
      <div className="window approvals-window" data-view="approvals">
        {loadError && <p className="error-line">{loadError}</p>}
      </div>
    );
  }
  const setPrefs = (prefs: ApprovalsPrefs) =>
    invoke('pipelines_approvals_set_prefs', { prefs }).catch((e) => setActionError(errorText(e)));
  const actions: CardActions = {
    decide: async (id, approve, data) => {
      await invoke('pipelines_decide', { id, approve, data: data ?? null });
    },
  };
  const shown = shownCards(view);
  const clearable = view.decided.filter((d) => !d.running).length;
  return (
    <div className="window approvals-window" data-view="approvals">
      <header className="approvals-head">
        <h1>Approvals</h1>
        <KeepChoice label="How many approvals to show" value={view.prefs.keep} onChange={(keep) => void setPrefs({ ...view.prefs, keep })} />
      </header>
      <label className="check">
        <input type="checkbox" checked={view.prefs.openInWindow} onChange={(e) => void setPrefs({ ...view.prefs, openInWindow: e.target.checked })} />{' '}
        Bring this window to the front when something new arrives
      </label>
      {actionError && <p className="error-line">{actionError}</p>}
      <div className="approvals-list" ref={list}>
        <section aria-label="Waiting">
          <h2>Waiting</h2>
          {shown.waiting.length === 0 ? (
            <p className="muted">{NOTHING_WAITING}</p>
          ) : (
            shown.waiting.map((c) => <ApprovalCard key={c.id} card={c} actions={actions} />)
          )}
        </section>
        {view.decided.length > 0 && (
          <section aria-label="Decided">
            <div className="section-head-row">
              <h2>Decided</h2>
              {clearable > 0 && <ClearDecided count={clearable} onError={setActionError} />}
            </div>
            {shown.decided.map((c) => (
              <DecidedCard key={c.id} card={c} actions={actions} />
            ))}
            {shown.hidden > 0 && (
              <p className="muted">
                {shown.hidden} more not shown: the window shows the newest {view.prefs.keep}, and what's waiting comes first.
              </p>
            )}
          </section>
        )}
      </div>
    </div>
  );
}
