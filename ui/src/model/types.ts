// The records the back end sends to the pipelines views, typed as they arrive: the node catalog
// (`pipelines_registry`), pipelines and their list items, runs and console lines, accounts and
// providers, MCP servers, web credentials, approvals and feeds. Member names are the JSON keys.

// ---- JSON ---------------------------------------------------------------------------------------

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

// A step's settings. The service completes every node with its type's defaults before storing it,
// so in practice this is always an object; the model's readers still tolerate anything else.
export type Settings = JsonObject;

// ---- Catalog ------------------------------------------------------------------------------------

export type NodeKind =
  | 'empty'
  | 'provider'
  | 'account'
  | 'service'
  | 'trigger'
  | 'action'
  | 'ai'
  | 'logic'
  | 'approval'
  | 'note'
  | 'group';

export type DataKind =
  | 'any'
  | 'event'
  | 'text'
  | 'json'
  | 'file'
  | 'account'
  | 'email'
  | 'comment'
  | 'calendarEvent'
  | 'task'
  | 'message'
  | 'alert'
  | 'logEntry'
  | 'image'
  | 'deployment';

export type FieldKind =
  | 'text'
  | 'longText'
  | 'time'
  | 'date'
  | 'number'
  | 'yesNo'
  | 'list'
  | 'link'
  | 'email'
  | 'object';

export type RestrictedMark = 'othersMessages' | 'connections' | 'clipboard' | 'tabTitles' | 'serverLogs';

export interface Port {
  id: string;
  label: string;
  dataType: DataKind;
}

export interface OutputField {
  name: string;
  about: string;
  example: string;
  kind: FieldKind;
  mayBeEmpty: boolean;
  // Present only for fields that carry restricted data.
  mark?: RestrictedMark;
}

export interface Restriction {
  mark: RestrictedMark;
  // [settings key, value]: the mark does not apply while the step's setting has that value.
  unlessSetting?: [string, string];
  unlessOutput?: string;
}

// What a polling trigger's checks cost at the service.
export interface PollCost {
  service: string;
  unit: string;
  perCheck: number;
  perItem: number;
  item: string;
  perFile: boolean;
  freePerDay: number;
  estimate: boolean;
  perMinute: boolean;
}

// Present only for steps that cost money.
export interface Cost {
  billedBy: string;
  // [what, price] pairs.
  prices: [string, string][];
  note: string;
}

export type Testable = 'live' | 'describes' | 'example' | { no: string };

export interface Category {
  id: string;
  label: string;
  coming: string | null;
  note: string | null;
}

// Options of a setting loaded from a service at run time.
export interface ChoicesSpec {
  source: string;
  what: string;
  // Keys of the settings whose values the list depends on.
  after?: string[];
  kind?: string;
  // Label of the value "*" (every item).
  all?: string;
  // false when the list needs no account.
  account?: boolean;
}

// One property of a settings schema: JSON-schema members plus the catalog's extensions.
export interface SettingField {
  type?: string;
  title?: string;
  description?: string;
  enum?: JsonValue[];
  enumLabels?: string[];
  format?: string;
  maxLength?: number;
  minimum?: number;
  maximum?: number;
  maxItems?: number;
  pickMimeTypes?: string;  // the Drive picker's filter (format "driveFiles")
  needed?: boolean;
  default?: JsonValue;
  'x-choices'?: ChoicesSpec;
  // Setting key to the value (or values) for which this setting is shown.
  'x-showIf'?: { [key: string]: JsonValue };
  'x-fields'?: string[];
  'x-required'?: JsonValue;
  'x-example'?: string;
  'x-exampleGroup'?: string;
  'x-unused-with'?: JsonValue;
  [extra: string]: unknown;
}

export interface SettingsSchema {
  type?: string;
  properties?: { [key: string]: SettingField };
  // Display order of the property keys.
  order?: string[];
  required?: string[];
  [extra: string]: unknown;
}

export interface NodeType {
  typeId: string;
  name: string;
  description: string;
  kind: NodeKind;
  category: string;
  icon: string;
  inputs: Port[];
  outputs: Port[];
  configSchema: SettingsSchema;
  defaultConfig: Settings;
  suggestNext: string[];
  summary: string;
  keywords: string[];
  provider: string | null;
  hidden: boolean;
  mergesInputs: boolean;
  scopes: string[];
  maybeScopes: string[];
  // [output port id, settings key that labels it] pairs.
  portLabelKeys: [string, string][];
  pollCost: PollCost | null;
  restricted: Restriction[];
  sendsOut: boolean;
  // The type a step's "via" input must come from.
  linksFrom: string | null;
  cost: Cost | null;
  testable: Testable;
  privateByDefault: boolean;
  runsAgain: boolean;
  standsAlone: boolean;
  outputFields: OutputField[];
  ownFields: OutputField[];
  passesOn: boolean;
  needsOwnClient: boolean;
  // The generic email type that can replace this one.
  emailVersion: string | null;
  moreFields: string | null;
}

export interface Registry {
  categories: Category[];
  types: NodeType[];
}

// ---- Pipelines ----------------------------------------------------------------------------------

export interface Position {
  x: number;
  y: number;
}

export interface Size {
  width: number;
  height: number;
}

export interface WorkflowNode {
  id: string;
  kind: NodeKind;
  typeId: string;
  // Relative to the parent group's top-left corner when the node has a parent.
  position: Position;
  config: Settings;
  // The account the user picked for this step; absent or null: none.
  accountRef?: string | null;
  // The group frame ("core.group") that holds this node; absent or null: none.
  parent?: string | null;
}

export interface Edge {
  id: string;
  fromNode: string;
  fromPort: string;
  toNode: string;
  toPort: string;
}

export interface Graph {
  nodes: WorkflowNode[];
  edges: Edge[];
}

export interface Workflow extends Graph {
  id: string;
  name: string;
  enabled: boolean;
  createdAt: number;
  updatedAt: number;
}

export interface MissingAccess {
  accountId: string;
  provider: string;
  email: string;
  scopes: string[];
}

// The readiness fields the back end adds to a pipeline.
export interface Readiness {
  problems: string[];
  missingAccess: MissingAccess[];
  needsOllama: string | null;
  // Node id to the account id it resolves to.
  nodeAccounts: { [nodeId: string]: string };
}

// One entry of `pipelines_list`, and what the commands that change one pipeline answer.
export interface PipelineItem extends Workflow, Readiness {
  // Set when the program switched the pipeline off because it kept starting itself.
  looped: string | null;
}

// The answer of `pipelines_save`.
export interface SaveResult extends Readiness {
  // The name as saved.
  name?: string;
  enabled: boolean;
  updatedAt: number;
  switchedOffForReview: boolean;
}

// ---- Runs ---------------------------------------------------------------------------------------

export type RunStatus =
  | 'running'
  | 'waiting'
  | 'succeeded'
  | 'failed'
  | 'rejected'
  | 'expired'
  | 'interrupted'
  | 'cancelled';

export type StepStatus =
  | 'running'
  | 'waiting'
  | 'succeeded'
  | 'failed'
  | 'skipped'
  | 'rejected'
  | 'expired'
  | 'interrupted'
  | 'cancelled';

// Why a test result is example data and not a real result.
export interface Example {
  why: string;
  billed?: boolean;
  described?: boolean;
}

export interface StepLog {
  nodeId: string;
  typeId: string;
  name: string;
  status: StepStatus;
  startedAt: number;
  finishedAt: number | null;
  attempts: number;
  input: JsonValue;
  output: JsonValue;
  error?: string | null;
  // The output port the result went out of, when the step chose one.
  port?: string | null;
  retryAt?: number | null;
  example?: Example | null;
  usedExamples?: string[];
  testNote?: string | null;
  offerExample?: boolean;
}

// One run as the `pipelines_run` event and command carry it.
export interface RunRecord {
  id: string;
  workflowId: string;
  triggerNodeId: string;
  startedAt: number;
  finishedAt: number | null;
  status: RunStatus;
  steps: StepLog[];
}

// One entry of `pipelines_runs` and `pipelines_latest_runs`.
export interface RunSummary {
  id: string;
  workflowId: string;
  triggerNodeId: string;
  startedAt: number;
  finishedAt: number | null;
  status: RunStatus;
  stepCount: number;
  // "{step name}: {error, else status}" of the first step whose status counts as failed.
  problem: string | null;
}

// A pipeline's newest run, with its steps once they were fetched.
export interface LastRun extends RunSummary {
  steps?: StepLog[];
}

export type ConsoleLevel = 'info' | 'ok' | 'wait' | 'approval' | 'stall' | 'error';

export interface ConsoleLine {
  seq: number;
  workflowId: string;
  at: number;
  level: ConsoleLevel;
  text: string;
  nodeId?: string;
  runId?: string;
}

export interface TriggerHealth {
  workflowId: string;
  nodeId: string;
  error: string | null;
  checkedAt: number | null;
  failingSince: number | null;
  retryAt: number | null;
}

// ---- Approvals ----------------------------------------------------------------------------------

export interface ApprovalInfo {
  id: string;
  runId: string;
  workflowId: string;
  workflowName: string;
  nodeId: string;
  title: string;
  message: string;
  data: JsonValue;
  requestedAt: number;
  expiresAt: number;
  // The cloud request a step would send, when it sends to a cloud model.
  cloud?: JsonObject;
  link?: string;
}

export type ApprovalOutcome = 'approved' | 'approvedWithEdits' | 'rejected' | 'expired';

export interface ApprovalsPrefs {
  openInWindow: boolean;
  keep: number;
}

export interface DecidedApproval extends ApprovalInfo {
  outcome: ApprovalOutcome;
  decidedAt: number;
  running: boolean;
  failed: boolean;
}

export interface ApprovalsView {
  waiting: ApprovalInfo[];
  decided: DecidedApproval[];
  prefs: ApprovalsPrefs;
}

// ---- Accounts and providers ---------------------------------------------------------------------

export type AccountStatus = 'connected' | 'needsRelogin';

export interface Account {
  id: string;
  provider: string;
  displayName: string;
  email: string;
  avatarUrl: string | null;
  scopes: string[];
  status: AccountStatus;
  statusMessage: string | null;
  // Signed in through the user's own OAuth client.
  ownClient: boolean;
  // Groups sign-ins of one address ("" except for Google).
  addressKey: string;
  // Signed in through a client the program no longer uses.
  earlierClient: boolean;
  signInExpiresAt: number | null;
  picksSinceSignIn: number;
  createdAt: number;
  updatedAt: number;
}

export interface MailPreset {
  id: string;
  name: string;
  passwordLabel: string;
  passwordUrl: string | null;
  help: string;
  // [region code, display name] pairs.
  regions: [string, string][];
  typedServers: boolean;
  certificate: boolean;
  imapPort: number;
  smtpPort: number;
  ownClientHint: boolean;
}

export interface TokenSignIn {
  createUrl: string;
  help: string;
  tokenLabel: string;
  keyLabel: string | null;
  siteLabel: string | null;
}

export interface AppTokens {
  appsUrl: string;
  help: string;
}

export interface BotToken {
  createUrl: string;
  help: string;
  webhookHelp: string | null;
}

export interface AwsSignIn {
  ssoHelp: string;
  keysHelp: string;
  keysUrl: string;
  regions: string[];
}

// One entry of `pipelines_providers`.
export interface ProviderRecord {
  id: string;
  name: string;
  baseScopes: string[];
  loopbackPort: number | null;
  redirect: 'paste' | 'loopback';
  secretRequired: boolean;
  oauth: boolean;
  tokenSignIn: TokenSignIn | null;
  appTokens: AppTokens | null;
  botToken: BotToken | null;
  aws: AwsSignIn | null;
  consoleUrl: string;
  permissionsUrl: string;
  clientHelp: string;
  mail: MailPreset[] | null;
  clientSource: 'own' | 'builtin' | null;
  ownClientId: string | null;
  ownClientProject: string | null;
  ownClientHasSecret: boolean;
  builtinAvailable: boolean;
}

// The payload of the `pipelines_signin` event.
export interface SignInEvent {
  provider: string;
  reconnect: string | null;
  state: 'waiting' | 'done' | 'cancelled' | 'failed';
  message: string | null;
}

// ---- MCP servers, web credentials, email lists --------------------------------------------------

export interface McpTool {
  name: string;
  title?: string | null;
  description?: string | null;
  hash: string;
  // The JSON schema of the tool's arguments, and what the server says the tool does.
  inputSchema?: JsonValue;
  readOnly?: boolean | null;
  destructive?: boolean | null;
}

// One entry of `pipelines_mcp_servers`; the model reads only these members.
export interface McpServer {
  id: string;
  name: string;
  trusted: boolean;
  tools: McpTool[];
  [extra: string]: unknown;
}

export interface WebCredential {
  id: string;
  label: string;
  origin: string;
  kind: string;
  name: string;
  username: string;
  createdAt: number;
  updatedAt: number;
}

// An app that a switched-on pipeline watches (`pipelines_watched_apps`).
export interface WatchedApp {
  app: string;
  pipelineId: string;
  pipelineName: string;
}

// ---- Feeds --------------------------------------------------------------------------------------

export type FeedKey =
  | { kind: 'step'; workflowId: string; nodeId: string }
  | { kind: 'named'; feedId: string };

export interface FeedSummary {
  key: FeedKey;
  title: string;
  unseen: number;
  total: number;
}

export type TagColour =
  | 'green'
  | 'yellow'
  | 'orange'
  | 'red'
  | 'purple'
  | 'blue'
  | 'sky'
  | 'lime'
  | 'pink'
  | 'grey';

export interface Tag {
  id: string;
  name: string;
  colour: string;
  createdAt?: number;
}

export interface NamedFeed {
  id: string;
  name: string;
  createdAt: number;
}

export interface FeedLabels {
  feeds: NamedFeed[];
  tags: Tag[];
}

export interface FeedEntry {
  id: string;
  atMs: number;
  text: string;
  source: string;
  tags: string[];
  workflowId: string;
  pipeline: string;
  link: string | null;
}

export interface FeedPrefs {
  keep: number;
  bringToFront: boolean;
}

// A feed window's view (`pipelines_feed_get`).
export interface FeedView {
  title: string;
  named: boolean;
  prefs: FeedPrefs;
  entries: FeedEntry[];
  unseen: number;
  tags: Tag[];
}

// What a web site offers (`pipelines_discover_site`; `pipelines_explain_discovery` answers the
// same report with `summary` and `recommended` filled in).
export type DiscoveryOutcome = 'found' | 'missing' | 'robots' | 'blocked' | 'failed' | 'notChecked';

export interface DiscoveryCheck {
  url: string;
  outcome: DiscoveryOutcome | string;
  note: string;
}

export interface DiscoveredSpec {
  url: string;
  otherHost: boolean;
  spec: { title: string; apiVersion: string; operations: unknown[]; more: boolean; servers: string[] };
}

export interface StepProposal {
  id: string;
  typeId: string;
  label: string;
  detail: string;
  config: Record<string, unknown> | null;
  read: boolean;
  credential: { origin: string; kind: string; name: string } | null;
  unsupportedAuth: boolean;
  deprecated: boolean;
}

export interface SiteDiscovery {
  site: string;
  title: string;
  robots: string;
  summary: string | null;
  feeds: unknown[];
  specs: DiscoveredSpec[];
  mcp: { title: string }[];
  docs: { title: string; url: string }[];
  proposals: StepProposal[];
  recommended: string[];
  requests: number;
  stoppedEarly: boolean;
  checks: DiscoveryCheck[];
}
