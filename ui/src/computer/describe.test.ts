import { describe as group, expect, it, vi } from 'vitest';
import {
  ChecksStore,
  DescriptionsStore,
  criticalNote,
  descriptionKey,
  parseCheckAnswer,
  signatureLine,
  trustBadge,
  trustOf,
  type ChatEventLike,
  type DescribeAnswer,
  type Subject,
} from './describe';
import type { ProcessRecord, Signature } from './types';

function proc(sig?: Signature, extra: Partial<ProcessRecord> = {}): ProcessRecord {
  return {
    pid: 1, parentPid: null, name: 'p', exe: '/usr/bin/p', cpuPercent: 0, memoryBytes: 0, diskReadBps: 0, diskWriteBps: 0,
    netRxBps: 0, netTxBps: 0, critical: false, aiRuntime: false, signature: sig, ...extra,
  };
}
const verified = (signer: string): Signature => ({ status: 'verified', signer });
const unsigned: Signature = { status: 'unsigned' };
const adhoc: Signature = { status: 'adhoc' };

group('descriptionKey', () => {
  it.each([
    [{ kind: 'app', appId: 'x', label: 'X', pids: [] }, [proc()], 'app:x'],
    [{ kind: 'group', appId: 'x', label: 'Helpers', pids: [1] }, [proc()], 'group:x/Helpers'],
    [{ kind: 'process', appId: 'x', label: 'p', pids: [1] }, [proc()], 'exe:/usr/bin/p'],
    [{ kind: 'process', appId: 'x', label: 'p', pids: [1] }, [proc(undefined, { exe: null })], 'proc:x/p'],
    [{ kind: 'process', appId: 'x', label: 'p', pids: [1] }, [proc(undefined, { exe: '' })], 'proc:x/p'],
    [{ kind: 'process', appId: 'x', label: 'p', pids: [] }, [], 'proc:x/p'],
  ] as [Subject, ProcessRecord[], string][])('%o → %s', (subject, processes, key) => {
    expect(descriptionKey(subject, processes)).toBe(key);
  });
});

group('trust and signature line', () => {
  it.each([
    [[proc(verified('A'))], 'verified'],
    [[proc(verified('A')), proc(adhoc)], 'unverified'],
    [[proc(unsigned), proc({ status: 'invalid', reason: 'r' })], 'invalid'],
    [[proc({ status: 'unknown' }), proc({ status: 'unsupported' }), proc()], null],
    [[proc({ status: 'invalid', reason: 'r' }, { aiRuntime: true })], null],
  ] as [ProcessRecord[], string | null][])('trust %#', (ps, trust) => {
    expect(trustOf(ps)).toBe(trust);
  });

  it.each([
    [[proc(undefined, { aiRuntime: true })], 'good', "Part of Ollama, the local AI Talvick uses for Ask and these descriptions. It's treated as Talvick's own software, so it isn't flagged."],
    [[proc({ status: 'invalid', reason: 'the file was changed after its package installed it' })], 'bad', 'Signature invalid: the file was changed after its package installed it. The program file may have been modified.'],
    [[proc({ status: 'unsupported' })], 'plain', "Signature checks aren't available here: this computer has no dpkg package list to check programs against."],
    [[proc(unsigned), proc(unsigned), proc(verified('A'))], 'warn', 'Not verified: 2 of 3 processes have no identified developer.'],
    [[proc(adhoc)], 'warn', 'Not verified: self-signed (no trusted developer identity).'],
    [[proc(unsigned)], 'warn', 'Not verified: not signed.'],
    [[proc(verified('Jane Doe')), proc(verified('Joe')), proc(verified('Jane Doe'))], 'good', '✓ Signed by Jane Doe, Joe, verified by dpkg.'],
    [[proc(verified('Jane Doe')), proc()], 'good', '✓ Signed by Jane Doe, verified by dpkg (still checking some).'],
    [[proc(undefined, { exe: null })], 'plain', "Signature can't be checked: the program file isn't readable without administrator rights."],
    [[proc({ status: 'unknown' })], 'plain', "Signature can't be checked: the program file isn't readable without administrator rights."],
    [[proc()], 'plain', 'Checking the signature…'],
  ] as [ProcessRecord[], string, string][])('line %#', (ps, style, text) => {
    expect(signatureLine(ps)).toEqual({ text, style });
  });

  it('critical note and badges', () => {
    expect(criticalNote([proc()])).toBeNull();
    expect(criticalNote([proc(undefined, { critical: true })])).toMatch(/^System-critical\. The operating system needs it/);
    expect(criticalNote([proc(undefined, { critical: true }), proc()])).toMatch(/^Includes a system-critical process\. /);
    expect(trustBadge('invalid', 'k', { k: true })?.label).toBe('Invalid signature');
    expect(trustBadge('unverified', 'k', { k: true })?.tooltip).toBe(
      "The local AI didn't recognise this program. It also has no verified developer signature. Click it for details.",
    );
    expect(trustBadge('verified', 'k', { k: true })?.tooltip).toBe("The local AI didn't recognise this program. Click it for details.");
    expect(trustBadge('unverified', 'k', {})?.label).toBe('Unverified');
    expect(trustBadge('verified', 'k', {})).toBeNull();
    expect(trustBadge(null, 'k', {})).toBeNull();
  });
});

group('parseCheckAnswer', () => {
  it('reads the object inside prose and normalises the verdict', () => {
    const a = parseCheckAnswer('Here you go: {"verdict":" Probably-Safe ","confidence":"HIGH","answer":" ok ","reasons":["a"," ","b"],"how_to_verify":"look"} thanks');
    expect(a).toEqual({ verdict: 'probably_safe', confidence: 'high', whatItIs: '', answer: 'ok', recommendation: '', reasons: ['a', 'b'], howToVerify: ['look'] });
  });
  it.each([
    ['no braces', null],
    ['} before {', null],
    ['{not json}', null],
    ['{"verdict":"fine"}', null],
    ['[1]', null],
  ])('%s gives none', (text, out) => {
    expect(parseCheckAnswer(text)).toBe(out);
  });
  it('caps reasons at 6, reads one text as one item, any other confidence as low', () => {
    const a = parseCheckAnswer(JSON.stringify({ verdict: 'suspicious', confidence: 'sure', reasons: ['1', '2', '3', '4', '5', '6', '7', '8'] }));
    expect(a?.reasons).toHaveLength(6);
    expect(a?.confidence).toBe('low');
    expect(parseCheckAnswer('{"verdict":"harmful","reasons":"because"}')?.reasons).toEqual(['because']);
    expect(parseCheckAnswer('{"verdict":"can t tell"}')).toBeNull();
    expect(parseCheckAnswer('{"verdict":"Unknown"}')?.verdict).toBe('unknown');
  });
});

const answer = (known: boolean): DescribeAnswer => ({
  description: { key: 'app:x', summary: 's', activity: 'a', known, publisher: null, webQuery: null, sources: [], model: 'm', createdMs: 1 },
  suggestedWebQuery: known ? null : '"x" Linux process',
  cached: false,
});

group('DescriptionsStore', () => {
  const subject: Subject = { kind: 'app', appId: 'x', label: 'X', pids: [] };

  it('asks once per key while loading and marks the unknown', async () => {
    let resolve: (a: DescribeAnswer) => void = () => undefined;
    const call = vi.fn(() => new Promise<DescribeAnswer>((r) => (resolve = r)));
    const store = new DescriptionsStore(call as never);
    const first = store.describe(subject, 'app:x', { useWeb: true });
    expect(store.get().loading['app:x']).toBe('web');
    void store.describe(subject, 'app:x');
    expect(call).toHaveBeenCalledTimes(1);
    expect(call).toHaveBeenCalledWith('ai_describe', { subject, refresh: false, useWeb: true });
    resolve(answer(false));
    await first;
    expect(store.get().unknown['app:x']).toBe(true);
    expect(store.get().loading['app:x']).toBeUndefined();
    call.mockImplementation(() => Promise.resolve(answer(true)));
    await store.describe(subject, 'app:x', { refresh: true });
    expect(store.get().unknown['app:x']).toBeUndefined();
  });

  it('keeps the failure text and loads the unknown keys once without overwriting', async () => {
    const call = vi.fn((command: string) =>
      command === 'ai_unknown_keys' ? Promise.resolve(['app:y', 'app:x']) : Promise.reject(new Error('it isn\u2019t running any more')),
    );
    const store = new DescriptionsStore(call as never);
    await store.describe(subject, 'app:x');
    expect(store.get().errors['app:x']).toContain('running');
    store.store.set({ unknown: { 'app:x': true } });
    await store.loadUnknown();
    await store.loadUnknown();
    expect(call.mock.calls.filter((c) => c[0] === 'ai_unknown_keys')).toHaveLength(1);
    expect(store.get().unknown).toEqual({ 'app:x': true, 'app:y': true });
  });
});

group('ChecksStore', () => {
  const subject: Subject = { kind: 'app', appId: 'x', label: 'X', pids: [] };
  const q = { id: 'harmful', text: 'Is it harmful?' };

  function setup(prepare: unknown) {
    const handlers = new Map<string, (e: ChatEventLike) => void>();
    const calls: [string, unknown][] = [];
    const call = vi.fn((command: string, args?: unknown) => {
      calls.push([command, args]);
      if (command === 'cloud_check_prepare') return Promise.resolve(prepare);
      if (command === 'cloud_check_questions') return Promise.reject(new Error('Cloud models aren\u2019t ready yet'));
      return Promise.resolve(null);
    });
    const store = new ChecksStore(call as never, (id, h) => {
      handlers.set(id, h);
      return () => handlers.delete(id);
    });
    return { store, handlers, calls };
  }

  it('without a cloud: no questions, and a question without a key is noKey', async () => {
    const { store } = setup({ hasKey: false, request: null, provider: null, providerLabel: null });
    await store.loadQuestions();
    expect(store.get().questions).toEqual([]);
    await store.ask('app:x', subject, q, null);
    expect(store.get().checks['app:x']).toEqual({ kind: 'noKey', question: 'Is it harmful?', provider: null, providerLabel: null });
  });

  it('a skipped preview sends at once; deltas build the text and the end parses it', async () => {
    const request = { id: 'r1', modelLabel: 'Claude', planBilled: false };
    const { store, handlers, calls } = setup({ hasKey: true, request, previewSkipped: true });
    await store.ask('app:x', subject, q, 'anthropic');
    const running = store.get().checks['app:x'];
    expect(running?.kind).toBe('running');
    const chatId = running?.kind === 'running' ? running.chatId : '';
    expect(calls.find((c) => c[0] === 'cloud_send')?.[1]).toEqual({ requestId: 'r1', chatId, skipPreviewFromNow: false });
    handlers.get(chatId)?.({ id: chatId, delta: '{"verdict":"safe",' });
    handlers.get(chatId)?.({ id: chatId, delta: '"answer":"fine"}' });
    handlers.get(chatId)?.({ id: chatId, done: true, stats: { costUsd: 0.002 } });
    const done = store.get().checks['app:x'];
    expect(done).toMatchObject({ kind: 'done', model: 'Claude', costUsd: 0.002, planBilled: false });
    expect(done?.kind === 'done' && done.answer?.verdict).toBe('safe');
    expect(handlers.size).toBe(0);
  });

  it('a preview waits; clearing discards it; a cancelled chat removes the check', async () => {
    const request = { id: 'r2', modelLabel: 'GPT' };
    const { store, handlers, calls } = setup({ hasKey: true, request });
    await store.ask('app:x', subject, q, null);
    expect(store.get().checks['app:x']?.kind).toBe('preview');
    store.clear('app:x');
    expect(calls.at(-1)).toEqual(['cloud_discard', { requestId: 'r2' }]);
    expect(store.get().checks['app:x']).toBeUndefined();
    await store.send('app:x', 'Is it harmful?', request, true);
    const running = store.get().checks['app:x'];
    const chatId = running?.kind === 'running' ? running.chatId : '';
    handlers.get(chatId)?.({ id: chatId, done: true, errorKind: 'cancelled' });
    expect(store.get().checks['app:x']).toBeUndefined();
    await store.send('app:x', 'q', request, false);
    const again = store.get().checks['app:x'];
    const id2 = again?.kind === 'running' ? again.chatId : '';
    handlers.get(id2)?.({ id: id2, done: true, error: 'rate limited', errorKind: 'failed' });
    expect(store.get().checks['app:x']).toEqual({ kind: 'failed', question: 'q', model: 'GPT', error: 'rate limited' });
  });
});
