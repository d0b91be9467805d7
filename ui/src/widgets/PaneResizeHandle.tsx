// The drag handle on the edge of a side pane: dragging changes the pane's width, a double click
// puts the first width back.

import { useRef, type PointerEvent } from 'react';
import { useStore } from '../stores/store';
import { paneSizes, paneWidths as defaultStore, type PaneId, type PaneWidthStore } from './paneWidths';

// The handle over any width: `setWidth` clamps and keeps it.
export function ResizeHandle({
  edge,
  width,
  first,
  setWidth,
  className = '',
}: {
  edge: 'left' | 'right';
  width: number;
  first: number;
  setWidth: (width: number) => void;
  className?: string;
}) {
  const drag = useRef<{ x: number; width: number } | null>(null);
  const end = () => {
    drag.current = null;
    document.body.classList.remove('resizing');
  };
  return (
    <div
      className={`pane-resize pane-resize-${edge}${className ? ` ${className}` : ''}`}
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize panel"
      title="Drag to resize"
      onPointerDown={(e: PointerEvent<HTMLDivElement>) => {
        drag.current = { x: e.clientX, width };
        e.currentTarget.setPointerCapture?.(e.pointerId);
        document.body.classList.add('resizing');
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d) return;
        const moved = e.clientX - d.x;
        setWidth(edge === 'right' ? d.width + moved : d.width - moved);
      }}
      onPointerUp={end}
      onPointerCancel={end}
      onDoubleClick={() => setWidth(first)}
    />
  );
}

export function PaneResizeHandle({
  pane,
  edge,
  store = defaultStore,
}: {
  pane: PaneId;
  edge: 'left' | 'right';
  store?: PaneWidthStore;
}) {
  const width = useStore(store, (s) => s[pane]);
  return <ResizeHandle edge={edge} width={width} first={paneSizes[pane].first} setWidth={(w) => store.setPaneWidth(pane, w)} />;
}
