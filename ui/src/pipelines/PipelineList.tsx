// The list of pipelines on the left of the editor: new and search, the approvals row, one item per
// pipeline with its switch, the right-click menu, dragging to reorder or out into a window, and
// the strip of run notices at the bottom.

import { memo, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from 'react';
import { invoke } from '../bridge';
import { unseenFeedsOf, feedKeyText } from '../format';
import { searchPipeline } from '../model';
import type { PipelineItem } from '../model';
import { askStore } from '../localai/localAi';
import { consolePanelStore, type ConsolePanelStore } from '../stores/console';
import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { focusFirstItem, menuKey, placeInside } from '../widgets/menu';
import { paneWidths } from '../widgets/paneWidths';
import { AccountsButton } from './AccountsPane';
import { ApprovalsRow } from './ApprovalsRow';
import { lastRunText, metaLine, triggerText } from './listLine';
import { TemplateGroups } from './TemplateGroups';

const DRAG_START = 5;

interface Drag {
  id: string;
  startX: number;
  startY: number;
  active: boolean;
  slot: number;
  outside: boolean;
  x: number;
  y: number;
  grabX: number;
  grabY: number;
  width: number;
  height: number;
}

export function Switch({
  on,
  name,
  onChange,
  text,
}: {
  on: boolean;
  name: string;
  onChange: (on: boolean) => void;
  text?: boolean;
}) {
  return (
    <label className={on ? 'switch on' : 'switch'} title={on ? 'On: runs on its own. Click to turn off.' : 'Off. Click to turn on.'}>
      <input type="checkbox" role="switch" checked={on} aria-label={`Run ${name} automatically`} onChange={(e) => onChange(e.target.checked)} />
      <span className="switch-track" aria-hidden="true" />
      {text && <span className="switch-text">{on ? 'On' : 'Off'}</span>}
    </label>
  );
}

// The notices of live runs at the foot of the list, drawn on their own so that a notice coming or
// going doesn't draw the whole list again.
function RunActivity({ store }: { store: PipelinesViewStore }) {
  const anim = store.runAnimation;
  const notices = useSyncExternalStore(
    (l) => anim.subscribe(() => l()),
    () => anim.get().feed,
    () => anim.get().feed,
  );
  if (notices.length === 0) return null;
  return (
    <ul className="run-activity" aria-label="Runs">
      {notices.slice(-4).map((n) => (
        <li key={n.key}>
          <span>{n.workflowName}</span> <span className="muted">{n.label}</span>
          <span className="bar" />
        </li>
      ))}
    </ul>
  );
}

interface MetaProps {
  store: PipelinesViewStore;
  id: string;
  trigger: string;
  cleared: number | undefined;
}

// The line under a pipeline's name: its trigger and how its latest run went. It watches that run
// itself, so that a run event redraws this line and not the whole list.
function ItemMeta({ store, id, trigger, cleared }: MetaProps) {
  const run = lastRunText(useStore(store, (s) => s.lastRuns[id]), cleared);
  return (
    <span className="item-meta">
      {trigger}
      {run.text !== '' && (
        <>
          {' · '}
          <span className={run.warn ? 'warn' : undefined}>{run.text}</span>
        </>
      )}
    </span>
  );
}

// The same line as the drag ghost shows it.
function GhostMeta({ store, id, trigger, cleared }: MetaProps) {
  return metaLine(trigger, lastRunText(useStore(store, (s) => s.lastRuns[id]), cleared));
}

// The buttons of the panes beside the list; each watches the store for itself.
const PaneButtons = memo(function PaneButtons({ store }: { store: PipelinesViewStore }) {
  return (
    <>
      <EmailListsButton store={store} />
      <ApprovalsRow store={store} />
      <AccountsButton store={store} />
    </>
  );
});

export function PipelineList({
  store = pipelinesStore,
  console: consoleStore = consolePanelStore,
}: {
  store?: PipelinesViewStore;
  console?: ConsolePanelStore;
}) {
  const workflows = useStore(store, (s) => s.workflows);
  const registry = useStore(store, (s) => s.registry);
  const currentId = useStore(store, (s) => s.currentId);
  const feeds = useStore(store, (s) => s.feeds);
  const cleared = useStore(consoleStore, (s) => s.cleared);
  const width = useStore(paneWidths, (s) => s.pipelinesList);
  const [query, setQuery] = useState('');
  const [gallery, setGallery] = useState(false);
  const [menu, setMenu] = useState<{ id: string; x: number; y: number } | null>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const [ghostShown, setGhostShown] = useState(false);
  const dragRef = useRef<Drag | null>(null);
  // Counts the drags, so that a late answer to one drag's ghost request can't touch the next one.
  const dragCount = useRef(0);
  const justDragged = useRef(false);
  const listRef = useRef<HTMLUListElement>(null);

  const menuRef = useRef<HTMLDivElement>(null);
  const [menuAt, setMenuAt] = useState<{ left: number; top: number } | null>(null);
  // Placed once its size is known, whole inside the window, with the focus on its first item.
  useLayoutEffect(() => {
    const el = menuRef.current;
    if (!menu || !el) {
      setMenuAt(null);
      return;
    }
    const r = el.getBoundingClientRect();
    setMenuAt(placeInside(menu.x, menu.y, r, { width: window.innerWidth, height: window.innerHeight }));
    focusFirstItem(el);
  }, [menu]);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close();
    };
    document.addEventListener('mousedown', close);
    window.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('mousedown', close);
      window.removeEventListener('keydown', key);
    };
  }, [menu]);

  const searching = workflows.length > 2 && query.trim() !== '';
  const shown: { w: PipelineItem; steps: string[] }[] = [];
  for (const w of workflows) {
    if (!searching) {
      shown.push({ w, steps: [] });
      continue;
    }
    const m = searchPipeline(registry, w, query);
    if (m) shown.push({ w, steps: m.steps });
  }

  const setDragState = (d: Drag | null) => {
    dragRef.current = d;
    setDrag(d);
  };

  const slotAt = (y: number): number => {
    const items = [...(listRef.current?.querySelectorAll<HTMLElement>(':scope > li') ?? [])];
    const at = items.findIndex((li) => {
      const r = li.getBoundingClientRect();
      return r.top + r.height / 2 > y;
    });
    return at < 0 ? items.length : at;
  };

  const onPointerDown = (e: ReactPointerEvent<HTMLButtonElement>, id: string) => {
    if (e.button !== 0 || searching) return;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    const r = e.currentTarget.closest('li')?.getBoundingClientRect();
    setDragState({
      id,
      startX: e.clientX,
      startY: e.clientY,
      active: false,
      slot: 0,
      outside: false,
      x: e.clientX,
      y: e.clientY,
      grabX: e.clientX - (r?.left ?? 0),
      grabY: e.clientY - (r?.top ?? 0),
      width: r?.width ?? 200,
      height: r?.height ?? 48,
    });
  };

  const onPointerMove = (e: ReactPointerEvent<HTMLButtonElement>) => {
    const d = dragRef.current;
    if (!d) return;
    const outside = e.clientX < 0 || e.clientY < 0 || e.clientX > window.innerWidth || e.clientY > window.innerHeight;
    const sx = e.screenX - d.grabX;
    const sy = e.screenY - d.grabY;
    if (!d.active) {
      if (Math.hypot(e.clientX - d.startX, e.clientY - d.startY) < DRAG_START) return;
      const w = workflows.find((x) => x.id === d.id);
      if (w) {
        const item = {
          name: w.name,
          meta: metaLine(triggerText(registry, w), lastRunText(store.get().lastRuns[w.id], cleared[w.id])),
          enabled: w.enabled,
          current: w.id === currentId,
        };
        setGhostShown(false);
        const ticket = ++dragCount.current;
        // A shown ghost window stands where the page's own copy would; where the system has none
        // ("Unsupported on this system.") or it failed, the page keeps drawing its copy.
        invoke('pipelines_ghost_show', { item, x: sx, y: sy, width: d.width, height: d.height }).then(
          () => {
            if (dragCount.current === ticket && dragRef.current?.active) setGhostShown(true);
          },
          () => {},
        );
      }
    } else {
      invoke('pipelines_ghost_move', { x: sx, y: sy, outside }).catch(() => {});
    }
    setDragState({ ...d, active: true, x: e.clientX, y: e.clientY, outside, slot: slotAt(e.clientY) });
  };

  const onPointerUp = (e: ReactPointerEvent<HTMLButtonElement>) => {
    const d = dragRef.current;
    setDragState(null);
    if (!d || !d.active) return;
    justDragged.current = true;
    invoke('pipelines_ghost_hide').catch(() => {});
    if (d.outside) void store.openInWindow(d.id, e.screenX, e.screenY);
    else void store.movePipeline(d.id, d.slot);
  };

  const onPointerCancel = () => {
    if (dragRef.current?.active) invoke('pipelines_ghost_hide').catch(() => {});
    setDragState(null);
  };

  const onItemKey = (e: ReactKeyboardEvent<HTMLButtonElement>, id: string) => {
    // The place in the whole list: a search shows only some of it.
    const index = workflows.findIndex((x) => x.id === id);
    if (e.altKey && e.key === 'ArrowUp') {
      e.preventDefault();
      void store.movePipeline(id, index - 1);
    } else if (e.altKey && e.key === 'ArrowDown') {
      e.preventDefault();
      void store.movePipeline(id, index + 2);
    } else if (e.key === 'ContextMenu') {
      e.preventDefault();
      const r = e.currentTarget.getBoundingClientRect();
      setMenu({ id, x: r.left + 12, y: r.bottom });
    }
  };

  const dragged = drag?.active ? workflows.find((w) => w.id === drag.id) : undefined;
  const menuFor = menu ? workflows.find((w) => w.id === menu.id) : undefined;

  return (
    <nav className="pipelines-list" aria-label="Pipelines" style={{ width }} data-keep-scroll="pipelines">
      <div className="list-head">
        <h2>Pipelines</h2>
        <span className="list-head-buttons">
          <button type="button" title="Open a pipeline file someone shared, or one you exported" onClick={() => void store.importFile()}>
            Import…
          </button>
          <button type="button" title="New pipeline" onClick={() => void store.createPipeline()}>
            + New
          </button>
        </span>
      </div>
      <button type="button" className="list-templates" aria-pressed={gallery} onClick={() => setGallery((g) => !g)}>
        From a template
      </button>
      {gallery && (
        <TemplateGroups
          store={store}
          onPick={(id) => {
            setGallery(false);
            void store.useTemplate(id);
          }}
        />
      )}
      <button type="button" className="list-templates" title="Describe a pipeline in words; the local AI plans its steps" onClick={() => askStore.openPlannerHelper()}>
        Create with AI
      </button>
      <PaneButtons store={store} />
      {workflows.length > 2 && (
        <input
          className="list-search"
          type="search"
          placeholder="Search pipelines and steps…"
          aria-label="Search pipelines by name or step"
          title="Finds pipelines by name, or by a step in them, such as “new email”"
          maxLength={100}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.stopPropagation();
              setQuery('');
            }
          }}
        />
      )}
      {searching && shown.length === 0 && <p className="muted">No pipeline has “{query.trim()}” in its name or steps.</p>}
      <ul ref={listRef} className={drag?.active && drag.slot >= shown.length ? 'list drop-end' : 'list'}>
        {shown.map(({ w, steps }, index) => {
          const trigger = triggerText(registry, w);
          const classes = ['item'];
          if (w.id === currentId) classes.push('current');
          if (drag?.active && drag.id === w.id) classes.push(drag.outside ? 'dragging-out' : 'dragging');
          if (drag?.active && drag.slot === index) classes.push('drop-before');
          return (
            <li key={w.id} className={classes.join(' ')}>
              <button
                type="button"
                className="item-button"
                aria-current={w.id === currentId ? 'true' : undefined}
                title={searching ? 'Clear the search to drag it to a new place' : 'Drag to reorder, or out of the window to open it in a new one (Alt+↑/↓ moves it)'}
                onClick={() => {
                  if (justDragged.current) {
                    justDragged.current = false;
                    return;
                  }
                  store.selectPipeline(w.id);
                }}
                onPointerDown={(e) => onPointerDown(e, w.id)}
                onPointerMove={onPointerMove}
                onPointerUp={onPointerUp}
                onPointerCancel={onPointerCancel}
                onKeyDown={(e) => onItemKey(e, w.id)}
                onContextMenu={(e) => {
                  e.preventDefault();
                  setMenu({ id: w.id, x: e.clientX, y: e.clientY });
                }}
              >
                <span className="item-name" ref={(el) => {
                  if (el) el.title = el.scrollWidth > el.clientWidth ? w.name : '';
                }}>
                  {w.name}
                </span>
                <ItemMeta store={store} id={w.id} trigger={trigger} cleared={cleared[w.id]} />
                {steps.length > 0 && <span className="item-has">Has: {steps.join(', ')}</span>}
              </button>
              <Switch on={w.enabled} name={w.name} onChange={(on) => void store.setEnabled(w.id, on)} />
              {/* A line of their own under the name, so the name keeps the row's width. */}
              {unseenFeedsOf(feeds, w).length > 0 && (
                <div className="feed-buttons">
                  {unseenFeedsOf(feeds, w).map((f) => (
                    <button
                      key={feedKeyText(f.key)}
                      type="button"
                      className="feed-button"
                      title={f.title}
                      onClick={() => void store.openFeedWindow(f.key)}
                    >
                      Open window · {f.unseen} new
                    </button>
                  ))}
                </div>
              )}
            </li>
          );
        })}
      </ul>
      {menu && menuFor && (
        <div
          className="menu context-menu"
          role="menu"
          aria-label={`${menuFor.name}: actions`}
          ref={menuRef}
          style={{ position: 'fixed', left: menuAt?.left ?? menu.x, top: menuAt?.top ?? menu.y }}
          onMouseDown={(e) => e.stopPropagation()}
          onKeyDown={(e) => {
            if (menuRef.current && menuKey(menuRef.current, e.key)) e.preventDefault();
            else if (e.key === 'Tab') setMenu(null);
          }}
        >
          <button
            type="button"
            role="menuitem"
            title="A switched-off copy, just below this one"
            onClick={() => {
              setMenu(null);
              void store.duplicatePipeline(menuFor.id);
            }}
          >
            Duplicate
          </button>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setMenu(null);
              store.askDelete(menuFor.id);
            }}
          >
            Delete
          </button>
        </div>
      )}
      {dragged && drag && !ghostShown && (
        <div
          className="list-ghost item"
          aria-hidden="true"
          style={{ position: 'fixed', left: drag.x - drag.grabX, top: drag.y - drag.grabY, width: drag.width, opacity: 0.8, pointerEvents: 'none', zIndex: 1000 }}
        >
          <span className="item-name">{dragged.name}</span>
          <span className="item-meta">
            {drag.outside ? 'Let go to open it in a new window' : <GhostMeta store={store} id={dragged.id} trigger={triggerText(registry, dragged)} cleared={cleared[dragged.id]} />}
          </span>
        </div>
      )}
      <RunActivity store={store} />
    </nav>
  );
}

// Opens and closes the Email lists pane.
function EmailListsButton({ store }: { store: PipelinesViewStore }) {
  const open = useStore(store, (s) => s.side === 'lists');
  return (
    <button
      type="button"
      className={open ? 'list-pane-button pressed' : 'list-pane-button'}
      aria-pressed={open}
      title="Lists of people send steps can email"
      onClick={() => store.setSide(open ? null : 'lists')}
    >
      Email lists
    </button>
  );
}
