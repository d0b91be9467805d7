// Placing steps on a pipeline's canvas: group frames, free spots, copy and paste, fitting groups
// around their steps, and the automatic layout behind "tidy". Positions are canvas units; a
// group's children store theirs relative to the group's top-left corner.

import {
  absolutePosition,
  deepCopy,
  flowKinds,
  groupsFirst,
  isGroup,
  newId,
  nodeById,
  setupKinds,
  typeIds,
  typeOfNode,
} from '../model/graph';
import type { Graph, Position, Registry, Size, WorkflowNode } from '../model/types';

export { absolutePosition, groupsFirst };

export const groupType = typeIds.group;
export const groupPadding = 32;
export const groupHeader = 36;
export const defaultStepSize: Size = { width: 200, height: 90 };
export const defaultGroupSize: Size = { width: 400, height: 240 };
export const fittingFallbackSize: Size = { width: 240, height: 100 };
export const layoutColumnWidth = 300;
export const layoutRowHeight = 140;
export const setupBand = 440;

// A step's real size on the canvas, by node id.
export type SizeOf = (nodeId: string) => Size;

const defaultSizeOf: SizeOf = () => defaultStepSize;

export type Fragment = Graph;

function positiveNumber(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v) && v > 0;
}

export function groupSize(group: WorkflowNode): Size {
  const c = group.config;
  const width = c && typeof c === 'object' ? c.width : undefined;
  const height = c && typeof c === 'object' ? c.height : undefined;
  return positiveNumber(width) && positiveNumber(height) ? { width, height } : defaultGroupSize;
}

// A position at or below the given one where a step of that size overlaps no other step.
export function freeSpot(
  graph: Graph,
  position: Position,
  sizeOf: SizeOf = defaultSizeOf,
  size: Size = defaultStepSize,
  gap = 20,
): Position {
  const boxes = graph.nodes
    .filter((n) => !isGroup(n))
    .map((n) => ({ ...absolutePosition(graph, n), ...sizeOf(n.id) }));
  const spot = { x: position.x, y: position.y };
  const half = gap / 2;
  for (let i = 0; i <= boxes.length; i++) {
    const hit = boxes.find(
      (b) =>
        spot.x < b.x + b.width &&
        b.x < spot.x + size.width &&
        spot.y < b.y + b.height + half &&
        b.y < spot.y + size.height + half,
    );
    if (!hit) break;
    spot.y = hit.y + hit.height + gap;
  }
  return spot;
}

// A copy of the node at its canvas position, outside any group.
export function unparent(graph: Graph, node: WorkflowNode): WorkflowNode {
  const { parent: _dropped, ...rest } = node;
  return { ...rest, position: absolutePosition(graph, node) };
}

function boxOf(graph: Graph, nodes: WorkflowNode[], sizeOf: SizeOf) {
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const n of nodes) {
    const p = absolutePosition(graph, n);
    const s = sizeOf(n.id);
    minX = Math.min(minX, p.x);
    minY = Math.min(minY, p.y);
    maxX = Math.max(maxX, p.x + s.width);
    maxY = Math.max(maxY, p.y + s.height);
  }
  return { minX, minY, maxX, maxY };
}

// Puts the selected steps into a new group frame around them; null when no step is selected.
export function groupSelection<W extends Graph>(
  graph: W,
  ids: Iterable<string>,
  sizeOf: SizeOf = defaultSizeOf,
): { workflow: W; group: WorkflowNode } | null {
  const chosen = new Set(ids);
  const steps = graph.nodes.filter((n) => chosen.has(n.id) && !isGroup(n));
  if (steps.length === 0) return null;
  const box = boxOf(graph, steps, sizeOf);
  const group: WorkflowNode = {
    id: newId(),
    kind: 'group',
    typeId: groupType,
    position: { x: box.minX - groupPadding, y: box.minY - groupPadding - groupHeader },
    config: {
      title: 'Group',
      width: Math.round(box.maxX - box.minX + 2 * groupPadding),
      height: Math.round(box.maxY - box.minY + 2 * groupPadding + groupHeader),
    },
  };
  const nodes = graph.nodes.map((n) => {
    if (!chosen.has(n.id) || isGroup(n)) return n;
    const p = absolutePosition(graph, n);
    return { ...n, parent: group.id, position: { x: p.x - group.position.x, y: p.y - group.position.y } };
  });
  return { workflow: { ...graph, nodes: groupsFirst([...nodes, group]) }, group };
}

// The graph without the group; its steps stay where they are, on their own.
export function removeGroup<W extends Graph>(graph: W, groupId: string): W {
  const nodes = graph.nodes
    .filter((n) => n.id !== groupId)
    .map((n) => (n.parent === groupId ? unparent(graph, n) : n));
  const edges = graph.edges.filter((e) => e.fromNode !== groupId && e.toNode !== groupId);
  return { ...graph, nodes, edges };
}

// Moved steps join the group under their centre, or leave theirs when none is under it. The same
// graph when nothing changed.
export function regroupAfterMove<W extends Graph>(graph: W, movedIds: Iterable<string>, sizeOf: SizeOf = defaultSizeOf): W {
  const moved = new Set(movedIds);
  const groups = graph.nodes.filter(isGroup);
  let changed = false;
  const nodes = graph.nodes.map((n) => {
    if (!moved.has(n.id) || isGroup(n)) return n;
    const p = absolutePosition(graph, n);
    const s = sizeOf(n.id);
    const cx = p.x + s.width / 2;
    const cy = p.y + s.height / 2;
    const under = groups.find((g) => {
      const gp = absolutePosition(graph, g);
      const gs = groupSize(g);
      return cx >= gp.x && cx <= gp.x + gs.width && cy >= gp.y && cy <= gp.y + gs.height;
    });
    if ((under?.id ?? null) === (n.parent ?? null)) return n;
    changed = true;
    if (!under) return unparent(graph, n);
    const gp = absolutePosition(graph, under);
    return { ...n, parent: under.id, position: { x: p.x - gp.x, y: p.y - gp.y } };
  });
  return changed ? { ...graph, nodes: groupsFirst(nodes) } : graph;
}

// Grows and moves the groups that hold any of the nodes so all their steps fit inside, keeping
// every step where it is on the canvas. Groups never shrink. The same graph when nothing changed.
export function fitGroups<W extends Graph>(graph: W, nodeIds: Iterable<string>, sizeOf?: SizeOf): W {
  const sizes = sizeOf ?? (() => fittingFallbackSize);
  const ids = new Set(nodeIds);
  const groupIds = new Set<string>();
  for (const n of graph.nodes) {
    if (!ids.has(n.id)) continue;
    if (isGroup(n)) groupIds.add(n.id);
    if (n.parent) groupIds.add(n.parent);
  }
  let nodes = graph.nodes;
  let changed = false;
  for (const gid of groupIds) {
    const group = nodes.find((n) => n.id === gid && isGroup(n));
    const children = nodes.filter((n) => n.parent === gid);
    if (!group || children.length === 0) continue;
    let minX = Infinity;
    let minY = Infinity;
    let maxX = -Infinity;
    let maxY = -Infinity;
    for (const c of children) {
      const s = sizes(c.id);
      minX = Math.min(minX, c.position.x);
      minY = Math.min(minY, c.position.y);
      maxX = Math.max(maxX, c.position.x + s.width);
      maxY = Math.max(maxY, c.position.y + s.height);
    }
    const shiftX = Math.max(0, groupPadding - minX);
    const shiftY = Math.max(0, groupPadding + groupHeader - minY);
    const current = groupSize(group);
    const width = Math.max(current.width, Math.round(maxX + shiftX + groupPadding));
    const height = Math.max(current.height, Math.round(maxY + shiftY + groupPadding));
    if (shiftX === 0 && shiftY === 0 && width === current.width && height === current.height) continue;
    changed = true;
    nodes = nodes.map((n) => {
      if (n.id === gid) {
        const config = n.config && typeof n.config === 'object' ? n.config : {};
        return {
          ...n,
          position: { x: n.position.x - shiftX, y: n.position.y - shiftY },
          config: { ...config, width, height },
        };
      }
      if (n.parent === gid) return { ...n, position: { x: n.position.x + shiftX, y: n.position.y + shiftY } };
      return n;
    });
  }
  return changed ? { ...graph, nodes } : graph;
}

// A deep copy of the chosen steps (with the steps of chosen groups) and the edges between them.
export function copyFragment(graph: Graph, ids: Iterable<string>): Fragment | null {
  const chosen = new Set(ids);
  for (const n of graph.nodes) if (n.parent && chosen.has(n.parent)) chosen.add(n.id);
  const picked = graph.nodes.filter((n) => chosen.has(n.id) && n.kind !== 'empty');
  if (picked.length === 0) return null;
  const kept = new Set(picked.map((n) => n.id));
  const nodes = picked.map((n) => {
    const copy = (n.parent && !kept.has(n.parent) ? unparent(graph, n) : n) as WorkflowNode;
    return { ...copy, position: { ...copy.position }, config: deepCopy(copy.config) };
  });
  const edges = graph.edges.filter((e) => kept.has(e.fromNode) && kept.has(e.toNode)).map((e) => ({ ...e }));
  return { nodes, edges };
}

// Pastes a fragment with fresh ids, its top-left at the position, or 40 right of and below where
// it was copied from.
export function pasteFragment<W extends Graph>(graph: W, fragment: Fragment, position?: Position): { workflow: W; ids: string[] } {
  const ids = new Map<string, string>();
  for (const n of fragment.nodes) ids.set(n.id, newId());
  const topLevel = (n: WorkflowNode) => !n.parent || !ids.has(n.parent);
  const tops = fragment.nodes.filter(topLevel);
  let dx = 40;
  let dy = 40;
  if (position && tops.length > 0) {
    dx = position.x - Math.min(...tops.map((n) => n.position.x));
    dy = position.y - Math.min(...tops.map((n) => n.position.y));
  }
  const pasted = fragment.nodes.map((n): WorkflowNode => {
    const { parent, ...rest } = n;
    const base = { ...rest, id: ids.get(n.id) as string, config: deepCopy(n.config) };
    if (!topLevel(n) && parent) return { ...base, parent: ids.get(parent) as string, position: { ...n.position } };
    return { ...base, position: { x: n.position.x + dx, y: n.position.y + dy } };
  });
  const edges = fragment.edges
    .filter((e) => ids.has(e.fromNode) && ids.has(e.toNode))
    .map((e) => ({ ...e, id: newId(), fromNode: ids.get(e.fromNode) as string, toNode: ids.get(e.toNode) as string }));
  return {
    workflow: { ...graph, nodes: groupsFirst([...graph.nodes, ...pasted]), edges: [...graph.edges, ...edges] },
    ids: pasted.map((n) => n.id),
  };
}

// ---- Automatic layout ---------------------------------------------------------------------------

const setupLevels: Partial<Record<string, number>> = { provider: 0, account: 1, service: 2 };

// New positions for the top-level steps: the flow in columns by depth, rows following their
// sources; each account chain above the flow in its own column; everything else in a row below.
export function autoLayout<W extends Graph>(graph: W, registry: Registry | null | undefined): W {
  const top = graph.nodes.filter((n) => !n.parent);
  const flow = top.filter((n) => flowKinds.has(n.kind));
  const setup = top.filter((n) => setupKinds.has(n.kind));
  const flowIds = new Set(flow.map((n) => n.id));

  const sourcesOf = new Map<string, string[]>();
  for (const e of graph.edges) {
    if (!flowIds.has(e.fromNode) || !flowIds.has(e.toNode)) continue;
    const list = sourcesOf.get(e.toNode) ?? [];
    if (!list.includes(e.fromNode)) list.push(e.fromNode);
    sourcesOf.set(e.toNode, list);
  }
  const columnOf = new Map<string, number>();
  const onPath = new Set<string>();
  const column = (id: string): number => {
    const known = columnOf.get(id);
    if (known !== undefined) return known;
    if (onPath.has(id)) return 0;
    onPath.add(id);
    const sources = sourcesOf.get(id) ?? [];
    const c = sources.length === 0 ? 0 : 1 + Math.max(...sources.map(column));
    onPath.delete(id);
    columnOf.set(id, c);
    return c;
  };
  const byY = [...flow].sort((a, b) => a.position.y - b.position.y);
  const columns: WorkflowNode[][] = [];
  for (const n of byY) (columns[column(n.id)] ??= []).push(n);

  const rowOf = new Map<string, number>();
  let rows = 0;
  columns.forEach((list, c) => {
    if (!list) return;
    let next = 0;
    const placed = list.map((n, at) => {
      const rowsOfSources = (sourcesOf.get(n.id) ?? []).map((s) => rowOf.get(s)).filter((r): r is number => r !== undefined);
      const mean = rowsOfSources.length > 0 ? rowsOfSources.reduce((a, b) => a + b, 0) / rowsOfSources.length : undefined;
      return { n, at, mean };
    });
    if (c > 0) {
      // Steps without a placed source go last; ties keep their order by y.
      const key = (m: number | undefined) => (m === undefined ? Number.POSITIVE_INFINITY : m);
      placed.sort((a, b) => (key(a.mean) === key(b.mean) ? a.at - b.at : key(a.mean) - key(b.mean)));
    }
    for (const p of placed) {
      const row = c > 0 && p.mean !== undefined ? Math.max(next, Math.round(p.mean)) : next;
      rowOf.set(p.n.id, row);
      next = row + 1;
    }
    rows = Math.max(rows, next);
  });

  // Account chains: each setup step is named by the account it belongs to.
  const kindOf = (id: string) => nodeById(graph, id)?.kind;
  const chainOf = new Map<string, string>();
  for (const n of setup) {
    let chain = n.id;
    if (n.kind === 'provider') {
      const e = graph.edges.find((x) => x.fromNode === n.id && kindOf(x.toNode) === 'account');
      if (e) chain = e.toNode;
    } else if (n.kind === 'service') {
      const e = graph.edges.find((x) => x.toNode === n.id && kindOf(x.fromNode) === 'account');
      if (e) chain = e.fromNode;
    }
    chainOf.set(n.id, chain);
  }
  const chains: string[] = [];
  for (const n of setup) {
    const c = chainOf.get(n.id) as string;
    if (!chains.includes(c)) chains.push(c);
  }
  const wanted = chains.map((chain, at) => {
    const members = setup.filter((n) => chainOf.get(n.id) === chain).map((n) => n.id);
    const fed = graph.edges
      .filter((e) => members.includes(e.fromNode) && flowIds.has(e.toNode))
      .map((e) => columnOf.get(e.toNode) ?? 0);
    let col = fed.length > 0 ? Math.min(...fed) : undefined;
    if (col === undefined && kindOf(chain) === 'account') {
      const accountType = typeOfNode(registry, nodeById(graph, chain));
      if (accountType) {
        const same = flow.filter((f) => {
          const t = typeOfNode(registry, f);
          if (!t) return false;
          return accountType.provider != null ? t.provider === accountType.provider : t.category === accountType.category;
        });
        if (same.length > 0) col = Math.min(...same.map((f) => columnOf.get(f.id) ?? 0));
      }
    }
    return { chain, at, col: col ?? 0 };
  });
  wanted.sort((a, b) => a.col - b.col || a.at - b.at);
  const chainColumn = new Map<string, number>();
  const taken = new Set<number>();
  for (const w of wanted) {
    let c = w.col;
    while (taken.has(c)) c++;
    taken.add(c);
    chainColumn.set(w.chain, c);
  }

  const topY = setup.length > 0 ? setupBand : 0;
  const positions = new Map<string, Position>();
  for (const n of flow) {
    positions.set(n.id, { x: (columnOf.get(n.id) ?? 0) * layoutColumnWidth, y: topY + (rowOf.get(n.id) ?? 0) * layoutRowHeight });
  }
  for (const n of setup) {
    const c = chainColumn.get(chainOf.get(n.id) as string) ?? 0;
    positions.set(n.id, { x: c * layoutColumnWidth, y: (setupLevels[n.kind] ?? 0) * layoutRowHeight });
  }
  const restY = topY + rows * layoutRowHeight + (rows > 0 ? 60 : 0);
  let x = 0;
  for (const n of top) {
    if (positions.has(n.id)) continue;
    positions.set(n.id, { x, y: restY });
    x += (isGroup(n) ? groupSize(n).width : defaultStepSize.width) + 60;
  }
  const nodes = graph.nodes.map((n) => {
    const p = positions.get(n.id);
    return p ? { ...n, position: p } : n;
  });
  return { ...graph, nodes };
}

// A proposed graph laid out when it asks for it with its `layout` flag.
export function layoutIfAsked<G extends Graph & { layout?: unknown }>(graph: G, registry: Registry | null | undefined): G {
  if (!graph.layout) return graph;
  return { ...graph, nodes: autoLayout(graph, registry).nodes };
}
