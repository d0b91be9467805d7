// The editor's help for `{{field}}` placeholders: the "Fields you can use" block, the completing
// text input, and the line under a setting that says where each placeholder comes from.

import { createContext, useContext, useRef, useState, type RefObject } from 'react';
import { plainTextInput } from '../model';
import {
  candidates,
  completionQuery,
  groupEntries,
  insertToken,
  namesUsed,
  shownGroups,
  sourcesText,
  useLine,
  whenText,
  type FieldGroup,
  type FieldsIn,
  type GroupId,
} from './fieldRefs';

interface Focused {
  key: string;
  el: HTMLInputElement | HTMLTextAreaElement;
  start: number;
  end: number;
  set: (text: string) => void;
}

export interface FieldRefsContext {
  info: FieldsIn | null;
  emailOf: (nodeId: string) => string | undefined;
  focused: RefObject<Focused | null>;
  hasFocused: boolean;
  setHasFocused: (v: boolean) => void;
}

export const FieldRefs = createContext<FieldRefsContext | null>(null);

export function FieldsYouCanUse() {
  const ctx = useContext(FieldRefs);
  if (!ctx?.info) return null;
  const groups = shownGroups(ctx.info);
  if (groups.length === 0) return null;
  const total = groups.reduce((n, [, g]) => n + g.fields.length + (g.only ?? []).reduce((m, s) => m + s.fields.length, 0), 0);
  const put = (token: string) => {
    const f = ctx.focused.current;
    if (!f) return;
    const r = insertToken(f.el.value.slice(0, f.start) + '{{' + f.el.value.slice(f.end), f.start, f.start + 2, token);
    f.set(r.text);
    setTimeout(() => {
      f.el.focus();
      f.el.setSelectionRange(r.caret, r.caret);
    }, 0);
  };
  return (
    <details className="fields-you-can-use">
      <summary>
        Fields you can use <span className="count">{total}</span>
      </summary>
      <p className="hint">
        {ctx.hasFocused
          ? 'Click one to put it where you were typing, or type {{ in a setting.'
          : 'Click in a setting, then on a field to put it there, or type {{ in a setting.'}
      </p>
      {groups.map(([id, g]) => {
        const sources = sourcesText(id, g, ctx.emailOf);
        return (
          <div key={id} className="field-group">
            <h5>{id === 'trigger' ? `From the trigger (${sources})` : `From ${sources}`}</h5>
            {g.names.length > 1 && (
              <p className="hint">
                {id === 'trigger' ? 'Each run fills these from the trigger that started it.' : 'Each run fills these from the step it came through.'}
              </p>
            )}
            {g.more && <p className="hint">{g.more}</p>}
            {groupEntries({ ...g, only: [] }).map((e) => (
              <button key={e.token} type="button" className="field-chip" disabled={!ctx.hasFocused} title={e.field.about} onClick={() => put(e.token)}>
                {e.token}
              </button>
            ))}
            {(g.only ?? []).length > 0 && <OnlyFromOne id={id} group={g} enabled={ctx.hasFocused} put={put} />}
          </div>
        );
      })}
    </details>
  );
}

// The fields that only one of several sources hands on, one tab per source.
function OnlyFromOne({ id, group, enabled, put }: { id: GroupId; group: FieldGroup; enabled: boolean; put: (token: string) => void }) {
  const subs = group.only ?? [];
  const [shown, setShown] = useState(0);
  const at = Math.min(shown, subs.length - 1);
  const sub = subs[at];
  const nameOf = (s: (typeof subs)[number]) => {
    const i = group.from.indexOf(s.from);
    return (i >= 0 ? group.names[i] : undefined) ?? s.name;
  };
  return (
    <div className="only-from-one">
      <h6>Only from one of them</h6>
      <div className="segmented small" role="tablist" aria-label="Only from one of them">
        {subs.map((s, i) => (
          <button key={s.from} type="button" role="tab" aria-selected={i === at} className={i === at ? 'active' : undefined} onClick={() => setShown(i)}>
            {nameOf(s)}
          </button>
        ))}
      </div>
      <p className="hint">These are {whenText(id)}.</p>
      {sub &&
        groupEntries({ ...group, fields: sub.fields, only: [] }).map((e) => (
          <button key={e.token} type="button" className="field-chip" disabled={!enabled} title={e.field.about} onClick={() => put(e.token)}>
            {e.token}
          </button>
        ))}
    </div>
  );
}

export function CompletingInput({
  id,
  settingKey,
  wanted,
  multiline,
  value,
  maxLength,
  rows = 4,
  placeholder,
  onChange,
}: {
  id: string;
  settingKey: string;
  wanted: string[];
  multiline: boolean;
  value: string;
  maxLength?: number;
  rows?: number;
  placeholder?: string;
  onChange: (text: string) => void;
}) {
  const ctx = useContext(FieldRefs);
  const [open, setOpen] = useState<{ query: string; start: number } | null>(null);
  const [active, setActive] = useState(0);
  const dismissed = useRef<number | null>(null);
  const el = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  const entries = ctx?.info ? shownGroups(ctx.info).flatMap(([, g]) => groupEntries(g, wanted)) : [];
  const list = open ? candidates(entries, open.query) : [];
  // The active entry as shown: the list may have shrunk under it as the user typed on.
  const at = Math.max(0, Math.min(active, list.length - 1));

  const look = () => {
    const e = el.current;
    if (!e) return;
    const caret = e.selectionStart ?? e.value.length;
    if (ctx) {
      ctx.focused.current = { key: settingKey, el: e, start: caret, end: e.selectionEnd ?? caret, set: onChange };
      if (!ctx.hasFocused) ctx.setHasFocused(true);
    }
    const q = completionQuery(e.value, caret);
    if (!q || dismissed.current === q.start || entries.length === 0) {
      if (!q) dismissed.current = null;
      setOpen(null);
      return;
    }
    if (q.query !== open?.query || q.start !== open?.start) setActive(0);
    setOpen(q);
  };
  const put = (token: string) => {
    const e = el.current;
    if (!e || !open) return;
    const r = insertToken(e.value, open.start, e.selectionStart ?? e.value.length, token);
    onChange(r.text);
    setOpen(null);
    setTimeout(() => e.setSelectionRange(r.caret, r.caret), 0);
  };
  const props = {
    id,
    ref: el,
    value,
    maxLength,
    placeholder,
    ...plainTextInput,
    onChange: (e: { target: { value: string } }) => {
      onChange(e.target.value);
      setTimeout(look, 0);
    },
    onFocus: look,
    onSelect: look,
    onBlur: () => setOpen(null),
    onKeyDown: (e: React.KeyboardEvent) => {
      if (!open || list.length === 0) return;
      if (e.key === 'ArrowDown') {
        e.preventDefault();
        setActive((at + 1) % list.length);
      } else if (e.key === 'ArrowUp') {
        e.preventDefault();
        setActive((at - 1 + list.length) % list.length);
      } else if (e.key === 'Enter' || e.key === 'Tab') {
        const pick = list[at];
        if (pick) {
          e.preventDefault();
          put(pick.token);
        }
      } else if (e.key === 'Escape') {
        e.stopPropagation();
        dismissed.current = open.start;
        setOpen(null);
      }
    },
  };
  return (
    <div className="completing">
      {multiline ? <textarea rows={rows} {...props} /> : <input type="text" {...props} />}
      {open && list.length > 0 && (
        <ul className="completion" role="listbox">
          {list.map((c, i) => (
            <li
              key={c.token}
              role="option"
              aria-selected={i === at}
              className={i === at ? 'active' : undefined}
              onMouseDown={(e) => {
                e.preventDefault();
                put(c.token);
              }}
            >
              <code>{c.token}</code> {c.field.about}
              {c.field.example ? ` · e.g. ${c.field.example}` : ''}
              {c.field.mayBeEmpty ? ' · may be empty' : ''}
              {c.field.mark ? ' · stays on this computer' : ''}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function FieldUses({ settingKey, text }: { settingKey: string; text: string }) {
  const ctx = useContext(FieldRefs);
  if (!ctx?.info) return null;
  if (!text.includes('{{') && settingKey !== 'field') return null;
  const info = ctx.info;
  const lines = namesUsed(settingKey, text)
    .map((n) => ({ n, line: useLine(info, n, ctx.emailOf) }))
    .filter((x): x is { n: string; line: string } => x.line !== null);
  if (lines.length === 0) return null;
  return (
    <ul className="field-uses">
      {lines.map(({ n, line }) => (
        <li key={n} className={line.startsWith('Uses ') ? 'warn' : undefined}>
          {line}
        </li>
      ))}
    </ul>
  );
}
