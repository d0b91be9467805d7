import { afterEach, describe, expect, it } from 'vitest';
import { answerDropRequests, dropEvent, keepMainPage, pageHoldsInput, takeKeptPage, type DropParts } from './pageDrop';
import { dialogsStore } from './stores/dialogs';
import { pipelinesStore } from './stores/pipelines';

// What the shell does: a cancelable event; true lets the page go.
const ask = () => document.dispatchEvent(new CustomEvent(dropEvent, { cancelable: true }));

const parts = (busy = false): DropParts => ({ busy: () => busy, keep: () => ({ currentId: 'wf-2', side: 'approvals' }) });

afterEach(() => {
  sessionStorage.clear();
  document.body.innerHTML = '';
  dialogsStore.set({ settings: { open: false, section: null } });
  pipelinesStore.set({ currentId: null, side: null, workflows: [], loaded: false });
});

describe('answerDropRequests', () => {
  it('lets the page go and keeps what is open, scroll offsets included', () => {
    document.body.innerHTML = '<nav data-keep-scroll="pipelines" style="overflow:auto"></nav><div data-keep-scroll="unscrolled"></div>';
    document.querySelector<HTMLElement>('[data-keep-scroll="pipelines"]')!.scrollTop = 240;
    const stop = answerDropRequests(parts(), sessionStorage);
    expect(ask()).toBe(true);
    stop();
    expect(takeKeptPage(sessionStorage)).toEqual({ currentId: 'wf-2', side: 'approvals', scroll: { pipelines: 240 } });
  });

  it('hands the kept entry to the shell, which writes it back before the page loads again', () => {
    const stop = answerDropRequests(parts(), sessionStorage);
    const detail: { kept?: { key: string; value: string } } = {};
    expect(document.dispatchEvent(new CustomEvent(dropEvent, { cancelable: true, detail }))).toBe(true);
    stop();
    // The storage write was lost with the web process; the shell's copy brings the view back.
    sessionStorage.clear();
    sessionStorage.setItem(detail.kept!.key, detail.kept!.value);
    expect(takeKeptPage(sessionStorage)).toEqual({ currentId: 'wf-2', side: 'approvals', scroll: {} });
  });

  it('refuses while busy and keeps nothing', () => {
    const stop = answerDropRequests(parts(true), sessionStorage);
    expect(ask()).toBe(false);
    stop();
    expect(takeKeptPage(sessionStorage)).toBeNull();
  });

  it('refuses when the session storage fails, since the page could not come back as it was', () => {
    const failing = { setItem: () => { throw new Error('quota'); } } as unknown as Storage;
    const stop = answerDropRequests(parts(), failing);
    expect(ask()).toBe(false);
    stop();
  });

  it('stops answering once stopped (the page then goes without keeping anything)', () => {
    answerDropRequests(parts(true), sessionStorage)();
    expect(ask()).toBe(true);
  });
});

describe('pageHoldsInput', () => {
  const cases: [string, string, string | null, boolean][] = [
    ['an empty page', '<p>text</p>', null, false],
    ['an open dialog', '<div role="dialog">Settings</div>', null, true],
    ['an open alert dialog', '<div role="alertdialog">Delete?</div>', null, true],
    ['a modal', '<div aria-modal="true"></div>', null, true],
    ['a focused text field', '<input id="f">', '#f', true],
    ['a focused text area', '<textarea id="f"></textarea>', '#f', true],
    ['a focused check box', '<input id="f" type="checkbox">', '#f', false],
    ['a focused button', '<button id="f">Go</button>', '#f', false],
  ];
  it.each(cases)('%s', (_name, html, focus, held) => {
    document.body.innerHTML = html;
    if (focus) document.querySelector<HTMLElement>(focus)!.focus();
    expect(pageHoldsInput()).toBe(held);
  });
});

describe('takeKeptPage', () => {
  const cases: [string, string, ReturnType<typeof takeKeptPage>][] = [
    ['not JSON', '{', null],
    ['not an object', '"text"', null],
    ['null', 'null', null],
    ['wrong types', '{"currentId": 3, "side": [], "scroll": {"a": -1, "b": "x", "c": 12}}', { currentId: null, side: null, scroll: { c: 12 } }],
  ];
  it.each(cases)('reads %s as it should', (_name, text, wanted) => {
    sessionStorage.setItem('talvick.keptPage.v1', text);
    expect(takeKeptPage(sessionStorage)).toEqual(wanted);
  });

  it('reads an entry once, so that a later reload starts afresh', () => {
    sessionStorage.setItem('talvick.keptPage.v1', '{"currentId":"a","side":null,"scroll":{}}');
    expect(takeKeptPage(sessionStorage)?.currentId).toBe('a');
    expect(takeKeptPage(sessionStorage)).toBeNull();
  });
});

describe('keepMainPage', () => {
  const workflow = (id: string) => ({ id, name: id, enabled: false, nodes: [], edges: [] }) as never;

  it('keeps the open pipeline and pane when the page goes, and opens them again after the reload', () => {
    pipelinesStore.set({ currentId: 'wf-b', side: 'accounts' });
    const stop = keepMainPage(sessionStorage);
    expect(ask()).toBe(true);
    stop();
    pipelinesStore.set({ currentId: null, side: null, loaded: false });
    const again = keepMainPage(sessionStorage);
    expect(pipelinesStore.get().currentId).toBe('wf-b');
    expect(pipelinesStore.get().side).toBe('accounts');
    pipelinesStore.set({ workflows: [workflow('wf-a'), workflow('wf-b')], loaded: true });
    expect(pipelinesStore.get().currentId).toBe('wf-b');
    again();
  });

  it('opens the first pipeline when the kept one was deleted meanwhile', () => {
    sessionStorage.setItem('talvick.keptPage.v1', '{"currentId":"gone","side":"nonsense","scroll":{}}');
    const stop = keepMainPage(sessionStorage);
    expect(pipelinesStore.get().side).toBeNull();
    pipelinesStore.set({ workflows: [workflow('wf-a')], loaded: true });
    expect(pipelinesStore.get().currentId).toBe('wf-a');
    stop();
  });

  it('refuses while the settings dialog is open', () => {
    dialogsStore.openSettings();
    const stop = keepMainPage(sessionStorage);
    expect(ask()).toBe(false);
    stop();
  });
});
