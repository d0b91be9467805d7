// The "MCP servers" section of the accounts pane: the user's MCP servers, what each would run,
// its approval, its secrets and its tools. Nothing starts until the user approves a server.
import { useState } from 'react';
import { invoke } from '../bridge';
import type { JsonValue } from '../model';
import { splitCommandLine } from '../model/settings';
import { errorText, pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';

interface Transport {
  kind: 'local' | 'remote';
  command?: string;
  args?: string[];
  url?: string;
  env?: { name: string; secret: boolean }[];
  [extra: string]: unknown;
}

interface ServerTool {
  name: string;
  hash: string;
  inputSchema?: JsonValue;
  title?: string | null;
  description?: string | null;
  readOnly?: boolean | null;
  destructive?: boolean | null;
}

interface ServerEntry {
  id: string;
  name: string;
  transport: Transport;
  trusted: boolean;
  runHash: string;
  commandLine: string;
  warnings: string[];
  connected: boolean;
  serverInfo: string | null;
  tools: ServerTool[];
  secretsSaved: string[];
  needsSignIn: boolean;
  error: string | null;
  // Set instead of the rest for a stored server whose settings can't be read: why.
  damaged?: string;
}

interface Pasted {
  name: string;
  transport: Transport;
  token: string | null;
}

function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

function pastedLine(p: Pasted): string {
  if (p.transport.kind === 'remote') return p.transport.url ?? '';
  return [p.transport.command ?? '', ...(p.transport.args ?? [])].join(' ');
}

type AddTab = 'paste' | 'program' | 'address';

function AddForm({ store, onDone }: { store: PipelinesViewStore; onDone: () => void }) {
  const [tab, setTab] = useState<AddTab>('paste');
  const tabs: [AddTab, string][] = [
    ['paste', 'Paste settings'],
    ['program', 'A program'],
    ['address', 'An address'],
  ];
  return (
    <div className="mcp-add" role="group" aria-label="Add an MCP server">
      <div className="tabs" role="tablist">
        {tabs.map(([key, label]) => (
          <button key={key} type="button" role="tab" aria-selected={tab === key} onClick={() => setTab(key)}>
            {label}
          </button>
        ))}
      </div>
      {tab === 'paste' ? <PasteForm store={store} onDone={onDone} /> : <TypedForm store={store} onDone={onDone} remote={tab === 'address'} />}
    </div>
  );
}

// A program or an address typed in: the name defaults to the program (or the address's host).
function TypedForm({ store, onDone, remote }: { store: PipelinesViewStore; onDone: () => void; remote: boolean }) {
  const [name, setName] = useState('');
  const [program, setProgram] = useState('');
  const [args, setArgs] = useState('');
  const [url, setUrl] = useState('');
  const [token, setToken] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const given = remote ? url.trim() !== '' : program.trim() !== '';
  const add = async () => {
    setBusy(true);
    setError('');
    try {
      const t = token.trim();
      const transport: Transport = remote
        ? { kind: 'remote', url: url.trim(), auth: t ? { token: { header: 'Authorization' } } : 'none' }
        : { kind: 'local', command: program.trim(), args: splitCommandLine(args), cwd: '', env: [] };
      let fallback = program.trim();
      if (remote) {
        try {
          fallback = new URL(url.trim()).host;
        } catch {
          fallback = url.trim();
        }
      }
      await invoke('pipelines_mcp_preview', { transport });
      await invoke('pipelines_mcp_add', { name: name.trim() || fallback, transport, token: remote && t ? t : null });
      await store.loadMcpServers();
      onDone();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <label htmlFor="mcp-add-name">Name</label>
      <input id="mcp-add-name" maxLength={60} value={name} onChange={(e) => setName(e.target.value)} />
      {remote ? (
        <>
          <label htmlFor="mcp-add-url">Address (https)</label>
          <input id="mcp-add-url" maxLength={2000} value={url} onChange={(e) => setUrl(e.target.value)} />
          <label htmlFor="mcp-add-token">Token or key (optional; or sign in later)</label>
          <input id="mcp-add-token" type="password" maxLength={4000} value={token} onChange={(e) => setToken(e.target.value)} />
        </>
      ) : (
        <>
          <label htmlFor="mcp-add-program">Program (such as npx, uvx or a full path)</label>
          <input id="mcp-add-program" maxLength={1000} value={program} onChange={(e) => setProgram(e.target.value)} />
          <label htmlFor="mcp-add-args">Arguments</label>
          <input id="mcp-add-args" maxLength={8000} value={args} onChange={(e) => setArgs(e.target.value)} />
        </>
      )}
      <button type="button" disabled={!given || busy} onClick={() => void add()}>
        Add
      </button>
      <button type="button" onClick={onDone}>
        Cancel
      </button>
      {error && <p className="error-line">{error}</p>}
    </>
  );
}

function PasteForm({ store, onDone }: { store: PipelinesViewStore; onDone: () => void }) {
  const [text, setText] = useState('');
  const [read, setRead] = useState<Pasted[] | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const readIt = async () => {
    setError('');
    try {
      setRead(await invoke<Pasted[]>('pipelines_mcp_parse', { text }));
    } catch (e) {
      setRead(null);
      setError(errorText(e));
    }
  };
  const add = async () => {
    if (!read) return;
    setBusy(true);
    setError('');
    try {
      for (const p of read) {
        await invoke('pipelines_mcp_preview', { transport: p.transport });
        await invoke('pipelines_mcp_add', { name: p.name, transport: p.transport, token: p.token });
      }
      await store.loadMcpServers();
      onDone();
    } catch (e) {
      setError(errorText(e));
      await store.loadMcpServers();
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <p className="muted">
        Paste the JSON block from the server’s instructions (the part with “mcpServers”). Keys and tokens in it go to the
        keyring.
      </p>
      <label htmlFor="mcp-paste">Server settings</label>
      <textarea id="mcp-paste" rows={6} maxLength={65536} value={text} onChange={(e) => setText(e.target.value)} />
      <button type="button" disabled={text.trim() === ''} onClick={() => void readIt()}>
        Read it
      </button>
      {read && (
        <>
          <ul className="mcp-read">
            {read.map((p, i) => (
              <li key={i}>
                <strong>{p.name}</strong> <code>{pastedLine(p)}</code>
              </li>
            ))}
          </ul>
          <p className="muted">
            Nothing runs yet: after adding, each server shows exactly what it runs, and starts only when you choose Run it.
          </p>
          <button type="button" disabled={busy || read.length === 0} onClick={() => void add()}>
            {read.length === 1 ? 'Add it' : `Add these ${read.length}`}
          </button>
        </>
      )}
      <button type="button" onClick={onDone}>
        Cancel
      </button>
      {error && <p className="error-line">{error}</p>}
    </>
  );
}

// A remote server that wants a sign-in: the browser sign-in, with a client ID when the server's
// sign-in server can't register Talvick by itself.
function SignInBox({ s, store, onError }: { s: ServerEntry; store: PipelinesViewStore; onError: (text: string) => void }) {
  const [clientId, setClientId] = useState('');
  const [waiting, setWaiting] = useState(false);
  const signIn = async () => {
    setWaiting(true);
    onError('');
    try {
      await invoke('pipelines_mcp_sign_in', { id: s.id, clientId: clientId.trim() || null });
      await invoke('pipelines_mcp_tools', { id: s.id });
    } catch (e) {
      onError(errorText(e));
    } finally {
      setWaiting(false);
      await store.loadMcpServers();
    }
  };
  return (
    <div className="sign-in-box">
      <p>
        This server wants you to sign in, in your browser. If it says Talvick needs a client ID, paste one from the server’s
        documentation first.
      </p>
      <label htmlFor={`mcp-client-${s.id}`}>Client ID (optional)</label>
      <input id={`mcp-client-${s.id}`} maxLength={300} value={clientId} onChange={(e) => setClientId(e.target.value)} />
      {waiting ? (
        <>
          <span className="muted">Waiting for the browser…</span>
          <button type="button" onClick={() => void invoke('pipelines_mcp_cancel_sign_in').catch((e) => onError(errorText(e)))}>
            Cancel
          </button>
        </>
      ) : (
        <button type="button" onClick={() => void signIn()}>
          Sign in
        </button>
      )}
    </div>
  );
}

function ServerCard({ s, store }: { s: ServerEntry; store: PipelinesViewStore }) {
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [toolsShown, setToolsShown] = useState(true);
  const [log, setLog] = useState<string[] | null>(null);
  const [secrets, setSecrets] = useState<Record<string, string>>({});
  const local = s.transport.kind === 'local';
  const missing = local ? (s.transport.env ?? []).filter((v) => v.secret && !s.secretsSaved.includes(v.name)) : [];
  const warn = !s.trusted || s.needsSignIn || missing.length > 0 || !!s.error;
  const act = async (work: () => Promise<unknown>) => {
    setBusy(true);
    setError('');
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
      await store.loadMcpServers();
    }
  };
  const listTools = () => invoke('pipelines_mcp_tools', { id: s.id });
  let line = `${local ? 'On this computer' : 'Remote'}${s.connected ? ' · connected' : ' · not running'}`;
  if (s.serverInfo) line += ` · ${s.serverInfo}`;
  line += ` · ${plural(s.tools.length, 'tool')}`;
  return (
    <li className={`mcp-server${warn ? ' warning' : ''}`} aria-label={s.name}>
      <strong>{s.name}</strong>
      <div className="muted">{line}</div>
      {s.trusted ? (
        <code className="command-line">{s.commandLine}</code>
      ) : (
        <div className="approval-box">
          <p>
            {local
              ? 'Talvick will run this program on your computer. It can read and change your files and use the network, like any app you start yourself:'
              : 'Talvick will send this server what its steps give it:'}
          </p>
          <code className="command-line">{s.commandLine}</code>
          {s.warnings.length > 0 && (
            <ul className="warnings">
              {s.warnings.map((w) => (
                <li key={w}>{w}</li>
              ))}
            </ul>
          )}
          <button
            type="button"
            disabled={busy}
            onClick={() =>
              void act(async () => {
                await invoke('pipelines_mcp_approve', { id: s.id, runHash: s.runHash });
                await listTools();
              })
            }
          >
            {local ? 'Run it' : 'Use this server'}
          </button>
        </div>
      )}
      {missing.map((v) => (
        <div className="field" key={v.name}>
          <label htmlFor={`mcp-secret-${s.id}-${v.name}`}>{`${v.name} (kept in the keyring)`}</label>
          <input
            id={`mcp-secret-${s.id}-${v.name}`}
            type="password"
            maxLength={8000}
            value={secrets[v.name] ?? ''}
            onChange={(e) => setSecrets({ ...secrets, [v.name]: e.target.value })}
            onKeyDown={(e) => {
              if (e.key !== 'Enter') return;
              const value = secrets[v.name] ?? '';
              void act(async () => {
                await invoke('pipelines_mcp_set_secret', { id: s.id, name: v.name, value });
                setSecrets({ ...secrets, [v.name]: '' });
              });
            }}
          />
        </div>
      ))}
      {s.error && <p className="error-line">{s.error}</p>}
      {!local && s.needsSignIn && <SignInBox s={s} store={store} onError={setError} />}
      <div className="actions">
        {s.trusted && (
          <button type="button" disabled={busy} onClick={() => void act(listTools)}>
            {busy ? 'Working…' : 'List its tools'}
          </button>
        )}
        {s.tools.length > 0 && (
          <button type="button" onClick={() => setToolsShown(!toolsShown)}>
            {toolsShown ? 'Hide tools' : 'Show tools'}
          </button>
        )}
        {s.connected && (
          <button type="button" onClick={() => void act(() => invoke('pipelines_mcp_disconnect', { id: s.id }))}>
            Stop
          </button>
        )}
        <button
          type="button"
          onClick={() =>
            log ? setLog(null) : void invoke<string[]>('pipelines_mcp_log', { id: s.id }).then(setLog, (e) => setError(errorText(e)))
          }
        >
          {log ? 'Hide log' : 'Log'}
        </button>
        <button type="button" onClick={() => void act(() => invoke('pipelines_mcp_remove', { id: s.id }))}>
          Remove
        </button>
      </div>
      {log && (log.length === 0 ? <p className="muted">Nothing logged yet.</p> : <pre className="mcp-log">{log.join('\n')}</pre>)}
      {toolsShown && s.tools.length > 0 && (
        <ul className="mcp-tools" aria-label={`Tools of ${s.name}`}>
          {s.tools.map((t) => (
            <li key={t.name}>
              <strong>{t.title || t.name}</strong>
              {t.readOnly === true && ' · says it only reads'}
              {t.destructive === true && ' · says it can change or delete'}
              {t.description && <div className="muted">{t.description}</div>}
            </li>
          ))}
        </ul>
      )}
      {error && <p className="error-line">{error}</p>}
    </li>
  );
}

// A stored server whose settings can't be read: shown with the reason, so that it can go.
function DamagedCard({ s, store }: { s: ServerEntry; store: PipelinesViewStore }) {
  const [error, setError] = useState('');
  const remove = async () => {
    setError('');
    try {
      await invoke('pipelines_mcp_remove', { id: s.id });
    } catch (e) {
      setError(errorText(e));
    } finally {
      await store.loadMcpServers();
    }
  };
  return (
    <li className="mcp-server warning" aria-label={s.name}>
      <strong>{s.name}</strong>
      <p className="error-line">{s.damaged}</p>
      <div className="actions">
        <button type="button" onClick={() => void remove()}>
          Remove
        </button>
      </div>
      {error && <p className="error-line">{error}</p>}
    </li>
  );
}

// `adding` opens the add form from the start (a draft's slot asking for a server).
export function McpServers({ store = pipelinesStore, adding: addingFirst = false }: { store?: PipelinesViewStore; adding?: boolean }) {
  const servers = useStore(store, (s) => s.mcpServers) as unknown as ServerEntry[];
  const [adding, setAdding] = useState(addingFirst);
  return (
    <section className="mcp-servers" aria-label="MCP servers">
      <h4>
        MCP servers <span className="count">{servers.length}</span>
      </h4>
      <p className="muted">
        An MCP server gives Talvick more steps: each of its tools becomes a step you can add. A local server is a program on
        this computer and runs with your access to files and the network, so Talvick shows exactly what it runs and asks
        before it starts.
      </p>
      {servers.length === 0 ? (
        <p className="muted">No MCP servers yet.</p>
      ) : (
        <ul className="mcp-server-list">
          {servers.map((s) =>
            s.damaged ? <DamagedCard key={s.id} s={s} store={store} /> : <ServerCard key={s.id} s={s} store={store} />,
          )}
        </ul>
      )}
      {adding ? (
        <AddForm store={store} onDone={() => setAdding(false)} />
      ) : (
        <button type="button" onClick={() => setAdding(true)}>
          Add an MCP server
        </button>
      )}
    </section>
  );
}
