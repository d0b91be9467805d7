// The pipelines store's actions for runs and "Test this node": the run history of the open
// pipeline page by page, one run opened with the steps it can undo, and one step tried at a time.

import { invoke } from '../bridge';
import { insertRun } from '../model';
import type { JsonValue, PipelineItem, RunRecord, RunSummary } from '../model';
import { errorText } from './errors';
import { RUNS_PAGE, without, workflowOf } from './pipelineParts';
import type { PipelinesViewState, SampleInput, TestState, UndoableStep, UndoNote } from './pipelinesState';
import type { Update } from './store';

// What the runs and tests actions need of the pipelines store. Only the newest answer of each
// request kind is applied.
export interface RunsHost {
  get(): PipelinesViewState;
  set(update: Update<PipelinesViewState>): void;
  flushAutosave(): Promise<void>;
  find(id: string): PipelineItem | undefined;
  requests: { runs: number; run: number };
}

export async function loadRuns(host: RunsHost, id: string, more: boolean): Promise<void> {
  const request = ++host.requests.runs;
  const s = host.get();
  const continues = more && s.runsFor === id;
  const last = continues ? s.runs[s.runs.length - 1] : undefined;
  const args: Record<string, unknown> = { workflowId: id, limit: RUNS_PAGE };
  if (last) args.before = last.startedAt;
  let page: RunSummary[];
  try {
    page = await invoke<RunSummary[]>('pipelines_runs', args);
  } catch (e) {
    if (request === host.requests.runs) host.set({ error: errorText(e) });
    return;
  }
  if (request !== host.requests.runs) return;
  host.set((st) => {
    let runs: RunSummary[] = more && st.runsFor === id ? st.runs : [];
    for (const r of page) runs = insertRun(runs, r);
    return { runs, runsFor: id, runsMore: page.length === RUNS_PAGE, openRun: more ? st.openRun : null };
  });
}

export async function toggleRun(host: RunsHost, runId: string | null): Promise<void> {
  const request = ++host.requests.run;
  if (!runId || host.get().openRun?.id === runId) {
    host.set({ openRun: null });
    return;
  }
  try {
    const [run, undoable] = await Promise.all([
      invoke<RunRecord | null>('pipelines_run', { id: runId }),
      invoke<UndoableStep[]>('pipelines_undo_list', { runId }).catch((): UndoableStep[] => []),
    ]);
    if (request !== host.requests.run) return;
    host.set({ openRun: run, undoable, undoNote: null });
  } catch (e) {
    if (request === host.requests.run) host.set({ error: errorText(e) });
  }
}

export async function undoStep(host: RunsHost, runId: string, nodeId: string): Promise<void> {
  let note: UndoNote;
  try {
    note = { nodeId, text: await invoke<string>('pipelines_undo', { runId, nodeId }), failed: false };
  } catch (e) {
    note = { nodeId, text: errorText(e), failed: true };
  }
  const undoable = await invoke<UndoableStep[]>('pipelines_undo_list', { runId }).catch((): UndoableStep[] => []);
  if (host.get().openRun?.id !== runId) return;
  host.set({ undoNote: note, undoable });
}

// The full path of the file a step wrote or moved (its output's "path"), or null.
export function writtenFilePath(output: JsonValue | null | undefined): string | null {
  if (output === null || typeof output !== 'object' || Array.isArray(output)) return null;
  const path = output.path;
  return typeof path === 'string' && path.startsWith('/') ? path : null;
}

// Shows the file selected in the file manager; the failure sentence, or null.
export async function showInFolder(path: string): Promise<string | null> {
  try {
    await invoke('plugin:opener|reveal_item_in_dir', { path });
    return null;
  } catch (e) {
    return errorText(e);
  }
}

export async function clearRuns(host: RunsHost, id: string): Promise<void> {
  try {
    await invoke('pipelines_clear_runs', { workflowId: id });
  } catch (e) {
    host.set({ error: errorText(e) });
    return;
  }
  host.set((s) => ({ runs: [], runsMore: false, openRun: null, lastRuns: without(s.lastRuns, id) }));
}

// ---- Test this node ----

// A test of the step with nothing loaded yet, its input editor holding `input`.
function blankTest(nodeId: string, input: string): TestState {
  return {
    nodeId,
    input,
    loaded: input,
    source: 'none',
    chosen: null,
    hasHistory: false,
    canSample: false,
    example: null,
    note: null,
    result: null,
    busy: false,
    error: null,
  };
}

export async function startTest(host: RunsHost, pipelineId: string, nodeId: string, prefer?: string | null): Promise<void> {
  await host.flushAutosave();
  const w = host.find(pipelineId);
  if (!w) return;
  host.set((s) => {
    const base: TestState =
      s.test && s.test.nodeId === nodeId
        ? s.test
        : blankTest(nodeId, '');
    return { test: { ...base, nodeId, result: null, busy: true, error: null } };
  });
  let answer: SampleInput;
  try {
    answer = await invoke<SampleInput>('pipelines_sample_input', {
      workflow: workflowOf(w),
      nodeId,
      prefer: prefer ?? null,
    });
  } catch (e) {
    if (host.get().test?.nodeId !== nodeId) return;
    host.set({ test: { ...blankTest(nodeId, '{}'), error: errorText(e) } });
    return;
  }
  if (host.get().test?.nodeId !== nodeId) return;
  const source = answer.source;
  const input =
    source === 'trigger' ? '' : answer.input === undefined ? 'nothing' : JSON.stringify(answer.input, null, 2);
  const chosen =
    source === 'history'
      ? 'history'
      : source === 'example' && prefer === 'example'
        ? 'example'
        : source === 'sample' || source === 'example'
          ? 'sample'
          : null;
  host.set({
    test: {
      nodeId,
      input,
      loaded: input,
      source,
      chosen,
      hasHistory: answer.hasHistory ?? false,
      canSample: answer.canSample ?? false,
      example: answer.example ?? null,
      note: answer.note ?? null,
      result: null,
      busy: false,
      error: null,
    },
  });
  if (source !== 'none') await runTest(host, pipelineId, answer.input ?? null);
}

export function setTestInput(host: RunsHost, text: string): void {
  const test = host.get().test;
  if (test) host.set({ test: { ...test, input: text } });
}

export async function runTest(
  host: RunsHost,
  pipelineId: string,
  input: JsonValue,
  options: { readForReal?: boolean; exampleAnswer?: boolean } = {},
): Promise<void> {
  await host.flushAutosave();
  const test = host.get().test;
  const w = host.find(pipelineId);
  if (!test || !w) return;
  const nodeId = test.nodeId;
  host.set({ test: { ...test, busy: true, error: null } });
  const stillOpen = () => host.get().test?.nodeId === nodeId;
  try {
    const result = await invoke<JsonValue>('pipelines_test_node', {
      workflow: workflowOf(w),
      nodeId,
      input,
      readForReal: options.readForReal ?? false,
      exampleAnswer: options.exampleAnswer ?? false,
    });
    const now = host.get().test;
    if (now && stillOpen()) host.set({ test: { ...now, result, busy: false } });
  } catch (e) {
    const now = host.get().test;
    if (now && stillOpen()) host.set({ test: { ...now, busy: false, error: errorText(e) } });
  }
}

export function closeTest(host: RunsHost): void {
  host.set({ test: null });
}
