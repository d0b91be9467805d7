// Which values of a node test are made up (example values standing in for real ones), in its
// input and in its output, and the lines that say so.

import { deepEqual, isObject } from '../model';
import type { JsonObject, JsonValue } from '../model';

export type Marks = { kind: 'array'; marked: boolean[] } | { kind: 'object'; keys: string[]; marked: Set<string> };

// An array input marks the branches that say `sample`, or that equal the offered example's for
// an example input; an object input with the example source marks the keys equal to the example.
export function inputMarks(input: JsonValue | undefined, fromExample: boolean, example: JsonValue | null | undefined): Marks | null {
  if (Array.isArray(input)) {
    const offered = Array.isArray(example) ? example : [];
    const marked = input.map((v, i) => (isObject(v) && v.sample === true) || (fromExample && i < offered.length && deepEqual(v, offered[i])));
    return { kind: 'array', marked };
  }
  if (isObject(input) && fromExample && isObject(example)) {
    const keys = Object.keys(input).filter((k) => k !== 'sample');
    return { kind: 'object', keys, marked: new Set(keys.filter((k) => k in example && deepEqual(input[k], example[k]))) };
  }
  return null;
}

function count(m: Marks): { all: number; marked: string[] } {
  if (m.kind === 'array') return { all: m.marked.length, marked: m.marked.flatMap((on, i) => (on ? [`branch ${i + 1}`] : [])) };
  return { all: m.keys.length, marked: m.keys.filter((k) => m.marked.has(k)) };
}

// The line under the input, or null when nothing is marked.
export function marksText(m: Marks | null): string | null {
  if (!m) return null;
  const { all, marked } = count(m);
  if (marked.length === 0) return null;
  if (marked.length === all) return m.kind === 'array' ? "Every branch's input is made up." : 'Every field is made up.';
  return `Made up: ${marked.join(', ')}.`;
}

export interface ResultFacts {
  described: boolean;
  // The result came with an example explanation.
  example: boolean;
  usedExamples: string[];
}

// The made-up keys of an object output.
export function outputMarks(output: JsonValue | undefined, input: JsonValue | undefined, inMarks: Marks | null, facts: ResultFacts): Marks | null {
  if (!isObject(output)) return null;
  const anyInputSample = Array.isArray(input) ? input.some((v) => isObject(v) && v.sample === true) : isObject(input) && input.sample === true;
  const madeUp = !facts.described && (facts.example || (output.sample === true && !anyInputSample));
  const keys = Object.keys(output).filter((k) => k !== 'sample');
  const inputObject: JsonObject | null = isObject(input) ? input : null;
  const marked = new Set(
    keys.filter((k) => {
      if (facts.usedExamples.includes(k) || facts.usedExamples.includes(`{{${k}}}`)) return true;
      if (inputObject && k in inputObject && deepEqual(inputObject[k], output[k])) return inMarks?.kind === 'object' && inMarks.marked.has(k);
      return madeUp;
    }),
  );
  return { kind: 'object', keys, marked };
}

export interface MarkedLine {
  text: string;
  madeUp: boolean;
  // The first line of a marked key or branch carries the badge.
  badge: boolean;
}

// The two-space pretty-printed JSON line by line, each line marked as its key's (or branch's).
export function markedLines(value: JsonValue, marks: Marks): MarkedLine[] {
  const lines = JSON.stringify(value, null, 2).split('\n');
  const out: MarkedLine[] = [];
  let on = false;
  let branch = -1;
  for (const text of lines) {
    let badge = false;
    if (marks.kind === 'object') {
      const key = /^ {2}"((?:[^"\\]|\\.)*)":/.exec(text);
      if (key) {
        const name = JSON.parse(`"${key[1]}"`) as string;
        on = marks.marked.has(name);
        badge = on;
      } else if (!(text.startsWith('    ') || /^ {2}[\]}]/.test(text))) on = false;
    } else {
      if (/^ {2}[^\]}\s]/.test(text)) {
        branch += 1;
        on = marks.marked[branch] === true;
        badge = on;
      } else if (!(text.startsWith('    ') || /^ {2}[\]}]/.test(text))) on = false;
    }
    out.push({ text, madeUp: on, badge });
  }
  return out;
}
