// What the computer views turn into pipelines: the subjects a detail is about, the trigger
// choices of each subject, the place of a small menu opened at a point, and the one pipeline
// menu of the main window (opened by a right-click on an app, a resource or a connection).

import type { JsonValue } from '../model/types';
import { createStore } from '../stores/store';
import { placeInside } from '../widgets/menu';

export type Subject =
  | { kind: 'app'; app: string }
  | { kind: 'connection'; app: string; country?: string | null; owner?: string | null }
  | { kind: 'cpu' }
  | { kind: 'memory' }
  | { kind: 'disk' }
  | { kind: 'network' };

export interface TriggerChoice {
  label: string;
  target: JsonValue;
}

export function triggerChoices(subject: Subject): TriggerChoice[] {
  switch (subject.kind) {
    case 'app': {
      const app = subject.app.trim();
      return [
        { label: `When ${app} is busy`, target: { kind: 'app', app } },
        { label: `When ${app} quits`, target: { kind: 'appQuit', app } },
        { label: `When ${app} opens`, target: { kind: 'appOpened', app } },
        { label: `When ${app} talks to somewhere new`, target: { kind: 'newPlace', app, what: 'either' } },
      ];
    }
    case 'connection': {
      const app = subject.app.trim();
      const out: TriggerChoice[] = [];
      if (subject.country) out.push({ label: `When ${app} talks to a new country`, target: { kind: 'newPlace', app, what: 'country' } });
      if (subject.owner) out.push({ label: `When ${app} talks to a new network owner`, target: { kind: 'newPlace', app, what: 'owner' } });
      return out;
    }
    case 'cpu':
      return [{ label: 'When the CPU is busy', target: { kind: 'cpu' } }];
    case 'memory':
      return [{ label: 'When memory runs low', target: { kind: 'memory' } }];
    case 'disk':
      return [{ label: 'When the disk is busy', target: { kind: 'disk' } }];
    case 'network':
      return [{ label: 'When the network is busy', target: { kind: 'network' } }];
  }
}

// The app a subject names, if any.
export function subjectApp(subject: Subject): string | null {
  return subject.kind === 'app' || subject.kind === 'connection' ? subject.app : null;
}

export function menuName(subject: Subject): string {
  const app = subjectApp(subject);
  return app !== null ? `${app}: pipelines` : 'Pipelines';
}

// A menu opened at (x, y) stays at least 8 px inside the window on every side.
export function placeMenu(x: number, y: number, width: number, height: number, windowWidth: number, windowHeight: number): { left: number; top: number } {
  return placeInside(x, y, { width, height }, { width: windowWidth, height: windowHeight });
}

export interface PipelineMenuState {
  open: { x: number; y: number; subject: Subject; watchersOnly: boolean } | null;
  error: string | null;
}

export const pipelineMenuStore = createStore<PipelineMenuState>({ open: null, error: null });

export function openPipelineMenu(x: number, y: number, subject: Subject, watchersOnly = false): void {
  pipelineMenuStore.set({ open: { x, y, subject, watchersOnly }, error: null });
}

export function closePipelineMenu(): void {
  pipelineMenuStore.set({ open: null, error: null });
}

// The point a right-click opens the menu at: the pointer, or, for a context menu asked for from
// the keyboard (reported at 0,0), under the target's left edge.
export function contextPoint(e: { clientX: number; clientY: number; currentTarget: Element }): { x: number; y: number } {
  if (e.clientX === 0 && e.clientY === 0) {
    const r = e.currentTarget.getBoundingClientRect();
    return { x: r.left + 12, y: r.bottom };
  }
  return { x: e.clientX, y: e.clientY };
}
