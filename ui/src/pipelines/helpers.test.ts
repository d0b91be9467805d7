import { inputMarks, markedLines, marksText, outputMarks } from './madeUp';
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

describe('made-up values of a node test', () => {
  it('marks input branches and keys, and says which', () => {
    const branches = inputMarks([{ a: 1, sample: true }, { a: 2 }, { a: 3 }], true, [{ x: 0 }, { x: 0 }, { a: 3 }]);
    expect(marksText(branches)).toBe('Made up: branch 1, branch 3.');
    expect(marksText(inputMarks([{ sample: true }, { sample: true }], false, null))).toBe("Every branch's input is made up.");
    const keys = inputMarks({ subject: 'Hi', from: 'me', sample: true }, true, { subject: 'Hi', from: 'you' });
    expect(marksText(keys)).toBe('Made up: subject.');
    expect(marksText(inputMarks({ subject: 'Hi' }, false, { subject: 'Hi' }))).toBeNull();
  });

  it('marks output keys by the used examples, by the input they copy, or all for an example answer', () => {
    const input = { subject: 'Hi', body: 'real' };
    const inMarks = inputMarks(input, true, { subject: 'Hi' });
    const facts = { described: false, example: true, usedExamples: [] as string[] };
    const out = outputMarks({ subject: 'Hi', body: 'real', summary: 'x' }, input, inMarks, facts)!;
    // A copy of a real input value stays real even though the rest is made up.
    expect(out.kind === 'object' && [...out.marked].sort()).toEqual(['subject', 'summary']);
    const used = outputMarks({ text: 'a', n: 1 }, null, null, { described: false, example: false, usedExamples: ['text'] })!;
    expect(marksText(used)).toBe('Made up: text.');
    expect(marksText(outputMarks({ text: 'a' }, null, null, { described: true, example: true, usedExamples: [] }))).toBeNull();
  });

  it('draws the marked keys line by line, nested lines keeping their key', () => {
    const marks = { kind: 'object' as const, keys: ['a', 'b'], marked: new Set(['b']) };
    const lines = markedLines({ a: 1, b: { c: [1] } }, marks);
    expect(lines.map((l) => [l.text.trim(), l.madeUp, l.badge])).toEqual([
      ['{', false, false],
      ['"a": 1,', false, false],
      ['"b": {', true, true],
      ['"c": [', true, false],
      ['1', true, false],
      [']', true, false],
      ['}', true, false],
      ['}', false, false],
    ]);
  });
});
