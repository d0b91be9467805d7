// Settings forms: which fields show and in what order, choice fields that depend on others, values
// typed into fields, JSON shown for editing, approval data edited in place, and command lines.

import { deepCopy, deepEqual, isObject } from './graph';
import type { JsonObject, JsonValue, SettingField, Settings, SettingsSchema } from './types';

// Input attributes for fields that hold codes and data: the webview must not "correct" them.
export const plainTextInput = {
  autoCorrect: 'off',
  autoCapitalize: 'off',
  autoComplete: 'off',
  spellCheck: false,
} as const;

// Whether the form shows a field: every pair of its "x-showIf" holds, a list meaning any of its values.
export function fieldShown(field: SettingField, settings: Settings, defaults: Settings): boolean {
  const showIf = field['x-showIf'];
  if (!isObject(showIf)) return true;
  return Object.entries(showIf).every(([key, want]) => {
    const value = settings[key] !== undefined ? settings[key] : defaults[key];
    if (Array.isArray(want)) return want.some((w) => deepEqual(w, value));
    return deepEqual(want, value);
  });
}

// The schema's fields in form order: the "order" keys first, then the properties it leaves out.
export function fieldsInOrder(schema: SettingsSchema | null | undefined): [string, SettingField][] {
  const props = schema?.properties ?? {};
  const order = Array.isArray(schema?.order) ? schema.order : Object.keys(props);
  const keys: string[] = [];
  for (const k of [...order, ...Object.keys(props)]) if (typeof k === 'string' && !keys.includes(k)) keys.push(k);
  const out: [string, SettingField][] = [];
  for (const k of keys) {
    const field = props[k];
    if (isObject(field)) out.push([k, field]);
  }
  return out;
}

function choicesAfter(field: SettingField | undefined): string[] {
  const after = field?.['x-choices']?.after;
  return Array.isArray(after) ? after.filter((k): k is string => typeof k === 'string') : [];
}

export type ChoiceParent = { missing: string } | { parent: JsonObject };

// What a choice field's option list depends on: the first earlier setting still missing, or the
// settings it is loaded for (with the list's `kind` when it has one).
export function choiceParent(field: SettingField, settings: Settings): ChoiceParent | null {
  const choices = field['x-choices'];
  if (!isObject(choices)) return null;
  const parent: JsonObject = {};
  for (const key of choicesAfter(field)) {
    const v = settings[key];
    if (typeof v !== 'string' || v.trim() === '') return { missing: key };
    parent[key] = v;
  }
  if (typeof choices.kind === 'string') parent.kind = choices.kind;
  return { parent };
}

// The empty value of a field: an empty list for list fields, else an empty text.
function emptyLike(value: JsonValue | undefined, field: SettingField): JsonValue {
  return Array.isArray(value) || field.type === 'array' ? [] : '';
}

function hasValue(value: JsonValue | undefined): boolean {
  if (value === undefined || value === null) return false;
  if (typeof value === 'string') return value !== '';
  if (Array.isArray(value)) return value.length > 0;
  return true;
}

// The settings with a choice made (its value and the name shown for it); choices that depended on
// that setting no longer apply and are emptied.
export function chooseValue(
  schema: SettingsSchema | null | undefined,
  settings: Settings,
  key: string,
  value: JsonValue,
  name: string,
): Settings {
  const out: Settings = { ...settings, [key]: value, [`${key}Name`]: name };
  for (const [k, field] of Object.entries(schema?.properties ?? {})) {
    if (k === key || !choicesAfter(field).includes(key) || !hasValue(settings[k])) continue;
    out[k] = emptyLike(settings[k], field);
    out[`${k}Name`] = '';
  }
  return out;
}

// Every field that depends on one of the changed keys goes back to its default (or empty).
export function resetDependents(
  schema: SettingsSchema | null | undefined,
  defaults: Settings,
  settings: Settings,
  changed: string[],
): Settings {
  const out: Settings = { ...settings };
  for (const [k, field] of Object.entries(schema?.properties ?? {})) {
    if (changed.includes(k) || !choicesAfter(field).some((a) => changed.includes(a))) continue;
    out[k] = defaults[k] !== undefined ? deepCopy(defaults[k]) : emptyLike(settings[k], field);
    out[`${k}Name`] = '';
  }
  return out;
}

export interface FileRecord extends JsonObject {
  id: string;
}

// The chosen files of a file-list setting: the entries that are objects with a text id.
export function fileRecords(value: unknown): FileRecord[] {
  if (!Array.isArray(value)) return [];
  return value.filter((v): v is FileRecord => isObject(v) && typeof v.id === 'string');
}

// The hint setting of a route.
export function hintKey(key: string): string {
  return `${key}Hint`;
}

// A list keeps its non-blank texts; a non-blank text becomes a list of itself, trimmed.
export function textList(value: unknown): string[] {
  if (Array.isArray(value)) return value.filter((v): v is string => typeof v === 'string' && v.trim() !== '');
  if (typeof value === 'string' && value.trim() !== '') return [value.trim()];
  return [];
}

export function toggleInList<T>(list: readonly T[], item: T): T[] {
  return list.includes(item) ? list.filter((x) => x !== item) : [...list, item];
}

function finiteNumber(text: string): number | undefined {
  if (text.trim() === '') return undefined;
  const n = Number(text);
  return Number.isFinite(n) ? n : undefined;
}

// The value a typed text stands for: numbers for number fields (nothing for blank text, the text
// itself when it is no number, so the form can say so), the text for every other field.
export function typedValue(field: Pick<SettingField, 'type'>, text: string): JsonValue | undefined {
  if (field.type === 'integer' || field.type === 'number') {
    if (text.trim() === '') return undefined;
    return finiteNumber(text) ?? text;
  }
  return text;
}

// ---- JSON shown for editing ---------------------------------------------------------------------

export function jsonText(value: JsonValue | undefined): string {
  return value === undefined ? 'nothing' : JSON.stringify(value, null, 2);
}

export type ParsedJson = { ok: true; value: JsonValue } | { ok: false; error: string };

export function parseJsonText(text: string): ParsedJson {
  if (text.trim() === '') return { ok: true, value: null };
  try {
    return { ok: true, value: JSON.parse(text) as JsonValue };
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
}

// ---- Approval data edited in place --------------------------------------------------------------

export type EditableValue = null | string | number | boolean;

// The members of an approval's data that can be edited as one line each.
export function editableFields(data: unknown): [string, EditableValue][] {
  if (!isObject(data)) return [];
  const out: [string, EditableValue][] = [];
  for (const [k, v] of Object.entries(data)) {
    if (v === null || typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean') out.push([k, v]);
  }
  return out;
}

// An edited text turned back into the type of the value it replaces.
export function valueLike(previous: unknown, text: string): EditableValue {
  if (typeof previous === 'number') return finiteNumber(text) ?? text;
  if (typeof previous === 'boolean') return text.trim().toLowerCase() === 'true';
  return text;
}

// ---- Command lines ------------------------------------------------------------------------------

// Splits a command line into arguments: quotes (single or double) group a part and are dropped,
// white space outside them separates, and a quoted empty argument is kept.
export function splitCommandLine(text: string): string[] {
  const out: string[] = [];
  let current = '';
  let started = false;
  let quote: string | null = null;
  for (const ch of text) {
    if (quote !== null) {
      if (ch === quote) quote = null;
      else current += ch;
    } else if (ch === '"' || ch === "'") {
      quote = ch;
      started = true;
    } else if (/\s/.test(ch)) {
      if (started) out.push(current);
      current = '';
      started = false;
    } else {
      current += ch;
      started = true;
    }
  }
  if (started) out.push(current);
  return out;
}
