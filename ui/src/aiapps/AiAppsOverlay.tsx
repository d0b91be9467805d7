// The requests and suggestions of AI apps, floating in the main window's bottom right corner:
// questions that wait for the user (pairing an app, allowing one call), pipelines and changes an
// app suggests, and the actions an app proposed.

import { useEffect, useState } from 'react';
import { ProposalCard } from '../actions/ActionViews';
import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import {
  aiAppsStore,
  countdownText,
  launcherName,
  secondsLeft,
  type AiAppRequest,
  type AiAppsStore,
  type AiAppSuggestion,
} from './aiApps';
import './aiapps.css';

// The seconds left, recomputed every second.
function useSecondsLeft(expiresMs: number | undefined): number | null {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (expiresMs === undefined) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [expiresMs]);
  return expiresMs === undefined ? null : secondsLeft(expiresMs, now);
}

function Countdown({ seconds }: { seconds: number | null }) {
  if (seconds === null) return null;
  return <span className="countdown muted">{countdownText(seconds)}</span>;
}

function askLine(r: AiAppRequest): string {
  if (r.tool === 'run_flow') return `${r.client} asks to run this:`;
  if (r.tool === 'get_pipeline')
    return `${r.client} asks to read this pipeline, to suggest changes to it. It gets exactly this text if you allow it:`;
  return `${r.client} asks for this. It gets exactly this text if you allow it:`;
}

export function RequestCard({ request, store = aiAppsStore }: { request: AiAppRequest; store?: AiAppsStore }) {
  const [pressed, setPressed] = useState(false);
  const seconds = useSecondsLeft(request.expiresMs);
  const pairing = request.type === 'pair';
  const decide = (allow: boolean) => {
    setPressed(true);
    void store.decide(request.id, allow);
  };
  return (
    <div className="ai-request-card" data-request={request.id}>
      {pairing ? (
        <>
          <h4>{request.client} wants to use Talvick</h4>
          <p>
            Started by{' '}
            <span className="mono" title={request.launcher ?? ''}>
              {launcherName(request.launcher ?? '')}
            </span>
          </p>
          <p>If you allow it, it can read:</p>
          <ul>
            {(request.covers ?? []).map((c) => (
              <li key={c}>{c}</li>
            ))}
          </ul>
          <p>Not covered:</p>
          <ul>
            {(request.excludes ?? []).map((c) => (
              <li key={c}>{c}</li>
            ))}
          </ul>
          <p className="muted">The app may pass what it reads on to its own AI service. You can remove it any time in AI settings.</p>
        </>
      ) : (
        <>
          <h4>
            {request.title} <span className="risk-badge medium">Goes to {request.client}</span>
          </h4>
          <p>{askLine(request)}</p>
          <pre className="ai-request-preview">{request.preview}</pre>
        </>
      )}
      <div className="action-buttons">
        <button type="button" className="primary" disabled={pressed} onClick={() => decide(true)}>
          Allow
        </button>
        <button type="button" disabled={pressed} onClick={() => decide(false)}>
          {pairing ? "Don't allow" : 'Deny'}
        </button>
        <Countdown seconds={seconds} />
      </div>
    </div>
  );
}

export function SuggestionCard({
  suggestion,
  store = aiAppsStore,
  pipelines = pipelinesStore,
}: {
  suggestion: AiAppSuggestion;
  store?: AiAppsStore;
  pipelines?: PipelinesViewStore;
}) {
  const [opening, setOpening] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const seconds = useSecondsLeft(suggestion.outOfDate ? undefined : suggestion.expiresMs);
  const s = suggestion;
  if (s.outOfDate) {
    return (
      <div className="ai-suggestion-card out-of-date" data-suggestion={s.id}>
        <button type="button" className="close" aria-label="Dismiss" title="Dismiss" onClick={() => void store.dismissSuggestion(s.id)}>
          ×
        </button>
        <p>
          {s.client}’s change to “{s.change?.pipeline ?? s.name}” is out of date: the pipeline changed in Talvick.
        </p>
        <p className="muted">Ask {s.client} again if you still want it.</p>
      </div>
    );
  }
  if (seconds === 0) return null;
  const open = async () => {
    setOpening(true);
    const failure = s.change ? await pipelines.openAiChange(s.id) : await pipelines.openAiProposal(s.id);
    setError(failure);
    setOpening(false);
  };
  return (
    <div className="ai-suggestion-card" data-suggestion={s.id}>
      <h4>{s.change ? `${s.client} suggests changes to “${s.change.pipeline}”` : `${s.client} suggests a pipeline`}</h4>
      {s.change ? (
        <ul>
          {s.change.lines.map((line, i) => (
            <li key={i}>{line}</li>
          ))}
        </ul>
      ) : (
        <>
          <p>
            <strong>{s.name}</strong>
          </p>
          <ol>
            {s.steps.map((step, i) => (
              <li key={i}>{step}</li>
            ))}
          </ol>
          {s.moreSteps > 0 && <p className="muted">and {s.moreSteps} more</p>}
        </>
      )}
      {s.hasCode && (
        <p>
          Contains {s.change ? 'new ' : ''}code written by {s.client}. You see it before switching the pipeline on.
        </p>
      )}
      <p className="muted">
        {s.change
          ? 'Open it to see the changes on the canvas. If you accept, the pipeline is switched off until you turn it on again.'
          : `${s.binds > 0 ? 'Open it to choose its accounts.' : 'Open it to look it over.'} It's added switched off; nothing runs until you turn it on.`}
      </p>
      {error && <p className="error">{error}</p>}
      <div className="action-buttons">
        <button type="button" className="primary" disabled={opening} onClick={() => void open()}>
          Open in Pipelines
        </button>
        <button type="button" disabled={opening} onClick={() => void store.dismissSuggestion(s.id)}>
          Dismiss
        </button>
        <Countdown seconds={seconds} />
      </div>
    </div>
  );
}

export function AiAppsOverlay({ store = aiAppsStore, pipelines = pipelinesStore }: { store?: AiAppsStore; pipelines?: PipelinesViewStore }) {
  const status = useStore(store.store, (s) => s.status);
  const proposals = useStore(store.store, (s) => s.proposals);
  const pending = status?.pending ?? [];
  const suggestions = (status?.proposals ?? []).filter((p) => !p.opened);
  if (pending.length === 0 && suggestions.length === 0 && proposals.length === 0) return null;
  return (
    <aside className="ai-apps-overlay" aria-label="Requests from AI apps" aria-live="polite">
      {pending.map((r) => (
        <RequestCard key={r.id} request={r} store={store} />
      ))}
      {suggestions.map((s) => (
        <SuggestionCard key={s.id} suggestion={s} store={store} pipelines={pipelines} />
      ))}
      {proposals.map((p) => (
        <div key={p.id} className="ai-external-action">
          <button type="button" className="close" aria-label="Close" title="Close" onClick={() => store.dropProposal(p.id)}>
            ×
          </button>
          <ProposalCard proposal={p} onDismissed={() => store.dropProposal(p.id)} />
        </div>
      ))}
    </aside>
  );
}
