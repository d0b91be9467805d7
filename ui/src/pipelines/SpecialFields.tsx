// Two settings widgets that ask the back end: the HTTP request step's "Find fields", which reads
// the address once and keeps the names of what its answer has, and the translate step's language
// list, narrowed to what the local model is made for.

import { useEffect, useState } from 'react';
import { fieldsBrief, foundFieldsKey, isObject } from '../model';
import type { FieldKind, JsonValue, SettingField, Settings } from '../model';
import { errorText } from '../stores/errors';
import type { PipelinesViewStore } from '../stores/pipelines';

// ---- Find fields ----------------------------------------------------------------------------

export interface FoundField {
  name: string;
  kind: FieldKind;
  example: string;
}

export interface FindFieldsAnswer {
  status: number;
  fields: FoundField[];
  note: string | null;
}

const SHOWN_FIELDS = 12;

const plural = (n: number) => (n === 1 ? '' : 's');

function readAnswer(answer: unknown): FindFieldsAnswer {
  const a = isObject(answer) ? answer : {};
  const fields = Array.isArray(a.fields)
    ? a.fields.filter(isObject).map((f) => ({
        name: typeof f.name === 'string' ? f.name : '',
        kind: (typeof f.kind === 'string' ? f.kind : 'text') as FieldKind,
        example: typeof f.example === 'string' ? f.example : '',
      }))
    : [];
  return {
    status: typeof a.status === 'number' ? a.status : 0,
    fields: fields.filter((f) => f.name !== ''),
    note: typeof a.note === 'string' && a.note !== '' ? a.note : null,
  };
}

export function FindFields({
  settings,
  defaults,
  store,
  onChange,
}: {
  settings: Settings;
  defaults: Settings;
  store: PipelinesViewStore;
  onChange: (found: JsonValue | undefined) => void;
}) {
  const [reading, setReading] = useState(false);
  const [answer, setAnswer] = useState<FindFieldsAnswer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const stored = settings[foundFieldsKey];
  const kept = Array.isArray(stored) ? stored.length : null;

  const find = async () => {
    setReading(true);
    setError(null);
    try {
      const a = readAnswer(await store.httpFindFields({ ...defaults, ...settings }));
      setAnswer(a);
      onChange(a.fields.length > 0 ? (fieldsBrief(a.fields) as unknown as JsonValue) : undefined);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setReading(false);
    }
  };

  let said: React.ReactNode;
  if (answer === null) {
    said =
      kept !== null ? (
        <p className="hint">
          {kept} field{plural(kept)} found in the answer. The steps after this one list them in Fields you can use.
        </p>
      ) : (
        <p className="hint">Reads the address once, now, and lists what its answer has, so the steps after this one can use those fields.</p>
      );
  } else if (answer.fields.length === 0) {
    said = <p className="hint">{answer.note ?? `The site answered ${answer.status} with no fields to list.`}</p>;
  } else {
    const n = answer.fields.length;
    const rest = n - SHOWN_FIELDS;
    said = (
      <>
        <p className="hint">
          Found {n} field{plural(n)} (the site answered {answer.status}). The steps after this one list them in Fields you can use. The values
          aren’t kept.
        </p>
        <ul className="found-fields">
          {answer.fields.slice(0, SHOWN_FIELDS).map((f) => (
            <li key={f.name}>
              <code>{`{{${f.name}}}`}</code>
              {f.example !== '' && <span className="muted"> · e.g. {f.example}</span>}
            </li>
          ))}
          {rest > 0 && <li className="muted">and {rest} more</li>}
        </ul>
      </>
    );
  }

  return (
    <div className="field find-fields" key="find-fields">
      <div className="row">
        <button type="button" disabled={reading} onClick={() => void find()}>
          {reading ? 'Reading…' : answer !== null || kept !== null ? 'Find fields again' : 'Find fields'}
        </button>
        {kept !== null && (
          <button
            type="button"
            className="link"
            disabled={reading}
            onClick={() => {
              setAnswer(null);
              onChange(undefined);
            }}
          >
            Forget found fields
          </button>
        )}
      </div>
      {said}
      {error !== null && <p className="error">{error}</p>}
    </div>
  );
}

// ---- Translation language ---------------------------------------------------------------------

export interface LanguagesAnswer {
  model: string | null;
  known: boolean;
  languages: string[];
}

function readLanguages(answer: unknown): LanguagesAnswer | null {
  if (!isObject(answer)) return null;
  return {
    model: typeof answer.model === 'string' && answer.model !== '' ? answer.model : null,
    known: answer.known === true,
    languages: Array.isArray(answer.languages) ? answer.languages.filter((l): l is string => typeof l === 'string') : [],
  };
}

export function LanguageField({
  id,
  field,
  value,
  store,
  onChange,
}: {
  id: string;
  field: SettingField;
  value: unknown;
  store: PipelinesViewStore;
  onChange: (language: string) => void;
}) {
  const [answer, setAnswer] = useState<LanguagesAnswer | null>(null);
  useEffect(() => {
    let live = true;
    store.translateLanguages().then(
      (a) => live && setAnswer(readLanguages(a)),
      () => live && setAnswer(null),
    );
    return () => {
      live = false;
    };
  }, [store]);

  const all = (Array.isArray(field.enum) ? field.enum : []).map((v, i) => ({ code: String(v), label: field.enumLabels?.[i] ?? String(v) }));
  const narrowed = answer ? all.filter((o) => answer.languages.includes(o.code)) : all;
  const model = answer?.model ?? null;
  const current = typeof value === 'string' ? value : '';
  const outside = current !== '' && !narrowed.some((o) => o.code === current);
  const currentLabel = all.find((o) => o.code === current)?.label ?? current;

  let hint: string | null = null;
  if (answer) {
    if (model === null) hint = 'No local model yet, so every language is listed.';
    else if (answer.known) hint = `The ${narrowed.length} languages ${model} is made for.`;
    else hint = `Talvick doesn’t know which languages ${model} handles, so every language is listed.`;
  }

  return (
    <div className="field" key={id}>
      <label htmlFor={id}>{field.title ?? 'Language'}</label>
      <select id={id} value={current} onChange={(e) => onChange(e.target.value)}>
        {current === '' && <option value="" hidden />}
        {outside && (
          <option value={current}>
            {currentLabel}
            {model !== null ? ` (not listed for ${model})` : ''}
          </option>
        )}
        {narrowed.map((o) => (
          <option key={o.code} value={o.code}>
            {o.label}
          </option>
        ))}
      </select>
      {outside && model !== null && <p className="warn">{`${model} isn’t made for ${currentLabel}; the translation may be poor.`}</p>}
      {hint !== null && <p className="hint">{hint}</p>}
    </div>
  );
}
