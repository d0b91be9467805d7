import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { RunAnimation, RunAnimationState, RunBall } from '../canvas/runAnimation';
import { render, type Rendered } from '../test-support';
import { edgeCurve, pointOnCurve } from './edgePath';
import { pulseAt, RunPulses } from './RunPulses';

let page: Rendered | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
});

// A run animation whose balls the test sets, telling its listeners as the real one does.
function animation(balls: RunBall[]) {
  let state: RunAnimationState = { feed: [], balls };
  const listeners = new Set<(s: RunAnimationState) => void>();
  const anim: RunAnimation = {
    get: () => state,
    subscribe: (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    feed: () => {},
  };
  const setBalls = (next: RunBall[]) =>
    act(() => {
      state = { ...state, balls: next };
      for (const l of listeners) l(state);
    });
  return { anim, setBalls };
}

describe('the balls on a pipe', () => {
  it('each ball stands where its time along the pipe puts it, from the first paint on, and the pipe shows only its own that are under way', () => {
    let now = 10_000;
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    const curve = edgeCurve({ x: 0, y: 0 }, 'right', { x: 300, y: 100 }, 'left');
    const { anim, setBalls } = animation([
      { key: 'b1', edgeId: 'e1', startAt: now - 450 },
      { key: 'b2', edgeId: 'e1', startAt: now + 200 },
      { key: 'b3', edgeId: 'e2', startAt: now - 100 },
    ]);
    page = render(
      <svg>
        <RunPulses anim={anim} edgeId="e1" curve={curve} />
      </svg>,
    );
    const shown = () =>
      [...page!.container.querySelectorAll('.run-pulses > g')]
        .filter((g) => g.getAttribute('display') !== 'none')
        .map((g) => `${g.getAttribute('transform')} ${g.getAttribute('opacity')}`);
    const at = (elapsed: number) => {
      const p = pulseAt(elapsed)!;
      const pt = pointOnCurve(curve, p.along);
      return `translate(${pt.x},${pt.y}) ${p.opacity}`;
    };
    // The second ball has not set off yet; the third runs on another pipe.
    expect(shown()).toEqual([at(450)]);
    // A ball that comes is placed before it is drawn, not at the pipe's origin.
    now += 300;
    setBalls([...anim.get().balls, { key: 'b4', edgeId: 'e1', startAt: now - 800 }]);
    expect(shown()).toEqual([at(750), at(100), at(800)]);
    // Past its hop a ball is no longer drawn; with none left the pipe draws nothing.
    now += 1000;
    setBalls([...anim.get().balls]);
    expect(shown()).toEqual([]);
    setBalls([]);
    expect(page.container.querySelector('.run-pulses')).toBeNull();
  });
});
