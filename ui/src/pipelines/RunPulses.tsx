// The dots that travel along a pipe while a run passes data through it: each ball of the run
// animation moves along the pipe's curve for 900 ms, eased, and fades out over its last tenth.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import type { RunAnimation, RunBall } from '../canvas/runAnimation';
import { ease, pointOnCurve, pulseOpacity, type EdgeCurve } from './edgePath';

export const PULSE_MS = 900;

// Where a ball is along its pipe (0 to 1) and how visible, `elapsed` ms after it set off; null
// before it starts and after it ends.
export function pulseAt(elapsed: number): { along: number; opacity: number } | null {
  if (elapsed < 0 || elapsed > PULSE_MS) return null;
  const t = elapsed / PULSE_MS;
  return { along: ease(t), opacity: pulseOpacity(t) };
}

const none: RunBall[] = [];

export function RunPulses({ anim, edgeId, curve }: { anim: RunAnimation; edgeId: string; curve: EdgeCurve }) {
  const all = useSyncExternalStore(
    (l) => anim.subscribe(() => l()),
    () => anim.get().balls,
    () => none,
  );
  const balls = useMemo(() => all.filter((b) => b.edgeId === edgeId), [all, edgeId]);
  const group = useRef<SVGGElement>(null);
  // What the frames draw: the balls and the curve of the latest render.
  const drawn = useRef({ balls, curve });
  drawn.current = { balls, curve };
  const moving = balls.length > 0;

  // Each frame moves the balls by their attributes; React renders only when a ball comes or goes.
  const place = useCallback(() => {
    const g = group.current;
    if (!g) return;
    const now = performance.now();
    const { balls: shown, curve: along } = drawn.current;
    shown.forEach((b, i) => {
      const el = g.children[i];
      if (!el) return;
      const at = pulseAt(now - b.startAt);
      if (!at) {
        el.setAttribute('display', 'none');
        return;
      }
      const p = pointOnCurve(along, at.along);
      el.removeAttribute('display');
      el.setAttribute('opacity', String(at.opacity));
      el.setAttribute('transform', `translate(${p.x},${p.y})`);
    });
  }, []);
  // Placed before the first paint of every render, so that a new ball never shows at the origin.
  useLayoutEffect(place);
  useEffect(() => {
    if (!moving) return;
    let frame = requestAnimationFrame(function step() {
      place();
      frame = requestAnimationFrame(step);
    });
    return () => cancelAnimationFrame(frame);
  }, [moving, place]);
  if (!moving) return null;
  return (
    <g className="run-pulses" aria-hidden="true" ref={group}>
      {balls.map((b) => (
        <g key={b.key} display="none">
          <circle className="pulse-halo" r={9} />
          <circle className="pulse-core" r={3.5} />
        </g>
      ))}
    </g>
  );
}
