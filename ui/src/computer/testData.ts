// Made-up samples for the computer views' suites.

import type { AppRecord, ProcessRecord, Snapshot } from './types';

export function proc(pid: number, name: string, cpu = 0, mem = 0): ProcessRecord {
  return { pid, parentPid: 1, name, exe: null, cpuPercent: cpu, memoryBytes: mem, diskReadBps: 0, diskWriteBps: 0, netRxBps: 0, netTxBps: 0, critical: false, aiRuntime: false };
}

export function app(id: string, cpu: number, mem = 0, extra: Partial<AppRecord> = {}): AppRecord {
  return { id, name: id, cpuPercent: cpu, memoryBytes: mem, diskReadBps: 0, diskWriteBps: 0, netRxBps: 0, netTxBps: 0, processCount: 1, isSelf: false, critical: false, aiRuntime: false, trust: null, ...extra };
}

export function snap(ts: number, apps: AppRecord[] = [], details: Record<string, ProcessRecord[]> = {}, more: Partial<Snapshot> = {}): Snapshot {
  return {
    timestampMs: ts,
    cpu: { usagePercent: 40, unattributedPercent: 5, logicalCores: 4 },
    memory: { usedBytes: 4 << 20, totalBytes: 16 << 20, swapUsedBytes: 0, swapTotalBytes: 0 },
    disk: { readBps: 0, writeBps: 0 },
    network: { rxBps: 0, txBps: 0, perApp: { state: 'unsupported', reason: 'Per-app network isn\u2019t available' } },
    processCount: apps.length,
    apps,
    details,
    ...more,
  };
}
