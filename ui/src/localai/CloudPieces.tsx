// The cloud models pieces of the Ask panel: the preview of exactly what will be sent (also used
// by the second-opinion check), the connect card, the key field, the sign-in block and the cloud
// settings. The key never reaches the page: the preview shows it masked.

import { useEffect, useRef, useState } from 'react';
import { snapshotStore } from '../computer/stores';
import { formatBytes } from '../format';
import { errorText } from '../stores/errors';
import { useStore } from '../stores/store';
import {
  cloudStore,
  formatCount,
  formatMoney,
  previewHeaders,
  privacyText,
  SIGN_IN_LABELS,
  usageLine,
  type CloudProviderStatus,
  type PreparedRequest,
} from './cloud';
import { askStore, pendingOf, type Turn } from './localAi';

const plainInput = { spellCheck: false, autoCapitalize: 'off', autoCorrect: 'off' } as const;

export function CloudPreview(props: { request: PreparedRequest; onSend: (skipFromNow: boolean) => void; onCancel: () => void }) {
  const { request } = props;
  const keep = useStore(cloudStore.store, (s) => s.status?.keepIdentifiers ?? false);
  const [skip, setSkip] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.scrollIntoView?.({ behavior: 'smooth', block: 'start' });
  }, [request.id]);
  const headers = previewHeaders(request);
  const cost = request.planBilled
    ? 'Counts against your ChatGPT plan (no per-token charge)'
    : `about ${formatMoney(request.estimatedInputCostUsd)} to send, plus the answer (${formatMoney(request.outputPerM)} per million tokens)`;
  return (
    <div className="cloud-preview" ref={box} aria-label="What will be sent">
      <h4>
        Send to {request.modelLabel} ({request.company})?
      </h4>
      <p>
        This is exactly what will leave your computer. Nothing is sent until you choose <b>Send</b>.
      </p>
      <dl className="cloud-facts">
        <dt>To</dt>
        <dd className="mono">{request.url}</dd>
        <dt>Size</dt>
        <dd>
          {formatBytes(request.bodyBytes)} · about {formatCount(request.estimatedInputTokens)} tokens
        </dd>
        <dt>Account</dt>
        <dd>{request.authLabel}</dd>
        <dt>Cost</dt>
        <dd>{cost}</dd>
        <dt>Privacy</dt>
        <dd>{privacyText(request, keep)}</dd>
      </dl>
      <p className="muted">{request.dataNote}</p>
      <details open>
        <summary>Request ({headers.length} headers, JSON body)</summary>
        <pre className="mono cloud-request">{`${headers.join('\n')}\n\n${JSON.stringify(request.body, null, 2)}`}</pre>
      </details>
      <label className="check">
        <input type="checkbox" checked={skip} onChange={(e) => setSkip(e.target.checked)} /> Don't show this again until Talvick restarts
      </label>
      <div className="cloud-buttons">
        <button type="button" className="primary" onClick={() => props.onSend(skip)}>
          Send
        </button>{' '}
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

export function KeyField({ provider }: { provider: CloudProviderStatus }) {
  const [key, setKey] = useState('');
  const [error, setError] = useState<string | null>(null);
  const run = (p: Promise<unknown>) => p.then(() => setError(null), (e: unknown) => setError(errorText(e)));
  return (
    <div className="cloud-key">
      <input
        type="password"
        autoComplete="off"
        {...plainInput}
        aria-label={`${provider.label} API key`}
        value={key}
        placeholder={provider.hasKey ? 'A key is saved in the keyring' : 'API key'}
        onChange={(e) => setKey(e.target.value)}
      />
      <button
        type="button"
        disabled={key.trim() === ''}
        onClick={() => {
          const typed = key;
          setKey('');
          void run(cloudStore.setKey(provider.provider, typed));
        }}
      >
        Save
      </button>
      {provider.hasKey && (
        <button type="button" onClick={() => void run(cloudStore.setKey(provider.provider, ''))}>
          Remove
        </button>
      )}
      <button type="button" className="link" onClick={() => void run(cloudStore.openKeysPage(provider.provider))}>
        Get a key
      </button>
      {error && <p className="error">{error}</p>}
    </div>
  );
}

export function SignInBlock({ provider }: { provider: CloudProviderStatus }) {
  const signingIn = useStore(cloudStore.store, (s) => s.signingIn);
  const failed = useStore(cloudStore.store, (s) => s.signInError);
  const { signIn } = provider;
  if (!signIn.available) return <p className="muted">{signIn.note}</p>;
  if (signIn.signedIn) {
    return (
      <p>
        {provider.provider === 'openrouter'
          ? 'Connected to OpenRouter (key in the keyring).'
          : `Signed in${signIn.account ? ` as ${signIn.account}` : ''}.`}{' '}
        <button type="button" className="link" onClick={() => void cloudStore.signOut(provider.provider).catch(() => undefined)}>
          Sign out
        </button>
      </p>
    );
  }
  if (signingIn === provider.provider) {
    return (
      <p>
        Finish signing in in your browser…{' '}
        <button type="button" className="link" onClick={cloudStore.cancelSignIn}>
          Cancel
        </button>
      </p>
    );
  }
  return (
    <div className="cloud-signin">
      <button type="button" disabled={signingIn !== null} onClick={() => void cloudStore.signIn(provider.provider)}>
        {SIGN_IN_LABELS[provider.provider] ?? 'Sign in'}
      </button>
      {failed && failed.provider === provider.provider && signingIn === null && <p className="error">Sign-in failed: {failed.message}</p>}
      <p className="muted">{signIn.note}</p>
    </div>
  );
}

function GoogleProjectField({ stored }: { stored: string | null }) {
  const [project, setProject] = useState(stored ?? '');
  const [error, setError] = useState<string | null>(null);
  return (
    <div className="cloud-project">
      <label>
        Google Cloud project ID
        <input {...plainInput} value={project} placeholder="my-project-123" onChange={(e) => setProject(e.target.value)} />
      </label>
      <button
        type="button"
        disabled={project.trim() === (stored ?? '')}
        onClick={() =>
          void cloudStore.setGoogleProject(project).then(
            () => setError(null),
            (e: unknown) => setError(errorText(e)),
          )
        }
      >
        Save
      </button>
      <p className="muted">
        Gemini requests are billed to this project (it needs the Generative Language API and billing enabled). Without it Google may refuse the request.
      </p>
      {error && <p className="error">{error}</p>}
    </div>
  );
}

function price(n: number | null): string {
  return n === null ? '?' : `$${n}`;
}

export function CloudSettings() {
  const status = useStore(cloudStore.store, (s) => s.status);
  const [error, setError] = useState<string | null>(null);
  const chosen = status?.providers.find((p) => p.provider === status.provider) ?? status?.providers[0];
  if (!status || !chosen) return null;
  const run = (p: Promise<unknown>) => p.then(() => setError(null), (e: unknown) => setError(errorText(e)));
  const calls = status.usage.providers.reduce((n, p) => n + p.calls, 0);
  const cost = status.usage.providers.reduce((n, p) => n + p.costUsd, 0);
  return (
    <div className="cloud-settings">
      <h4>Cloud models (“Ask a smarter model”)</h4>
      <p className="muted">
        Questions are answered locally. A cloud model is used only when you ask for one, and you see exactly what is sent first. Prices are list prices;
        your provider bills you directly.
      </p>
      <div role="radiogroup" aria-label="Cloud provider" className="cloud-providers">
        {status.providers.map((p) => {
          const state = p.signIn.signedIn && p.provider !== 'openrouter' ? 'signed in' : p.hasKey ? 'key saved' : 'not connected';
          const isChosen = p === chosen;
          return (
            <div key={p.provider} className={isChosen ? 'cloud-card chosen' : 'cloud-card'}>
              <label className="check">
                <input
                  type="radio"
                  name="cloud-provider"
                  checked={isChosen}
                  onChange={() => void run(cloudStore.setSettings(p.provider, null, status.keepIdentifiers))}
                />{' '}
                <b>{p.label}</b> <span className="muted">{p.company} · {state}</span>
              </label>
              {isChosen && (
                <>
                  <label>
                    Model
                    <select value={p.model} onChange={(e) => void run(cloudStore.setSettings(p.provider, e.target.value, status.keepIdentifiers))}>
                      {p.models.map((m) => (
                        <option key={m.id} value={m.id}>
                          {`${m.label} · ${price(m.inputPerM)} / ${price(m.outputPerM)} per 1M tokens`}
                        </option>
                      ))}
                    </select>
                  </label>
                  <SignInBlock provider={p} />
                  {p.provider === 'gemini' && p.signIn.signedIn && <GoogleProjectField stored={status.googleProject} />}
                  <KeyField provider={p} />
                  {p.authLabel && <p className="muted">Requests use: {p.authLabel}.</p>}
                  <p className="muted">{p.dataNote}</p>
                </>
              )}
            </div>
          );
        })}
      </div>
      <label className="check">
        <input
          type="checkbox"
          checked={!status.keepIdentifiers}
          onChange={(e) => void run(cloudStore.setSettings(chosen.provider, null, !e.target.checked))}
        />{' '}
        Remove usernames, the computer's name and file paths before sending (recommended)
      </label>
      {status.previewSkipped && (
        <p>
          The preview is off until Talvick restarts.{' '}
          <button type="button" className="link" onClick={() => void run(cloudStore.setPreviewSkipped(false))}>
            Show it again
          </button>
        </p>
      )}
      <p>
        This session: {calls === 0 ? 'nothing sent yet' : `${calls} cloud ${calls === 1 ? 'call' : 'calls'}, about ${formatMoney(cost)}`}.
      </p>
      {error && <p className="error">{error}</p>}
    </div>
  );
}

export function ConnectCard({ provider, providerLabel }: { provider: string; providerLabel: string }) {
  const status = useStore(cloudStore.store, (s) => s.status);
  const info = status?.providers.find((p) => p.provider === provider);
  const signIn = info?.signIn.available ?? false;
  return (
    <div className="ask-card cloud-connect" aria-label="Connect a cloud model">
      <h4>Connect {providerLabel}</h4>
      <p>
        Asking a smarter model sends your question and a summary of this machine to {providerLabel}, billed to your own account.{' '}
        {signIn ? 'Sign in with your browser, or paste an API key.' : "That needs your own API key."} Credentials are stored in the system keyring.
      </p>
      {info && (
        <>
          <SignInBlock provider={info} />
          <KeyField provider={info} />
        </>
      )}
      <p className="muted">You can pick another provider (Claude, OpenAI, Gemini or OpenRouter) under Settings → Cloud models.</p>
      <button type="button" onClick={cloudStore.closePending}>
        Close
      </button>{' '}
      <button type="button" className="primary" onClick={() => void cloudStore.askAgain()}>
        I'm connected, ask now
      </button>
    </div>
  );
}

// What the chat shows below its turns for the cloud flow.
export function CloudBelow() {
  const pending = useStore(cloudStore.store, (s) => s.pending);
  const error = useStore(cloudStore.store, (s) => s.error);
  if (pending?.kind === 'preview') {
    return (
      <CloudPreview
        request={pending.request}
        onSend={(skip) => void cloudStore.send(pending.request, pending.afterTurnId, skip, pending.ask)}
        onCancel={cloudStore.cancelPreview}
      />
    );
  }
  if (pending?.kind === 'noKey') return <ConnectCard provider={pending.provider} providerLabel={pending.providerLabel} />;
  return error ? <p className="error">{error}</p> : null;
}

// Under an answer: its cloud usage line, or "Ask a smarter model" for a complete local answer.
export function CloudTurnFooter({ turn }: { turn: Turn }) {
  const status = useStore(cloudStore.store, (s) => s.status);
  const cloudPending = useStore(cloudStore.store, (s) => s.pending !== null);
  const localPending = useStore(askStore.store, (s) => pendingOf(s) !== undefined);
  if (turn.role !== 'assistant') return null;
  const usage = usageLine(turn);
  if (usage) return <p className="muted cloud-usage">{usage}</p>;
  if (turn.cloud || turn.pending || turn.error || turn.content === '' || (turn.topic ?? 'machine') !== 'machine') return null;
  const label = status?.providers.find((p) => p.provider === status.provider)?.label;
  return (
    <button
      type="button"
      className="link ask-smarter"
      title="Resend this question to a cloud model. You'll see exactly what is sent first."
      disabled={localPending || cloudPending}
      onClick={() => void cloudStore.askSmarter(turn.id)}
    >
      Ask a smarter model{label ? ` (${label})` : ''}
    </button>
  );
}

// The detail panel of the cloud box: what was sent to cloud models since Talvick started, as the
// live snapshot lists it.
export function CloudPanel() {
  const usage = useStore(snapshotStore, (s) => s.snapshot?.cloud?.providers ?? null);
  const list = usage ?? [];
  const total = list.reduce((n, p) => n + p.costUsd, 0);
  return (
    <>
      <h3>Cloud AI</h3>
      <p className="muted">
        What Talvick sent to cloud models since it started, when you chose “Ask a smarter model” and approved the preview. Costs are estimates at list price;
        your provider bills you directly. This isn't saved: it resets when Talvick restarts.
      </p>
      {list.length === 0 ? (
        <p>Nothing has been sent this session.</p>
      ) : (
        <>
          <table className="cloud-usage-table">
            <thead>
              <tr>
                <th>Provider</th>
                <th>Calls</th>
                <th>Sent</th>
                <th>Tokens in / out</th>
                <th>Cost</th>
              </tr>
            </thead>
            <tbody>
              {list.map((p) => (
                <tr key={p.provider}>
                  <td title={`Last model: ${p.lastModel ?? ''}`}>{p.label}</td>
                  <td>{formatCount(p.calls)}</td>
                  <td>{formatBytes(p.bytesSent ?? 0)}</td>
                  <td>
                    {formatCount(p.inputTokens ?? 0)} / {formatCount(p.outputTokens ?? 0)}
                  </td>
                  <td>{formatMoney(p.costUsd)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {list.length > 1 && <p>Total about {formatMoney(total)}.</p>}
        </>
      )}
      <button type="button" onClick={() => askStore.setAskOpen(true)}>
        Ask your machine
      </button>
    </>
  );
}
