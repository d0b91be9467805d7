// The one-time question whether Talvick may check for new versions once a day. It shows over
// everything while the answer is missing and closes only through its two buttons (no Escape, no
// press on the backdrop).

import { consentAsked, updatesStore, type UpdatesStore } from '../stores/updates';
import { useStore } from '../stores/store';
import { CheckSends } from './CheckSends';
import './updates.css';

export function ConsentDialog({ updates = updatesStore }: { updates?: UpdatesStore }) {
  const { status, error } = useStore(updates.store);
  if (!status || !consentAsked(status)) return null;
  return (
    <div className="update-backdrop">
      <div className="update-sheet" role="dialog" aria-modal="true" aria-label="Update checks">
        <div className="update-heading">
          <span className="brand-mark" aria-hidden="true" />
          <h2>Check for new versions?</h2>
        </div>
        <p>
          Talvick can look for a new version once a day and tell you when one is out. Nothing is installed without
          asking you first.
        </p>
        <CheckSends status={status} />
        <p>You can change this any time in Settings → Updates, and check by hand there too.</p>
        {error && <p className="update-error">{error}</p>}
        <div className="update-buttons">
          <button type="button" onClick={() => void updates.setConsent(false)}>
            Don't check
          </button>
          <button type="button" className="primary" onClick={() => void updates.setConsent(true)}>
            Check once a day
          </button>
        </div>
      </div>
    </div>
  );
}
