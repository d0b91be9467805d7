import { describe, expect, it, vi } from 'vitest';
import {
  failureLine,
  fixed,
  feedKeyText,
  formatAgo,
  formatBytes,
  formatClock,
  formatDayTime,
  formatPercent,
  formatRate,
  frameBatcher,
  fromSeveralPipelines,
  linkHost,
  newerFeed,
  nextTagColour,
  searchTags,
  setLabel,
  splitHead,
  stringList,
  tagColours,
  thresholds,
  toggleTag,
  unseenFeedsOf,
  withArticle,
} from './format';
import type { FeedSummary } from './model/types';

// The suites run in an English locale; the helpers themselves use the window's.
const GB = 1024 ** 3;
const MB = 1024 ** 2;

describe('thresholds', () => {
  it('holds the shared warning limits', () => {
    expect(thresholds).toEqual({ totalCpuPercent: 85, totalMemoryRatio: 0.9, appCpuPercent: 50 });
  });
});

describe('numbers', () => {
  it.each([
    [0, '0 KB'],
    [511, '0 KB'],
    [512, '1 KB'],
    [1_048_575, '1024 KB'],
    [MB, '1 MB'],
    [1.6 * MB, '2 MB'],
    [GB, '1.00 GB'],
    [9.999 * GB, '10.00 GB'],
    [10 * GB, '10.0 GB'],
    [123.45 * GB, '123.5 GB'],
  ])('formatBytes(%s) = %s', (n, want) => {
    expect(formatBytes(n)).toBe(want);
  });

  it.each([
    [7.5, '7.5%'],
    [9.96, '10.0%'],
    [10, '10%'],
    [42.4, '42%'],
    [0, '0.0%'],
  ])('formatPercent(%s) = %s', (n, want) => {
    expect(formatPercent(n)).toBe(want);
  });

  it.each([
    [0, '0 B/s'],
    [1023.6, '1024 B/s'],
    [1024, '1 KB/s'],
    [1536, '2 KB/s'],
    [MB, '1.0 MB/s'],
    [2.25 * MB, '2.3 MB/s'],
  ])('formatRate(%s) = %s', (n, want) => {
    expect(formatRate(n)).toBe(want);
  });
});

describe('kept formatters', () => {
  // Each formatter is kept by its digits: a call with other digits must not reuse it.
  it.each([
    [1.25, 1, '1.3'],
    [1.25, 0, '1'],
    [1234.5, 2, '1234.50'],
    [1.25, 1, '1.3'],
    [0, 2, '0.00'],
  ])('fixed(%s, %s) = %s, as toLocaleString writes it', (value, digits, want) => {
    expect(fixed(value, digits)).toBe(want);
    expect(fixed(value, digits)).toBe(value.toLocaleString(undefined, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false }));
  });
});

describe('times', () => {
  const now = new Date(2024, 5, 12, 18, 30, 0).getTime(); // a Wednesday

  it('formatClock shows seconds today and the weekday on other days', () => {
    expect(formatClock(new Date(2024, 5, 12, 14, 5, 9).getTime(), now)).toBe('14:05:09');
    expect(formatClock(new Date(2024, 5, 10, 14, 5, 9).getTime(), now)).toBe('Mon 14:05');
  });

  it.each([
    [-10_000, 'just now'],
    [4_900, 'just now'],
    [5_000, '5 s ago'],
    [59_600, '60 s ago'],
    [60_000, '1 min ago'],
    [3_599_000, '60 min ago'],
    [3_600_000, '1 h ago'],
    [86_400_000, '1 day ago'],
    [3 * 86_400_000, '3 days ago'],
  ])('formatAgo of %s ms ago = %s', (ago, want) => {
    expect(formatAgo(now - ago, now)).toBe(want);
  });

  it.each([
    [new Date(2024, 5, 12, 9, 7), 'Today 09:07'],
    [new Date(2024, 5, 11, 23, 59), 'Yesterday 23:59'],
    [new Date(2024, 5, 1, 14, 5), `${new Date(2024, 5, 1).toLocaleDateString(undefined, { day: 'numeric', month: 'short' })} 14:05`],
  ])('formatDayTime(%s)', (at, want) => {
    expect(formatDayTime(at.getTime(), now)).toBe(want);
  });

  it('formatDayTime knows yesterday across a month boundary', () => {
    const firstOfMonth = new Date(2024, 6, 1, 8, 0).getTime();
    expect(formatDayTime(new Date(2024, 5, 30, 22, 15).getTime(), firstOfMonth)).toBe('Yesterday 22:15');
  });

  it('uses the current time by default', () => {
    expect(formatAgo(Date.now())).toBe('just now');
  });
});

describe('withArticle', () => {
  it.each([
    ['S3 bucket', 'an S3 bucket'],
    ['AWS account', 'an AWS account'],
    ['HTTP request', 'an HTTP request'],
    ['MCP server', 'an MCP server'],
    ['JMAP account', 'a JMAP account'],
    ['URL', 'a URL'],
    ['email', 'an email'],
    ['Upload', 'an Upload'],
    ['hour', 'a hour'],
    ['file', 'a file'],
    ['item', 'an item'],
  ])('%s', (phrase, want) => {
    expect(withArticle(phrase)).toBe(want);
  });
});

describe('failureLine', () => {
  const since = new Date(2024, 5, 12, 7, 3).getTime();
  it.each([
    ['The server said no.', 'The server said no'],
    ['The server said no.  ', 'The server said no'],
    ['Wait..', 'Wait..'],
    ['No period', 'No period'],
  ])('%j', (error, shown) => {
    expect(failureLine(error, since)).toBe(`Last check failed: ${shown} (failing since 07:03)`);
  });
});

describe('tags', () => {
  it('nextTagColour takes the first unused colour, else cycles by count', () => {
    expect(nextTagColour([])).toBe('green');
    expect(nextTagColour([{ colour: 'green' }, { colour: 'orange' }])).toBe('yellow');
    const all = tagColours.map((colour) => ({ colour }));
    expect(nextTagColour(all)).toBe('green');
    expect(nextTagColour([...all, { colour: 'red' }, { colour: 'red' }])).toBe('orange');
  });

  it.each([
    ['on appends', ['a'], 'b', true, undefined, ['a', 'b']],
    ['on keeps an id already there', ['a', 'b'], 'a', true, undefined, ['a', 'b']],
    ['a sixth is refused', ['a', 'b', 'c', 'd', 'e'], 'f', true, undefined, ['a', 'b', 'c', 'd', 'e']],
    ['off removes', ['a', 'b'], 'a', false, undefined, ['b']],
    ['unknown picks are cut first', ['gone', 'a'], 'b', true, ['a', 'b'], ['a', 'b']],
    ['the toggled id survives the cut', ['x'], 'x', false, [], []],
  ])('toggleTag: %s', (_, picked, id, on, known, want) => {
    expect(toggleTag(picked, id, on, known)).toEqual(want);
  });

  const tags = [
    { id: '1', name: 'Work', colour: 'green' },
    { id: '2', name: 'Homework', colour: 'red' },
    { id: '3', name: 'Bills', colour: 'blue' },
  ];
  it.each([
    ['an empty query lists all, offers nothing new', '  ', 0, ['1', '2', '3'], false],
    ['a part of names', ' WORK ', 0, ['1', '2'], false],
    ['a new name', 'travel', 0, [], true],
    ['five already picked', 'travel', 5, [], false],
    ['an exact name in other case', 'bills', 0, ['3'], false],
  ])('searchTags: %s', (_, query, picked, ids, canCreate) => {
    const got = searchTags(tags, query, picked);
    expect(got.tags.map((t) => t.id)).toEqual(ids);
    expect(got.canCreate).toBe(canCreate);
  });
});

describe('feeds', () => {
  it('feedKeyText', () => {
    expect(feedKeyText({ kind: 'step', workflowId: 'w', nodeId: 'n' })).toBe('w:n');
    expect(feedKeyText({ kind: 'named', feedId: 'f1' })).toBe('@f1');
  });

  it.each([
    ['tg:resolve?domain=bot', 'Telegram'],
    ['https://example.com:8443/a?b', 'example.com:8443'],
    ['not a link', 'not a link'],
  ])('linkHost(%j) = %s', (link, want) => {
    expect(linkHost(link)).toBe(want);
  });

  it.each([
    ['one\ntwo\nthree', { head: 'one', rest: 'two\nthree' }],
    ['one\r\ntwo', { head: 'one', rest: 'two' }],
    ['single', { head: 'single', rest: '' }],
  ])('splitHead(%j)', (text, want) => {
    expect(splitHead(text)).toEqual(want);
  });

  it('fromSeveralPipelines', () => {
    expect(fromSeveralPipelines([{ workflowId: 'a' }, { workflowId: 'a' }])).toBe(false);
    expect(fromSeveralPipelines([{ workflowId: 'a' }, { workflowId: 'b' }])).toBe(true);
    expect(fromSeveralPipelines([])).toBe(false);
  });

  it('newerFeed keeps the view whose first entry is later', () => {
    const view = (atMs?: number) => ({ entries: atMs === undefined ? [] : [{ atMs }] }) as never;
    const a = view(20);
    const b = view(10);
    expect(newerFeed(a, b)).toBe(a);
    expect(newerFeed(b, a)).toBe(a);
    expect(newerFeed(undefined, b)).toBe(b);
    const empty = view();
    expect(newerFeed(empty, view(0))).not.toBe(empty);
  });

  it('unseenFeedsOf gives the pipeline’s step feeds and named feeds with unseen entries, by title', () => {
    const feeds: FeedSummary[] = [
      { key: { kind: 'step', workflowId: 'w1', nodeId: 'n' }, title: 'Zeta', unseen: 2, total: 5 },
      { key: { kind: 'step', workflowId: 'w2', nodeId: 'n' }, title: 'Other pipeline', unseen: 2, total: 5 },
      { key: { kind: 'named', feedId: 'f1' }, title: 'Alpha', unseen: 1, total: 1 },
      { key: { kind: 'named', feedId: 'f2' }, title: 'Not used', unseen: 1, total: 1 },
      { key: { kind: 'step', workflowId: 'w1', nodeId: 'm' }, title: 'Seen', unseen: 0, total: 3 },
    ];
    const pipeline = {
      id: 'w1',
      nodes: [
        { id: 'a', kind: 'action' as const, typeId: 'local.notify.feed', position: { x: 0, y: 0 }, config: { feed: 'f1' } },
        { id: 'b', kind: 'action' as const, typeId: 'local.notify.feed', position: { x: 0, y: 0 }, config: { feed: '' } },
        { id: 'c', kind: 'action' as const, typeId: 'other', position: { x: 0, y: 0 }, config: { feed: 'f2' } },
      ],
    };
    expect(unseenFeedsOf(feeds, pipeline).map((f) => f.title)).toEqual(['Alpha', 'Zeta']);
  });
});

describe('frameBatcher', () => {
  it('delivers only the latest value once per frame', () => {
    const frames: (() => void)[] = [];
    const got: number[] = [];
    const push = frameBatcher<number>((v) => got.push(v), (run) => frames.push(run));
    push(1);
    push(2);
    push(3);
    expect(frames).toHaveLength(1);
    expect(got).toEqual([]);
    frames.shift()?.();
    expect(got).toEqual([3]);
    push(4);
    expect(frames).toHaveLength(1);
    frames.shift()?.();
    expect(got).toEqual([3, 4]);
  });

  it('uses the next animation frame by default', () => {
    const raf = vi.fn((cb: FrameRequestCallback) => {
      cb(0);
      return 1;
    });
    vi.stubGlobal('requestAnimationFrame', raf);
    const got: string[] = [];
    frameBatcher<string>((v) => got.push(v))('x');
    expect(raf).toHaveBeenCalledTimes(1);
    expect(got).toEqual(['x']);
    vi.unstubAllGlobals();
  });
});

describe('small helpers', () => {
  it('setLabel sets, removes, and keeps the same map when nothing is removed', () => {
    const map = { a: 'A' };
    expect(setLabel(map, 'b', 'B')).toEqual({ a: 'A', b: 'B' });
    expect(setLabel(map, 'a', null)).toEqual({});
    expect(setLabel(map, 'z', null)).toBe(map);
  });

  it.each([
    [['a', 1, 'b', null], ['a', 'b']],
    ['a', []],
    [undefined, []],
  ])('stringList(%j)', (value, want) => {
    expect(stringList(value)).toEqual(want);
  });
});
