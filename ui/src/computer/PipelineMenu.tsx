// The pipeline menu of This computer, the Watched badge that leads to it, and the panel's
// "Make a pipeline from this" block.

import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from 'react';
import { watchersOf } from '../model/catalog';
import type { JsonValue } from '../model/types';
import { pipelinesStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { focusFirstItem, menuKey, placeInside } from '../widgets/menu';
import {
  closePipelineMenu,
  contextPoint,
  menuName,
  openPipelineMenu,
  pipelineMenuStore,
  subjectApp,
  triggerChoices,
  type Subject,
} from './pipelineMenu';

export function useWatchers(app: string | null) {
  const watched = useStore(pipelinesStore, (s) => s.watched);
  return app === null ? [] : watchersOf(watched, app);
}

// The right-click handler that opens the menu for a subject.
export function onSubjectMenu(subject: Subject | null) {
  return (e: MouseEvent<Element>) => {
    e.preventDefault();
    e.stopPropagation();
    if (!subject) return;
    const p = contextPoint(e);
    openPipelineMenu(p.x, p.y, subject);
  };
}

// Making a pipeline of a trigger choice: whether one is being made, and why the last one failed
// (also handed to onDone, once it is over).
function useMake(onDone?: (error: string | null) => void) {
  const [making, setMaking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const make = async (target: JsonValue) => {
    setMaking(true);
    setError(null);
    const failure = await pipelinesStore.pipelineFromMachine(target);
    setMaking(false);
    setError(failure);
    onDone?.(failure);
  };
  return { making, error, make };
}

export function WatchedBadge(props: { app: string }) {
  const watchers = useWatchers(props.app);
  if (watchers.length === 0) return null;
  const subject: Subject = { kind: 'app', app: props.app };
  return (
    <button
      type="button"
      className="badge-watched"
      title={`Watched by: ${watchers.map((w) => w.pipelineName).join(', ')}`}
      onClick={(e) => {
        e.stopPropagation();
        const r = e.currentTarget.getBoundingClientRect();
        openPipelineMenu(r.left, r.bottom + 4, subject, true);
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
        openPipelineMenu(e.clientX, e.clientY, subject, true);
      }}
    >
      Watched
    </button>
  );
}

export function PipelineMenu() {
  const state = useStore(pipelineMenuStore);
  const open = state.open;
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const { making, make } = useMake((error) => (error !== null ? pipelineMenuStore.set({ error }) : closePipelineMenu()));
  const watchers = useWatchers(open ? subjectApp(open.subject) : null);

  // Placed once its size is known, whole inside the window, with the focus on its first item.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!open || !el) {
      setPlace(null);
      return;
    }
    const r = el.getBoundingClientRect();
    setPlace(placeInside(open.x, open.y, r, { width: window.innerWidth, height: window.innerHeight }));
    focusFirstItem(el);
  }, [open]);
  useEffect(() => {
    if (!open) return;
    const press = (e: globalThis.MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) closePipelineMenu();
    };
    const key = (e: globalThis.KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        closePipelineMenu();
      }
    };
    window.addEventListener('mousedown', press, true);
    window.addEventListener('keydown', key, true);
    window.addEventListener('blur', closePipelineMenu);
    window.addEventListener('wheel', closePipelineMenu, true);
    return () => {
      window.removeEventListener('mousedown', press, true);
      window.removeEventListener('keydown', key, true);
      window.removeEventListener('blur', closePipelineMenu);
      window.removeEventListener('wheel', closePipelineMenu, true);
    };
  }, [open]);
  if (!open) return null;
  const choices = open.watchersOnly ? [] : triggerChoices(open.subject);
  return (
    <div
      ref={ref}
      className="pipeline-menu"
      role="menu"
      aria-label={menuName(open.subject)}
      style={place ? { left: place.left, top: place.top } : { left: open.x, top: open.y, visibility: 'hidden' }}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
      onKeyDown={(e) => {
        if (menuKey(e.currentTarget, e.key)) e.preventDefault();
      }}
    >
      {choices.length > 0 && (
        <section>
          <h4>Make a pipeline from this</h4>
          {choices.map((c) => (
            <button key={c.label} type="button" role="menuitem" disabled={making} onClick={() => void make(c.target)}>
              {c.label}
            </button>
          ))}
        </section>
      )}
      {watchers.length > 0 && (
        <section>
          <h4>Watched by</h4>
          {watchers.map((w) => (
            <button
              key={w.pipelineId}
              type="button"
              role="menuitem"
              onClick={() => {
                closePipelineMenu();
                void pipelinesStore.openPipeline(w.pipelineId);
              }}
            >
              {w.pipelineName}
            </button>
          ))}
        </section>
      )}
      {state.error && <p className="warn-text">{state.error}</p>}
    </div>
  );
}

// The panel's block: who watches the app, and the button that makes a pipeline of a choice.
export function MakePipeline(props: { subject: Subject }) {
  const choices = triggerChoices(props.subject);
  const watchers = useWatchers(props.subject.kind === 'app' ? props.subject.app : null);
  const [open, setOpen] = useState(false);
  const { making, error, make } = useMake();
  if (choices.length === 0) return null;
  const single = choices.length === 1;
  return (
    <section className="make-pipeline">
      {watchers.length > 0 && (
        <p>
          Watched by{' '}
          {watchers.map((w, i) => (
            <span key={w.pipelineId}>
              {i > 0 && ', '}
              <button type="button" className="link" onClick={() => void pipelinesStore.openPipeline(w.pipelineId)}>
                {w.pipelineName}
              </button>
            </span>
          ))}
          .
        </p>
      )}
      <button type="button" disabled={making} onClick={() => (single ? void make(choices[0]!.target) : setOpen(!open))}>
        {making ? 'Making…' : `Make a pipeline from this${single ? '' : open ? ' ▴' : ' ▾'}`}
      </button>
      {!single && open && (
        <div className="make-choices">
          {choices.map((c) => (
            <button key={c.label} type="button" disabled={making} onClick={() => void make(c.target)}>
              {c.label}
            </button>
          ))}
        </div>
      )}
      {error && <p className="warn-text">{error}</p>}
    </section>
  );
}

interface Suggestion {
  id: string;
  seen: string;
  name: string;
  target: JsonValue;
}

// Suggestions the user put aside, by app, until the window is loaded again.
const putAside = new Map<string, Set<string>>();

function suggestionsOf(list: unknown[]): Suggestion[] {
  return list.filter((s): s is Suggestion => {
    const o = s as Partial<Suggestion> | null;
    return !!o && typeof o.id === 'string' && typeof o.seen === 'string' && typeof o.name === 'string' && o.target !== undefined;
  });
}

// Quiet suggestions for one app: pipelines the program noticed it could make.
export function QuietSuggestions(props: { app: string }) {
  const watched = useStore(pipelinesStore, (s) => s.watched);
  const workflows = useStore(pipelinesStore, (s) => s.workflows);
  const [state, setState] = useState<{ on: boolean; list: Suggestion[] }>({ on: true, list: [] });
  const [, setAsideRound] = useState(0);
  const { making, error, make } = useMake();
  useEffect(() => {
    let live = true;
    const load = () =>
      void pipelinesStore.suggestions(props.app).then((got) => {
        if (live) setState({ on: got.on !== false, list: suggestionsOf(Array.isArray(got.list) ? got.list : []) });
      });
    load();
    const timer = setInterval(load, 30_000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [props.app, watched, workflows]);
  if (!state.on) return <p className="muted">Suggestions are off. Settings → Suggestions turns them back on.</p>;
  const aside = putAside.get(props.app) ?? new Set<string>();
  const cards = state.list.filter((s) => !aside.has(s.id));
  if (cards.length === 0) return null;
  return (
    <section className="suggestions">
      {cards.map((s) => (
        <div key={s.id} className="suggestion-card">
          <div className="muted small">Suggestion</div>
          <p>{s.seen}</p>
          <div className="suggestion-buttons">
            <button
              type="button"
              disabled={making}
              onClick={() => void make(s.target)}
            >
              Make “{s.name}”
            </button>
            <button
              type="button"
              onClick={() => {
                putAside.set(props.app, new Set([...aside, s.id]));
                setAsideRound((r) => r + 1);
              }}
            >
              Not now
            </button>
            <button
              type="button"
              onClick={() => {
                void pipelinesStore.setSuggestions(false).then(
                  () => setState((x) => ({ ...x, on: false })),
                  () => {},
                );
              }}
            >
              Stop suggesting
            </button>
          </div>
        </div>
      ))}
      {error && <p className="warn-text">{error}</p>}
    </section>
  );
}
