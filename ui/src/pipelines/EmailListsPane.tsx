// The Email lists side pane: the saved lists of people that send steps can email, with an
// editor that reads the people as the user types (or imports them from a file).

import { useEffect, useRef, useState } from 'react';
import { recipientsText } from '../model';
import { errorText, pipelinesStore, type EmailList, type ParsedAddresses, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';

export const MAX_PEOPLE = 500;
const PARSE_DELAY_MS = 300;

export const LISTS_INTRO =
  'Lists of people that Gmail and Outlook send steps can email, such as a release list. They’re kept on this computer only: never exported with a pipeline and never shown to an AI. Every send to a list asks you first.';

export function peopleText(n: number): string {
  return n === 1 ? '1 person' : `${n} people`;
}
function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

// The editor's status line after a parse, and whether it warns.
export function parseStatus(p: ParsedAddresses): { text: string; warn: boolean } {
  let text = `${peopleText(p.addresses.length)} understood`;
  if (p.badCount > 0) text += ` · ${p.badCount} not an address`;
  if (p.duplicates.length > 0) text += ` · ${p.duplicates.length} given twice (${p.duplicates.slice(0, 3).join(', ')})`;
  if (p.badCount > 0) text += `: ${p.bad.slice(0, 3).map((b) => `“${b}”`).join(', ')}`;
  return { text, warn: p.badCount > 0 || p.duplicates.length > 0 };
}

interface Draft {
  id: string | null;
  name: string;
  text: string;
  note: string;
}

function ListEditor({ store, draft, onClose }: { store: PipelinesViewStore; draft: Draft; onClose: () => void }) {
  const [name, setName] = useState(draft.name);
  const [text, setText] = useState(draft.text);
  const [note, setNote] = useState(draft.note);
  const [parsed, setParsed] = useState<ParsedAddresses | null>(null);
  const [parseError, setParseError] = useState<string | null>(null);
  const [importNote, setImportNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const turn = useRef(0);

  useEffect(() => {
    const mine = ++turn.current;
    if (text.trim() === '') {
      setParsed(null);
      setParseError(null);
      return;
    }
    const timer = setTimeout(() => {
      store.parseEmailAddresses(text).then(
        (p) => {
          if (mine !== turn.current) return;
          setParsed(p);
          setParseError(null);
        },
        (e: unknown) => {
          if (mine !== turn.current) return;
          setParsed(null);
          setParseError(errorText(e));
        },
      );
    }, PARSE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [store, text]);

  const importFile = async () => {
    setImportNote(null);
    try {
      const got = await store.importEmailAddresses();
      if (!got) return;
      const lines = recipientsText(got.addresses);
      setText((t) => (t.trim() === '' ? lines : lines === '' ? t : `${t.trimEnd()}\n${lines}`));
      if (got.badCount > 0)
        setImportNote(`${plural(got.badCount, 'row')} in the file had no address Talvick could use, such as “${got.bad[0] ?? ''}”.`);
    } catch (e) {
      setImportNote(errorText(e));
    }
  };

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await store.saveEmailList({ name, text, note }, draft.id);
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const status = parsed && text.trim() !== '' ? parseStatus(parsed) : null;
  const canSave = name.trim() !== '' && text.trim() !== '' && !saving;
  return (
    <form
      className="list-editor"
      aria-label={draft.id ? `Edit ${draft.name}` : 'New email list'}
      onSubmit={(e) => {
        e.preventDefault();
        if (canSave) void save();
      }}
    >
      <label>
        Name
        <input value={name} maxLength={80} placeholder="Release" onChange={(e) => setName(e.target.value)} />
      </label>
      <label>
        People
        <textarea
          rows={8}
          value={text}
          placeholder={'ann@example.com\nBob Smith <bob@example.com>'}
          onChange={(e) => setText(e.target.value)}
        />
      </label>
      <p className="hint muted">
        One per line, or separated by commas: an address, or a name and an address. At most {MAX_PEOPLE}.{' '}
        <button type="button" className="link" onClick={() => void importFile()}>
          Import from a .csv or .txt file…
        </button>
      </p>
      {importNote && <p className="note">{importNote}</p>}
      {parseError && <p className="error">{parseError}</p>}
      {status && (
        <p className={status.warn ? 'status warn' : 'status muted'} role="status">
          {status.text}
        </p>
      )}
      {parsed && status?.warn && parsed.addresses.length > 0 && (
        <button type="button" className="link" onClick={() => setText(recipientsText(parsed.addresses))}>
          Keep only the {peopleText(parsed.addresses.length)} understood
        </button>
      )}
      <label>
        Note (optional)
        <input value={note} maxLength={500} placeholder="Who’s on it and why" onChange={(e) => setNote(e.target.value)} />
      </label>
      {error && <p className="error">{error}</p>}
      <div className="row-actions">
        <button type="submit" disabled={!canSave}>
          {saving ? 'Saving…' : draft.id ? 'Save' : 'Add list'}
        </button>
        <button type="button" onClick={onClose}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function ListRow({ store, list, onEdit }: { store: PipelinesViewStore; list: EmailList; onEdit: () => void }) {
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const used = list.usedBy ?? [];
  const count = list.addresses?.length ?? 0;
  const remove = async () => {
    try {
      await store.deleteEmailList(list.id);
    } catch (e) {
      setError(errorText(e));
      setAsking(false);
    }
  };
  return (
    <li className="list-row" aria-label={list.name}>
      <div className="list-name">{list.name}</div>
      <div className="muted">
        {peopleText(count)} ·{' '}
        {used.length === 0 ? 'not used yet' : <span title={used.join(', ')}>used by {plural(used.length, 'pipeline')}</span>}
      </div>
      {list.note !== '' && <div className="list-note">{list.note}</div>}
      <div className="row-actions">
        <button type="button" onClick={onEdit}>
          Edit
        </button>
        {asking ? (
          <button type="button" className="danger" onClick={() => void remove()}>
            {used.length === 0 ? 'Delete' : `Delete (${plural(used.length, 'pipeline')} will stop sending)`}
          </button>
        ) : (
          <button type="button" onClick={() => setAsking(true)}>
            Delete
          </button>
        )}
      </div>
      {error && <p className="error">{error}</p>}
    </li>
  );
}

// A new list's editor on its own, for places that make a list without the pane (a draft's slot).
export function NewEmailList({ store, name, onClose }: { store: PipelinesViewStore; name: string; onClose: () => void }) {
  return <ListEditor store={store} draft={{ id: null, name, text: '', note: '' }} onClose={onClose} />;
}

export function EmailListsPane({ store = pipelinesStore }: { store?: PipelinesViewStore }) {
  const lists = useStore(store, (s) => s.emailLists);
  const [editing, setEditing] = useState<string | null>(null); // a list's id, or "new"
  const draftOf = (l: EmailList): Draft => ({
    id: l.id,
    name: l.name,
    text: recipientsText(l.addresses ?? []),
    note: l.note,
  });
  return (
    <aside className="side-pane lists-pane" aria-label="Email lists">
      <div className="pane-head">
        <h3>Email lists</h3>
        <button type="button" aria-label="Close" onClick={() => store.setSide(null)}>
          ×
        </button>
      </div>
      <p className="muted">{LISTS_INTRO}</p>
      <ul className="email-lists">
        {lists.map((l) =>
          editing === l.id ? (
            <li key={l.id}>
              <ListEditor store={store} draft={draftOf(l)} onClose={() => setEditing(null)} />
            </li>
          ) : (
            <ListRow key={l.id} store={store} list={l} onEdit={() => setEditing(l.id)} />
          ),
        )}
      </ul>
      {editing === 'new' ? (
        <ListEditor store={store} draft={{ id: null, name: '', text: '', note: '' }} onClose={() => setEditing(null)} />
      ) : (
        <button type="button" onClick={() => setEditing('new')}>
          New email list
        </button>
      )}
    </aside>
  );
}
