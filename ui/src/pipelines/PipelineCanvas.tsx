// The canvas of the open pipeline: its steps and pipes on a pannable, zoomable graph, connecting
// ports by dragging, the step picker's openings, the toolbar and the keyboard shortcuts. Every
// change goes through the store's edit.

import {
  Background,
  BaseEdge,
  Controls,
  MiniMap,
  ReactFlow,
  useReactFlow,
  type Connection,
  type EdgeProps,
  type Edge as FlowEdge,
  type NodeChangeset,
  type EdgeChangeset,
  type FinalConnectionState,
  type Node as FlowNode,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { defaultStepSize, freeSpot, groupSize, regroupAfterMove, type SizeOf } from '../canvas/geometry';
import { Icon } from '../icons/Icon';
import {
  absolutePosition,
  aiStepExplanation,
  allScopes,
  checkEdge,
  handleIds,
  isGroup,
  newId,
  nodeById,
  ownClientNoteShown,
  removeSteps,
  toneClass,
  typeOf,
} from '../model';
import type { Edge, PipelineItem, Position } from '../model';
import { consolePanelStore, type ConsolePanelStore } from '../stores/console';
import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import type { RunAnimation } from '../canvas/runAnimation';
import { chevronPath, edgeCurve, type Side } from './edgePath';
import { RunPulses } from './RunPulses';
import { FrameNode, shownStepData, StepNode, type FrameData, type StepData } from './StepNode';
import { StepPicker } from './StepPicker';
import { AskAiMenu } from '../localai/AskChat';
import { BuildingStrip, PlanBox } from './PlanPanes';

const isMac = typeof navigator !== 'undefined' && /Mac/.test(navigator.platform);
const mod = isMac ? '⌘' : 'Ctrl+';

interface PulseData extends Record<string, unknown> {
  via: boolean;
  tone: string;
  // The live runs whose balls travel along the pipe; none on a preview.
  anim?: RunAnimation;
}

export function PulseEdge(props: EdgeProps<FlowEdge<PulseData>>) {
  const c = edgeCurve(
    { x: props.sourceX, y: props.sourceY },
    props.sourcePosition as Side,
    { x: props.targetX, y: props.targetY },
    props.targetPosition as Side,
  );
  return (
    <>
      <BaseEdge id={props.id} path={c.path} className={props.data?.via ? `via-link${props.data.tone}` : 'pulse'} />
      {props.data?.anim && !props.data.via && <RunPulses anim={props.data.anim} edgeId={props.id} curve={c} />}
      <path
        className="edge-chevron"
        d={chevronPath}
        transform={`translate(${c.mid.x},${c.mid.y}) rotate(${c.angle})`}
        fill="none"
      />
    </>
  );
}

const nodeTypes = { step: StepNode, frame: FrameNode };

const ghostId = (id: string) => `ghost-${id}`;
const edgeTypes = { pulse: PulseEdge };

function editableTarget(t: EventTarget | null): boolean {
  if (!(t instanceof HTMLElement)) return false;
  return t.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName);
}

export function PipelineCanvas({
  w,
  store = pipelinesStore,
  console: consoleStore = consolePanelStore,
}: {
  w: PipelineItem;
  store?: PipelinesViewStore;
  console?: ConsolePanelStore;
}) {
  const registry = useStore(store, (s) => s.registry);
  const selection = useStore(store, (s) => s.selection);
  const picker = useStore(store, (s) => s.picker);
  const accounts = useStore(store, (s) => s.accounts);
  const providers = useStore(store, (s) => s.providers);
  const health = useStore(store, (s) => s.triggerHealth);
  const miniMap = useStore(store, (s) => s.miniMap);
  const planned = useStore(store, (s) => (s.plan?.stage === 'ready' && s.plan.workflowId === w.id ? s.plan.plan : null));
  useStore(store, (s) => s.undoTick);
  const consoleOpen = useStore(consoleStore, (s) => s.open);
  const flow = useReactFlow();
  const [dragged, setDragged] = useState<Record<string, Position>>({});
  const [measured, setMeasured] = useState<Record<string, { width: number; height: number }>>({});
  const [edgeSel, setEdgeSel] = useState<string[]>([]);
  const mouse = useRef<Position | null>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const pickerNode = store.pickerNodeId(picker);

  const sizeOf: SizeOf = useCallback(
    (id: string) => {
      const n = nodeById(w, id);
      if (n && isGroup(n)) return groupSize(n);
      return measured[id] ?? defaultStepSize;
    },
    [w, measured],
  );

  const nodes: FlowNode[] = useMemo(() => {
    const missing = new Set(w.missingAccess.flatMap((m) => m.scopes));
    const onResized = (id: string, x: number, y: number, width: number, height: number) => {
      store.edit(w.id, (wf) => {
        const g = nodeById(wf, id);
        if (!g) return wf;
        const dx = x - g.position.x;
        const dy = y - g.position.y;
        return {
          ...wf,
          nodes: wf.nodes.map((n) => {
            if (n.id === id) return { ...n, position: { x, y }, config: { ...n.config, width, height } };
            if (n.parent === id) return { ...n, position: { x: n.position.x - dx, y: n.position.y - dy } };
            return n;
          }),
        };
      });
    };
    return w.nodes.map((n): FlowNode => {
      const selected = selection.includes(n.id) || pickerNode === n.id;
      const position = dragged[n.id] ?? n.position;
      const base = { id: n.id, position, selected, ...(n.parent ? { parentId: n.parent } : {}) };
      if (isGroup(n)) {
        const size = groupSize(n);
        const data: FrameData = { node: n, onResized };
        return { ...base, type: 'frame', data, width: size.width, height: size.height, zIndex: -1 };
      }
      const type = typeOf(registry, n.typeId);
      const accountId = n.kind === 'account' ? (n.accountRef ?? undefined) : w.nodeAccounts[n.id];
      const data: StepData = {
        node: n,
        type,
        showsRun: true,
        lacksAccess: type ? allScopes(type).some((s) => missing.has(s)) : false,
        wired: w.edges.filter((e) => e.fromNode === n.id).map((e) => e.fromPort),
        accountId,
        account: accountId ? accounts.find((a) => a.id === accountId) : undefined,
        pipelineId: w.id,
        health: health[`${w.id}/${n.id}`],
        clientNote: type ? ownClientNoteShown(type, accountId, accounts, providers) : false,
        ai: aiStepExplanation(registry, w, n),
        store,
      };
      return { ...base, type: 'step', data, ...(measured[n.id] ? { measured: measured[n.id] } : {}) };
    });
  }, [w, registry, selection, pickerNode, dragged, accounts, providers, health, measured, store]);

  // The planned steps, drawn as ghosts until the plan is accepted.
  const ghosts: FlowNode[] = useMemo(() => {
    if (!planned) return [];
    return planned.nodes.map((n): FlowNode => {
      const type = typeOf(registry, n.typeId);
      const data = shownStepData(n, type, store, [], w.id);
      return {
        id: ghostId(n.id),
        position: n.position,
        ...(n.parent ? { parentId: ghostId(n.parent) } : {}),
        type: 'step',
        data,
        className: 'ghost',
        selectable: false,
        draggable: false,
        connectable: false,
        focusable: false,
      };
    });
  }, [planned, registry, w.id, store]);
  const ghostEdges: FlowEdge[] = useMemo(
    () =>
      (planned?.edges ?? []).map((e) => ({
        id: ghostId(e.id),
        source: ghostId(e.fromNode),
        target: ghostId(e.toNode),
        sourceHandle: e.fromPort,
        targetHandle: e.toPort,
        className: 'ghost',
        selectable: false,
        focusable: false,
      })),
    [planned],
  );
  // A planned pipeline that appears is brought into view with the steps it hangs from.
  useEffect(() => {
    if (!planned) return;
    const ids = new Set(planned.nodes.map((n) => ghostId(n.id)));
    for (const e of planned.edges) ids.add(ghostId(e.fromNode));
    const timer = setTimeout(() => void flow.fitView({ nodes: [...ids].map((id) => ({ id })), padding: 0.25, maxZoom: 1, duration: 300 }), 60);
    return () => clearTimeout(timer);
  }, [planned, flow]);

  const edges: FlowEdge[] = useMemo(() => {
    const rectOf = (id: string) => {
      const n = nodeById(w, id);
      return n ? { ...absolutePosition(w, n), ...sizeOf(id) } : undefined;
    };
    return w.edges.map((e): FlowEdge<PulseData> => {
      const h = handleIds(w, e, rectOf);
      const from = nodeById(w, e.fromNode);
      return {
        id: e.id,
        source: e.fromNode,
        target: e.toNode,
        sourceHandle: h.source,
        targetHandle: h.target,
        type: 'pulse',
        selected: edgeSel.includes(e.id),
        data: { via: e.toPort === 'via', tone: toneClass(typeOf(registry, from?.typeId)), anim: store.runAnimation },
      };
    });
  }, [w, registry, edgeSel, sizeOf, store]);

  const removeNodes = useCallback(
    (ids: string[]) => {
      if (ids.length === 0) return;
      store.edit(w.id, (wf) => removeSteps(wf, ids), 'delete');
      const s = store.get();
      if (s.selectedNodeId && ids.includes(s.selectedNodeId)) store.selectNode(null);
      const pn = store.pickerNodeId(s.picker);
      if (pn && ids.includes(pn)) store.setPicker(null);
    },
    [store, w.id],
  );

  const onNodesChange = useCallback(
    (changes: NodeChangeset) => {
      const dims = changes.getByType('dimensions');
      if (dims.length > 0) {
        setMeasured((m) => {
          const next = { ...m };
          for (const d of dims) if (d.dimensions) next[d.id] = { width: d.dimensions.width, height: d.dimensions.height };
          return next;
        });
      }
      const moves = changes.getByType('position');
      const ended = moves.filter((p) => p.dragging === false && p.position);
      const during = moves.filter((p) => p.dragging && p.position);
      if (during.length > 0) {
        setDragged((d) => {
          const next = { ...d };
          for (const p of during) next[p.id] = p.position!;
          return next;
        });
      }
      if (ended.length > 0) {
        const ids = ended.map((p) => p.id);
        store.edit(w.id, (wf) => {
          const moved = {
            ...wf,
            nodes: wf.nodes.map((n) => {
              const p = ended.find((x) => x.id === n.id);
              return p?.position ? { ...n, position: { x: p.position.x, y: p.position.y } } : n;
            }),
          };
          return regroupAfterMove(moved, ids, sizeOf);
        });
        setDragged((d) => {
          const next = { ...d };
          for (const id of ids) delete next[id];
          return next;
        });
      }
      const sel = changes.getByType('select');
      if (sel.length > 0) {
        let now = store.get().selection;
        for (const c of sel) now = c.selected ? (now.includes(c.id) ? now : [...now, c.id]) : now.filter((x) => x !== c.id);
        store.setSelection(now);
      }
      const gone = changes.getByType('remove').map((r) => r.id);
      removeNodes(gone);
    },
    [store, w.id, sizeOf, removeNodes],
  );

  const onEdgesChange = useCallback(
    (changes: EdgeChangeset) => {
      const sel = changes.getByType('select');
      if (sel.length > 0) {
        setEdgeSel((now) => {
          let next = now;
          for (const c of sel) next = c.selected ? [...next.filter((x) => x !== c.id), c.id] : next.filter((x) => x !== c.id);
          return next;
        });
      }
      const gone = new Set(changes.getByType('remove').map((r) => r.id));
      if (gone.size > 0) store.edit(w.id, (wf) => ({ ...wf, edges: wf.edges.filter((e) => !gone.has(e.id)) }), 'delete');
    },
    [store, w.id],
  );

  const toEdge = (c: Connection): Edge => ({
    id: newId(),
    fromNode: c.source,
    fromPort: (c.sourceHandle ?? '').split('@')[0] ?? '',
    toNode: c.target,
    toPort: c.targetHandle ?? '',
  });

  const isValidConnection = useCallback(
    (c: Connection | FlowEdge) =>
      checkEdge(registry, store.get().workflows.find((x) => x.id === w.id) ?? w, toEdge(c as Connection)) === null,
    [registry, store, w],
  );

  const onConnect = useCallback(
    (c: Connection) => {
      const edge = toEdge(c);
      store.edit(w.id, (wf) => {
        if (checkEdge(registry, wf, edge) !== null) return wf;
        if (edge.toPort === 'via') {
          return {
            ...wf,
            nodes: wf.nodes.map((n) => (n.id === edge.toNode && n.accountRef ? { ...n, accountRef: null } : n)),
            edges: [...wf.edges.filter((e) => !(e.toNode === edge.toNode && e.toPort === 'via')), edge],
          };
        }
        return { ...wf, edges: [...wf.edges, edge] };
      });
    },
    [store, w.id, registry],
  );

  const onConnectEnd = useCallback(
    (event: MouseEvent | TouchEvent, state: FinalConnectionState) => {
      const from = state.fromHandle;
      const fromNode = state.fromNode;
      if (!from || !fromNode) return;
      const point = 'clientX' in event ? { x: event.clientX, y: event.clientY } : { x: event.changedTouches[0]?.clientX ?? 0, y: event.changedTouches[0]?.clientY ?? 0 };
      if (state.toNode && !state.isValid && from.type === 'source' && state.toHandle) {
        const edge: Edge = { id: '', fromNode: fromNode.id, fromPort: (from.id ?? '').split('@')[0] ?? '', toNode: state.toNode.id, toPort: state.toHandle.id ?? '' };
        const msg = checkEdge(registry, w, edge);
        if (msg && msg.includes(" can't get ")) store.setError(msg);
        return;
      }
      if (state.toNode || state.isValid) return;
      const p = flow.screenToFlowPosition(point);
      const port = (from.id ?? '').split('@')[0] ?? '';
      if (from.type === 'source') store.setPicker({ stage: 'pick', at: { x: p.x, y: p.y - 35 }, from: { nodeId: fromNode.id, port }, dropped: true });
      else if (port === 'via') store.setPicker({ stage: 'link', nodeId: fromNode.id, at: { x: p.x - 90, y: p.y - 35 } });
      else store.setPicker({ stage: 'pick', at: { x: p.x - 180, y: p.y - 35 }, to: { nodeId: fromNode.id, port }, dropped: true });
    },
    [flow, registry, store, w],
  );

  const addNode = useCallback(() => {
    const r = wrap.current?.getBoundingClientRect();
    const centre = r ? flow.screenToFlowPosition({ x: r.left + r.width / 2, y: r.top + r.height / 2 }) : { x: 0, y: 0 };
    store.setPicker({ stage: 'pick', at: freeSpot(w, { x: centre.x - 90, y: centre.y - 35 }, sizeOf) });
  }, [flow, store, w, sizeOf]);

  const group = useCallback(() => store.groupSelection(w.id, sizeOf), [store, w.id, sizeOf]);

  // Steps added while the pipeline is on screen are brought into view, with the steps wired to
  // them, when they landed outside it; the zoom never grows for it.
  const known = useRef<Set<string> | null>(null);
  useEffect(() => {
    const ids = new Set(w.nodes.map((n) => n.id));
    const before = known.current;
    known.current = ids;
    if (!before) return;
    const added = [...ids].filter((id) => !before.has(id));
    if (added.length === 0) return;
    const timer = setTimeout(() => {
      const r = wrap.current?.getBoundingClientRect();
      if (!r || r.width === 0) return;
      const outside = added.some((id) => {
        const n = flow.getInternalNode(id);
        if (!n) return false;
        const p = flow.flowToScreenPosition(n.internals.positionAbsolute);
        const size = n.measured ?? defaultStepSize;
        const zoom = flow.getZoom();
        return p.x < r.left || p.y < r.top || p.x + (size.width ?? 0) * zoom > r.right || p.y + (size.height ?? 0) * zoom > r.bottom;
      });
      if (!outside) return;
      const near = new Set(added);
      for (const e of w.edges) {
        if (near.has(e.fromNode)) near.add(e.toNode);
        else if (near.has(e.toNode)) near.add(e.fromNode);
      }
      void flow.fitView({ nodes: [...near].map((id) => ({ id })), padding: 0.2, maxZoom: flow.getZoom(), duration: 300 });
    }, 60);
    return () => clearTimeout(timer);
  }, [w.nodes, w.edges, flow]);

  // A canvas made smaller or larger (the window, or the panes beside it) shows the pipeline again.
  useEffect(() => {
    const el = wrap.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    let last: { width: number; height: number } | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const observer = new ResizeObserver(([entry]) => {
      if (!entry) return;
      const { width, height } = entry.contentRect;
      const first = last === null;
      const changed = last !== null && (Math.abs(last.width - width) > 1 || Math.abs(last.height - height) > 1);
      last = { width, height };
      if (first || !changed) return;
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => void flow.fitView({ padding: 0.3, maxZoom: 1, duration: 200 }), 120);
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      if (timer !== null) clearTimeout(timer);
    };
  }, [flow]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (editableTarget(e.target) || editableTarget(document.activeElement)) return;
      const s = store.get();
      if (s.draft || s.exporting || s.review) return;
      const m = isMac ? e.metaKey : e.ctrlKey;
      const k = e.key.toLowerCase();
      if (!m && !e.metaKey && !e.ctrlKey && !e.altKey && k === 'n') {
        e.preventDefault();
        addNode();
      } else if (m && k === 'z' && !e.shiftKey) {
        e.preventDefault();
        store.undo(w.id);
      } else if (m && ((k === 'z' && e.shiftKey) || k === 'y')) {
        e.preventDefault();
        store.redo(w.id);
      } else if (m && k === 'c') {
        if (store.copySteps(w.id, false)) e.preventDefault();
      } else if (m && k === 'x') {
        if (store.copySteps(w.id, true)) e.preventDefault();
      } else if (m && k === 'v' && store.hasCopiedSteps()) {
        e.preventDefault();
        store.pasteSteps(w.id, mouse.current ?? undefined);
      } else if (m && k === 'd') {
        e.preventDefault();
        store.duplicateSteps(w.id);
      } else if (m && k === 'g' && !e.shiftKey) {
        e.preventDefault();
        group();
      } else if (m && k === 'g' && e.shiftKey) {
        e.preventDefault();
        const first = s.selection.map((id) => nodeById(w, id)).find((n) => n && isGroup(n));
        if (first) store.ungroup(w.id, first.id);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [store, w, addNode, group]);

  const anyStepSelected = selection.some((id) => {
    const n = nodeById(w, id);
    return n !== undefined && !isGroup(n);
  });

  return (
    <div
      className="canvas"
      ref={wrap}
      onMouseMove={(e) => {
        mouse.current = flow.screenToFlowPosition({ x: e.clientX, y: e.clientY });
      }}
      onMouseLeave={() => {
        mouse.current = null;
      }}
    >
      <ReactFlow
        nodes={ghosts.length > 0 ? [...nodes, ...ghosts] : nodes}
        edges={ghostEdges.length > 0 ? [...edges, ...ghostEdges] : edges}
        nodeTypes={nodeTypes}
        edgeTypes={edgeTypes}
        onNodesChange={onNodesChange}
        onEdgesChange={onEdgesChange}
        onConnect={onConnect}
        onConnectEnd={onConnectEnd}
        isValidConnection={isValidConnection}
        onNodeClick={(e, n) => {
          if (e.ctrlKey || e.metaKey || e.shiftKey) return;
          store.selectNode(n.id);
        }}
        onPaneClick={() => {
          store.setPicker(null);
          store.selectNode(null);
        }}
        // The page is always dark; left to the system's preference (light on most desktops)
        // React Flow draws its zoom buttons white on the dark canvas.
        forceColorMode="dark"
        fitView
        fitViewOptions={{ padding: 0.3, maxZoom: 1 }}
        minZoom={0.2}
        maxZoom={2}
        multiSelectionKeyCode={['Control', 'Meta', 'Shift']}
        selectionKeyCode="Shift"
        deleteKeyCode={['Backspace', 'Delete']}
        proOptions={{ hideAttribution: true }}
      >
        <Background gap={22} size={1} />
        <Controls position="bottom-right" showInteractive={false} />
        {miniMap && w.nodes.length >= 8 && (
          <MiniMap
            position="bottom-left"
            pannable
            zoomable
            ariaLabel="Overview of this pipeline"
            style={{ width: 150, height: 100 }}
            nodeClassName={(n) => {
              const d = n.data as Partial<StepData>;
              return d.node ? `mini kind-${d.node.kind}${toneClass(d.type)}` : 'mini';
            }}
          />
        )}
      </ReactFlow>
      <div className="canvas-toolbar" role="toolbar" aria-label="Canvas">
        <button type="button" aria-label="Undo" title={`Undo (${mod}Z)`} disabled={!store.canUndo(w.id)} onClick={() => store.undo(w.id)}>
          <Icon name="undo" />
        </button>
        <button
          type="button"
          aria-label="Redo"
          title={`Redo (${isMac ? '⇧⌘Z' : 'Ctrl+Y'})`}
          disabled={!store.canRedo(w.id)}
          onClick={() => store.redo(w.id)}
        >
          <Icon name="redo" />
        </button>
        <button
          type="button"
          aria-label="Tidy up"
          title="Tidy up: lay the steps out left to right (undo puts them back)"
          disabled={w.nodes.length < 2}
          onClick={() => {
            store.tidy(w.id);
            setTimeout(() => void flow.fitView({ padding: 0.2, maxZoom: 1, duration: 300 }), 60);
          }}
        >
          <Icon name="tidy" />
        </button>
        <button
          type="button"
          aria-label="Group"
          title={`Group the selected steps in a frame (${mod}G). Select several with ${isMac ? '⌘' : 'Ctrl'}-click or Shift-drag.`}
          disabled={!anyStepSelected}
          onClick={group}
        >
          <Icon name="group" />
        </button>
        {w.nodes.length >= 8 && (
          <button
            type="button"
            aria-label="Overview map"
            aria-pressed={miniMap}
            title={miniMap ? 'Hide the overview map' : 'Show the overview map'}
            onClick={store.toggleMiniMap}
          >
            <Icon name="map" />
          </button>
        )}
      </div>
      <div className="canvas-actions">
        <button
          type="button"
          aria-pressed={consoleOpen}
          title="What this pipeline is doing, line by line: checks, waits, runs, approvals, errors"
          onClick={() => consoleStore.setOpen(!consoleOpen, w.id)}
        >
          Console
        </button>
        <button type="button" title="Add a node (N)" onClick={addNode}>
          + Add node
        </button>
        <AskAiMenu w={w} store={store} />
      </div>
      <PlanBox w={w} store={store} />
      <BuildingStrip w={w} store={store} raised={miniMap && w.nodes.length >= 8} />
      {picker && <StepPicker w={w} store={store} />}
    </div>
  );
}
