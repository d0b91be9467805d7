// Field references in step settings: the `{{field}}` placeholders a setting uses, where each
// comes from, the closest name for one that nothing hands on, and completion while typing.

export interface FieldInfo {
  name: string;
  about: string;
  example?: string | null;
  kind?: string | null;
  mayBeEmpty?: boolean;
  mark?: string | null;
}

export interface FieldGroup {
  prefix: string;
  from: string[];
  names: string[];
  fields: FieldInfo[];
  more?: string | null;
  only?: { from: string; name: string; fields: FieldInfo[] }[];
}

export interface FieldsIn {
  before?: FieldGroup | null;
  trigger?: FieldGroup | null;
  own?: FieldGroup | null;
}

export type GroupId = 'before' | 'trigger' | 'own';

export function shownGroups(info: FieldsIn): [GroupId, FieldGroup][] {
  const out: [GroupId, FieldGroup][] = [];
  const { before, trigger, own } = info;
  if (before) out.push(['before', before]);
  const same = before && trigger && !before.more && before.from.length === trigger.from.length && before.from.every((f, i) => f === trigger.from[i]);
  if (trigger && !same) out.push(['trigger', trigger]);
  if (own) out.push(['own', own]);
  return out;
}

export function sourcesText(id: GroupId, g: FieldGroup, emailOf: (nodeId: string) => string | undefined): string {
  const names = g.names.map((n, i) => {
    const twice = g.names.filter((x) => x === n).length > 1;
    const email = twice ? emailOf(g.from[i] ?? '') : undefined;
    return email ? `${n} · ${email}` : n;
  });
  if (names.length > 0) return names.join(' or ');
  return id === 'trigger' ? 'the trigger' : 'the step before';
}

const wants: Record<string, string[]> = { time: ['time', 'date'], email: ['email'], link: ['link'] };

export interface Entry {
  token: string;
  field: FieldInfo;
  only: boolean;
}

function ranked(fields: FieldInfo[], wanted: string[]): FieldInfo[] {
  const kinds = new Set(wanted.flatMap((k) => wants[k] ?? []));
  const first = fields.filter((f) => f.kind && kinds.has(f.kind));
  return [...first, ...fields.filter((f) => !first.includes(f))];
}

export function groupEntries(g: FieldGroup, wanted: string[] = []): Entry[] {
  const out: Entry[] = ranked(g.fields, wanted).map((f) => ({ token: g.prefix + f.name, field: f, only: false }));
  for (const sub of g.only ?? []) for (const f of ranked(sub.fields, wanted)) out.push({ token: g.prefix + f.name, field: f, only: true });
  return out;
}

// The query of an open completion: the text after the last "{{" before the caret, when it holds
// only name characters and spaces.
export function completionQuery(text: string, caret: number): { query: string; start: number } | null {
  const before = text.slice(0, caret);
  const at = before.lastIndexOf('{{');
  if (at < 0) return null;
  const inside = before.slice(at + 2);
  if (!/^[ A-Za-z0-9_.]*$/.test(inside)) return null;
  return { query: inside.trim(), start: at };
}

export function candidates(entries: Entry[], query: string): Entry[] {
  if (query === '') return entries.slice(0, 30);
  const q = query.toLowerCase();
  const first = entries.filter((e) => e.token.toLowerCase().startsWith(q) || e.field.name.toLowerCase().startsWith(q));
  const rest = entries.filter((e) => !first.includes(e) && (e.token.toLowerCase().includes(q) || e.field.about.toLowerCase().includes(q)));
  return [...first, ...rest].slice(0, 30);
}

// Puts "{{token}}" in place of the text from the "{{" to the caret (and of an unfinished name with
// its closing braces after the caret); answers the new text and the caret after the token.
export function insertToken(text: string, start: number, caret: number, token: string): { text: string; caret: number } {
  const after = text.slice(caret);
  const tail = /^[A-Za-z0-9_.]*\s*\}\}/.exec(after);
  const rest = tail ? after.slice(tail[0].length) : after;
  const put = `{{${token}}}`;
  return { text: text.slice(0, start) + put + rest, caret: start + put.length };
}

const NAME = /\{\{\s*([A-Za-z_][A-Za-z0-9_.]*)\s*\}\}/g;

export function namesUsed(key: string, text: string): string[] {
  if (key === 'field' && text.trim() !== '' && !text.includes('{{')) return [text.trim()];
  const out: string[] = [];
  for (const m of text.matchAll(NAME)) if (m[1] && !out.includes(m[1])) out.push(m[1]);
  return out;
}

export function levenshtein(a: string, b: string): number {
  const x = a.toLowerCase();
  const y = b.toLowerCase();
  let prev = Array.from({ length: y.length + 1 }, (_, i) => i);
  for (let i = 1; i <= x.length; i++) {
    const cur = [i];
    for (let j = 1; j <= y.length; j++) {
      cur[j] = Math.min((prev[j] ?? 0) + 1, (cur[j - 1] ?? 0) + 1, (prev[j - 1] ?? 0) + (x[i - 1] === y[j - 1] ? 0 : 1));
    }
    prev = cur;
  }
  return prev[y.length] ?? 0;
}

const rootOf = (name: string) => name.split(/[.[]/)[0] ?? name;

const lowerFirst = (s: string) => (/^[A-Z][a-z]/.test(s) ? s.charAt(0).toLowerCase() + s.slice(1) : s);

export function whenText(id: GroupId): string {
  return id === 'trigger' ? 'empty in runs another trigger starts' : 'empty when the run comes from another step';
}

// One line per name a setting uses; null when nothing is said about it.
export function useLine(info: FieldsIn, name: string, emailOf: (id: string) => string | undefined): string | null {
  const find = (g: FieldGroup, n: string) => g.fields.find((f) => f.name === n) ?? g.fields.find((f) => f.name === rootOf(n));
  if (info.own) {
    const f = find(info.own, name);
    if (f) return `{{${name}}}: ${lowerFirst(f.about)}, from ${sourcesText('own', info.own, emailOf)}`;
  }
  const id: GroupId = name.startsWith('trigger.') ? 'trigger' : 'before';
  const g = info[id];
  if (!g) return null;
  const bare = id === 'trigger' ? name.slice('trigger.'.length) : name;
  const f = find(g, bare);
  const sources = sourcesText(id, g, emailOf);
  if (f) return `{{${name}}}: ${lowerFirst(f.about)}, from ${sources}`;
  for (const sub of g.only ?? []) {
    const sf = sub.fields.find((x) => x.name === rootOf(bare));
    if (sf) return `{{${name}}}: ${lowerFirst(sf.about)}, from ${sources} only (${whenText(id)})`;
  }
  if (g.more) return null;
  const where = id === 'trigger' ? `the trigger (${sources})` : `the step before it (${sources})`;
  const root = rootOf(bare);
  let best: string | null = null;
  let bestD = Infinity;
  for (const x of g.fields) {
    const d = levenshtein(x.name, root);
    if (d < bestD) {
      bestD = d;
      best = x.name;
    }
  }
  const limit = Math.max(2, Math.floor(root.length / 3));
  const tail = best !== null && bestD <= limit ? ` Did you mean {{${g.prefix}${best}}}?` : ' Fields you can use lists what it has.';
  return `Uses {{${name}}}, which ${where} doesn't hand on, so it will be empty.${tail}`;
}
