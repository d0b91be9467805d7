// The pop-up through which steps are added: it browses the catalog by category and section,
// searches it, offers existing steps that can feed a port, and puts the chosen step on the canvas
// wired and, where one fits, bound to an account; afterwards it suggests what could come next.

import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Icon } from '../icons/Icon';
import {
  accountChoices,
  accountLabel,
  acceptsFrom,
  addFollower,
  addNode,
  addSource,
  autoWire,
  canFeed,
  connect,
  displayName,
  followSuggestions,
  mcpToolTypes,
  nearestSources,
  nodeById,
  outputLabel,
  ownClientMissing,
  paletteGroup,
  paletteGroupsOf,
  paletteSection,
  paletteSections,
  providerName as providerLabel,
  providerOf,
  providerTypeOf,
  searchTypes,
  settingsOf,
  stepSummary,
  suggestedNext,
  typeOf,
  wordsIn,
} from '../model';
import type { JsonObject, NodeType, PipelineItem, Position, WorkflowNode } from '../model';
import { pipelinesStore, type PickerState, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { ClientTag } from '../widgets/GmailClientNotes';
import { DiscoverSite } from './DiscoverSite';
import { TemplateGroups } from './TemplateGroups';

const FLAT_UP_TO = 10;

type Path = [] | [string] | [string, string];

// The browsing path of the "On this computer now" folder (no category has this id).
const NOW = '@now';
// The browsing path of the "Templates" folder.
const TEMPLATES = '@templates';

const nodesWord = (n: number) => `${n} ${n === 1 ? 'node' : 'nodes'}`;

function Entry({
  type,
  name,
  active,
  onPick,
  onHover,
  clientTag,
}: {
  type: NodeType;
  name: string;
  active: boolean;
  onPick: () => void;
  onHover: () => void;
  clientTag: boolean;
}) {
  const ref = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (active) ref.current?.scrollIntoView?.({ block: 'nearest' });
  }, [active]);
  return (
    <button
      ref={ref}
      type="button"
      className={active ? 'picker-entry active' : 'picker-entry'}
      data-type={type.typeId}
      onClick={onPick}
      onMouseEnter={onHover}
    >
      <Icon name={type.icon} />
      <span className="entry-name">
        {name}
        {clientTag && <ClientTag />}
      </span>
      <span className="entry-about">{type.description}</span>
    </button>
  );
}

// Types split under headings by palette section when they span at least two.
function headed(types: NodeType[], draw: (t: NodeType) => ReactNode): ReactNode {
  const ids = new Set(types.map((t) => paletteSection(t)));
  if (ids.size < 2) return types.map(draw);
  return paletteSections
    .filter((s) => ids.has(s.id))
    .map((s) => (
      <div key={s.id} className="picker-group">
        <h4>{s.label}</h4>
        {types.filter((t) => paletteSection(t) === s.id).map(draw)}
      </div>
    ));
}

export function StepPicker({ w, store = pipelinesStore }: { w: PipelineItem; store?: PipelinesViewStore }) {
  const picker = useStore(store, (s) => s.picker);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') store.setPicker(null);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [store]);
  if (!picker) return null;
  if (picker.stage === 'pick') return <PickStage key={JSON.stringify(picker)} w={w} store={store} picker={picker} />;
  if (picker.stage === 'next') return <NextStage w={w} store={store} nodeId={picker.nodeId} />;
  return <LinkStage w={w} store={store} nodeId={picker.nodeId} at={picker.at} />;
}

// Adds a type as step 14 of the picker's flow describes, and moves the picker on.
function placeType(
  store: PipelinesViewStore,
  w: PipelineItem,
  type: NodeType,
  where: { from?: { node: WorkflowNode; type: NodeType; port: string | null }; to?: { node: WorkflowNode; port: string }; at?: Position },
  settings?: JsonObject,
) {
  const s = store.get();
  let created: string | null = null;
  let unchosen: string | null = null;
  store.edit(w.id, (wf) => {
    let added: { workflow: typeof wf; node: WorkflowNode } | null;
    if (where.to) added = addSource(wf, s.registry, where.to.node, where.to.port, type, where.at);
    else if (where.from) added = addFollower(wf, where.from.node, where.from.type, type, where.from.port, where.at);
    else added = addNode(wf, type, where.at ?? { x: 0, y: 0 });
    if (!added) return wf;
    const made = added.node;
    if (settings) {
      added = { node: made, workflow: { ...added.workflow, nodes: added.workflow.nodes.map((n) => (n.id === made.id ? { ...n, config: { ...n.config, ...settings } } : n)) } };
      added.node = nodeById(added.workflow, made.id) ?? made;
    }
    created = added.node.id;
    const wired = autoWire(added.workflow, s.registry, added.node, s.accounts);
    unchosen = wired.unchosen;
    return wired.workflow;
  });
  if (created === null) return;
  const made: string = created;
  const left: string | null = unchosen;
  if (where.to) {
    store.setPicker(null);
    store.selectNode(left ?? made);
  } else if (left !== null) {
    store.setPicker(null);
    store.selectNode(left);
  } else if (suggestedNext(s.registry, type).length > 0) {
    store.setPicker({ stage: 'next', nodeId: made });
  } else {
    store.setPicker(null);
    store.selectNode(made);
  }
}

function PickStage({
  w,
  store,
  picker,
}: {
  w: PipelineItem;
  store: PipelinesViewStore;
  picker: Extract<PickerState, { stage: 'pick' }>;
}) {
  const registry = useStore(store, (s) => s.registry);
  const servers = useStore(store, (s) => s.mcpServers);
  const providers = useStore(store, (s) => s.providers);
  const end = picker.from ?? picker.to;
  const endNode = end ? nodeById(w, end.nodeId) : undefined;
  const endType = endNode ? typeOf(registry, endNode.typeId) : undefined;
  const fromPort = picker.from && endType ? endType.outputs.find((p) => p.id === picker.from?.port) : undefined;
  const toPort = picker.to && endType ? endType.inputs.find((p) => p.id === picker.to?.port) : undefined;
  const wired = end !== undefined;
  const broken = wired && (!endNode || !endType || (!fromPort && !toPort));

  const all = useMemo(() => [...searchTypes(registry, ''), ...mcpToolTypes(registry, servers)], [registry, servers]);
  const fits = useMemo(() => {
    if (fromPort && endType) return all.filter((t) => acceptsFrom(t, fromPort.dataType, endType.typeId, registry));
    if (toPort && endType) return all.filter((t) => canFeed(registry, t, endType, toPort));
    return all;
  }, [all, fromPort, toPort, endType, registry]);
  const categories = registry?.categories ?? [];
  const sectionOf = (t: NodeType) => paletteGroup(t)?.id ?? null;

  const start = useMemo((): Path => {
    if (!wired) return [];
    const cats = categories.filter((c) => fits.some((t) => t.category === c.id));
    if (cats.length !== 1 || !cats[0]) return [];
    const cat = cats[0].id;
    const inCat = fits.filter((t) => t.category === cat);
    const secs = new Set(inCat.map(sectionOf).filter((x): x is string => x !== null));
    const outside = inCat.some((t) => sectionOf(t) === null);
    const only = [...secs][0];
    return secs.size === 1 && !outside && only ? [cat, only] : [cat];
  }, [wired, categories, fits]);
  const [path, setPath] = useState<Path>(start);
  // A folder opens at its top, wherever the list above it was scrolled.
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (box.current) box.current.scrollTop = 0;
  }, [path]);
  const [discovering, setDiscovering] = useState(picker.discover !== undefined);
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);

  if (broken || !registry) return null;

  const here = picker.at;
  if (discovering) {
    const back = () => {
      if (picker.discover !== undefined) store.setPicker({ stage: 'pick', at: here });
      else setDiscovering(false);
    };
    return (
      <div className="picker picker-wide" role="dialog" aria-label="Discover a site">
        <DiscoverSite w={w} store={store} at={here} first={picker.discover} onBack={back} />
      </div>
    );
  }
  const pick = (t: NodeType) => {
    if (picker.to && endNode) placeType(store, w, t, { to: { node: endNode, port: picker.to.port }, at: picker.dropped ? here : undefined });
    else if (picker.from && endNode && endType)
      placeType(store, w, t, { from: { node: endNode, type: endType, port: picker.from.port }, at: picker.dropped ? here : undefined });
    else placeType(store, w, t, { at: here });
  };
  const clientTag = (t: NodeType) => ownClientMissing(t, providers);

  let title = 'Pick a node';
  if (picker.from && endType && fromPort) {
    title = `Next step after ${endType.name}${endType.outputs.length > 1 ? ` → ${outputLabel(endType, fromPort, settingsOf(endNode))}` : ''}`;
  } else if (picker.to && endType && toPort) {
    const plain = endType.inputs.filter((p) => p.id !== 'via');
    title = `What feeds ${endType.name}${plain.length > 1 ? ` → ${toPort.label}` : ''}`;
  }

  const searching = wordsIn(query).length > 0;
  const results = searching ? searchTypes({ ...registry, types: fits }, query) : [];
  const flat = wired && fits.length <= FLAT_UP_TO;
  const canPlan = !wired && wordsIn(query).length >= 2;
  const goBack = () => setPath((p) => (p.length > start.length ? (p.slice(0, -1) as Path) : p));

  let body: ReactNode;
  if (searching || flat) {
    const list = searching ? results : fits;
    if (list.length === 0) {
      body = (
        <p className="muted">
          {wired && fits.length === 0
            ? picker.from
              ? `Nothing here can take ${endType?.name}’s output yet.`
              : `Nothing here can feed ${endType?.name} yet.`
            : canPlan
              ? 'No node matches. Press Enter to plan it with the local AI.'
              : 'No node matches. Describe what you want in a few words to plan it with the local AI.'}
        </p>
      );
    } else {
      body = list.map((t, i) => (
        <Entry
          key={t.typeId}
          type={t}
          name={displayName(registry, t)}
          active={i === active}
          onPick={() => pick(t)}
          onHover={() => setActive(i)}
          clientTag={clientTag(t)}
        />
      ));
    }
  } else if (path[0] === TEMPLATES) {
    // A template fills the pipeline being edited while it is empty, else it becomes a new one.
    body = <TemplateGroups store={store} onPick={(id) => void store.useTemplate(id, w.nodes.length === 0 ? w.id : null)} />;
  } else if (path[0] === NOW) {
    body = <RunningNow store={store} onPick={(type, settings) => placeType(store, w, type, { at: here }, settings)} />;
  } else if (path.length === 0) {
    const folders = categories.filter((c) => {
      const n = fits.filter((t) => t.category === c.id).length;
      return c.id !== 'canvas' && !(wired && n === 0);
    });
    const templates = wired ? null : (
      <button key={TEMPLATES} type="button" className="picker-folder" data-category={TEMPLATES} onClick={() => setPath([TEMPLATES])}>
        <Icon name="folder" />
        <span className="entry-name">Templates</span>
        <span className="entry-about">Ready-made pipelines: pick one, choose your accounts, done</span>
      </button>
    );
    const now = wired ? null : (
      <button key={NOW} type="button" className="picker-folder" data-category={NOW} onClick={() => setPath([NOW])}>
        <Icon name="cpu" />
        <span className="entry-name">On this computer now</span>
        <span className="entry-about">The apps running now: when one quits, opens or gets busy</span>
      </button>
    );
    body = [templates, now, ...folders.map((c) => {
      const inCat = fits.filter((t) => t.category === c.id);
      const secs = paletteGroupsOf(c.id).filter((g) => g.id !== 'account' && inCat.some((t) => sectionOf(t) === g.id));
      const line = c.coming
        ? c.note
          ? 'Not available yet'
          : `Arrives in ${c.coming}`
        : secs.length > 0
          ? secs.map((g) => g.label).join(', ')
          : inCat.length > 0
            ? nodesWord(inCat.length)
            : 'Nothing here yet';
      const catTypes = registry.types.filter((t) => t.category === c.id);
      const icon = catTypes.find((t) => t.kind === 'provider')?.icon ?? catTypes[0]?.icon ?? 'plus';
      return (
        <button key={c.id} type="button" className="picker-folder" data-category={c.id} onClick={() => setPath([c.id])}>
          <Icon name={icon} />
          <span className="entry-name">{c.label}</span>
          <span className="entry-about">{line}</span>
        </button>
      );
    })];
  } else {
    const cat = categories.find((c) => c.id === path[0]);
    const inCat = fits.filter((t) => t.category === path[0]);
    const discover =
      path[0] === 'websites' && !wired ? (
        <button key="discover" type="button" className="picker-folder" data-discover="" onClick={() => setDiscovering(true)}>
          <Icon name="search" />
          <span className="entry-name">Discover what a site offers…</span>
          <span className="entry-about">Enter a website; Talvick finds its feeds and API, and proposes steps.</span>
        </button>
      ) : null;
    if (path.length === 2) {
      const types = inCat.filter((t) => sectionOf(t) === path[1]);
      body = headed(types, (t) => (
        <Entry key={t.typeId} type={t} name={t.name} active={false} onPick={() => pick(t)} onHover={() => {}} clientTag={clientTag(t)} />
      ));
    } else {
      const secs = paletteGroupsOf(path[0]).filter((g) => inCat.some((t) => sectionOf(t) === g.id));
      const outside = inCat.filter((t) => sectionOf(t) === null);
      body =
        secs.length === 0 && outside.length === 0 ? (
          <>
            {discover}
            <p className="muted">{cat?.note ?? (cat?.coming ? `This category arrives in ${cat.coming}.` : 'Nothing here yet.')}</p>
          </>
        ) : (
          <>
            {discover}
            {secs.map((g) => (
              <button key={g.id} type="button" className="picker-folder" onClick={() => setPath([path[0], g.id])}>
                <Icon name={g.icon ?? 'folder'} />
                <span className="entry-name">{g.label}</span>
                <span className="entry-about">{nodesWord(inCat.filter((t) => sectionOf(t) === g.id).length)}</span>
              </button>
            ))}
            {headed(outside, (t) => (
              <Entry key={t.typeId} type={t} name={t.name} active={false} onPick={() => pick(t)} onHover={() => {}} clientTag={clientTag(t)} />
            ))}
          </>
        );
    }
  }

  const browsing =
    path.length === 0
      ? null
      : path[0] === TEMPLATES
        ? 'Templates'
        : path[0] === NOW
        ? 'On this computer now'
        : path.length === 1
        ? categories.find((c) => c.id === path[0])?.label
        : `${categories.find((c) => c.id === path[0])?.label} › ${paletteGroupsOf(path[0]).find((g) => g.id === path[1])?.label}`;

  const sources = picker.to && endNode && !searching ? nearestSources(registry, w, endNode, picker.to.port) : [];
  const suggested = picker.to && endType && !searching ? followSuggestions(registry, endType).filter((t) => fits.includes(t)) : [];

  return (
    <div className="picker" role="dialog" aria-label="Pick a node" ref={box}>
      <h3>{title}</h3>
      <input
        ref={input}
        type="search"
        className="picker-search"
        placeholder="Search, or describe what you want…"
        value={query}
        spellCheck={false}
        onChange={(e) => {
          setQuery(e.target.value);
          setActive(0);
        }}
        onKeyDown={(e) => {
          const n = results.length;
          if (e.key === 'ArrowDown' && n > 0) {
            e.preventDefault();
            setActive((a) => (a + 1) % n);
          } else if (e.key === 'ArrowUp' && n > 0) {
            e.preventDefault();
            setActive((a) => (a - 1 + n) % n);
          } else if (e.key === 'Enter') {
            const t = results[active];
            if (t) pick(t);
            else if (canPlan) void store.startPlan(w.id, query.trim());
          } else if (e.key === 'Backspace' && query === '') goBack();
        }}
      />
      {path.length > start.length && !searching && (
        <div className="picker-path">
          <button type="button" title="Back to the previous list" onClick={goBack}>
            ‹ Back
          </button>{' '}
          <span>{browsing}</span>
        </div>
      )}
      {sources.length > 0 && (
        <div className="picker-group">
          <h4>On this canvas</h4>
          {sources.map(({ node, port }) => {
            const t = typeOf(registry, node.typeId);
            const out = t?.outputs.find((p) => p.id === port);
            const accountId = w.nodeAccounts[node.id];
            const email = store.get().accounts.find((a) => a.id === accountId)?.email;
            return (
              <button
                key={`${node.id}/${port}`}
                type="button"
                className="picker-entry"
                onClick={() => {
                  if (!picker.to) return;
                  const to = picker.to;
                  store.edit(w.id, (wf) => connect(wf, registry, node.id, port, to.nodeId, to.port));
                  store.setPicker(null);
                }}
              >
                <Icon name={t?.icon ?? 'dot'} />
                <span className="entry-name">
                  {t?.name ?? node.typeId}
                  {t && out && t.outputs.length > 1 ? ` → ${outputLabel(t, out, settingsOf(node))}` : ''}
                </span>
                <span className="entry-about">{email ?? (t ? stepSummary(t, settingsOf(node)) || t.description : '')}</span>
              </button>
            );
          })}
        </div>
      )}
      {suggested.length > 0 && (
        <div className="picker-group">
          <h4>Suggested</h4>
          {suggested.map((t) => (
            <Entry key={t.typeId} type={t} name={displayName(registry, t)} active={false} onPick={() => pick(t)} onHover={() => {}} clientTag={clientTag(t)} />
          ))}
        </div>
      )}
      {(sources.length > 0 || suggested.length > 0) && <h4>Everything that fits</h4>}
      {canPlan && (
        <button type="button" className="picker-plan" onClick={() => void store.startPlan(w.id, query.trim())}>
          <strong>Plan it with the local AI</strong> “{query.trim()}” becomes a chain of steps to check and accept. Nothing is switched on.
        </button>
      )}
      <div className="picker-list">{body}</div>
    </div>
  );
}

function NextStage({ w, store, nodeId }: { w: PipelineItem; store: PipelinesViewStore; nodeId: string }) {
  const registry = useStore(store, (s) => s.registry);
  const providers = useStore(store, (s) => s.providers);
  const node = nodeById(w, nodeId);
  const type = node ? typeOf(registry, node.typeId) : undefined;
  if (!node || !type) return null;
  return (
    <div className="picker" role="dialog" aria-label="Suggested next nodes">
      <h3>{type.name} added. What next?</h3>
      <div className="picker-list">
        {suggestedNext(registry, type).map((t) => (
          <Entry
            key={t.typeId}
            type={t}
            name={displayName(registry, t)}
            active={false}
            onHover={() => {}}
            clientTag={ownClientMissing(t, providers)}
            onPick={() => placeType(store, w, t, { from: { node, type, port: null } })}
          />
        ))}
      </div>
      <button
        type="button"
        onClick={() => {
          store.setPicker(null);
          store.selectNode(nodeId);
        }}
      >
        Done, edit settings
      </button>
    </div>
  );
}

function accountText(a: { displayName: string; email: string } | undefined | null): string {
  if (!a) return 'no account chosen yet';
  return accountLabel(a);
}

// What a step that sends through a service or account (its "via" input) is linked through: a
// service or account already on the canvas, a connected account, or a new one.
function LinkStage({ w, store, nodeId, at }: { w: PipelineItem; store: PipelinesViewStore; nodeId: string; at?: Position }) {
  const registry = useStore(store, (s) => s.registry);
  const accounts = useStore(store, (s) => s.accounts);
  const node = nodeById(w, nodeId);
  const type = node ? typeOf(registry, node.typeId) : undefined;
  const found = node ? accountChoices(w, registry, node, accounts) : null;
  if (!node || !type) return null;
  const close = () => store.setPicker(null);
  const linkedNow = (id: string) => w.edges.some((e) => e.toNode === nodeId && e.toPort === 'via' && e.fromNode === id);
  const accountOf = (step: WorkflowNode | undefined) => (step?.accountRef ? accounts.find((a) => a.id === step.accountRef) : undefined);
  const provider = providerOf(type);
  const providerType = providerTypeOf(registry, provider);
  const hasProviderNode = w.nodes.some((n) => n.typeId === providerType?.typeId);
  const { serviceType, accountType, choices } = found ?? { serviceType: undefined, accountType: undefined, choices: [] };
  const extraNodes = [
    serviceType && accountType ? `the ${accountType.name} node` : null,
    !hasProviderNode && providerType ? `the ${providerLabel(provider)} node` : null,
  ].filter((x): x is string => x !== null);
  const extra = extraNodes.join(' and ');
  const name = (serviceType ?? accountType)?.name ?? 'account';
  const servicesHere = choices.some((c) => c.kind === 'service');
  return (
    <div className="picker link-stage" role="dialog" aria-label={`What ${type.name} sends through`}>
      <h3>“{type.name}” sends through…</h3>
      <div className="picker-list">
        {choices.map((c, i) => {
          let title: string;
          let about: string;
          if (c.kind === 'service') {
            title = `${typeOf(registry, c.node.typeId)?.name ?? name}${linkedNow(c.node.id) ? ' (linked now)' : ''}`;
            const acc = accountOf(c.account);
            about = `On this canvas: ${c.account ? accountText(acc) : 'no account linked yet'}`;
          } else if (c.kind === 'account') {
            title = `${serviceType ? `Add ${serviceType.name}` : (accountType?.name ?? name)}${linkedNow(c.node.id) ? ' (linked now)' : ''}`;
            about = `${serviceType ? 'Under the account on this canvas' : 'On this canvas'}: ${accountText(accountOf(c.node))}`;
          } else if (c.kind === 'signedIn') {
            title = `Add ${name}`;
            about = `As ${accountText(c.account)}${extra ? `, with ${extra}` : ''}`;
          } else {
            const others = choices.length > 1;
            title = `${servicesHere ? `Add another ${name}` : `Add ${name}`}${serviceType && others ? ' with a new account' : ''}`;
            about = `${extra ? `With ${extra}. ` : ''}Choose or sign in to the account next.`;
          }
          return (
            <button key={i} type="button" className="picker-entry" onClick={() => store.linkVia(w.id, nodeId, c, at)}>
              <span className="entry-name">{title}</span>
              <span className="entry-about">{about}</span>
            </button>
          );
        })}
      </div>
      <button type="button" onClick={close}>
        Cancel
      </button>
    </div>
  );
}

const WATCHES: { kind: string; label: string; about: (app: string) => string }[] = [
  { kind: 'appQuit', label: 'Quits', about: (app) => `When ${app} quits` },
  { kind: 'appOpened', label: 'Opens', about: (app) => `When ${app} opens` },
  { kind: 'app', label: 'Is busy', about: (app) => `When ${app} is busy` },
];

// The apps running now, each with the triggers that watch it.
function RunningNow({ store, onPick }: { store: PipelinesViewStore; onPick: (type: NodeType, settings: JsonObject) => void }) {
  const registry = useStore(store, (s) => s.registry);
  const [apps, setApps] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void store.runningApps().then((list) => {
      if (live) setApps(list.filter((a): a is string => typeof a === 'string').slice(0, 25));
    });
    return () => {
      live = false;
    };
  }, [store]);
  if (apps === null) return <p className="muted">Looking at what's running…</p>;
  if (apps.length === 0) return <p className="muted">Talvick hasn't measured the computer yet. Try again in a moment.</p>;
  const watch = async (kind: string, app: string) => {
    try {
      const draft = (await store.machineTriggerDraft({ kind, app })) as { typeId: string; config: JsonObject };
      const type = typeOf(registry, draft.typeId);
      if (type) onPick(type, draft.config);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  };
  return (
    <>
      {apps.map((app) => (
        <div key={app} className="running-app">
          <span className="entry-name">{app}</span>
          {WATCHES.map((w) => (
            <button key={w.kind} type="button" aria-label={w.about(app)} onClick={() => void watch(w.kind, app)}>
              {w.label}
            </button>
          ))}
        </div>
      ))}
      {error && <p className="error-line">{error}</p>}
    </>
  );
}
