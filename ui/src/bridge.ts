// The one wrapper around the window shell's bridge (window.__TALVICK__). Views call back-end
// commands and hear back-end events only through this module.

import { labelForQuery } from './routing';
import type { RawTalvickBridge } from './talvick';

export interface TalvickEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: TalvickEvent<T>) => void;
export type Unlisten = () => void;

export interface ListenOptions {
  // Hear only the window with this label; every window when absent.
  target?: string;
}

export type InvokeArgs = Record<string, unknown>;

function shell(): RawTalvickBridge {
  const bridge = typeof window === 'undefined' ? undefined : window.__TALVICK__;
  if (!bridge) throw new Error('The window shell’s bridge is not available in this page.');
  return bridge;
}

// A failed command reaches the page as one sentence that views show unchanged; whatever form the
// rejection takes, callers get an Error whose message is that sentence.
export function toFailure(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === 'string') return new Error(reason);
  if (reason && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string') {
    return new Error((reason as { message: string }).message);
  }
  return new Error(String(reason));
}

// The shell answers a command this build does not have with this one failure.
export function isUnknownCommand(e: unknown, command: string): boolean {
  return toFailure(e).message === `Command ${command} not found`;
}

// Runs a bridge call so that a synchronous throw and a rejection both end as a rejected Promise of
// an Error.
async function call<T>(run: (bridge: RawTalvickBridge) => Promise<T> | T): Promise<T> {
  try {
    return await run(shell());
  } catch (reason) {
    throw toFailure(reason);
  }
}

export function invoke<T = unknown>(command: string, args: InvokeArgs = {}): Promise<T> {
  return call((b) => b.invoke(command, args) as Promise<T>);
}

function rawOptions(options?: ListenOptions) {
  return options?.target !== undefined ? { target: options.target } : {};
}

export function listen<T = unknown>(
  event: string,
  handler: EventHandler<T>,
  options?: ListenOptions,
): Promise<Unlisten> {
  return call((b) => b.listen(event, handler as EventHandler, rawOptions(options)));
}

export function once<T = unknown>(
  event: string,
  handler: EventHandler<T>,
  options?: ListenOptions,
): Promise<Unlisten> {
  return call((b) => b.once(event, handler as EventHandler, rawOptions(options)));
}

// To every window.
export function emit(event: string, payload?: unknown): Promise<void> {
  return call(async (b) => {
    await b.emit(event, payload);
  });
}

// To the windows with `label`.
export function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  return call(async (b) => {
    await b.emitTo(label, event, payload);
  });
}

// listen() for code that must stop synchronously, such as an effect's clean-up: the returned
// function stops delivery at once, and when the registration resolves only after that, the
// unlisten it brings is called as soon as it arrives.
export function subscribe<T = unknown>(
  event: string,
  handler: EventHandler<T>,
  options?: ListenOptions,
): () => void {
  let stopped = false;
  let unlisten: Unlisten | null = null;
  listen<T>(
    event,
    (e) => {
      if (!stopped) handler(e);
    },
    options,
  ).then(
    (u) => {
      if (stopped) u();
      else unlisten = u;
    },
    (err: Error) => console.error(`ui: couldn't listen to ${event}: ${err.message}`),
  );
  return () => {
    if (stopped) return;
    stopped = true;
    unlisten?.();
    unlisten = null;
  };
}

// This window's label, from the query the back end opened the page with; "main" when the address
// cannot be read.
export function currentLabel(): string {
  try {
    return labelForQuery(window.location.search);
  } catch {
    return 'main';
  }
}
