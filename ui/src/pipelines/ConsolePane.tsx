// The console strip under the work area: the pipeline's console lines as they arrive, selecting
// and copying them, clearing them.

import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { ConsoleLine, PipelineItem } from '../model';
import { consolePanelStore, HEIGHT_FIRST, levelTag, lineTime, linesText, selectLine, type ConsolePanelStore, type LineSelection } from '../stores/console';
import { errorText } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { askStore, pendingOf } from '../localai/localAi';

const isMac = typeof navigator !== 'undefined' && /Mac/.test(navigator.platform);
const NO_LINES: ConsoleLine[] = [];
const NEAR_BOTTOM = 24;

// What "Check issues with AI" asks: why a pipeline that can't run (or was switched off for
// looping) can't, else what its console and runs show.
export function issuesQuestion(w: Pick<PipelineItem, 'name' | 'problems' | 'looped'>, hasLines: boolean): string {
  if (w.problems.length === 0 && !w.looped) {
    return "Check this pipeline's console and recent runs for problems: what went wrong or looks slow, why, and how do I fix it?";
  }
  const first = w.looped
    ? `Why did Talvick switch the “${w.name}” pipeline off, and how do I fix it?`
    : `Why can't the “${w.name}” pipeline run yet, and how do I fix it?`;
  return hasLines ? `${first} Also check its console and recent runs for other problems.` : first;
}

export function ConsolePane({ w, console: store = consolePanelStore }: { w: PipelineItem; console?: ConsolePanelStore }) {
  const height = useStore(store, (s) => s.height);
  const lines = useStore(store, (s) => s.lines[w.id] ?? NO_LINES);
  const answering = useStore(askStore.store, (s) => pendingOf(s) !== undefined);
  const [sel, setSel] = useState<LineSelection>({ selected: [], anchor: null });
  const [note, setNote] = useState<string | null>(null);
  const body = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const drag = useRef<{ y: number; h: number } | null>(null);

  useEffect(() => store.watchLines(w.id), [store, w.id]);
  useEffect(() => setSel({ selected: [], anchor: null }), [w.id]);
  useLayoutEffect(() => {
    const el = body.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [lines]);
  useEffect(() => {
    if (note === null) return;
    const t = setTimeout(() => setNote(null), 1800);
    return () => clearTimeout(t);
  }, [note]);

  const errors = lines.filter((l) => l.level === 'error').length;
  const ordered = lines.map((l) => l.seq);
  const chosen = lines.filter((l) => sel.selected.includes(l.seq));
  const copy = async () => {
    const list = chosen.length > 0 ? chosen : lines;
    try {
      await store.copyLines(linesText(list));
      setNote(`Copied ${list.length === 1 ? '1 line' : `${list.length} lines`}`);
    } catch (e) {
      setNote(errorText(e));
    }
  };
  const key = isMac ? '⌘' : 'Ctrl+';
  const endDrag = () => {
    drag.current = null;
    document.body.classList.remove('resizing-rows');
  };

  return (
    <section className="console" aria-label="Pipeline console" style={{ height }}>
      <div
        className="console-resize"
        role="separator"
        aria-orientation="horizontal"
        aria-label="Resize the console"
        title="Drag to resize (or focus and use ↑ ↓)"
        tabIndex={0}
        onPointerDown={(e) => {
          drag.current = { y: e.clientY, h: height };
          e.currentTarget.setPointerCapture?.(e.pointerId);
          document.body.classList.add('resizing-rows');
        }}
        onPointerMove={(e) => {
          const d = drag.current;
          if (d) store.setHeight(d.h + (d.y - e.clientY));
        }}
        onPointerUp={endDrag}
        onPointerCancel={endDrag}
        onDoubleClick={() => store.setHeight(HEIGHT_FIRST)}
        onKeyDown={(e) => {
          const step = e.shiftKey ? 80 : 20;
          if (e.key === 'ArrowUp') {
            e.preventDefault();
            store.setHeight(height + step);
          } else if (e.key === 'ArrowDown') {
            e.preventDefault();
            store.setHeight(height - step);
          }
        }}
      />
      <div className="console-head">
        <strong>Console</strong>
        <span className="muted">
          {w.name}
          {errors > 0 ? ` · ${errors} errors` : ''}
        </span>
        <span className="console-note muted">
          {note ?? (chosen.length > 0 ? `${chosen.length} selected` : `Click a line · Shift-click for a range · ${key}C to copy`)}
        </span>
        <button
          type="button"
          title="The local AI reads what stops this pipeline from running, its console and its recent runs, and says what's wrong and how to fix it. Nothing leaves this computer."
          disabled={(lines.length === 0 && w.problems.length === 0 && !w.looped) || answering}
          onClick={() => {
            askStore.askAboutPipeline(w.id);
            void askStore.sendQuestion(issuesQuestion(w, lines.length > 0), 'pipelines', w.id, w.id);
          }}
        >
          Check issues with AI
        </button>
        <button type="button" disabled={lines.length === 0} onClick={() => void copy()}>
          {chosen.length > 0 ? `Copy ${chosen.length}` : 'Copy all'}
        </button>
        <button
          type="button"
          disabled={lines.length === 0}
          onClick={() => {
            setSel({ selected: [], anchor: null });
            void store.clear(w.id);
          }}
        >
          Clear
        </button>
        <button type="button" aria-label="Close" onClick={() => store.setOpen(false, w.id)}>
          ×
        </button>
      </div>
      <div
        className="console-body"
        ref={body}
        role="listbox"
        aria-multiselectable="true"
        tabIndex={0}
        onScroll={(e) => {
          const el = e.currentTarget;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_BOTTOM;
        }}
        onKeyDown={(e) => {
          const m = isMac ? e.metaKey : e.ctrlKey;
          if (m && e.key.toLowerCase() === 'c' && chosen.length > 0) {
            e.preventDefault();
            void copy();
          } else if (m && e.key.toLowerCase() === 'a') {
            e.preventDefault();
            setSel({ selected: ordered, anchor: ordered[0] ?? null });
          } else if (e.key === 'Escape' && sel.selected.length > 0) {
            e.stopPropagation();
            setSel({ selected: [], anchor: null });
          }
        }}
      >
        {lines.length === 0 ? (
          <p className="muted">
            {w.enabled
              ? "Waiting for the pipeline's next check. Each check, wait, run and step shows here."
              : 'This pipeline is off. Switch it on, or use Run now, to see what it does here.'}
          </p>
        ) : (
          lines.map((l) => (
            <div
              key={l.seq}
              role="option"
              aria-selected={sel.selected.includes(l.seq)}
              className={`console-line level-${l.level}${sel.selected.includes(l.seq) ? ' selected' : ''}`}
              onClick={(e) => setSel((s) => selectLine(s, l.seq, ordered, { shift: e.shiftKey, toggle: isMac ? e.metaKey : e.ctrlKey }))}
            >
              <span className="at">{lineTime(l.at)}</span>
              <span className="level">{levelTag(l.level).padEnd(9)}</span>
              <span className="text">{l.text}</span>
            </div>
          ))
        )}
      </div>
    </section>
  );
}
