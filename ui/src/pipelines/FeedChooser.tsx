// The feed a "Show in a feed window" step writes to: its own window, or a named feed several
// steps share, with rename, delete and a new feed in place.
import { useState } from 'react';
import type { NamedFeed } from '../model';
import { errorText, type PipelinesViewStore } from '../stores/pipelines';

type Labelled = NamedFeed & { usedBy?: string[] };

const NEW = '\u0000new';

export function FeedChooser({ store, title, value, feeds, onChange }: {
  store: PipelinesViewStore;
  title?: string;
  value: string;
  feeds: Labelled[];
  onChange: (id: string) => void;
}) {
  const [row, setRow] = useState<{ mode: 'new' | 'rename'; name: string } | null>(null);
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const sorted = [...feeds].sort((a, b) => a.name.localeCompare(b.name));
  const chosen = feeds.find((f) => f.id === value) ?? null;
  const dangling = value !== '' && !chosen;

  const save = () => {
    if (!row) return;
    setError(null);
    store.saveFeedName(row.mode === 'rename' && chosen ? chosen.id : null, row.name).then(
      (id) => {
        if (row.mode === 'new') onChange(id);
        setRow(null);
      },
      (e) => setError(errorText(e)),
    );
  };
  const uses = chosen?.usedBy?.length ?? 0;
  return (
    <div className="field feed-chooser">
      <label htmlFor="pl-field-feed">{title ?? 'Feed'}</label>
      <span className="feed-choice">
        <select
          id="pl-field-feed"
          value={value}
          onChange={(e) => {
            if (e.target.value === NEW) {
              setRow({ mode: 'new', name: '' });
              return;
            }
            onChange(e.target.value);
          }}
        >
          <option value="">This step’s own window</option>
          {dangling && <option value={value}>(deleted)</option>}
          {sorted.map((f) => (
            <option key={f.id} value={f.id}>
              {f.name}
            </option>
          ))}
          <option value={NEW}>New feed…</option>
        </select>
        {chosen && (
          <>
            <button type="button" className="icon" aria-label={`Rename “${chosen.name}”`} title={`Rename “${chosen.name}”`}
              onClick={() => setRow({ mode: 'rename', name: chosen.name })}>
              ✎
            </button>
            <button type="button" className="icon" aria-label={`Delete “${chosen.name}”`} title={`Delete “${chosen.name}”`}
              onClick={() => setAsking(true)}>
              🗑
            </button>
          </>
        )}
      </span>
      {row && (
        <span className="feed-name-row">
          <input
            aria-label={row.mode === 'rename' ? 'Feed name' : 'New feed’s name'}
            placeholder="Feed name"
            maxLength={60}
            autoFocus
            value={row.name}
            onChange={(e) => setRow({ ...row, name: e.target.value })}
            onKeyDown={(e) => {
              if (e.key === 'Enter') save();
              if (e.key === 'Escape') {
                e.stopPropagation();
                setRow(null);
              }
            }}
          />{' '}
          <button type="button" onClick={save}>
            Save
          </button>{' '}
          <button type="button" onClick={() => setRow(null)}>
            Cancel
          </button>
        </span>
      )}
      {asking && chosen && (
        <p className="confirm">
          Delete “{chosen.name}”? {uses === 1 ? '1 pipeline uses it' : `${uses} pipelines use it`}; their steps go back to
          windows of their own.{' '}
          <button
            type="button"
            onClick={() => {
              setAsking(false);
              store.deleteFeedName(chosen.id).then(() => onChange(''), (e) => setError(errorText(e)));
            }}
          >
            Delete
          </button>{' '}
          <button type="button" onClick={() => setAsking(false)}>
            Cancel
          </button>
        </p>
      )}
      {dangling && <p className="warn">That feed was deleted. Choose another.</p>}
      {error && <p className="error-line">{error}</p>}
    </div>
  );
}
