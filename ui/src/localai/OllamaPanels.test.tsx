import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { hardwareStore, type CatalogEntry, type HardwareFacts, type ModelAdvice } from '../stores/hardware';
import { mainViewStore } from '../stores/mainView';
import { FakeBridge, click, flushAnswers, installBridge, render, setFieldValue, type Rendered } from '../test-support';
import type { Snapshot } from '../computer/types';
import { INITIAL_ASK, askStore, type AiStatus } from './localAi';
import { AiUsageBox, GpuPanel, OllamaPanel, gpuNote, onlineHeadline, usageLocal } from './OllamaPanels';

function status(extra: Partial<AiStatus> = {}): AiStatus {
  return { reachable: true, busy: false, baseUrl: 'http://127.0.0.1:11434', local: true, installed: true, offline: false, keepAliveMinutes: 5, loaded: [], model: 'qwen3:0.6b', ...extra };
}

const facts = (extra: Partial<HardwareFacts> = {}): HardwareFacts => ({
  os: 'linux',
  arch: 'x86_64',
  cpuName: 'Test CPU',
  logicalCores: 8,
  physicalCores: 4,
  memoryBytes: 16 * 1024 ** 3,
  gpus: [],
  unifiedMemory: false,
  gpuMemoryLimitBytes: null,
  gpuLimitCustom: false,
  gpuNote: null,
  ...extra,
});

const entry = (tag: string, fit: CatalogEntry['estimate']['fit'] = 'good', installed = false): CatalogEntry => ({
  tag,
  paramsB: 4,
  activeParamsB: null,
  downloadBytes: 2_500_000_000,
  installed,
  estimate: { fit, needBytes: 4_000_000_000, reason: `${tag} fits` },
});

const text = (r: Rendered) => (r.container.textContent ?? '').replace(/\s+/g, ' ');
const button = (r: Rendered, label: string) =>
  [...r.container.querySelectorAll('button')].find((b) => b.textContent?.replace(/\s+/g, ' ').trim() === label) ?? null;

describe('the Ollama panel', () => {
  let fake: FakeBridge;
  let shown: AiStatus;
  let view: Rendered | null;
  beforeEach(() => {
    shown = status();
    view = null;
    askStore.store.set(INITIAL_ASK);
    fake = new FakeBridge({
      ai_status: () => shown,
      ollama_offline_preview: () => [{ id: 'wf-1', name: 'Sort mail' }],
      ollama_set_offline: () => {
        shown = status({ offline: true, reachable: false });
        return { switchedOff: [{ id: 'wf-1', name: 'Sort mail' }], note: null };
      },
      ollama_paused_pipelines: () => [
        { id: 'wf-1', name: 'Sort mail' },
        { id: 'wf-2', name: 'Summaries' },
      ],
      ollama_set_online: () => {
        shown = status();
        return { launch: { state: 'failed', message: 'Ollama didn\u2019t start.' }, switchedOn: [], notSwitchedOn: [{ id: 'wf-2', name: 'Summaries', reason: 'Its account is gone.' }] };
      },
      ai_start_ollama: () => {
        throw 'Another program is using port 11434.';
      },
      ai_unload: () => null,
      ai_set_keep_alive: () => {
        throw 'minutes must be 2, 5 or 10';
      },
      pipelines_list: () => [],
    });
    installBridge(fake);
  });
  afterEach(() => {
    view?.unmount();
    installBridge(undefined);
  });

  it('takes Ollama offline after the confirmation and shows the result', async () => {
    view = render(<OllamaPanel snapshot={null} />);
    await flushAnswers();
    expect(text(view)).toContain('Ollama · local AI');
    expect(text(view)).toContain('No model is loaded right now.');
    click(button(view, 'Offline'));
    await flushAnswers();
    const box = view.container.querySelector('[role="dialog"][aria-label="Take Ollama offline"]');
    expect(box?.textContent).toContain('This pipeline uses Ollama and will be switched off:');
    expect(box?.textContent).toContain('Sort mail');
    click(button(view, 'Take Ollama offline'));
    await flushAnswers();
    expect(fake.calls.map((c) => c.command)).toContain('ollama_set_offline');
    expect(view.container.querySelector('[role="dialog"]')).toBeNull();
    expect(text(view)).toContain('Switched off: Sort mail.');
    expect(text(view)).toContain('Ollama is offline: Talvick quit it');
    expect(askStore.get().ollamaSwitch).toBeNull();
    // Already offline: choosing Offline asks nothing.
    click(button(view, 'Offline'));
    await flushAnswers();
    expect(view.container.querySelector('[role="dialog"]')).toBeNull();
  });

  it('brings Ollama online with the ticked pipelines, every box unticked sending none', async () => {
    shown = status({ offline: true, reachable: false });
    view = render(<OllamaPanel snapshot={null} />);
    await flushAnswers();
    click(button(view, 'Online'));
    await flushAnswers();
    expect(text(view)).toContain('These pipelines were switched off when Ollama went offline.');
    expect(button(view, 'Bring online and switch on 2')).not.toBeNull();
    for (const box of view.container.querySelectorAll<HTMLInputElement>('.tick-list input')) click(box);
    const main = button(view, 'Bring Ollama online');
    expect(main).not.toBeNull();
    click(main);
    await flushAnswers();
    expect(fake.calls.find((c) => c.command === 'ollama_set_online')!.args).toEqual({ restore: [] });
    expect(text(view)).toContain("Ollama is online again, but it didn't start.");
    expect(text(view)).toContain('Ollama didn\u2019t start.');
    expect(text(view)).toContain('Summaries stayed off: Its account is gone.');
  });

  it('shows a failure of the confirmation in its box and keeps it open', async () => {
    fake = new FakeBridge({ ai_status: () => shown, ollama_offline_preview: () => { throw 'the pipelines are not started'; } });
    installBridge(fake);
    view = render(<OllamaPanel snapshot={null} />);
    await flushAnswers();
    click(button(view, 'Offline'));
    await flushAnswers();
    const box = view.container.querySelector('[role="dialog"]')!;
    expect(box.textContent).toContain('the pipelines are not started');
    expect((button(view, 'Take Ollama offline') as HTMLButtonElement).disabled).toBe(true);
  });

  it('offers to start an installed Ollama that is not running and shows the failure', async () => {
    shown = status({ reachable: false, launch: { state: 'failed', message: 'Ollama didn\u2019t answer within 10 s.' } });
    view = render(<OllamaPanel snapshot={null} />);
    await flushAnswers();
    expect(text(view)).toContain("Ollama isn't running, so local AI steps and Ask can't answer. Start it here.");
    expect(text(view)).toContain('Ollama didn\u2019t answer within 10 s.');
    click(button(view, 'Start Ollama'));
    await flushAnswers();
    expect(text(view)).toContain('Another program is using port 11434.');
    act(() => askStore.onLaunchEvent({ state: 'starting', path: '/usr/bin/ollama' }));
    await flushAnswers();
    expect((button(view, 'Starting…') as HTMLButtonElement).disabled).toBe(true);
  });

  it('says where to get Ollama, and names a remote address', async () => {
    shown = status({ reachable: false, installed: false, downloadUrl: 'https://ollama.com/download/linux' });
    view = render(<OllamaPanel snapshot={null} />);
    await flushAnswers();
    expect(text(view)).toContain("It isn't installed: get it from https://ollama.com/download/linux.");
    expect(button(view, 'Start Ollama')).toBeNull();
    view.unmount();
    shown = status({ reachable: false, local: false, baseUrl: 'http://10.0.0.5:11434' });
    view = render(<OllamaPanel snapshot={null} />);
    await flushAnswers();
    expect(text(view)).toContain("Ollama isn't answering at http://10.0.0.5:11434, so local AI steps and Ask can't answer.");
  });

  it('lists the models in memory largest first, unloads one and shows a keep-alive failure', async () => {
    const snapshot = {
      ollama: { reachable: true, offline: false, unifiedMemory: false, models: [{ name: 'small', size: 600_000_000, sizeVram: 0 }, { name: 'big', size: 5_000_000_000, sizeVram: 1_000_000_000 }] },
    } as unknown as Snapshot;
    view = render(<OllamaPanel snapshot={snapshot} />);
    await flushAnswers();
    const rows = [...view.container.querySelectorAll('.ai-models tbody tr')].map((r) => r.querySelector('td')!.textContent);
    expect(rows).toEqual(['big', 'small']);
    expect(text(view)).toContain('Loaded models2');
    expect(text(view)).toContain('Models stay loaded for 5 minutes after a question');
    expect(text(view)).toContain("The part in GPU memory isn't drawn yet");
    click(view.container.querySelector('.ai-models tbody tr button'));
    await flushAnswers();
    expect(fake.calls.find((c) => c.command === 'ai_unload')!.args).toEqual({ model: 'big' });
    setFieldValue(view.container.querySelector('select')!, '10');
    await flushAnswers();
    expect(text(view)).toContain('minutes must be 2, 5 or 10');
    view.unmount();
    view = render(<OllamaPanel snapshot={{ ollama: { ...snapshot.ollama, unifiedMemory: true } } as unknown as Snapshot} />);
    await flushAnswers();
    expect(text(view)).toContain("On this computer, GPU memory is part of system memory, so it's all drawn from Memory.");
    expect(text(view)).not.toContain('Mac');
  });
});

describe('the GPU panel and the advisor', () => {
  let fake: FakeBridge;
  let view: Rendered | null;
  const advice = (extra: Partial<ModelAdvice> = {}): ModelAdvice => ({
    hardware: facts(),
    recommended: 'qwen3:4b',
    recommendedReason: 'The best fit for 16 GB.',
    ollamaReachable: true,
    contextTokens: 8192,
    catalog: [entry('qwen3:0.6b', 'good', true), entry('qwen3:4b'), entry('qwen3:8b', 'tight'), entry('qwen3:32b', 'tooBig')],
    installed: [{ name: 'llama3:8b', parameterSize: '8B', quantization: 'Q4_0', size: 4_700_000_000, license: 'Llama 3 licence', permissive: false, estimate: { fit: 'slow', needBytes: 6_000_000_000, reason: 'runs on the CPU' } }],
    ...extra,
  });
  beforeEach(() => {
    view = null;
    askStore.store.set(INITIAL_ASK);
    hardwareStore.set({ hardware: null, advice: null, loading: false, error: null });
    fake = new FakeBridge({ ai_advice: () => advice(), ai_pull: () => new Promise(() => {}), ai_status: () => status() });
    installBridge(fake);
  });
  afterEach(() => {
    view?.unmount();
    installBridge(undefined);
  });

  it('leads to Ask for setup while Ollama is not running', async () => {
    fake = new FakeBridge({ ai_advice: () => advice({ ollamaReachable: false }), ai_status: () => status() });
    installBridge(fake);
    view = render(<GpuPanel />);
    await flushAnswers();
    expect(text(view)).toContain("Ollama isn't running, so models can't be downloaded or listed right now.");
    expect(askStore.store.get().open).toBe(false);
    click(button(view, 'Open Ask for setup.'));
    await flushAnswers();
    expect(askStore.store.get().open).toBe(true);
  });

  it('rates the offered models and disables the other downloads while one runs', async () => {
    view = render(<GpuPanel />);
    await flushAnswers();
    expect(text(view)).toContain('ProcessorTest CPU · 4 cores');
    expect(text(view)).toContain('Recommended for this computer');
    expect(text(view)).toContain('4B parameters · needs ~3.73 GB · 2.33 GB download');
    expect(text(view)).toContain('8,192-token conversations');
    expect(text(view)).toContain("Not one of Talvick's offered models; check its licence terms for your use.");
    expect(view.container.querySelector('[data-model="qwen3:32b"]')!.className).toContain('faded');
    expect(view.container.querySelector('[data-model="qwen3:32b"] button')).toBeNull();
    click(button(view, 'Download qwen3:4b'));
    await flushAnswers();
    expect(fake.calls.find((c) => c.command === 'ai_pull')!.args).toEqual({ model: 'qwen3:4b' });
    expect(text(view)).toContain('qwen3:4b: starting');
    act(() => askStore.onPullEvent({ model: 'qwen3:4b', status: 'pulling 9f3', completed: 1_250_000_000, total: 2_500_000_000, error: null, done: false }));
    await flushAnswers();
    expect(view.container.querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBe('50');
    const other = button(view, 'Download qwen3:8b') as HTMLButtonElement;
    expect(other.disabled).toBe(true);
    expect(other.title).toBe('Another download is running');
    act(() => askStore.onPullEvent({ model: 'qwen3:4b', status: 'failed', completed: null, total: null, error: 'disk full', done: true }));
    await flushAnswers();
    expect(text(view)).toContain('Download failed: disk full');
    expect((button(view, 'Download qwen3:8b') as HTMLButtonElement).disabled).toBe(false);
  });

  it('says why the advice is missing', async () => {
    fake = new FakeBridge({ ai_advice: () => { throw 'the hardware probe failed'; } });
    installBridge(fake);
    view = render(<GpuPanel />);
    await flushAnswers();
    expect(text(view)).toContain('Detecting…');
    expect(text(view)).toContain("Couldn't check: the hardware probe failed");
  });

  it.each([
    ['no GPU usable for AI but one present', facts({ gpus: [{ name: 'Intel UHD', vendor: 'intel', kind: 'integrated', memoryBytes: null, cores: null, usableForAi: false }] }), "Ollama can't use a GPU here, so models run on the CPU. Smaller models answer faster. Live GPU load isn't measured yet."],
    ['a usable GPU', facts({ gpus: [{ name: 'RTX', vendor: 'nvidia', kind: 'discrete', memoryBytes: 8 * 1024 ** 3, cores: null, usableForAi: true }] }), "Models that fit in the GPU's own memory run fast; anything beyond runs on the CPU. Live GPU load isn't measured yet."],
    ['a GPU note', facts({ gpuNote: 'No display adapter was found' }), "Ollama can't use a GPU here, so models run on the CPU. Smaller models answer faster. Live GPU load isn't measured yet. No display adapter was found."],
    ['a GPU sharing system memory', facts({ gpus: [{ name: 'Radeon 780M', vendor: 'amd', kind: 'unified', memoryBytes: null, cores: null, usableForAi: true }] }), "On this computer the GPU shares system memory, so models load into Memory and run on the GPU. Live GPU load isn't measured yet."],
  ])('the note with %s', (_, hw, note) => {
    expect(gpuNote(hw)).toBe(note);
  });
});

describe('the AI usage box', () => {
  afterEach(() => {
    installBridge(undefined);
    mainViewStore.select(null);
  });

  it.each([
    ['offline', status({ offline: true }), 'Offline', 'Offline · pipelines that use it are off. Click to set it back to Online.'],
    ['running, nothing in memory', status(), 'free', 'Ollama loads a model on your next question and frees it after 5 min idle.'],
    ['busy', status({ busy: true }), 'free', 'Ollama is busy answering. What it has in memory shows once it answers again.'],
    ['remote', status({ reachable: false, local: false, baseUrl: 'http://10.0.0.5:11434' }), 'not reachable', 'Not answering at http://10.0.0.5:11434. Start it on that computer, or change the address.'],
    ['installed, not running', status({ reachable: false }), 'not running', "Ollama isn't running. Click to start it."],
  ])('%s', (_, s, state, hint) => {
    expect(usageLocal(s, undefined, 0)).toMatchObject({ state, hint });
  });

  it('is left out when Ollama is neither running nor installed, and opens the panel', async () => {
    expect(usageLocal(status({ reachable: false, installed: false }), undefined, 0)).toBeNull();
    expect(usageLocal(status({ loaded: [{ name: 'qwen3:0.6b', size: 523_000_000, sizeVram: 0 }] }), undefined, 12)!.lines.map((l) => l.text)).toEqual(['CPU 12%', 'qwen3:0.6b · in memory · 499 MB']);
    installBridge(new FakeBridge({ ai_status: () => status() }));
    askStore.store.set(INITIAL_ASK);
    const view = render(<AiUsageBox snapshot={null} />);
    await flushAnswers();
    click(view.container.querySelector('button[title="Open the Ollama panel"]'));
    expect(mainViewStore.get().selectedNodeId).toBe('ai:ollama');
    view.unmount();
  });

  it('words the online result', () => {
    expect(onlineHeadline({ launch: { state: 'started' }, switchedOn: [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }], notSwitchedOn: [] })).toBe('Ollama is online again. Switched on: A, B.');
    expect(onlineHeadline({ launch: { state: 'notInstalled' }, switchedOn: [], notSwitchedOn: [] })).toBe("Ollama is online again, but Talvick can't find it to start.");
  });
});
