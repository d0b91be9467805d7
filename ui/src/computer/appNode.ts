// One box of the computer graph that stands for an app, the rest of the apps, the system or the
// local AI runtime, with its figures as the graph shows them. The graph model builds them; the
// boxes drawn beside them (the cloud box) read them.

import type { Trust } from './types';

export interface AppNode {
  id: string;
  kind: 'app' | 'other' | 'system' | 'ollama';
  appId: string | null;
  row: number;
  name: string;
  isSelf: boolean;
  warn: boolean;
  processCount: number;
  cpuPercent: number;
  memoryBytes: number;
  diskBps: number;
  netBps: number;
  cpu: string;
  memory: string;
  disk: string;
  net: string;
  killed: boolean;
  unrecorded: boolean;
  aiModels: { name: string; memory: string }[] | null;
  aiOffline: boolean;
  critical: boolean;
  trust: Trust | null;
}
