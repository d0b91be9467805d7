import { act, useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { PipelinesViewStore } from '../stores/pipelines';
import { click, FakeBridge, flushAnswers as flush, installBridge, render, setFieldValue, type Rendered } from '../test-support';
import { McpServers } from './McpServers';
import { argumentField, McpToolFields } from './McpToolFields';

let page: Rendered | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
  installBridge(undefined);
});

const entry = (over: Record<string, unknown>) => ({
  id: 's1', name: 'Files', transport: { kind: 'local', command: 'npx', args: ['-y', 'files'], env: [{ name: 'API_KEY', secret: true }] },
  trusted: false, runHash: 'h1', commandLine: 'API_KEY=••• npx -y files', warnings: ['It downloads and runs the newest “files” each time (no version pinned).'],
  connected: false, serverInfo: null, tools: [], secretsSaved: [], needsSignIn: false, error: null, ...over,
});

describe('MCP servers', () => {
  it('reads pasted settings, adds the server untrusted, then runs it on approval and lists its tools', async () => {
    let servers = [] as ReturnType<typeof entry>[];
    const bridge = new FakeBridge({
      pipelines_mcp_servers: () => servers,
      pipelines_mcp_parse: () => [{ name: 'Files', transport: { kind: 'local', command: 'npx', args: ['-y', 'files'] }, token: null }],
      pipelines_mcp_preview: () => ({ commandLine: 'npx -y files', warnings: [], runHash: 'h1' }),
      pipelines_mcp_add: () => {
        servers = [entry({})];
        return servers[0];
      },
      pipelines_mcp_approve: () => {
        servers = [entry({ trusted: true })];
        return null;
      },
      pipelines_mcp_tools: () => {
        servers = [entry({ trusted: true, connected: true, serverInfo: 'files (MCP 2025-11-25)', tools: [{ name: 'write_file', hash: 'x', destructive: true, description: 'Writes' }] })];
        return servers[0]!.tools;
      },
      pipelines_mcp_set_secret: () => null,
    });
    installBridge(bridge);
    const store = new PipelinesViewStore({ label: 'main', pipelineId: null, frame: (r) => r() });
    page = render(<McpServers store={store} />);
    const buttons = () => [...page!.container.querySelectorAll('button')];
    const button = (text: string) => buttons().find((b) => b.textContent === text)!;
    expect(page.container.textContent).toContain('No MCP servers yet.');
    click(button('Add an MCP server'));
    const area = page.container.querySelector('textarea')!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(area, '{"mcpServers": {"Files": {"command": "npx"}}}');
      area.dispatchEvent(new Event('input', { bubbles: true }));
    });
    click(button('Read it'));
    await flush();
    expect(page.container.textContent).toContain('npx -y files');
    click(button('Add it'));
    await flush();
    expect(page.container.textContent).toContain('Talvick will run this program on your computer.');
    expect(page.container.textContent).toContain('It downloads and runs the newest “files” each time (no version pinned).');
    expect(page.container.querySelector('label')?.textContent).toBe('API_KEY (kept in the keyring)');
    click(button('Run it'));
    await flush();
    expect(bridge.calls.find((c) => c.command === 'pipelines_mcp_approve')?.args).toEqual({ id: 's1', runHash: 'h1' });
    expect(page.container.textContent).toContain('On this computer · connected · files (MCP 2025-11-25) · 1 tool');
    expect(page.container.textContent).toContain('write_file · says it can change or delete');
  });

  it('lists a server whose settings can\'t be read with the reason, and removes it', async () => {
    const damaged = {
      id: 'bad', name: 'An MCP server', trusted: false, connected: false, tools: [], toolsAt: 0,
      damaged: 'This MCP server\'s settings can\'t be read (they aren\'t JSON: EOF while parsing an object at line 1 column 1), so it can\'t start. Remove it and add it again.',
    };
    let servers: Record<string, unknown>[] = [entry({}), damaged];
    const bridge = new FakeBridge({
      pipelines_mcp_servers: () => servers,
      pipelines_mcp_remove: (args: Record<string, unknown>) => {
        servers = servers.filter((s) => s.id !== args.id);
        return null;
      },
    });
    installBridge(bridge);
    const store = new PipelinesViewStore({ label: 'main', pipelineId: null, frame: (r) => r() });
    await store.loadMcpServers();
    page = render(<McpServers store={store} />);
    const card = page.container.querySelector('li[aria-label="An MCP server"]')!;
    expect(card.textContent).toContain(damaged.damaged);
    expect(card.textContent).not.toContain('Run it');
    click([...card.querySelectorAll('button')].find((b) => b.textContent === 'Remove')!);
    await flush();
    expect(bridge.calls.find((c) => c.command === 'pipelines_mcp_remove')?.args).toEqual({ id: 'bad' });
    expect(page.container.querySelector('li[aria-label="An MCP server"]')).toBeNull();
    expect(page.container.querySelector('li[aria-label="Files"]')).not.toBeNull();
  });

  it('adds an address with a token, and signs a remote server in through the browser', async () => {
    const remote = (over: Record<string, unknown>) =>
      entry({ id: 'r1', name: 'Docs', transport: { kind: 'remote', url: 'https://docs.example/mcp', auth: 'none' }, commandLine: 'https://docs.example/mcp', warnings: [], ...over });
    let servers = [] as ReturnType<typeof entry>[];
    let finish: (v: unknown) => void = () => {};
    const bridge = new FakeBridge({
      pipelines_mcp_servers: () => servers,
      pipelines_mcp_preview: () => ({ commandLine: 'https://docs.example/mcp', warnings: [], runHash: 'h2' }),
      pipelines_mcp_add: () => {
        servers = [remote({ trusted: true, needsSignIn: true, error: 'Docs wants you to sign in.' })];
        return servers[0];
      },
      pipelines_mcp_sign_in: () =>
        new Promise((resolve) => {
          finish = resolve;
        }),
      pipelines_mcp_cancel_sign_in: () => null,
      pipelines_mcp_tools: () => {
        servers = [remote({ trusted: true, connected: true, tools: [{ name: 'search', hash: 'y' }] })];
        return servers[0]!.tools;
      },
    });
    installBridge(bridge);
    const store = new PipelinesViewStore({ label: 'main', pipelineId: null, frame: (r) => r() });
    page = render(<McpServers store={store} />);
    const button = (text: string) => [...page!.container.querySelectorAll('button')].find((b) => b.textContent === text)!;
    click(button('Add an MCP server'));
    click(button('An address'));
    expect(button('Add').disabled).toBe(true);
    setFieldValue(page.container.querySelector<HTMLInputElement>('#mcp-add-url')!, 'https://docs.example/mcp');
    setFieldValue(page.container.querySelector<HTMLInputElement>('#mcp-add-token')!, ' secret-token ');
    click(button('Add'));
    await flush();
    expect(bridge.calls.find((c) => c.command === 'pipelines_mcp_add')?.args).toEqual({
      name: 'docs.example',
      transport: { kind: 'remote', url: 'https://docs.example/mcp', auth: { token: { header: 'Authorization' } } },
      token: 'secret-token',
    });
    expect(page.container.textContent).toContain('This server wants you to sign in, in your browser.');
    setFieldValue(page.container.querySelector<HTMLInputElement>('#mcp-client-r1')!, '  my-client ');
    click(button('Sign in'));
    await flush();
    expect(page.container.textContent).toContain('Waiting for the browser…');
    click(button('Cancel'));
    await flush();
    expect(bridge.calls.some((c) => c.command === 'pipelines_mcp_cancel_sign_in')).toBe(true);
    finish(null);
    await flush();
    expect(bridge.calls.find((c) => c.command === 'pipelines_mcp_sign_in')?.args).toEqual({ id: 'r1', clientId: 'my-client' });
    expect(page.container.textContent).toContain('Remote · connected · 1 tool');
    expect(page.container.textContent).not.toContain('Waiting for the browser…');
  });

  it('fills an MCP tool step from the chosen server and tool', async () => {
    const tool = { name: 'write_file', hash: 'th', inputSchema: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] } };
    installBridge(new FakeBridge({ pipelines_mcp_servers: () => [entry({ trusted: true, tools: [tool] })] }));
    const store = new PipelinesViewStore({ label: 'main', pipelineId: null, frame: (r) => r() });
    await store.loadMcpServers();
    const changes: Record<string, unknown>[] = [];
    const settings: Record<string, unknown> = { server: 's1', serverName: 'Files', tool: 'write_file', arguments: {} };
    page = render(<McpToolFields store={store} settings={settings as never} onChange={(c) => changes.push(c)} />);
    await flush();
    const selects = page.container.querySelectorAll('select');
    setFieldValue(selects[1]!, 'write_file');
    expect(changes.at(-1)).toEqual({ tool: 'write_file', toolHash: 'th', arguments: {} });
    setFieldValue(page.container.querySelector('#pl-mcp-arg-path') as HTMLInputElement, '/tmp/{{name}}');
    expect(changes.at(-1)).toEqual({ arguments: { path: '/tmp/{{name}}' } });
  });
});

describe('MCP tool step settings', () => {
  const long = 'x'.repeat(400);
  it.each([
    ['a boolean left unset', { type: 'boolean' }, undefined, { control: 'checkbox' }],
    ['a boolean filled from a field', { type: 'boolean' }, '{{done}}', { control: 'line', placeholder: undefined }],
    ['a needed choice', { type: 'string', enum: ['a', 'b'] }, undefined, { control: 'choice', choices: ['a', 'b'], none: 'Choose…' }],
    ['a choice without a type', { enum: ['low', 'high'] }, undefined, { control: 'choice', none: '(the server’s default)' }],
    ['a number', { type: 'integer' }, undefined, { control: 'line', placeholder: 'a number, or {{field}}' }],
    ['a type list with null', { type: ['null', 'number'] }, undefined, { control: 'line', placeholder: 'a number, or {{field}}' }],
    ['a list of texts', { type: 'array', items: { type: 'string' } }, undefined, { control: 'area', placeholder: '["a","b"] or {{field}}' }],
    ['an object', { type: 'object' }, undefined, { control: 'area', placeholder: 'JSON, or {{field}}' }],
    ['a text with alternatives', { type: 'string', anyOf: [] }, undefined, { control: 'area', placeholder: 'JSON, or {{field}}' }],
  ] as const)('draws %s', (_, property, value, want) => {
    const required = want.control === 'choice' && want.none === 'Choose…';
    expect(argumentField('p', property as never, required, value)).toMatchObject({ id: 'pl-mcp-arg-p', ...want });
  });

  it('labels an argument by its title, marks needed ones and quotes the server’s description cut short', () => {
    const field = argumentField('path', { type: 'string', title: 'File path', description: long }, true, undefined);
    expect(field.label).toBe('File path (needed)');
    expect(field.hint).toBe(`From the server: ${'x'.repeat(300)}`);
    expect(argumentField('path', { type: 'string' }, false, undefined)).toMatchObject({ label: 'path', hint: null });
  });

  const tool = (over: Record<string, unknown> = {}) => ({
    name: 'write_file',
    title: 'Write a file',
    hash: 'h2',
    description: 'Writes text to a file.',
    destructive: true,
    inputSchema: {
      type: 'object',
      properties: {
        path: { type: 'string', title: 'Path', description: 'Where to write' },
        mode: { type: 'string', enum: ['append', 'replace'] },
        overwrite: { type: 'boolean' },
        lines: { type: 'array', items: { type: 'string' } },
      },
      required: ['path', 'mode'],
    },
    ...over,
  });

  // The block as the settings pane draws it: every change goes back into the step's settings.
  async function block(servers: unknown[], start: Record<string, unknown>) {
    installBridge(new FakeBridge({ pipelines_mcp_servers: () => servers }));
    const store = new PipelinesViewStore({ label: 'main', pipelineId: null, frame: (r) => r() });
    await store.loadMcpServers();
    const seen: Record<string, unknown>[] = [];
    function Harness() {
      const [settings, setSettings] = useState(start);
      seen.push(settings);
      return <McpToolFields store={store} settings={settings as never} onChange={(c) => setSettings((s) => ({ ...s, ...c }))} />;
    }
    page = render(<Harness />);
    await flush();
    const c = page.container;
    return { c, now: () => seen.at(-1)!, field: <T extends Element>(sel: string) => c.querySelector(sel) as T };
  }

  it('asks for a check when the tool changed, and takes the new version once checked', async () => {
    const { c, now } = await block([entry({ trusted: true, tools: [tool()] })], { server: 's1', serverName: 'Files', tool: 'write_file', toolHash: 'h1', arguments: {} });
    expect(c.textContent).toContain('This tool changed since you set up this step (its description or settings).');
    expect(c.querySelector('.mcp-tool-about')?.textContent).toBe('From the server: “Writes text to a file.” It says it can change or delete things.');
    click([...c.querySelectorAll('button')].find((b) => b.textContent === 'I checked it: use this version')!);
    expect(now().toolHash).toBe('h2');
    expect(c.textContent).not.toContain('This tool changed');
  });

  it('draws one typed field per argument and keeps what is typed, removing emptied ones', async () => {
    const { c, now, field } = await block([entry({ trusted: true, tools: [tool()] })], { server: 's1', serverName: 'Files', tool: 'write_file', toolHash: 'h2', arguments: {} });
    expect([...c.querySelectorAll('.field label')].map((l) => l.textContent?.trim())).toEqual(['Server', 'Tool', 'Path (needed)', 'mode (needed)', 'overwrite', 'lines']);
    expect(field<HTMLSelectElement>('#pl-mcp-server').value).toBe('s1');
    expect(field<HTMLSelectElement>('#pl-mcp-tool').value).toBe('write_file');
    expect(c.textContent).toContain('From the server: Where to write');
    expect([...field<HTMLSelectElement>('#pl-mcp-arg-mode').options].map((o) => o.text)).toEqual(['Choose…', 'append', 'replace']);
    expect(field<HTMLTextAreaElement>('#pl-mcp-arg-lines').rows).toBe(3);
    setFieldValue(field('#pl-mcp-arg-path'), '/tmp/{{name}}');
    setFieldValue(field('#pl-mcp-arg-mode'), 'append');
    click(field('#pl-mcp-arg-overwrite'));
    setFieldValue(field('#pl-mcp-arg-lines'), '["one"]');
    expect(now().arguments).toEqual({ path: '/tmp/{{name}}', mode: 'append', overwrite: true, lines: '["one"]' });
    setFieldValue(field('#pl-mcp-arg-path'), '');
    setFieldValue(field('#pl-mcp-arg-mode'), '');
    expect(now().arguments).toEqual({ overwrite: true, lines: '["one"]' });
  });

  it('empties the tool and every argument when the server changes', async () => {
    const other = entry({ id: 's2', name: 'Notes', trusted: true, tools: [] });
    const { c, now, field } = await block([entry({ trusted: true, tools: [tool()] }), other], {
      server: 's1', serverName: 'Files', tool: 'write_file', toolHash: 'h2', arguments: { path: '/tmp/a' },
    });
    setFieldValue(field('#pl-mcp-server'), 's2');
    expect(now()).toMatchObject({ server: 's2', serverName: 'Notes', tool: '', toolHash: '', arguments: {} });
    expect(c.textContent).toContain('No tools listed yet: choose List its tools in Accounts.');
  });

  it.each([
    ['no trusted server', [entry({})], {}, 'Add one in Accounts → MCP servers, and choose Run it.'],
    ['a tool the server dropped', [entry({ trusted: true, tools: [tool()] })], { server: 's1', tool: 'gone' }, 'This tool isn’t on the server’s list any more. List its tools again in Accounts, or choose another.'],
    ['a tool without settings', [entry({ trusted: true, tools: [tool({ inputSchema: { type: 'object' } })] })], { server: 's1', tool: 'write_file', toolHash: 'h2' }, 'This tool has no settings.'],
  ])('says so for %s', async (_, servers, settings, text) => {
    const { c } = await block(servers, settings);
    expect(c.textContent).toContain(text);
  });
});
