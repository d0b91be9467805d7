// The computer's samples as the back end sends them ("stats_tick", latest_snapshot, history_at).

export type PerAppNet =
  | { state: 'ok' }
  | { state: 'unsupported'; reason: string }
  | { state: 'helperRequired'; reason: string }
  | { state: 'error'; message: string };

export type Trust = 'verified' | 'unverified' | 'invalid';

export interface Signature {
  status: 'verified' | 'adhoc' | 'unsigned' | 'invalid' | 'unknown' | 'unsupported';
  signer?: string;
  reason?: string;
}

export interface ProcessRecord {
  pid: number;
  parentPid: number | null;
  name: string;
  exe: string | null;
  cpuPercent: number | null;
  memoryBytes: number;
  diskReadBps: number;
  diskWriteBps: number;
  netRxBps: number;
  netTxBps: number;
  critical: boolean;
  aiRuntime: boolean;
  signature?: Signature;
}

export interface AppRecord {
  id: string;
  name: string;
  cpuPercent: number | null;
  memoryBytes: number;
  diskReadBps: number;
  diskWriteBps: number;
  netRxBps: number;
  netTxBps: number;
  processCount: number;
  isSelf: boolean;
  critical: boolean;
  aiRuntime: boolean;
  trust: Trust | null;
}

export interface RestTotals {
  appCount: number;
  processCount: number;
  cpuPercent: number | null;
  memoryBytes: number;
  diskReadBps: number;
  diskWriteBps: number;
  netRxBps: number;
  netTxBps: number;
}

// One tab as the snapshot reports it under its app.
export interface AppTab {
  id: number;
  windowId: number;
  title: string;
  site: string;
  active: boolean;
  audible: boolean;
  muted: boolean;
  sleeping: boolean;
  frozen: boolean;
  pinned: boolean;
  loading: boolean;
  pids: number[];
  unmatched: number;
}

export interface Snapshot {
  timestampMs: number;
  cpu: { usagePercent: number | null; unattributedPercent: number | null; logicalCores: number };
  memory: { usedBytes: number; totalBytes: number; swapUsedBytes: number; swapTotalBytes: number };
  disk: { readBps: number; writeBps: number };
  network: { rxBps: number; txBps: number; perApp: PerAppNet };
  processCount: number;
  apps: AppRecord[];
  details: Record<string, ProcessRecord[]>;
  rest?: RestTotals;
  // The local AI runtime as the sampler last saw it.
  ollama?: OllamaUsage;
  // The connections of the apps the view looks at, by app id.
  connections?: Record<string, AppConnections>;
  // This session's cloud sends, present once something was sent.
  cloud?: CloudUsage;
  // The browser tabs of the apps the view looks at, by app id.
  tabs?: Record<string, AppTab[]>;
}

export interface CloudProviderUsage {
  provider: string;
  label: string;
  calls: number;
  costUsd: number;
  bytesSent?: number;
  inputTokens?: number;
  outputTokens?: number;
  lastModel?: string;
}

export interface CloudUsage {
  providers: CloudProviderUsage[];
}

export interface Remote {
  ip: string;
  scope: 'local' | 'internet';
  host?: string | null;
  org?: string | null;
  asn?: number | null;
  country?: string | null;
  countryName?: string | null;
  endpoints: string[];
  open: boolean;
  connections: number;
  rxBps: number;
  txBps: number;
  bytesIn: number;
  bytesOut: number;
  processes: string[];
}

export type AppConnections =
  | { state: 'unsupported'; reason: string }
  | { state: 'ok'; remotes: Remote[]; more: number; geo: boolean; reverseDns: boolean; reverseDnsSupported: boolean; tcpOnly: boolean };

export interface OllamaUsage {
  reachable: boolean;
  offline: boolean;
  unifiedMemory: boolean;
  busy?: boolean;
  models: { name: string; size: number; sizeVram: number }[];
}

// A number the back end may send as null (not a finite number).
export function num(v: number | null | undefined): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}
