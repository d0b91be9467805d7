// The network helper box of the Internet detail: what the helper is, its state, and the button that
// sets it up or removes it (each asks for administrator approval once).

import { useEffect, useState } from 'react';
import { invoke } from '../bridge';
import { errorText } from '../stores/errors';

interface HelperStatus {
  applicable: boolean;
  available: boolean;
  state: string;
}

const stateWords: Record<string, string> = {
  running: 'running',
  stopped: 'installed, not running',
  notInstalled: 'not installed',
  notAllowed: 'set up for another user account',
};

function readStatus(v: unknown): HelperStatus | null {
  if (typeof v !== 'object' || v === null) return null;
  const s = v as Record<string, unknown>;
  return { applicable: s.applicable === true, available: s.available === true, state: typeof s.state === 'string' ? s.state : '' };
}

export function NetHelperBox() {
  const [status, setStatus] = useState<HelperStatus | null>(null);
  const [running, setRunning] = useState<'install' | 'uninstall' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [reads, setReads] = useState(0);
  useEffect(() => {
    let live = true;
    invoke('net_helper_status').then(
      (s) => live && setStatus(readStatus(s)),
      () => live && setStatus(null),
    );
    return () => {
      live = false;
    };
  }, [reads]);
  if (!status?.applicable) return null;
  const act = async (what: 'install' | 'uninstall') => {
    setRunning(what);
    setError(null);
    try {
      await invoke(what === 'install' ? 'install_net_helper' : 'uninstall_net_helper');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRunning(null);
      setReads((n) => n + 1);
    }
  };
  const canEnable = status.state === 'notInstalled' || status.state === 'stopped' || status.state === 'notAllowed';
  const installed = status.state !== 'notInstalled' && status.state !== '';
  const disabled = running !== null || !status.available;
  return (
    <div className="helper-box">
      <p>
        Linux only shows per-app network to administrators. The <strong>Talvick helper</strong> is a small background service that runs with
        administrator rights, counts bytes per app and per connection, and hands them to Talvick on this computer only, readable by this user
        account alone. It never sends data anywhere.
      </p>
      <p>
        Status: <strong>{stateWords[status.state] ?? 'unknown'}</strong>
      </p>
      {!status.available && <p className="muted">The helper program isn't included in this build of Talvick.</p>}
      <div className="helper-actions">
        {canEnable && (
          <button type="button" disabled={disabled} onClick={() => void act('install')}>
            {running === 'install' ? 'Waiting for administrator approval…' : 'Enable per-app network…'}
          </button>
        )}
        {installed && (
          <button type="button" disabled={disabled} onClick={() => void act('uninstall')}>
            {running === 'uninstall' ? 'Waiting for administrator approval…' : 'Remove helper…'}
          </button>
        )}
      </div>
      <p className="muted">Linux asks for administrator approval once, to set it up (or remove it). Talvick itself never runs as administrator.</p>
      {error !== null && <p className="warn-text">{error}</p>}
    </div>
  );
}
