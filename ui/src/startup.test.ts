import { afterEach, describe, expect, it } from 'vitest';
import { installContextMenuRule, keepsContextMenu, migrateStorageKeys } from './startup';

function entries(s: Storage): Record<string, string> {
  const out: Record<string, string> = {};
  for (let i = 0; i < s.length; i++) {
    const k = s.key(i)!;
    out[k] = s.getItem(k)!;
  }
  return out;
}

describe('migrateStorageKeys', () => {
  afterEach(() => localStorage.clear());

  const cases: [string, Record<string, string>, Record<string, string>][] = [
    ['moves an old key to the same name', { 'orvane.view.v1': '{"view":"processes"}' }, { 'talvick.view.v1': '{"view":"processes"}' }],
    [
      'keeps a value already under the new key and still drops the old one',
      { 'orvane.panel.v1': 'old', 'talvick.panel.v1': 'new' },
      { 'talvick.panel.v1': 'new' },
    ],
    ['moves an empty value', { 'orvane.pinned.v1': '' }, { 'talvick.pinned.v1': '' }],
    [
      'moves every old key, however many',
      { 'orvane.a': '1', 'orvane.b': '2', 'orvane.c': '3', 'orvane.d': '4' },
      { 'talvick.a': '1', 'talvick.b': '2', 'talvick.c': '3', 'talvick.d': '4' },
    ],
    ['moves a key that is the bare prefix', { 'orvane.': 'x' }, { 'talvick.': 'x' }],
    [
      'leaves other keys alone',
      { orvane: 'a', 'Orvane.x': 'b', 'xorvane.y': 'c', 'talvick.z': 'd' },
      { orvane: 'a', 'Orvane.x': 'b', 'xorvane.y': 'c', 'talvick.z': 'd' },
    ],
  ];
  it.each(cases)('%s', (_name, before, after) => {
    for (const [k, v] of Object.entries(before)) localStorage.setItem(k, v);
    migrateStorageKeys(localStorage);
    expect(entries(localStorage)).toEqual(after);
  });

  it('swallows a storage that throws', () => {
    const broken = {
      get length(): number {
        throw new Error('SecurityError');
      },
    } as unknown as Storage;
    expect(() => migrateStorageKeys(broken)).not.toThrow();
    expect(() => migrateStorageKeys(null)).not.toThrow();
  });

  it('swallows a failed write', () => {
    const full = {
      length: 1,
      key: () => 'orvane.view.v1',
      getItem: (k: string) => (k === 'orvane.view.v1' ? 'v' : null),
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
      removeItem: () => {},
    } as unknown as Storage;
    expect(() => migrateStorageKeys(full)).not.toThrow();
  });
});

describe('right-click rule', () => {
  afterEach(() => {
    document.body.innerHTML = '';
    document.getSelection()?.removeAllRanges();
  });

  const cases: [string, string, string, string, boolean][] = [
    // name, markup, selector of the clicked element, selected text, menu kept
    ['plain text, nothing selected', '<p id="t">Hello</p>', '#t', '', false],
    ['plain text, blanks selected', '<p id="t">Hello</p>', '#t', '  \n ', false],
    ['anywhere with text selected', '<p id="t">Hello</p>', '#t', 'Hel', true],
    ['a text field', '<input id="t">', '#t', '', true],
    ['a text area', '<textarea id="t"></textarea>', '#t', '', true],
    ['a choice list', '<select id="t"><option>a</option></select>', '#t', '', true],
    ['inside an editable element', '<div contenteditable="true"><b id="t">x</b></div>', '#t', '', true],
    ['an editable element without a value', '<div contenteditable id="t">x</div>', '#t', '', true],
    ['an element made not editable', '<div contenteditable="false" id="t">x</div>', '#t', '', false],
    ['a button', '<button id="t">Run</button>', '#t', '', false],
    ['inside a label of a field', '<label><span id="t">Name</span><input></label>', '#t', '', false],
  ];
  it.each(cases)('%s', (_name, markup, selector, selection, kept) => {
    document.body.innerHTML = markup;
    const target = document.querySelector(selector);
    expect(keepsContextMenu(target, selection)).toBe(kept);
  });

  it('looks at the element around a clicked text node', () => {
    document.body.innerHTML = '<textarea>abc</textarea><p>def</p>';
    expect(keepsContextMenu(document.querySelector('textarea')!.firstChild, '')).toBe(true);
    expect(keepsContextMenu(document.querySelector('p')!.firstChild, '')).toBe(false);
    expect(keepsContextMenu(null, '')).toBe(false);
  });

  function rightClick(el: Element): boolean {
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    el.dispatchEvent(e);
    return !e.defaultPrevented;
  }

  it('cancels the menu through the document, reading the live selection', () => {
    document.body.innerHTML = '<p id="p">Some words</p><input id="i">';
    const remove = installContextMenuRule(document);
    const p = document.getElementById('p')!;
    expect(rightClick(p)).toBe(false);
    expect(rightClick(document.getElementById('i')!)).toBe(true);
    const range = document.createRange();
    range.selectNodeContents(p);
    document.getSelection()!.addRange(range);
    expect(rightClick(p)).toBe(true);
    remove();
    document.getSelection()!.removeAllRanges();
    expect(rightClick(p)).toBe(true);
  });
});
