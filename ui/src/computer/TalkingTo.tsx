// "Talking to": the remote addresses an app is connected to, with their owner, country, name and
// traffic, each opening into its facts and the pipelines that watch for new places.

import { Fragment, useRef, useState } from 'react';
import { invoke } from '../bridge';
import { formatBytes, formatRate } from '../format';
import { errorText } from '../stores/errors';
import { mainViewStore } from '../stores/mainView';
import { useStore } from '../stores/store';
import { frozenOrder } from './grouping';
import { MakePipeline } from './PipelineMenu';
import { snapshotStore } from './stores';
import type { Remote } from './types';

export function remoteWho(r: Remote): string {
  return r.host || r.org || (r.scope === 'local' ? 'Local network' : 'Unknown owner');
}

export function remoteSubLine(r: Remote): string {
  return [r.host ? r.org : null, r.ip, r.country].filter((x): x is string => !!x).join(' · ');
}

export function remoteOwner(r: Remote): string | null {
  const asn = typeof r.asn === 'number' ? `AS${r.asn}` : null;
  if (r.org && asn) return `${r.org} (${asn})`;
  return r.org || asn;
}

export function remoteCountry(r: Remote): string | null {
  if (r.countryName && r.country) return `${r.countryName} (${r.country})`;
  return r.countryName || r.country || null;
}

export function remoteConnections(r: Remote): string {
  return r.open ? `${r.connections} open` : 'closed';
}

export function moreAddresses(n: number): string {
  return `…and ${n} more address${n === 1 ? '' : 'es'}.`;
}

const rate = (v: number) => (v >= 1 ? formatRate(v) : '—');

interface ExplainMessage {
  role: string;
  content: string;
}
interface Explanation {
  who: string;
  why: string;
  verdict: string;
  note: string | null;
  model: string;
}
type ExplainState =
  | { step: 'idle' }
  | { step: 'preparing' }
  | { step: 'preview'; id: string; messages: ExplainMessage[] }
  | { step: 'sending' }
  | { step: 'done'; answer: Explanation }
  | { step: 'error'; text: string };

function readMessages(v: unknown): { id: string; messages: ExplainMessage[] } {
  const o = (v ?? {}) as { id?: unknown; messages?: unknown };
  const list = Array.isArray(o.messages) ? o.messages : [];
  return {
    id: typeof o.id === 'string' ? o.id : '',
    messages: list.map((m) => {
      const x = (m ?? {}) as { role?: unknown; content?: unknown };
      return { role: String(x.role ?? ''), content: String(x.content ?? '') };
    }),
  };
}

function readExplanation(v: unknown): Explanation {
  const o = (v ?? {}) as Record<string, unknown>;
  const text = (k: string) => (typeof o[k] === 'string' ? (o[k] as string) : '');
  return { who: text('who'), why: text('why'), verdict: text('verdict'), note: typeof o.note === 'string' ? o.note : null, model: text('model') };
}

// Explain this connection: the user sees exactly what the local model will be told before it
// is sent; a fresh block per address.
function ExplainBlock(props: { appId: string; ip: string }) {
  const [state, setState] = useState<ExplainState>({ step: 'idle' });
  const prepare = async () => {
    setState({ step: 'preparing' });
    try {
      const p = readMessages(await invoke('connections_explain_prepare', { appId: props.appId, ip: props.ip }));
      setState({ step: 'preview', ...p });
    } catch (e) {
      setState({ step: 'error', text: errorText(e) });
    }
  };
  const send = async (id: string) => {
    setState({ step: 'sending' });
    try {
      setState({ step: 'done', answer: readExplanation(await invoke('connections_explain_send', { id })) });
    } catch (e) {
      setState({ step: 'error', text: errorText(e) });
    }
  };
  switch (state.step) {
    case 'idle':
      return (
        <div className="explain">
          <button type="button" onClick={() => void prepare()}>
            Explain this connection
          </button>
        </div>
      );
    case 'preparing':
      return <p className="explain muted">Preparing…</p>;
    case 'preview':
      return (
        <div className="explain">
          <p className="muted">The local AI (Ollama, on this computer) will get exactly this. Nothing is sent over the internet.</p>
          {state.messages.map((m, i) => (
            <div key={i} className="explain-message">
              <div className="muted small">{m.role}</div>
              <pre>{m.content}</pre>
            </div>
          ))}
          <div className="helper-actions">
            <button type="button" onClick={() => void send(state.id)}>
              Send to local AI
            </button>
            <button
              type="button"
              onClick={() => {
                void invoke('connections_explain_discard', { id: state.id }).catch(() => {});
                setState({ step: 'idle' });
              }}
            >
              Cancel
            </button>
          </div>
        </div>
      );
    case 'sending':
      return <p className="explain muted">Asking the local AI…</p>;
    case 'done': {
      const a = state.answer;
      return (
        <div className="explain explain-answer">
          <p>
            <span className={`badge-verdict${a.verdict === 'unusual' ? ' warn' : ''}`}>{a.verdict.toUpperCase()}</span> {a.who}
          </p>
          <p>{a.why}</p>
          {a.note !== null && <p>{a.note}</p>}
          <p className="muted small">Written by {a.model}. AI answers can be wrong, and an address alone rarely proves who is behind it.</p>
          <button type="button" onClick={() => void prepare()}>
            Ask again
          </button>
        </div>
      );
    }
    case 'error':
      return (
        <div className="explain">
          <p className="warn-text">{state.text}</p>
          <button type="button" onClick={() => void prepare()}>
            Try again
          </button>
        </div>
      );
  }
}

function RemoteFacts(props: { r: Remote; tcpOnly: boolean; app: string | null; appId: string }) {
  const { r } = props;
  const facts: [string, string, boolean?][] = [['Address', r.ip, true]];
  if (r.scope === 'local') facts.push(['Network', 'This network (not the internet)']);
  if (r.host) facts.push(['Name', r.host, true]);
  const owner = remoteOwner(r);
  if (owner) facts.push(['Owner', owner]);
  const country = remoteCountry(r);
  if (country) facts.push(['Country', country]);
  facts.push(['Ports', r.endpoints.join(', ')]);
  facts.push(['Connections', remoteConnections(r)]);
  if (!props.tcpOnly) {
    facts.push(['Received', formatBytes(r.bytesIn)]);
    facts.push(['Sent', formatBytes(r.bytesOut)]);
  }
  if (r.processes.length > 0) facts.push(['From', r.processes.join(', ')]);
  return (
    <div className="remote-facts">
      <dl className="summary">
        {facts.map(([k, v, mono]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd className={mono ? 'mono' : undefined}>{v}</dd>
          </div>
        ))}
      </dl>
      <ExplainBlock key={r.ip} appId={props.appId} ip={r.ip} />
      {r.scope === 'internet' && props.app !== null && <MakePipeline subject={{ kind: 'connection', app: props.app, country: r.country ?? null, owner: r.org ?? null }} />}
    </div>
  );
}

function ReverseDnsSwitch(props: { on: boolean }) {
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  return (
    <div className="reverse-dns">
      <label>
        <input
          type="checkbox"
          checked={props.on}
          disabled={saving}
          onChange={(e) => {
            setSaving(true);
            setError(null);
            invoke('connections_set_reverse_dns', { enabled: e.target.checked })
              .catch((err: unknown) => setError(errorText(err)))
              .finally(() => setSaving(false));
          }}
        />{' '}
        Look up server names
      </label>
      <p className="muted">Asks your DNS server for each address's name (reverse DNS), which tells it which addresses this computer talks to.</p>
      {error && <p className="warn-text">{error}</p>}
    </div>
  );
}

// The section for one app; `name` is none for the program's own app.
export function TalkingTo(props: { appId: string; name: string | null }) {
  const state = useStore(snapshotStore, (s) => s.snapshot?.connections?.[props.appId] ?? null);
  const frozen = useStore(mainViewStore, (v) => v.frozen);
  const stored = useRef<string[] | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const ok = state?.state === 'ok' ? state : null;
  const remotes = (ok?.remotes ?? []).map((r) => ({ ...r, id: r.ip }));
  const { rows, stored: next } = frozenOrder(stored.current, remotes, frozen, true);
  stored.current = next;
  const columns = ok?.tcpOnly ? 1 : 4;
  return (
    <section className="talking-to">
      <h4>
        Talking to
        {remotes.length > 0 && (
          <label className="toggle" title="Keep the current order so rows don't move while you click them. Values keep updating.">
            <input type="checkbox" checked={frozen} onChange={(e) => mainViewStore.setFrozen(e.target.checked)} /> Freeze order
          </label>
        )}
      </h4>
      {state === null ? (
        <p className="muted">Looking at connections…</p>
      ) : state.state === 'unsupported' ? (
        <p className="muted">{state.reason}.</p>
      ) : (
        <>
          {state.tcpOnly && (
            <p className="muted">
              TCP connections only, without how much each one moved. The{' '}
              <button type="button" className="link" onClick={() => mainViewStore.select('res:internet')}>
                Talvick helper
              </button>{' '}
              adds the amounts and UDP (video calls, games, some browsers).
            </p>
          )}
          {rows.length === 0 ? (
            <p className="muted">No connections to other computers right now.</p>
          ) : (
            <table className="proc-table remotes">
              <thead>
                <tr>
                  <th>Who</th>
                  {!state.tcpOnly && (
                    <>
                      <th>↓</th>
                      <th>↑</th>
                      <th title="Received + sent since the connection opened">Total</th>
                    </>
                  )}
                </tr>
              </thead>
              <tbody>
                {rows.map((r) => (
                  <Fragment key={r.ip}>
                    <tr className={`clickable${r.open ? '' : ' closed'}`} data-ip={r.ip} onClick={() => setOpen(open === r.ip ? null : r.ip)}>
                      <td>
                        <div>{remoteWho(r)}</div>
                        <div className="muted small">{remoteSubLine(r)}</div>
                      </td>
                      {!state.tcpOnly && (
                        <>
                          <td>{rate(r.rxBps)}</td>
                          <td>{rate(r.txBps)}</td>
                          <td>{formatBytes(r.bytesIn + r.bytesOut)}</td>
                        </>
                      )}
                    </tr>
                    {open === r.ip && (
                      <tr className="remote-details">
                        <td colSpan={columns}>
                          <RemoteFacts r={r} tcpOnly={state.tcpOnly} app={props.name} appId={props.appId} />
                        </td>
                      </tr>
                    )}
                  </Fragment>
                ))}
              </tbody>
            </table>
          )}
          {state.more > 0 && <p className="muted">{moreAddresses(state.more)}</p>}
          {state.reverseDnsSupported && <ReverseDnsSwitch on={state.reverseDns} />}
          <p className="muted">Addresses stay on this computer. They aren't saved in history or given to AI models unless you ask for an explanation and approve what's sent.</p>
          {state.geo ? (
            <p className="muted">
              Country and owner:{' '}
              <button type="button" className="link" onClick={() => void invoke('connections_open_attribution').catch(() => {})}>
                IP Geolocation by DB-IP
              </button>{' '}
              (CC BY 4.0), looked up on this computer.
            </p>
          ) : (
            <p className="muted">Country and owner data isn't included in this build.</p>
          )}
        </>
      )}
    </section>
  );
}
