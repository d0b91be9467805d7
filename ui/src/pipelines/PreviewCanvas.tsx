// A pipeline's graph drawn read-only with the canvas's own step drawing: nothing can be selected,
// moved, connected or deleted. The draft set-up sheet shows what it is about to add with it.

import { ReactFlow, ReactFlowProvider, type Edge as FlowEdge, type Node as FlowNode } from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import { useMemo } from 'react';
import { defaultStepSize, groupSize } from '../canvas/geometry';
import { absolutePosition, handleIds, isGroup, nodeById, toneClass, typeOf } from '../model';
import type { Graph } from '../model';
import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { PulseEdge } from './PipelineCanvas';
import { FrameNode, shownStepData, StepNode, type FrameData } from './StepNode';

const nodeTypes = { step: StepNode, frame: FrameNode };
const edgeTypes = { pulse: PulseEdge };
const ignore = () => {};

// A suggested change's rows carry a state: added, removed and changed ones are marked, the rest
// drawn as ghosts.
function stateClass(item: object): { className?: string } {
  const state = (item as { state?: unknown }).state;
  if (typeof state !== 'string') return {};
  return { className: state === 'added' || state === 'removed' || state === 'changed' ? `change-${state}` : 'change-ghost' };
}

export function PreviewCanvas({ graph, store = pipelinesStore }: { graph: Graph; store?: PipelinesViewStore }) {
  const registry = useStore(store, (s) => s.registry);
  const nodes = useMemo(
    () =>
      graph.nodes.map((n): FlowNode => {
        const base = { id: n.id, position: n.position, ...(n.parent ? { parentId: n.parent } : {}), ...stateClass(n) };
        if (isGroup(n)) {
          const size = groupSize(n);
          const data: FrameData = { node: n, onResized: ignore };
          return { ...base, type: 'frame', data, width: size.width, height: size.height, zIndex: -1 };
        }
        const type = typeOf(registry, n.typeId);
        const data = shownStepData(n, type, store, graph.edges.filter((e) => e.fromNode === n.id).map((e) => e.fromPort), '');
        return { ...base, type: 'step', data };
      }),
    [graph, registry, store],
  );
  const edges = useMemo(() => {
    const rectOf = (id: string) => {
      const n = nodeById(graph, id);
      return n ? { ...absolutePosition(graph, n), ...(isGroup(n) ? groupSize(n) : defaultStepSize) } : undefined;
    };
    return graph.edges.map((e): FlowEdge => {
      const h = handleIds(graph, e, rectOf);
      return {
        id: e.id,
        source: e.fromNode,
        target: e.toNode,
        sourceHandle: h.source,
        targetHandle: h.target,
        type: 'pulse',
        ...stateClass(e),
        data: { via: e.toPort === 'via', tone: toneClass(typeOf(registry, nodeById(graph, e.fromNode)?.typeId)) },
      };
    });
  }, [graph, registry]);
  return (
    <div className="preview-canvas" aria-label="Preview of the pipeline" role="img">
      <ReactFlowProvider>
        <ReactFlow
          nodes={nodes}
          edges={edges}
          nodeTypes={nodeTypes}
          edgeTypes={edgeTypes}
          nodesDraggable={false}
          nodesConnectable={false}
          elementsSelectable={false}
          deleteKeyCode={null}
          forceColorMode="dark"
          fitView
          fitViewOptions={{ padding: 0.15, maxZoom: 0.8 }}
          minZoom={0.1}
          maxZoom={1.5}
          proOptions={{ hideAttribution: true }}
        />
      </ReactFlowProvider>
    </div>
  );
}
