// The pipelines store's state and its records: what the editor shows of the pipelines side. The
// store and each of its parts (accounts, runs and tests, the planner) read and change it, so it
// stands below all of them.

import type {
  Account,
  ApprovalInfo,
  Edge,
  FeedLabels,
  FeedSummary,
  JsonObject,
  JsonValue,
  LastRun,
  McpServer,
  PipelineItem,
  Position,
  ProviderRecord,
  Registry,
  RunRecord,
  RunSummary,
  SignInEvent,
  TriggerHealth,
  WatchedApp,
  WebCredential,
  WorkflowNode,
} from '../model';
import type { DraftState, ExportState } from './pipelineDrafts';

export type SidePane = 'history' | 'approvals' | 'accounts' | 'lists';

export interface PortEnd {
  nodeId: string;
  port: string;
}

export type PickerState =
  | { stage: 'pick'; at: Position; from?: PortEnd; to?: PortEnd; dropped?: boolean; discover?: string }
  | { stage: 'link'; nodeId: string; at?: Position }
  | { stage: 'next'; nodeId: string };

// What switching a pipeline on lets it do, one line per kind of access, as the back end words it.
export type PermissionClass = 'sendsOut' | 'sensitive' | 'online' | 'code' | 'localWrite' | 'localRead';

export interface PermissionLine {
  class: PermissionClass;
  text: string;
  // The steps and settings the line stands for.
  keys: string[];
  // Never accepted before.
  new: boolean;
  // The custom code texts the line covers (code lines only).
  code?: string[];
}

export interface ReviewState {
  workflowId: string;
  lines: PermissionLine[];
  busy: boolean;
}

export interface EmailList {
  id: string;
  name: string;
  note: string;
  createdAt: number;
  updatedAt: number;
  addresses?: { email: string; name?: string }[];
  usedBy?: string[];
  [extra: string]: unknown;
}

export interface DrivePick {
  nodeId: string;
  busy: boolean;
  note?: string;
  error?: string;
}

// What undo restores: the parts of a pipeline that edits change.
export interface Snapshot {
  name: string;
  nodes: WorkflowNode[];
  edges: Edge[];
}

export interface PlannerModel {
  model: string;
  paramsB: number | null;
  fit: 'good' | 'small' | 'tooSmall' | 'unknown';
  suggestion: string | null;
}

export interface Plan {
  name: string | null;
  summary: string;
  nodes: WorkflowNode[];
  edges: Edge[];
  steps: string[];
  questions: { nodeId: string; keys: string[]; picked: string[] }[];
  needed: { nodeId: string; name: string; items: string[] }[];
  warnings: string[];
  gaps: string[];
  site?: string | null;
  model?: string;
  feedLabels?: JsonValue;
}

interface PlanBase {
  workflowId: string;
  request: string;
  guided: boolean;
}

export type PlanState = PlanBase &
  (
    | { stage: 'checking' }
    | { stage: 'tooSmall'; model: PlannerModel }
    | { stage: 'planning' }
    | { stage: 'ready'; plan: Plan; model: PlannerModel }
    | { stage: 'placed'; ids: string[]; paused: boolean; renamed: { from: string; to: string } | null }
    | { stage: 'error'; message: string }
  );

export interface ChangeState {
  id: string;
  workflowId: string;
  client: string;
  busy: boolean;
  error: string | null;
  [extra: string]: unknown;
}

export interface ChangedState {
  id: string;
  workflowId: string;
  client: string;
  before: Snapshot;
  busy: boolean;
  error: string | null;
}

export type SampleSource = 'none' | 'trigger' | 'history' | 'example' | 'sample';

// "Test this node", for one step at a time.
export interface TestState {
  nodeId: string;
  // JSON text in the editor; empty for triggers.
  input: string;
  // The input text as loaded, to tell whether the user changed it.
  loaded: string;
  source: SampleSource;
  chosen: 'history' | 'example' | 'sample' | null;
  hasHistory: boolean;
  canSample: boolean;
  example: JsonValue | null;
  note: string | null;
  result: JsonValue | null;
  busy: boolean;
  error: string | null;
}

export interface SampleInput {
  source: SampleSource;
  input?: JsonValue;
  note?: string | null;
  hasHistory?: boolean;
  canSample?: boolean;
  example?: JsonValue | null;
}

export interface UndoableStep {
  nodeId: string;
  label: string;
}

export interface UndoNote {
  nodeId: string;
  text: string;
  failed: boolean;
}

export interface PipelinesViewState {
  registry: Registry | null;
  workflows: PipelineItem[];
  loaded: boolean;
  currentId: string | null;
  confirmDelete: string | null;
  selectedNodeId: string | null;
  picker: PickerState | null;
  lastRuns: Record<string, LastRun>;
  feeds: FeedSummary[];
  error: string | null;
  side: SidePane | null;
  runs: RunSummary[];
  runsFor: string | null;
  runsMore: boolean;
  openRun: RunRecord | null;
  approvals: ApprovalInfo[];
  test: TestState | null;
  accounts: Account[];
  providers: ProviderRecord[];
  webCredentials: WebCredential[];
  emailLists: EmailList[];
  feedLabels: FeedLabels;
  feedLabelsLoaded: boolean;
  signIn: SignInEvent | null;
  revokeFailed: { id: string; message: string } | null;
  accountNote: string | null;
  accountsError: string | null;
  clock: number;
  // Keyed by pipeline id and node id joined with "/".
  triggerHealth: Record<string, TriggerHealth>;
  pick: DrivePick | null;
  templates: JsonObject[];
  plan: PlanState | null;
  mcpServers: McpServer[];
  selection: string[];
  undoTick: number;
  miniMap: boolean;
  guideFor: string | null;
  draft: DraftState | null;
  exporting: ExportState | null;
  watched: WatchedApp[];
  undoable: UndoableStep[];
  undoNote: UndoNote | null;
  review: ReviewState | null;
  change: ChangeState | null;
  changed: ChangedState | null;
}
