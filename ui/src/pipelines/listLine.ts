// The line under a pipeline's name in the list (and on the drag ghost): its trigger, then how
// its latest run went.

import { formatClock } from '../format';
import { countsAsFailed, runStatusLabel, settingsOf, stepSummary, typeOf } from '../model';
import type { LastRun, PipelineItem, Registry } from '../model';

export function triggerText(registry: Registry | null, w: Pick<PipelineItem, 'nodes'>): string {
  for (const n of w.nodes) {
    const t = typeOf(registry, n.typeId);
    if (n.kind !== 'trigger' && t?.kind !== 'trigger') continue;
    if (t) {
      const s = stepSummary(t, settingsOf(n));
      return s !== '' ? s : t.name;
    }
  }
  return 'No trigger yet';
}

export interface RunText {
  text: string;
  warn: boolean;
}

// Empty without a run, and for a failing run that ended before the console was last cleared.
export function lastRunText(run: LastRun | undefined, cleared: number | undefined, now = Date.now()): RunText {
  if (!run) return { text: '', warn: false };
  const failing = countsAsFailed(run.status);
  if (failing && cleared !== undefined && (run.finishedAt ?? run.startedAt) < cleared) return { text: '', warn: false };
  if (run.status === 'succeeded') return { text: `ran ${formatClock(run.finishedAt ?? run.startedAt, now)}`, warn: false };
  return { text: `${runStatusLabel(run.status).toLowerCase()} ${formatClock(run.startedAt, now)}`, warn: failing };
}

export function metaLine(trigger: string, run: RunText): string {
  return run.text === '' ? trigger : `${trigger} · ${run.text}`;
}
