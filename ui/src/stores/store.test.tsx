import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, type Rendered } from '../test-support';
import { PipelinesViewStore } from './pipelines';
import { createStore, shallowEqual, useStore } from './store';

interface S {
  a: number;
  b: string;
  list: number[];
}

const initial = (): S => ({ a: 1, b: 'x', list: [1] });

describe('createStore', () => {
  it('merges a partial update into a new record and tells subscribers the new and old record', () => {
    const store = createStore(initial());
    const before = store.get();
    const heard = vi.fn();
    store.subscribe(heard);
    store.set({ a: 2 });
    expect(store.get()).toEqual({ a: 2, b: 'x', list: [1] });
    expect(store.get()).not.toBe(before);
    expect(before.a).toBe(1);
    expect(heard).toHaveBeenCalledWith(store.get(), before);
  });

  it('takes a function of the current record', () => {
    const store = createStore(initial());
    store.set((s) => ({ a: s.a + 10 }));
    expect(store.get().a).toBe(11);
  });

  it.each([
    ['an empty update', {}],
    ['the current values', { a: 1, b: 'x' }],
  ])('keeps the record and stays quiet for %s', (_name, update) => {
    const store = createStore(initial());
    const before = store.get();
    const heard = vi.fn();
    store.subscribe(heard);
    store.set(update);
    store.set(() => before);
    expect(store.get()).toBe(before);
    expect(heard).not.toHaveBeenCalled();
  });

  it('changes by identity: a new list with the same contents is a change', () => {
    const store = createStore(initial());
    const heard = vi.fn();
    store.subscribe(heard);
    store.set({ list: [1] });
    expect(heard).toHaveBeenCalledTimes(1);
  });

  it('stops telling a subscriber that unsubscribed, even one removed during delivery', () => {
    const store = createStore(initial());
    const second = vi.fn();
    let offSecond = () => {};
    const offFirst = store.subscribe(() => offSecond());
    offSecond = store.subscribe(second);
    store.set({ a: 5 });
    expect(second).not.toHaveBeenCalled();
    offFirst();
    store.set({ a: 6 });
    expect(second).not.toHaveBeenCalled();
  });
});

describe('shallowEqual', () => {
  it.each([
    [{ a: 1 }, { a: 1 }, true],
    [{ a: 1 }, { a: 2 }, false],
    [{ a: 1 }, { a: 1, b: 2 }, false],
    [[1, 2], [1, 2], true],
    [[1, 2], { 0: 1, 1: 2 }, false],
    [{ a: [1] }, { a: [1] }, false],
    [null, null, true],
    [null, {}, false],
  ])('%j and %j: %s', (a, b, expected) => {
    expect(shallowEqual(a, b)).toBe(expected);
  });
});

describe('useStore', () => {
  let page: Rendered | null = null;
  afterEach(() => {
    page?.unmount();
    page = null;
  });

  it('renders the selected slice and again only when that slice changes', () => {
    const store = createStore(initial());
    let renders = 0;
    function View() {
      const a = useStore(store, (s) => s.a);
      renders++;
      return <span>{a}</span>;
    }
    page = render(<View />);
    expect(page.container.textContent).toBe('1');
    const first = renders;
    act(() => store.set({ b: 'y' }));
    expect(renders).toBe(first);
    act(() => store.set({ a: 7 }));
    expect(page.container.textContent).toBe('7');
    expect(renders).toBe(first + 1);
  });

  it('accepts a selector that builds a new value, given an equality', () => {
    const store = createStore(initial());
    let renders = 0;
    function View() {
      const pair = useStore(store, (s) => ({ a: s.a, n: s.list.length }), shallowEqual);
      renders++;
      return (
        <span>
          {pair.a}/{pair.n}
        </span>
      );
    }
    page = render(<View />);
    const first = renders;
    act(() => store.set({ b: 'z' }));
    expect(renders).toBe(first);
    act(() => store.set({ list: [1, 2] }));
    expect(page.container.textContent).toBe('1/2');
  });

  it('gives the whole record without a selector', () => {
    const store = createStore(initial());
    function View() {
      const s = useStore(store);
      return <span>{s.b}</span>;
    }
    page = render(<View />);
    act(() => store.set({ b: 'q' }));
    expect(page.container.textContent).toBe('q');
  });

  it('reads a pipelines store, whose subscribe with a listener watches the record', () => {
    const store = new PipelinesViewStore({ label: 'main', pipelineId: null });
    function View() {
      const error = useStore(store, (s) => s.error);
      return <span>{error ?? 'none'}</span>;
    }
    page = render(<View />);
    expect(page.container.textContent).toBe('none');
    act(() => store.setError('Couldn’t reach the back end.'));
    expect(page.container.textContent).toBe('Couldn’t reach the back end.');
  });
});
