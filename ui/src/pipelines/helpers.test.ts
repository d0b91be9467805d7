import { pulseAt } from './RunPulses';
import { describe, expect, it } from 'vitest';
import { nextMenuOpen, toggleOpenInWindow } from './approvalMenu';
import { controlDistance, ease, edgeCurve, pulseOpacity } from './edgePath';
import { candidates, completionQuery, groupEntries, insertToken, levenshtein, namesUsed, shownGroups, useLine, type FieldsIn } from './fieldRefs';
import { lastRunText } from './listLine';

const info: FieldsIn = {
  before: { prefix: '', from: ['a', 'b'], names: ['Gmail', 'Gmail'], fields: [{ name: 'subject', about: 'The subject' }, { name: 'sender', about: 'Who sent it' }] },
  trigger: { prefix: 'trigger.', from: ['a', 'b'], names: ['Gmail', 'Gmail'], fields: [{ name: 'subject', about: 'The subject' }] },
};
const emails: Record<string, string> = { a: 'a@example.com', b: 'b@example.com' };
const emailOf = (id: string) => emails[id];

describe('field references', () => {
  it('finds placeholders with spaces, not names starting with a digit', () => {
    expect(namesUsed('text', 'Hi {{ trigger.subject }} and {{9x}} and {{sender}}{{sender}}')).toEqual(['trigger.subject', 'sender']);
    expect(namesUsed('field', ' subject ')).toEqual(['subject']);
  });

  it('drops the trigger group when it comes from the same steps, and names twins by e-mail', () => {
    expect(shownGroups(info).map(([id]) => id)).toEqual(['before']);
    expect(useLine(info, 'subject', emailOf)).toBe('{{subject}}: the subject, from Gmail · a@example.com or Gmail · b@example.com');
  });

  it('suggests a close name and points to the list for a far one', () => {
    expect(useLine(info, 'subjct', emailOf)).toMatch(/Did you mean \{\{subject\}\}\?$/);
    expect(useLine(info, 'qqqqqqqq', emailOf)).toMatch(/ Fields you can use lists what it has\.$/);
    expect(levenshtein('Kitten', 'sitting')).toBe(3);
  });

  it('completes from "{{" and replaces an unfinished placeholder without doubling braces', () => {
    const text = 'Re: {{sub}} ok';
    const q = completionQuery(text, 9)!;
    expect(q).toEqual({ query: 'sub', start: 4 });
    expect(completionQuery('{{a-b', 5)).toBeNull();
    expect(insertToken(text, q.start, 8, 'subject')).toEqual({ text: 'Re: {{subject}} ok', caret: 15 });
    const all = groupEntries({ prefix: '', from: [], names: [], fields: [{ name: 'text', about: 'mentions sub' }, { name: 'subject', about: 'x' }] });
    expect(candidates(all, 'sub').map((e) => e.token)).toEqual(['subject', 'text']);
  });
});

describe('canvas curves and list lines', () => {
  it('computes control distances and easing', () => {
    expect(controlDistance(400, 0)).toBe(200);
    expect(controlDistance(0, 1000)).toBe(160);
    expect(controlDistance(-100, 0)).toBe(100);
    expect(controlDistance(-9, 0)).toBe(60);
    const c = edgeCurve({ x: 0, y: 0 }, 'right', { x: 200, y: 0 }, 'left');
    expect(c.path).toBe('M0,0 C100,0 100,0 200,0');
    expect(c.angle).toBe(0);
    expect(ease(0.25)).toBe(0.125);
    expect(pulseOpacity(0.95)).toBeCloseTo(0.5);
  });

  it('leaves the run out of the line after the console was cleared', () => {
    const run = { id: 'r', workflowId: 'a', triggerNodeId: 't', startedAt: 100, finishedAt: 200, status: 'failed' as const, stepCount: 1, problem: null };
    expect(lastRunText(run, 300).text).toBe('');
    expect(lastRunText(run, 150).warn).toBe(true);
    expect(lastRunText(undefined, undefined).text).toBe('');
  });

  it('opens the approvals menu only from the gear', () => {
    expect(nextMenuOpen(false, 'toggle')).toBe(true);
    expect(nextMenuOpen(true, 'toggle')).toBe(false);
    expect(nextMenuOpen(false, 'outside')).toBe(false);
    expect(toggleOpenInWindow({ openInWindow: true, keep: 25 })).toEqual({ openInWindow: false, keep: 25 });
  });
});

describe('run pulses', () => {
  it.each([
    [-1, null],
    [0, { along: 0, opacity: 1 }],
    [225, { along: 0.125, opacity: 1 }],
    [450, { along: 0.5, opacity: 1 }],
    [675, { along: 0.875, opacity: 1 }],
    [855, { along: 0.995, opacity: 0.5 }],
    [900, { along: 1, opacity: 0 }],
    [901, null],
  ])('%i ms after it set off a ball is at %j', (ms, want) => {
    const got = pulseAt(ms);
    if (want === null) expect(got).toBeNull();
    else {
      expect(got!.along).toBeCloseTo(want.along, 5);
      expect(got!.opacity).toBeCloseTo(want.opacity, 5);
    }
  });
});
