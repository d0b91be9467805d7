import { describe, expect, it } from 'vitest';
import {
  addNode,
  beforeAt,
  displayName,
  fieldsBrief,
  isHttpGet,
  kindLabel,
  kindsFit,
  mcpToolOf,
  mcpToolTypes,
  newId,
  newNode,
  paletteGroup,
  paletteSection,
  pollCost,
  providerSearchText,
  searchPipeline,
  searchTypes,
  suggestedNext,
  toneClass,
  typeOf,
  watchersOf,
  wordsMatch,
} from './index';
import { account, node, registry, type, workflow } from './test-catalog';
import type { McpServer, NodeType, Registry } from './types';

const get = (id: string) => typeOf(registry, id) as NodeType;

describe('typeOf', () => {
  it('finds a type, and nothing without a catalog or for an unknown id', () => {
    expect(typeOf(registry, 'logic.if')?.name).toBe('If');
    expect(typeOf(registry, 'no.such')).toBeUndefined();
    expect(typeOf(null, 'logic.if')).toBeUndefined();
  });
});

describe('displayName', () => {
  it.each([
    ['a provider shows its name', 'google.provider', 'Google'],
    ['a service shows its name', 'google.gmail', 'Gmail'],
    ['a group shows its name', 'core.group', 'Group'],
    ['a category without a provider type keeps names', 'local.notify.desktop', 'Show a notification'],
    ['a Gmail trigger that already says Gmail keeps its name', 'gmail.trigger.new', 'New email in Gmail'],
    ['several services: qualified by the linked service', 'gmail.action.send', 'Send email (Gmail)'],
    ['qualifier contained case-blind', 'mail.trigger.new', 'New email'],
    ['one service: qualified by the category label', 'slack.action.post', 'Post a message (Slack)'],
  ])('%s', (_, id, want) => {
    expect(displayName(registry, get(id))).toBe(want);
  });

  it('keeps a name that ends with ")"', () => {
    const t = type({ typeId: 'gmail.x', kind: 'action', category: 'google', name: 'Label (beta)', linksFrom: 'google.gmail' });
    expect(displayName({ ...registry, types: [...registry.types, t] }, t)).toBe('Label (beta)');
  });

  it('keeps a name that holds a provider type’s name', () => {
    const t = type({ typeId: 'google.x', kind: 'action', category: 'google', name: 'Ask google' });
    expect(displayName({ ...registry, types: [...registry.types, t] }, t)).toBe('Ask google');
  });
});

describe('wordsMatch', () => {
  it.each([
    ['Send mail now', 'send MAIL', true],
    ['Send mail now', '  mail   send ', true],
    ['Send mail now', 'send post', false],
    ['anything', '', true],
  ])('%j ~ %j', (text, query, want) => {
    expect(wordsMatch(text, query)).toBe(want);
  });
});

describe('searchTypes', () => {
  const mini: Registry = {
    categories: [{ id: 'c', label: 'Cat', coming: null, note: null }],
    types: [
      type({ typeId: 'a', kind: 'action', category: 'c', name: 'Notify', description: 'Can send mail to you' }),
      type({ typeId: 'b', kind: 'action', category: 'c', name: 'Deliver: send and mail', description: '' }),
      type({ typeId: 'c', kind: 'action', category: 'c', name: 'Send mail to a list', description: '' }),
      type({ typeId: 'h', kind: 'action', category: 'c', name: 'Send mail hidden', hidden: true }),
      type({ typeId: 'k', kind: 'action', category: 'other', name: 'Other', keywords: ['send', 'mail'] }),
    ],
  };

  it('ranks a name that begins with the query before names that hold the words, before descriptions', () => {
    expect(searchTypes(mini, 'send mail').map((t) => t.typeId)).toEqual(['c', 'b', 'a', 'k']);
  });

  it('ranks a word found whole (a keyword) before one found only inside a longer word', () => {
    const web: Registry = {
      categories: [],
      types: [
        type({ typeId: 'outlook', kind: 'trigger', name: 'New email (Outlook)', description: 'Outlook is checked on a timer; only changes are fetched.' }),
        type({ typeId: 'http', kind: 'action', name: 'HTTP request', description: 'Calls a web address.', keywords: ['api', 'fetch'] }),
        type({ typeId: 'fetcher', kind: 'action', name: 'Fetcher', description: '' }),
      ],
    };
    expect(searchTypes(web, 'fetch').map((t) => t.typeId)).toEqual(['fetcher', 'http', 'outlook']);
    expect(searchTypes(web, 'fetch api').map((t) => t.typeId)).toEqual(['http']);
  });

  it('gives every visible candidate in catalog order without words, and filters by category', () => {
    expect(searchTypes(mini, '   ').map((t) => t.typeId)).toEqual(['a', 'b', 'c', 'k']);
    expect(searchTypes(mini, 'send mail', 'c').map((t) => t.typeId)).toEqual(['c', 'b', 'a']);
  });

  it('matches the category label and keywords', () => {
    expect(searchTypes(mini, 'cat notify').map((t) => t.typeId)).toEqual(['a']);
    expect(searchTypes(registry, 'copy').map((t) => t.typeId)).toEqual(['local.clipboard.changed']);
  });

  it('gives nothing without a catalog', () => {
    expect(searchTypes(null, 'x')).toEqual([]);
  });
});

describe('searchPipeline', () => {
  const wf = workflow([
    node('n1', 'local.notify.desktop', 0, 0, { config: { title: 'Backup done' } }),
    node('n2', 'local.notify.desktop', 0, 0, { config: { title: 'Something else' } }),
    node('n3', 'web.http.request', 0, 0, { config: { method: 'POST', url: 'https://example.com/hook' } }),
    node('n4', 'unknown.type', 0, 0, { config: { title: 'Orphan backup' } }),
  ]);

  it.each([
    ['an empty query', '  ', { name: false, steps: [] }],
    ['the pipeline name', 'test', { name: true, steps: [] }],
    ['a step’s text setting, labels listed once', 'notification', { name: false, steps: ['Show a notification'] }],
    ['a summary with an enum label', 'post example', { name: false, steps: ['HTTP request'] }],
    ['a step of an unknown type by its title', 'orphan', { name: false, steps: ['Orphan backup'] }],
    ['several steps', 'backup', { name: false, steps: ['Show a notification', 'Orphan backup'] }],
    ['nothing', 'zebra', null],
  ])('%s', (_, query, want) => {
    expect(searchPipeline(registry, wf, query)).toEqual(want);
  });
});

describe('providerSearchText', () => {
  it('holds the provider, its presets, categories, groups, types and accounts', () => {
    const text = providerSearchText(
      registry,
      { id: 'google', name: 'Google', mail: [{ name: 'iCloud Mail' }] },
      [account({ id: 'a1', provider: 'google', displayName: 'Ann Lee', email: 'ann@example.com' }), account({ id: 'x', provider: 'slack', displayName: 'Zed' })],
    );
    for (const part of ['google', 'icloud mail', 'gmail', 'google docs', 'new email in gmail', 'ann lee', 'ann@example.com']) {
      expect(text).toContain(part);
    }
    expect(text).not.toContain('zed');
    expect(text).toBe(text.toLowerCase());
  });
});

describe('paletteGroup', () => {
  it.each([
    ['google', 'drive.trigger.comment_docs', 'docs'],
    ['google', 'drive.trigger.comment_sheets', 'sheets'],
    ['google', 'drive.trigger.new_file', 'drive'],
    ['google', 'google.drive.upload', 'drive'],
    ['google', 'google.provider', 'account'],
    ['google', 'google.providers', undefined],
    ['google', 'gmail.trigger.new', 'gmail'],
    ['microsoft', 'outlook.calendar.new', 'calendar'],
    ['microsoft', 'outlook.trigger.mail', 'outlook'],
    ['monitoring', 'google.cloud.alerts', 'gcloud'],
    ['containers', 'ecs.deploy', 'deploys'],
    ['local', 'local.clipboard.changed', 'clipboard'],
    ['local', 'local.connections.new', 'activity'],
    ['mail', 'fastmail.send', 'fastmail'],
    ['logic', 'logic.if', undefined],
  ])('%s / %s → %s', (category, typeId, want) => {
    expect(paletteGroup({ typeId, category })?.id).toBe(want);
  });

  it('gives the group’s label and icon; the clipboard group has no icon', () => {
    expect(paletteGroup({ typeId: 'docs.x', category: 'google' })).toEqual({ id: 'docs', label: 'Google Docs', icon: 'doc' });
    expect(paletteGroup({ typeId: 'local.clipboard.x', category: 'local' })?.icon).toBeNull();
  });
});

describe('paletteSection', () => {
  it.each([
    ['trigger', 'starts'],
    ['provider', 'setup'],
    ['account', 'setup'],
    ['service', 'setup'],
    ['action', 'steps'],
    ['logic', 'steps'],
  ] as const)('%s → %s', (kind, want) => {
    expect(paletteSection({ kind })).toBe(want);
  });
});

describe('suggestedNext', () => {
  it('lists the named types in order without hidden or unknown ones', () => {
    const t = type({ typeId: 'x', kind: 'action', suggestNext: ['logic.if', 'core.group', 'nope', 'ai.summarize'] });
    expect(suggestedNext(registry, t).map((s) => s.typeId)).toEqual(['logic.if', 'ai.summarize']);
  });
});

describe('new nodes', () => {
  it('newId gives distinct UUIDs', () => {
    const a = newId();
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(newId()).not.toBe(a);
  });

  it('newNode deep-copies the defaults', () => {
    const t = type({ typeId: 'x', kind: 'action', defaultConfig: { list: [1], nested: { a: 1 } } });
    const n = newNode(t, { x: 5, y: 6 });
    expect(n).toMatchObject({ kind: 'action', typeId: 'x', position: { x: 5, y: 6 }, config: { list: [1], nested: { a: 1 } } });
    (n.config.list as number[]).push(2);
    expect(t.defaultConfig.list).toEqual([1]);
  });

  it('addNode appends the node and keeps groups first', () => {
    const wf = workflow([node('a', 'logic.if')]);
    const { workflow: next, node: added } = addNode(wf, get('core.group'), { x: 0, y: 0 });
    expect(next.nodes.map((n) => n.id)).toEqual([added.id, 'a']);
    expect(wf.nodes).toHaveLength(1);
  });
});

describe('kindsFit and kindLabel', () => {
  it.each([
    ['account', 'any', false],
    ['any', 'account', false],
    ['account', 'account', true],
    ['text', 'any', true],
    ['any', 'email', true],
    ['text', 'text', true],
    ['text', 'email', false],
  ])('%s into %s: %s', (a, b, want) => {
    expect(kindsFit(a, b)).toBe(want);
  });

  it.each([
    ['any', 'anything'],
    ['json', 'data'],
    ['calendarEvent', 'calendar event'],
    ['logEntry', 'log entry'],
    ['image', 'container image'],
    ['email', 'email'],
  ])('%s reads %s', (kind, want) => {
    expect(kindLabel(kind)).toBe(want);
  });
});

describe('toneClass', () => {
  it.each([
    ['slack.messages', 'service', ' tone-message'],
    ['google.gmail', 'service', ' tone-message'],
    ['custom.script', 'action', ' tone-ai'],
    ['local.notify.speak', 'action', ' tone-message'],
    ['gmail.action.send', 'action', ' tone-message'],
    ['local.file.write', 'action', ''],
    ['slack.trigger.message', 'trigger', ''],
    ['ai.summarize', 'ai', ''],
  ] as const)('%s (%s)', (typeId, kind, want) => {
    expect(toneClass({ typeId, kind })).toBe(want);
  });

  it('has no tone without a type', () => {
    expect(toneClass(undefined)).toBe('');
  });
});

describe('MCP tools', () => {
  const servers: McpServer[] = [
    {
      id: 's1',
      name: 'Files',
      trusted: true,
      tools: [
        { name: 'read', title: 'Read a file', description: 'x'.repeat(400), hash: 'h1' },
        { name: 'list', title: null, description: '', hash: 'h2' },
      ],
    },
    { id: 's2', name: 'Untrusted', trusted: false, tools: [{ name: 't', hash: 'h3' }] },
  ];

  it('makes one entry per tool of trusted servers', () => {
    const types = mcpToolTypes(registry, servers);
    expect(types.map((t) => t.name)).toEqual(['Read a file (Files)', 'list (Files)']);
    expect(types[0]?.description).toHaveLength(300);
    expect(types[1]?.description).toBe('Runs a tool.');
    expect(types[0]?.keywords).toEqual(['mcp', 'Files', 'read']);
    expect(types[0]?.defaultConfig).toEqual({
      retries: 0,
      server: 's1',
      serverName: 'Files',
      tool: 'read',
      toolHash: 'h1',
      arguments: {},
    });
    expect(types[0]?.typeId).toBe('mcp.tool');
  });

  it('makes none without the MCP tool type', () => {
    expect(mcpToolTypes({ categories: [], types: [] }, servers)).toEqual([]);
  });

  it('finds the server and tool a step names', () => {
    expect(mcpToolOf(servers, { server: 's1', tool: 'list' }).tool?.hash).toBe('h2');
    expect(mcpToolOf(servers, { server: 'gone', tool: 'list' })).toEqual({ server: undefined, tool: undefined });
  });
});

describe('watchersOf', () => {
  it('finds the pipelines watching an app, one entry per pipeline', () => {
    const watched = [
      { app: 'firefox', pipelineId: 'p1', pipelineName: 'One' },
      { app: 'fire', pipelineId: 'p1', pipelineName: 'One' },
      { app: 'firefox', pipelineId: 'p2', pipelineName: 'Two' },
      { app: 'code', pipelineId: 'p3', pipelineName: 'Three' },
    ];
    expect(watchersOf(watched, 'Mozilla Firefox').map((w) => w.pipelineId)).toEqual(['p1', 'p2']);
  });
});

describe('pollCost', () => {
  it.each([
    ['minutes 0 counts 1440 checks', { perCheck: 2, perFile: false, freePerDay: 2880 }, 0, 1, { checksPerDay: 1440, perDay: 2880, percentOfFree: 100 }],
    ['per file multiplies', { perCheck: 1, perFile: true, freePerDay: 144 }, 60, 3, { checksPerDay: 24, perDay: 72, percentOfFree: 50 }],
    ['per file with 0 files counts 1', { perCheck: 1, perFile: true, freePerDay: 24 }, 60, 0, { checksPerDay: 24, perDay: 24, percentOfFree: 100 }],
    ['no free allowance', { perCheck: 1, perFile: false, freePerDay: 0 }, 15, 1, { checksPerDay: 96, perDay: 96, percentOfFree: null }],
  ])('%s', (_, cost, minutes, files, want) => {
    expect(pollCost(cost, minutes, files)).toEqual(want);
  });
});

describe('small helpers', () => {
  it.each([
    [{ method: 'get', url: 'https://x' }, {}, true],
    [{ url: 'https://x' }, { method: 'GET' }, true],
    [{ method: 'POST', url: 'https://x' }, { method: 'GET' }, false],
    [{ method: 'GET', url: '   ' }, {}, false],
  ])('isHttpGet(%j, %j) = %s', (config, defaults, want) => {
    expect(isHttpGet(config, defaults)).toBe(want);
  });

  it('fieldsBrief and beforeAt', () => {
    expect(fieldsBrief([{ name: 'a', kind: 'text', about: '', example: '', mayBeEmpty: false } as never])).toEqual([{ name: 'a', kind: 'text' }]);
    expect(beforeAt('ann@example.com')).toBe('ann');
    expect(beforeAt('no at sign')).toBe('no at sign');
  });
});
