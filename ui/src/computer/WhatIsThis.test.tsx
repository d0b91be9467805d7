import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { INITIAL_ASK, askStore, type AiStatus } from '../localai/localAi';
import { FakeBridge, click, flushAnswers, installBridge, render, type Rendered } from '../test-support';
import { descriptionsStore, type DescribeAnswer, type Subject } from './describe';
import type { ProcessRecord } from './types';
import { WhatIsThis } from './WhatIsThis';

const status = (extra: Partial<AiStatus> = {}): AiStatus => ({ reachable: true, baseUrl: 'http://127.0.0.1:11434', models: [{ name: 'qwen3:0.6b', size: 1 }], model: 'qwen3:0.6b', ...extra });
const proc = (extra: Partial<ProcessRecord> = {}): ProcessRecord => ({
  pid: 7, parentPid: 1, name: 'mystery', exe: '/opt/mystery', cpuPercent: 0, memoryBytes: 1, diskReadBps: 0, diskWriteBps: 0,
  netRxBps: 0, netTxBps: 0, critical: false, aiRuntime: false, signature: { status: 'unsigned' }, ...extra,
});
const answer = (known: boolean, extra: Partial<DescribeAnswer> = {}): DescribeAnswer => ({
  description: { key: 'app:m', summary: known ? 'A known tool.' : 'Not recognised.', activity: 'Idle.', known, publisher: known ? 'Acme' : null, webQuery: null, sources: [], model: 'qwen3:0.6b', createdMs: Date.UTC(2026, 0, 1, 10, 0) },
  suggestedWebQuery: known ? null : '"mystery" Linux process',
  cached: false,
  ...extra,
});
const text = (r: Rendered) => (r.container.textContent ?? '').replace(/\s+/g, ' ');
const button = (r: Rendered, label: string) => [...r.container.querySelectorAll('button')].find((b) => b.textContent?.trim() === label) ?? null;
const subject: Subject = { kind: 'app', appId: 'm', label: 'mystery', pids: [] };

describe('What is this?', () => {
  let fake: FakeBridge;
  let replies: (DescribeAnswer | string)[];
  let view: Rendered | null = null;
  beforeEach(() => {
    replies = [];
    askStore.store.set({ ...INITIAL_ASK, status: status() });
    descriptionsStore.store.set({ results: {}, loading: {}, errors: {}, unknown: {} });
    fake = new FakeBridge({
      ai_status: () => status(),
      ai_describe: () => {
        const next = replies.shift();
        if (typeof next === 'string') throw next;
        return next;
      },
      ai_unknown_keys: () => [],
    });
    installBridge(fake);
  });
  afterEach(() => {
    view?.unmount();
    view = null;
    installBridge(undefined);
  });

  it('describes once for two panels of one app, then offers the web and a refresh', async () => {
    replies = [answer(false)];
    view = render(
      <>
        <WhatIsThis subject={subject} processes={[proc()]} ownApp={false} past={false} />
        <WhatIsThis subject={subject} processes={[proc()]} ownApp={false} past={false} />
      </>,
    );
    await act(flushAnswers);
    expect(fake.calls.filter((c) => c.command === 'ai_describe')).toHaveLength(1);
    const t = text(view);
    expect(t).toContain('Not verified: not signed.');
    expect(t).toContain("The local AI doesn't recognise this program.");
    expect(t).toContain('To look it up online, add an Ollama API key in Ask → Settings.');
    expect(t).toContain('AI descriptions can be wrong.');
    expect(t).toContain('Check with a cloud model');
    replies = [answer(true, { cached: true })];
    await act(async () => click(button(view!, 'Refresh')));
    await act(flushAnswers);
    expect(fake.calls.filter((c) => c.command === 'ai_describe').at(-1)?.args).toEqual({ subject, refresh: true, useWeb: false });
    expect(text(view)).toContain('Publisher, according to the AI: Acme');
    expect(text(view)).toContain('(saved earlier)');
  });

  it('shows a failure with Try again, and nothing of the AI while it isn’t ready', async () => {
    replies = ['Ollama isn\u2019t reachable: connection refused'];
    view = render(<WhatIsThis subject={subject} processes={[proc()]} ownApp={false} past={false} />);
    await act(flushAnswers);
    expect(text(view)).toContain('Couldn\u2019t describe it: Ollama isn\u2019t reachable: connection refused Try again'.replace('\u2019', "'"));
    view.unmount();
    askStore.store.set({ status: status({ reachable: false, models: [] }) });
    descriptionsStore.store.set({ results: {}, loading: {}, errors: {}, unknown: {} });
    view = render(<WhatIsThis subject={subject} processes={[proc()]} ownApp={false} past={false} />);
    await act(flushAnswers);
    expect(text(view)).toContain('Descriptions come from the local AI. Start Ollama and get a model to see one.');
    expect(fake.calls.filter((c) => c.command === 'ai_describe')).toHaveLength(1);
  });

  it('the own app and a past moment ask nothing', async () => {
    view = render(<WhatIsThis subject={{ ...subject, appId: 'talvick' }} processes={[proc({ critical: true })]} ownApp past={false} />);
    await act(flushAnswers);
    expect(text(view)).toContain('Talvick itself: this app.');
    expect(text(view)).toContain('System-critical. ');
    view.unmount();
    view = render(<WhatIsThis subject={subject} processes={[proc()]} ownApp={false} past />);
    await act(flushAnswers);
    expect(view.container.textContent).toBe('');
    expect(fake.calls.filter((c) => c.command === 'ai_describe')).toHaveLength(0);
  });
});
