import { describe, expect, it } from 'vitest';
import { edge, node, workflow } from '../model/test-catalog';
import type { RunRecord, RunStatus, StepLog } from '../model/types';
import { createRunAnimation, type RunAnimationClock } from './runAnimation';

// A clock the test moves by hand; timers fire when their time comes.
class FakeClock implements RunAnimationClock {
  time = 1000;
  reduced = false;
  private timers: { at: number; run: () => void }[] = [];
  now = () => this.time;
  setTimer = (run: () => void, ms: number) => {
    this.timers.push({ at: this.time + ms, run });
  };
  reducedMotion = () => this.reduced;
  advance(ms: number) {
    this.time += ms;
    const due = this.timers.filter((t) => t.at <= this.time);
    this.timers = this.timers.filter((t) => t.at > this.time);
    for (const t of due) t.run();
  }
}

const pipeline = {
  ...workflow(
    [node('t', 'local.schedule.every'), node('a', 'logic.if'), node('b', 'local.notify.desktop'), node('c', 'local.notify.desktop')],
    [edge('t', 'out', 'a', 'in'), edge('a', 'yes', 'b', 'in'), edge('a', 'no', 'c', 'in')],
  ),
  name: 'Morning',
};
const [tToA, aToB, aToC] = pipeline.edges.map((e) => e.id);

const step = (nodeId: string, status: StepLog['status'], port?: string): StepLog => ({
  nodeId,
  typeId: 'x',
  name: nodeId,
  status,
  startedAt: 0,
  finishedAt: null,
  attempts: 1,
  input: null,
  output: null,
  ...(port ? { port } : {}),
});

const run = (id: string, status: RunStatus, steps: StepLog[]): RunRecord => ({
  id,
  workflowId: pipeline.id,
  triggerNodeId: 't',
  startedAt: 0,
  finishedAt: null,
  status,
  steps,
});

describe('run animation', () => {
  it('shows a notice for a new run with the trigger’s name, and one for a run that carries on', () => {
    const clock = new FakeClock();
    const anim = createRunAnimation(clock);
    anim.feed(run('r1', 'waiting', [step('t', 'succeeded')]), pipeline, 'Every few minutes');
    anim.feed(run('r1', 'waiting', [step('t', 'succeeded')]), pipeline, 'Every few minutes');
    anim.feed(run('r1', 'running', [step('t', 'succeeded')]), pipeline, 'Every few minutes');
    anim.feed(run('r2', 'running', []), null, null);
    expect(anim.get().feed.map((n) => [n.workflowName, n.label])).toEqual([
      ['Morning', 'Every few minutes'],
      ['Morning', 'Carrying on'],
      ['A pipeline', 'Started'],
    ]);
  });

  it('keeps the newest 4 notices, each for 2.4 s', () => {
    const clock = new FakeClock();
    const anim = createRunAnimation(clock);
    for (let i = 1; i <= 5; i++) anim.feed(run(`r${i}`, 'running', []), { ...pipeline, name: `P${i}` });
    expect(anim.get().feed.map((n) => n.workflowName)).toEqual(['P2', 'P3', 'P4', 'P5']);
    clock.advance(2399);
    expect(anim.get().feed).toHaveLength(4);
    clock.advance(1);
    expect(anim.get().feed).toEqual([]);
  });

  it('chains the balls of steps that arrive in one event: the second hop starts 900 ms after the first', () => {
    const clock = new FakeClock();
    const anim = createRunAnimation(clock);
    anim.feed(run('r1', 'running', [step('t', 'succeeded'), step('a', 'succeeded', 'yes'), step('b', 'succeeded')]), pipeline);
    expect(anim.get().balls.map((b) => [b.edgeId, b.startAt])).toEqual([
      [tToA, 1000],
      [aToB, 1900],
    ]);
    // A ball goes 950 ms after its start.
    clock.advance(949);
    expect(anim.get().balls).toHaveLength(2);
    clock.advance(1);
    expect(anim.get().balls.map((b) => b.edgeId)).toEqual([aToB]);
    clock.advance(900);
    expect(anim.get().balls).toEqual([]);
  });

  it('sends balls only along the port a branching step left by, and not into skipped steps', () => {
    const clock = new FakeClock();
    const anim = createRunAnimation(clock);
    anim.feed(run('r1', 'running', [step('t', 'succeeded'), step('a', 'succeeded', 'no')]), pipeline);
    anim.feed(run('r1', 'running', [step('t', 'succeeded'), step('a', 'succeeded', 'no'), step('b', 'skipped'), step('c', 'succeeded')]), pipeline);
    expect(anim.get().balls.map((b) => b.edgeId)).toEqual([tToA, aToC]);
  });

  it('starts a ball no earlier than now, and never twice for one step', () => {
    const clock = new FakeClock();
    const anim = createRunAnimation(clock);
    anim.feed(run('r1', 'running', [step('t', 'succeeded'), step('a', 'succeeded', 'yes')]), pipeline);
    clock.advance(5000);
    anim.feed(run('r1', 'running', [step('t', 'succeeded'), step('a', 'succeeded', 'yes'), step('b', 'running')]), pipeline);
    anim.feed(run('r1', 'running', [step('t', 'succeeded'), step('a', 'succeeded', 'yes'), step('b', 'succeeded')]), pipeline);
    expect(anim.get().balls.map((b) => [b.edgeId, b.startAt])).toEqual([[aToB, 6000]]);
  });

  it('with reduced motion asked, shows notices but no balls', () => {
    const clock = new FakeClock();
    clock.reduced = true;
    const anim = createRunAnimation(clock);
    anim.feed(run('r1', 'running', [step('t', 'succeeded'), step('a', 'succeeded', 'yes')]), pipeline, 'Every few minutes');
    expect(anim.get().feed).toHaveLength(1);
    expect(anim.get().balls).toEqual([]);
  });

  it('draws no balls for runs of an unknown pipeline', () => {
    const anim = createRunAnimation(new FakeClock());
    anim.feed(run('r1', 'running', [step('t', 'succeeded'), step('a', 'succeeded', 'yes')]), undefined);
    expect(anim.get().balls).toEqual([]);
  });

  it('forgets the oldest runs beyond 50', () => {
    const anim = createRunAnimation(new FakeClock());
    for (let i = 0; i <= 50; i++) anim.feed(run(`r${i}`, 'waiting', []), pipeline);
    // r0 is forgotten: hearing it again is a new run, not one that carries on.
    anim.feed(run('r0', 'running', []), pipeline, 'Again');
    expect(anim.get().feed[anim.get().feed.length - 1]?.label).toBe('Again');
    // r50 is remembered: waiting → running carries on.
    anim.feed(run('r50', 'running', []), pipeline);
    expect(anim.get().feed[anim.get().feed.length - 1]?.label).toBe('Carrying on');
  });

  it('tells subscribers about every change until they leave', () => {
    const anim = createRunAnimation(new FakeClock());
    let calls = 0;
    const stop = anim.subscribe(() => calls++);
    anim.feed(run('r1', 'running', []), pipeline);
    stop();
    anim.feed(run('r2', 'running', []), pipeline);
    expect(calls).toBe(1);
  });
});
