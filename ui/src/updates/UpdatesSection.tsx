// Settings → Updates: the daily check's consent, what a check sends, the facts of this version
// and the last check, and a check by hand.

import { dateText, secondsDateTime } from '../model/runs';
import { useStore } from '../stores/store';
import { updatesStore, type UpdatesStatus, type UpdatesStore } from '../stores/updates';
import { CheckSends } from './CheckSends';
import './updates.css';

// The "Found" fact: a running check, the version found, the newest already, or nothing known.
export function foundText(status: UpdatesStatus): string {
  if (status.checking) return 'Checking…';
  if (status.found) {
    const released = status.found.date ? `, released ${dateText(status.found.date)}` : '';
    return `Talvick ${status.found.version}${released}`;
  }
  if (status.lastCheck !== null && status.lastError === null) return 'You have the newest version.';
  return '—';
}

export function UpdatesSection({ updates = updatesStore }: { updates?: UpdatesStore }) {
  const { status, error } = useStore(updates.store);
  if (!status) return null;
  if (status.unavailable !== null) {
    return (
      <section className="settings-section" aria-label="Updates">
        <p>{status.unavailable}</p>
        <p className="hint">New versions are on the download page.</p>
      </section>
    );
  }
  return (
    <section className="settings-section" aria-label="Updates">
      <label className="check">
        <input type="checkbox" checked={status.consent === true} onChange={(e) => void updates.setConsent(e.target.checked)} /> Check for
        new versions once a day
      </label>
      <div className="hint">
        <CheckSends status={status} />
      </div>
      <dl className="update-facts">
        <dt>This version</dt>
        <dd>{status.currentVersion}</dd>
        <dt>Last check</dt>
        <dd>{status.lastCheck !== null ? secondsDateTime(status.lastCheck) : '—'}</dd>
        <dt>Found</dt>
        <dd>{foundText(status)}</dd>
      </dl>
      {status.lastError && <p className="update-error">{status.lastError}</p>}
      {error && (
        <p className="update-error" role="alert">
          {error}
        </p>
      )}
      <div className="update-buttons update-check">
        <button type="button" disabled={status.checking} onClick={() => void updates.checkNow()}>
          {status.checking ? 'Checking…' : 'Check now'}
        </button>
      </div>
    </section>
  );
}
