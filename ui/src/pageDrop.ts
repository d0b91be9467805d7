// The main window's page may be let go while the window is hidden: the shell ends its web process
// and loads the page again when the window shows. It asks first, with a cancelable
// "talvick-page-drop" event on the document. The page refuses while a reload would lose something
// the user did (an edit on its way to the store, an open dialog, a conversation, a field being
// typed in); otherwise it keeps what is open in it in the session's storage, and the reloaded page
// opens the same again. The entry is also handed to the shell in the event's detail (`kept`: the
// key and its text): the storage write travels to WebKit's storage process on its own, and can
// still be on its way when the shell ends the web process, so the shell writes it back before the
// page loads again. The view choices (which view, pins, widths) are in local storage already.

import { askStore } from './localai/localAi';
import { dialogsStore } from './stores/dialogs';
import { pipelinesStore, type SidePane } from './stores/pipelines';

export const dropEvent = 'talvick-page-drop';
const keptKey = 'talvick.keptPage.v1';

export interface KeptPage {
  // The pipeline open in the editor and the side pane open beside it.
  currentId: string | null;
  side: string | null;
  // Scroll offsets of the scrolled areas that have a stable name (data-keep-scroll).
  scroll: Record<string, number>;
}

export interface DropParts {
  // What a reload now would lose.
  busy(): boolean;
  keep(): Omit<KeptPage, 'scroll'>;
}

export function sessionStore(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

const EDITABLE = "input:not([type='checkbox']):not([type='radio']):not([type='range']), textarea, select, [contenteditable]:not([contenteditable='false'])";
const DIALOGS = "[role='dialog'], [role='alertdialog'], dialog[open], [aria-modal='true']";

// Something on screen that a reload would close or empty.
export function pageHoldsInput(doc: Document = document): boolean {
  if (doc.querySelector(DIALOGS)) return true;
  const active = doc.activeElement;
  return active instanceof Element && active.matches(EDITABLE);
}

function scrollOffsets(doc: Document): Record<string, number> {
  const out: Record<string, number> = {};
  for (const el of doc.querySelectorAll<HTMLElement>('[data-keep-scroll]')) {
    const name = el.dataset.keepScroll;
    if (name && el.scrollTop > 0) out[name] = Math.round(el.scrollTop);
  }
  return out;
}

// Answers the shell's requests for the page's life; returns the function that stops answering.
export function answerDropRequests(parts: DropParts, storage: Storage | null = sessionStore(), doc: Document = document): () => void {
  const onRequest = (e: Event) => {
    if (parts.busy()) {
      e.preventDefault();
      return;
    }
    const kept: KeptPage = { ...parts.keep(), scroll: scrollOffsets(doc) };
    const text = JSON.stringify(kept);
    try {
      storage?.setItem(keptKey, text);
    } catch {
      // Without the session's storage the page can't come back as it was: it stays.
      e.preventDefault();
      return;
    }
    const detail: unknown = (e as CustomEvent).detail;
    if (detail && typeof detail === 'object') (detail as { kept?: unknown }).kept = { key: keptKey, value: text };
  };
  doc.addEventListener(dropEvent, onRequest);
  return () => doc.removeEventListener(dropEvent, onRequest);
}

// What the page kept before it went, read once (a later reload of the user's own starts afresh).
// A bad entry gives nothing.
export function takeKeptPage(storage: Storage | null = sessionStore()): KeptPage | null {
  let text: string | null = null;
  try {
    text = storage?.getItem(keptKey) ?? null;
    storage?.removeItem(keptKey);
  } catch {
    return null;
  }
  if (text === null) return null;
  try {
    const v = JSON.parse(text) as Partial<KeptPage> | null;
    if (!v || typeof v !== 'object') return null;
    const scroll: Record<string, number> = {};
    if (v.scroll && typeof v.scroll === 'object') {
      for (const [k, n] of Object.entries(v.scroll)) if (typeof n === 'number' && Number.isFinite(n) && n >= 0) scroll[k] = n;
    }
    return {
      currentId: typeof v.currentId === 'string' ? v.currentId : null,
      side: typeof v.side === 'string' ? v.side : null,
      scroll,
    };
  } catch {
    return null;
  }
}

// Puts the kept scroll offsets back once the named areas are there and tall enough (the views
// fill in after their data arrives); gives up after a few seconds.
export function restoreScroll(scroll: Record<string, number>, doc: Document = document, until = Date.now() + 5000): void {
  const left = { ...scroll };
  const step = () => {
    const areas = new Map([...doc.querySelectorAll<HTMLElement>('[data-keep-scroll]')].map((el) => [el.dataset.keepScroll, el]));
    for (const [name, top] of Object.entries(left)) {
      const el = areas.get(name);
      if (!el || el.scrollHeight - el.clientHeight < top) continue;
      el.scrollTop = top;
      delete left[name];
    }
    if (Object.keys(left).length > 0 && Date.now() < until) setTimeout(step, 100);
  };
  step();
}

// ---------------------------------------------------------------------------------------------
// The main window's page

const sides: readonly string[] = ['history', 'approvals', 'accounts', 'lists'] satisfies readonly SidePane[];

export function mainPageBusy(): boolean {
  const d = dialogsStore.get();
  const a = askStore.get();
  return pipelinesStore.savesUnderWay() || d.settings.open || d.about.open || a.open || a.turns.length > 0 || a.pull !== null || pageHoldsInput();
}

// Opens again what the page kept before it went, and answers the shell's requests from now on.
export function keepMainPage(storage: Storage | null = sessionStore()): () => void {
  const kept = takeKeptPage(storage);
  let stopCheck = () => {};
  if (kept) {
    if (kept.currentId !== null) {
      pipelinesStore.set({ currentId: kept.currentId });
      // A pipeline deleted meanwhile (from another window, by an AI app) leaves the first one open.
      stopCheck = pipelinesStore.subscribe((s) => {
        if (!s.loaded) return;
        stopCheck();
        if (!s.workflows.some((w) => w.id === s.currentId)) pipelinesStore.set({ currentId: s.workflows[0]?.id ?? null });
      });
    }
    if (kept.side !== null && sides.includes(kept.side)) pipelinesStore.set({ side: kept.side as SidePane });
    restoreScroll(kept.scroll);
  }
  const stop = answerDropRequests(
    {
      busy: mainPageBusy,
      keep: () => {
        const s = pipelinesStore.get();
        return { currentId: s.currentId, side: s.side };
      },
    },
    storage,
  );
  return () => {
    stopCheck();
    stop();
  };
}
