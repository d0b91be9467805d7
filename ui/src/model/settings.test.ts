import { describe, expect, it } from 'vitest';
import {
  choiceParent,
  chooseValue,
  editableFields,
  fieldShown,
  fieldsInOrder,
  fileRecords,
  hintKey,
  jsonText,
  parseJsonText,
  resetDependents,
  splitCommandLine,
  textList,
  toggleInList,
  typedValue,
  valueLike,
} from './index';
import type { SettingField, SettingsSchema } from './types';

describe('fieldShown', () => {
  const byList: SettingField = { 'x-showIf': { method: ['POST', 'PUT'] } };
  const byValue: SettingField = { 'x-showIf': { sendTo: 'list' } };
  const both: SettingField = { 'x-showIf': { sendTo: 'list', method: ['POST'] } };

  it.each([
    ['a field without a condition', {}, {}, {}, true],
    ['a value among the listed ones', byList, { method: 'PUT' }, {}, true],
    ['a value not listed', byList, { method: 'GET' }, {}, false],
    ['the default when the setting is missing', byList, {}, { method: 'POST' }, true],
    ['a single value', byValue, { sendTo: 'list' }, {}, true],
    ['a single value that differs', byValue, { sendTo: 'addresses' }, { sendTo: 'list' }, false],
    ['every pair must hold', both, { sendTo: 'list', method: 'GET' }, {}, false],
    ['every pair holds', both, { sendTo: 'list', method: 'POST' }, {}, true],
  ])('%s', (_, field, settings, defaults, want) => {
    expect(fieldShown(field as SettingField, settings, defaults)).toBe(want);
  });
});

describe('fieldsInOrder', () => {
  it.each([
    ['the order list first, then the rest', { properties: { a: {}, b: {}, c: {} }, order: ['c', 'a'] }, ['c', 'a', 'b']],
    ['property order without a list', { properties: { b: {}, a: {} } }, ['b', 'a']],
    ['keys without a field are skipped', { properties: { a: {} }, order: ['ghost', 'a'] }, ['a']],
    ['a key listed twice shows once', { properties: { a: {}, b: {} }, order: ['a', 'b', 'a'] }, ['a', 'b']],
    ['no schema', undefined, []],
  ])('%s', (_, schema, want) => {
    expect(fieldsInOrder(schema as SettingsSchema | undefined).map(([k]) => k)).toEqual(want);
  });
});

describe('choice fields', () => {
  const schema: SettingsSchema = {
    properties: {
      workspace: { 'x-choices': { source: 'asana', what: 'workspaces', after: [] } },
      project: { 'x-choices': { source: 'asana', what: 'projects', after: ['workspace'] } },
      section: { 'x-choices': { source: 'asana', what: 'sections', after: ['workspace', 'project'], kind: 'board' } },
      files: { type: 'array', 'x-choices': { source: 'drive', what: 'files', after: ['workspace'] } },
      note: { type: 'string' },
    },
  };
  const props = schema.properties as Record<string, SettingField>;

  it.each([
    ['no earlier setting', 'workspace', {}, { parent: {} }],
    ['the first missing earlier setting', 'section', { workspace: 'w1', project: '  ' }, { missing: 'project' }],
    ['every earlier setting, with the kind', 'section', { workspace: 'w1', project: 'p1' }, { parent: { workspace: 'w1', project: 'p1', kind: 'board' } }],
    ['not a choice field', 'note', {}, null],
  ])('choiceParent: %s', (_, key, settings, want) => {
    expect(choiceParent(props[key] as SettingField, settings)).toEqual(want);
  });

  it('chooseValue sets the value and its name and empties the choices that hung from it', () => {
    const before = { workspace: 'w1', workspaceName: 'Old', project: 'p1', projectName: 'P', files: [{ id: 'f' }], note: 'keep' };
    expect(chooseValue(schema, before, 'workspace', 'w2', 'New')).toEqual({
      workspace: 'w2',
      workspaceName: 'New',
      project: '',
      projectName: '',
      files: [],
      filesName: '',
      note: 'keep',
    });
  });

  it('resetDependents puts dependent fields back to their defaults', () => {
    const settings = { workspace: 'w2', project: 'p1', projectName: 'P', section: 's', sectionName: 'S' };
    expect(resetDependents(schema, { project: 'default' }, settings, ['workspace'])).toEqual({
      workspace: 'w2',
      project: 'default',
      projectName: '',
      section: '',
      sectionName: '',
      files: [],
      filesName: '',
    });
    expect(resetDependents(schema, {}, settings, ['workspace', 'project']).project).toBe('p1');
  });
});

describe('small value helpers', () => {
  it('fileRecords keeps objects with a text id', () => {
    expect(fileRecords([{ id: 'a', name: 'A' }, { id: 3 }, 'x', null, { name: 'no id' }])).toEqual([{ id: 'a', name: 'A' }]);
    expect(fileRecords('x')).toEqual([]);
  });

  it('hintKey', () => {
    expect(hintKey('kind3')).toBe('kind3Hint');
  });

  it.each([
    [['a', ' ', 'b', 3], ['a', 'b']],
    ['  one ', ['one']],
    ['   ', []],
    [null, []],
    [5, []],
  ])('textList(%j) = %j', (value, want) => {
    expect(textList(value)).toEqual(want);
  });

  it('toggleInList', () => {
    expect(toggleInList(['a', 'b'], 'a')).toEqual(['b']);
    expect(toggleInList(['a'], 'b')).toEqual(['a', 'b']);
  });

  it.each([
    ['integer', '', undefined],
    ['integer', '  ', undefined],
    ['integer', '42', 42],
    ['number', '2.5', 2.5],
    ['number', 'abc', 'abc'],
    ['number', 'Infinity', 'Infinity'],
    ['string', '42', '42'],
    [undefined, '', ''],
  ])('typedValue(%s, %j) = %j', (t, text, want) => {
    expect(typedValue({ type: t }, text)).toEqual(want);
  });
});

describe('JSON shown for editing', () => {
  it('jsonText', () => {
    expect(jsonText(undefined)).toBe('nothing');
    expect(jsonText(null)).toBe('null');
    expect(jsonText({ a: [1] })).toBe('{\n  "a": [\n    1\n  ]\n}');
  });

  it.each([
    ['blank text', '  \n', { ok: true, value: null }],
    ['an object', '{"a": 1}', { ok: true, value: { a: 1 } }],
    ['a number', '3', { ok: true, value: 3 }],
  ])('parseJsonText: %s', (_, text, want) => {
    expect(parseJsonText(text)).toEqual(want);
  });

  it('parseJsonText gives the parser’s message for broken JSON', () => {
    const got = parseJsonText('{"a":');
    expect(got.ok).toBe(false);
    expect(got.ok ? '' : got.error).not.toBe('');
  });
});

describe('approval data edited in place', () => {
  it('editableFields keeps one-line members of an object', () => {
    expect(editableFields({ a: 'x', n: 2, b: true, z: null, list: [1], obj: {} })).toEqual([
      ['a', 'x'],
      ['n', 2],
      ['b', true],
      ['z', null],
    ]);
    expect(editableFields([1, 2])).toEqual([]);
    expect(editableFields('x')).toEqual([]);
  });

  it.each([
    ['a number edited to 4', 3, '4', 4],
    ['a number edited to a word', 3, 'four', 'four'],
    ['a number emptied', 3, '  ', '  '],
    ['yes/no edited to TRUE', false, ' TRUE ', true],
    ['yes/no edited to anything else', true, 'yes', false],
    ['a text', 'old', '4', '4'],
    ['null', null, '4', '4'],
  ])('valueLike: %s', (_, previous, text, want) => {
    expect(valueLike(previous, text)).toBe(want);
  });
});

describe('splitCommandLine', () => {
  it.each([
    ['a plain word, a double-quoted part with a blank, and an empty single-quoted pair', `node "my file.js" ''`, ['node', 'my file.js', '']],
    ['runs of white space', '  a \t b  ', ['a', 'b']],
    ['quotes inside a word join it', `--name="A B"x`, ['--name=A Bx']],
    ['the other quote inside quotes is kept', `"it's"`, ["it's"]],
    ['an unclosed quote runs to the end', `a "b c`, ['a', 'b c']],
    ['nothing', '   ', []],
  ])('%s', (_, text, want) => {
    expect(splitCommandLine(text)).toEqual(want);
  });
});
