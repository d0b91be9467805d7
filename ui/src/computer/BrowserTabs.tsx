// Browser tabs in the app panel: the Tabs section that connects Chrome (the native-messaging
// host, then the extension) or confirms the connection, and the list of the app's tabs with the
// processes that serve them.

import { useEffect, useState } from 'react';
import { invoke, subscribe } from '../bridge';
import { formatBytes, formatPercent } from '../format';
import { errorText } from '../stores/errors';
import { tabStateLabels } from './grouping';
import type { AppTab, ProcessRecord } from './types';

export interface BrowserStatus {
  listen: { supported: boolean; listening: boolean; error: string | null };
  host: { state: string; path?: string };
  connected: { appId: string | null; browser: string; tabs: number; extensionVersion?: string }[];
  extensionFolder?: string | null;
}

export const PRIVACY_NOTE =
  "Chrome sends Talvick each tab's title and site name (not the full address), on this computer only. Tabs aren't saved in history or given to AI models.";

export const SHARING_NOTE =
  "Tabs on the same site can share one Chrome process, and ads or embeds can share one across tabs. A shared process's usage is split evenly between its tabs, so those numbers (≈) are estimates.";

const POLL_MS = 5000;

// The browser apps whose tabs are attributed: Chrome, and on Linux Chromium too.
const BROWSER_APPS = new Set(['google chrome', 'google-chrome', 'chromium', 'chromium-browser', 'chromium web browser']);

export function isBrowserApp(app: { id: string; name: string }): boolean {
  return BROWSER_APPS.has(app.id.toLowerCase()) || BROWSER_APPS.has(app.name.toLowerCase());
}

// The connected line of an app's browsers, or null when none of them is connected.
export function connectedLine(status: BrowserStatus, appId: string, hasTabRows: boolean): string | null {
  const mine = status.connected.filter((c) => c.appId === appId);
  if (mine.length === 0) return null;
  const names = mine.map((c) => c.browser || 'Chrome').join(', ');
  const total = mine.reduce((n, c) => n + c.tabs, 0);
  const profiles = mine.length > 1 ? ` in ${mine.length} profiles` : '';
  const hint = hasTabRows ? 'Expand Chrome to see them under Tabs.' : 'Expand Chrome in the graph to see them.';
  return ` ${names} · ${total} tab${total === 1 ? '' : 's'}${profiles}. ${hint}`;
}

// The states of a tab as its panel and list show them.
export function tabStates(t: AppTab): string {
  const states: string[] = [];
  if (t.active) states.push('Shown in its window');
  states.push(...tabStateLabels(t));
  if (t.pinned) states.push('Pinned');
  return states.length ? states.join(' · ') : 'Open in the background';
}

function useBrowserStatus(): [BrowserStatus | null, () => void] {
  const [status, setStatus] = useState<BrowserStatus | null>(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let alive = true;
    const poll = () =>
      invoke<BrowserStatus>('browser_status').then(
        (s) => alive && setStatus(s),
        () => alive && setStatus(null),
      );
    poll();
    const timer = setInterval(poll, POLL_MS);
    const stop = subscribe('browser_tabs', poll);
    return () => {
      alive = false;
      clearInterval(timer);
      stop();
    };
  }, [tick]);
  return [status, () => setTick((n) => n + 1)];
}

export function TabsSection(props: { appId: string; tabs: AppTab[]; processes: ProcessRecord[] | undefined; browserApp: boolean }) {
  const [status, repoll] = useBrowserStatus();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!status) return null;
  const run = (command: string) => {
    setBusy(true);
    setError(null);
    invoke(command)
      .catch((e: unknown) => setError(errorText(e)))
      .finally(() => {
        setBusy(false);
        repoll();
      });
  };
  const unsupported = !status.listen.supported || status.host.state === 'unsupported';
  const line = unsupported ? null : connectedLine(status, props.appId, props.tabs.length > 0);
  const installed = status.host.state === 'installed';
  return (
    <section className="tabs-section" aria-label="Tabs">
      <h3>Tabs</h3>
      {unsupported ? (
        <p className="muted">Showing Chrome's tabs isn't available: Talvick can't find your home folder or its own program file.</p>
      ) : line !== null ? (
        <>
          <p>
            <span className="good-text">✓ Connected</span>
            {line}
          </p>
          <TabList tabs={props.tabs} processes={props.processes} />
          <p className="muted small">{PRIVACY_NOTE}</p>
          {props.browserApp && (
            <button type="button" disabled={busy} onClick={() => run('browser_disconnect')}>
              Disconnect Chrome
            </button>
          )}
        </>
      ) : (
        <>
          <p>See each Chrome tab here, with what it costs. It takes two steps, once:</p>
          <ol className="tabs-steps">
            <li className={installed ? 'done' : undefined}>
              <strong>Let Chrome reach Talvick.</strong>{' '}
              {installed ? (
                <span className="good-text">✓ Done</span>
              ) : status.host.state === 'chromeMissing' ? (
                <span>Open Chrome once, then come back.</span>
              ) : status.host.state === 'otherCopy' ? (
                <>
                  <span className="warn-text">It points at another copy of Talvick. </span>
                  <button type="button" className="primary" disabled={busy} onClick={() => run('browser_connect')}>
                    Repair
                  </button>
                </>
              ) : (
                <button type="button" className="primary" disabled={busy} onClick={() => run('browser_connect')}>
                  Connect Chrome
                </button>
              )}
            </li>
            <li>
              <strong>Add the Talvick Tab Bridge extension.</strong> In Chrome, open <code>chrome://extensions</code>, turn on{' '}
              <strong>Developer mode</strong>, click <strong>Load unpacked</strong> and choose the extension folder.{' '}
              {status.extensionFolder && (
                <button type="button" disabled={busy} onClick={() => run('browser_show_extension')}>
                  Show extension folder
                </button>
              )}
            </li>
          </ol>
          {installed && <p className="muted">Waiting for Chrome… The extension connects within a minute, or as soon as you switch tabs.</p>}
          {!status.listen.listening && status.listen.error && <p className="warn-text">{status.listen.error}</p>}
          <p className="muted small">{PRIVACY_NOTE}</p>
        </>
      )}
      {error && <p className="warn-text">{error}</p>}
    </section>
  );
}

// The app's tabs, each with the processes that serve it ("Main page" first).
export function TabList(props: { tabs: AppTab[]; processes: ProcessRecord[] | undefined }) {
  if (props.tabs.length === 0) return null;
  const byPid = new Map((props.processes ?? []).map((p) => [p.pid, p]));
  return (
    <ul className="tab-list">
      {props.tabs.map((t) => (
        <li key={t.id} title={t.site}>
          <div className="tab-title">{t.title || t.site || 'Untitled tab'}</div>
          <div className="muted small">
            {t.site || '—'} · {tabStates(t)}
          </div>
          {t.sleeping ? null : t.pids.length > 0 ? (
            <table className="proc-table tab-processes">
              <tbody>
                {t.pids.map((pid, i) => {
                  const p = byPid.get(pid);
                  return (
                    <tr key={pid} title={`PID ${pid}`}>
                      <td>
                        {i === 0 ? 'Main page' : 'Embedded content'} · PID {pid}
                      </td>
                      <td>{p && p.cpuPercent !== null ? formatPercent(p.cpuPercent) : '—'}</td>
                      <td>{p ? formatBytes(p.memoryBytes) : '—'}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          ) : (
            <div className="muted small">
              {t.unmatched > 0
                ? "Talvick couldn't match this tab to a Chrome process. Chrome may have changed how it labels its processes."
                : 'This tab has no process right now.'}
            </div>
          )}
        </li>
      ))}
    </ul>
  );
}
