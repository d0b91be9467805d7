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
import type { Account, AiStepExplanation, NodeType, StepLog, TriggerHealth, WorkflowNode } from '../model';
import type { PipelinesViewStore } from '../stores/pipelines';
import { askStore, keepAliveOf } from '../localai/localAi';
import { accountState, Avatar } from './AccountsPane';
import { CostTag } from '../widgets/Cost';
import { notifyPermission } from '../stores/notifyPermission';
import { useStore } from '../stores/store';
import { ClientStepNote } from '../widgets/GmailClientNotes';

export interface StepData extends Record<string, unknown> {
  node: WorkflowNode;
  type: NodeType | undefined;
  // Whether the box shows how the step went in its pipeline's latest run; the box watches that
  // itself, so that a run event redraws only the steps whose badge it changes.
  showsRun: boolean;
  lacksAccess: boolean;
  wired: string[];
  accountId: string | undefined;
  account: Account | undefined;
  pipelineId: string;
  health: TriggerHealth | undefined;
  clientNote: boolean;
  // What the step asks the local AI itself, and which of its settings use fields an earlier
  // local-AI step writes; null when neither.
  ai: AiStepExplanation | null;
  store: PipelinesViewStore;
}

export type StepFlowNode = Node<StepData, 'step'>;

// Whether two logs of a step put the same badge on its box.
function sameBadge(a: StepLog | undefined, b: StepLog | undefined): boolean {
  if (!a || !b) return a === b;
  return a.status === b.status && (a.error ?? null) === (b.error ?? null) && (a.retryAt ?? null) === (b.retryAt ?? null);
}

// What a step drawn only to be looked at carries: no run, account or health of its own.
export function shownStepData(node: WorkflowNode, type: NodeType | undefined, store: PipelinesViewStore, wired: string[], pipelineId: string): StepData {
  return {
    node,
    type,
    showsRun: false,
    lacksAccess: false,
    wired,
    accountId: undefined,
    account: undefined,
    pipelineId,
    health: undefined,
    clientNote: false,
    ai: null,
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
  const { node, type, store, pipelineId } = data;
  const step = useStore(
    store,
    (s) => (data.showsRun ? s.lastRuns[pipelineId]?.steps?.find((x) => x.nodeId === id) : undefined),
    sameBadge,
  );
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
        {data.ai && <OllamaTag ai={data.ai} />}
        {type?.cost && <CostTag cost={type.cost} />}
      </div>
      {node.kind === 'account' ? (
        account ? (
          <AccountBody account={account} store={store} />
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
          {/* An account whose service gives no e-mail (Linear's) is named by its name. */}
          {account && <div className="step-summary">{`${node.kind === 'trigger' ? 'In' : 'As'} ${account.email || account.displayName}`}</div>}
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

// Why a step uses the local AI: what it asks Ollama itself, or which of its settings an earlier
// AI step writes. The note stays open while the pointer is over it.
export function OllamaTag({ ai }: { ai: AiStepExplanation }) {
  const [open, setOpen] = useState(false);
  const status = useStore(askStore.store, (s) => s.status);
  const model = status?.model ?? null;
  const modelPart = model ? ` (${model}, chosen in Ask → Settings)` : ' (the model chosen in Ask → Settings)';
  return (
    <span className="ollama-tag nodrag">
      <button
        type="button"
        className="ollama-tag-button"
        title="Why this step uses Ollama: click to see"
        aria-expanded={open}
        onClick={(e) => {
          e.stopPropagation();
          setOpen(!open);
        }}
      >
        Uses Ollama
      </button>
      {open && (
        <span className="ollama-note" role="note" onPointerLeave={() => setOpen(false)} onMouseLeave={() => setOpen(false)} onClick={(e) => e.stopPropagation()}>
          {ai.own && (
            <span className="ollama-line">
              When this step runs, Talvick asks Ollama{modelPart} to {ai.own.does}. Its answer is added as{' '}
              {ai.own.adds.map((f) => `{{${f}}}`).join(', ')} for the next steps.
            </span>
          )}
          {ai.uses.map((u) => (
            <span className="ollama-line" key={`${u.setting}/${u.field}`}>
              {u.setting} uses {`{{${u.field}}}`}, written by Ollama in “{u.from}”.
            </span>
          ))}
          <span className="ollama-line muted">
            {ai.own
              ? `Ollama runs on this computer, so nothing is sent anywhere. It loads the model into memory when a run reaches this step (or on Test this node) and frees it ${keepAliveOf(status)} minutes after the last question (change it on the Ollama node in This computer).`
              : "This step doesn't start Ollama itself; the earlier step does, when a run reaches it."}
          </span>
        </span>
      )}
    </span>
  );
}

// An account step with its account: picture, names, what it may do, its state and signing out.
// A sign-out that fails opens the Accounts pane, which says why.
function AccountBody({ account, store }: { account: Account; store: PipelinesViewStore }) {
  const clock = useStore(store, (s) => s.clock);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const state = accountState(account, Math.max(clock, 0));
  const signOut = async () => {
    setBusy(true);
    const ok = await store.removeAccount(account.id);
    setBusy(false);
    setAsking(false);
    if (!ok) store.setSide('accounts');
  };
  return (
    <div className="step-account">
      <div className="step-account-head">
        <Avatar account={account} size={28} />
        <div className="account-names">
          <span className="step-name">{account.displayName !== '' ? account.displayName : accountLabel(account)}</span>
          {account.email !== '' && account.email !== account.displayName && <span className="step-summary">{account.email}</span>}
        </div>
      </div>
      <span className="step-summary" title={account.scopes.join('\n')}>
        {scopeLabels(account.scopes).join(', ')}
      </span>
      <div className="step-account-foot">
        <span className={`status-dot ${state.tone}`} title={state.title}>
          {state.text}
        </span>
        {asking ? (
          <span className="step-account-confirm nodrag">
            <button
              type="button"
              className="danger"
              disabled={busy}
              title="Revokes the sign-in and deletes it from the keyring, for every pipeline"
              onClick={(e) => {
                e.stopPropagation();
                void signOut();
              }}
            >
              Sign out everywhere
            </button>
            <button
              type="button"
              disabled={busy}
              onClick={(e) => {
                e.stopPropagation();
                setAsking(false);
              }}
            >
              Cancel
            </button>
          </span>
        ) : (
          <button
            type="button"
            className="link nodrag"
            onClick={(e) => {
              e.stopPropagation();
              setAsking(true);
            }}
          >
            Sign out
          </button>
        )}
      </div>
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
