// The dots that travel along a pipe while a run passes data through it: each ball of the run
// animation moves along the pipe's curve for 900 ms, eased, and fades out over its last tenth.

import { useEffect, useState, useSyncExternalStore } from 'react';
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
  const balls = all.filter((b) => b.edgeId === edgeId);
  const [now, setNow] = useState(() => performance.now());
  const moving = balls.length > 0;
  useEffect(() => {
    if (!moving) return;
    let frame = requestAnimationFrame(function step() {
      setNow(performance.now());
      frame = requestAnimationFrame(step);
    });
    return () => cancelAnimationFrame(frame);
  }, [moving]);
  if (!moving) return null;
  return (
    <g className="run-pulses" aria-hidden="true">
      {balls.map((b) => {
        const at = pulseAt(now - b.startAt);
        if (!at) return null;
        const p = pointOnCurve(curve, at.along);
        return (
          <g key={b.key} opacity={at.opacity} transform={`translate(${p.x},${p.y})`}>
            <circle className="pulse-halo" r={9} />
            <circle className="pulse-core" r={3.5} />
          </g>
        );
      })}
    </g>
  );
}
