// Small helpers over the catalog and a pipeline's graph that the other model files share.

import type { Edge, Graph, JsonObject, JsonValue, NodeKind, NodeType, Registry, Settings, WorkflowNode } from './types';

// Type ids the views refer to by name.
export const typeIds = {
  group: 'core.group',
  mcpTool: 'mcp.tool',
  httpRequest: 'web.http.request',
  customScript: 'custom.script',
  newConnection: 'local.connections.new',
  feedStep: 'local.notify.feed',
  condition: 'logic.if',
} as const;

// The setting of an HTTP request step that holds the fields it found.
export const foundFieldsKey = 'foundFields';

const typeIndexes = new WeakMap<Registry, Map<string, NodeType>>();

// The type of that id; nothing when the catalog is not loaded or has no such type. The first
// entry with an id wins, as in the back end.
export function typeOf(registry: Registry | null | undefined, typeId: string | null | undefined): NodeType | undefined {
  if (!registry || typeId == null) return undefined;
  let index = typeIndexes.get(registry);
  if (!index) {
    index = new Map();
    for (const t of registry.types) if (!index.has(t.typeId)) index.set(t.typeId, t);
    typeIndexes.set(registry, index);
  }
  return index.get(typeId);
}

export function nodeById(graph: Graph, id: string | null | undefined): WorkflowNode | undefined {
  if (id == null) return undefined;
  return graph.nodes.find((n) => n.id === id);
}

export function typeOfNode(registry: Registry | null | undefined, node: WorkflowNode | undefined): NodeType | undefined {
  return node ? typeOf(registry, node.typeId) : undefined;
}

export const setupKinds: ReadonlySet<NodeKind> = new Set<NodeKind>(['provider', 'account', 'service']);
export const flowKinds: ReadonlySet<NodeKind> = new Set<NodeKind>(['trigger', 'action', 'ai', 'logic', 'approval']);

export function isSetupKind(kind: NodeKind | undefined): boolean {
  return kind !== undefined && setupKinds.has(kind);
}

export function isGroup(node: WorkflowNode): boolean {
  return node.kind === 'group' || node.typeId === typeIds.group;
}

// A node's settings as an object, whatever the record holds.
export function settingsOf(node: { config?: unknown } | undefined): Settings {
  const c = node?.config;
  return isObject(c) ? c : {};
}

export function isObject(value: unknown): value is JsonObject {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// Blank: anything that is not a text with something besides white space.
export function isBlankText(value: unknown): boolean {
  return typeof value !== 'string' || value.trim() === '';
}

export function nonBlankText(value: unknown): string | undefined {
  return typeof value === 'string' && value.trim() !== '' ? value : undefined;
}

export function deepCopy<T extends JsonValue | undefined>(value: T): T {
  if (value === undefined || value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) return value.map((v) => deepCopy(v)) as T;
  const out: JsonObject = {};
  for (const [k, v] of Object.entries(value)) out[k] = deepCopy(v);
  return out as T;
}

export function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a) && Array.isArray(b)) {
    return a.length === b.length && a.every((v, i) => deepEqual(v, b[i]));
  }
  const ka = Object.keys(a as object);
  const kb = Object.keys(b as object);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => Object.hasOwn(b as object, k) && deepEqual((a as JsonObject)[k], (b as JsonObject)[k]));
}

// A random UUID. The page runs in a secure context, where the platform's generator exists; the
// fallback only serves environments without it.
export function newId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  const b = new Uint8Array(16);
  if (c && typeof c.getRandomValues === 'function') c.getRandomValues(b);
  else for (let i = 0; i < 16; i++) b[i] = Math.floor(Math.random() * 256);
  b[6] = ((b[6] ?? 0) & 0x0f) | 0x40;
  b[8] = ((b[8] ?? 0) & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function edgesInto(graph: Graph, nodeId: string, port?: string): Edge[] {
  return graph.edges.filter((e) => e.toNode === nodeId && (port === undefined || e.toPort === port));
}

export function edgesFrom(graph: Graph, nodeId: string): Edge[] {
  return graph.edges.filter((e) => e.fromNode === nodeId);
}

function edgesBy(graph: Graph, end: 'fromNode' | 'toNode'): Map<string, Edge[]> {
  const map = new Map<string, Edge[]>();
  for (const e of graph.edges) {
    const list = map.get(e[end]);
    if (list) list.push(e);
    else map.set(e[end], [e]);
  }
  return map;
}

// Breadth-first walk from a node along edges in one direction; the ids met, nearest first (the
// start itself only when it lies on a cycle).
function walk(graph: Graph, start: string, direction: 'down' | 'up', follow: (e: Edge) => boolean): string[] {
  const by = edgesBy(graph, direction === 'down' ? 'fromNode' : 'toNode');
  const seen = new Set<string>();
  const out: string[] = [];
  let level = [start];
  while (level.length > 0) {
    const next: string[] = [];
    for (const id of level) {
      for (const e of by.get(id) ?? []) {
        if (!follow(e)) continue;
        const other = direction === 'down' ? e.toNode : e.fromNode;
        if (seen.has(other)) continue;
        seen.add(other);
        out.push(other);
        next.push(other);
      }
    }
    level = next;
  }
  return out;
}

// Whether a path of one or more edges leads from one step to the other.
export function reaches(graph: Graph, from: string, to: string): boolean {
  return walk(graph, from, 'down', () => true).includes(to);
}

// Every step upstream of a node, nearest first, over the edges `follow` accepts.
export function upstreamIds(graph: Graph, nodeId: string, follow: (e: Edge) => boolean = () => true): string[] {
  return walk(graph, nodeId, 'up', follow);
}

// Every step downstream of a node, nearest first.
export function downstreamIds(graph: Graph, nodeId: string): string[] {
  return walk(graph, nodeId, 'down', () => true);
}

// The node list with every group first, in their order, then the rest in theirs: a group frame
// must come before the steps it holds.
export function groupsFirst(nodes: WorkflowNode[]): WorkflowNode[] {
  return [...nodes.filter(isGroup), ...nodes.filter((n) => !isGroup(n))];
}

// The node's position plus its parent's, when the parent exists.
export function absolutePosition(graph: Graph, node: WorkflowNode): { x: number; y: number } {
  const parent = node.parent ? nodeById(graph, node.parent) : undefined;
  if (!parent) return { x: node.position.x, y: node.position.y };
  return { x: node.position.x + parent.position.x, y: node.position.y + parent.position.y };
}

// Code points, so a cut never splits a character in two.
export function cutText(text: string, max: number): string {
  const chars = Array.from(text);
  return chars.length > max ? chars.slice(0, max).join('') : text;
}

// The blank-separated words of a query, in lower case.
export function wordsIn(query: string): string[] {
  return query.toLowerCase().trim().split(/\s+/).filter((w) => w !== '');
}
