// Settings chosen from what an account of Asana, Slack or Discord holds: the Asana workspace,
// project and section, and a Slack or Discord channel. The list is read when the field is shown
// (again after "Try again" or Refresh); a stored choice the account no longer lists stays visible
// by its saved name.

import { useEffect, useState } from 'react';
import { isObject, resetDependents } from '../model';
import type { JsonValue, SettingField, Settings, SettingsSchema } from '../model';
import type { PipelinesViewStore } from '../stores/pipelines';
import { errorText } from '../stores/errors';

type Change = Record<string, JsonValue | undefined>;

interface Asked {
  key: string;
  items: unknown[] | null;
  error: string | null;
}

// One list read from the back end for `key`; nothing is asked while `blocked`.
function useAskedList(key: string, blocked: boolean, read: () => Promise<unknown>) {
  const [again, setAgain] = useState(0);
  const [answer, setAnswer] = useState<Asked | null>(null);
  const askKey = `${key}#${again}`;
  useEffect(() => {
    if (blocked) return;
    let live = true;
    read().then(
      (a) => live && setAnswer({ key: askKey, items: Array.isArray(a) ? a : [], error: null }),
      (e) => live && setAnswer({ key: askKey, items: null, error: errorText(e) }),
    );
    return () => {
      live = false;
    };
    // The ask key stands for everything the request is made of.
  }, [askKey, blocked]);
  const mine = answer !== null && answer.key.startsWith(`${key}#`) ? answer : null;
  return {
    loading: !blocked && mine?.key !== askKey,
    items: mine?.items ?? null,
    error: mine?.key === askKey ? mine.error : null,
    again: () => setAgain((n) => n + 1),
  };
}

const text = (v: JsonValue | undefined): string => (typeof v === 'string' ? v : '');

interface ChooserProps {
  settingKey: string;
  field: SettingField;
  schema: SettingsSchema | null | undefined;
  defaults: Settings;
  settings: Settings;
  accountId: string | null;
  isTrigger: boolean;
  store: PipelinesViewStore;
  // One edit: the value, its name and whatever that choice empties.
  onChange: (change: Change) => void;
}

// The choice written with its name, and the settings that depended on it emptied or reset.
function chosen(props: ChooserProps, value: string, name: string, empties: string[] = []): Change {
  const { settingKey, schema, defaults, settings } = props;
  const next: Settings = resetDependents(schema, defaults, { ...settings, [settingKey]: value, [`${settingKey}Name`]: name }, [settingKey]);
  for (const k of empties) if (k in settings) next[k] = '';
  const change: Change = {};
  for (const [k, v] of Object.entries(next)) if (settings[k] !== v) change[k] = v;
  return change;
}

function TryAgain({ error, onClick }: { error: string; onClick: () => void }) {
  return (
    <p className="warn">
      {error}{' '}
      <button type="button" className="link" onClick={onClick}>
        Try again
      </button>
    </p>
  );
}

// ---- Asana ----------------------------------------------------------------------------------

const ASANA = {
  asanaWorkspace: { what: 'workspaces', parent: null, first: 'Your only workspace, or choose…', noun: 'workspaces', empties: ['project', 'projectName', 'section', 'sectionName'] },
  asanaProject: { what: 'projects', parent: 'workspace', first: 'Choose a project…', noun: 'projects', empties: ['section', 'sectionName'] },
  asanaSection: { what: 'sections', parent: 'project', first: 'No section', noun: 'sections', empties: [] },
} as const;
const ASANA_PAGE = 100;

export const isAsanaFormat = (format: string): format is keyof typeof ASANA => format in ASANA;

export function AsanaChoice(props: ChooserProps & { format: keyof typeof ASANA }) {
  const { settingKey, field, settings, accountId, isTrigger, store, onChange, format } = props;
  const kind = ASANA[format];
  const parent = kind.parent === null ? null : text(settings[kind.parent]).trim();
  let blocked: string | null = null;
  if (!accountId) blocked = isTrigger ? 'Connect this trigger to an Asana account’s tasks first.' : 'Choose its account below first, or put it after an Asana trigger.';
  else if (parent === '') blocked = kind.parent === 'workspace' ? 'Choose a workspace first.' : 'Choose a project first.';
  const list = useAskedList(JSON.stringify([accountId, kind.what, parent]), blocked !== null, () => store.asanaOptions(accountId, kind.what, parent));
  const options = (list.items ?? []).flatMap((o) => (isObject(o) && typeof o.gid === 'string' ? [{ id: o.gid, name: typeof o.name === 'string' ? o.name : o.gid }] : []));
  const value = text(settings[settingKey]);
  const savedName = text(settings[`${settingKey}Name`]) || value;
  const loaded = list.items !== null;
  const full = options.length >= ASANA_PAGE;
  const gone = loaded && !full && value !== '' && !options.some((o) => o.id === value);
  const choose = (id: string) => onChange(chosen(props, id, options.find((o) => o.id === id)?.name ?? (id === '' ? '' : id), [...kind.empties]));

  // The only workspace is chosen at once.
  const only = format === 'asanaWorkspace' && loaded && options.length === 1 ? options[0] : undefined;
  useEffect(() => {
    if (only && only.id !== value) choose(only.id);
    // Once per answered list.
  }, [only?.id, value]);

  const id = `pl-field-${settingKey}`;
  return (
    <div className="field" key={settingKey}>
      <label htmlFor={id}>{field.title ?? settingKey}</label>
      {blocked !== null ? (
        <p className="muted">{blocked}</p>
      ) : (
        <>
          <select id={id} value={value} disabled={list.loading && !loaded} onChange={(e) => choose(e.target.value)}>
            <option value="">{list.loading && !loaded ? 'Loading…' : kind.first}</option>
            {value !== '' && !options.some((o) => o.id === value) && <option value={value}>{gone ? `${savedName} (no longer there)` : savedName}</option>}
            {options.map((o) => (
              <option key={o.id} value={o.id}>
                {o.name}
              </option>
            ))}
          </select>
          {list.error !== null && <TryAgain error={list.error} onClick={list.again} />}
          {full && <p className="muted">Showing the first 100.</p>}
          {gone && <p className="warn">“{savedName}” isn’t in this account’s {kind.noun}. Choose another.</p>}
        </>
      )}
      {field.description && <p className="hint">{field.description}</p>}
    </div>
  );
}

// ---- Slack and Discord channels ---------------------------------------------------------------

interface Channel {
  id: string;
  name: string;
  member: boolean;
  private: boolean;
  server: string | null;
  serverId: string | null;
}

function readChannels(items: unknown[]): Channel[] {
  return items.flatMap((o): Channel[] => {
    if (!isObject(o) || typeof o.id !== 'string') return [];
    return [
      {
        id: o.id,
        name: typeof o.name === 'string' ? o.name : o.id,
        member: o.isMember !== false,
        private: o.isPrivate === true,
        server: typeof o.guild === 'string' ? o.guild : null,
        serverId: typeof o.guildId === 'string' ? o.guildId : null,
      },
    ];
  });
}

export function ChannelChoice(props: ChooserProps & { service: 'slack' | 'discord' }) {
  const { settingKey, field, settings, accountId, isTrigger, store, onChange, service } = props;
  const label = service === 'slack' ? 'Slack' : 'Discord';
  let blocked: string | null = null;
  if (!accountId)
    blocked = isTrigger
      ? `Connect this trigger to ${service === 'slack' ? 'a Slack account’s' : 'a Discord bot’s'} messages first.`
      : `Choose its account below first, or put it after a ${label} trigger.`;
  const list = useAskedList(JSON.stringify([service, accountId]), blocked !== null, () => store.channelOptions(service, accountId));
  const channels = list.items === null ? null : readChannels(list.items);
  const servers = new Set((channels ?? []).map((c) => c.serverId));
  const channelText = (c: Channel) => {
    if (service === 'discord') return servers.size > 1 && c.server ? `#${c.name} (${c.server})` : `#${c.name}`;
    return `${c.private ? `🔒 ${c.name}` : `#${c.name}`}${c.member ? '' : ' (invite the app first)'}`;
  };
  const value = text(settings[settingKey]);
  const savedName = text(settings[`${settingKey}Name`]);
  const current = channels?.find((c) => c.id === value);
  const gone = channels !== null && value !== '' && !current && !value.includes('{{');
  const required = field['x-required'] === true;
  const id = `pl-field-${settingKey}`;
  return (
    <div className="field" key={settingKey}>
      <div className="choice-head">
        <label htmlFor={id}>{field.title ?? settingKey}</label>
        {blocked === null && (
          <button type="button" className="link" title={`Read the channels from ${label} again`} disabled={list.loading} onClick={list.again}>
            {list.loading ? 'Reading channels…' : 'Refresh'}
          </button>
        )}
      </div>
      {blocked !== null ? (
        <p className="muted">{blocked}</p>
      ) : (
        <>
          <select
            id={id}
            value={value}
            onChange={(e) => {
              const c = channels?.find((x) => x.id === e.target.value);
              onChange(chosen(props, e.target.value, c ? c.name : ''));
            }}
          >
            <option value="">{required ? 'Choose a channel…' : 'Any channel'}</option>
            {value !== '' && !current && <option value={value}>{`#${savedName || value}`}{gone ? ' (no longer there)' : ''}</option>}
            {(channels ?? []).map((c) => (
              <option key={c.id} value={c.id}>
                {channelText(c)}
              </option>
            ))}
          </select>
          {list.error !== null && <TryAgain error={list.error} onClick={list.again} />}
          {gone && <p className="warn">{savedName ? `#${savedName}` : 'That channel'} isn’t one this account can see. Choose another.</p>}
          {service === 'slack' && current && !current.member && (
            <p className="warn">The Talvick app isn’t in #{current.name} yet. In Slack, type /invite @talvick there.</p>
          )}
          {service === 'discord' && channels !== null && channels.length === 0 && list.error === null && (
            <p className="muted">The bot isn’t in any server yet. Use “Add the bot to a server” on its card in Accounts.</p>
          )}
        </>
      )}
      {field.description && <p className="hint">{field.description}</p>}
    </div>
  );
}
