// One step on the canvas: its box, head, name and summary, its ports, and the notes that say
// what it needs. Group frames and notes are drawn here too.

import { Handle, NodeResizer, Position, type NodeProps, type Node } from '@xyflow/react';
import { useEffect, useState } from 'react';
import { failureLine } from '../format';
import { Icon } from '../icons/Icon';
import {
  accountLabel,
  countsAsFailed,
  kindLabel,
  outputLabel,
  scopeLabels,
  settingsOf,
  shownOutputs,
  stepStatusLabel,
  stepSummary,
  toneClass,
  waitText,
} from '../model';
import type { Account, NodeType, StepLog, TriggerHealth, WorkflowNode } from '../model';
import type { PipelinesViewStore } from '../stores/pipelines';
import { CostTag } from '../widgets/Cost';
import { notifyPermission } from '../stores/notifyPermission';
import { useStore } from '../stores/store';
import { ClientStepNote } from '../widgets/GmailClientNotes';

export interface StepData extends Record<string, unknown> {
  node: WorkflowNode;
  type: NodeType | undefined;
  step: StepLog | undefined;
  lacksAccess: boolean;
  wired: string[];
  accountId: string | undefined;
  account: Account | undefined;
  pipelineId: string;
  health: TriggerHealth | undefined;
  clientNote: boolean;
  store: PipelinesViewStore;
}

export type StepFlowNode = Node<StepData, 'step'>;

// What a step drawn only to be looked at carries: no run, account or health of its own.
export function shownStepData(node: WorkflowNode, type: NodeType | undefined, store: PipelinesViewStore, wired: string[], pipelineId: string): StepData {
  return {
    node,
    type,
    step: undefined,
    lacksAccess: false,
    wired,
    accountId: undefined,
    account: undefined,
    pipelineId,
    health: undefined,
    clientNote: false,
    store,
  };
}

export interface FrameData extends Record<string, unknown> {
  node: WorkflowNode;
  onResized: (id: string, x: number, y: number, width: number, height: number) => void;
}

export type FrameFlowNode = Node<FrameData, 'frame'>;

const kindLabels: Record<string, string> = {
  trigger: 'Trigger',
  action: 'Action',
  provider: 'Provider',
  account: 'Account',
  service: 'Service',
  ai: 'AI',
  logic: 'Logic',
  approval: 'Approval',
};

// Seconds left until a time, counted down once a second.
function useSecondsUntil(at: number | null | undefined): number | null {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (at == null) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [at]);
  if (at == null) return null;
  return Math.max(0, Math.ceil((at - now) / 1000));
}

function spread(i: number, n: number): string {
  return `${((i + 1) / (n + 1)) * 100}%`;
}

const sides = [Position.Top, Position.Right, Position.Bottom, Position.Left];

export function StepNode({ data, id }: NodeProps<StepFlowNode>) {
  const { node, type, step, store, pipelineId } = data;
  const retry = useSecondsUntil(step?.status === 'running' ? step.retryAt : null);
  const slow = useSecondsUntil(data.health?.retryAt);
  if (node.kind === ('empty' as never)) return null;
  if (node.kind === 'note') {
    const text = typeof node.config.text === 'string' ? node.config.text : '';
    return <div className="step-note">{text !== '' ? text : <span className="faint">Empty note. Click to write.</span>}</div>;
  }
  const settings = settingsOf(node);
  const inputs = (type?.inputs ?? []).filter((p) => p.id !== 'via');
  const via = type?.inputs.find((p) => p.id === 'via');
  const outputs = type ? shownOutputs(type, node, data.wired) : [];
  const openPicker = (e: { stopPropagation(): void }, picker: Parameters<PipelinesViewStore['setPicker']>[0]) => {
    e.stopPropagation();
    store.setPicker(picker);
  };
  const failed = step && countsAsFailed(step.status);
  const minHeight = outputs.length > 3 ? outputs.length * 22 : undefined;
  const account = data.account;
  return (
    <div className={`step kind-${node.kind}${toneClass(type)}`} style={{ minHeight }}>
      {inputs.map((p, i) => (
        <Handle
          key={p.id}
          id={p.id}
          type="target"
          position={Position.Left}
          style={{ top: spread(i, inputs.length) }}
          title={`${p.label} (${kindLabel(p.dataType)}): click to add what feeds this, or drag`}
          onClick={(e) => openPicker(e, { stage: 'pick', at: node.position, to: { nodeId: id, port: p.id } })}
        />
      ))}
      {via && (
        <Handle
          id="via"
          type="target"
          position={Position.Top}
          title="Sends as: click to choose the service and account it sends through, or drag"
          onClick={(e) => openPicker(e, { stage: 'link', nodeId: id })}
        />
      )}
      <div className="step-head">
        <Icon name={type?.icon ?? 'dot'} />
        <span className="step-kind">{kindLabels[node.kind] ?? node.kind}</span>
        {type?.sendsOut && (
          <span className="sends-out" title="Sends data off this computer. Talvick shows you the exact text before every send.">
            Sends data out
          </span>
        )}
        {step && (
          <span
            className={failed ? 'step-status bad' : 'step-status'}
            title={`Latest run: ${stepStatusLabel(step.status)}${failed && step.error ? `. ${step.error}` : ''}`}
          >
            {stepStatusLabel(step.status)}
          </span>
        )}
        {type?.cost && <CostTag cost={type.cost} />}
      </div>
      {node.kind === 'account' ? (
        account ? (
          <div className="step-account">
            <span className="step-name">{accountLabel(account)}</span>
            <span className="step-summary" title={account.scopes.join('\n')}>
              {scopeLabels(account.scopes).join(', ')}
            </span>
          </div>
        ) : (
          <>
            <div className="step-name">{type?.name ?? 'Account'}</div>
            {node.accountRef ? (
              <div className="warn">Signed out. Choose an account.</div>
            ) : (
              <div className="step-summary">Click to choose or add an account.</div>
            )}
          </>
        )
      ) : (
        <>
          <div className="step-name">{type?.name ?? `Unknown type ${node.typeId}`}</div>
          {type && stepSummary(type, settings) !== '' && <div className="step-summary">{stepSummary(type, settings)}</div>}
          {account && <div className="step-summary">{node.kind === 'trigger' ? `In ${account.email}` : `As ${account.email}`}</div>}
          {data.lacksAccess && type?.provider && (
            <div className="warn">Needs access: click “Allow in {type.provider}”</div>
          )}
          {type && data.clientNote && <ClientStepNote type={type} pipelineId={pipelineId} nodeId={id} store={store} />}
          {node.typeId === 'local.notify.desktop' && <NotifyPermissionLine />}
          {retry !== null && <div className="warn">Asked to wait: retrying in {waitText(retry)}</div>}
          {slow !== null ? (
            <div className="warn">Asked to slow down: next check in {waitText(slow)}</div>
          ) : (
            data.health?.error && (
              <div className="warn" title={`${failureLine(data.health.error, data.health.failingSince ?? data.health.checkedAt ?? Date.now())}.`}>
                Last check failed
              </div>
            )
          )}
        </>
      )}
      {node.kind === 'provider' && outputs[0]
        ? Array.from({ length: 12 }, (_, i) => (
            <Handle
              key={i}
              id={`${outputs[0]!.id}@${i}`}
              type="source"
              position={sides[Math.floor(i / 3)]!}
              style={Math.floor(i / 3) % 2 === 0 ? { left: `${25 * ((i % 3) + 1)}%` } : { top: `${25 * ((i % 3) + 1)}%` }}
              title={`${outputLabel(type!, outputs[0]!, settings)}: click to add an account, or drag to connect`}
              onClick={(e) => openPicker(e, { stage: 'pick', at: node.position, from: { nodeId: id, port: outputs[0]!.id } })}
            />
          ))
        : outputs.map((p, i) => (
            <Handle
              key={p.id}
              id={p.id}
              type="source"
              position={Position.Right}
              style={{ top: spread(i, outputs.length) }}
              title={`${outputLabel(type!, p, settings)}: click to add the next step, or drag to connect`}
              onClick={(e) => openPicker(e, { stage: 'pick', at: node.position, from: { nodeId: id, port: p.id } })}
            >
              {outputs.length > 1 && <span className="port-label">{outputLabel(type!, p, settings)}</span>}
            </Handle>
          ))}
    </div>
  );
}

export function FrameNode({ data, selected, id }: NodeProps<FrameFlowNode>) {
  const title = typeof data.node.config.title === 'string' && data.node.config.title !== '' ? data.node.config.title : 'Group';
  return (
    <div className="frame">
      <NodeResizer
        isVisible={selected}
        minWidth={120}
        minHeight={80}
        onResizeEnd={(_, p) => data.onResized(id, p.x, p.y, Math.round(p.width), Math.round(p.height))}
      />
      <div className="frame-title">{title}</div>
    </div>
  );
}


// What keeps a desktop notification from showing, when the system says so.
function NotifyPermissionLine() {
  const permission = useStore(notifyPermission, (s) => s.permission);
  useEffect(() => notifyPermission.watch(), []);
  if (permission === 'unsigned') return <div className="warn">macOS doesn’t take notifications from this unsigned copy of Talvick.</div>;
  if (permission !== 'denied') return null;
  return (
    <div className="warn">
      Notifications are off.{' '}
      <button
        type="button"
        className="link nodrag"
        onClick={(e) => {
          e.stopPropagation();
          void notifyPermission.openSettings();
        }}
      >
        Open System Settings
      </button>
    </div>
  );
}
