// The open-source notices file as the About sheet reads it: a "DATA" line, a "SOFTWARE (…)" line
// and a "LICENCE TEXTS AND NOTICES" line, in this order; entries under the first two (a title line
// indented two spaces, detail lines indented four), and numbered licence texts after the third.

export interface NoticeEntry {
  title: string;
  lines: string[];
  // The ids of the licence texts that belong to it.
  texts: string[];
}

export interface LicenceText {
  id: string;
  usedBy: string;
  body: string;
}

export interface Notices {
  data: NoticeEntry[];
  software: NoticeEntry[];
  texts: Record<string, LicenceText>;
}

const TITLE = /^ {2}\S/;
const DETAIL = /^ {4}\S/;
const RULE = /^(?:-{20,}|={20,})$/;
const TEXT_ID = /^(T\d+) \((.*)\)$/;

function entries(lines: string[]): NoticeEntry[] {
  const out: NoticeEntry[] = [];
  let current: NoticeEntry | null = null;
  for (const line of lines) {
    if (TITLE.test(line)) {
      current = { title: line.trim(), lines: [], texts: [] };
      out.push(current);
    } else if (DETAIL.test(line) && current) {
      const text = line.slice(4).trimEnd();
      if (text.startsWith('Texts:')) {
        current.texts.push(...text.slice('Texts:'.length).split(',').map((t) => t.trim()).filter((t) => t !== ''));
      } else {
        const colon = text.indexOf(':');
        current.lines.push(colon < 0 ? text : `${text.slice(0, colon + 1)} ${text.slice(colon + 1).replace(/^\s+/, '')}`);
      }
    }
  }
  return out;
}

// The parsed file, or null when it lacks the layout (the sheet then shows it as plain text).
export function parseNotices(raw: string): Notices | null {
  const lines = raw.replace(/\r\n/g, '\n').split('\n');
  const data = lines.indexOf('DATA');
  const software = lines.findIndex((l) => l.startsWith('SOFTWARE ('));
  const licences = lines.indexOf('LICENCE TEXTS AND NOTICES');
  if (data < 0 || software < 0 || licences < 0 || !(data < software && software < licences)) return null;
  const texts: Record<string, LicenceText> = {};
  let open: { id: string; usedBy: string; body: string[] } | null = null;
  const close = () => {
    if (open) texts[open.id] = { id: open.id, usedBy: open.usedBy, body: open.body.join('\n').trim() };
  };
  for (let i = licences + 1; i < lines.length; i++) {
    const line = lines[i] ?? '';
    const id = TEXT_ID.exec(lines[i + 1] ?? '');
    if (RULE.test(line) && id && RULE.test(lines[i + 2] ?? '')) {
      close();
      open = { id: id[1] ?? '', usedBy: id[2] ?? '', body: [] };
      i += 2;
      continue;
    }
    open?.body.push(line);
  }
  close();
  return { data: entries(lines.slice(data + 1, software)), software: entries(lines.slice(software + 1, licences)), texts };
}

// The entries whose title and detail lines hold every word of the query (in any letter case).
export function filterNotices(list: NoticeEntry[], query: string): NoticeEntry[] {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return list;
  return list.filter((e) => {
    const text = [e.title, ...e.lines].join('\n').toLowerCase();
    return words.every((w) => text.includes(w));
  });
}

const OS_NAMES: Record<string, string> = { windows: 'Windows', macos: 'macOS', linux: 'Linux' };

export function osName(os: string): string {
  return OS_NAMES[os] ?? os;
}
