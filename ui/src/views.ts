// Each view is its own module, fetched only when a window shows it, so a small window does not
// load the main window's code. A view's style sheets are part of its load: one that fails to
// arrive fails the view.

import type { ComponentType } from 'react';
import type { ViewKind } from './routing';

const loaders: Record<ViewKind, () => Promise<ComponentType>> = {
  ghost: () => import('./DragGhost').then((m) => m.GhostWindow),
  feed: () => import('./FeedWindow').then((m) => m.FeedWindow),
  approvals: () => import('./ApprovalsWindow').then((m) => m.ApprovalsWindow),
  pipeline: () => import('./PipelineWindow').then((m) => m.PipelineWindow),
  main: () => import('./App').then((m) => m.App),
};

export function loadView(kind: ViewKind): Promise<ComponentType> {
  return loaders[kind]();
}
