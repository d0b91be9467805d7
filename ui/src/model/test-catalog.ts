// A small catalog in the shape `pipelines_registry` answers, with the chains the model works
// with: Google (two services), Slack (one service), email accounts (no service), local steps.
// Used by the model's and the canvas's suites.

import type { Account, Edge, NodeType, Port, Registry, Workflow, WorkflowNode } from './types';

export const gmailModify = 'https://www.googleapis.com/auth/gmail.modify';
export const gmailSend = 'https://www.googleapis.com/auth/gmail.send';

const port = (id: string, label: string, dataType: Port['dataType']): Port => ({ id, label, dataType });

export function type(partial: Partial<NodeType> & Pick<NodeType, 'typeId' | 'kind'>): NodeType {
  return {
    name: partial.typeId,
    description: '',
    category: 'local',
    icon: 'dot',
    inputs: [],
    outputs: [],
    configSchema: { type: 'object', properties: {} },
    defaultConfig: {},
    suggestNext: [],
    summary: '',
    keywords: [],
    provider: null,
    hidden: false,
    mergesInputs: false,
    scopes: [],
    maybeScopes: [],
    portLabelKeys: [],
    pollCost: null,
    restricted: [],
    sendsOut: false,
    linksFrom: null,
    cost: null,
    testable: 'live',
    privateByDefault: false,
    runsAgain: false,
    standsAlone: false,
    outputFields: [],
    ownFields: [],
    passesOn: false,
    needsOwnClient: false,
    emailVersion: null,
    moreFields: null,
    ...partial,
  };
}

const inAny = port('in', 'Input', 'any');
const outAny = port('out', 'Output', 'any');
const acctIn = port('in', 'Account', 'account');
const acctOut = port('out', 'Account', 'account');
const via = port('via', 'Sends as', 'account');

export const registry: Registry = {
  categories: [
    { id: 'local', label: 'This computer', coming: null, note: null },
    { id: 'logic', label: 'Logic', coming: null, note: null },
    { id: 'ai', label: 'Local AI', coming: null, note: null },
    { id: 'google', label: 'Google', coming: null, note: null },
    { id: 'slack', label: 'Slack', coming: null, note: null },
    { id: 'mail', label: 'Email', coming: null, note: null },
    { id: 'websites', label: 'Websites', coming: null, note: null },
    { id: 'canvas', label: 'Canvas', coming: null, note: null },
  ],
  types: [
    type({ typeId: 'core.group', kind: 'group', name: 'Group', category: 'canvas', hidden: true }),
    type({ typeId: 'core.note', kind: 'note', name: 'Note', category: 'canvas' }),
    type({
      typeId: 'local.clipboard.changed',
      kind: 'trigger',
      name: 'When you copy text',
      description: 'Starts when the clipboard changes.',
      outputs: [port('out', 'Copied text', 'text')],
      restricted: [{ mark: 'clipboard' }],
      keywords: ['clipboard', 'copy'],
    }),
    type({
      typeId: 'local.clipboard.watch',
      kind: 'trigger',
      name: 'Clipboard with a filter',
      outputs: [port('out', 'Copied text', 'text')],
      restricted: [{ mark: 'clipboard', unlessSetting: ['skipSecrets', 'yes'] }],
    }),
    type({
      typeId: 'local.schedule.every',
      kind: 'trigger',
      name: 'Every few minutes',
      description: 'Starts on a schedule.',
      outputs: [port('out', 'Time', 'event')],
      summary: 'Every {minutes} minutes',
      configSchema: { type: 'object', properties: { minutes: { type: 'integer', title: 'Minutes' } } },
      defaultConfig: { minutes: 5 },
    }),
    type({
      typeId: 'local.file.written',
      kind: 'trigger',
      name: 'When a file changes',
      outputs: [port('out', 'File', 'file')],
      summary: 'Watches {files}',
    }),
    type({
      typeId: 'logic.if',
      kind: 'logic',
      category: 'logic',
      name: 'If',
      description: 'Checks a field.',
      inputs: [inAny],
      outputs: [port('yes', 'Yes', 'any'), port('no', 'No', 'any')],
    }),
    type({
      typeId: 'ai.classify',
      kind: 'ai',
      category: 'ai',
      name: 'Sort by topic',
      inputs: [inAny],
      outputs: [port('route1', 'Route 1', 'any'), port('route2', 'Route 2', 'any'), port('other', 'Other', 'any')],
      portLabelKeys: [
        ['route1', 'kind1'],
        ['route2', 'kind2'],
      ],
    }),
    type({
      typeId: 'ai.summarize',
      kind: 'ai',
      category: 'ai',
      name: 'Summarize',
      description: 'Sends mail to nobody; writes a summary.',
      inputs: [inAny],
      outputs: [outAny],
    }),
    type({
      typeId: 'local.notify.desktop',
      kind: 'action',
      name: 'Show a notification',
      description: 'Shows a desktop notification.',
      inputs: [inAny],
      outputs: [outAny],
      summary: 'Shows “{title}”',
    }),
    type({ typeId: 'local.notify.feed', kind: 'action', name: 'Show in a feed window', inputs: [inAny], outputs: [outAny] }),
    type({
      typeId: 'web.http.request',
      kind: 'action',
      category: 'websites',
      name: 'HTTP request',
      inputs: [inAny],
      outputs: [port('out', 'Response', 'json')],
      sendsOut: true,
      configSchema: {
        type: 'object',
        properties: {
          method: { type: 'string', enum: ['GET', 'POST'], enumLabels: ['Get', 'Post'] },
          url: { type: 'string' },
        },
      },
      defaultConfig: { method: 'GET', url: '' },
      summary: '{method} {url}',
    }),
    type({
      typeId: 'mcp.tool',
      kind: 'action',
      name: 'MCP tool',
      description: 'Runs a tool.',
      keywords: ['mcp'],
      inputs: [inAny],
      outputs: [outAny],
      defaultConfig: { retries: 0 },
    }),
    // Google: provider → account → Gmail or Calendar service → steps.
    type({
      typeId: 'google.provider',
      kind: 'provider',
      category: 'google',
      provider: 'google',
      name: 'Google',
      outputs: [acctOut],
    }),
    type({
      typeId: 'google.account',
      kind: 'account',
      category: 'google',
      provider: 'google',
      name: 'Google account',
      inputs: [acctIn],
      outputs: [acctOut],
    }),
    type({
      typeId: 'google.gmail',
      kind: 'service',
      category: 'google',
      provider: 'google',
      name: 'Gmail',
      inputs: [acctIn],
      outputs: [acctOut],
      suggestNext: ['gmail.trigger.new', 'gmail.action.send'],
    }),
    type({
      typeId: 'google.calendar',
      kind: 'service',
      category: 'google',
      provider: 'google',
      name: 'Google Calendar',
      inputs: [acctIn],
      outputs: [acctOut],
      suggestNext: ['calendar.trigger.soon'],
    }),
    type({
      typeId: 'gmail.trigger.new',
      kind: 'trigger',
      category: 'google',
      provider: 'google',
      name: 'New email in Gmail',
      inputs: [via],
      outputs: [port('out', 'Email', 'email')],
      linksFrom: 'google.gmail',
      scopes: [gmailModify],
      needsOwnClient: true,
      emailVersion: 'mail.trigger.new',
      configSchema: {
        type: 'object',
        properties: {
          query: { type: 'string', title: 'Search' },
          labelOnly: { type: 'boolean' },
        },
      },
      defaultConfig: { query: '', labelOnly: false },
    }),
    type({
      typeId: 'gmail.action.send',
      kind: 'action',
      category: 'google',
      provider: 'google',
      name: 'Send email',
      inputs: [port('in', 'Input', 'any'), via],
      outputs: [outAny],
      linksFrom: 'google.gmail',
      scopes: [gmailSend],
      sendsOut: true,
      emailVersion: 'mail.action.send',
      configSchema: {
        type: 'object',
        properties: {
          to: { type: 'string', title: 'To' },
          sendTo: { type: 'string', enum: ['addresses', 'list'] },
        },
      },
      defaultConfig: { to: '', sendTo: 'addresses' },
    }),
    type({
      typeId: 'calendar.trigger.soon',
      kind: 'trigger',
      category: 'google',
      provider: 'google',
      name: 'Event starting soon',
      inputs: [via],
      outputs: [port('out', 'Event', 'calendarEvent')],
      linksFrom: 'google.calendar',
    }),
    type({
      typeId: 'drive.trigger.comment_docs',
      kind: 'trigger',
      category: 'google',
      provider: 'google',
      name: 'New comment in a Google Doc',
      hidden: true,
    }),
    // Slack: provider → account → messages service → steps.
    type({ typeId: 'slack.provider', kind: 'provider', category: 'slack', provider: 'slack', name: 'Slack', outputs: [acctOut] }),
    type({
      typeId: 'slack.account',
      kind: 'account',
      category: 'slack',
      provider: 'slack',
      name: 'Slack workspace',
      inputs: [acctIn],
      outputs: [acctOut],
    }),
    type({
      typeId: 'slack.messages',
      kind: 'service',
      category: 'slack',
      provider: 'slack',
      name: 'Slack messages',
      inputs: [acctIn],
      outputs: [acctOut],
      suggestNext: ['slack.action.post', 'slack.trigger.message'],
    }),
    type({
      typeId: 'slack.trigger.message',
      kind: 'trigger',
      category: 'slack',
      provider: 'slack',
      name: 'New message',
      inputs: [via],
      outputs: [port('out', 'Message', 'message')],
      linksFrom: 'slack.messages',
    }),
    type({
      typeId: 'slack.action.post',
      kind: 'action',
      category: 'slack',
      provider: 'slack',
      name: 'Post a message',
      description: 'Posts to a channel.',
      inputs: [port('in', 'Input', 'any'), via],
      outputs: [outAny],
      linksFrom: 'slack.messages',
      sendsOut: true,
      suggestNext: ['local.notify.desktop'],
    }),
    type({
      typeId: 'slack.action.react',
      kind: 'action',
      category: 'slack',
      provider: 'slack',
      name: 'Add a reaction',
      inputs: [port('in', 'Input', 'any'), port('account', 'Slack', 'account')],
      outputs: [outAny],
    }),
    // Email accounts: provider → account → steps (no service).
    type({ typeId: 'mail.provider', kind: 'provider', category: 'mail', provider: 'mail', name: 'Email account provider', outputs: [acctOut] }),
    type({
      typeId: 'mail.account',
      kind: 'account',
      category: 'mail',
      provider: 'mail',
      name: 'Email account',
      inputs: [acctIn],
      outputs: [acctOut],
    }),
    type({
      typeId: 'mail.trigger.new',
      kind: 'trigger',
      category: 'mail',
      provider: 'mail',
      name: 'New email',
      description: 'Starts when an email arrives.',
      inputs: [port('account', 'Email account', 'account')],
      outputs: [port('out', 'Email', 'email')],
      scopes: [],
      configSchema: {
        type: 'object',
        properties: { query: { type: 'string', title: 'Search' }, folder: { type: 'string' } },
      },
      defaultConfig: { query: '', folder: 'INBOX' },
    }),
    type({
      typeId: 'mail.action.send',
      kind: 'action',
      category: 'mail',
      provider: 'mail',
      name: 'Send mail from an account',
      inputs: [port('in', 'Input', 'any'), port('account', 'Email account', 'account')],
      outputs: [outAny],
      sendsOut: true,
      configSchema: { type: 'object', properties: { to: { type: 'string', title: 'To' } } },
      defaultConfig: { to: '' },
    }),
  ],
};

export function node(id: string, typeId: string, x = 0, y = 0, extra: Partial<WorkflowNode> = {}): WorkflowNode {
  const t = registry.types.find((tt) => tt.typeId === typeId);
  return { id, kind: t?.kind ?? 'action', typeId, position: { x, y }, config: {}, ...extra };
}

let edgeCount = 0;
export function edge(fromNode: string, fromPort: string, toNode: string, toPort: string): Edge {
  return { id: `e${++edgeCount}`, fromNode, fromPort, toNode, toPort };
}

export function workflow(nodes: WorkflowNode[], edges: Edge[] = []): Workflow {
  return { id: 'wf1', name: 'Test pipeline', enabled: false, nodes, edges, createdAt: 1, updatedAt: 1 };
}

export function account(partial: Partial<Account> & Pick<Account, 'id' | 'provider'>): Account {
  return {
    displayName: partial.email ?? `${partial.id}@example.com`,
    email: `${partial.id}@example.com`,
    avatarUrl: null,
    scopes: [],
    status: 'connected',
    statusMessage: null,
    ownClient: false,
    addressKey: '',
    earlierClient: false,
    signInExpiresAt: null,
    picksSinceSignIn: 0,
    createdAt: 1,
    updatedAt: 1,
    ...partial,
  };
}
