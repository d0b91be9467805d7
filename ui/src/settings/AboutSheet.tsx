// The About sheet: the program's name, version, system and processor, and the open-source
// notices it includes, with a filter and each entry's licence texts.

import { useEffect, useState } from 'react';
import { invoke } from '../bridge';
import { dialogsStore, type DialogsStore } from '../stores/dialogs';
import { useStore } from '../stores/store';
import { Modal } from '../widgets/Modal';
import { filterNotices, osName, type LicenceText, type NoticeEntry, type Notices } from '../stores/notices';
import './settings.css';

export interface AppInfo {
  version: string;
  os: string;
  arch: string;
}

function licenceOf(e: NoticeEntry): string | null {
  const line = e.lines.find((l) => l.startsWith('Licence: '));
  return line ? line.slice('Licence: '.length) : null;
}

function EntryList({ list, texts, label }: { list: NoticeEntry[]; texts: Record<string, LicenceText>; label: string }) {
  const [open, setOpen] = useState<Set<string>>(() => new Set());
  return (
    <ul className="notice-list" aria-label={label}>
      {list.map((e) => {
        const expanded = open.has(e.title);
        const licence = licenceOf(e);
        return (
          <li key={e.title} className="notice-entry">
            <button
              type="button"
              className="notice-head"
              aria-expanded={expanded}
              onClick={() =>
                setOpen((o) => {
                  const next = new Set(o);
                  if (next.has(e.title)) next.delete(e.title);
                  else next.add(e.title);
                  return next;
                })
              }
            >
              <span className="caret" aria-hidden="true">
                {expanded ? '▾' : '▸'}
              </span>{' '}
              <span className="notice-title">{e.title}</span>
              {licence && <span className="notice-licence">{licence}</span>}
            </button>
            {expanded && (
              <div className="notice-body">
                {e.lines.map((l, i) => (
                  <p key={i}>{l}</p>
                ))}
                {e.texts.map((id) => {
                  const t = texts[id];
                  return t ? (
                    <pre key={id} className="licence-text">
                      {t.body}
                    </pre>
                  ) : null;
                })}
              </div>
            )}
          </li>
        );
      })}
    </ul>
  );
}

function NoticesView({ notices }: { notices: Notices }) {
  const [query, setQuery] = useState('');
  const shown = filterNotices(notices.software, query);
  const data = filterNotices(notices.data, query);
  const all = notices.software.length;
  return (
    <div className="notices">
      <h3>Third-party notices</h3>
      <p className="muted">Talvick includes the open-source software and data below. Open one to read its licence and notices.</p>
      {data.length > 0 && (
        <>
          <h4>Data</h4>
          <EntryList list={data} texts={notices.texts} label="Data" />
        </>
      )}
      <div className="notices-find">
        <h4>Software ({shown.length === all ? all : `${shown.length} of ${all}`})</h4>
        <input
          type="search"
          placeholder="Find a component or licence"
          aria-label="Find a component or licence"
          spellCheck={false}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
      </div>
      {shown.length === 0 && data.length === 0 ? (
        <p className="muted">Nothing matches “{query.trim()}”.</p>
      ) : (
        shown.length > 0 && <EntryList list={shown} texts={notices.texts} label="Software" />
      )}
    </div>
  );
}

export function AboutSheet({ store = dialogsStore }: { store?: DialogsStore }) {
  const about = useStore(store, (s) => s.about);
  const [info, setInfo] = useState<AppInfo | null>(null);
  useEffect(() => {
    if (!about.open) return;
    let live = true;
    invoke<AppInfo>('app_info').then(
      (i) => {
        if (live) setInfo(i);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [about.open]);
  if (!about.open) return null;
  let body;
  if (about.notices) body = <NoticesView notices={about.notices} />;
  else if (about.raw !== null) body = <pre className="licence-text">{about.raw}</pre>;
  else if (!about.error)
    body = (
      <p className="muted">
        <span className="spinner" aria-hidden="true" /> Loading the notices…
      </p>
    );
  return (
    <Modal label="About Talvick" className="about-sheet" onClose={store.closeAbout}>
      <div className="modal-head about-head">
        <span className="brand-mark" aria-hidden="true" />
        <div>
          <h2>Talvick</h2>
          <p className="about-version">{info ? `Version ${info.version} · ${osName(info.os)} (${info.arch})` : '\u00a0'}</p>
        </div>
      </div>
      <div className="modal-body">
        {about.error && (
          <p className="error-line" role="alert">
            {about.error}
          </p>
        )}
        {body}
      </div>
      <div className="modal-foot">
        <button type="button" onClick={store.closeAbout}>
          Close
        </button>
      </div>
    </Modal>
  );
}
