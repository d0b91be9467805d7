// Runs as the views show them: status labels, summaries for the run lists, durations and dates.

import type { RunRecord, RunStatus, RunSummary, StepStatus } from './types';
import { dateFormat, fixed } from '../format';

export const runStatusLabels: Record<RunStatus, string> = {
  running: 'Running',
  waiting: 'Waiting for approval',
  succeeded: 'Succeeded',
  failed: 'Failed',
  rejected: 'Rejected',
  expired: 'Expired',
  interrupted: 'Interrupted',
  cancelled: 'Cancelled',
};

export const stepStatusLabels: Record<StepStatus, string> = {
  running: 'running',
  waiting: 'needs approval',
  succeeded: 'ran',
  failed: 'failed',
  skipped: 'skipped',
  rejected: 'rejected',
  expired: 'no answer',
  interrupted: 'interrupted',
  cancelled: 'cancelled',
};

// An unknown status (from a newer back end) shows itself.
export function runStatusLabel(status: string): string {
  return runStatusLabels[status as RunStatus] ?? status;
}

export function stepStatusLabel(status: string): string {
  return stepStatusLabels[status as StepStatus] ?? status;
}

export function countsAsFailed(status: string): boolean {
  return status === 'failed' || status === 'rejected' || status === 'expired' || status === 'interrupted';
}

export function endedUnfinished(status: string): boolean {
  return status === 'expired' || status === 'interrupted' || status === 'cancelled';
}

// What history stores in place of a step value it couldn't keep encrypted (the system keyring
// gave no run-history key).
export function isKeptOut(value: unknown): boolean {
  return typeof value === 'object' && value !== null && !Array.isArray(value) && 'keptOut' in value;
}

export function runDataKeptOut(run: Pick<RunRecord, 'steps'>): boolean {
  return run.steps.some((s) => isKeptOut(s.input) || isKeptOut(s.output));
}

export const keptOutRunText = 'The system keyring wasn’t available, so this run’s step data wasn’t kept.';

// The list entry of a run; `problem` names the first step whose status counts as failed.
export function runSummary(run: RunRecord): RunSummary {
  const failed = run.steps.find((s) => countsAsFailed(s.status));
  return {
    id: run.id,
    workflowId: run.workflowId,
    triggerNodeId: run.triggerNodeId,
    startedAt: run.startedAt,
    finishedAt: run.finishedAt ?? null,
    status: run.status,
    stepCount: run.steps.length,
    problem: failed ? `${failed.name}: ${failed.error ? failed.error : failed.status}` : null,
  };
}

// The list (newest first) with the summary in its place, replacing an entry of the same run.
export function insertRun<T extends Pick<RunSummary, 'id' | 'startedAt'>>(list: readonly T[], summary: T): T[] {
  const rest = list.filter((r) => r.id !== summary.id);
  const at = rest.findIndex((r) => r.startedAt < summary.startedAt);
  if (at < 0) return [...rest, summary];
  return [...rest.slice(0, at), summary, ...rest.slice(at)];
}

export function durationText(ms: number): string {
  if (ms < 1000) return `${Math.max(0, Math.floor(ms))} ms`;
  if (ms < 60000) {
    const s = ms / 1000;
    return s < 10 ? `${fixed(s, 1)} s` : `${fixed(Math.round(s), 0)} s`;
  }
  const m = Math.round(ms / 60000);
  if (m < 60) return `${m} min`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

// A "YYYY-MM-DD" date as a local date; any other text stays as it is.
export function dateText(text: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return text;
  const date = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  if (Number.isNaN(date.getTime())) return text;
  return dateFormat('date', { year: 'numeric', month: 'short', day: 'numeric' }).format(date);
}

// A time in seconds since the epoch as a local date and 24-hour time.
export function secondsDateTime(seconds: number): string {
  return dateFormat('date-time', { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(new Date(seconds * 1000));
}
