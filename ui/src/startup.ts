// What the page does before it chooses its view: carry view choices saved under the product's
// earlier storage prefix over to the current one, and keep the shell's right-click menu to the
// places where it helps (editing fields and selected text).

const OLD_PREFIX = 'orvane.';
const NEW_PREFIX = 'talvick.';

// Reaching local storage can itself throw (storage turned off), hence a function.
export function pageStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// A value already saved under the new key wins; the old key goes either way. Keys are collected
// first because removing while walking the index would skip keys. Storage failures are ignored:
// the views then start from their defaults.
export function migrateStorageKeys(storage: Storage | null): void {
  if (!storage) return;
  try {
    const old: string[] = [];
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key !== null && key.startsWith(OLD_PREFIX)) old.push(key);
    }
    for (const key of old) {
      const next = NEW_PREFIX + key.slice(OLD_PREFIX.length);
      const value = storage.getItem(key);
      if (value !== null && storage.getItem(next) === null) storage.setItem(next, value);
      storage.removeItem(key);
    }
  } catch {
    // Swallowed on purpose: see above.
  }
}

const EDITABLE = "input, textarea, select, [contenteditable]:not([contenteditable='false'])";

// Whether a right-click at `target` keeps the shell's own menu.
export function keepsContextMenu(target: EventTarget | null, selection: string): boolean {
  if (selection.trim() !== '') return true;
  const node = target as Node | null;
  const element =
    node && node.nodeType === Node.ELEMENT_NODE ? (node as Element) : (node?.parentElement ?? null);
  return element?.closest(EDITABLE) != null;
}

export function installContextMenuRule(doc: Document): () => void {
  const onContextMenu = (e: Event) => {
    const selection = doc.getSelection()?.toString() ?? '';
    if (!keepsContextMenu(e.target, selection)) e.preventDefault();
  };
  doc.addEventListener('contextmenu', onContextMenu);
  return () => doc.removeEventListener('contextmenu', onContextMenu);
}
