// JavaScript source drawn with its comments, strings, numbers and keywords coloured: enough to read
// a custom step's code before agreeing to run it. The text itself is never changed.

import type { ReactNode } from 'react';

const KEYWORDS = new Set(
  (
    'async await break case catch class const continue default delete do else export extends false ' +
    'finally for function if import in instanceof let new null of return switch this throw true try ' +
    'typeof undefined var void while yield'
  ).split(' '),
);

// One token: a comment, a string or template, a number, a word, or anything else up to the next.
const TOKEN =
  /(\/\/[^\n]*|\/\*[\s\S]*?(?:\*\/|$))|("(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?|`(?:[^`\\]|\\[\s\S])*`?)|(\b\d[\d_]*(?:\.\d+)?(?:e[+-]?\d+)?\b)|([A-Za-z_$][\w$]*)/g;

export function highlightCode(source: string): ReactNode[] {
  const out: ReactNode[] = [];
  let at = 0;
  let n = 0;
  for (const m of source.matchAll(TOKEN)) {
    const start = m.index ?? 0;
    if (start > at) out.push(source.slice(at, start));
    const [text, comment, string, number, word] = m;
    const kind = comment ? 'comment' : string ? 'string' : number ? 'number' : word && KEYWORDS.has(word) ? 'keyword' : null;
    out.push(kind ? <span key={n++} className={`code-${kind}`}>{text}</span> : text);
    at = start + text.length;
  }
  if (at < source.length) out.push(source.slice(at));
  return out;
}
