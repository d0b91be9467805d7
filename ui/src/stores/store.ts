// The small observable record every UI store is built on: one immutable state record that is read
// whole, replaced by merging a partial update into a new record, and watched by subscribers. Views
// read slices of it through `useStore`.

import { useCallback, useRef, useSyncExternalStore } from 'react';

export type Listener<S> = (state: S, previous: S) => void;

export type Update<S> = Partial<S> | ((state: S) => Partial<S> | S);

export interface Store<S> {
  get(): S;
  // Merges the update (or what the function makes of the current record) into a new record.
  // Subscribers hear of it only when the record changed: an update whose members are all the
  // current values keeps the record as it is.
  set(update: Update<S>): void;
  subscribe(listener: Listener<S>): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<Listener<S>>();
  return {
    get: () => state,
    set(update) {
      const part = typeof update === 'function' ? update(state) : update;
      if (part === state) return;
      const keys = Object.keys(part) as (keyof S)[];
      if (keys.every((k) => Object.is(part[k], state[k]))) return;
      const previous = state;
      state = { ...state, ...part };
      // A listener that unsubscribes another during delivery must not break the loop.
      for (const listener of [...listeners]) {
        if (listeners.has(listener)) listener(state, previous);
      }
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

// Members compared one level deep, for selectors that build a new object or list of slices.
export function shallowEqual(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  const ra = a as Record<string, unknown>;
  const rb = b as Record<string, unknown>;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(rb, k) && Object.is(ra[k], rb[k]));
}

const whole = <S,>(s: S) => s as unknown;

// The selected slice of a store; the component renders again only when the slice changes
// (by `equal`, identity unless given).
export function useStore<S>(store: Store<S>): S;
export function useStore<S, T>(store: Store<S>, select: (state: S) => T, equal?: (a: T, b: T) => boolean): T;
export function useStore<S, T>(
  store: Store<S>,
  select: (state: S) => T = whole as (state: S) => T,
  equal: (a: T, b: T) => boolean = Object.is,
): T {
  // The last answer, so that a selector that builds a fresh value gives React the same value
  // for the same record (React requires a stable snapshot).
  const last = useRef<{ state: S; select: (state: S) => T; value: T } | null>(null);
  const subscribe = useCallback((onChange: () => void) => store.subscribe(() => onChange()), [store]);
  const snapshot = () => {
    const state = store.get();
    const cached = last.current;
    if (cached && cached.state === state && cached.select === select) return cached.value;
    const value = select(state);
    if (cached && equal(cached.value, value)) {
      last.current = { state, select, value: cached.value };
      return cached.value;
    }
    last.current = { state, select, value };
    return value;
  };
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}
