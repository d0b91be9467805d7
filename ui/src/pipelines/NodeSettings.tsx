// The settings pane of the selected step: the type's settings schema turned into fields, each
// change written at once through the store's edit (one undo step per field while typing).

import { Fragment, useEffect, useRef, useState } from 'react';
import { Icon } from '../icons/Icon';
import {
  allScopes,
  chooseValue,
  fieldShown,
  fieldsInOrder,
  fileRecords,
  foundFieldsKey,
  hintKey,
  isHttpGet,
  isObject,
  nodeById,
  ownClientNoteShown,
  plainTextInput,
  removeSteps,
  routeKeys,
  settingsOf,
  typedValue,
  typeIds,
  typeOf,
} from '../model';
import type { JsonValue, NodeType, PipelineItem, SettingField, Settings, WorkflowNode } from '../model';
import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { CostNote } from '../widgets/Cost';
import { ClientSettingsNote } from '../widgets/GmailClientNotes';
import { PaneResizeHandle } from '../widgets/PaneResizeHandle';
import { paneWidths } from '../widgets/paneWidths';
import { CompletingInput, FieldRefs, FieldUses, FieldsYouCanUse, type FieldRefsContext } from './FieldRefs';
import type { FieldsIn } from './fieldRefs';
import { CheckCostNote } from './CheckCost';
import { AccountNodeChooser, hasStepAccount, StepAccountField } from './AccountFields';
import { MultiChoice, NetHelperNote, SingleChoice } from './ChoiceFields';
import { AsanaChoice, ChannelChoice, isAsanaFormat } from './ServiceChoosers';
import { SoundField, VoiceField } from './SoundVoice';
import { TestPanel } from './TestPanel';
import { CustomCodeReview } from './CustomCodeReview';
import { failureLine } from '../format';
import { waitText } from '../model';
import { FeedChooser } from './FeedChooser';
import { TagPicker } from './TagPicker';
import { PermissionFixes } from './PermissionFixes';
import { FindFields, LanguageField } from './SpecialFields';
import { McpToolFields } from './McpToolFields';
import { DriveFilesField } from './DriveFiles';

const FIELDS_WAIT = 250;

type Change = Record<string, JsonValue | undefined>;

function applyChange(node: WorkflowNode, change: Change): WorkflowNode {
  const config: Settings = { ...settingsOf(node) };
  for (const [k, v] of Object.entries(change)) {
    if (v === undefined) delete config[k];
    else config[k] = v;
  }
  return { ...node, config };
}

export function NodeSettings({ w, store = pipelinesStore }: { w: PipelineItem; store?: PipelinesViewStore }) {
  const selected = useStore(store, (s) => s.selectedNodeId);
  const node = selected ? nodeById(w, selected) : undefined;
  if (!node || !node.kind) return null;
  return <NodePane key={node.id} w={w} node={node} store={store} />;
}

function useFieldsIn(store: PipelinesViewStore, w: PipelineItem, nodeId: string): FieldsIn | null {
  const [info, setInfo] = useState<FieldsIn | null>(null);
  useEffect(() => {
    let live = true;
    const t = setTimeout(() => {
      store.fieldsIn(w.id, nodeId).then(
        (answer) => {
          const a = answer as (FieldsIn & { nodeId?: string }) | null;
          if (!live || (a && a.nodeId !== undefined && a.nodeId !== nodeId)) return;
          setInfo(isObject(a) ? a : null);
        },
        () => live && setInfo(null),
      );
    }, FIELDS_WAIT);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [store, w, nodeId]);
  return info;
}

function NodePane({ w, node, store }: { w: PipelineItem; node: WorkflowNode; store: PipelinesViewStore }) {
  const registry = useStore(store, (s) => s.registry);
  const accounts = useStore(store, (s) => s.accounts);
  const providers = useStore(store, (s) => s.providers);
  const emailLists = useStore(store, (s) => s.emailLists);
  const credentials = useStore(store, (s) => s.webCredentials);
  const feedLabels = useStore(store, (s) => s.feedLabels);
  const feedLabelsLoaded = useStore(store, (s) => s.feedLabelsLoaded);
  const health = useStore(store, (s) => s.triggerHealth[`${w.id}/${node.id}`]);
  const width = useStore(paneWidths, (s) => s.nodeSettings);
  const type = typeOf(registry, node.typeId);
  const settings = settingsOf(node);
  const defaults = type?.defaultConfig ?? {};
  const info = useFieldsIn(store, w, node.id);
  const focused = useRef(null);
  const [hasFocused, setHasFocused] = useState(false);
  const [addedRoutes, setAddedRoutes] = useState<string[]>([]);
  const emailOf = (id: string) => {
    const acc = w.nodeAccounts[id];
    return accounts.find((a) => a.id === acc)?.email;
  };
  const ctx: FieldRefsContext = { info, emailOf, focused, hasFocused, setHasFocused };

  const change = (c: Change) =>
    store.edit(
      w.id,
      (wf) => ({ ...wf, nodes: wf.nodes.map((n) => (n.id === node.id ? applyChange(n, c) : n)) }),
      `${node.id}:${Object.keys(c).join(',')}`,
    );

  const required = new Set(type?.configSchema?.required ?? []);
  const stepAccount: string | undefined = w.nodeAccounts[node.id];

  const plainField = (key: string, field: SettingField, opts: { required?: boolean; disabled?: boolean; hint?: string } = {}) => {
    const id = `pl-field-${key}`;
    const value = settings[key];
    const isReq = opts.required ?? required.has(key);
    const optional = !(isReq || field.needed || field['x-required'] || Array.isArray(field.enum) || field.type === 'boolean');
    const label = `${field.title ?? key}${optional ? ' (optional)' : ''}`;
    const text = value === undefined || value === null ? '' : typeof value === 'object' ? JSON.stringify(value) : String(value);
    const on = (v: JsonValue | undefined) => {
      if (!opts.disabled) change({ [key]: v });
    };
    const hint = opts.hint ?? field.description;
    if (field.type === 'boolean') {
      return (
        <div className="field" key={key}>
          <label className="check">
            <input id={id} type="checkbox" checked={value === true} disabled={opts.disabled} onChange={(e) => on(e.target.checked)} /> {label}
          </label>
          {hint && <p className="hint">{hint}</p>}
        </div>
      );
    }
    let control;
    if (Array.isArray(field.enum)) {
      const at = field.enum.findIndex((e) => e === value);
      control = (
        <select id={id} value={at < 0 ? '' : String(at)} disabled={opts.disabled} onChange={(e) => on(field.enum?.[Number(e.target.value)] ?? null)}>
          {at < 0 && <option value="" hidden />}
          {field.enum.map((v, i) => (
            <option key={i} value={String(i)}>
              {field.enumLabels?.[i] ?? String(v)}
            </option>
          ))}
        </select>
      );
    } else if (field.type === 'integer' || field.type === 'number') {
      control = (
        <NumberInput
          id={id}
          min={field.minimum}
          max={field.maximum}
          step={field.type === 'integer' ? 1 : 'any'}
          value={text}
          disabled={opts.disabled}
          onChange={(t) => on(typedValue(field, t))}
        />
      );
    } else if (field.format === 'code') {
      control = (
        <textarea id={id} className="mono" rows={8} maxLength={field.maxLength} value={text} disabled={opts.disabled} {...plainTextInput} onChange={(e) => on(e.target.value)} />
      );
    } else if (opts.disabled) {
      control = <input id={id} type="text" value={text} disabled />;
    } else {
      control = (
        <CompletingInput
          id={id}
          settingKey={key}
          wanted={field['x-fields'] ?? []}
          multiline={field.format === 'textarea'}
          value={text}
          maxLength={field.maxLength}
          onChange={(t) => on(typedValue(field, t))}
        />
      );
    }
    return (
      <div className="field" key={key}>
        <label htmlFor={id}>{label}</label>
        {control}
        {hint && <p className="hint">{hint}</p>}
        {!Array.isArray(field.enum) && field.format !== 'code' && <FieldUses settingKey={key} text={text} />}
      </div>
    );
  };

  const fieldFor = (key: string, field: SettingField) => {
    const format = field.format ?? '';
    if (format === 'mcpServer') return <McpToolFields key={key} settings={settings} store={store} onChange={(c) => change(c)} />;
    if (format.startsWith('mcp') || format === 'hidden' || format === 'routeHint') return null;
    if (!fieldShown(field, settings, defaults)) return null;
    if (format === 'route') return key === 'kind1' ? routesEditor(key) : null;
    if (isObject(field['x-choices'])) {
      const props = {
        settingKey: key,
        field,
        properties: type?.configSchema?.properties ?? {},
        settings,
        accountId: stepAccount ?? null,
        accountRemoved: stepAccount !== undefined && providers.length > 0 && !accounts.some((a) => a.id === stepAccount),
        store,
        onChoose: (value: JsonValue, name: string) => {
          const next = chooseValue(type?.configSchema, settings, key, value, name);
          const changed: Change = {};
          for (const [k, v] of Object.entries(next)) if (settings[k] !== v) changed[k] = v;
          change(changed);
        },
        onChange: (value: JsonValue) => change({ [key]: value }),
      };
      return field.type === 'array' ? <MultiChoice key={key} {...props} /> : <SingleChoice key={key} {...props} />;
    }
    if (isAsanaFormat(format) || format === 'slackChannel' || format === 'discordChannel') {
      const props = {
        settingKey: key,
        field,
        schema: type?.configSchema,
        defaults,
        settings,
        accountId: stepAccount ?? null,
        isTrigger: type?.kind === 'trigger',
        store,
        onChange: change,
      };
      if (isAsanaFormat(format)) return <AsanaChoice key={key} {...props} format={format} />;
      return <ChannelChoice key={key} {...props} service={format === 'slackChannel' ? 'slack' : 'discord'} />;
    }
    if (format === 'emailList') return emailListField(key, field);
    if (format === 'driveFiles')
      return (
        <DriveFilesField
          key={key}
          settingKey={key}
          field={field}
          settings={settings}
          pipelineId={w.id}
          nodeId={node.id}
          accountId={stepAccount ?? null}
          isTrigger={type?.kind === 'trigger'}
          missingAccess={type ? w.missingAccess.some((m) => m.scopes.some((s) => allScopes(type).includes(s))) : false}
          store={store}
        />
      );
    if (format === 'sound') {
      const volume = typeof settings.volume === 'string' ? settings.volume : 'normal';
      return <SoundField key={key} id={`pl-field-${key}`} field={field} value={settings[key]} volume={volume} store={store} onChange={(v) => change({ [key]: v })} />;
    }
    if (format === 'voice') {
      const speed = typeof settings.speed === 'string' ? settings.speed : 'normal';
      return <VoiceField key={key} id={`pl-field-${key}`} field={field} value={settings[key]} speed={speed} store={store} onChange={(v) => change({ [key]: v === '' ? undefined : v })} />;
    }
    if (format === 'webCredential') return credentialField(field);
    if (format === 'language')
      return <LanguageField key={key} id={`pl-field-${key}`} field={field} value={settings[key] ?? defaults[key]} store={store} onChange={(v) => change({ [key]: v })} />;
    // The address field keeps its place in the tree whether Find fields shows or not, so that
    // typing the first letter of an address doesn't take the focus away.
    if (key === 'url' && node.typeId === typeIds.httpRequest)
      return (
        <Fragment key={key}>
          {plainField(key, field, { required: required.has(key) })}
          {(isHttpGet(settings, defaults) || Array.isArray(settings[foundFieldsKey])) && (
            <FindFields settings={settings} defaults={defaults} store={store} onChange={(found) => change({ [foundFieldsKey]: found })} />
          )}
        </Fragment>
      );
    if (format === 'feedTags')
      return (
        <TagPicker
          key={key}
          store={store}
          title={field.title}
          picked={Array.isArray(settings[key]) ? (settings[key] as unknown[]).filter((t): t is string => typeof t === 'string') : []}
          tags={feedLabels.tags}
          loaded={feedLabelsLoaded}
          onChange={(ids) => change({ [key]: ids })}
        />
      );
    if (format === 'feedName')
      return (
        <FeedChooser
          key={key}
          store={store}
          title={field.title}
          value={typeof settings[key] === 'string' ? (settings[key] as string) : ''}
          feeds={feedLabels.feeds}
          onChange={(id) => change({ [key]: id === '' ? undefined : id })}
        />
      );
    const unused = field['x-unused-with'];
    if (isObject(unused) && typeof unused.key === 'string') {
      const other = settings[unused.key];
      if (typeof other === 'string' && other.trim() !== '') {
        return (
          <fieldset key={key} disabled className="unused">
            {plainField(key, field, { required: false, disabled: true, hint: typeof unused.note === 'string' ? unused.note : undefined })}
          </fieldset>
        );
      }
    }
    return plainField(key, field, { required: required.has(key) });
  };

  const emailListField = (key: string, field: SettingField) => {
    const id = typeof settings[key] === 'string' ? (settings[key] as string) : '';
    const dangling = id !== '' && !emailLists.some((l) => l.id === id);
    const saved = settings[`${key}Name`];
    return (
      <div className="field" key={key}>
        <label htmlFor={`pl-field-${key}`}>{field.title ?? key}</label>
        {emailLists.length === 0 && !dangling ? (
          <p className="muted">No email lists yet.</p>
        ) : (
          <select
            id={`pl-field-${key}`}
            value={id}
            onChange={(e) => {
              const list = emailLists.find((l) => l.id === e.target.value);
              change({ [key]: e.target.value === '' ? undefined : e.target.value, [`${key}Name`]: list?.name });
            }}
          >
            <option value="">Choose a list…</option>
            {dangling && <option value={id}>{typeof saved === 'string' && saved !== '' ? saved : 'A list'} (deleted)</option>}
            {emailLists.map((l) => {
              const n = Array.isArray(l.people) ? l.people.length : typeof l.count === 'number' ? l.count : 0;
              return (
                <option key={l.id} value={l.id}>
                  {n === 1 ? `${l.name} (1 person)` : `${l.name} (${n} people)`}
                </option>
              );
            })}
          </select>
        )}
        {dangling && <p className="warn">That list was deleted. Choose another.</p>}
        {field.description && <p className="hint">{field.description}</p>}
        <button type="button" className="link" onClick={() => store.setSide('lists')}>
          {emailLists.length === 0 ? 'Make an email list' : 'Manage email lists'}
        </button>
      </div>
    );
  };

  const credentialField = (field: SettingField) => {
    const id = typeof settings.credential === 'string' ? settings.credential : '';
    const chosen = credentials.find((c) => c.id === id);
    const url = typeof settings.url === 'string' ? settings.url.trim() : '';
    let origin: string | null = null;
    if (url !== '' && !url.includes('{{')) {
      try {
        origin = new URL(url).origin;
      } catch {
        origin = null;
      }
    }
    return (
      <div className="field" key="credential">
        <label htmlFor="pl-field-credential">Credential (optional)</label>
        <select id="pl-field-credential" value={id} onChange={(e) => change({ credential: e.target.value === '' ? undefined : e.target.value })}>
          <option value="">None</option>
          {credentials.map((c) => (
            <option key={c.id} value={c.id}>
              {c.label} ({c.origin.replace(/^[a-z]+:\/\//, '')})
            </option>
          ))}
        </select>
        {id !== '' && !chosen && <p className="warn">That credential was removed. Choose another.</p>}
        {chosen && origin !== null && chosen.origin !== origin && (
          <p className="warn">This credential is only sent to {chosen.origin}, so this request would be refused.</p>
        )}
        <p className="hint">
          {field.description ?? 'Keys stay in the system keyring and are only sent to their own site.'}{' '}
          <button type="button" className="link" onClick={() => store.setSide('accounts')}>
            Manage web credentials
          </button>
        </p>
      </div>
    );
  };

  // Drawn as part of this pane, not as a component of its own: a component declared in here would
  // be a new one on every render, and its fields would lose the focus after each keystroke.
  const routesEditor = (reactKey: string) => {
    const wiredPorts = w.edges.filter((e) => e.fromNode === node.id).map((e) => e.fromPort);
    const portOf = (key: string) => type?.portLabelKeys.find(([, k]) => k === key)?.[0];
    const wiredRoutes = ['kind1', 'kind2', 'kind3', 'kind4', 'kind5', 'kind6', 'kind7', 'kind8', 'kind9', 'kind10'].filter((k) => {
      const p = portOf(k);
      return p !== undefined && wiredPorts.includes(p);
    });
    const rows = routeKeys(settings, addedRoutes, wiredRoutes);
    const free = Array.from({ length: 10 }, (_, i) => `kind${i + 1}`).find((k) => !rows.includes(k));
    return (
      <div className="routes" key={reactKey}>
        <h5>Routes</h5>
        {rows.map((key) => {
          const n = Number(key.slice(4));
          const port = portOf(key);
          const leaving = port !== undefined && wiredPorts.includes(port);
          const name = typeof settings[key] === 'string' ? (settings[key] as string) : '';
          const hint = typeof settings[hintKey(key)] === 'string' ? (settings[hintKey(key)] as string) : '';
          return (
            <div key={key} className="route-row">
              <input
                aria-label={`Route ${n} name`}
                placeholder="Name, such as Support"
                maxLength={200}
                value={name}
                {...plainTextInput}
                onChange={(e) => change({ [key]: e.target.value })}
              />
              <button
                type="button"
                aria-label={`Remove route ${n}`}
                title={leaving ? 'Remove, with the pipes leaving it' : 'Remove'}
                onClick={() => {
                  setAddedRoutes((a) => a.filter((k) => k !== key));
                  store.edit(w.id, (wf) => ({
                    ...wf,
                    nodes: wf.nodes.map((x) => (x.id === node.id ? applyChange(x, { [key]: '', [hintKey(key)]: '' }) : x)),
                    edges: wf.edges.filter((e) => !(e.fromNode === node.id && e.fromPort === port)),
                  }));
                }}
              >
                ×
              </button>
              <input
                aria-label={`What belongs in route ${n}`}
                placeholder="What belongs here (optional)"
                maxLength={500}
                value={hint}
                onChange={(e) => change({ [hintKey(key)]: e.target.value })}
              />
            </div>
          );
        })}
        <div className="route-row other">
          <strong>Other</strong> <span className="muted">Everything else. Always there.</span>
        </div>
        <button type="button" disabled={!free} onClick={() => free && setAddedRoutes((a) => [...a, free])}>
          {free ? '+ Add a route' : 'Up to 10 routes'}
        </button>
      </div>
    );
  };

  const missing = type ? w.missingAccess.filter((m) => m.scopes.some((s) => allScopes(type).includes(s))) : [];
  const removeNode = () => {
    store.edit(w.id, (wf) => removeSteps(wf, [node.id]));
    store.selectNode(null);
  };
  const accountId = node.kind === 'account' ? (node.accountRef ?? undefined) : w.nodeAccounts[node.id];
  const ownClient = providers.some((p) => p.id === 'google' && p.ownClientId);

  return (
    <>
      <PaneResizeHandle pane="nodeSettings" edge="left" />
      <aside className="node-settings" aria-label="Node settings" style={{ width }}>
        <button type="button" className="close" aria-label="Close" onClick={() => store.selectNode(null)}>
          ×
        </button>
        <h3>
          <Icon name={type ? type.icon : 'dot'} size={18} /> {type?.name ?? node.typeId}
        </h3>
        {type?.description && <p className="muted">{type.description}</p>}
        {type?.cost && <CostNote cost={type.cost} />}
        {type && ownClientNoteShown(type, accountId, accounts, providers) && (
          <ClientSettingsNote type={type} pipelineId={w.id} nodeId={node.id} ownClient={ownClient} store={store} />
        )}
        <FieldRefs.Provider value={ctx}>
          <FieldsYouCanUse />
          {node.kind === 'trigger' && <TriggerHealthLine health={health} />}
          {node.typeId === 'local.connections.new' && <NetHelperNote store={store} />}
          <div className="fields">{fieldsInOrder(type?.configSchema).map(([key, field]) => fieldFor(key, field))}</div>
        </FieldRefs.Provider>
        {node.kind === 'account' && <AccountNodeChooser w={w} node={node} store={store} />}
        {hasStepAccount(node, type) && <StepAccountField w={w} node={node} type={type} store={store} />}
        {node.typeId === typeIds.customScript && (
          <CustomCodeReview pipelineId={w.id} nodeId={node.id} settings={settings} store={store} />
        )}
        {type?.pollCost && <CheckCostNote cost={type.pollCost} every={settings.every ?? defaults.every} files={fileRecords(settings.files).length} />}
        <PermissionFixes w={w} missing={missing} store={store} />
        {type && !['note', 'provider', 'account', 'group'].includes(node.kind) && (
          <TestPanel pipelineId={w.id} nodeId={node.id} type={type} store={store} />
        )}
        {/* A frame has one way out, which keeps its steps; two buttons saying the same confused. */}
        {node.kind === 'group' ? (
          <button type="button" onClick={() => store.ungroup(w.id, node.id)}>
            Ungroup (keep the steps)
          </button>
        ) : (
          <button type="button" className="danger" onClick={removeNode}>
            Remove node
          </button>
        )}
      </aside>
    </>
  );
}

function TriggerHealthLine({ health }: { health: { error: string | null; checkedAt: number | null; failingSince: number | null; retryAt: number | null } | undefined }) {
  const [now, setNow] = useState(() => Date.now());
  const retryAt = health?.retryAt ?? null;
  useEffect(() => {
    if (retryAt === null) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [retryAt]);
  if (!health) return null;
  if (retryAt !== null) {
    const left = Math.max(0, Math.ceil((retryAt - now) / 1000));
    return (
      <p className="warn">
        {health.error ?? 'The service asked Talvick to slow down.'} Talvick waits as asked; next check in {waitText(left)}. Nothing is lost.
      </p>
    );
  }
  if (health.error) {
    return <p className="warn">{failureLine(health.error, health.failingSince ?? health.checkedAt ?? now)}. It keeps trying on schedule; nothing is lost.</p>;
  }
  return null;
}

export type { NodeType };

// A number field that shows what the user types while they type ("-", "1.", "1e"), not what the
// stored setting reads back as; the stored value shows again once the field is left.
function NumberInput({
  id,
  min,
  max,
  step,
  value,
  disabled,
  onChange,
}: {
  id: string;
  min?: number;
  max?: number;
  step: number | 'any';
  value: string;
  disabled?: boolean;
  onChange: (text: string) => void;
}) {
  const [typed, setTyped] = useState<string | null>(null);
  return (
    <input
      id={id}
      type="number"
      min={min}
      max={max}
      step={step}
      value={typed ?? value}
      disabled={disabled}
      onChange={(e) => {
        setTyped(e.target.value);
        onChange(e.target.value);
      }}
      onBlur={() => setTyped(null)}
    />
  );
}
