import { describe, expect, it } from 'vitest';
import { edge, node, registry, workflow } from '../model/test-catalog';
import type { Graph, WorkflowNode } from '../model/types';
import {
  absolutePosition,
  autoLayout,
  copyFragment,
  fitGroups,
  freeSpot,
  groupSelection,
  groupSize,
  groupsFirst,
  layoutIfAsked,
  pasteFragment,
  regroupAfterMove,
  removeGroup,
  unparent,
} from './geometry';

const byId = (g: Graph, id: string) => g.nodes.find((n) => n.id === id) as WorkflowNode;
const group = (id: string, x: number, y: number, width?: number, height?: number, extra: Partial<WorkflowNode> = {}) =>
  node(id, 'core.group', x, y, { config: width === undefined ? { title: 'G' } : { title: 'G', width, height: height ?? width }, ...extra });

describe('groups', () => {
  it.each([
    ['its own size', { width: 500, height: 300 }, { width: 500, height: 300 }],
    ['the default without one', {}, { width: 400, height: 240 }],
    ['the default for a size that is not positive', { width: 0, height: 300 }, { width: 400, height: 240 }],
    ['the default for text', { width: '500', height: '300' }, { width: 400, height: 240 }],
  ])('groupSize: %s', (_, config, want) => {
    expect(groupSize(node('g', 'core.group', 0, 0, { config }))).toEqual(want);
  });

  it('absolutePosition adds the parent’s position, and unparent keeps the step in place', () => {
    const wf = workflow([group('g', 100, 50), node('c', 'logic.if', 10, 20, { parent: 'g' }), node('lost', 'logic.if', 5, 5, { parent: 'gone' })]);
    expect(absolutePosition(wf, byId(wf, 'c'))).toEqual({ x: 110, y: 70 });
    expect(absolutePosition(wf, byId(wf, 'lost'))).toEqual({ x: 5, y: 5 });
    const free = unparent(wf, byId(wf, 'c'));
    expect(free.position).toEqual({ x: 110, y: 70 });
    expect('parent' in free).toBe(false);
  });

  it('groupsFirst puts every group first in its order', () => {
    const nodes = [node('a', 'logic.if'), group('g1', 0, 0), node('b', 'logic.if'), group('g2', 0, 0)];
    expect(groupsFirst(nodes).map((n) => n.id)).toEqual(['g1', 'g2', 'a', 'b']);
  });

  it('grouping one step at (100, 100) gives a group at (68, 32) of 264 × 190', () => {
    const wf = workflow([node('a', 'logic.if', 100, 100)]);
    const got = groupSelection(wf, ['a']);
    expect(got?.group).toMatchObject({ kind: 'group', typeId: 'core.group', position: { x: 68, y: 32 }, config: { title: 'Group', width: 264, height: 190 } });
    const g = got?.workflow as Graph;
    expect(g.nodes[0]?.id).toBe(got?.group.id);
    expect(byId(g, 'a')).toMatchObject({ parent: got?.group.id, position: { x: 32, y: 68 } });
  });

  it('grouping spans every selected step with its real size and ignores selected groups', () => {
    const wf = workflow([group('old', 0, 0, 500, 500), node('a', 'logic.if', 0, 0), node('b', 'logic.if', 300, 200)]);
    const sizes: Record<string, { width: number; height: number }> = { a: { width: 100, height: 50 }, b: { width: 150.4, height: 60 } };
    const got = groupSelection(wf, ['a', 'b', 'old'], (id) => sizes[id] ?? { width: 1, height: 1 });
    expect(got?.group.config).toEqual({ title: 'Group', width: 514, height: 360 });
    expect(byId(got?.workflow as Graph, 'old').parent).toBeUndefined();
  });

  it('grouping needs a step', () => {
    const wf = workflow([group('g', 0, 0)]);
    expect(groupSelection(wf, ['g'])).toBeNull();
    expect(groupSelection(wf, [])).toBeNull();
  });

  it('removeGroup leaves its steps where they are', () => {
    const wf = workflow([group('g', 100, 100), node('c', 'logic.if', 10, 10, { parent: 'g' }), node('d', 'logic.if', 1, 1)]);
    const g = removeGroup(wf, 'g');
    expect(g.nodes.map((n) => [n.id, n.position, n.parent])).toEqual([
      ['c', { x: 110, y: 110 }, undefined],
      ['d', { x: 1, y: 1 }, undefined],
    ]);
  });
});

describe('regroupAfterMove', () => {
  const wf = workflow([
    group('g1', 0, 0, 400, 240),
    group('g2', 1000, 0, 400, 240),
    node('in', 'logic.if', 500, 0),
    node('kid', 'logic.if', 10, 40, { parent: 'g1' }),
    node('edge', 'logic.if', 300, 195),
  ]);

  it('a step moved over a group joins it at a relative position', () => {
    const moved = workflow(wf.nodes.map((n) => (n.id === 'in' ? { ...n, position: { x: 1100, y: 50 } } : n)));
    const g = regroupAfterMove(moved, ['in']);
    expect(byId(g, 'in')).toMatchObject({ parent: 'g2', position: { x: 100, y: 50 } });
  });

  it('a step moved out of its group leaves it', () => {
    const moved = workflow(wf.nodes.map((n) => (n.id === 'kid' ? { ...n, position: { x: 600, y: 600 } } : n)));
    const g = regroupAfterMove(moved, ['kid']);
    expect(byId(g, 'kid').parent).toBeUndefined();
    expect(byId(g, 'kid').position).toEqual({ x: 600, y: 600 });
  });

  it('a centre on the group’s border counts as inside', () => {
    // Centre (400, 240): the group's bottom-right corner.
    const g = regroupAfterMove(wf, ['edge']);
    expect(byId(g, 'edge')).toMatchObject({ parent: 'g1', position: { x: 300, y: 195 } });
  });

  it('gives back the same graph when nothing changed', () => {
    expect(regroupAfterMove(wf, ['kid', 'in', 'g1'])).toBe(wf);
  });
});

describe('fitGroups', () => {
  it('grows a group to hold a step moved past its edge and never shrinks it', () => {
    const wf = workflow([group('g', 0, 0, 400, 240), node('c', 'logic.if', 300, 200, { parent: 'g' })]);
    const g = fitGroups(wf, ['c']);
    expect(byId(g, 'g').config).toEqual({ title: 'G', width: 572, height: 332 });
    const small = workflow([group('g', 0, 0, 400, 240), node('c', 'logic.if', 40, 70, { parent: 'g' })]);
    expect(fitGroups(small, ['c'])).toBe(small);
  });

  it('moves the group up and left for a step above or left of its padding, keeping steps in place', () => {
    const wf = workflow([group('g', 100, 100, 400, 240), node('c', 'logic.if', 10, 20, { parent: 'g' }), node('d', 'logic.if', 100, 100, { parent: 'g' })]);
    const g = fitGroups(wf, ['c'], () => ({ width: 200, height: 90 }));
    expect(byId(g, 'g').position).toEqual({ x: 78, y: 52 });
    expect(byId(g, 'c').position).toEqual({ x: 32, y: 68 });
    expect(absolutePosition(g, byId(g, 'c'))).toEqual({ x: 110, y: 120 });
    expect(absolutePosition(g, byId(g, 'd'))).toEqual({ x: 200, y: 200 });
    // The shift makes the lowest step reach past the bottom: the group grows to hold it.
    expect(byId(g, 'g').config).toMatchObject({ width: 400, height: 270 });
  });

  it('leaves groups without steps, and groups not named, alone', () => {
    const wf = workflow([group('g', 0, 0, 100, 100), group('h', 0, 0, 100, 100), node('c', 'logic.if', 500, 500, { parent: 'h' })]);
    expect(fitGroups(wf, ['g'])).toBe(wf);
    expect(byId(fitGroups(wf, ['h']), 'h').config).toMatchObject({ width: 772, height: 632 });
  });
});

describe('copy and paste', () => {
  const wf = workflow(
    [
      group('g', 100, 100, 400, 240),
      node('c', 'logic.if', 10, 50, { parent: 'g' }),
      node('a', 'logic.if', 600, 300, { config: { list: [1] } }),
      node('e', 'core.empty', 0, 0, { kind: 'empty' }),
      node('o', 'logic.if', 900, 900),
    ],
    [edge('c', 'yes', 'a', 'in'), edge('a', 'yes', 'o', 'in')],
  );

  it('copies chosen steps with the children of chosen groups, without empty steps', () => {
    const f = copyFragment(wf, ['g', 'a', 'e']);
    expect(f?.nodes.map((n) => n.id)).toEqual(['g', 'c', 'a']);
    expect(f?.edges.map((x) => `${x.fromNode}>${x.toNode}`)).toEqual(['c>a']);
    expect(copyFragment(wf, ['e'])).toBeNull();
  });

  it('a copied step without its group is copied at its canvas position', () => {
    const f = copyFragment(wf, ['c']);
    expect(f?.nodes[0]).toMatchObject({ id: 'c', position: { x: 110, y: 150 } });
    expect(f?.nodes[0]?.parent).toBeUndefined();
  });

  it('the copy is deep', () => {
    const f = copyFragment(wf, ['a']);
    (f?.nodes[0]?.config.list as number[]).push(2);
    expect(byId(wf, 'a').config.list).toEqual([1]);
  });

  it('pasting without a position lands 40 right of and below the copy, and again on the same place', () => {
    const f = copyFragment(wf, ['g', 'a']);
    if (!f) throw new Error('no fragment');
    const once = pasteFragment(wf, f);
    const twice = pasteFragment(once.workflow, f);
    for (const paste of [once, twice]) {
      const nodes = paste.ids.map((id) => byId(paste.workflow, id));
      expect(nodes.map((n) => n.position)).toEqual([
        { x: 140, y: 140 },
        { x: 10, y: 50 },
        { x: 640, y: 340 },
      ]);
      expect(nodes[1]?.parent).toBe(nodes[0]?.id);
      expect(paste.ids.every((id) => !['g', 'c', 'a'].includes(id))).toBe(true);
    }
    const newEdge = once.workflow.edges[once.workflow.edges.length - 1];
    expect(newEdge?.fromNode).toBe(once.ids[1]);
    expect(newEdge?.toNode).toBe(once.ids[2]);
    expect(once.workflow.nodes.slice(0, 2).every((n) => n.kind === 'group')).toBe(true);
  });

  it('pasting at a position puts the fragment’s top-left there', () => {
    const f = copyFragment(wf, ['g', 'a']);
    if (!f) throw new Error('no fragment');
    const { workflow: g, ids } = pasteFragment(wf, f, { x: 0, y: 0 });
    expect(ids.map((id) => byId(g, id).position)).toEqual([
      { x: 0, y: 0 },
      { x: 10, y: 50 },
      { x: 500, y: 200 },
    ]);
  });
});

describe('freeSpot', () => {
  const wf = workflow([node('a', 'logic.if', 0, 0), node('b', 'logic.if', 0, 110), group('g', 0, 0, 1000, 1000)]);

  it.each([
    ['a free place stays', { x: 500, y: 0 }, { x: 500, y: 0 }],
    ['moves below every step in the way', { x: 50, y: 20 }, { x: 50, y: 220 }],
    ['a step less than half the gap above counts', { x: 0, y: 95 }, { x: 0, y: 220 }],
  ])('%s', (_, at, want) => {
    expect(freeSpot(wf, at)).toEqual(want);
  });

  it('uses real sizes and a gap of its own', () => {
    expect(freeSpot(wf, { x: 0, y: 0 }, () => ({ width: 50, height: 40 }), { width: 50, height: 40 }, 0)).toEqual({ x: 0, y: 40 });
  });
});

describe('autoLayout', () => {
  it('lays the flow out in columns by depth, rows after their sources, setup chains above', () => {
    const wf = workflow(
      [
        node('t2', 'local.schedule.every', 0, 500),
        node('t1', 'local.schedule.every', 0, 100),
        node('a', 'logic.if', 0, 0),
        node('b', 'local.notify.desktop', 0, 0),
        node('prov', 'slack.provider'),
        node('acc', 'slack.account'),
        node('svc', 'slack.messages'),
        node('post', 'slack.action.post', 0, 900),
        node('note', 'core.note', 5, 5),
        group('grp', 0, 0, 500, 300),
        node('kid', 'logic.if', 7, 7, { parent: 'grp' }),
      ],
      [
        edge('t1', 'out', 'a', 'in'),
        edge('t2', 'out', 'b', 'in'),
        edge('a', 'yes', 'post', 'in'),
        edge('prov', 'out', 'acc', 'in'),
        edge('acc', 'out', 'svc', 'in'),
        edge('svc', 'out', 'post', 'via'),
      ],
    );
    const g = autoLayout(wf, registry);
    const at = (id: string) => byId(g, id).position;
    expect(at('t1')).toEqual({ x: 0, y: 440 });
    expect(at('t2')).toEqual({ x: 0, y: 580 });
    expect(at('a')).toEqual({ x: 300, y: 440 });
    expect(at('b')).toEqual({ x: 300, y: 580 });
    expect(at('post')).toEqual({ x: 600, y: 440 });
    expect(at('prov')).toEqual({ x: 600, y: 0 });
    expect(at('acc')).toEqual({ x: 600, y: 140 });
    expect(at('svc')).toEqual({ x: 600, y: 280 });
    // Two rows of flow: the rest goes one row below with a margin.
    expect(at('note')).toEqual({ x: 0, y: 440 + 280 + 60 });
    expect(at('grp')).toEqual({ x: 260, y: 780 });
    expect(at('kid')).toEqual({ x: 7, y: 7 });
  });

  it('lays out a cycle of flow steps without endless recursion', () => {
    const wf = workflow(
      [node('a', 'logic.if', 0, 0), node('b', 'logic.if', 0, 100), node('c', 'logic.if', 0, 200)],
      [edge('a', 'yes', 'b', 'in'), edge('b', 'yes', 'c', 'in'), edge('c', 'yes', 'a', 'in')],
    );
    const g = autoLayout(wf, registry);
    // The step met again on the path counts as column 0 for its successor: b, c, a.
    expect(g.nodes.map((n) => [n.id, n.position.x])).toEqual([
      ['a', 900],
      ['b', 300],
      ['c', 600],
    ]);
    expect(g.nodes.every((n) => n.position.y === 0)).toBe(true);
  });

  it('gives each chain its own column and places a chain that feeds nothing by provider', () => {
    const wf = workflow(
      [
        node('t', 'local.schedule.every'),
        node('post', 'slack.action.post'),
        node('svc', 'slack.messages'),
        node('acc1', 'slack.account'),
        node('acc2', 'slack.account'),
      ],
      [edge('t', 'out', 'post', 'in'), edge('acc1', 'out', 'svc', 'in'), edge('svc', 'out', 'post', 'via')],
    );
    const g = autoLayout(wf, registry);
    expect(byId(g, 'acc1').position).toEqual({ x: 300, y: 140 });
    expect(byId(g, 'svc').position).toEqual({ x: 300, y: 280 });
    // acc2 feeds nothing: it wants the Slack step's column, which is taken, so it goes right.
    expect(byId(g, 'acc2').position).toEqual({ x: 600, y: 140 });
  });

  it('puts the rest at the top when there is no flow', () => {
    const g = autoLayout(workflow([node('n1', 'core.note'), node('n2', 'core.note')]), registry);
    expect(g.nodes.map((n) => n.position)).toEqual([
      { x: 0, y: 0 },
      { x: 260, y: 0 },
    ]);
  });

  it('layoutIfAsked lays out only a graph that asks for it', () => {
    const graph = { ...workflow([node('a', 'logic.if', 77, 77)]), layout: true };
    expect(layoutIfAsked(graph, registry).nodes[0]?.position).toEqual({ x: 0, y: 0 });
    const plain = workflow([node('a', 'logic.if', 77, 77)]);
    expect(layoutIfAsked(plain, registry)).toBe(plain);
  });
});
