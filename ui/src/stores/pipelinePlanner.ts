// The client side of "Create with AI": the stages of a plan request, placing the planned steps
// beside what the pipeline holds, taking them back, the questions the helper asks about a plan,
// and the suggested questions the Ask panel offers about a pipeline. The model's plan is data to
// show: it reaches the store only through an edit the user accepts, and the pipeline stays off.

import { invoke } from '../bridge';
import {
  absolutePosition,
  edgesInto,
  isBlankText,
  newId,
  nodeById,
  providerName,
  removeSteps,
  settingsOf,
  typeOf,
} from '../model';
import type { Account, Edge, Graph, JsonValue, NodeType, PipelineItem, Registry, SettingField, WorkflowNode } from '../model';
import { errorText } from './errors';
import type { Plan, PlannerModel, PlanState, PipelinesViewState } from './pipelinesState';

const COLUMN = 360;

// ---- Placing ------------------------------------------------------------------------------------

function moved(plan: Plan, dx: number, dy: number): Plan {
  if (dx === 0 && dy === 0) return plan;
  return {
    ...plan,
    nodes: plan.nodes.map((n) => (n.parent ? n : { ...n, position: { x: n.position.x + dx, y: n.position.y + dy } })),
  };
}

// The plan moved to the right of the pipeline's steps, level with its top.
export function placeBeside(workflow: Graph, plan: Plan): Plan {
  if (workflow.nodes.length === 0) return plan;
  const at = workflow.nodes.map((n) => absolutePosition(workflow, n));
  return moved(plan, Math.max(...at.map((p) => p.x)) + COLUMN, Math.min(...at.map((p) => p.y)));
}

export function mergePlan<W extends Graph>(workflow: W, plan: Pick<Plan, 'nodes' | 'edges'>): W {
  return { ...workflow, nodes: [...workflow.nodes, ...plan.nodes], edges: [...workflow.edges, ...plan.edges] };
}

const DEFAULT_NAME = /^Pipeline \d+$/;

// A default name ("Pipeline 3") gives way to the plan's name, numbered when another pipeline has it.
export function planName(current: string, planned: string | null | undefined, others: string[]): string {
  const wanted = (planned ?? '').trim();
  if (wanted === '' || !DEFAULT_NAME.test(current.trim())) return current;
  const taken = new Set(others.map((n) => n.trim().toLowerCase()));
  if (!taken.has(wanted.toLowerCase())) return wanted;
  for (let i = 2; ; i += 1) {
    const next = `${wanted} ${i}`;
    if (!taken.has(next.toLowerCase())) return next;
  }
}

// ---- Editing a plan before it is placed ---------------------------------------------------------

function withNode(plan: Plan, nodeId: string, change: (n: WorkflowNode) => WorkflowNode): Plan {
  if (!plan.nodes.some((n) => n.id === nodeId)) return plan;
  return { ...plan, nodes: plan.nodes.map((n) => (n.id === nodeId ? change(n) : n)) };
}

function emptyValue(value: JsonValue | undefined): boolean {
  return value === undefined || value === null || (typeof value === 'string' && value === '') || (Array.isArray(value) && value.length === 0);
}

export function setPlanField(plan: Plan, nodeId: string, key: string, value: JsonValue | undefined): Plan {
  return withNode(plan, nodeId, (n) => {
    const config = { ...settingsOf(n) };
    if (emptyValue(value)) delete config[key];
    else config[key] = value as JsonValue;
    return { ...n, config };
  });
}

export function setPlanAccount(plan: Plan, nodeId: string, accountId: string | null): Plan {
  const next = withNode(plan, nodeId, (n) => {
    const copy = { ...n };
    if (accountId) copy.accountRef = accountId;
    else delete copy.accountRef;
    return copy;
  });
  if (!accountId || next === plan) return next;
  return { ...next, needed: next.needed.filter((e) => e.nodeId !== nodeId) };
}

function connected(accounts: Account[], provider: string): Account[] {
  return accounts.filter((a) => a.provider === provider && a.status === 'connected');
}

// Account steps whose provider has exactly one connected account get it.
export function autoAssignAccounts(plan: Plan, accounts: Account[], registry: Registry): Plan {
  let out = plan;
  for (const n of plan.nodes) {
    if (n.kind !== 'account' || n.accountRef) continue;
    const provider = typeOf(registry, n.typeId)?.provider;
    if (!provider) continue;
    const fit = connected(accounts, provider);
    if (fit.length === 1 && fit[0]) out = setPlanAccount(out, n.id, fit[0].id);
  }
  return out;
}

// ---- Questions ----------------------------------------------------------------------------------

export type PlanQuestion =
  | { kind: 'account'; nodeId: string; provider: string; text: string }
  | { kind: 'field'; nodeId: string; key: string; field: SettingField; required: boolean; step: string; text: string };

const TRIGGER_TEXTS: Record<string, string> = {
  from: 'Only watch for particular senders?',
  subject: 'Only when the subject has certain words?',
};

const FIELD_TEXTS: Record<string, string> = {
  from: 'Who should it come from?',
  ignore: 'Any senders it should ignore?',
  subject: 'What should the subject be?',
  to: 'Who should it go to?',
  text: 'What should the message say?',
  message: 'What should the message say?',
  title: 'What title should it have?',
  contains: 'Only when it contains certain words?',
  folder: 'Which folder?',
  url: 'Which web address?',
};

function fieldText(key: string, field: SettingField, type: NodeType): string {
  if (type.kind === 'trigger' && Object.hasOwn(TRIGGER_TEXTS, key)) return TRIGGER_TEXTS[key] as string;
  if (Object.hasOwn(FIELD_TEXTS, key)) return FIELD_TEXTS[key] as string;
  if (field.type === 'boolean') return `${field.title ?? key}?`;
  return `For “${type.name}”:`;
}

// The account step that serves a step: up to three levels back, through service steps only.
function servingAccount(plan: Plan, nodeId: string): WorkflowNode | undefined {
  let level = [nodeId];
  for (let depth = 0; depth < 3 && level.length > 0; depth += 1) {
    const next: string[] = [];
    for (const id of level) {
      for (const e of edgesInto(plan, id)) {
        const from = nodeById(plan, e.fromNode);
        if (!from) continue;
        if (from.kind === 'account') return from;
        if (from.kind === 'service') next.push(from.id);
      }
    }
    level = next;
  }
  return undefined;
}

function accountQuestion(registry: Registry, account: WorkflowNode, served: WorkflowNode | undefined) {
  const type = typeOf(registry, account.typeId);
  const provider = type?.provider;
  if (!type || !provider) return null;
  const servedType = served ? typeOf(registry, served.typeId) : undefined;
  let text: string;
  if (servedType && servedType.kind === 'service' && !servedType.name.includes(' ')) text = `Which ${servedType.name} account should it use?`;
  else text = `Which ${type.name || `${providerName(provider)} account`} should it use?`;
  return { kind: 'account' as const, nodeId: account.id, provider, text };
}

export function planQuestions(plan: Plan, registry: Registry | null): PlanQuestion[] {
  if (!registry) return [];
  const out: PlanQuestion[] = [];
  const asked = new Set<string>();
  for (const id of plan.steps) {
    const node = nodeById(plan, id);
    const type = node ? typeOf(registry, node.typeId) : undefined;
    if (!node || !type) continue;
    const account = node.kind === 'account' ? undefined : servingAccount(plan, id);
    if (account && !asked.has(account.id)) {
      asked.add(account.id);
      const q = accountQuestion(registry, account, node);
      if (q) out.push(q);
    }
    const entry = plan.questions.find((q) => q.nodeId === id);
    const properties = type.configSchema.properties ?? {};
    for (const key of entry?.keys ?? []) {
      const field = properties[key];
      if (!field) continue;
      const required = (type.configSchema.required ?? []).includes(key) || field.needed === true;
      out.push({ kind: 'field', nodeId: id, key, field, required, step: type.name, text: fieldText(key, field, type) });
    }
  }
  for (const n of plan.nodes) {
    if (n.kind !== 'account' || asked.has(n.id)) continue;
    asked.add(n.id);
    const q = accountQuestion(registry, n, undefined);
    if (q) out.push(q);
  }
  return out;
}

// What the planner filled in itself, for "Still to choose in a step's settings".
export function plannerChoices(plan: Plan, registry: Registry | null): { step: string; what: string }[] {
  const out: { step: string; what: string }[] = [];
  for (const q of plan.questions) {
    const node = nodeById(plan, q.nodeId);
    const type = node ? typeOf(registry, node.typeId) : undefined;
    if (!type) continue;
    for (const key of q.picked) out.push({ step: type.name, what: type.configSchema.properties?.[key]?.title ?? key });
  }
  return out;
}

// The plan with a note step (a gap) replaced by a web request wired in its place.
export function httpRequestForGap(plan: Plan, nodeId: string, registry: Registry | null): Plan {
  const gap = nodeById(plan, nodeId);
  const http = typeOf(registry, 'web.http.request');
  if (!gap || !http) return plan;
  const id = newId();
  const node: WorkflowNode = { id, kind: http.kind, typeId: http.typeId, position: gap.position, config: { ...http.defaultConfig } };
  const at = plan.steps.indexOf(nodeId);
  const before = at > 0 ? nodeById(plan, plan.steps[at - 1]) : undefined;
  const after = at >= 0 && at + 1 < plan.steps.length ? nodeById(plan, plan.steps[at + 1]) : undefined;
  const edges: Edge[] = plan.edges.filter((e) => e.fromNode !== nodeId && e.toNode !== nodeId);
  const firstIn = http.inputs.find((p) => p.id !== 'via');
  const firstOut = http.outputs[0];
  const beforeOut = before ? typeOf(registry, before.typeId)?.outputs[0] : undefined;
  const afterIn = after ? typeOf(registry, after.typeId)?.inputs.find((p) => p.id !== 'via') : undefined;
  if (before && beforeOut && firstIn) edges.push({ id: newId(), fromNode: before.id, fromPort: beforeOut.id, toNode: id, toPort: firstIn.id });
  if (after && afterIn && firstOut) edges.push({ id: newId(), fromNode: id, fromPort: firstOut.id, toNode: after.id, toPort: afterIn.id });
  return {
    ...plan,
    nodes: plan.nodes.map((n) => (n.id === nodeId ? node : n)),
    edges,
    steps: plan.steps.map((s) => (s === nodeId ? id : s)),
    needed: [...plan.needed.filter((e) => e.nodeId !== nodeId), { nodeId: id, name: http.name, items: ['Address is required'] }],
  };
}

// ---- Ask suggestions ----------------------------------------------------------------------------

export interface AskEntry {
  label: string;
  // Sent to the local AI; absent for an entry that acts.
  question?: string;
  action?: 'createWithAi' | 'addWithAi' | 'more';
  // The menu stays open after the entry is used.
  stays?: boolean;
}

export const FURTHER_QUESTIONS: [string, string][] = [
  ['When does it start, and how often?', 'When does the “{name}” pipeline start, and how often does it check?'],
  ['Walk me through each step', 'Walk me through each step of the “{name}” pipeline, in order.'],
  ['What will it send or change?', 'What will the “{name}” pipeline send, post or change, and where? Does it ask me first?'],
  ['Which accounts does it use?', 'Which accounts and services does the “{name}” pipeline use?'],
  ['How do I test it safely?', 'How can I test the “{name}” pipeline safely before switching it on?'],
  ['Could it hit limits or cost money?', 'Could the “{name}” pipeline run into service limits or cost money? How often does it run?'],
  ['How could it be more reliable?', 'How could I make the “{name}” pipeline more reliable?'],
];

const named = (text: string, name: string) => text.replace('{name}', name);

export function furtherQuestions(name: string): AskEntry[] {
  return FURTHER_QUESTIONS.map(([label, q]) => ({ label, question: named(q, name) }));
}

const LOOPED_Q = 'Why did Talvick switch the “{name}” pipeline off, and how do I fix it?';
const PROBLEMS_Q = "Why can't the “{name}” pipeline run yet, and how do I fix it?";
const CONSOLE_Q = "Check this pipeline's console and recent runs for problems: what went wrong or looks slow, why, and how do I fix it?";

type AskAbout = Pick<PipelineItem, 'name' | 'nodes' | 'problems' | 'looped'>;

export function askSuggestions(pipeline: AskAbout, lastRunFailed: boolean): AskEntry[] {
  const name = pipeline.name;
  if (pipeline.nodes.every((n) => n.kind === 'empty')) return [{ label: 'Create this pipeline with AI', action: 'createWithAi' }];
  const out: AskEntry[] = [{ label: 'What does this pipeline do?', question: `What does the “${name}” pipeline do?` }];
  if (pipeline.looped) out.push({ label: 'Why was it switched off?', question: named(LOOPED_Q, name) });
  else if (pipeline.problems.length > 0) out.push({ label: "Why can't it run yet?", question: named(PROBLEMS_Q, name) });
  if (lastRunFailed) out.push({ label: 'Why did the last run fail?', question: `Why did the last run of the “${name}” pipeline fail?` });
  out.push({ label: 'What could I add to it?', question: `What steps could I add to the “${name}” pipeline to make it more useful?` });
  out.push({ label: 'Add steps with AI', action: 'addWithAi' });
  out.push({ label: 'Ask something else…', action: 'more', stays: true });
  return out;
}

// The question that asks the local AI to look through a pipeline's console and runs.
export function consoleQuestion(pipeline: AskAbout, alsoConsole = true): string {
  if (!pipeline.looped && pipeline.problems.length === 0) return CONSOLE_Q;
  const first = named(pipeline.looped ? LOOPED_Q : PROBLEMS_Q, pipeline.name);
  return alsoConsole ? `${first} Also check its console and recent runs for other problems.` : first;
}

export const QUICK_QUESTIONS = [
  'What does this pipeline do?',
  CONSOLE_Q,
  'Walk me through each step, in order.',
  'What will it send or change, and does it ask me first?',
  'How can I test it safely before switching it on?',
  'What could I add to it?',
];

// ---- The flow -----------------------------------------------------------------------------------

// What the flow uses of the pipelines store.
export interface PlannerHost {
  get(): PipelinesViewState;
  set(update: Partial<PipelinesViewState> | ((s: PipelinesViewState) => Partial<PipelinesViewState>)): void;
  find(id: string): PipelineItem | undefined;
  edit(id: string, change: (w: PipelineItem) => PipelineItem, key?: string): void;
  flushAutosave(): Promise<void>;
  setEnabled(id: string, on: boolean): Promise<void>;
  selectNode(id: string | null): void;
  setPicker(picker: null): void;
  requests: { plan: number };
}

export interface StartOptions {
  guided?: boolean;
  anyway?: boolean;
  again?: boolean;
}

export async function startPlan(host: PlannerHost, workflowId: string, request: string, options: StartOptions = {}): Promise<void> {
  const seq = ++host.requests.plan;
  const base = { workflowId, request, guided: options.guided === true };
  const current = () => host.requests.plan === seq;
  const fail = (e: unknown) => {
    if (current()) host.set({ plan: { ...base, stage: 'error', message: errorText(e) } });
  };
  host.set({ plan: { ...base, stage: 'checking' }, picker: null });
  let model: PlannerModel;
  try {
    model = await invoke<PlannerModel>('pipelines_planner_model');
  } catch (e) {
    fail(e);
    return;
  }
  if (!current()) return;
  if (model.fit === 'tooSmall' && !options.anyway) {
    host.set({ plan: { ...base, stage: 'tooSmall', model } });
    return;
  }
  host.set({ plan: { ...base, stage: 'planning' } });
  await host.flushAutosave();
  if (!current()) return;
  const existing = host.find(workflowId)?.nodes ?? [];
  let answer: Plan;
  try {
    answer = await invoke<Plan>('pipelines_plan', { request, existing, again: options.again === true });
  } catch (e) {
    fail(e);
    return;
  }
  if (!current()) return;
  const s = host.get();
  const target = host.find(workflowId);
  let plan = s.registry ? autoAssignAccounts(answer, s.accounts, s.registry) : answer;
  if (target) plan = placeBeside(target, plan);
  host.set({ plan: { ...base, stage: 'ready', plan, model } });
}

export function setPlan(host: PlannerHost, plan: Plan): void {
  host.set((s) => (s.plan?.stage === 'ready' ? { plan: { ...s.plan, plan } } : {}));
}

export function cancelPlan(host: PlannerHost): void {
  host.requests.plan += 1;
  host.set({ plan: null });
}

export async function placePlan(host: PlannerHost): Promise<void> {
  const state = host.get().plan;
  if (state?.stage !== 'ready' || state.plan.nodes.length === 0) return;
  host.requests.plan += 1;
  const id = state.workflowId;
  const before = host.find(id);
  if (!before) return;
  const wasOn = before.enabled;
  if (wasOn) {
    await host.setEnabled(id, false);
    if (host.find(id)?.enabled !== false) return;
  }
  const w = host.find(id) as PipelineItem;
  const others = host.get().workflows.filter((x) => x.id !== id).map((x) => x.name);
  const name = planName(w.name, state.plan.name, others);
  const plan = shiftIfOverlapping(w, state.plan);
  host.edit(id, (wf) => ({ ...mergePlan(wf, plan), name }));
  const ids = plan.nodes.map((n) => n.id);
  host.set({
    plan: {
      workflowId: id,
      request: state.request,
      guided: state.guided,
      stage: 'placed',
      ids,
      paused: wasOn,
      renamed: name !== w.name ? { from: w.name, to: name } : null,
    },
  });
  if (!state.guided) host.selectNode(state.plan.needed[0]?.nodeId ?? state.plan.steps[0] ?? null);
}

// The plan moved right when its left edge comes closer to the pipeline than one column.
export function shiftIfOverlapping(workflow: Graph, plan: Plan): Plan {
  if (workflow.nodes.length === 0 || plan.nodes.length === 0) return plan;
  const right = Math.max(...workflow.nodes.map((n) => absolutePosition(workflow, n).x)) + COLUMN;
  const left = Math.min(...plan.nodes.map((n) => n.position.x));
  return left >= right ? plan : moved(plan, right - left, 0);
}

export function takeBackPlan(host: PlannerHost): void {
  const state = host.get().plan;
  if (state?.stage !== 'placed') return;
  const { workflowId: id, ids, renamed } = state;
  host.edit(id, (wf) => {
    const out = removeSteps(wf, ids);
    return renamed && wf.name === renamed.to ? { ...out, name: renamed.from } : out;
  });
  const selected = host.get().selectedNodeId;
  if (selected !== null && ids.includes(selected)) host.selectNode(null);
  host.set({ plan: null });
}

// The plan state of a pipeline, when it is that pipeline's.
export function planFor(plan: PlanState | null, workflowId: string): PlanState | null {
  return plan && plan.workflowId === workflowId ? plan : null;
}

// A note step of a plan that stands for something no step does.
export function gapText(node: WorkflowNode): string | null {
  if (node.kind !== 'note') return null;
  const text = settingsOf(node).text;
  if (isBlankText(text) || typeof text !== 'string') return '';
  return text.replace(/^Missing step:\s*/, '');
}

export function modelLabel(model: PlannerModel | null | undefined): string {
  if (!model || !model.model) return 'the local AI';
  return model.paramsB !== null && model.paramsB !== undefined ? `${model.model} (${model.paramsB.toFixed(1)}B)` : model.model;
}
