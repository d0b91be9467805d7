// Settings whose options come from a connected service ("x-choices"): one choice from a list, or
// several ticked in it. The list is asked for when the field is shown, once per account and the
// settings it depends on, and again on Refresh; a stored choice the service no longer lists stays
// visible by its saved name.

import { useEffect, useState } from 'react';
import { choiceParent, isObject, textList, toggleInList } from '../model';
import type { JsonObject, JsonValue, SettingField, Settings } from '../model';
import type { PipelinesViewStore } from '../stores/pipelines';
import { errorText } from '../stores/errors';

export interface ChoiceOption {
  id: string;
  name: string;
  detail?: string;
}

interface ChoiceProps {
  settingKey: string;
  field: SettingField;
  // Every field of the step, for the titles of the settings a list depends on.
  properties: Record<string, SettingField>;
  settings: Settings;
  // The account the step talks to the service as, and whether it has been signed out since.
  accountId: string | null;
  accountRemoved: boolean;
  store: PipelinesViewStore;
  // Writes the value (and the name shown for it); the pane empties the settings that depended on it.
  onChoose: (value: JsonValue, name: string) => void;
  // Writes a setting without touching others (the ticked list of a multiple choice).
  onChange: (value: JsonValue) => void;
}

function readOptions(answer: unknown): ChoiceOption[] {
  if (!Array.isArray(answer)) return [];
  return answer.flatMap((o): ChoiceOption[] => {
    if (!isObject(o) || typeof o.id !== 'string') return [];
    const name = typeof o.name === 'string' ? o.name : o.id;
    return [typeof o.detail === 'string' && o.detail !== '' ? { id: o.id, name, detail: o.detail } : { id: o.id, name }];
  });
}

interface Answer {
  ask: string;
  list: string;
  options: ChoiceOption[] | null;
  error: string | null;
}

// The list of one field: why it can't be asked for yet, or its options as last answered.
function useChoiceList({ settingKey, field, properties, settings, accountId, accountRemoved, store }: ChoiceProps) {
  const choices = field['x-choices'];
  const [refreshes, setRefreshes] = useState(0);
  const [answer, setAnswer] = useState<Answer | null>(null);
  const needsAccount = choices?.account !== false;
  const parent = choiceParent(field, settings);
  let blocked: string | null = null;
  if (needsAccount && accountRemoved) blocked = 'The account this step used was signed out. Choose another on its account box.';
  else if (needsAccount && !accountId) blocked = 'Connect this step to its account first.';
  else if (parent && 'missing' in parent) {
    const title = properties[parent.missing]?.title ?? parent.missing;
    blocked = `Choose the ${title.toLowerCase()} first.`;
  }
  const ask: { source: string; accountId: string | null; what: string; parent: JsonObject } = {
    source: choices?.source ?? '',
    accountId: needsAccount ? accountId : null,
    what: choices?.what ?? '',
    parent: parent && 'parent' in parent ? parent.parent : {},
  };
  const list = JSON.stringify([ask.source, ask.what, ask.accountId, ask.parent]);
  const askKey = `${list}#${refreshes}`;
  useEffect(() => {
    if (blocked !== null) return;
    let live = true;
    store.cloudOptions({ ...ask, refresh: refreshes > 0 }).then(
      (a) => live && setAnswer({ ask: askKey, list, options: readOptions(a), error: null }),
      (e) => live && setAnswer({ ask: askKey, list, options: null, error: errorText(e) }),
    );
    return () => {
      live = false;
    };
    // The ask key stands for everything the request is made of.
  }, [askKey, blocked, store]);
  const mine = answer !== null && answer.list === list ? answer : null;
  const loading = blocked === null && mine?.ask !== askKey;
  return {
    id: `pl-field-${settingKey}`,
    title: field.title ?? settingKey,
    blocked,
    loading,
    options: mine?.options ?? null,
    error: mine?.ask === askKey ? mine.error : null,
    refresh: () => setRefreshes((n) => n + 1),
  };
}

function optionText(o: ChoiceOption): string {
  return o.detail ? `${o.name} (${o.detail})` : o.name;
}

// One option of a service's list, or "*" for every one when the field offers that.
export function SingleChoice(props: ChoiceProps) {
  const { settingKey, field, settings, onChoose } = props;
  const list = useChoiceList(props);
  const all = field['x-choices']?.all;
  const value = typeof settings[settingKey] === 'string' ? (settings[settingKey] as string) : '';
  const saved = settings[`${settingKey}Name`];
  const savedName = typeof saved === 'string' && saved !== '' ? saved : value;
  const options = list.options;
  const firstLoad = list.loading && options === null;
  const gone = value !== '' && value !== '*' && !(options ?? []).some((o) => o.id === value);
  const choose = (id: string) => {
    if (id === '*') onChoose('*', all ?? '*');
    else onChoose(id, options?.find((o) => o.id === id)?.name ?? id);
  };
  return (
    <div className="field" key={settingKey}>
      <label htmlFor={list.id}>{list.title}</label>
      {list.blocked !== null ? (
        <p className="muted">{list.blocked}</p>
      ) : (
        <>
          <div className="choice-row">
            <select id={list.id} value={value} disabled={firstLoad} onChange={(e) => choose(e.target.value)}>
              <option value="">{firstLoad ? 'Loading…' : 'Choose…'}</option>
              {typeof all === 'string' && (options?.length ?? 0) > 1 && <option value="*">{all}</option>}
              {gone && <option value={value}>{options === null ? savedName : `${savedName} (no longer there)`}</option>}
              {(options ?? []).map((o) => (
                <option key={o.id} value={o.id}>
                  {optionText(o)}
                </option>
              ))}
            </select>
            <button type="button" className="link" title={`Read the ${list.title.toLowerCase()} list again`} disabled={list.loading} onClick={list.refresh}>
              Refresh
            </button>
          </div>
          {list.error !== null && <p className="warn">{list.error}</p>}
          {options !== null && gone && <p className="warn">“{savedName}” isn’t there any more. Choose another, or Refresh if it was just made.</p>}
          {options !== null && value === '*' && options.length > 0 && (
            <p className="muted">Covers {options.length === 1 ? 'the one' : `all ${options.length}`} there now, and any added later.</p>
          )}
          {options !== null && options.length === 0 && list.error === null && <p className="muted">Nothing to choose here yet.</p>}
        </>
      )}
      {field.description && <p className="hint">{field.description}</p>}
    </div>
  );
}

// Several options of a service's list, ticked one by one.
export function MultiChoice(props: ChoiceProps) {
  const { settingKey, field, settings, onChange } = props;
  const list = useChoiceList(props);
  const chosen = textList(settings[settingKey]);
  const options = list.options;
  const gone = options === null ? [] : chosen.filter((v) => !options.some((o) => o.id === v));
  const toggle = (id: string) => onChange(toggleInList(chosen, id));
  const box = (id: string, text: string) => (
    <label className="check" key={id}>
      <input type="checkbox" checked={chosen.includes(id)} onChange={() => toggle(id)} /> {text}
    </label>
  );
  return (
    <fieldset className="field choices" key={settingKey} id={list.id}>
      <legend>
        {list.title}
        {list.blocked === null && (
          <>
            {' '}
            <button type="button" className="link" title={`Read the ${list.title.toLowerCase()} list again`} disabled={list.loading} onClick={list.refresh}>
              Refresh
            </button>
          </>
        )}
      </legend>
      {list.blocked !== null ? (
        <p className="muted">{list.blocked}</p>
      ) : (
        <>
          {list.loading && options === null && <p className="muted">Loading…</p>}
          {(options ?? []).map((o) => box(o.id, optionText(o)))}
          {gone.map((v) => box(v, `${v} (no longer there)`))}
          {list.error !== null && <p className="warn">{list.error}</p>}
          {options !== null && options.length === 0 && list.error === null && <p className="muted">Nothing to choose here yet.</p>}
        </>
      )}
      {field.description && <p className="hint">{field.description}</p>}
    </fieldset>
  );
}

interface HelperStatus {
  applicable: boolean;
  available: boolean;
  state: string;
}

// The note on the new-connection trigger while the network helper, which also sees UDP, is not
// running: without it only TCP connections are seen.
export function NetHelperNote({ store }: { store: PipelinesViewStore }) {
  const [status, setStatus] = useState<HelperStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [reads, setReads] = useState(0);
  useEffect(() => {
    let live = true;
    store.netHelperStatus().then(
      (s) => live && setStatus(isObject(s) ? (s as unknown as HelperStatus) : null),
      () => live && setStatus(null),
    );
    return () => {
      live = false;
    };
  }, [store, reads]);
  if (!status || status.applicable !== true || status.available !== true || status.state === 'running') return null;
  const install = async () => {
    setBusy(true);
    setError(null);
    try {
      await store.installNetHelper();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
      setReads((n) => n + 1);
    }
  };
  return (
    <div className="helper-note">
      <p>
        <strong>TCP only without the network helper.</strong> Without it, Linux tells Talvick where TCP connections go but not UDP ones, so this trigger can
        miss an app reaching a new place over UDP (QUIC, for example). The Talvick helper (a small service, set up once with administrator approval) sees both;
        nothing leaves this computer.
      </p>
      <button type="button" disabled={busy} onClick={() => void install()}>
        {busy ? 'Waiting for administrator approval…' : 'Install helper…'}
      </button>
      {error !== null && <p className="warn">{error}</p>}
    </div>
  );
}
