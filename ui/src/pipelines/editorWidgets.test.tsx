import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { PipelinesView } from '../PipelinesView';
import type { ConsoleLine, PipelineItem, Registry, Workflow } from '../model';
import { account, edge, node, registry as testRegistry, type } from '../model/test-catalog';
import { askStore, INITIAL_ASK, type AiStatus } from '../localai/localAi';
import { ConsolePanelStore } from '../stores/console';
import { PipelinesViewStore } from '../stores/pipelines';
import { click, FakeBridge, installBridge, pipelineItem, render, type Rendered } from '../test-support';
import { issuesQuestion } from './ConsolePane';

let page: Rendered | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
  installBridge(undefined);
  askStore.store.set({ ...INITIAL_ASK });
});

const registry: Registry = {
  ...testRegistry,
  types: [
    ...testRegistry.types.map((t) =>
      t.typeId === 'local.notify.desktop'
        ? { ...t, configSchema: { type: 'object', properties: { title: { type: 'string', title: 'Title' } }, order: ['title'] } }
        : t.typeId === 'web.http.request'
          ? {
              ...t,
              configSchema: {
                ...t.configSchema,
                properties: { ...t.configSchema?.properties, foundFields: { type: 'array', format: 'hidden' } },
                order: ['method', 'url'],
              },
            }
          : t,
    ),
    type({
      typeId: 'ai.translate',
      kind: 'ai',
      name: 'Translate (local AI)',
      inputs: [{ id: 'in', label: 'Input', dataType: 'any' }],
      outputs: [{ id: 'out', label: 'Translated', dataType: 'any' }],
      configSchema: {
        type: 'object',
        properties: {
          language: { type: 'string', title: 'Translate into', format: 'language', enum: ['en', 'fr', 'de', 'eo'], enumLabels: ['English', 'French', 'German', 'Esperanto'] },
        },
        order: ['language'],
      },
      defaultConfig: { language: 'en' },
    }),
  ],
};

async function flush() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

function setValue(el: Element | null, value: string) {
  if (!(el instanceof HTMLSelectElement)) throw new Error('no drop-down');
  act(() => {
    el.value = value;
    el.dispatchEvent(new Event('change', { bubbles: true }));
  });
}

function buttonNamed(root: ParentNode, text: string): HTMLButtonElement {
  const b = [...root.querySelectorAll('button')].find((x) => x.textContent?.trim() === text);
  if (!b) throw new Error(`no button “${text}”`);
  return b;
}

const hasButton = (root: ParentNode, text: string) => [...root.querySelectorAll('button')].some((x) => x.textContent?.trim() === text);

async function open(list: PipelineItem[], commands: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const bridge = new FakeBridge({
    pipelines_registry: () => registry,
    pipelines_list: () => list,
    pipelines_latest_runs: () => [],
    pipelines_approvals_prefs: () => ({ openInWindow: false, keep: 50 }),
    pipelines_console: () => [],
    pipelines_fields_in: () => ({}),
    pipelines_save: (a) => ({
      problems: [],
      missingAccess: [],
      needsOllama: null,
      nodeAccounts: {},
      enabled: (a.workflow as Workflow).enabled,
      updatedAt: 2,
      switchedOffForReview: false,
    }),
    ...commands,
  });
  installBridge(bridge);
  const store = new PipelinesViewStore({ label: 'main', pipelineId: null, frame: (r) => r() });
  const consoleStore = new ConsolePanelStore({ storage: null, windowHeight: () => 900 });
  page = render(<PipelinesView store={store} console={consoleStore} />);
  await flush();
  return { bridge, store, consoleStore, c: page.container };
}

const stepBox = (c: HTMLElement, id: string) => c.querySelector(`.react-flow__node[data-id="${id}"]`)!;

describe('the Uses Ollama tag on the canvas', () => {
  const pipeline = () =>
    pipelineItem('a', {
      name: 'P',
      nodes: [
        node('s', 'ai.summarize', 0, 0, { config: { length: 'bullets' } }),
        node('n', 'local.notify.desktop', 300, 0, { config: { title: 'News: {{summary}}' } }),
        node('plain', 'local.notify.desktop', 600, 0, { config: { title: 'Hello' } }),
      ],
      edges: [edge('s', 'out', 'n', 'in'), edge('n', 'out', 'plain', 'in')],
    });

  it.each([
    ['a model is chosen', { reachable: true, baseUrl: 'http://127.0.0.1:11434', model: 'qwen3:4b', keepAliveMinutes: 12 }, ' (qwen3:4b, chosen in Ask → Settings)', 12],
    ['no model is known', null, ' (the model chosen in Ask → Settings)', 5],
  ])('a step that asks Ollama explains what it asks when %s', async (_, status, modelPart, minutes) => {
    askStore.store.set({ ...INITIAL_ASK, status: status as AiStatus | null });
    const { c } = await open([pipeline()]);
    const box = stepBox(c, 's');
    const tag = buttonNamed(box, 'Uses Ollama');
    expect(tag.title).toBe('Why this step uses Ollama: click to see');
    click(tag);
    const note = box.querySelector('.ollama-note')!;
    expect([...note.querySelectorAll('.ollama-line')].map((l) => l.textContent)).toEqual([
      `When this step runs, Talvick asks Ollama${modelPart} to summarize what reaches this step as bullet points. Its answer is added as {{summary}} for the next steps.`,
      `Ollama runs on this computer, so nothing is sent anywhere. It loads the model into memory when a run reaches this step (or on Test this node) and frees it ${minutes} minutes after the last question (change it on the Ollama node in This computer).`,
    ]);
  });

  it('a step whose setting an earlier AI step writes names the setting, and the note closes when the pointer leaves it', async () => {
    const { c } = await open([pipeline()]);
    const box = stepBox(c, 'n');
    click(buttonNamed(box, 'Uses Ollama'));
    const note = box.querySelector('.ollama-note')!;
    expect([...note.querySelectorAll('.ollama-line')].map((l) => l.textContent)).toEqual([
      'Title uses {{summary}}, written by Ollama in “Summarize”.',
      "This step doesn't start Ollama itself; the earlier step does, when a run reaches it.",
    ]);
    act(() => {
      note.dispatchEvent(new MouseEvent('mouseout', { bubbles: true, relatedTarget: c }));
    });
    expect(box.querySelector('.ollama-note')).toBeNull();
    expect(hasButton(stepBox(c, 'plain'), 'Uses Ollama')).toBe(false);
  });
});

describe('an account step on the canvas', () => {
  const google = {
    id: 'google',
    name: 'Google',
    baseScopes: [],
    loopbackPort: null,
    redirect: 'loopback',
    secretRequired: false,
    oauth: true,
    tokenSignIn: null,
    appTokens: null,
    botToken: null,
    aws: null,
    consoleUrl: '',
    permissionsUrl: '',
    clientHelp: '',
    mail: null,
    clientSource: 'builtin',
    ownClientId: null,
    ownClientProject: null,
    ownClientHasSecret: false,
    builtinAvailable: true,
  };
  const withAccount = () =>
    pipelineItem('a', {
      name: 'P',
      nodes: [node('acc', 'google.account', 0, 0, { accountRef: 'g1' })],
    });
  const g1 = account({ id: 'g1', provider: 'google', displayName: 'Ada Lovelace', email: 'ada@example.com', scopes: ['https://www.googleapis.com/auth/gmail.readonly'] });

  it('shows the picture, the names, the access, the state, and signs out everywhere', async () => {
    const { c, store, bridge } = await open([withAccount()], { pipelines_remove_account: () => ({ note: null }) });
    act(() => store.set({ accounts: [g1] }));
    const box = stepBox(c, 'acc');
    expect(box.querySelector('.avatar.initials')?.textContent).toBe('AL');
    expect((box.querySelector('.avatar') as HTMLElement).style.width).toBe('28px');
    expect(box.querySelector('.step-name')?.textContent).toBe('Ada Lovelace');
    expect(box.textContent).toContain('ada@example.com');
    expect(box.querySelector('.status-dot')?.textContent).toBe('Connected');
    click(buttonNamed(box, 'Sign out'));
    const everywhere = buttonNamed(box, 'Sign out everywhere');
    expect(everywhere.title).toBe('Revokes the sign-in and deletes it from the keyring, for every pipeline');
    click(buttonNamed(box, 'Cancel'));
    expect(hasButton(box, 'Sign out everywhere')).toBe(false);
    click(buttonNamed(box, 'Sign out'));
    click(buttonNamed(box, 'Sign out everywhere'));
    await flush();
    expect(bridge.calls.filter((x) => x.command === 'pipelines_remove_account').map((x) => x.args)).toEqual([{ id: 'g1', force: false }]);
    expect(store.get().accounts).toEqual([]);
    expect(stepBox(c, 'acc').textContent).toContain('Signed out. Choose an account.');
    expect(store.get().side).toBe(null);
  });

  it('a state that needs a new sign-in shows on the step, and a refused sign-out opens the Accounts pane', async () => {
    const { c, store } = await open([withAccount()], {
      pipelines_remove_account: () => {
        throw 'REVOKE_FAILED: Google didn’t revoke the sign-in (HTTP 500)';
      },
      pipelines_accounts: () => [{ ...g1, status: 'needsRelogin', statusMessage: 'Google ended this sign-in.' }],
      pipelines_providers: () => [google],
      pipelines_web_credentials: () => [],
      pipelines_email_lists: () => [],
    });
    act(() => store.set({ accounts: [{ ...g1, status: 'needsRelogin', statusMessage: 'Google ended this sign-in.' }] }));
    const box = stepBox(c, 'acc');
    const dot = box.querySelector('.status-dot') as HTMLElement;
    expect([dot.textContent, dot.title, dot.className]).toEqual(['Sign in again', 'Google ended this sign-in.', 'status-dot bad']);
    click(buttonNamed(box, 'Sign out'));
    click(buttonNamed(box, 'Sign out everywhere'));
    await flush();
    expect(store.get().side).toBe('accounts');
    expect(store.get().revokeFailed).toEqual({ id: 'g1', message: 'Google didn’t revoke the sign-in (HTTP 500)' });
    expect(c.querySelector('.revoke-failed')?.textContent).toContain('Couldn’t revoke the sign-in: Google didn’t revoke the sign-in (HTTP 500). Nothing was removed.');
  });
});

describe('Find fields of the HTTP request step', () => {
  const http = (config: Record<string, unknown>) => pipelineItem('a', { name: 'P', nodes: [node('h', 'web.http.request', 0, 0, { config: config as never })] });
  const stored = (store: PipelinesViewStore) => store.get().workflows[0]!.nodes[0]!.config.foundFields;
  const fields = (n: number) => Array.from({ length: n }, (_, i) => ({ name: `f${i + 1}`, kind: i % 2 ? 'number' : 'text', example: i === 0 ? 'Ada' : '' }));

  async function settings(config: Record<string, unknown>, answer: () => unknown) {
    const opened = await open([http(config)], { pipelines_http_find_fields: answer });
    act(() => opened.store.selectNode('h'));
    await flush();
    return { ...opened, pane: opened.c.querySelector('.node-settings')! };
  }

  it('finds 20 fields, lists the first 12 and keeps their names and kinds', async () => {
    const { pane, store, bridge } = await settings({ url: 'http://127.0.0.1:8080/api' }, () => ({ status: 200, fields: fields(20), note: null }));
    expect(pane.querySelector('.find-fields .hint')?.textContent).toBe(
      'Reads the address once, now, and lists what its answer has, so the steps after this one can use those fields.',
    );
    expect(hasButton(pane, 'Forget found fields')).toBe(false);
    click(buttonNamed(pane, 'Find fields'));
    expect(hasButton(pane, 'Reading…')).toBe(true);
    await flush();
    expect(bridge.calls.find((x) => x.command === 'pipelines_http_find_fields')?.args).toEqual({ config: { method: 'GET', url: 'http://127.0.0.1:8080/api' } });
    expect(pane.querySelector('.find-fields .hint')?.textContent).toBe(
      'Found 20 fields (the site answered 200). The steps after this one list them in Fields you can use. The values aren’t kept.',
    );
    const items = [...pane.querySelectorAll('.found-fields li')].map((l) => l.textContent);
    expect(items).toHaveLength(13);
    expect(items[0]).toBe('{{f1}} · e.g. Ada');
    expect(items[11]).toBe('{{f12}}');
    expect(items[12]).toBe('and 8 more');
    expect(stored(store)).toEqual(fields(20).map(({ name, kind }) => ({ name, kind })));
    click(buttonNamed(pane, 'Forget found fields'));
    expect(stored(store)).toBeUndefined();
    expect(hasButton(pane, 'Find fields')).toBe(true);
  });

  it.each([
    ['a note', { status: 200, fields: [], note: 'The answer is an empty list.' }, 'The answer is an empty list.'],
    ['no note', { status: 204, fields: [], note: null }, 'The site answered 204 with no fields to list.'],
  ])('an answer without fields says so (%s) and forgets what was found before', async (_, answer, text) => {
    const { pane, store } = await settings({ url: 'http://127.0.0.1:8080/', foundFields: [{ name: 'old', kind: 'text' }] }, () => answer);
    expect(pane.querySelector('.find-fields .hint')?.textContent).toBe('1 field found in the answer. The steps after this one list them in Fields you can use.');
    click(buttonNamed(pane, 'Find fields again'));
    await flush();
    expect(pane.querySelector('.find-fields .hint')?.textContent).toBe(text);
    expect(stored(store)).toBeUndefined();
  });

  it('shows the back end’s failure and keeps what was found', async () => {
    const { pane, store } = await settings({ url: 'http://127.0.0.1:8080/', foundFields: [{ name: 'old', kind: 'text' }] }, () => {
      throw 'The site answered 500.';
    });
    click(buttonNamed(pane, 'Find fields again'));
    await flush();
    expect(pane.querySelector('.find-fields .error')?.textContent).toBe('The site answered 500.');
    expect(stored(store)).toEqual([{ name: 'old', kind: 'text' }]);
  });

  it('typing the first letter of an address keeps the focus in the address field', async () => {
    const { pane } = await settings({ url: '' }, () => null);
    const field = pane.querySelector('#pl-field-url') as HTMLInputElement;
    act(() => field.focus());
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')?.set?.call(field, 'h');
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(pane.querySelector('.find-fields')).not.toBeNull();
    expect(pane.querySelector('#pl-field-url')).toBe(field);
    expect(document.activeElement).toBe(field);
  });

  it.each([
    ['a POST', { method: 'POST', url: 'http://127.0.0.1/' }, false],
    ['no address', { url: '  ' }, false],
    ['a POST that found fields before', { method: 'POST', url: 'http://127.0.0.1/', foundFields: [] }, true],
  ])('is offered only for a GET with an address, or after a find: %s', async (_, config, shown) => {
    const { pane } = await settings(config, () => null);
    expect(pane.querySelector('.find-fields') !== null).toBe(shown);
  });
});

describe('the translation language list', () => {
  async function chooser(language: string | undefined, answer: () => unknown) {
    const opened = await open([pipelineItem('a', { name: 'P', nodes: [node('t', 'ai.translate', 0, 0, { config: language ? { language } : {} })] })], {
      pipelines_translate_languages: answer,
    });
    act(() => opened.store.selectNode('t'));
    await flush();
    const pane = opened.c.querySelector('.node-settings')!;
    const select = pane.querySelector('#pl-field-language') as HTMLSelectElement;
    return { ...opened, pane, select, options: () => [...select.options].filter((o) => !o.hidden).map((o) => o.textContent) };
  }

  it('narrows the list to the model’s languages and warns about a stored one outside it', async () => {
    const { pane, select, options, store } = await chooser('eo', () => ({ model: 'llama3.2', known: true, languages: ['en', 'de'] }));
    expect(options()).toEqual(['Esperanto (not listed for llama3.2)', 'English', 'German']);
    expect(select.value).toBe('eo');
    expect(pane.querySelector('.warn')?.textContent).toBe('llama3.2 isn’t made for Esperanto; the translation may be poor.');
    expect(pane.textContent).toContain('The 2 languages llama3.2 is made for.');
    setValue(select, 'de');
    expect(store.get().workflows[0]!.nodes[0]!.config.language).toBe('de');
    expect(options()).toEqual(['English', 'German']);
    expect(pane.textContent).not.toContain('isn’t made for');
  });

  it.each([
    ['a model without a list', { model: 'phi4', known: false, languages: ['en', 'fr', 'de', 'eo'] }, 'Talvick doesn’t know which languages phi4 handles, so every language is listed.'],
    ['no model', { model: null, known: false, languages: ['en', 'fr', 'de', 'eo'] }, 'No local model yet, so every language is listed.'],
  ])('lists every language for %s', async (_, answer, hint) => {
    const { pane, options, select } = await chooser(undefined, () => answer);
    expect(options()).toEqual(['English', 'French', 'German', 'Esperanto']);
    expect(select.value).toBe('en');
    expect(pane.textContent).toContain(hint);
  });
});

describe('Check issues with AI in the console', () => {
  const line: ConsoleLine = { seq: 1, workflowId: 'a', at: 0, level: 'error', text: 'It broke' };

  it.each([
    ['no problems', { problems: [], looped: null }, true, "Check this pipeline's console and recent runs for problems: what went wrong or looks slow, why, and how do I fix it?"],
    ['problems, no lines', { problems: ['No trigger'], looped: null }, false, 'Why can\'t the “Mail” pipeline run yet, and how do I fix it?'],
    ['problems and lines', { problems: ['No trigger'], looped: null }, true, 'Why can\'t the “Mail” pipeline run yet, and how do I fix it? Also check its console and recent runs for other problems.'],
    ['switched off for looping', { problems: [], looped: 'It ran 100 times in a minute.' }, false, 'Why did Talvick switch the “Mail” pipeline off, and how do I fix it?'],
  ])('asks the question that fits: %s', (_, w, lines, question) => {
    expect(issuesQuestion({ name: 'Mail', ...w }, lines)).toBe(question);
  });

  async function console(extra: Partial<PipelineItem>, lines: ConsoleLine[]) {
    const opened = await open([pipelineItem('a', { name: 'Mail', ...extra })], { pipelines_console: () => lines, ai_chat: () => null });
    act(() => opened.consoleStore.setOpen(true));
    await flush();
    return { ...opened, button: buttonNamed(opened.c.querySelector('.console')!, 'Check issues with AI') };
  }

  it('asks the local AI about the pipeline, scoped to it, and waits for the answer before asking again', async () => {
    const { button, bridge } = await console({}, [line]);
    expect(button.title).toBe(
      "The local AI reads what stops this pipeline from running, its console and its recent runs, and says what's wrong and how to fix it. Nothing leaves this computer.",
    );
    expect(button.disabled).toBe(false);
    click(button);
    await flush();
    expect(askStore.get().open).toBe(true);
    expect(askStore.get().scope).toBe('a');
    const asked = bridge.calls.find((x) => x.command === 'ai_chat')?.args;
    expect(asked?.pipelineId).toBe('a');
    expect(asked?.messages).toEqual([{ role: 'user', content: "Check this pipeline's console and recent runs for problems: what went wrong or looks slow, why, and how do I fix it?" }]);
    expect(button.disabled).toBe(true);
  });

  it.each([
    ['no lines and no problems', {}, [], true],
    ['problems without lines', { problems: ['No trigger'] }, [], false],
    ['a pipeline switched off for looping', { looped: 'It ran 100 times in a minute.' }, [], false],
  ])('is disabled only with nothing to check: %s', async (_, extra, lines, disabled) => {
    const { button } = await console(extra, lines);
    expect(button.disabled).toBe(disabled);
  });
});
