import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { currentLabel } from './bridge';
import { boot } from './entry';
import { labelForQuery, viewKind, type ViewKind } from './routing';
import { PipelinesViewStore } from './stores/pipelines';
import { FakeBridge, installBridge } from './test-support';
import { loadView } from './views';

describe('viewKind', () => {
  const cases: [string, ViewKind][] = [
    ['', 'main'],
    ['?', 'main'],
    ['?foo=bar', 'main'],
    // ghost: any value, also none
    ['?ghost', 'ghost'],
    ['?ghost=', 'ghost'],
    ['?ghost=0', 'ghost'],
    ['?ghost=1&name=Backup&meta=Every%20day&on=1&current=1', 'ghost'],
    ['?pipeline=p1&ghost', 'ghost'],
    ['?feed=f1&ghost=0', 'ghost'],
    // feed, with or without an id
    ['?feed=f1', 'feed'],
    ['?feed', 'feed'],
    ['?approvals=1&feed=f1', 'feed'],
    // approvals, whatever the value
    ['?approvals=1', 'approvals'],
    ['?approvals', 'approvals'],
    ['?approvals=0', 'approvals'],
    ['?pipeline=p1&approvals=1', 'approvals'],
    // pipeline needs a non-empty id
    ['?pipeline=p1', 'pipeline'],
    ['?pipeline=%20', 'pipeline'],
    ['?pipeline=', 'main'],
    ['?pipeline', 'main'],
    ['?pipeline=&pipeline=p2', 'main'],
    // keys are case-sensitive and must be whole keys
    ['?Ghost', 'main'],
    ['?ghosts=1', 'main'],
    ['?x=ghost', 'main'],
  ];
  it.each(cases)('"%s" chooses %s', (query, kind) => {
    expect(viewKind(query)).toBe(kind);
    expect(viewKind(new URLSearchParams(query))).toBe(kind);
  });
});

describe('labelForQuery', () => {
  const cases: [string, string][] = [
    ['', 'main'],
    ['?pipeline=', 'main'],
    ['?pipeline=3f2c', 'pipeline-3f2c'],
    ['?pipeline=a%2Fb', 'pipeline-a/b'],
    ['?approvals=1', 'approvals'],
    ['?feed=news', 'feed-news'],
    ['?feed', 'feed-'],
    ['?ghost', 'drag-ghost'],
    ['?ghost&pipeline=p1', 'drag-ghost'],
    // the label the back end names wins over the one the view would suggest
    ['?pipeline=3f2c&window=pipeline-1', 'pipeline-1'],
    ['?window=pipeline-12&pipeline=3f2c', 'pipeline-12'],
    ['?pipeline=3f2c&window=', 'pipeline-3f2c'],
    ['?pipeline=3f2c&window', 'pipeline-3f2c'],
    ['?pipeline=p&window=pipeline-2&window=pipeline-3', 'pipeline-2'],
    ['?pipeline=p&window=a%3Ab', 'a:b'],
    ['?window=pipeline-4', 'pipeline-4'],
    ['?pipeline=p&Window=pipeline-5', 'pipeline-p'],
  ];
  it.each(cases)('"%s" is window %s', (query, label) => {
    expect(labelForQuery(query)).toBe(label);
    expect(labelForQuery(new URLSearchParams(query))).toBe(label);
  });
});

describe('a pipeline window opened by the back end', () => {
  afterEach(() => {
    vi.useRealTimers();
    installBridge(undefined);
    window.history.replaceState(null, '', '/');
  });

  it('knows its numbered label and reloads only for another window’s changes', async () => {
    vi.useFakeTimers();
    window.history.replaceState(null, '', '/index.html?pipeline=wf-1&window=pipeline-1');
    const fake = new FakeBridge({
      pipelines_registry: () => ({ types: [], categories: [] }),
      pipelines_list: () => [],
      pipelines_latest_runs: () => [],
    });
    installBridge(fake);
    expect(currentLabel()).toBe('pipeline-1');
    const store = new PipelinesViewStore();
    expect(store.label).toBe('pipeline-1');
    expect(store.pipelineId).toBe('wf-1');
    await store.load();
    const stop = store.subscribe();
    fake.calls = [];
    const lists = () => fake.calls.filter((c) => c.command === 'pipelines_list').length;
    // Its own save, reported with the label the shell knows it by: nothing to reload.
    fake.deliver('pipelines_changed', 'pipeline-1');
    await vi.advanceTimersByTimeAsync(1000);
    expect(lists()).toBe(0);
    // The window of the same pipeline's id is not this one.
    fake.deliver('pipelines_changed', 'pipeline-wf-1');
    await vi.advanceTimersByTimeAsync(1000);
    expect(lists()).toBe(1);
    stop();
  });
});

describe('loadView', () => {
  const cases: [ViewKind, string][] = [
    ['ghost', 'GhostWindow'],
    ['feed', 'FeedWindow'],
    ['approvals', 'ApprovalsWindow'],
    ['pipeline', 'PipelineWindow'],
    ['main', 'App'],
  ];
  it.each(cases)('%s loads %s', async (kind, name) => {
    const View = await loadView(kind);
    expect(View.name).toBe(name);
  });
});

describe('boot', () => {
  afterEach(() => {
    document.body.innerHTML = '';
    window.history.replaceState(null, '', '/');
    localStorage.clear();
  });

  async function bootAt(query: string, options?: Parameters<typeof boot>[1]) {
    window.history.replaceState(null, '', `/index.html${query}`);
    document.body.innerHTML = '<div id="root"></div>';
    let kind: ViewKind | null = null;
    await act(async () => {
      kind = await boot(document, options);
    });
    return { kind, root: document.getElementById('root')! };
  }

  const cases: [string, ViewKind][] = [
    ['', 'main'],
    ['?pipeline=p1', 'pipeline'],
    ['?approvals=1', 'approvals'],
    ['?feed=f1', 'feed'],
    ['?ghost&pipeline=p1', 'ghost'],
  ];
  it.each(cases)('"index.html%s" mounts the %s view in the root', async (query, kind) => {
    const { kind: mounted, root } = await bootAt(query);
    expect(mounted).toBe(kind);
    expect(root.firstElementChild?.getAttribute('data-view')).toBe(kind);
  });

  it('loads only the chosen view', async () => {
    const load = vi.fn(loadView);
    await bootAt('?approvals=1', { load });
    expect(load.mock.calls).toEqual([['approvals']]);
  });

  it('leaves the root empty when the view cannot be loaded', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { kind, root } = await bootAt('?feed=f1', { load: () => Promise.reject(new Error('offline')) });
    expect(kind).toBeNull();
    expect(root.childNodes).toHaveLength(0);
    expect(error).toHaveBeenCalledWith("ui: couldn't load the feed view: offline");
  });

  it('moves old storage keys and sets the right-click rule before the view mounts', async () => {
    localStorage.setItem('orvane.view.v1', '{"view":"processes"}');
    let seenAtLoad: string | null = null;
    await bootAt('', {
      load: async (kind) => {
        seenAtLoad = localStorage.getItem('talvick.view.v1');
        return loadView(kind);
      },
    });
    expect(seenAtLoad).toBe('{"view":"processes"}');
    expect(localStorage.getItem('orvane.view.v1')).toBeNull();
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.getElementById('root')!.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
  });
});
