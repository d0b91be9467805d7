// The AI apps block of the AI settings: the switch, the texts to set an AI app up with, the apps
// the user allowed, and the log of what they asked for.

import { useEffect, useState } from 'react';
import { errorText } from '../stores/errors';
import { useStore } from '../stores/store';
import { aiAppsStore, launcherName, OUTCOME_LABELS, outcomeIsWarning, shortTime, type AiAppsStore } from './aiApps';
import './aiapps.css';

const COPIED_MS = 2000;

function CopyButton({ claudeCode, store }: { claudeCode: boolean; store: AiAppsStore }) {
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), COPIED_MS);
    return () => window.clearTimeout(timer);
  }, [copied]);
  return (
    <>
      <button
        type="button"
        onClick={() =>
          void store.copyConfig(claudeCode).then(
            () => {
              setError(null);
              setCopied(true);
            },
            (e: unknown) => setError(errorText(e)),
          )
        }
      >
        {copied ? 'Copied' : 'Copy'}
      </button>
      {error && <span className="error">{error}</span>}
    </>
  );
}

function LogView({ store }: { store: AiAppsStore }) {
  const log = useStore(store.store, (s) => s.log);
  useEffect(() => {
    void store.loadLog();
  }, [store]);
  if (log === null) return <p className="muted">Loading…</p>;
  if (log.length === 0) return <p className="muted">No requests yet.</p>;
  return (
    <div className="ai-apps-log">
      <p className="muted">What AI apps asked for (never what they got), newest first.</p>
      <ul>
        {log.map((e, i) => (
          <li key={`${e.tsMs}-${i}`}>
            <span className="log-time">{shortTime(e.tsMs)}</span> <span className="log-client">{e.client}</span>{' '}
            <span className="mono">{e.tool}</span>{' '}
            <span className={outcomeIsWarning(e.outcome) ? 'log-outcome warn' : 'log-outcome'}>{OUTCOME_LABELS[e.outcome] ?? e.outcome}</span>
            {e.args !== '{}' && (
              <>
                {' '}
                <span className="mono log-args">{e.args}</span>
              </>
            )}
          </li>
        ))}
      </ul>
      <button type="button" onClick={() => void store.clearLog()}>
        Clear the log
      </button>
    </div>
  );
}

export function AiAppsSettings({ store = aiAppsStore }: { store?: AiAppsStore }) {
  const status = useStore(store.store, (s) => s.status);
  const error = useStore(store.store, (s) => s.error);
  const [showLog, setShowLog] = useState(false);
  if (!status) return null;
  return (
    <div className="ai-apps-settings" role="group" aria-label="AI apps (MCP)">
      <h4>AI apps (MCP)</h4>
      <p className="muted">
        Let apps like Claude Code, Claude Desktop or your code editor ask Talvick what this computer is doing. Off by default. Each app asks
        you once here before it gets app names and numbers. Who apps talk to, browser sites and running a pipeline are shown to you first,
        every time. Actions and pipelines an app suggests only appear as cards here; a suggested pipeline is added switched off, after you
        choose its accounts.
      </p>
      <label className="check">
        <input
          type="checkbox"
          disabled={!status.supported}
          checked={status.enabled}
          onChange={(e) => void store.setEnabled(e.target.checked)}
        />{' '}
        Let AI apps use Talvick
      </label>
      {!status.supported && <p className="muted">AI apps can't connect to Talvick on this OS yet.</p>}
      {status.enabled && status.error && <p className="error">{status.error}</p>}
      {status.enabled && status.listening && (
        <div className="ai-apps-setup">
          <p>Add Talvick to the AI app's MCP servers with this, then restart that app:</p>
          <pre className="mono ai-apps-snippet">{status.configSnippet}</pre>
          <CopyButton claudeCode={false} store={store} />
          <p>For Claude Code, run this once in a terminal (it adds Talvick for every folder):</p>
          <pre className="mono ai-apps-snippet">{status.claudeCodeCommand}</pre>
          <CopyButton claudeCode store={store} />
          <p>To make a pipeline, ask the app for one (“make me a Talvick pipeline that…”), or type /talvick:make_pipeline in Claude Code.</p>
        </div>
      )}
      <h5>Allowed apps</h5>
      {status.grants.length === 0 ? (
        <p className="muted">None yet.</p>
      ) : (
        <ul className="ai-apps-grants">
          {status.grants.map((g) => (
            <li key={`${g.client}\n${g.launcher}`}>
              <strong>{g.client}</strong>{' '}
              <span className="muted" title={g.launcher}>
                {launcherName(g.launcher)} · last used {shortTime(g.lastUsedMs ?? g.grantedMs)}
              </span>{' '}
              <button type="button" onClick={() => void store.revoke(g.client, g.launcher)}>
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
      <button type="button" className="link-button" aria-expanded={showLog} onClick={() => setShowLog(!showLog)}>
        {showLog ? 'Hide the AI apps log' : 'Show the AI apps log'}
      </button>
      {showLog && <LogView store={store} />}
      {error && <p className="error">{error}</p>}
    </div>
  );
}
