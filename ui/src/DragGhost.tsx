// The small window (label "drag-ghost") that follows a pipeline dragged out of the list. It draws
// its own page, so it takes no part of the window frame.

export function GhostWindow() {
  return <div className="ghost-window" data-view="ghost" />;
}
