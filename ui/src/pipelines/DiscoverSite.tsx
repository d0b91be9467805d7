// The step picker's site discovery: the user names a web site, Talvick reads its public files
// (robots.txt first) and proposes steps for its feeds, its page and its API operations; the local
// AI explains what it found. Ticked proposals become steps in one edit.

import { useEffect, useMemo, useRef, useState } from 'react';
import { Icon } from '../icons/Icon';
import { typeOf, type PipelineItem, type Position, type SiteDiscovery, type StepProposal } from '../model';
import { errorText, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { CredentialForm } from './WebCredentials';

const SHOWN_OPERATIONS = 12;
const WEB_REQUEST = 'web.http.request';

const outcomeLabels: Record<string, string> = {
  found: 'Found',
  missing: 'Not there',
  robots: 'Skipped (robots.txt)',
  blocked: 'Not reached',
  failed: 'Couldn’t read',
  notChecked: 'Not checked',
};

const isRequest = (p: StepProposal) => p.typeId === WEB_REQUEST;

function proposalIcon(p: StepProposal): string {
  if (p.typeId === 'web.feed.new_item') return 'feed';
  if (p.typeId === 'web.page.changed') return 'eye';
  return 'globe';
}

function proposalTags(p: StepProposal, recommended: boolean): string[] {
  const tags: string[] = [];
  if (recommended) tags.push('suggested');
  if (isRequest(p)) tags.push(p.read ? 'reads' : 'changes things, asks first');
  if (p.credential) tags.push(p.credential.name ? `needs a key (${p.credential.name})` : 'needs a key');
  if (p.unsupportedAuth) tags.push('needs a sign-in Talvick can’t do');
  if (p.deprecated) tags.push('deprecated');
  return tags;
}

function specLine(s: SiteDiscovery['specs'][number]): { text: string; warning: boolean } {
  const title = s.spec.title.trim() || 'untitled';
  const named = [title, s.spec.apiVersion].filter((x) => x && x.trim() !== '').join(' ');
  let text = `API: ${named} · ${s.spec.operations.length} operations`;
  if (s.spec.more) text += ' (more not read)';
  if (s.otherHost) text += ` · its address is on another host (${s.spec.servers[0] ?? ''})`;
  return { text, warning: s.otherHost };
}

function ProposalRow({
  p,
  ticked,
  usable,
  recommended,
  onToggle,
}: {
  p: StepProposal;
  ticked: boolean;
  usable: boolean;
  recommended: boolean;
  onToggle: () => void;
}) {
  const tags = proposalTags(p, recommended);
  return (
    <label className="proposal-row" data-proposal={p.id}>
      <input type="checkbox" checked={ticked} disabled={!usable} onChange={onToggle} />
      <Icon name={proposalIcon(p)} />
      <span className="entry-name">{p.label}</span>
      <span className="entry-about">
        {p.detail}
        {tags.length > 0 ? ` · ${tags.join(' · ')}` : ''}
      </span>
    </label>
  );
}

export function DiscoverSite({
  w,
  store,
  at,
  first,
  onBack,
}: {
  w: PipelineItem;
  store: PipelinesViewStore;
  at: Position;
  first?: string;
  onBack: () => void;
}) {
  const credentials = useStore(store, (s) => s.webCredentials);
  const registry = useStore(store, (s) => s.registry);
  // A proposal becomes a step only when this version has its step type and can sign in for it.
  const usable = (p: StepProposal) => !p.unsupportedAuth && typeOf(registry, p.typeId) !== undefined;
  const [url, setUrl] = useState(first ?? '');
  const [report, setReport] = useState<SiteDiscovery | null>(null);
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [stage, setStage] = useState<'idle' | 'looking' | 'explaining'>('idle');
  const [error, setError] = useState<string | null>(null);
  const [explainError, setExplainError] = useState<string | null>(null);
  const [filter, setFilter] = useState('');
  const [showAll, setShowAll] = useState(false);
  const [keyFor, setKeyFor] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  // Each look has its number, so that a slow answer of an earlier look is dropped.
  const looks = useRef(0);

  const look = async (address: string) => {
    const n = ++looks.current;
    setReport(null);
    setTicked(new Set());
    setError(null);
    setExplainError(null);
    setFilter('');
    setShowAll(false);
    setKeyFor(null);
    setStage('looking');
    let found: SiteDiscovery;
    try {
      found = await store.discoverSite(address.trim());
    } catch (e) {
      if (n !== looks.current) return;
      setError(errorText(e));
      setStage('idle');
      return;
    }
    if (n !== looks.current) return;
    setReport(found);
    setTicked(new Set(found.proposals.filter((p) => !isRequest(p) && usable(p)).map((p) => p.id)));
    setStage('explaining');
    try {
      const explained = await store.explainDiscovery();
      if (n !== looks.current) return;
      setReport(explained);
      const fit = new Set(explained.proposals.filter(usable).map((p) => p.id));
      setTicked((t) => new Set([...t, ...explained.recommended.filter((id) => fit.has(id))]));
    } catch (e) {
      if (n !== looks.current) return;
      setExplainError(errorText(e));
    }
    setStage('idle');
  };

  useEffect(() => {
    input.current?.focus();
    if (first && first.trim() !== '') void look(first);
    // Only the address the picker was opened with is looked at by itself.
  }, []);

  const recommended = useMemo(() => new Set(report?.recommended ?? []), [report]);
  const others = report?.proposals.filter((p) => !isRequest(p)) ?? [];
  const operations = report?.proposals.filter(isRequest) ?? [];
  const needle = filter.trim().toLowerCase();
  const filtered = needle
    ? operations.filter((p) => p.label.toLowerCase().includes(needle) || p.detail.toLowerCase().includes(needle))
    : operations;
  const listed = needle || showAll ? filtered : filtered.slice(0, SHOWN_OPERATIONS);
  const chosen = report?.proposals.filter((p) => ticked.has(p.id) && usable(p)) ?? [];
  const keyless = [
    ...new Map(
      chosen
        .filter((p) => p.credential && !credentials.some((c) => c.origin === p.credential?.origin))
        .map((p) => [p.credential?.origin ?? '', p.credential] as const),
    ).values(),
  ].filter((c): c is NonNullable<StepProposal['credential']> => c !== null && c !== undefined);
  const toggle = (id: string) =>
    setTicked((t) => {
      const next = new Set(t);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  const busy = stage !== 'idle';
  const canLook = !busy && url.trim() !== '';
  const add = () => {
    store.addSteps(
      w.id,
      chosen.map((p) => ({ typeId: p.typeId, config: p.config as never, credential: p.credential })),
      at,
    );
  };
  const presetFor = keyless.find((c) => c.origin === keyFor);
  const nothingUsable = report !== null && report.feeds.length === 0 && report.specs.length === 0 && report.mcp.length === 0;

  return (
    <div className="discover-site">
      <h3>What does a site offer?</h3>
      <p className="muted">
        Talvick reads the site’s public files (robots.txt first, then API descriptions, feeds and developer pages), at most 20
        requests, and only what robots.txt allows. No sign-ins.
      </p>
      <div className="discover-look">
        <input
          ref={input}
          type="url"
          aria-label="Website"
          placeholder="weather.example.org"
          spellCheck={false}
          value={url}
          onChange={(e) => setUrl(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && canLook) {
              e.preventDefault();
              void look(url);
            }
          }}
        />{' '}
        <button type="button" disabled={!canLook} onClick={() => void look(url)}>
          {stage === 'looking' ? 'Looking…' : 'Look'}
        </button>
      </div>
      {error && <p className="error-line">{error}</p>}
      {report && (
        <div className="discover-report">
          <p>
            <strong>{report.title || report.site}</strong> · robots.txt: {report.robots}
          </p>
          {stage === 'explaining' && <p className="muted">Asking the local AI to explain…</p>}
          {explainError && <p className="muted">No plain-words summary: {explainError}</p>}
          {report.summary && <p className="discover-summary">{report.summary}</p>}
          {nothingUsable && (
            <p className="muted">Talvick found no feed or API description it can use here. You can still watch the page for changes.</p>
          )}
          {report.specs.map((s) => {
            const line = specLine(s);
            return (
              <p key={s.url} className={line.warning ? 'warning-line' : undefined}>
                {line.text}
              </p>
            );
          })}
          {report.mcp.length > 0 && (
            <p>
              MCP servers listed: {report.mcp.map((m) => m.title).join(', ')}. Talvick can connect to MCP servers in a later phase
              (P9).
            </p>
          )}
          {report.docs.length > 0 && <p>Developer pages: {report.docs.map((d) => d.title || d.url).join(', ')}</p>}
          <div className="discover-proposals">
            {others.map((p) => (
              <ProposalRow key={p.id} p={p} ticked={ticked.has(p.id)} usable={usable(p)} recommended={recommended.has(p.id)} onToggle={() => toggle(p.id)} />
            ))}
            {operations.length > SHOWN_OPERATIONS && (
              <input
                type="search"
                className="picker-search"
                placeholder={`Filter ${operations.length} operations…`}
                value={filter}
                onChange={(e) => setFilter(e.target.value)}
              />
            )}
            {listed.map((p) => (
              <ProposalRow key={p.id} p={p} ticked={ticked.has(p.id)} usable={usable(p)} recommended={recommended.has(p.id)} onToggle={() => toggle(p.id)} />
            ))}
            {!needle && !showAll && filtered.length > SHOWN_OPERATIONS && (
              <button type="button" onClick={() => setShowAll(true)}>
                Show all {filtered.length}
              </button>
            )}
          </div>
          {keyless.map((c) => (
            <p key={c.origin} className="discover-key">
              Some of these need a key for {c.origin}.{' '}
              <button type="button" onClick={() => setKeyFor(c.origin)}>
                Add a web credential
              </button>
            </p>
          ))}
          {presetFor && (
            <CredentialForm
              store={store}
              editing={null}
              preset={{ url: presetFor.origin, kind: presetFor.kind || 'bearer', name: presetFor.name, label: report.title }}
              onDone={() => setKeyFor(null)}
            />
          )}
          <details className="discover-checks">
            <summary>
              What Talvick looked at ({report.requests} requests{report.stoppedEarly ? ', stopped at the limit' : ''})
            </summary>
            {report.checks.map((c, i) => (
              <div key={i} className={c.outcome === 'found' ? 'discover-check' : 'discover-check muted'}>
                {outcomeLabels[c.outcome] ?? c.outcome} {c.url}
                {c.note ? ` · ${c.note}` : ''}
              </div>
            ))}
          </details>
          <p className="muted">Check that the site’s terms allow automated use before switching a pipeline on.</p>
        </div>
      )}
      <div className="form-actions">
        <button type="button" onClick={onBack}>
          Back
        </button>{' '}
        {report && (
          <button type="button" disabled={chosen.length === 0} onClick={add}>
            Add {chosen.length} {chosen.length === 1 ? 'node' : 'nodes'}
          </button>
        )}
      </div>
    </div>
  );
}
