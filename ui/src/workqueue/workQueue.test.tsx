import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeBridge, click, flushAnswers, installBridge, render } from '../test-support';
import { WorkQueueButton } from './WorkQueue';
import { CANCEL_NOTE, EMPTY_VIEW, cancelExplanation, canMove, workQueueStore, type QueueRun, type QueueView } from './workQueue';

function run(runId: string, workflowId: string, extra: Partial<QueueRun> = {}): QueueRun {
  return {
    runId,
    workflowId,
    pipeline: `Pipeline ${workflowId}`,
    trigger: 'New email',
    startedAt: Date.now(),
    working: false,
    holding: false,
    steps: [{ name: 'Summarize', state: 'next' }],
    ...extra,
  };
}

describe('the move rule', () => {
  it('keeps runs of one pipeline in order and the holding first run in place', () => {
    const runs = [run('a1', 'A'), run('a2', 'A'), run('b', 'B')];
    expect(canMove(runs, 1, true)).toBe(false);
    expect(canMove(runs, 1, false)).toBe(true);
    expect(canMove(runs, 2, true)).toBe(true);
    expect(canMove(runs, 2, false)).toBe(false);
    expect(canMove(runs, 0, true)).toBe(false);
    const held = [run('s', 'S', { holding: true, working: true }), run('b', 'B'), run('c', 'C')];
    expect(canMove(held, 1, true)).toBe(false);
    expect(canMove(held, 1, false)).toBe(true);
    expect(canMove(held, 0, false)).toBe(false);
  });
});

describe('the cancellation explanation', () => {
  it('names the working step and what follows it', () => {
    const working = run('r', 'A', {
      working: true,
      steps: [
        { name: 'Classify', state: 'done' },
        { name: 'Draft reply', state: 'working' },
        { name: 'Summarize', state: 'next' },
      ],
    });
    expect(cancelExplanation(working)).toBe(
      `The Draft reply answer stops now, and Summarize and the rest of this run won't happen. ${CANCEL_NOTE}`,
    );
    const last = run('r', 'A', { working: true, steps: [{ name: 'Draft reply', state: 'working' }] });
    expect(cancelExplanation(last)).toBe(`The Draft reply answer stops now, and the rest of this run won't happen. ${CANCEL_NOTE}`);
    expect(cancelExplanation(run('w', 'B'))).toBe(
      `It's taken out of the line before Summarize starts, and the rest of this run won't happen. ${CANCEL_NOTE}`,
    );
    expect(cancelExplanation(run('w', 'B', { steps: [] }))).toContain('before its next step starts');
  });
});

describe('the Work Queue popover', () => {
  let fake: FakeBridge;
  let stop: () => void;
  let served: QueueView;

  beforeEach(() => {
    served = { you: [{ label: 'Ask', working: true }], runs: [run('a1', 'A'), run('a2', 'A'), run('b', 'B')] };
    fake = new FakeBridge({
      ai_queue: () => served,
      ai_queue_move: () => true,
      ai_queue_cancel: () => true,
    });
    installBridge(fake);
    workQueueStore.store.set({ view: EMPTY_VIEW, open: false, confirming: null });
  });

  afterEach(() => {
    stop?.();
    installBridge(undefined);
  });

  async function started() {
    stop = workQueueStore.start();
    await flushAnswers();
  }

  it('drops the fetched view when an event came first', async () => {
    const later: QueueView = { you: [], runs: [run('x', 'X')] };
    fake.gate = null;
    stop = workQueueStore.start();
    fake.deliver('ai_queue_changed', later);
    await flushAnswers();
    expect(workQueueStore.store.get().view).toEqual(later);
  });

  it('shows own requests and runs, moves a run and cancels one after confirming', async () => {
    await started();
    const page = render(<WorkQueueButton />);
    const button = page.container.querySelector<HTMLButtonElement>('.wq-button')!;
    expect(button.textContent).toBe('Work Queue3');
    click(button);
    const panel = page.container.querySelector('[role="dialog"]')!;
    expect(panel.getAttribute('aria-label')).toBe('Work Queue');
    expect(panel.textContent).toContain('Working on your question (Ask)');
    expect(panel.textContent).toContain('Pipeline A Waiting');
    expect(panel.textContent).toContain('Waiting work is kept for 24 hours if Talvick closes.');

    const up = (name: string) => panel.querySelector<HTMLButtonElement>(`[aria-label="Move Pipeline ${name} up"]`);
    const a2 = page.container.querySelectorAll<HTMLButtonElement>('[aria-label="Move Pipeline A up"]');
    expect(a2[1]!.disabled).toBe(true);
    expect(up('B')!.disabled).toBe(false);
    click(up('B'));
    await flushAnswers();
    expect(fake.calls.at(-1)).toEqual({ command: 'ai_queue_move', args: { runId: 'b', up: true } });

    // Cancel asks first; Escape withdraws the confirmation, a second Escape closes the panel.
    const cancelB = page.container.querySelector<HTMLElement>('[data-run="b"] .wq-cancel')!;
    click(cancelB);
    const confirm = page.container.querySelector('[role="alertdialog"]')!;
    expect(confirm.getAttribute('aria-label')).toBe('Cancel Pipeline B');
    expect(confirm.textContent).toContain('Cancel this run of Pipeline B?');
    expect(document.activeElement?.textContent).toBe('Keep it');
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    });
    expect(page.container.querySelector('[role="alertdialog"]')).toBeNull();
    expect(page.container.querySelector('[role="dialog"]')).not.toBeNull();
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    });
    expect(page.container.querySelector('[role="dialog"]')).toBeNull();

    click(button);
    click(page.container.querySelector('[data-run="b"] .wq-cancel'));
    const yes = [...page.container.querySelectorAll('button')].find((b) => b.textContent === 'Cancel this run')!;
    click(yes);
    await flushAnswers();
    expect(fake.calls.at(-1)).toEqual({ command: 'ai_queue_cancel', args: { runId: 'b' } });

    // An empty queue closes the panel and leaves a placeholder of the same size.
    act(() => fake.deliver('ai_queue_changed', EMPTY_VIEW));
    expect(page.container.querySelector('[role="dialog"]')).toBeNull();
    expect(page.container.querySelector('.wq-placeholder')?.textContent).toBe('Work Queue 0');
    page.unmount();
  });

  it('keeps a confirmation only while its run is still there', async () => {
    await started();
    workQueueStore.confirm('b');
    workQueueStore.setView({ you: [], runs: [run('b', 'B')] });
    expect(workQueueStore.store.get().confirming).toBe('b');
    workQueueStore.setView({ you: [], runs: [run('c', 'C')] });
    expect(workQueueStore.store.get().confirming).toBeNull();
  });
});
