import { describe, expect, it } from 'vitest';
import shipped from '../../../app/THIRD_PARTY_NOTICES.txt?raw';
import { filterNotices, osName, parseNotices } from './notices';

const rule = '='.repeat(30);
const file = [
  'About these notices',
  'DATA',
  '  Unicode data',
  '    Licence:   Unicode',
  '    Texts: T3',
  'SOFTWARE (3)',
  '',
  '  OpenSSL 3.0',
  '    Licence: Apache-2.0',
  '    Texts: T1,T3 ,  T7',
  '   three spaces: belongs to nothing',
  '  React 19',
  '    Licence: MIT',
  '    Copyright Meta',
  '  Both',
  '    Licence: MIT and Apache-2.0',
  'LICENCE TEXTS AND NOTICES',
  'stray line before any text',
  rule,
  'T1 (Apache-2.0: OpenSSL)',
  rule,
  '',
  '  Apache licence body  ',
  '',
  '-'.repeat(25),
  'T3 (Unicode)',
  '-'.repeat(25),
  'Unicode body',
].join('\r\n');

describe('the notices file', () => {
  it('parses entries, their licence lines and texts', () => {
    const n = parseNotices(file)!;
    expect(n.data).toEqual([{ title: 'Unicode data', lines: ['Licence: Unicode'], texts: ['T3'] }]);
    expect(n.software.map((e) => e.title)).toEqual(['OpenSSL 3.0', 'React 19', 'Both']);
    expect(n.software[0]).toEqual({ title: 'OpenSSL 3.0', lines: ['Licence: Apache-2.0'], texts: ['T1', 'T3', 'T7'] });
    expect(n.texts.T1).toEqual({ id: 'T1', usedBy: 'Apache-2.0: OpenSSL', body: 'Apache licence body' });
    expect(n.texts.T3?.body).toBe('Unicode body');
    expect(n.texts.T7).toBeUndefined();
  });

  it.each([
    ['SOFTWARE before DATA', 'SOFTWARE (1)\nDATA\nLICENCE TEXTS AND NOTICES\n'],
    ['no licence marker', 'DATA\nSOFTWARE (1)\n'],
    ['not a notices file at all', 'MIT License\n\nPermission is hereby granted'],
  ])('%s is shown as plain text', (_name, text) => {
    expect(parseNotices(text)).toBeNull();
  });

  it('filters by every word of the query', () => {
    const n = parseNotices(file)!;
    expect(filterNotices(n.software, '').length).toBe(3);
    expect(filterNotices(n.software, ' MIT  apache ').map((e) => e.title)).toEqual(['Both']);
    expect(filterNotices(n.software, 'meta').map((e) => e.title)).toEqual(['React 19']);
  });

  it('names the systems', () => {
    expect([osName('linux'), osName('macos'), osName('windows'), osName('haiku')]).toEqual(['Linux', 'macOS', 'Windows', 'haiku']);
  });

  it('reads the shipped file', () => {
    const n = parseNotices(shipped)!;
    expect(n).not.toBeNull();
    const titles = n.software.map((e) => e.title);
    for (const name of ['OpenSSL', 'libcurl', 'libsodium', 'libsoup', 'GMime', 'Gumbo', 'pugixml', 'yaml-cpp', 'GNU C Library', 'GCC 12 runtime', 'WebKitGTK', 'React', '@xyflow/react', 'zustand', 'd3-zoom']) expect(titles.some((t) => t.startsWith(name))).toBe(true);
    // Every text an entry names is in the file.
    for (const e of [...n.data, ...n.software]) for (const t of e.texts) expect(n.texts[t], `${e.title} ${t}`).toBeDefined();
  });
});
