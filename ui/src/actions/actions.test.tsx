import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeBridge, click, flushAnswers, installBridge, render, type Rendered } from '../test-support';
import { ProposalCard } from './ActionViews';
import { actionsStore, type LogEntry, type Proposal } from './actions';

const text = (r: Rendered) => (r.container.textContent ?? '').replace(/\s+/g, ' ');
const button = (r: Rendered, label: string) => [...r.container.querySelectorAll('button')].find((b) => b.textContent?.trim() === label) ?? null;

const proposal = (extra: Partial<Proposal> = {}): Proposal => ({
  id: 'p1',
  kind: 'endApp',
  title: 'Quit Editor',
  reason: 'It uses 90% of the CPU.',
  effect: 'Talvick asks Editor to quit.',
  undo: 'Can’t be undone.',
  risk: 'medium',
  facts: 'Using 90% of the CPU.',
  refused: null,
  ...extra,
});
const entry = (extra: Partial<LogEntry> = {}): LogEntry => ({
  id: 'a1',
  tsMs: Date.UTC(2026, 0, 1, 10, 0),
  kind: 'endApp',
  title: 'Quit Editor',
  reason: 'r',
  risk: 'medium',
  status: 'done',
  detail: 'Editor quit.',
  undoLabel: 'Reopen',
  canForceQuit: false,
  undoneMs: null,
  ...extra,
});

describe('suggested action cards', () => {
  let calls: string[];
  let approve: () => unknown;
  let view: Rendered | null = null;
  beforeEach(() => {
    calls = [];
    actionsStore.store.set({ byTurn: {}, cards: {}, log: null, busy: {}, errors: {} });
    installBridge(
      new FakeBridge({
        actions_log: () => {
          calls.push('log');
          return [entry({ id: 'a0', title: 'Older' })];
        },
        actions_approve: () => {
          calls.push('approve');
          return approve();
        },
        actions_dismiss: () => {
          calls.push('dismiss');
          return null;
        },
      }),
    );
  });
  afterEach(() => {
    view?.unmount();
    view = null;
    installBridge(undefined);
  });

  it('approving before the log was loaded loads it, then puts the entry on top once', async () => {
    approve = () => entry();
    view = render(<ProposalCard proposal={proposal()} />);
    expect(text(view)).toContain('Medium risk');
    click(button(view, 'Approve'));
    await flushAnswers();
    expect(calls).toEqual(['log', 'approve']);
    expect(actionsStore.get().log?.map((e) => e.id)).toEqual(['a1', 'a0']);
    expect(text(view)).toContain('Done Editor quit.');
    expect(button(view, 'Reopen')).not.toBeNull();
  });

  it('after a failed approval only Dismiss is left; a refused card has no Approve', async () => {
    approve = () => {
      throw 'This suggestion is out of date. Ask again for a fresh one.';
    };
    view = render(<ProposalCard proposal={proposal()} />);
    click(button(view, 'Approve'));
    await flushAnswers();
    expect(text(view)).toContain('This suggestion is out of date.');
    expect(button(view, 'Approve')).toBeNull();
    expect(button(view, 'Dismiss')).not.toBeNull();
    view.unmount();
    view = render(<ProposalCard proposal={proposal({ id: 'p2', refused: 'That’s Talvick itself.' })} />);
    expect(text(view)).toContain('Refused');
    expect(text(view)).toContain('That’s Talvick itself.');
    expect(text(view)).not.toContain('Talvick asks Editor');
    expect(button(view, 'Approve')).toBeNull();
    click(button(view, 'Dismiss'));
    await flushAnswers();
    expect(calls).toContain('dismiss');
    expect(view.container.querySelector('.action-card')).toBeNull();
  });
});
