// The "What is this?" section that opens every app, group and process panel, the second-opinion
// block below it, and the trust and critical badges of the graph boxes.

import { useEffect, useState, type ReactNode } from 'react';
import { invoke } from '../bridge';
import { formatClock, linkHost } from '../format';
import { askStore, type ChatEvent } from '../localai/localAi';
import { useStore } from '../stores/store';
import {
  CRITICAL_TOOLTIP,
  ChecksStore,
  VERDICT_LABELS,
  WEB_SEARCH_HOST,
  criticalNote,
  descriptionKey,
  descriptionsStore,
  signatureLine,
  trustBadge,
  trustOf,
  type Check,
  type Subject,
} from './describe';
import type { ProcessRecord, Trust } from './types';
import { cloudStore, formatMoney } from '../localai/cloud';
import { CloudPreview } from '../localai/CloudPieces';
import './describe.css';

export const checksStore = new ChecksStore(
  invoke,
  (id, handler) => askStore.routeChatEvents(id, handler as (e: ChatEvent) => void),
  () => void cloudStore.loadStatus(),
);

function openLink(url: string) {
  void invoke('plugin:opener|open_url', { url }).catch(() => undefined);
}

function openAsk() {
  askStore.setAskOpen(true);
}

export function TrustBadges(props: { trust: Trust | null; descKey: string; critical: boolean }) {
  const unknown = useStore(descriptionsStore.store, (s) => s.unknown);
  const badge = trustBadge(props.trust, props.descKey, unknown);
  return (
    <>
      {badge && (
        <span className={`badge-trust ${badge.style}`} title={badge.tooltip}>
          {badge.label}
        </span>
      )}
      {props.critical && (
        <span className="badge-critical" title={CRITICAL_TOOLTIP}>
          Critical
        </span>
      )}
    </>
  );
}

export function WhatIsThis(props: { subject: Subject; processes: ProcessRecord[]; ownApp: boolean; past: boolean }) {
  const { subject, processes, ownApp, past } = props;
  const key = descriptionKey(subject, processes);
  const status = useStore(askStore.store, (s) => s.status);
  const result = useStore(descriptionsStore.store, (s) => s.results[key]);
  const loading = useStore(descriptionsStore.store, (s) => s.loading[key]);
  const error = useStore(descriptionsStore.store, (s) => s.errors[key]);
  const ready = !!status && status.reachable && (status.models?.length ?? 0) > 0;
  const allRuntime = processes.length > 0 && processes.every((p) => p.aiRuntime);

  useEffect(() => {
    if (!status) void askStore.checkStatus();
  }, [status]);
  // The automatic description; the subject used is always the latest one.
  const latest = { subject };
  useEffect(() => {
    if (past || ownApp || !ready) return;
    const s = descriptionsStore.get();
    if (s.results[key] || s.loading[key] || s.errors[key]) return;
    void descriptionsStore.describe(latest.subject, key);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, ready, past, ownApp]);

  if (past) return null;
  const critical = criticalNote(processes);
  const sig = signatureLine(processes);
  const again = (opts: { refresh?: boolean; useWeb?: boolean }) => void descriptionsStore.describe(subject, key, opts);
  const trust = trustOf(processes);
  const doubtful = trust === 'unverified' || trust === 'invalid' || result?.description.known === false;

  let body: ReactNode;
  if (ownApp) {
    body = <p>Talvick itself: this app. Development builds aren't signed by a developer, so they show as ad-hoc signed.</p>;
  } else if (loading) {
    body = (
      <p className="describe-loading">
        <span className="spinner" aria-hidden="true" />{' '}
        {loading === 'web'
          ? `Searching the web for ${result?.suggestedWebQuery ?? 'it'}, then asking the local AI…`
          : `Asking ${status?.model ?? 'the local AI'}…`}
      </p>
    );
  } else if (ready && error) {
    body = (
      <p className="describe-error">
        Couldn't describe it: {error}{' '}
        <button type="button" className="link" onClick={() => again({})}>
          Try again
        </button>
      </p>
    );
  } else if (ready && result) {
    const d = result.description;
    body = (
      <div className="describe-result">
        {!d.known && !allRuntime && (
          <p>
            <span className="badge-trust outline">Unknown process</span> The local AI doesn't recognise this program. That alone doesn't make it harmful, but check where it came from if you don't know it.
          </p>
        )}
        <p className="describe-summary">{d.summary}</p>
        <p>{d.activity}</p>
        {d.publisher && <p className="muted">Publisher, according to the AI: {d.publisher}</p>}
        {d.webQuery && <p className="muted">Looked up on the web: {d.webQuery}</p>}
        {d.sources.length > 0 && (
          <ul className="describe-sources">
            {d.sources.map((s) => (
              <li key={s.url}>
                <button type="button" className="link" title={s.url} onClick={() => openLink(s.url)}>
                  {s.title || linkHost(s.url)}
                </button>
              </li>
            ))}
          </ul>
        )}
        {result.suggestedWebQuery && !allRuntime &&
          (status?.webSearchKey ? (
            <p>
              <button type="button" onClick={() => again({ useWeb: true })}>
                Search the web
              </button>{' '}
              <span className="muted">
                Sends only <code>{result.suggestedWebQuery}</code> to {WEB_SEARCH_HOST}, then asks the local AI again.
              </span>
            </p>
          ) : (
            <p className="muted">
              To look it up online, add an Ollama API key in{' '}
              <button type="button" className="link" onClick={openAsk}>
                Ask → Settings
              </button>
              .
            </p>
          ))}
        <p className="muted">
          Written by {d.model} at {formatClock(d.createdMs)}
          {result.cached ? ' (saved earlier)' : ''}. AI descriptions can be wrong.
        </p>
      </div>
    );
  } else if (!status) {
    body = <p className="muted">Looking for Ollama…</p>;
  } else {
    body = (
      <p className="muted">
        Descriptions come from the local AI. Start Ollama and get a model to see one.{' '}
        <button type="button" className="link" onClick={openAsk}>
          Open Ask
        </button>
      </p>
    );
  }

  return (
    <section className="what-is-this">
      <h4>
        What is this?
        {result && !loading && !ownApp && (
          <button type="button" className="link describe-refresh" onClick={() => again({ refresh: true })}>
            Refresh
          </button>
        )}
      </h4>
      {critical && (
        <p>
          <span className="badge-critical">Critical</span> {critical}
        </p>
      )}
      <p className={`sig-line sig-${sig.style}`}>{sig.text}</p>
      {body}
      {!ownApp && !allRuntime && doubtful && <SecondOpinion descKey={key} subject={subject} />}
    </section>
  );
}

function SecondOpinion(props: { descKey: string; subject: Subject }) {
  const questions = useStore(checksStore.store, (s) => s.questions);
  const check = useStore(checksStore.store, (s) => s.checks[props.descKey]);
  const status = useStore(cloudStore.store, (s) => s.status);
  const [picked, setPicked] = useState<string | null>(null);
  useEffect(() => {
    void checksStore.loadQuestions();
    if (!cloudStore.get().status) void cloudStore.loadStatus();
  }, []);
  const connected = status?.providers.filter((p) => p.authLabel) ?? [];
  const provider = connected.length === 0 ? null : (picked ?? status?.provider ?? null);
  const busy = check?.kind === 'running' || check?.kind === 'preview';
  return (
    <div className="second-opinion">
      <h4>Check with a cloud model</h4>
      <p className="muted">
        Ask Claude, ChatGPT, Gemini or OpenRouter for a second opinion. They get the program's name, signature, where it lives (a folder type, not the path) and what it's using, and you see exactly what is sent first.
      </p>
      {connected.length > 1 && (
        <label>
          Cloud model to ask{' '}
          <select value={provider ?? ''} onChange={(e) => setPicked(e.target.value)}>
            {connected.map((p) => (
              <option key={p.provider} value={p.provider}>
                {p.label} · {p.models.find((m) => m.id === p.model)?.label ?? p.model}
              </option>
            ))}
          </select>
        </label>
      )}
      <div className="second-opinion-questions">
        {questions.map((q) => (
          <button key={q.id} type="button" className={q.id === 'harmful' ? 'primary' : ''} disabled={busy} onClick={() => void checksStore.ask(props.descKey, props.subject, q, provider)}>
            {q.text}
          </button>
        ))}
      </div>
      {check && <CheckView descKey={props.descKey} check={check} />}
    </div>
  );
}

function CheckView(props: { descKey: string; check: Check }) {
  const { check, descKey } = props;
  const clear = () => checksStore.clear(descKey);
  switch (check.kind) {
    case 'preview':
      return (
        <div className="check-preview">
          <p>{check.question}</p>
          <CloudPreview
            request={check.request}
            onSend={(skip) => void checksStore.send(descKey, check.question, check.request, skip)}
            onCancel={clear}
          />
        </div>
      );
    case 'noKey':
      return (
        <p className="muted">
          To ask {check.providerLabel ?? check.provider ?? 'a cloud model'}, connect it first: sign in with your browser or add an API key in{' '}
          <button type="button" className="link" onClick={openAsk}>
            Ask → Settings → Cloud models
          </button>
          .
        </p>
      );
    case 'running':
      return (
        <p>
          <span className="spinner" aria-hidden="true" /> Asking {check.model}: {check.question}{' '}
          <button type="button" className="link" onClick={clear}>
            Stop
          </button>
        </p>
      );
    case 'failed':
      return (
        <p className="describe-error">
          Couldn't check it{check.model ? ` with ${check.model}` : ''}: {check.error}
        </p>
      );
    case 'done': {
      const a = check.answer;
      return (
        <div className="check-done">
          <p className="muted">{check.question}</p>
          {a ? (
            <>
              <p>
                <span className={`verdict verdict-${a.verdict}`}>{VERDICT_LABELS[a.verdict]}</span> <span className="muted">{a.confidence} confidence</span>
              </p>
              {a.answer && <p>{a.answer}</p>}
              {a.whatItIs && <p>{a.whatItIs}</p>}
              {a.reasons.length > 0 && (
                <>
                  <h5>Why</h5>
                  <ul>
                    {a.reasons.map((r) => (
                      <li key={r}>{r}</li>
                    ))}
                  </ul>
                </>
              )}
              {a.recommendation && (
                <p>
                  <b>What to do:</b> {a.recommendation}
                </p>
              )}
              {a.howToVerify.length > 0 && (
                <>
                  <h5>How to check</h5>
                  <ul>
                    {a.howToVerify.map((r) => (
                      <li key={r}>{r}</li>
                    ))}
                  </ul>
                </>
              )}
            </>
          ) : (
            <p className="check-raw">{check.text}</p>
          )}
          <p className="muted">
            {check.model} · cloud{check.planBilled ? ' · ChatGPT plan' : check.costUsd !== null ? ` · about ${formatMoney(check.costUsd)}` : ''}. An AI opinion from the facts Talvick sent, not a malware scan.{' '}
            <button type="button" className="link" onClick={clear}>
              Clear
            </button>
          </p>
        </div>
      );
    }
  }
}
