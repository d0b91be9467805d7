import { act, createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mainViewStore } from '../stores/mainView';
import { PipelinesViewStore } from '../stores/pipelines';
import { click, FakeBridge, flush, installBridge, pipelineItem, render, setFieldValue, type Rendered } from '../test-support';
import { askHeading, AskPanel } from './AskPanel';
import { cloudStore, type CloudStatus } from './cloud';
import { askStore, INITIAL_ASK, type AiStatus } from './localAi';

const models = [
  { name: 'qwen3:8b', size: 5_200_000_000, details: { parameterSize: '8.2B' } },
  { name: 'tiny', size: 1_000_000 },
];

describe('the Ask panel', () => {
  let fake: FakeBridge;
  let status: AiStatus;
  let store: PipelinesViewStore;
  let view: Rendered;
  beforeEach(() => {
    status = { reachable: true, baseUrl: 'http://127.0.0.1:11434', urlSource: 'settings', local: true, models, model: 'qwen3:8b', loaded: [] };
    fake = new FakeBridge({ ai_status: () => status, ai_set_settings: () => null, ai_chat: () => null });
    installBridge(fake);
    askStore.store.set({ ...INITIAL_ASK, open: true, status });
    mainViewStore.setView('pipelines');
    store = new PipelinesViewStore({ label: 'main', pipelineId: null });
    store.set({ workflows: [pipelineItem('a', { name: 'Alpha' }), pipelineItem('b', { name: 'Beta' })], currentId: 'a' });
  });
  afterEach(() => {
    view.unmount();
    installBridge(undefined);
    cloudStore.store.set({ status: null, pending: null, error: null, signingIn: null, signInError: null });
  });

  const heading = () => view.container.querySelector('aside')!.getAttribute('aria-label');
  const button = (label: string) => [...view.container.querySelectorAll('button')].find((b) => b.textContent === label)!;

  it.each([
    ['pipelines', 'Alpha', 'Ask about “Alpha”'],
    ['pipelines', null, 'Ask about pipelines'],
    ['processes', 'Alpha', 'Ask your machine'],
  ])('is headed by topic and scope (%s, %s)', (v, scope, wanted) => {
    view = render(createElement('div'));
    expect(askHeading(v, scope)).toBe(wanted);
  });

  it('follows the edited pipeline while scoped, and All pipelines clears the scope', () => {
    askStore.askAboutPipeline('a');
    view = render(createElement(AskPanel, { store }));
    expect(heading()).toBe('Ask about “Alpha”');
    expect(view.container.querySelector('.ask-sub')!.textContent).toBe('Local · qwen3:8b · nothing leaves this computer');
    act(() => store.set({ currentId: 'b' }));
    expect(heading()).toBe('Ask about “Beta”');
    click(button('All pipelines'));
    expect(heading()).toBe('Ask about pipelines');
    expect(askStore.get().scope).toBeNull();
  });

  it('saves an empty address as none, and a model choice keeps only an address set here', async () => {
    view = render(createElement(AskPanel, { store }));
    click(button('Settings'));
    const address = view.container.querySelector('.ai-settings input') as HTMLInputElement;
    expect(address.value).toBe('http://127.0.0.1:11434');
    setFieldValue(view.container.querySelector('.ai-settings select') as HTMLSelectElement, 'tiny');
    await flush();
    setFieldValue(address, '');
    click(button('Save'));
    await flush();
    status = { ...status, urlSource: 'env' };
    act(() => askStore.store.set({ status }));
    setFieldValue(view.container.querySelector('.ai-settings select') as HTMLSelectElement, 'tiny');
    await flush();
    expect(fake.calls.filter((c) => c.command === 'ai_set_settings').map((c) => c.args)).toEqual([
      { ollamaUrl: 'http://127.0.0.1:11434', model: 'tiny' },
      { ollamaUrl: null, model: 'qwen3:8b' },
      { ollamaUrl: null, model: 'tiny' },
    ]);
    expect(view.container.querySelector('.ai-settings')!.textContent).toContain('(from OLLAMA_HOST). Leave empty for the default.');
  });

  it.each([
    ['offline', { offline: true }, 'Ollama is offline'],
    ['without models', { models: [] }, 'Get a model'],
    ['not reachable', { reachable: false, installed: true }, "Ollama isn't running"],
    ['not installed', { reachable: false, installed: false }, 'Install Ollama to ask questions'],
  ])('shows its card when %s', (_what, extra, title) => {
    askStore.store.set({ status: { ...status, ...extra } });
    view = render(createElement(AskPanel, { store }));
    expect(view.container.querySelector('.ask-card h4')!.textContent).toBe(title);
  });

  it.each([
    ['not installed', { reachable: false, installed: false }],
    ['not reachable', { reachable: false, installed: true }],
    ['without models', { models: [] }],
    ['offline', { offline: true }],
  ])('asks the cloud model with a saved key when the local AI is %s', (_what, extra) => {
    const claude = { provider: 'anthropic', label: 'Claude', company: 'Anthropic', model: 'm', models: [], authLabel: null, dataNote: '' };
    const cloud = (hasKey: boolean): CloudStatus => ({
      provider: 'anthropic',
      keepIdentifiers: false,
      previewSkipped: false,
      googleProject: null,
      usage: { providers: [] },
      providers: [{ ...claude, hasKey, signIn: { available: false, signedIn: false, account: null, note: '' } }],
    });
    askStore.store.set({ status: { ...status, ...extra } });
    cloudStore.store.set({ status: cloud(true) });
    view = render(createElement(AskPanel, { store }));
    expect(view.container.querySelector('textarea[aria-label="Your question"]')).not.toBeNull();
    expect(view.container.querySelector('.ask-sub')!.textContent).toBe('Cloud · Claude · you see what is sent before it leaves');
    act(() => askStore.openPlannerHelper());
    expect(view.container.querySelector('.planner-needs-local h4')!.textContent).toBe('Creating a pipeline with AI needs the local AI');
    click(button('Ask a question instead'));
    expect(view.container.querySelector('textarea[aria-label="Your question"]')).not.toBeNull();
    // Without a credential the local AI's own card stays.
    act(() => cloudStore.store.set({ status: cloud(false) }));
    expect(view.container.querySelector('textarea[aria-label="Your question"]')).toBeNull();
  });

  it('shows the model advisor while Models is on', () => {
    view = render(createElement(AskPanel, { store }));
    click(button('Models'));
    expect(button('Models').getAttribute('aria-pressed')).toBe('true');
    expect(view.container.querySelector('.ask-chat')).toBeNull();
  });
});
