import { describe, expect, it } from 'vitest';
import {
  acceptsFrom,
  accountChoices,
  accountFromFlow,
  accountInput,
  addAccountChain,
  addAccountStep,
  addFollower,
  checkOnSourceField,
  addSource,
  addStepsAt,
  autoWire,
  bestExisting,
  canFeed,
  chosenPortName,
  chainFits,
  checkEdge,
  connect,
  ensureProvider,
  firstFit,
  followSuggestions,
  freeSpotInColumn,
  handleIds,
  linkThroughAccount,
  migrateSettings,
  nearestSources,
  outputLabel,
  removeSteps,
  restrictedFlows,
  routeKeys,
  serviceFor,
  shownOutputs,
  sourceTypeFor,
  toEmailVersion,
  typeOf,
  viaAccount,
} from './index';
import { account, edge, gmailModify, node, registry, type, workflow } from './test-catalog';
import type { Edge, Graph, NodeType, Port, Registry, WorkflowNode } from './types';

const get = (id: string) => typeOf(registry, id) as NodeType;
const byId = (g: Graph, id: string) => g.nodes.find((n) => n.id === id) as WorkflowNode;
const ofType = (g: Graph, typeId: string) => g.nodes.filter((n) => n.typeId === typeId);
const links = (g: Graph) =>
  g.edges.map((e) => `${byId(g, e.fromNode).typeId}.${e.fromPort}>${byId(g, e.toNode).typeId}.${e.toPort}`).sort();

// A catalog with a few more shapes than the shared one.
const extra: Registry = {
  ...registry,
  types: [
    ...registry.types,
    type({
      typeId: 'local.via.nothing',
      kind: 'action',
      name: 'Takes an account it can’t use',
      inputs: [{ id: 'via', label: 'Sends as', dataType: 'account' }],
    }),
    type({
      typeId: 'local.logs.tail',
      kind: 'trigger',
      name: 'Server log lines',
      outputs: [{ id: 'out', label: 'Line', dataType: 'logEntry' }],
      restricted: [{ mark: 'serverLogs' }],
    }),
    type({
      typeId: 'google.contacts.find',
      kind: 'action',
      category: 'google',
      provider: 'google',
      name: 'Find a contact',
      inputs: [
        { id: 'in', label: 'Input', dataType: 'any' },
        { id: 'via', label: 'Sends as', dataType: 'account' },
      ],
      outputs: [{ id: 'out', label: 'Contact', dataType: 'json' }],
      linksFrom: 'google.account',
    }),
  ],
};

describe('checkEdge', () => {
  const wf = workflow(
    [
      node('clip', 'local.clipboard.changed', 0, 0),
      node('watch', 'local.clipboard.watch', 0, 100),
      node('watchOff', 'local.clipboard.watch', 0, 200, { config: { skipSecrets: 'yes' } }),
      node('logs', 'local.logs.tail'),
      node('if', 'logic.if'),
      node('http', 'web.http.request'),
      node('gacc', 'google.account'),
      node('gmail', 'google.gmail'),
      node('read', 'gmail.trigger.new'),
      node('react', 'slack.action.react'),
      node('nothing', 'local.via.nothing'),
      node('notify', 'local.notify.desktop'),
    ],
    [edge('if', 'yes', 'http', 'in'), edge('gacc', 'out', 'gmail', 'in')],
  );
  const e = (from: string, fromPort: string, to: string, toPort: string): Edge => ({ id: 'new', fromNode: from, fromPort, toNode: to, toPort });

  it.each([
    ['the same step at both ends', e('if', 'yes', 'if', 'in'), "A node can't feed itself."],
    ['a missing step', e('gone', 'out', 'if', 'in'), 'Missing node.'],
    ['a missing output', e('clip', 'nope', 'if', 'in'), 'Missing port.'],
    ['a missing input', e('clip', 'out', 'if', 'nope'), 'Missing port.'],
    ['"via" from the linked type', e('gmail', 'out', 'read', 'via'), null],
    ['"via" from another type', e('gacc', 'out', 'read', 'via'), '“New email in Gmail” sends as an account through “Gmail”.'],
    ['"via" into a type that links from nothing', e('gacc', 'out', 'nothing', 'via'), "This step doesn't work as an account."],
    ['kinds that do not fit', e('clip', 'out', 'react', 'account'), "Copied text (text) can't feed Slack (account)."],
    ['a Gmail account into a Slack step’s account input', e('gacc', 'out', 'react', 'account'), "“Add a reaction” doesn't hang from “Google account”."],
    ['the same edge twice', e('if', 'yes', 'http', 'in'), 'Already connected.'],
    [
      'clipboard straight into a sending step',
      e('clip', 'out', 'http', 'in'),
      "HTTP request can't get what you copy from When you copy text: copied text can hold passwords and private text.",
    ],
    [
      'clipboard into a sending step through another step',
      e('clip', 'out', 'if', 'in'),
      "HTTP request can't get what you copy from When you copy text: copied text can hold passwords and private text.",
    ],
    [
      'a clipboard step whose lifting setting is not set',
      e('watch', 'out', 'if', 'in'),
      "HTTP request can't get what you copy from Clipboard with a filter: copied text can hold passwords and private text.",
    ],
    ['a clipboard step whose lifting setting is set', e('watchOff', 'out', 'if', 'in'), null],
    ['server logs only warn on the canvas', e('logs', 'out', 'if', 'in'), null],
    ['restricted data into a step that sends nothing', e('clip', 'out', 'notify', 'in'), null],
  ])('%s', (_, proposed, want) => {
    expect(checkEdge(extra, wf, proposed)).toBe(want);
  });

  it('never adds the edge it checks', () => {
    checkEdge(extra, wf, e('clip', 'out', 'http', 'in'));
    expect(wf.edges).toHaveLength(2);
  });

  it('names a step without a name "A step"', () => {
    const reg: Registry = {
      ...registry,
      types: [...registry.types, type({ typeId: 'anon.send', kind: 'action', name: '', sendsOut: true, inputs: [{ id: 'in', label: 'In', dataType: 'any' }] })],
    };
    const g = workflow([node('x', 'local.clipboard.changed'), node('y', 'anon.send')]);
    expect(checkEdge(reg, g, e('x', 'out', 'y', 'in'))).toBe(
      "A step can't get what you copy from When you copy text: copied text can hold passwords and private text.",
    );
  });
});

describe('restrictedFlows', () => {
  it('lists senders in node order and their upstream steps by id, with the applying marks', () => {
    const wf = workflow(
      [
        node('s2', 'web.http.request'),
        node('z', 'local.clipboard.changed'),
        node('a', 'local.clipboard.watch', 0, 0, { config: { skipSecrets: 'no' } }),
        node('b', 'local.clipboard.watch', 0, 0, { config: { skipSecrets: 'yes' } }),
        node('s1', 'web.http.request'),
      ],
      [edge('z', 'out', 's1', 'in'), edge('a', 'out', 's1', 'in'), edge('b', 'out', 's1', 'in'), edge('s1', 'out', 's2', 'in')],
    );
    expect(restrictedFlows(registry, wf)).toEqual([
      { sender: 's2', source: 'a', mark: 'clipboard' },
      { sender: 's2', source: 'z', mark: 'clipboard' },
      { sender: 's1', source: 'a', mark: 'clipboard' },
      { sender: 's1', source: 'z', mark: 'clipboard' },
    ]);
  });
});

describe('chainFits', () => {
  it.each([
    ['provider → account', 'google.provider', 'google.account', true],
    ['provider → service', 'google.provider', 'google.gmail', false],
    ['account → service where the provider has services', 'google.account', 'google.gmail', true],
    ['account → step where the provider has services', 'google.account', 'gmail.action.send', false],
    ['account → step where the provider has none', 'mail.account', 'mail.action.send', true],
    ['account → account', 'mail.account', 'mail.account', false],
    ['service → the step it suggests', 'google.gmail', 'gmail.action.send', true],
    ['service → a step another service suggests', 'google.calendar', 'gmail.action.send', false],
    ['service → a step no service suggests', 'slack.messages', 'slack.action.react', true],
    ['service → service', 'google.gmail', 'google.calendar', false],
    ['another provider', 'slack.messages', 'gmail.action.send', false],
    ['a plain step of the same provider', 'gmail.trigger.new', 'gmail.action.send', true],
  ])('%s: %s', (_, from, to, want) => {
    expect(chainFits(registry, get(from), get(to))).toBe(want);
  });
});

describe('freeSpotInColumn', () => {
  const wf = workflow([
    node('a', 'logic.if', 0, 0),
    node('b', 'logic.if', 50, 130),
    node('far', 'logic.if', 130, 240),
    node('g', 'core.group', 0, 240),
    node('child', 'logic.if', 0, 360, { parent: 'g' }),
  ]);

  it.each([
    ['moves down past close steps', 0, 0, null, { x: 0, y: 240 }],
    ['a free spot stays', 0, 500, null, { x: 0, y: 500 }],
    ['counts only the group’s own steps', 0, 360, 'g', { x: 0, y: 480 }],
    ['a group’s steps do not count at the top level', 0, 360, null, { x: 0, y: 360 }],
  ])('%s', (_, x, y, parent, want) => {
    expect(freeSpotInColumn(wf, x, y, parent)).toEqual(want);
  });
});

describe('handleIds', () => {
  const wf = workflow([node('p', 'google.provider'), node('a', 'google.account'), node('s', 'google.gmail'), node('t', 'gmail.trigger.new')]);
  const rects: Record<string, { x: number; y: number; width: number; height: number }> = {
    p: { x: 0, y: 0, width: 200, height: 100 },
    a: { x: 400, y: 0, width: 200, height: 100 },
    t: { x: 0, y: 300, width: 200, height: 100 },
    s: { x: -400, y: -300, width: 200, height: 100 },
  };
  const of = (id: string) => rects[id];

  it.each([
    ['to a target’s left middle', edge('p', 'out', 'a', 'in'), { source: 'out@4', target: 'in' }],
    ['a "via" edge aims at the top centre', edge('p', 'out', 't', 'via'), { source: 'out@7', target: 'via' }],
    ['up and left: the upper left exit', edge('p', 'out', 's', 'in'), { source: 'out@9', target: 'in' }],
    ['an edge from another step keeps its ports', edge('a', 'out', 's', 'in'), { source: 'out', target: 'in' }],
  ])('%s', (_, e, want) => {
    expect(handleIds(wf, e, of)).toEqual(want);
  });
});

describe('viaAccount', () => {
  const wf = workflow(
    [node('acc', 'google.account'), node('svc', 'google.gmail'), node('rd', 'gmail.trigger.new'), node('c', 'google.contacts.find'), node('x', 'gmail.action.send')],
    [edge('acc', 'out', 'svc', 'in'), edge('svc', 'out', 'rd', 'via'), edge('acc', 'out', 'c', 'via')],
  );
  it.each([
    ['through a service', 'rd', 'acc'],
    ['straight from the account', 'c', 'acc'],
    ['without a "via" edge', 'x', undefined],
  ])('%s', (_, id, want) => {
    expect(viaAccount(wf, byId(wf, id))?.id).toBe(want);
  });
});

describe('account chains', () => {
  it('linkThroughAccount makes the service under the account and drops the step’s own account', () => {
    const wf = workflow(
      [node('acc', 'google.account', 0, 0), node('snd', 'gmail.action.send', 300, 300, { accountRef: 'g1' }), node('old', 'google.gmail', 900, 0)],
      [edge('old', 'out', 'snd', 'via')],
    );
    const next = linkThroughAccount(wf, registry, byId(wf, 'snd'), byId(wf, 'acc')) as Graph;
    const svc = ofType(next, 'google.gmail').find((n) => n.id !== 'old') as WorkflowNode;
    expect(svc.position).toEqual({ x: 0, y: 140 });
    expect(links(next)).toEqual(['google.account.out>google.gmail.in', 'google.gmail.out>gmail.action.send.via']);
    expect(next.edges.find((x) => x.toPort === 'via')?.fromNode).toBe(svc.id);
    expect(byId(next, 'snd').accountRef).toBeUndefined();
    // A second step re-uses the service.
    const again = workflow([...next.nodes, node('snd2', 'gmail.action.send', 300, 500)], next.edges);
    const twice = linkThroughAccount(again, registry, byId(again, 'snd2'), byId(again, 'acc')) as Graph;
    expect(ofType(twice, 'google.gmail')).toHaveLength(2);
    expect(twice.edges.filter((x) => x.fromNode === svc.id && x.toPort === 'via')).toHaveLength(2);
  });

  it('linkThroughAccount links straight from an account the type links from; null for a step that links from nothing', () => {
    const wf = workflow([node('acc', 'google.account'), node('c', 'google.contacts.find')]);
    expect(links(linkThroughAccount(wf, extra, byId(wf, 'c'), byId(wf, 'acc')) as Graph)).toEqual(['google.account.out>google.contacts.find.via']);
    const plain = workflow([node('acc', 'google.account'), node('n', 'logic.if')]);
    expect(linkThroughAccount(plain, registry, byId(plain, 'n'), byId(plain, 'acc'))).toBeNull();
  });

  it('addAccountChain builds provider, account and service above the step', () => {
    const wf = workflow([node('snd', 'gmail.action.send', 600, 600)]);
    const chain = addAccountChain(wf, registry, byId(wf, 'snd'), 'g1');
    expect(chain).not.toBeNull();
    const g = chain?.workflow as Graph;
    expect(ofType(g, 'google.provider')[0]?.position).toEqual({ x: 600, y: 180 });
    expect(chain?.accountNode.position).toEqual({ x: 600, y: 320 });
    expect(chain?.accountNode.accountRef).toBe('g1');
    expect(ofType(g, 'google.gmail')[0]?.position).toEqual({ x: 600, y: 460 });
    expect(links(g)).toEqual([
      'google.account.out>google.gmail.in',
      'google.gmail.out>gmail.action.send.via',
      'google.provider.out>google.account.in',
    ]);
  });

  it('addAccountChain re-uses the provider step and moves right past other steps', () => {
    const wf = workflow([node('p', 'google.provider', 0, 0), node('c', 'google.contacts.find', 600, 600), node('busy', 'logic.if', 500, 480)]);
    const chain = addAccountChain(wf, extra, byId(wf, 'c'), null);
    const g = chain?.workflow as Graph;
    expect(ofType(g, 'google.provider')).toHaveLength(1);
    expect(chain?.accountNode.position).toEqual({ x: 900, y: 460 });
    expect(chain?.accountNode.accountRef).toBeUndefined();
    expect(links(g)).toEqual(['google.account.out>google.contacts.find.via', 'google.provider.out>google.account.in']);
  });

  it('addAccountChain with a position puts the service there', () => {
    const wf = workflow([node('snd', 'gmail.action.send', 0, 0)]);
    const chain = addAccountChain(wf, registry, byId(wf, 'snd'), null, { x: 1000, y: 1000 });
    const g = chain?.workflow as Graph;
    expect(ofType(g, 'google.gmail')[0]?.position).toEqual({ x: 1000, y: 1000 });
    expect(chain?.accountNode.position).toEqual({ x: 1000, y: 860 });
    expect(ofType(g, 'google.provider')[0]?.position).toEqual({ x: 1000, y: 720 });
  });

  it('addAccountChain refuses a step that links from nothing', () => {
    const wf = workflow([node('n', 'logic.if')]);
    expect(addAccountChain(wf, registry, byId(wf, 'n'), null)).toBeNull();
  });

  it('accountChoices lists services with their accounts, free account steps, unbound sign-ins and a new one', () => {
    const wf = workflow(
      [
        node('acc1', 'google.account', 0, 0, { accountRef: 'g1' }),
        node('svc', 'google.gmail'),
        node('acc2', 'google.account', 0, 0, { accountRef: 'g2' }),
        node('snd', 'gmail.action.send'),
      ],
      [edge('acc1', 'out', 'svc', 'in')],
    );
    const accounts = [
      account({ id: 'g1', provider: 'google' }),
      account({ id: 'g3', provider: 'google' }),
      account({ id: 'g4', provider: 'google', status: 'needsRelogin' }),
      account({ id: 's1', provider: 'slack' }),
    ];
    const got = accountChoices(wf, registry, byId(wf, 'snd'), accounts);
    expect(got?.serviceType?.typeId).toBe('google.gmail');
    expect(got?.accountType?.typeId).toBe('google.account');
    expect(
      got?.choices.map((c) =>
        c.kind === 'service' ? `service:${c.node.id}:${c.account?.id}` : c.kind === 'account' ? `account:${c.node.id}` : c.kind === 'signedIn' ? `signedIn:${c.account.id}` : 'new',
      ),
    ).toEqual(['service:svc:acc1', 'account:acc2', 'signedIn:g3', 'new']);
    expect(accountChoices(wf, registry, byId(workflow([node('n', 'logic.if')]), 'n'), accounts)).toBeNull();
  });

  it('ensureProvider adds the provider above, or connects the pipeline’s own', () => {
    const lone = workflow([node('acc', 'mail.account', 100, 500)]);
    const withNew = ensureProvider(lone, registry, byId(lone, 'acc'));
    expect(ofType(withNew, 'mail.provider')[0]?.position).toEqual({ x: 100, y: 360 });
    expect(links(withNew)).toEqual(['mail.provider.out>mail.account.in']);
    const both = workflow([node('p', 'mail.provider', 0, 0), node('acc', 'mail.account', 100, 500)]);
    const reused = ensureProvider(both, registry, byId(both, 'acc'));
    expect(reused.nodes).toHaveLength(2);
    expect(links(reused)).toEqual(['mail.provider.out>mail.account.in']);
    expect(ensureProvider(reused, registry, byId(reused, 'acc'))).toBe(reused);
  });

  it('addAccountStep adds a bound account step with its provider', () => {
    const wf = workflow([node('snd', 'mail.action.send', 600, 600)]);
    const got = addAccountStep(wf, registry, byId(wf, 'snd'), 'account', 'm1');
    const g = got?.workflow as Graph;
    expect(got?.node).toMatchObject({ typeId: 'mail.account', accountRef: 'm1', position: { x: 300, y: 460 } });
    expect(links(g)).toEqual(['mail.account.out>mail.action.send.account', 'mail.provider.out>mail.account.in']);
  });
});

describe('adding steps before and after', () => {
  it('firstFit takes outputs in order, then inputs in order', () => {
    expect(firstFit(get('ai.classify'), get('slack.action.react'))).toEqual({ fromPort: 'route1', toPort: 'in' });
    expect(firstFit(get('local.clipboard.changed'), get('google.account'))).toBeNull();
  });

  it('addFollower places the step by the port’s place among the outputs and connects it', () => {
    const wf = workflow([node('c', 'ai.classify', 0, 0)]);
    const { workflow: g, node: added } = addFollower(wf, byId(wf, 'c'), get('ai.classify'), get('local.notify.desktop'), 'route1');
    expect(added.position).toEqual({ x: 300, y: -140 });
    expect(g.edges.map((e) => [e.fromPort, e.toPort])).toEqual([['route1', 'in']]);
    const last = addFollower(wf, byId(wf, 'c'), get('ai.classify'), get('local.notify.desktop'), 'other');
    expect(last.node.position).toEqual({ x: 300, y: 140 });
    const plain = addFollower(wf, byId(wf, 'c'), get('ai.classify'), get('local.notify.desktop'));
    expect(plain.node.position).toEqual({ x: 300, y: 0 });
  });

  describe('a condition added after a step checks a field that step gives', () => {
    const field = (name: string) => ({ name, about: '', example: '', kind: 'text' as const, mayBeEmpty: false });
    const condition = { ...get('logic.if'), defaultConfig: { field: 'name', op: 'ends_with', value: '.pdf', matchCase: false } };
    const source = (...names: string[]) => ({ ...get('local.file.written'), outputFields: names.map(field) });
    it.each([
      ['an HTTP answer without a name', ['status', 'ok', 'body'], { field: 'status', op: 'not_empty', value: '', matchCase: false }],
      ['a file, which has a name', ['name', 'size'], { field: 'name', op: 'ends_with', value: '.pdf', matchCase: false }],
      ['a step that lists no fields', [], { field: 'name', op: 'ends_with', value: '.pdf', matchCase: false }],
    ])('%s', (_what, names, wanted) => {
      const wf = workflow([node('a', 'local.file.written', 0, 0)]);
      expect(addFollower(wf, byId(wf, 'a'), source(...names), condition).node.config).toEqual(wanted);
    });
    it('leaves a trigger field and settings without a condition alone', () => {
      expect(checkOnSourceField({ field: 'trigger.title', op: 'contains', value: 'x' }, source('status'))).toEqual({ field: 'trigger.title', op: 'contains', value: 'x' });
      expect(checkOnSourceField({ title: 'Hi' }, source('status'))).toEqual({ title: 'Hi' });
    });
  });

  it('addFollower joins the source’s group and finds a free spot there', () => {
    const wf = workflow([node('g', 'core.group'), node('a', 'logic.if', 10, 10, { parent: 'g' }), node('b', 'logic.if', 310, 10, { parent: 'g' })]);
    const { node: added } = addFollower(wf, byId(wf, 'a'), get('logic.if'), get('logic.if'), 'yes');
    expect(added.parent).toBe('g');
    // (310, -60) is within reach of b, and so is (310, 60).
    expect(added.position).toEqual({ x: 310, y: 180 });
  });

  it('addSource places a step before a plain input, and before an account input above it', () => {
    const wf = workflow([node('snd', 'mail.action.send', 600, 600), node('crowd', 'logic.if', 300, 460)]);
    const data = addSource(wf, registry, byId(wf, 'snd'), 'in', get('local.clipboard.changed'));
    // The first of two inputs goes half a row up: (300, 530), moved down past the crowd.
    expect(data?.node.position).toEqual({ x: 300, y: 650 });
    const acc = addSource(wf, registry, byId(wf, 'snd'), 'account', get('mail.account'));
    expect(acc?.node.position).toEqual({ x: 300, y: 340 });
    expect(links(acc?.workflow as Graph)).toEqual(['mail.account.out>mail.action.send.account']);
    expect(addSource(wf, registry, byId(wf, 'snd'), 'nope', get('mail.account'))).toBeNull();
    expect(addSource(wf, registry, byId(wf, 'snd'), 'account', get('local.clipboard.changed'))).toBeNull();
  });

  it('connect replaces what fed an account input, and adds to a plain one', () => {
    const wf = workflow(
      [node('a1', 'mail.account'), node('a2', 'mail.account'), node('snd', 'mail.action.send'), node('x', 'local.clipboard.changed')],
      [edge('a1', 'out', 'snd', 'account'), edge('x', 'out', 'snd', 'in')],
    );
    const swapped = connect(wf, registry, 'a2', 'out', 'snd', 'account');
    expect(swapped.edges.filter((e) => e.toPort === 'account').map((e) => e.fromNode)).toEqual(['a2']);
    const more = connect(wf, registry, 'a2', 'out', 'snd', 'in');
    expect(more.edges.filter((e) => e.toPort === 'in')).toHaveLength(2);
  });

  const via = (t: string) => get(t).inputs.find((i) => i.id === 'via') as Port;
  const accountPort = (t: string) => get(t).inputs.find((i) => i.id === 'account') as Port;

  it.each([
    ['"via" from the linked service', 'slack.messages', 'slack.action.post', via('slack.action.post'), true],
    ['"via" from the account', 'slack.account', 'slack.action.post', via('slack.action.post'), false],
    ['an account input from a chain that fits', 'mail.account', 'mail.action.send', accountPort('mail.action.send'), true],
    ['an account input from another provider', 'google.account', 'mail.action.send', accountPort('mail.action.send'), false],
  ])('canFeed: %s', (_, from, to, port, want) => {
    expect(canFeed(registry, get(from), get(to), port)).toBe(want);
  });

  it.each([
    ['slack.action.post', 'account', 'slack.messages', true],
    ['slack.action.post', 'account', 'slack.account', false],
    ['slack.action.post', 'account', null, true],
    ['slack.action.react', 'account', 'slack.messages', true],
    ['slack.action.react', 'account', 'slack.account', false],
    ['slack.action.react', 'text', 'local.clipboard.changed', true],
    ['google.account', 'text', null, false],
  ])('acceptsFrom(%s, %s, %s) = %s', (t, kind, from, want) => {
    expect(acceptsFrom(get(t), kind, from, registry)).toBe(want);
  });

  it('serviceFor finds the service that suggests a type', () => {
    expect(serviceFor(registry, get('slack.action.post'))?.typeId).toBe('slack.messages');
    expect(serviceFor(registry, get('logic.if'))).toBeUndefined();
  });

  it.each([
    ['a service step: its service, then the triggers its service suggests', 'slack.action.post', ['slack.messages', 'slack.trigger.message']],
    ['a local step: those that suggest it, then the triggers of its category', 'local.notify.desktop', ['slack.action.post', 'local.clipboard.changed', 'local.clipboard.watch', 'local.schedule.every', 'local.file.written']],
    ['a setup step gets no triggers', 'google.account', []],
  ])('followSuggestions: %s', (_, t, want) => {
    expect(followSuggestions(registry, get(t)).map((x) => x.typeId)).toEqual(want);
  });

  it.each([
    ['a step’s "via"', 'slack.action.post', 'via', 'slack.messages'],
    ['an account step', 'slack.account', 'in', 'slack.provider'],
    ['a service step', 'slack.messages', 'in', 'slack.account'],
    ['a step without a service', 'mail.action.send', 'account', 'mail.account'],
    ['a step whose account step cannot feed it', 'slack.action.react', 'account', undefined],
    ['a provider', 'google.provider', 'in', undefined],
  ])('sourceTypeFor: %s', (_, t, port, want) => {
    expect(sourceTypeFor(registry, get(t), port)?.typeId).toBe(want);
  });

  it('accountInput', () => {
    expect(accountInput(get('slack.action.post'))?.id).toBe('via');
    expect(accountInput(get('mail.action.send'))?.id).toBe('account');
    expect(accountInput(get('logic.if'))).toBeUndefined();
  });
});

describe('nearestSources', () => {
  it('offers at most 6 steps that can feed the input, nearest first, never one the node feeds', () => {
    const nodes = [node('t', 'logic.if', 0, 0), node('down', 'local.notify.desktop', 10, 0)];
    for (let i = 1; i <= 8; i++) nodes.push(node(`s${i}`, 'local.schedule.every', i * 100, 0));
    nodes.push(node('acc', 'google.account', 5, 5));
    const wf = workflow(nodes, [edge('t', 'yes', 'down', 'in')]);
    const got = nearestSources(registry, wf, byId(wf, 't'), 'in');
    expect(got.map((s) => `${s.node.id}.${s.port}`)).toEqual(['s1.out', 's2.out', 's3.out', 's4.out', 's5.out', 's6.out']);
  });
});

describe('accountFromFlow and bestExisting', () => {
  const wf = workflow(
    [
      node('svc', 'google.gmail'),
      node('rd', 'gmail.trigger.new'),
      node('if', 'logic.if'),
      node('snd', 'gmail.action.send'),
      node('post', 'slack.action.post'),
    ],
    [edge('svc', 'out', 'rd', 'via'), edge('rd', 'out', 'if', 'in'), edge('if', 'yes', 'snd', 'in'), edge('if', 'no', 'post', 'in')],
  );
  it.each([
    ['a step after a step of the same provider', 'snd', true],
    ['a step after another provider’s steps', 'post', false],
    ['the first step of the chain (only setup steps above)', 'rd', false],
  ])('accountFromFlow: %s', (_, id, want) => {
    expect(accountFromFlow(wf, registry, byId(wf, id))).toBe(want);
  });

  it('bestExisting prefers the most used step, then the nearest, and never one downstream', () => {
    const g = workflow(
      [
        node('n', 'mail.action.send', 0, 0),
        node('near', 'mail.account', 10, 0),
        node('used', 'mail.account', 500, 0),
        node('usedToo', 'mail.account', 400, 0),
        node('after', 'mail.account', 1, 1),
        node('x', 'mail.trigger.new'),
        node('y', 'mail.trigger.new'),
      ],
      [edge('used', 'out', 'x', 'account'), edge('used', 'out', 'y', 'account'), edge('usedToo', 'out', 'x', 'account'), edge('usedToo', 'out', 'y', 'account'), edge('n', 'out', 'after', 'in')],
    );
    expect(bestExisting(g, 'mail.account', byId(g, 'n'))?.id).toBe('usedToo');
    expect(bestExisting(workflow([node('n', 'mail.action.send', 0, 0), node('a', 'mail.account', 50, 0), node('b', 'mail.account', 20, 0)]), 'mail.account', node('n', 'mail.action.send'))?.id).toBe('b');
  });
});

describe('autoWire', () => {
  const slackOne = [account({ id: 's1', provider: 'slack' })];

  it('builds provider, account and service above a new step and binds the one sign-in', () => {
    const wf = workflow([node('post', 'slack.action.post', 600, 600)]);
    const { workflow: g, unchosen } = autoWire(wf, registry, byId(wf, 'post'), slackOne);
    expect(unchosen).toBeNull();
    expect(g.nodes.map((n) => [n.typeId, n.position.x, n.position.y])).toEqual([
      ['slack.action.post', 600, 600],
      ['slack.provider', 600, 180],
      ['slack.account', 600, 320],
      ['slack.messages', 600, 460],
    ]);
    expect(ofType(g, 'slack.account')[0]?.accountRef).toBe('s1');
    expect(links(g)).toEqual(['slack.account.out>slack.messages.in', 'slack.messages.out>slack.action.post.via', 'slack.provider.out>slack.account.in']);
  });

  it.each([
    ['no sign-in', []],
    ['two sign-ins', [account({ id: 's1', provider: 'slack' }), account({ id: 's2', provider: 'slack' })]],
  ])('leaves the new account step unchosen with %s', (_, accounts) => {
    const wf = workflow([node('post', 'slack.action.post', 600, 600)]);
    const { workflow: g, unchosen } = autoWire(wf, registry, byId(wf, 'post'), accounts);
    expect(unchosen).toBe(ofType(g, 'slack.account')[0]?.id);
    expect(ofType(g, 'slack.account')[0]?.accountRef).toBeUndefined();
  });

  it('takes the account from the flow when the step follows a step of the same provider', () => {
    const wf = workflow(
      [node('svc', 'google.gmail'), node('rd', 'gmail.trigger.new', 0, 0), node('snd', 'gmail.action.send', 300, 0)],
      [edge('svc', 'out', 'rd', 'via'), edge('rd', 'out', 'snd', 'in')],
    );
    const { workflow: g, unchosen } = autoWire(wf, registry, byId(wf, 'snd'), [account({ id: 'g1', provider: 'google', scopes: [gmailModify] })]);
    expect(g).toBe(wf);
    expect(unchosen).toBeNull();
  });

  it('connects the pipeline’s service step when it has one', () => {
    const wf = workflow([node('svc', 'slack.messages', 0, 0), node('post', 'slack.action.post', 300, 0)]);
    const { workflow: g } = autoWire(wf, registry, byId(wf, 'post'), slackOne);
    expect(g.nodes).toHaveLength(2);
    expect(links(g)).toEqual(['slack.messages.out>slack.action.post.via']);
  });

  it('links through the pipeline’s account step when it has no service step', () => {
    const wf = workflow([node('acc', 'slack.account', 0, 0, { accountRef: 's1' }), node('post', 'slack.action.post', 300, 300)]);
    const { workflow: g } = autoWire(wf, registry, byId(wf, 'post'), slackOne);
    expect(links(g)).toEqual(['slack.account.out>slack.messages.in', 'slack.messages.out>slack.action.post.via']);
  });

  it('climbs account inputs: account step, then provider step', () => {
    const wf = workflow([node('snd', 'mail.action.send', 600, 600)]);
    const { workflow: g, unchosen } = autoWire(wf, registry, byId(wf, 'snd'), [account({ id: 'm1', provider: 'mail' })]);
    expect(unchosen).toBeNull();
    expect(ofType(g, 'mail.account')[0]).toMatchObject({ accountRef: 'm1', position: { x: 300, y: 460 } });
    expect(ofType(g, 'mail.provider')[0]?.position).toEqual({ x: 0, y: 320 });
    expect(links(g)).toEqual(['mail.account.out>mail.action.send.account', 'mail.provider.out>mail.account.in']);
  });

  it('re-uses an existing account step for an account input', () => {
    const wf = workflow([node('acc', 'mail.account', 0, 0), node('snd', 'mail.action.send', 600, 600)]);
    const { workflow: g } = autoWire(wf, registry, byId(wf, 'snd'), [account({ id: 'm1', provider: 'mail' })]);
    expect(g.nodes).toHaveLength(2);
    expect(links(g)).toEqual(['mail.account.out>mail.action.send.account']);
  });

  it('binds an action without an account input directly', () => {
    const reg: Registry = { ...registry, types: [...registry.types, type({ typeId: 'mail.action.flag', kind: 'action', category: 'mail', provider: 'mail', inputs: [{ id: 'in', label: 'In', dataType: 'any' }] })] };
    const wf = workflow([node('f', 'mail.action.flag')]);
    const { workflow: g } = autoWire(wf, reg, byId(wf, 'f'), [account({ id: 'm1', provider: 'mail' })]);
    expect(byId(g, 'f').accountRef).toBe('m1');
    expect(autoWire(wf, reg, byId(wf, 'f'), []).unchosen).toBe('f');
  });
});

describe('migrateSettings', () => {
  const target = type({
    typeId: 't',
    kind: 'action',
    configSchema: {
      type: 'object',
      properties: {
        text: { type: 'string' },
        count: { type: 'integer' },
        ratio: { type: 'number' },
        pick: { type: 'string', enum: ['x', 'y'] },
        loose: {},
        free: {},
        flag: { type: 'boolean' },
        list: { type: 'array' },
      },
    },
    defaultConfig: { text: 'default', count: 1, pick: 'x', loose: 'text', flag: false },
  });

  it.each([
    ['a text into a text field', { text: 'hi' }, { text: 'hi' }],
    ['a fraction into an integer field', { count: 2.5 }, { count: 1 }],
    ['a whole number into an integer field', { count: 3 }, { count: 3 }],
    ['a whole number into a number field', { ratio: 3 }, { ratio: 3 }],
    ['a value outside the enum', { pick: 'z' }, { pick: 'x' }],
    ['a value inside the enum', { pick: 'y' }, { pick: 'y' }],
    ['another kind than the default’s, no declared type', { loose: 5 }, { loose: 'text' }],
    ['no declared type and no default', { free: [1, { a: 2 }] }, { free: [1, { a: 2 }] }],
    ['a key the new schema lacks', { gone: 1 }, {}],
    ['a text into a yes/no field', { flag: 'true' }, { flag: false }],
    ['a list into a list field', { list: ['a'] }, { list: ['a'] }],
  ])('%s', (_, old, want) => {
    expect(migrateSettings(old, target)).toEqual({ ...target.defaultConfig, ...want });
  });

  it('copies values deeply', () => {
    const old = { list: [{ a: 1 }] };
    const out = migrateSettings(old, target);
    (out.list as { a: number }[])[0]!.a = 9;
    expect(old.list[0]?.a).toBe(1);
  });
});

describe('toEmailVersion', () => {
  it('switches a Gmail trigger and the Gmail steps after it to email accounts and drops the Google chain', () => {
    const wf = workflow(
      [
        node('p', 'google.provider', 0, 0),
        node('acc', 'google.account', 0, 140, { accountRef: 'g1' }),
        node('svc', 'google.gmail', 0, 280),
        node('rd', 'gmail.trigger.new', 0, 440, { config: { query: 'from:boss', labelOnly: true } }),
        node('snd', 'gmail.action.send', 300, 440, { config: { to: 'me@x.com', sendTo: 'addresses' } }),
        node('note', 'local.notify.desktop', 300, 600),
      ],
      [edge('p', 'out', 'acc', 'in'), edge('acc', 'out', 'svc', 'in'), edge('svc', 'out', 'rd', 'via'), edge('rd', 'out', 'snd', 'in'), edge('rd', 'out', 'note', 'in')],
    );
    const got = toEmailVersion(wf, registry, byId(wf, 'rd'), [account({ id: 'm1', provider: 'mail' })]);
    expect(got).not.toBeNull();
    const g = got?.workflow as Graph;
    expect(g.nodes.map((n) => n.typeId).sort()).toEqual(['local.notify.desktop', 'mail.account', 'mail.action.send', 'mail.provider', 'mail.trigger.new']);
    const trigger = ofType(g, 'mail.trigger.new')[0] as WorkflowNode;
    expect(trigger).toMatchObject({ kind: 'trigger', position: { x: 0, y: 440 }, config: { query: 'from:boss', folder: 'INBOX' } });
    expect(ofType(g, 'mail.action.send')[0]?.config).toEqual({ to: 'me@x.com' });
    expect(ofType(g, 'mail.account')[0]?.accountRef).toBe('m1');
    expect(links(g)).toEqual([
      'mail.account.out>mail.action.send.account',
      'mail.account.out>mail.trigger.new.account',
      'mail.provider.out>mail.account.in',
      'mail.trigger.new.out>local.notify.desktop.in',
      'mail.trigger.new.out>mail.action.send.in',
    ]);
    expect(got?.replaced.rd).toBe(trigger.id);
    expect(got?.unchosen).toBeNull();
  });

  it('switches only the step itself when it is not a trigger, and refuses a step without an email version', () => {
    const wf = workflow([node('svc', 'google.gmail'), node('snd', 'gmail.action.send', 300, 0)], [edge('svc', 'out', 'snd', 'via')]);
    const got = toEmailVersion(wf, registry, byId(wf, 'snd'), []);
    expect(got?.workflow.nodes.map((n) => n.typeId).sort()).toEqual(['mail.account', 'mail.action.send', 'mail.provider']);
    expect(got?.unchosen).toBe(ofType(got?.workflow as Graph, 'mail.account')[0]?.id);
    const plain = workflow([node('n', 'logic.if')]);
    expect(toEmailVersion(plain, registry, byId(plain, 'n'), [])).toBeNull();
  });
});

describe('removeSteps', () => {
  it('removes steps and their edges; the steps of a removed group stay where they are', () => {
    const wf = workflow(
      [node('g', 'core.group', 100, 100), node('c', 'logic.if', 10, 20, { parent: 'g' }), node('x', 'logic.if'), node('y', 'logic.if')],
      [edge('x', 'yes', 'y', 'in'), edge('c', 'yes', 'y', 'in')],
    );
    const g = removeSteps(wf, ['g', 'x']);
    expect(g.nodes.map((n) => n.id)).toEqual(['c', 'y']);
    expect(byId(g, 'c').position).toEqual({ x: 110, y: 120 });
    expect('parent' in byId(g, 'c')).toBe(false);
    expect(g.edges.map((e) => e.fromNode)).toEqual(['c']);
  });
});

describe('routes and output labels', () => {
  it('routeKeys', () => {
    expect(routeKeys({ kind1: 'Bills', kind2: ' ', kind3Hint: 'money', kind5: 3 }, ['kind7'], ['kind9'])).toEqual([
      'kind1',
      'kind3',
      'kind7',
      'kind9',
    ]);
  });

  const classify = get('ai.classify');
  const port = (id: string) => classify.outputs.find((o) => o.id === id) as Port;

  it.each([
    ['a named route', 'route1', { kind1: '  Bills ' }, 'Bills'],
    ['an unnamed route', 'route2', { kind2: '  ' }, 'Route 2'],
    ['a port without a label setting', 'other', { kind1: 'x' }, 'Other'],
  ])('outputLabel: %s', (_, id, settings, want) => {
    expect(outputLabel(classify, port(id), settings)).toBe(want);
  });

  it('shownOutputs hides unnamed routes unless wired', () => {
    const n = node('c', 'ai.classify', 0, 0, { config: { kind1: 'Bills', kind2: '' } });
    expect(shownOutputs(classify, n, []).map((o) => o.id)).toEqual(['route1', 'other']);
    expect(shownOutputs(classify, n, ['route2']).map((o) => o.id)).toEqual(['route1', 'route2', 'other']);
  });
});

describe('addStepsAt', () => {
  it('adds steps down the column with their settings and the one credential of their origin', () => {
    const wf = workflow([]);
    const creds = [
      { id: 'c1', origin: 'https://api.one.example' },
      { id: 'c2', origin: 'https://api.two.example' },
      { id: 'c3', origin: 'https://api.two.example' },
    ];
    const { workflow: g, ids } = addStepsAt(
      wf,
      registry,
      [
        { typeId: 'web.http.request', config: { url: 'https://api.one.example/x' }, credential: { origin: 'https://api.one.example' } },
        { typeId: 'no.such.type' },
        { typeId: 'web.http.request', config: { method: 'POST' }, credential: { origin: 'https://api.two.example' } },
      ],
      { x: 50, y: 60 },
      creds,
    );
    expect(ids).toHaveLength(2);
    expect(g.nodes.map((n) => [n.position, n.config])).toEqual([
      [{ x: 50, y: 60 }, { method: 'GET', url: 'https://api.one.example/x', credential: 'c1' }],
      [{ x: 50, y: 180 }, { method: 'POST', url: '' }],
    ]);
  });
});

describe('chosenPortName', () => {
  const one = type({ typeId: 't.one', kind: 'action', outputs: [{ id: 'out', label: 'With its fields', dataType: 'any' }] });
  const two = type({
    typeId: 't.two',
    kind: 'logic',
    outputs: [
      { id: 'true', label: 'Yes', dataType: 'any' },
      { id: 'false', label: 'No', dataType: 'any' },
    ],
  });
  it.each([
    ['no port', one, null, null],
    ['the one output of a one-output step', one, 'out', null],
    ['a port a one-output step does not have', one, 'other', 'other'],
    ['a branch of a two-output step', two, 'false', 'No'],
    ['yes/no of an unknown type', undefined, 'true', 'Yes'],
  ] as const)('%s', (_, t, port, named) => {
    expect(chosenPortName(t, port)).toBe(named);
  });
});
