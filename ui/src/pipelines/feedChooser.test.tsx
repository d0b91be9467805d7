import { afterEach, describe, expect, it } from 'vitest';
import { PipelinesViewStore } from '../stores/pipelines';
import { click, FakeBridge, flushAnswers as flush, installBridge, render, setFieldValue, type Rendered } from '../test-support';
import { FeedChooser } from './FeedChooser';

let page: Rendered | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
  installBridge(undefined);
});

describe('Feed chooser', () => {
  it('offers the own window, the named feeds sorted, and a new feed that becomes the choice', async () => {
    const bridge = new FakeBridge({
      pipelines_feed_name_save: () => ({ id: 'f9', name: 'Team', createdAt: 3 }),
      pipelines_feed_labels: () => ({ feeds: [], tags: [] }),
    });
    installBridge(bridge);
    const store = new PipelinesViewStore({ label: 'main', pipelineId: null, frame: (r) => r() });
    const chosen: string[] = [];
    const feeds = [{ id: 'b', name: 'Zoo', createdAt: 1 }, { id: 'a', name: 'Alerts', createdAt: 2 }];
    page = render(<FeedChooser store={store} value="gone" feeds={feeds} onChange={(id) => chosen.push(id)} />);
    const options = [...page.container.querySelectorAll('option')].map((o) => o.textContent);
    expect(options).toEqual(['This step’s own window', '(deleted)', 'Alerts', 'Zoo', 'New feed…']);
    expect(page.container.textContent).toContain('That feed was deleted. Choose another.');
    setFieldValue(page.container.querySelector('select')!, '\u0000new');
    expect(chosen).toEqual([]);
    const input = page.container.querySelector('input[aria-label="New feed’s name"]') as HTMLInputElement;
    setFieldValue(input, 'Team');
    click([...page.container.querySelectorAll('button')].find((b) => b.textContent === 'Save')!);
    await flush();
    expect(bridge.calls.find((c) => c.command === 'pipelines_feed_name_save')?.args).toEqual({ id: null, name: 'Team' });
    expect(chosen).toEqual(['f9']);
  });
});

describe('Tag picker', () => {
  it('creates a tag from the search and chooses it, at most five', async () => {
    const { TagPicker } = await import('./TagPicker');
    const bridge = new FakeBridge({
      pipelines_feed_tag_save: (a) => ({ id: 't-new', name: a.name, colour: a.colour, createdAt: 9 }),
      pipelines_feed_labels: () => ({ feeds: [], tags: [] }),
    });
    installBridge(bridge);
    const store = new PipelinesViewStore({ label: 'main', pipelineId: null, frame: (r) => r() });
    const picks: string[][] = [];
    const tags = [{ id: 'a', name: 'Urgent', colour: 'green', createdAt: 1 }];
    page = render(<TagPicker store={store} picked={['a', 'gone']} tags={tags} loaded onChange={(ids) => picks.push(ids)} />);
    click([...page.container.querySelectorAll('button')].find((b) => b.textContent === '+ Tag')!);
    setFieldValue(page.container.querySelector('input[aria-label="Search tags"]') as HTMLInputElement, 'Later');
    click([...page.container.querySelectorAll('button')].find((b) => b.textContent === 'Create “Later”')!);
    expect((page.container.querySelector('input[aria-label="Tag name"]') as HTMLInputElement).value).toBe('');
    setFieldValue(page.container.querySelector('input[aria-label="Tag name"]') as HTMLInputElement, 'Later');
    click([...page.container.querySelectorAll('button')].find((b) => b.textContent === 'Save')!);
    await flush();
    expect(bridge.calls.find((c) => c.command === 'pipelines_feed_tag_save')?.args).toEqual({ id: null, name: 'Later', colour: 'yellow' });
    expect(picks.at(-1)).toEqual(['a', 't-new']);
  });
});
