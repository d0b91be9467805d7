import { describe, expect, it } from 'vitest';
import { parseStatus, peopleText } from './EmailListsPane';

describe('the email list editor', () => {
  it('counts people', () => {
    expect(peopleText(1)).toBe('1 person');
    expect(peopleText(0)).toBe('0 people');
    expect(peopleText(3)).toBe('3 people');
  });

  it('says what it understood, warning about bad entries and repeats', () => {
    expect(parseStatus({ addresses: [{ email: 'a@b.co' }], bad: [], badCount: 0, duplicates: [] })).toEqual({
      text: '1 person understood',
      warn: false,
    });
    expect(
      parseStatus({
        addresses: [{ email: 'a@b.co' }, { email: 'c@d.co' }],
        bad: ['x', 'y', 'z', 'w'],
        badCount: 4,
        duplicates: ['A@b.co', 'C@d.co', 'e@f.co', 'g@h.co'],
      }),
    ).toEqual({
      text: '2 people understood · 4 not an address · 4 given twice (A@b.co, C@d.co, e@f.co): “x”, “y”, “z”',
      warn: true,
    });
  });
});
