// A feed tag as a coloured chip with its name.
import type { Tag } from './model';

export const tagChipColours: Record<string, string> = {
  green: '#3ddc97',
  yellow: '#f2d04a',
  orange: '#ff9d5c',
  red: '#ff6b6b',
  purple: '#b18cff',
  blue: '#5aa9ff',
  sky: '#5fd8f0',
  lime: '#b5e35a',
  pink: '#ff8fc4',
  grey: '#a9b8c4',
};

export function TagChip({ tag }: { tag: Pick<Tag, 'name' | 'colour'> }) {
  return (
    <span className="tag-chip" style={{ background: tagChipColours[tag.colour] ?? tagChipColours.grey, color: '#06121f' }}>
      {tag.name}
    </span>
  );
}
