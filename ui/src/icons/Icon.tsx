// The line icons that steps, services and tool buttons are drawn with: one outline path per name
// in a 24 × 24 box, stroked in the text colour. Our own simple drawings.

function gear(): string {
  // Sixteen teeth around a ring, then the hub.
  const parts: string[] = [];
  for (let i = 0; i < 16; i++) {
    const a = (i / 16) * Math.PI * 2;
    const x1 = 12 + Math.cos(a) * 7;
    const y1 = 12 + Math.sin(a) * 7;
    const x2 = 12 + Math.cos(a) * 9.5;
    const y2 = 12 + Math.sin(a) * 9.5;
    parts.push(`M${x1.toFixed(2)} ${y1.toFixed(2)}L${x2.toFixed(2)} ${y2.toFixed(2)}`);
  }
  return `${parts.join('')}M19 12a7 7 0 1 1-14 0a7 7 0 1 1 14 0M15 12a3 3 0 1 1-6 0a3 3 0 1 1 6 0`;
}

const envelope = 'M3 6h18v12H3zM3 6l9 7l9-7';
const page = 'M6 3h8l4 4v14H6zM14 3v4h4';
const bubble = 'M4 5h16v11H9l-5 4z';
const circle = (cx: number, cy: number, r: number) => `M${cx + r} ${cy}a${r} ${r} 0 1 1-${2 * r} 0a${r} ${r} 0 1 1 ${2 * r} 0`;

export const iconPaths: Readonly<Record<string, string>> = {
  plus: 'M12 5v14M5 12h14',
  code: 'M9 7l-5 5l5 5M15 7l5 5l-5 5',
  clock: `${circle(12, 12, 9)}M12 7v5l3 3`,
  bell: 'M6 16V11a6 6 0 0 1 12 0v5l2 2H4zM10 20a2 2 0 0 0 4 0',
  speaker: 'M4 9h4l5-4v14l-5-4H4zM16 9a4 4 0 0 1 0 6M18.5 6.5a8 8 0 0 1 0 11',
  note: 'M5 4h14v11l-5 5H5zM14 20v-5h5',
  folder: 'M3 6h6l2 2h10v11H3z',
  'file-move': `${page}M9 14h6M13 12l2 2l-2 2`,
  copy: 'M8 8h12v12H8zM4 16V4h12',
  clipboard: 'M7 5H5v16h14V5h-2M9 3h6v4H9z',
  branch: `${circle(6, 5, 2)}${circle(6, 19, 2)}${circle(18, 7, 2)}M6 7v10M18 9c0 5-12 3-12 8`,
  approval: `${circle(12, 12, 9)}M8 12l3 3l5-6`,
  hourglass: 'M6 3h12M6 21h12M7 3c0 6 10 6 10 9s-10 3-10 9M17 3c0 6-10 6-10 9s10 3 10 9',
  merge: `${circle(6, 5, 2)}${circle(18, 12, 2)}${circle(6, 19, 2)}M6 7c0 4 6 5 10 5M6 17c0-4 6-5 10-5`,
  google: 'M20 12h-8M20 12a8 8 0 1 1-2.3-5.7',
  account: `${circle(12, 8, 4)}M4 21c0-4 4-7 8-7s8 3 8 7`,
  mail: envelope,
  send: 'M3 11l18-8l-8 18l-2-8z',
  reply: 'M9 7l-5 5l5 5M4 12h10a6 6 0 0 1 6 6',
  draft: `${page}M9 13h6M9 17h4`,
  tag: 'M3 12V3h9l9 9l-9 9zM8 8h.01',
  box: 'M3 7l9-4l9 4v10l-9 4l-9-4zM3 7l9 4l9-4M12 11v10',
  rocket: 'M12 3c4 3 5 7 4 12H8C7 10 8 6 12 3zM8 15l-3 4h4M16 15l3 4h-4M12 9h.01',
  archive: 'M3 4h18v4H3zM5 8v12h14V8M10 12h4',
  star: 'M12 3l2.8 5.7l6.2.9l-4.5 4.4l1.1 6.2L12 17.3l-5.6 2.9l1.1-6.2L3 9.6l6.2-.9z',
  download: 'M12 4v11M7 10l5 5l5-5M4 20h16',
  drive: 'M8 4h8l6 10l-4 6H6l-4-6zM8 4l6 10M16 4l-6 10M2 14h20',
  calendar: 'M4 6h16v14H4zM4 10h16M8 3v5M16 3v5',
  comment: `${bubble}M8 9h8M8 12h5`,
  table: 'M3 5h18v14H3zM3 10h18M3 15h18M9 5v14',
  doc: `${page}M9 12h6M9 16h6`,
  check: 'M5 12l5 5l9-10',
  asana: `${circle(12, 7, 3)}${circle(6, 16, 3)}${circle(18, 16, 3)}`,
  task: 'M4 4h16v16H4zM8 12l3 3l5-6',
  microsoft: 'M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z',
  upload: 'M12 20V9M7 14l5-5l5 5M4 4h16',
  mcp: 'M7 4v6M17 4v6M5 10h14v3a7 7 0 0 1-14 0zM12 20v2',
  github: `${circle(12, 12, 9)}M9 21v-4a3 3 0 0 1 1-2c-3 0-5-1-5-5a4 4 0 0 1 1-3V5l2 1a8 8 0 0 1 8 0l2-1v2a4 4 0 0 1 1 3c0 4-2 5-5 5a3 3 0 0 1 1 2v4`,
  notion: 'M5 4h11l3 3v13H5zM9 16V8l6 8V8',
  trello: 'M4 4h16v16H4zM7 7h4v9H7zM13 7h4v5h-4z',
  jira: 'M12 3l9 9l-9 9l-9-9zM12 8l4 4l-4 4l-4-4z',
  linear: 'M4 14l6 6M4 10l10 10M5 6l13 13M8 4l12 12',
  forward: 'M15 7l5 5l-5 5M20 12H10a6 6 0 0 0-6 6',
  read: 'M2 12s4-7 10-7s10 7 10 7s-4 7-10 7S2 12 2 12z' + circle(12, 12, 3),
  move: 'M12 3v18M3 12h18M9 6l3-3l3 3M9 18l3 3l3-3M6 9l-3 3l3 3M18 9l3 3l-3 3',
  attach: 'M20 11l-8 8a5 5 0 0 1-7-7l8-8a3 3 0 0 1 4 4l-8 8a1 1 0 0 1-2-2l7-7',
  slack: 'M9 3v8M15 13v8M3 15h8M13 9h8M9 3a2 2 0 0 0 0 4M15 21a2 2 0 0 0 0-4M3 15a2 2 0 0 0 4 0M21 9a2 2 0 0 0-4 0',
  chat: `${bubble}M8 10h.01M12 10h.01M16 10h.01`,
  react: `${circle(12, 12, 9)}M8 14a5 5 0 0 0 8 0M9 9h.01M15 9h.01`,
  status: `${circle(12, 12, 9)}${circle(12, 12, 3)}`,
  telegram: 'M3 11l18-7l-3 16l-6-5l-3 4v-6l9-7l-11 6z',
  discord: 'M6 6c4-2 8-2 12 0l2 11c-2 2-4 3-5 3l-1-2M10 18l-1 2c-1 0-3-1-5-3L6 6M9 12h.01M15 12h.01',
  at: `${circle(12, 12, 4)}M16 12v2a3 3 0 0 0 6 0v-2a10 10 0 1 0-4 8`,
  instagram: `M4 4h16v16H4z${circle(12, 12, 4)}M17 7h.01`,
  whatsapp: 'M4 20l1.5-4A8 8 0 1 1 8 18.5zM9 9c0 3 3 6 6 6l1-2l-2-1l-1 1c-1 0-2-1-2-2l1-1l-1-2z',
  phone: 'M5 3h4l2 5l-3 2a11 11 0 0 0 6 6l2-3l5 2v4a2 2 0 0 1-2 2A17 17 0 0 1 3 5a2 2 0 0 1 2-2z',
  image: `M3 5h18v14H3z${circle(8.5, 9.5, 1.5)}M21 15l-5-5l-9 9`,
  globe: `${circle(12, 12, 9)}M3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18`,
  feed: `M5 19h.01M5 12a7 7 0 0 1 7 7M5 5a14 14 0 0 1 14 14`,
  eye: 'M2 12s4-7 10-7s10 7 10 7s-4 7-10 7S2 12 2 12z' + circle(12, 12, 2),
  search: `${circle(10.5, 10.5, 6.5)}M15.5 15.5L21 21`,
  cpu: 'M7 7h10v10H7zM10 10h4v4h-4zM9 3v4M15 3v4M9 17v4M15 17v4M3 9h4M3 15h4M17 9h4M17 15h4',
  gauge: 'M4 16a8 8 0 1 1 16 0M12 16l4-5M3 16h2M19 16h2',
  window: 'M3 5h18v14H3zM3 9h18M6 7h.01M9 7h.01',
  'file-plus': `${page}M12 11v6M9 14h6`,
  group: 'M3 3h5M16 3h5v5M21 16v5h-5M8 21H3v-5M3 8V3M7 8h10v8H7z',
  undo: 'M9 14l-5-5l5-5M4 9h11a5 5 0 0 1 0 10h-3',
  redo: 'M15 14l5-5l-5-5M20 9H9a5 5 0 0 0 0 10h3',
  tidy: 'M4 6h6M4 12h10M4 18h14M16 4l2 2l-2 2',
  map: 'M3 6l6-3l6 3l6-3v15l-6 3l-6-3l-6 3zM9 3v15M15 6v15',
  cloud: 'M7 18a5 5 0 0 1-.5-10A6 6 0 0 1 18 9a4.5 4.5 0 0 1-.5 9z',
  pencil: 'M4 20l1-5L16 4l4 4L9 19zM14 6l4 4',
  trash: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6',
  gear: gear(),
  ai: 'M12 3l2 5l5 2l-5 2l-2 5l-2-5l-5-2l5-2zM19 15l1 2.5l2.5 1l-2.5 1l-1 2.5l-1-2.5l-2.5-1l2.5-1z',
};

// What an unknown name draws: a small circle, so a missing drawing still shows a mark.
export const fallbackPath = circle(12, 12, 3);

export function iconPath(name: string): string {
  return Object.prototype.hasOwnProperty.call(iconPaths, name) ? (iconPaths[name] as string) : fallbackPath;
}

export function Icon({ name, size = 16, className }: { name: string; size?: number; className?: string }) {
  return (
    <svg
      className={className ? `icon ${className}` : 'icon'}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      data-icon={name}
    >
      <path d={iconPath(name)} />
    </svg>
  );
}
