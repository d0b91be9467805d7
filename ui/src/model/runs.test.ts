import { describe, expect, it } from 'vitest';
import {
  countsAsFailed,
  dateText,
  durationText,
  endedUnfinished,
  insertRun,
  runStatusLabel,
  runSummary,
  secondsDateTime,
  stepStatusLabel,
} from './index';
import type { RunRecord, StepLog } from './types';

const step = (partial: Partial<StepLog>): StepLog => ({
  nodeId: 'n',
  typeId: 't',
  name: 'Step',
  status: 'succeeded',
  startedAt: 1,
  finishedAt: 2,
  attempts: 1,
  input: null,
  output: null,
  ...partial,
});

describe('status labels', () => {
  it.each([
    ['waiting', 'Waiting for approval', 'needs approval'],
    ['succeeded', 'Succeeded', 'ran'],
    ['expired', 'Expired', 'no answer'],
    ['cancelled', 'Cancelled', 'cancelled'],
    ['skipped', 'skipped', 'skipped'],
    ['newStatus', 'newStatus', 'newStatus'],
  ])('%s', (status, run, stepLabel) => {
    expect(runStatusLabel(status)).toBe(run);
    expect(stepStatusLabel(status)).toBe(stepLabel);
  });

  it.each([
    ['failed', true, false],
    ['rejected', true, false],
    ['expired', true, true],
    ['interrupted', true, true],
    ['cancelled', false, true],
    ['succeeded', false, false],
    ['skipped', false, false],
  ])('%s: failed %s, unfinished %s', (status, failed, unfinished) => {
    expect(countsAsFailed(status)).toBe(failed);
    expect(endedUnfinished(status)).toBe(unfinished);
  });
});

describe('runSummary', () => {
  const run = (steps: StepLog[]): RunRecord => ({
    id: 'r',
    workflowId: 'w',
    triggerNodeId: 't',
    startedAt: 10,
    finishedAt: null,
    status: 'failed',
    steps,
  });

  it.each([
    ['no failing step', [step({})], null],
    ['the first failing step with its error', [step({}), step({ name: 'Send', status: 'failed', error: 'No network' }), step({ name: 'B', status: 'failed', error: 'x' })], 'Send: No network'],
    ['a failing step without an error names its status', [step({ name: 'Approve', status: 'expired' })], 'Approve: expired'],
    ['a skipped step does not count', [step({ name: 'S', status: 'skipped' })], null],
  ])('%s', (_, steps, problem) => {
    expect(runSummary(run(steps))).toEqual({
      id: 'r',
      workflowId: 'w',
      triggerNodeId: 't',
      startedAt: 10,
      finishedAt: null,
      status: 'failed',
      stepCount: steps.length,
      problem,
    });
  });
});

describe('insertRun', () => {
  const r = (id: string, startedAt: number) => ({ id, startedAt });
  it.each([
    ['before the first that started earlier', [r('a', 30), r('b', 10)], r('c', 20), ['a', 'c', 'b']],
    ['at the end when none started earlier', [r('a', 30)], r('c', 5), ['a', 'c']],
    ['at the top when it is newest', [r('a', 30)], r('c', 50), ['c', 'a']],
    ['replacing the entry of the same run', [r('a', 30), r('c', 20), r('b', 10)], r('c', 20), ['a', 'c', 'b']],
    ['into an empty list', [], r('c', 1), ['c']],
  ])('%s', (_, list, summary, want) => {
    expect(insertRun(list, summary).map((x) => x.id)).toEqual(want);
  });
});

describe('durationText', () => {
  it.each([
    [-5, '0 ms'],
    [0, '0 ms'],
    [999, '999 ms'],
    [1000, '1.0 s'],
    [9400, '9.4 s'],
    [10000, '10 s'],
    [59400, '59 s'],
    [60000, '1 min'],
    [89_999, '1 min'],
    [90_000, '2 min'],
    [3_540_000, '59 min'],
    [3_600_000, '1 h 0 min'],
    [5_430_000, '1 h 31 min'],
  ])('%s ms → %s', (ms, want) => {
    expect(durationText(ms)).toBe(want);
  });
});

describe('dates', () => {
  it('dateText writes a day as a local date', () => {
    const want = new Date(2024, 2, 5).toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
    expect(dateText('2024-03-05')).toBe(want);
    expect(dateText('2024-03-05')).toMatch(/2024/);
    expect(dateText('soon')).toBe('soon');
  });

  it('secondsDateTime writes a local date with a 24-hour time', () => {
    const at = new Date(2024, 2, 5, 17, 4).getTime() / 1000;
    const text = secondsDateTime(at);
    expect(text).toMatch(/2024/);
    expect(text).toContain('17:04');
  });
});
