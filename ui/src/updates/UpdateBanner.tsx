// The banner under the top bar that announces a found version and installs it when asked:
// "Install…" asks once more, "Install and restart" downloads, checks and installs, and the
// program restarts. "Later" hides it for that version for the life of this window.

import { useState } from 'react';
import { progressText, updatesStore, type UpdatesStore } from '../stores/updates';
import { useStore } from '../stores/store';
import './updates.css';

export function UpdateBanner({ updates = updatesStore }: { updates?: UpdatesStore }) {
  const { status, progress, error } = useStore(updates.store);
  const [later, setLater] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const found = status?.found ?? null;
  if (!status || !found || later === found.version) return null;
  const downloading = progress !== null;
  return (
    <div className="update-banner" role="status">
      <div className="update-banner-text">
        <p>
          <strong>Talvick {found.version} is available.</strong>
        </p>
        {found.notes && <p className="update-notes">{found.notes}</p>}
        {asking && !downloading && (
          <p>
            Install it now? Talvick downloads it, checks its signature, replaces this version and restarts. Running
            pipeline steps are interrupted.
          </p>
        )}
        {downloading && (
          <p>
            {status.installing ? 'Downloading and installing… ' : ''}
            {progressText(progress)}
          </p>
        )}
        {error && <p className="update-error">{error}</p>}
      </div>
      {!downloading && (
        <div className="update-buttons">
          {asking ? (
            <>
              <button type="button" className="primary" onClick={() => void updates.install()}>
                Install and restart
              </button>
              <button type="button" onClick={() => setAsking(false)}>
                Not now
              </button>
            </>
          ) : (
            <>
              <button type="button" className="primary" onClick={() => setAsking(true)}>
                Install…
              </button>
              <button type="button" onClick={() => setLater(found.version)}>
                Later
              </button>
            </>
          )}
        </div>
      )}
    </div>
  );
}
