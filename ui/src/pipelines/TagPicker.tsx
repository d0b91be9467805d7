// The tags a "Show in a feed window" step puts on its entries: chips of the chosen tags and a
// pop-up to pick, find, create and edit tags (at most five on a step).
import { useEffect, useRef, useState } from 'react';
import { maxPickedTags, nextTagColour, searchTags, tagColours, toggleTag } from '../format';
import type { Tag } from '../model';
import { errorText, type PipelinesViewStore } from '../stores/pipelines';
import { TagChip } from '../TagChip';

type Labelled = Tag & { usedBy?: string[] };

function TagEditor({ store, tag, tags, onSaved, onBack }: {
  store: PipelinesViewStore;
  tag: Labelled | null;
  tags: Labelled[];
  onSaved: (id: string) => void;
  onBack: (deleted?: string) => void;
}) {
  const [name, setName] = useState(tag?.name ?? '');
  const [colour, setColour] = useState<string>(tag?.colour ?? nextTagColour(tags));
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const save = () =>
    store.saveTag(tag?.id ?? null, name, colour).then(onSaved, (e) => setError(errorText(e)));
  const uses = tag?.usedBy?.length ?? 0;
  return (
    <div className="tag-editor" onKeyDown={(e) => e.key === 'Escape' && (e.stopPropagation(), onBack())}>
      <h4>{tag ? 'Edit tag' : 'New tag'}</h4>
      <TagChip tag={{ name: name.trim() || 'Tag', colour }} />
      <input aria-label="Tag name" maxLength={30} autoFocus value={name} onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => e.key === 'Enter' && void save()} />
      <div role="group" aria-label="Colour" className="swatches">
        {tagColours.map((c) => (
          <button key={c} type="button" aria-label={c[0]!.toUpperCase() + c.slice(1)} aria-pressed={c === colour}
            className={`swatch swatch-${c}`} onClick={() => setColour(c)} />
        ))}
      </div>
      <button type="button" onClick={() => void save()}>Save</button>{' '}
      {tag && !asking && <button type="button" onClick={() => setAsking(true)}>Delete</button>}{' '}
      <button type="button" onClick={() => onBack()}>Back</button>
      {asking && tag && (
        <p className="confirm">
          Delete “{tag.name}”? {uses === 1 ? '1 pipeline uses it' : `${uses} pipelines use it`}.{' '}
          <button type="button" onClick={() => store.deleteTag(tag.id).then(() => onBack(tag.id), (e) => setError(errorText(e)))}>
            Delete
          </button>{' '}
          <button type="button" onClick={() => setAsking(false)}>Cancel</button>
        </p>
      )}
      {error && <p className="error-line">{error}</p>}
    </div>
  );
}

export function TagPicker({ store, title, picked, tags, loaded, onChange }: {
  store: PipelinesViewStore;
  title?: string;
  picked: string[];
  tags: Labelled[];
  loaded: boolean;
  onChange: (ids: string[]) => void;
}) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [editing, setEditing] = useState<{ tag: Labelled | null } | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const known = loaded ? tags.map((t) => t.id) : null;
  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);
  const chosen = picked.map((id) => tags.find((t) => t.id === id)).filter((t) => t !== undefined);
  const { tags: found, canCreate } = searchTags(tags, query, picked.length);
  const toggle = (id: string, on: boolean) => onChange(toggleTag(picked, id, on, known));
  return (
    <div className="field tag-picker" ref={box}>
      <label>{title ?? 'Tags'}</label>
      <div className="feed-tags">
        {chosen.map((t) => (
          <TagChip key={t.id} tag={t} />
        ))}
        <button type="button" onClick={() => setOpen((o) => !o)}>+ Tag</button>
      </div>
      {open && (
        <div className="tag-popup" role="dialog" aria-label="Tags" onKeyDown={(e) => e.key === 'Escape' && (e.stopPropagation(), setOpen(false))}>
          {editing ? (
            <TagEditor
              store={store}
              tag={editing.tag}
              tags={tags}
              onSaved={(id) => {
                if (!editing.tag) toggle(id, true);
                setEditing(null);
              }}
              onBack={(deleted) => {
                if (deleted) onChange(picked.filter((p) => p !== deleted));
                setEditing(null);
              }}
            />
          ) : (
            <>
              <input aria-label="Search tags" placeholder="Search tags" autoFocus value={query} onChange={(e) => setQuery(e.target.value)} />
              {tags.length === 0 && query.trim() === '' && <p className="muted">No tags yet.</p>}
              {found.map((t) => {
                const on = picked.includes(t.id);
                return (
                  <div key={t.id} className="tag-option">
                    <label>
                      <input type="checkbox" checked={on} disabled={!on && picked.length >= maxPickedTags} onChange={(e) => toggle(t.id, e.target.checked)} />{' '}
                      <TagChip tag={t} />
                    </label>
                    <button type="button" className="icon" aria-label={`Edit “${t.name}”`} onClick={() => setEditing({ tag: t })}>✎</button>
                  </div>
                );
              })}
              {picked.length >= maxPickedTags && <p className="muted">Up to 5 tags.</p>}
              {canCreate && (
                <button type="button" onClick={() => setEditing({ tag: null })}>
                  Create “{query.trim()}”
                </button>
              )}
            </>
          )}
        </div>
      )}
    </div>
  );
}
