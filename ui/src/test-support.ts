// Helpers for the suites: a stand-in for the shell's bridge object, and rendering into jsdom.

import { act, type ReactElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import type { PipelineItem } from './model';
import type { RawListenOptions, RawTalvickBridge, RawTalvickEvent } from './talvick';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Listener {
  id: number;
  event: string;
  handler: (e: RawTalvickEvent) => void;
  options: RawListenOptions | undefined;
  once: boolean;
}

// Behaves as the shell's object does toward the page: commands answer from a table (a thrown
// value becomes the rejection), events are delivered with a listener id, and every call is kept.
export class FakeBridge implements RawTalvickBridge {
  calls: { command: string; args: Record<string, unknown> }[] = [];
  emitted: { label: string | null; event: string; payload: unknown }[] = [];
  listeners: Listener[] = [];
  // When set, listen() and once() wait for this before resolving.
  gate: Promise<void> | null = null;
  private nextId = 1;

  constructor(private commands: Record<string, (args: Record<string, unknown>) => unknown> = {}) {}

  async invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    const handler = this.commands[command];
    if (!handler) throw `Command ${command} not allowed by ACL`;
    return handler(args);
  }

  private async add(event: string, handler: (e: RawTalvickEvent) => void, options: RawListenOptions | undefined, once: boolean) {
    const listener = { id: this.nextId++, event, handler, options, once };
    this.listeners.push(listener);
    if (this.gate) await this.gate;
    return () => {
      this.listeners = this.listeners.filter((l) => l !== listener);
    };
  }

  listen(event: string, handler: (e: RawTalvickEvent) => void, options?: RawListenOptions) {
    return this.add(event, handler, options, false);
  }

  once(event: string, handler: (e: RawTalvickEvent) => void, options?: RawListenOptions) {
    return this.add(event, handler, options, true);
  }

  async emit(event: string, payload?: unknown) {
    this.emitted.push({ label: null, event, payload });
  }

  async emitTo(label: string, event: string, payload?: unknown) {
    this.emitted.push({ label, event, payload });
  }

  // Sends an event from the back end or from the window `source`.
  deliver(event: string, payload: unknown, source = 'main') {
    for (const l of [...this.listeners]) {
      if (l.event !== event) continue;
      if (l.options?.target !== undefined && l.options.target !== source) continue;
      if (l.once) this.listeners = this.listeners.filter((x) => x !== l);
      l.handler({ event, id: l.id, payload });
    }
  }
}

export function installBridge(bridge: RawTalvickBridge | undefined) {
  window.__TALVICK__ = bridge;
}

export interface Rendered {
  container: HTMLElement;
  unmount: () => void;
}

export function render(element: ReactElement): Rendered {
  const container = document.createElement('div');
  document.body.appendChild(container);
  let root: Root;
  act(() => {
    root = createRoot(container);
    root.render(element);
  });
  return {
    container,
    unmount: () => {
      act(() => root.unmount());
      container.remove();
    },
  };
}

export function click(el: Element | null) {
  if (!el) throw new Error('nothing to click');
  act(() => {
    el.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  });
}

// Lets pending promise callbacks (answers of the fake bridge) run.
export async function flushAnswers() {
  await flush(5);
}

// Types a value into an input or a text area or picks it in a select, as React sees a user do it.
export function setFieldValue(el: HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement, value: string) {
  act(() => {
    const proto =
      el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  });
}

// Lets the promises the page started settle, inside act.
export async function flush(rounds = 8) {
  await act(async () => {
    for (let i = 0; i < rounds; i++) await Promise.resolve();
  });
}

// A listed pipeline with no steps and nothing to fix, changed as a test needs.
export function pipelineItem(id: string, extra: Partial<PipelineItem> = {}): PipelineItem {
  return {
    id,
    name: 'Pipeline 1',
    enabled: false,
    nodes: [],
    edges: [],
    createdAt: 1,
    updatedAt: 1,
    problems: [],
    missingAccess: [],
    needsOllama: null,
    nodeAccounts: {},
    looped: null,
    ...extra,
  };
}
