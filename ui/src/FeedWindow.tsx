// A feed window (label "feed-{n}"): the newest entries of one feed, as the back end keeps them.
import { useEffect, useState } from 'react';
import './frame.css';
import './pipelines/pipelines.css';
import { invoke, subscribe } from './bridge';
import { formatDayTime, frameBatcher, fromSeveralPipelines, linkHost, newerFeed, splitHead } from './format';
import type { FeedEntry, FeedPrefs, FeedView } from './model';
import { errorText } from './stores/pipelines';
import { TagChip } from './TagChip';
import { ConfirmInPlace } from './widgets/ConfirmInPlace';
import { KeepChoice } from './widgets/KeepChoice';

const NOTHING_YET = 'Nothing yet. New entries appear here, newest first.';

function Title({ view, onRenamed }: { view: FeedView; onRenamed: (v: FeedView) => void }) {
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState(view.title);
  const [error, setError] = useState<string | null>(null);
  const shown = view.title || 'Feed';
  if (!view.named) return <h1>{shown}</h1>;
  if (!editing)
    return (
      <h1>
        <button
          type="button"
          className="feed-title"
          title="Click to rename"
          onClick={() => {
            setName(view.title);
            setError(null);
            setEditing(true);
          }}
        >
          {shown}
        </button>
      </h1>
    );
  return (
    <div className="feed-rename">
      <input
        aria-label="Feed name"
        autoFocus
        value={name}
        onChange={(e) => setName(e.target.value)}
        onBlur={() => setEditing(false)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') setEditing(false);
          if (e.key === 'Enter')
            invoke<FeedView>('pipelines_feed_rename', { name }).then(
              (v) => {
                setEditing(false);
                onRenamed(v);
              },
              (err) => setError(errorText(err)),
            );
        }}
      />
      {error && <p className="error-line">{error}</p>}
    </div>
  );
}

function Entry({ entry, view, isNew, several, now, onView }: {
  entry: FeedEntry;
  view: FeedView;
  isNew: boolean;
  several: boolean;
  now: number;
  onView: (v: FeedView) => void;
}) {
  const [error, setError] = useState<string | null>(null);
  const { head, rest } = splitHead(entry.text);
  const tags = entry.tags.map((id) => view.tags.find((t) => t.id === id)).filter((t) => t !== undefined);
  let stamp = formatDayTime(entry.atMs, now);
  if (entry.source) stamp += ` · ${entry.source}`;
  if (several) stamp += ` · ${entry.pipeline}`;
  return (
    <article className={isNew ? 'feed-entry new' : 'feed-entry'} data-entry={String(entry.id)}>
      <div className="feed-stamp">
        <span className="muted">{stamp}</span>
        <span className="feed-entry-actions">
          {entry.link && (
            <button
              type="button"
              title={linkHost(entry.link)}
              onClick={() => invoke('pipelines_feed_open_link', { entryId: entry.id }).catch((e) => setError(errorText(e)))}
            >
              Open
            </button>
          )}{' '}
          <button
            type="button"
            title="Clear this entry"
            onClick={() => invoke<FeedView>('pipelines_feed_clear', { entryId: entry.id }).then(onView, (e) => setError(errorText(e)))}
          >
            Clear
          </button>
        </span>
      </div>
      {tags.length > 0 && (
        <div className="feed-tags">
          {tags.map((t) => (
            <TagChip key={t.id} tag={t} />
          ))}
        </div>
      )}
      <p className="feed-head">
        <strong>{head}</strong>
      </p>
      {rest && <p className="feed-rest">{rest}</p>}
      {error && <p className="error-line">{error}</p>}
    </article>
  );
}

export function FeedWindow() {
  const [view, setView] = useState<FeedView | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    let live = true;
    const apply = frameBatcher<FeedView>((v) => {
      if (!live) return;
      setView(v);
      setFailure(null);
      setNow(Date.now());
    });
    const stop = subscribe<FeedView>('pipelines_feed_entry', (e) => apply(e.payload));
    invoke<FeedView>('pipelines_feed_get').then(
      (v) => {
        if (live) setView((shown) => newerFeed(shown, v));
      },
      (e) => {
        if (live) setFailure(errorText(e));
      },
    );
    const clock = setInterval(() => setNow(Date.now()), 60000);
    return () => {
      live = false;
      stop();
      clearInterval(clock);
    };
  }, []);

  if (failure || !view) {
    return (
      <div className="window feed-window" data-view="feed">
        {failure && <p className="error-line">{failure}</p>}
      </div>
    );
  }
  const answered = (p: Promise<FeedView>) =>
    p.then(
      (v) => {
        setView(v);
        setFailure(null);
      },
      (e) => setFailure(errorText(e)),
    );
  const setPrefs = (prefs: FeedPrefs) => answered(invoke<FeedView>('pipelines_feed_set_prefs', { prefs }));
  const several = fromSeveralPipelines(view.entries);
  return (
    <div className="window feed-window" data-view="feed">
      <header className="approvals-head">
        <Title view={view} onRenamed={setView} />
        <span className="feed-controls">
          {view.entries.length > 0 && (
            <ConfirmInPlace
              label="Clear all"
              question={`Clear ${view.entries.length === 1 ? 'the entry' : `all ${view.entries.length}`}`}
              onConfirm={() => answered(invoke<FeedView>('pipelines_feed_clear', { entryId: null }))}
            />
          )}{' '}
          <KeepChoice label="How many entries to keep" value={view.prefs.keep} onChange={(keep) => void setPrefs({ ...view.prefs, keep })} />
        </span>
      </header>
      <label className="check">
        <input
          type="checkbox"
          checked={view.prefs.bringToFront}
          onChange={(e) => void setPrefs({ ...view.prefs, bringToFront: e.target.checked })}
        />{' '}
        Bring this window to the front when something new arrives
      </label>
      <div className="approvals-list">
        {view.entries.length === 0 ? (
          <p className="muted">{NOTHING_YET}</p>
        ) : (
          view.entries.map((entry, i) => (
            <Entry key={String(entry.id)} entry={entry} view={view} isNew={i < view.unseen} several={several} now={now} onView={setView} />
          ))
        )}
      </div>
    </div>
  );
}
