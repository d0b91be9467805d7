// How steps may be connected on the canvas, and the chains of setup steps (provider → account →
// service) that serve steps acting on outside services: checking an edge and explaining a
// refusal, keeping restricted data from steps that send it out, building and re-using chains,
// suggesting steps to connect, and swapping a service's mail step for the generic email version.
// Every function returns a new graph; none changes the one it is given.

import { autoAccountFor } from './accounts';
import { kindLabel, kindsFit, newNode, providerOf } from './catalog';
import {
  absolutePosition,
  deepCopy,
  deepEqual,
  downstreamIds,
  edgesFrom,
  edgesInto,
  groupsFirst,
  isBlankText,
  isGroup,
  isObject,
  isSetupKind,
  newId,
  nodeById,
  settingsOf,
  typeOf,
  typeOfNode,
  upstreamIds,
} from './graph';
import { hintKey } from './settings';
import type {
  Account,
  DataKind,
  Edge,
  Graph,
  JsonValue,
  NodeType,
  Port,
  Position,
  Registry,
  RestrictedMark,
  Restriction,
  SettingField,
  Settings,
  WebCredential,
  WorkflowNode,
} from './types';

type Reg = Registry | null | undefined;

export const wiringSpacing = {
  // A new source goes this far left of its target, a new follower this far right of its source.
  column: 300,
  row: 140,
  // The free-spot search in a column.
  spotReachX: 120,
  spotReachY: 100,
  spotStep: 120,
  // Chain building.
  chainReachX: 260,
  chainReachY: 100,
  chainStep: 300,
  chainNudge: 40,
  nearestSources: 6,
  autoWireLevels: 3,
} as const;

export const restrictedMarks: Record<RestrictedMark, { what: string; why: string }> = {
  othersMessages: {
    what: 'other people\'s Discord, Instagram or X messages',
    why: 'these services let apps pass a message on only when the person who wrote it asks',
  },
  connections: { what: 'connection data', why: 'connection data stays on this computer' },
  clipboard: { what: 'what you copy', why: 'copied text can hold passwords and private text' },
  tabTitles: { what: 'browser tab titles', why: 'tab titles stay on this computer' },
  serverLogs: { what: 'server logs', why: 'server logs may hold customer data or secrets' },
};

function makeEdge(fromNode: string, fromPort: string, toNode: string, toPort: string): Edge {
  return { id: newId(), fromNode, fromPort, toNode, toPort };
}

function replaceNode<W extends Graph>(graph: W, node: WorkflowNode): W {
  return { ...graph, nodes: graph.nodes.map((n) => (n.id === node.id ? node : n)) };
}

function sameParent(node: WorkflowNode, parent: string | null | undefined): boolean {
  return (node.parent ?? null) === (parent ?? null);
}

export function accountTypeOf(registry: Reg, provider: string): NodeType | undefined {
  return registry?.types.find((t) => t.kind === 'account' && providerOf(t) === provider);
}

export function providerTypeOf(registry: Reg, provider: string): NodeType | undefined {
  return registry?.types.find((t) => t.kind === 'provider' && providerOf(t) === provider);
}

function dist2(a: Position, b: Position): number {
  return (a.x - b.x) ** 2 + (a.y - b.y) ** 2;
}

function byteOrder(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

// ---- Restricted data ----------------------------------------------------------------------------

export interface RestrictedFlow {
  sender: string;
  source: string;
  mark: RestrictedMark;
}

function markApplies(r: Restriction, node: WorkflowNode): boolean {
  if (!r.unlessSetting) return true;
  const [key, value] = r.unlessSetting;
  return settingsOf(node)[key] !== value;
}

function appliedMarks(registry: Reg, node: WorkflowNode | undefined): RestrictedMark[] {
  const t = typeOfNode(registry, node);
  if (!t || !node) return [];
  return t.restricted.filter((r) => markApplies(r, node)).map((r) => r.mark);
}

// Every restricted flow: a step that sends out, a step upstream of it carrying restricted data, and
// the mark. Senders in node order; for each, its upstream steps by id.
export function restrictedFlows(registry: Reg, workflow: Graph): RestrictedFlow[] {
  const out: RestrictedFlow[] = [];
  for (const sender of workflow.nodes) {
    if (!typeOfNode(registry, sender)?.sendsOut) continue;
    const ups = upstreamIds(workflow, sender.id)
      .filter((id) => id !== sender.id)
      .sort(byteOrder);
    for (const id of ups) {
      for (const mark of appliedMarks(registry, nodeById(workflow, id))) out.push({ sender: sender.id, source: id, mark });
    }
  }
  return out;
}

// The canvas does not refuse server logs: they only warn.
const blocksOnCanvas = (f: RestrictedFlow) => f.mark !== 'serverLogs';

function flowKey(f: RestrictedFlow): string {
  return `${f.sender}\u0000${f.source}\u0000${f.mark}`;
}

// The restricted flow a new edge would add, if any.
function newRestrictedFlow(registry: Reg, workflow: Graph, edge: Edge): RestrictedFlow | undefined {
  // Cheap tests first: the edge can add a flow only when something at or after its end sends out
  // and something at or before its start carries a blocking mark.
  const after = [edge.toNode, ...downstreamIds(workflow, edge.toNode)];
  if (!after.some((id) => typeOfNode(registry, nodeById(workflow, id))?.sendsOut)) return undefined;
  const before = [edge.fromNode, ...upstreamIds(workflow, edge.fromNode)];
  if (!before.some((id) => appliedMarks(registry, nodeById(workflow, id)).some((m) => m !== 'serverLogs'))) {
    return undefined;
  }
  const old = restrictedFlows(registry, workflow).filter(blocksOnCanvas);
  const now = restrictedFlows(registry, { ...workflow, edges: [...workflow.edges, edge] }).filter(blocksOnCanvas);
  if (now.length <= old.length) return undefined;
  const had = new Set(old.map(flowKey));
  const added = now.filter((f) => !had.has(flowKey(f)));
  return added[added.length - 1] ?? now[now.length - 1];
}

// ---- Checking an edge ---------------------------------------------------------------------------

// null when the edge may be added, else why not.
export function checkEdge(registry: Reg, workflow: Graph, edge: Edge): string | null {
  if (edge.fromNode === edge.toNode) return "A node can't feed itself.";
  const from = nodeById(workflow, edge.fromNode);
  const to = nodeById(workflow, edge.toNode);
  if (!from || !to) return 'Missing node.';
  const ft = typeOfNode(registry, from);
  const tt = typeOfNode(registry, to);
  const out = ft?.outputs.find((p) => p.id === edge.fromPort);
  const inp = tt?.inputs.find((p) => p.id === edge.toPort);
  if (!ft || !tt || !out || !inp) return 'Missing port.';
  if (inp.id === 'via') {
    if (tt.linksFrom && ft.typeId === tt.linksFrom) return null;
    if (tt.linksFrom) {
      const linked = typeOf(registry, tt.linksFrom)?.name ?? tt.linksFrom;
      return `“${tt.name}” sends as an account through “${linked}”.`;
    }
    return "This step doesn't work as an account.";
  }
  if (!kindsFit(out.dataType, inp.dataType)) {
    return `${out.label} (${kindLabel(out.dataType)}) can't feed ${inp.label} (${kindLabel(inp.dataType)}).`;
  }
  if (inp.dataType === 'account' && !chainFits(registry, ft, tt)) return `“${tt.name}” doesn't hang from “${ft.name}”.`;
  const exists = workflow.edges.some(
    (e) => e.fromNode === edge.fromNode && e.fromPort === edge.fromPort && e.toNode === edge.toNode && e.toPort === edge.toPort,
  );
  if (exists) return 'Already connected.';
  const flow = newRestrictedFlow(registry, workflow, edge);
  if (flow) {
    const sender = typeOfNode(registry, nodeById(workflow, flow.sender))?.name || 'A step';
    const source = typeOfNode(registry, nodeById(workflow, flow.source))?.name || 'A step';
    const { what, why } = restrictedMarks[flow.mark];
    return `${sender} can't get ${what} from ${source}: ${why}.`;
  }
  return null;
}

// Whether a step of type `to` may hang from one of type `from` in an account chain.
export function chainFits(registry: Reg, from: NodeType, to: NodeType): boolean {
  const provider = providerOf(from);
  if (provider !== providerOf(to)) return false;
  const plainStep = !isSetupKind(to.kind);
  switch (from.kind) {
    case 'provider':
      return to.kind === 'account';
    case 'account': {
      const hasServices = registry?.types.some((t) => t.kind === 'service' && providerOf(t) === provider) ?? false;
      return hasServices ? to.kind === 'service' : plainStep;
    }
    case 'service': {
      if (!plainStep) return false;
      const suggested = registry?.types.some((t) => t.kind === 'service' && t.suggestNext.includes(to.typeId)) ?? false;
      return !suggested || from.suggestNext.includes(to.typeId);
    }
    default:
      return true;
  }
}

// ---- Placing ------------------------------------------------------------------------------------

function crowded(nodes: WorkflowNode[], x: number, y: number, reachX: number, reachY: number): boolean {
  return nodes.some((n) => Math.abs(n.position.x - x) < reachX && Math.abs(n.position.y - y) < reachY);
}

// A spot in a column: moved down while a step of the same group lies close by. `parent` names
// the group whose steps count (top-level steps when absent); positions are in its coordinates.
export function freeSpotInColumn(workflow: Graph, x: number, y: number, parent?: string | null): Position {
  const others = workflow.nodes.filter((n) => !isGroup(n) && sameParent(n, parent));
  let cy = y;
  for (let i = 0; i <= 2 * others.length && crowded(others, x, cy, wiringSpacing.spotReachX, wiringSpacing.spotReachY); i++) {
    cy += wiringSpacing.spotStep;
  }
  return { x, y: cy };
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The 12 exits of a provider step, in their numbering: top, right, bottom, left, each at a
// quarter, half and three quarters of the side.
export function providerAnchors(r: Rect): Position[] {
  const f = [0.25, 0.5, 0.75];
  return [
    ...f.map((k) => ({ x: r.x + r.width * k, y: r.y })),
    ...f.map((k) => ({ x: r.x + r.width, y: r.y + r.height * k })),
    ...f.map((k) => ({ x: r.x + r.width * k, y: r.y + r.height })),
    ...f.map((k) => ({ x: r.x, y: r.y + r.height * k })),
  ];
}

// The handle ids an edge is drawn between; an edge from a provider step leaves by the exit
// nearest to where it enters its target.
export function handleIds(workflow: Graph, edge: Edge, rectOf: (nodeId: string) => Rect | undefined): { source: string; target: string } {
  const from = nodeById(workflow, edge.fromNode);
  const plain = { source: edge.fromPort, target: edge.toPort };
  if (from?.kind !== 'provider') return plain;
  const a = rectOf(edge.fromNode);
  const b = rectOf(edge.toNode);
  if (!a || !b) return plain;
  const aim = edge.toPort === 'via' ? { x: b.x + b.width / 2, y: b.y } : { x: b.x, y: b.y + b.height / 2 };
  let best = 0;
  let bestD = Infinity;
  providerAnchors(a).forEach((p, i) => {
    const d = dist2(p, aim);
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  });
  return { source: `${edge.fromPort}@${best}`, target: edge.toPort };
}

// ---- Account chains -----------------------------------------------------------------------------

// The account step that serves a step through its "via" input.
export function viaAccount(workflow: Graph, node: WorkflowNode): WorkflowNode | undefined {
  const e = edgesInto(workflow, node.id, 'via')[0];
  const src = e ? nodeById(workflow, e.fromNode) : undefined;
  if (!src) return undefined;
  if (src.kind === 'account') return src;
  for (const up of edgesInto(workflow, src.id)) {
    const n = nodeById(workflow, up.fromNode);
    if (n?.kind === 'account') return n;
  }
  return undefined;
}

// Links a step through an account step: directly when the account step is the type it links
// from, else through a service step under the account (re-used, or made). The step's own account
// choice goes: the account now comes through the chain. null when the step links from nothing
// or the account step is gone.
export function linkThroughAccount<W extends Graph>(
  workflow: W,
  registry: Reg,
  node: WorkflowNode,
  accountStep: WorkflowNode,
  servicePosition?: Position,
): W | null {
  const linksFrom = typeOfNode(registry, node)?.linksFrom;
  const account = nodeById(workflow, accountStep.id);
  if (!linksFrom || !account || !nodeById(workflow, node.id)) return null;
  let nodes = [...workflow.nodes];
  let edges = [...workflow.edges];
  let link: WorkflowNode | undefined;
  if (account.typeId === linksFrom) link = account;
  else {
    link = edgesFrom(workflow, account.id)
      .map((e) => nodeById(workflow, e.toNode))
      .find((n) => n?.typeId === linksFrom);
    if (!link) {
      const linkType = typeOf(registry, linksFrom);
      if (!linkType) return null;
      const pos =
        servicePosition ??
        freeSpotInColumn(workflow, account.position.x, account.position.y + wiringSpacing.row, account.parent);
      link = newNode(linkType, pos);
      if (!servicePosition && account.parent) link.parent = account.parent;
      nodes.push(link);
      const out = typeOfNode(registry, account)?.outputs[0];
      const inp = linkType.inputs[0];
      if (out && inp) edges.push(makeEdge(account.id, out.id, link.id, inp.id));
    }
  }
  const linkOut = typeOfNode(registry, link)?.outputs[0];
  if (!linkOut) return null;
  edges = edges.filter((e) => !(e.toNode === node.id && e.toPort === 'via'));
  edges.push(makeEdge(link.id, linkOut.id, node.id, 'via'));
  nodes = nodes.map((n) => {
    if (n.id !== node.id) return n;
    const { accountRef: _dropped, ...rest } = n;
    return rest;
  });
  return { ...workflow, nodes: groupsFirst(nodes), edges };
}

// Builds the provider, account and (where needed) service steps above a step and links it through
// them; the provider step is re-used when the pipeline has one.
export function addAccountChain<W extends Graph>(
  workflow: W,
  registry: Reg,
  node: WorkflowNode,
  accountId?: string | null,
  position?: Position,
): { workflow: W; accountNode: WorkflowNode } | null {
  const type = typeOfNode(registry, node);
  if (!type?.linksFrom) return null;
  const provider = providerOf(type);
  const accountType = accountTypeOf(registry, provider);
  const providerType = providerTypeOf(registry, provider);
  if (!accountType || !providerType) return null;
  const needsService = type.linksFrom !== accountType.typeId;
  const existingProvider = workflow.nodes.find((n) => {
    const t = typeOfNode(registry, n);
    return t?.kind === 'provider' && providerOf(t) === provider;
  });
  const { row } = wiringSpacing;
  const count = (existingProvider ? 1 : 2) + (needsService ? 1 : 0);
  let x = position ? position.x : node.position.x;
  const top = (position ? position.y + row : node.position.y) - count * row;
  const rows = Array.from({ length: count }, (_, i) => top + i * row);
  const group = position ? null : (node.parent ?? null);
  const others = workflow.nodes.filter((n) => !isGroup(n) && n.id !== node.id && sameParent(n, group));
  const collides = (cx: number, ys: number[]) =>
    ys.some((y) => crowded(others, cx, y, wiringSpacing.chainReachX, wiringSpacing.chainReachY));
  const limit = 20 * (others.length + 1);
  if (!position) {
    for (let i = 0; i < limit && collides(x, rows); i++) x += wiringSpacing.chainStep;
  } else if (needsService) {
    const above = rows.slice(0, -1);
    for (let i = 0; i < limit && collides(x, above); i++) x += wiringSpacing.chainNudge;
  }
  const nodes = [...workflow.nodes];
  const edges = [...workflow.edges];
  const accountNode = newNode(accountType, { x, y: rows[existingProvider ? 0 : 1] ?? top });
  if (group) accountNode.parent = group;
  if (accountId) accountNode.accountRef = accountId;
  let providerNode = existingProvider;
  if (!providerNode) {
    providerNode = newNode(providerType, { x, y: rows[0] ?? top });
    if (group) providerNode.parent = group;
    nodes.push(providerNode);
  }
  nodes.push(accountNode);
  const pOut = typeOfNode(registry, providerNode)?.outputs[0];
  const aIn = accountType.inputs[0];
  if (pOut && aIn) edges.push(makeEdge(providerNode.id, pOut.id, accountNode.id, aIn.id));
  const withChain = { ...workflow, nodes: groupsFirst(nodes), edges };
  const linked = linkThroughAccount(withChain, registry, node, accountNode, needsService ? position : undefined);
  return linked ? { workflow: linked, accountNode } : null;
}

export type AccountChoice =
  | { kind: 'service'; node: WorkflowNode; account: WorkflowNode | undefined }
  | { kind: 'account'; node: WorkflowNode }
  | { kind: 'signedIn'; account: Account }
  | { kind: 'new' };

// What a step that sends through another can be linked through.
export function accountChoices(
  workflow: Graph,
  registry: Reg,
  node: WorkflowNode,
  accounts: Account[],
): { serviceType: NodeType | undefined; accountType: NodeType | undefined; choices: AccountChoice[] } | null {
  const type = typeOfNode(registry, node);
  const linked = typeOf(registry, type?.linksFrom);
  if (!type || !linked) return null;
  const provider = providerOf(type);
  const accountType = accountTypeOf(registry, provider);
  const serviceType = linked.kind === 'service' ? linked : undefined;
  const choices: AccountChoice[] = [];
  const services = serviceType ? workflow.nodes.filter((n) => n.typeId === serviceType.typeId) : [];
  const accountSteps = accountType ? workflow.nodes.filter((n) => n.typeId === accountType.typeId) : [];
  for (const s of services) {
    const feeding = edgesInto(workflow, s.id)
      .map((e) => nodeById(workflow, e.fromNode))
      .find((n) => n !== undefined && n.kind === 'account');
    choices.push({ kind: 'service', node: s, account: feeding });
  }
  for (const a of accountSteps) {
    if (edgesFrom(workflow, a.id).some((e) => services.some((s) => s.id === e.toNode))) continue;
    choices.push({ kind: 'account', node: a });
  }
  for (const acc of accounts) {
    if (acc.provider !== provider || acc.status !== 'connected') continue;
    if (accountSteps.some((a) => a.accountRef === acc.id)) continue;
    choices.push({ kind: 'signedIn', account: acc });
  }
  choices.push({ kind: 'new' });
  return { serviceType, accountType, choices };
}

// Gives an account step whose first input is unconnected the pipeline's provider step (or a new one).
export function ensureProvider<W extends Graph>(workflow: W, registry: Reg, accountStep: WorkflowNode): W {
  const type = typeOfNode(registry, accountStep);
  const inp = type?.inputs[0];
  if (!type || !inp || edgesInto(workflow, accountStep.id, inp.id).length > 0) return workflow;
  const provider = providerOf(type);
  const providerType = providerTypeOf(registry, provider);
  const out = providerType?.outputs[0];
  if (!providerType || !out) return workflow;
  const nodes = [...workflow.nodes];
  let providerNode = workflow.nodes.find((n) => {
    const t = typeOfNode(registry, n);
    return t?.kind === 'provider' && providerOf(t) === provider;
  });
  if (!providerNode) {
    providerNode = newNode(providerType, { x: accountStep.position.x, y: accountStep.position.y - wiringSpacing.row });
    if (accountStep.parent) providerNode.parent = accountStep.parent;
    nodes.push(providerNode);
  }
  const pOut = typeOfNode(registry, providerNode)?.outputs[0] ?? out;
  return {
    ...workflow,
    nodes: groupsFirst(nodes),
    edges: [...workflow.edges, makeEdge(providerNode.id, pOut.id, accountStep.id, inp.id)],
  };
}

// A new account step for a step's input, bound to the account when one is given, with its
// provider step ensured.
export function addAccountStep<W extends Graph>(
  workflow: W,
  registry: Reg,
  node: WorkflowNode,
  port: string,
  accountId?: string | null,
  position?: Position,
): { workflow: W; node: WorkflowNode } | null {
  const type = typeOfNode(registry, node);
  const accountType = type ? accountTypeOf(registry, providerOf(type)) : undefined;
  if (!accountType) return null;
  const added = addSource(workflow, registry, node, port, accountType, position);
  if (!added) return null;
  let created = added.node;
  let next = added.workflow;
  if (accountId) {
    created = { ...created, accountRef: accountId };
    next = replaceNode(next, created);
  }
  return { workflow: ensureProvider(next, registry, created), node: created };
}

// ---- Adding steps before and after --------------------------------------------------------------

// The first output and input of two types whose kinds fit.
export function firstFit(from: NodeType, to: NodeType): { fromPort: string; toPort: string } | null {
  for (const o of from.outputs) {
    for (const i of to.inputs) if (kindsFit(o.dataType, i.dataType)) return { fromPort: o.id, toPort: i.id };
  }
  return null;
}

// A new step after another, connected from the chosen port.
export function addFollower<W extends Graph>(
  workflow: W,
  from: WorkflowNode,
  fromType: NodeType,
  toType: NodeType,
  fromPort?: string | null,
  position?: Position,
): { workflow: W; node: WorkflowNode } {
  let offset = 0;
  const at = fromPort != null ? fromType.outputs.findIndex((o) => o.id === fromPort) : -1;
  if (at >= 0) offset = (at - (fromType.outputs.length - 1) / 2) * wiringSpacing.row;
  const pos =
    position ?? freeSpotInColumn(workflow, from.position.x + wiringSpacing.column, from.position.y + offset, from.parent);
  const created = newNode(toType, pos);
  created.config = checkOnSourceField(created.config, fromType);
  if (!position && from.parent) created.parent = from.parent;
  let pair: { fromPort: string; toPort: string } | null = null;
  const out = at >= 0 ? fromType.outputs[at] : undefined;
  if (out) {
    const inp = toType.inputs.find((i) => kindsFit(out.dataType, i.dataType));
    if (inp) pair = { fromPort: out.id, toPort: inp.id };
  }
  pair ??= firstFit(fromType, toType);
  const edges = pair ? [...workflow.edges, makeEdge(from.id, pair.fromPort, created.id, pair.toPort)] : workflow.edges;
  return { workflow: { ...workflow, nodes: groupsFirst([...workflow.nodes, created]), edges }, node: created };
}

// A condition's default checks a field of a file ("name ends with .pdf"). After a step whose
// output has no such field it would never match, so it checks the step's first field for being
// there instead. Fields of the trigger ("trigger.…") reach every step and stay as they are.
export function checkOnSourceField(config: Settings, source: NodeType): Settings {
  const field = config.field;
  const fields = source.outputFields.map((f) => f.name);
  if (typeof field !== 'string' || typeof config.op !== 'string' || fields.length === 0) return config;
  if (field.startsWith('trigger.') || fields.includes(field.split('.')[0]!)) return config;
  return { ...config, field: fields[0]!, op: 'not_empty', value: '' };
}

// Whether a type has an input that takes data of that kind from a step of the given type.
export function acceptsFrom(type: NodeType, dataKind: DataKind | string, fromTypeId: string | null | undefined, registry: Reg): boolean {
  const from = fromTypeId ? typeOf(registry, fromTypeId) : undefined;
  return type.inputs.some((i) => {
    if (!kindsFit(dataKind, i.dataType)) return false;
    if (i.id === 'via') return !fromTypeId || type.linksFrom === fromTypeId;
    if (i.dataType === 'account') return !fromTypeId || (from !== undefined && chainFits(registry, from, type));
    return true;
  });
}

// Whether a step of type `from` can feed that port of a step of type `to`.
export function canFeed(registry: Reg, from: NodeType, to: NodeType, port: Port): boolean {
  if (port.id === 'via') return to.linksFrom === from.typeId;
  if (!from.outputs.some((o) => kindsFit(o.dataType, port.dataType))) return false;
  return port.dataType !== 'account' || chainFits(registry, from, to);
}

// The service type that serves a type (its `suggestNext` lists it).
export function serviceFor(registry: Reg, type: NodeType): NodeType | undefined {
  return registry?.types.find((t) => t.kind === 'service' && t.suggestNext.includes(type.typeId));
}

// The types offered as feeders of a step: those that suggest it (in the order of where they name
// it), then the triggers of its chain.
export function followSuggestions(registry: Reg, type: NodeType): NodeType[] {
  if (!registry) return [];
  const naming = registry.types
    .map((t, at) => ({ t, at, where: t.suggestNext.indexOf(type.typeId) }))
    .filter((x) => x.where >= 0)
    .sort((a, b) => a.where - b.where || a.at - b.at)
    .map((x) => x.t);
  let triggers: NodeType[] = [];
  if (!isSetupKind(type.kind)) {
    const linked = typeOf(registry, type.linksFrom);
    if (linked?.kind === 'service') {
      triggers = linked.suggestNext.map((id) => typeOf(registry, id)).filter((t): t is NodeType => t?.kind === 'trigger');
    } else {
      triggers = registry.types.filter(
        (t) => t.kind === 'trigger' && (t.provider ?? null) === (type.provider ?? null) && t.category === type.category,
      );
    }
  }
  const out: NodeType[] = [];
  for (const t of [...naming, ...triggers]) {
    if (t.hidden || t.typeId === type.typeId || out.includes(t)) continue;
    out.push(t);
  }
  return out;
}

// Existing steps that could feed a node's input: not fed by the node (no cycles), nearest first.
export function nearestSources(registry: Reg, workflow: Graph, node: WorkflowNode, port: string): { node: WorkflowNode; port: string }[] {
  const here = absolutePosition(workflow, node);
  const downstream = new Set(downstreamIds(workflow, node.id));
  const found: { node: WorkflowNode; port: string; d: number }[] = [];
  for (const cand of workflow.nodes) {
    if (cand.id === node.id || downstream.has(cand.id)) continue;
    const outputs = typeOfNode(registry, cand)?.outputs ?? [];
    const out = outputs.find(
      (o) => checkEdge(registry, workflow, { id: '', fromNode: cand.id, fromPort: o.id, toNode: node.id, toPort: port }) === null,
    );
    if (out) found.push({ node: cand, port: out.id, d: dist2(absolutePosition(workflow, cand), here) });
  }
  found.sort((a, b) => a.d - b.d);
  return found.slice(0, wiringSpacing.nearestSources).map(({ node: n, port: p }) => ({ node: n, port: p }));
}

// Adds an edge; an account or "via" input keeps only its newest edge.
export function connect<W extends Graph>(workflow: W, registry: Reg, from: string, fromPort: string, to: string, toPort: string): W {
  const inp = typeOfNode(registry, nodeById(workflow, to))?.inputs.find((i) => i.id === toPort);
  const single = toPort === 'via' || inp?.dataType === 'account';
  const kept = single ? workflow.edges.filter((e) => !(e.toNode === to && e.toPort === toPort)) : workflow.edges;
  return { ...workflow, edges: [...kept, makeEdge(from, fromPort, to, toPort)] };
}

function isAccountPort(port: Port): boolean {
  return port.id === 'via' || port.dataType === 'account';
}

// A new step of the type before a node's input, connected into it.
export function addSource<W extends Graph>(
  workflow: W,
  registry: Reg,
  node: WorkflowNode,
  port: string,
  type: NodeType,
  position?: Position,
): { workflow: W; node: WorkflowNode } | null {
  const nodeType = typeOfNode(registry, node);
  const inp = nodeType?.inputs.find((i) => i.id === port);
  if (!nodeType || !inp) return null;
  const out = type.outputs.find((o) => kindsFit(o.dataType, inp.dataType));
  if (!out) return null;
  let pos: Position;
  if (position) pos = position;
  else if (isAccountPort(inp)) {
    const x = node.position.x - wiringSpacing.column;
    let y = node.position.y - wiringSpacing.row;
    const others = workflow.nodes.filter((n) => !isGroup(n) && sameParent(n, node.parent));
    for (let i = 0; i <= 2 * others.length && crowded(others, x, y, wiringSpacing.spotReachX, wiringSpacing.spotReachY); i++) {
      y -= wiringSpacing.spotStep;
    }
    pos = { x, y };
  } else {
    const plain = nodeType.inputs.filter((i) => i.id !== 'via');
    const at = plain.findIndex((i) => i.id === port);
    const offset = (at - (plain.length - 1) / 2) * wiringSpacing.row;
    pos = freeSpotInColumn(workflow, node.position.x - wiringSpacing.column, node.position.y + offset, node.parent);
  }
  const created = newNode(type, pos);
  if (!position && node.parent) created.parent = node.parent;
  const withNode = { ...workflow, nodes: groupsFirst([...workflow.nodes, created]) };
  return { workflow: connect(withNode, registry, created.id, out.id, node.id, port), node: created };
}

// The input a step's account arrives through.
export function accountInput(type: NodeType): Port | undefined {
  if (type.linksFrom) {
    const via = type.inputs.find((i) => i.id === 'via');
    if (via) return via;
  }
  return type.inputs.find((i) => i.dataType === 'account');
}

// The type to put before an account input.
export function sourceTypeFor(registry: Reg, type: NodeType, port: Port | string): NodeType | undefined {
  const p = typeof port === 'string' ? type.inputs.find((i) => i.id === port) : port;
  if (!p) return undefined;
  const provider = providerOf(type);
  let source: NodeType | undefined;
  if (p.id === 'via') source = typeOf(registry, type.linksFrom);
  else if (type.kind === 'provider') source = undefined;
  else if (type.kind === 'account') source = providerTypeOf(registry, provider);
  else if (type.kind === 'service') source = accountTypeOf(registry, provider);
  else source = serviceFor(registry, type) ?? accountTypeOf(registry, provider);
  return source && canFeed(registry, source, type, p) ? source : undefined;
}

// Whether the step's account arrives with its data: a step upstream (not through "via", setup
// steps skipped) of the same provider that uses an account.
export function accountFromFlow(workflow: Graph, registry: Reg, node: WorkflowNode): boolean {
  const type = typeOfNode(registry, node);
  if (!type) return false;
  const provider = providerOf(type);
  const seen = new Set<string>([node.id]);
  const queue = [node.id];
  while (queue.length > 0) {
    const id = queue.shift() as string;
    for (const e of edgesInto(workflow, id)) {
      if (e.toPort === 'via' || seen.has(e.fromNode)) continue;
      seen.add(e.fromNode);
      const up = nodeById(workflow, e.fromNode);
      const ut = typeOfNode(registry, up);
      if (!up || isSetupKind(up.kind) || isSetupKind(ut?.kind)) continue;
      if (ut && providerOf(ut) === provider && (ut.provider != null || ut.scopes.length > 0)) return true;
      queue.push(up.id);
    }
  }
  return false;
}

// The existing step of a type best suited to serve a node: the most used, then the nearest.
export function bestExisting(workflow: Graph, typeId: string, node: WorkflowNode): WorkflowNode | undefined {
  const here = absolutePosition(workflow, node);
  const downstream = new Set(downstreamIds(workflow, node.id));
  let best: { n: WorkflowNode; uses: number; d: number } | undefined;
  for (const n of workflow.nodes) {
    if (n.typeId !== typeId || n.id === node.id || downstream.has(n.id)) continue;
    const uses = edgesFrom(workflow, n.id).length;
    const d = dist2(absolutePosition(workflow, n), here);
    if (!best || uses > best.uses || (uses === best.uses && d < best.d)) best = { n, uses, d };
  }
  return best?.n;
}

// Wires a step that was just added to the account it acts through: re-using the pipeline's setup
// steps where it can, building what is missing, and binding the one fitting sign-in. `unchosen`
// names a step still left without an account.
export function autoWire<W extends Graph>(
  workflow: W,
  registry: Reg,
  node: WorkflowNode,
  accounts: Account[],
): { workflow: W; unchosen: string | null } {
  const type = typeOfNode(registry, node);
  if (!type || !nodeById(workflow, node.id)) return { workflow, unchosen: null };
  const auto = autoAccountFor({ nodes: workflow.nodes.filter((n) => n.id !== node.id) }, type, accounts, registry);
  let wf = workflow;
  let unchosen: string | null = null;
  const bind = (id: string) => {
    const n = nodeById(wf, id);
    if (!n || n.accountRef) return;
    if (auto) wf = replaceNode(wf, { ...n, accountRef: auto });
    else unchosen = id;
  };
  let current = node.id;
  for (let level = 0; level < wiringSpacing.autoWireLevels; level++) {
    const cur = nodeById(wf, current);
    const curType = typeOfNode(registry, cur);
    if (!cur || !curType) break;
    const port = accountInput(curType);
    const source = port ? sourceTypeFor(registry, curType, port) : undefined;
    if (!port || !source) {
      if (level === 0 && curType.kind === 'action') bind(cur.id);
      break;
    }
    if (edgesInto(wf, cur.id, port.id).length > 0) break;
    const best = bestExisting(wf, source.typeId, cur);
    const out = source.outputs.find((o) => kindsFit(o.dataType, port.dataType)) ?? source.outputs[0];
    if (port.id === 'via') {
      if (accountFromFlow(wf, registry, cur)) break;
      if (best && out) {
        wf = connect(wf, registry, best.id, out.id, cur.id, port.id);
        break;
      }
      const accountType = accountTypeOf(registry, providerOf(curType));
      const account = accountType ? bestExisting(wf, accountType.typeId, cur) : undefined;
      if (account) {
        wf = linkThroughAccount(wf, registry, cur, account) ?? wf;
        break;
      }
      const chain = addAccountChain(wf, registry, cur);
      if (chain) {
        wf = chain.workflow;
        bind(chain.accountNode.id);
      }
      break;
    }
    if (best && out) {
      wf = connect(wf, registry, best.id, out.id, cur.id, port.id);
      break;
    }
    const added = addSource(wf, registry, cur, port.id, source);
    if (!added) break;
    wf = added.workflow;
    if (source.kind === 'account') bind(added.node.id);
    current = added.node.id;
  }
  return { workflow: wf, unchosen };
}

// ---- Replacing a step by its email version ------------------------------------------------------

function jsonKind(v: JsonValue): string {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'array';
  return typeof v;
}

function suits(field: SettingField, value: JsonValue, fallback: JsonValue | undefined): boolean {
  if (Array.isArray(field.enum) && !field.enum.some((e) => deepEqual(e, value))) return false;
  const declared = field.type;
  if (declared === undefined) return fallback === undefined || jsonKind(fallback) === jsonKind(value);
  if (declared === 'integer') return typeof value === 'number' && Number.isInteger(value);
  return jsonKind(value) === declared;
}

// The new type's defaults, with every old value that the new schema has a field for and that suits it.
export function migrateSettings(old: unknown, type: NodeType): Settings {
  const out: Settings = isObject(type.defaultConfig) ? deepCopy(type.defaultConfig) : {};
  if (!isObject(old)) return out;
  const props = type.configSchema?.properties ?? {};
  for (const [key, value] of Object.entries(old)) {
    const field = props[key];
    if (isObject(field) && suits(field, value, out[key])) out[key] = deepCopy(value);
  }
  return out;
}

// Switches a service's mail step (and, for a trigger, the mail steps after it that take their
// account from it) to the generic email version, wires the new steps to an email account, and
// removes the setup steps that no longer serve anything. null when the step has no email version.
export function toEmailVersion<W extends Graph>(
  workflow: W,
  registry: Reg,
  node: WorkflowNode,
  accounts: Account[],
): { workflow: W; replaced: Record<string, string>; unchosen: string | null } | null {
  const type = typeOfNode(registry, node);
  if (!type || !typeOf(registry, type.emailVersion) || !nodeById(workflow, node.id)) return null;
  const switching = [node.id];
  if (node.kind === 'trigger' || type.kind === 'trigger') {
    for (const id of downstreamIds(workflow, node.id)) {
      const n = nodeById(workflow, id);
      const t = typeOfNode(registry, n);
      if (!n || !t || !typeOf(registry, t.emailVersion) || switching.includes(id)) continue;
      if (edgesInto(workflow, id, 'via').length > 0 || !accountFromFlow(workflow, registry, n)) continue;
      switching.push(id);
    }
  }
  const noted = new Set<string>();
  for (const id of switching) {
    for (const up of upstreamIds(workflow, id)) if (isSetupKind(nodeById(workflow, up)?.kind)) noted.add(up);
  }
  const made = new Map<string, WorkflowNode>();
  const nodes = workflow.nodes.map((n) => {
    if (!switching.includes(n.id)) return n;
    const target = typeOf(registry, typeOfNode(registry, n)?.emailVersion) as NodeType;
    const fresh = newNode(target, n.position);
    if (n.parent) fresh.parent = n.parent;
    fresh.config = migrateSettings(n.config, target);
    made.set(n.id, fresh);
    return fresh;
  });
  const edges: Edge[] = [];
  for (const e of workflow.edges) {
    let { fromNode, fromPort, toNode } = e;
    const newFrom = made.get(fromNode);
    if (newFrom) {
      const outs = typeOfNode(registry, newFrom)?.outputs ?? [];
      const port = outs.find((o) => o.id === fromPort) ?? outs[0];
      if (!port) continue;
      fromNode = newFrom.id;
      fromPort = port.id;
    }
    const newTo = made.get(toNode);
    if (newTo) {
      const inp = typeOfNode(registry, newTo)?.inputs.find((i) => i.id === e.toPort);
      if (!inp || isAccountPort(inp)) continue;
      toNode = newTo.id;
    }
    edges.push({ ...e, fromNode, fromPort, toNode });
  }
  let wf: W = { ...workflow, nodes, edges };
  let unchosen: string | null = null;
  for (const id of switching) {
    const fresh = made.get(id);
    const current = fresh ? nodeById(wf, fresh.id) : undefined;
    if (!current) continue;
    const wired = autoWire(wf, registry, current, accounts);
    wf = wired.workflow;
    if (wired.unchosen) unchosen = wired.unchosen;
  }
  for (;;) {
    const idle = [...noted].filter((id) => nodeById(wf, id) && edgesFrom(wf, id).length === 0);
    if (idle.length === 0) break;
    wf = removeSteps(wf, idle);
  }
  const replaced: Record<string, string> = {};
  for (const [oldId, fresh] of made) replaced[oldId] = fresh.id;
  return { workflow: wf, replaced, unchosen };
}

// Removes steps and their edges; the steps of a removed group stay where they are, on their own.
export function removeSteps<W extends Graph>(workflow: W, ids: Iterable<string>): W {
  const gone = new Set(ids);
  const nodes: WorkflowNode[] = [];
  for (const n of workflow.nodes) {
    if (gone.has(n.id)) continue;
    if (n.parent && gone.has(n.parent)) {
      const { parent: _dropped, ...rest } = n;
      nodes.push({ ...rest, position: absolutePosition(workflow, n) });
    } else nodes.push(n);
  }
  const edges = workflow.edges.filter((e) => !gone.has(e.fromNode) && !gone.has(e.toNode));
  return { ...workflow, nodes, edges };
}

// ---- Routes and output labels -------------------------------------------------------------------

// The route settings in use: "kind1" to "kind10" with a name or a hint, or listed in an extra list.
export function routeKeys(settings: Settings, extra: readonly string[] = [], more: readonly string[] = []): string[] {
  const out: string[] = [];
  for (let i = 1; i <= 10; i++) {
    const key = `kind${i}`;
    if (!isBlankText(settings[key]) || !isBlankText(settings[hintKey(key)]) || extra.includes(key) || more.includes(key)) {
      out.push(key);
    }
  }
  return out;
}

function labelKeyOf(type: NodeType, portId: string): string | undefined {
  return type.portLabelKeys.find(([p]) => p === portId)?.[1];
}

// An output's label: the setting that names it, else the port's own label.
export function outputLabel(type: NodeType, port: Port, settings: Settings): string {
  const key = labelKeyOf(type, port.id);
  const v = key ? settings[key] : undefined;
  return typeof v === 'string' && v.trim() !== '' ? v.trim() : port.label;
}

// The outputs a step draws: labelled routes only once they are named or wired.
export function shownOutputs(type: NodeType, node: WorkflowNode, wired: Iterable<string>): Port[] {
  const wiredPorts = new Set(wired);
  const settings = settingsOf(node);
  return type.outputs.filter((o) => {
    const key = labelKeyOf(type, o.id);
    return key === undefined || !isBlankText(settings[key]) || wiredPorts.has(o.id);
  });
}

// ---- Steps found on a web site ------------------------------------------------------------------

export interface StepToAdd {
  typeId: string;
  config?: Settings | null;
  credential?: { origin: string } | null;
}

// Adds proposed steps down a column from a position, each with the saved web credential of its
// origin when exactly one is saved.
export function addStepsAt<W extends Graph>(
  workflow: W,
  registry: Reg,
  items: StepToAdd[],
  position: Position,
  credentials: Pick<WebCredential, 'id' | 'origin'>[],
): { workflow: W; ids: string[] } {
  let wf = workflow;
  const ids: string[] = [];
  for (const item of items) {
    const type = typeOf(registry, item.typeId);
    if (!type) continue;
    const created = newNode(type, freeSpotInColumn(wf, position.x, position.y));
    created.config = { ...created.config, ...(isObject(item.config) ? deepCopy(item.config) : {}) };
    if (item.credential) {
      const matching = credentials.filter((c) => c.origin === item.credential?.origin);
      if (matching.length === 1 && matching[0]) created.config.credential = matching[0].id;
    }
    wf = { ...wf, nodes: groupsFirst([...wf.nodes, created]) };
    ids.push(created.id);
  }
  return { workflow: wf, ids };
}

// The name the user knows an output port by, for a port a run went out of: its label (the
// route's name for a named route); "Yes" and "No" for a yes/no result given without a type.
// The port a run went out of, named only when the step had a choice: a step with one output
// always goes out of it, so naming it says nothing ("ran went out of With its fields").
export function chosenPortName(type: NodeType | undefined, port: unknown, settings: Settings = {}): string | null {
  if (port == null || port === '') return null;
  if (type && type.outputs.length <= 1 && (type.outputs.length === 0 || type.outputs[0]?.id === String(port))) return null;
  return portName(type, port, settings);
}

export function portName(type: NodeType | undefined, port: unknown, settings: Settings = {}): string {
  const id = String(port);
  const found = type?.outputs.find((p) => p.id === id);
  if (type && found) return outputLabel(type, found, settings);
  if (id === 'true') return 'Yes';
  if (id === 'false') return 'No';
  return id;
}
