// The "Web credentials" section of the accounts pane: API keys and tokens for web requests, each
// bound to one site origin. The key goes to the keyring; it never comes back to the page.
import { useEffect, useRef, useState } from 'react';
import type { WebCredential } from '../model';
import { errorText, pipelinesStore, type NewWebCredential, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';

export const credentialKinds: { kind: string; label: string }[] = [
  { kind: 'bearer', label: 'Bearer token (Authorization: Bearer …)' },
  { kind: 'header', label: 'API key in a header' },
  { kind: 'query', label: 'API key in the address (?name=…)' },
  { kind: 'basic', label: 'Username + API key or app password (Basic)' },
];

function kindLabel(kind: string): string {
  return credentialKinds.find((k) => k.kind === kind)?.label ?? kind;
}

export function credentialLine(c: WebCredential): string {
  let line = `${c.origin} · ${kindLabel(c.kind)}`;
  if ((c.kind === 'header' || c.kind === 'query') && c.name) line += `: ${c.name}`;
  if (c.username) line += ` · ${c.username}`;
  return line;
}

// The form for a new credential (editing null, optionally with a preset) or for changing one.
export function CredentialForm({ store, editing, preset, onDone }: {
  store: PipelinesViewStore;
  editing: WebCredential | null;
  preset?: Partial<Omit<NewWebCredential, 'secret'>>;
  onDone: () => void;
}) {
  const [form, setForm] = useState<NewWebCredential>(() => ({
    label: editing?.label ?? preset?.label ?? '',
    url: editing?.origin ?? preset?.url ?? '',
    kind: editing?.kind ?? preset?.kind ?? 'bearer',
    name: editing?.name ?? preset?.name ?? '',
    username: editing?.username ?? preset?.username ?? '',
    secret: '',
  }));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const actions = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (error) actions.current?.parentElement?.lastElementChild?.scrollIntoView?.({ block: 'nearest' });
  }, [error]);
  const set = (patch: Partial<NewWebCredential>) => setForm((f) => ({ ...f, ...patch }));
  const ready = form.url.trim() !== '' && (editing !== null || form.secret !== '');
  const keep = editing ? ' (leave empty to keep the current one)' : '';
  const save = () => {
    setBusy(true);
    setError(null);
    store.saveWebCredential(editing?.id ?? null, form).then(
      () => {
        setBusy(false);
        onDone();
      },
      (e) => {
        setBusy(false);
        setError(errorText(e));
      },
    );
  };
  return (
    <form
      className="credential-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (ready && !busy) save();
      }}
    >
      <label>
        Name (optional)
        <input maxLength={80} placeholder="Weather API" value={form.label} onChange={(e) => set({ label: e.target.value })} />
      </label>
      <label>
        Site it’s for
        <input
          maxLength={2000}
          placeholder="https://api.example.com/v1/"
          value={form.url}
          onChange={(e) => set({ url: e.target.value })}
        />
        <span className="hint muted">Only this site (scheme, host and port) ever gets the key.</span>
      </label>
      <label>
        How the site wants it
        <select value={form.kind} onChange={(e) => set({ kind: e.target.value })}>
          {credentialKinds.map((k) => (
            <option key={k.kind} value={k.kind}>
              {k.label}
            </option>
          ))}
        </select>
      </label>
      {(form.kind === 'header' || form.kind === 'query') && (
        <label>
          {form.kind === 'header' ? 'Header name' : 'Parameter name'}
          <input
            maxLength={100}
            placeholder={form.kind === 'header' ? 'X-API-Key' : 'api_key'}
            value={form.name}
            onChange={(e) => set({ name: e.target.value })}
          />
          {form.kind === 'query' && (
            <span className="hint muted">Keys in addresses can end up in the site’s logs; use a header when the site allows it.</span>
          )}
        </label>
      )}
      {form.kind === 'basic' && (
        <label>
          Username
          <input maxLength={200} value={form.username} onChange={(e) => set({ username: e.target.value })} />
        </label>
      )}
      <label>
        {(form.kind === 'basic' ? 'API key or app password' : 'Key or token') + keep}
        <input type="password" maxLength={8192} value={form.secret} onChange={(e) => set({ secret: e.target.value })} />
        {form.kind === 'basic' && (
          <span className="hint muted">Use a key or an app password the site made for this, never your account password.</span>
        )}
      </label>
      <div className="form-actions" ref={actions}>
        <button type="submit" disabled={!ready || busy}>
          {busy ? 'Saving…' : editing ? 'Save' : 'Add credential'}
        </button>{' '}
        <button type="button" onClick={onDone}>
          Cancel
        </button>
      </div>
      {/* Under the buttons, so a refusal never pushes them away; brought into view with them. */}
      {error && (
        <p className="error-line" role="alert">
          {error}
        </p>
      )}
    </form>
  );
}

function CredentialRow({ c, store }: { c: WebCredential; store: PipelinesViewStore }) {
  const [editing, setEditing] = useState(false);
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (editing) return <CredentialForm store={store} editing={c} onDone={() => setEditing(false)} />;
  return (
    <li className="credential-row" data-credential={c.id}>
      <strong>{c.label}</strong>
      <div className="muted">{credentialLine(c)}</div>
      <button type="button" onClick={() => setEditing(true)}>
        Edit
      </button>{' '}
      {asking ? (
        <button
          type="button"
          className="danger"
          onClick={() => store.removeWebCredential(c.id).catch((e) => setError(errorText(e)))}
        >
          Remove from Talvick and the keyring
        </button>
      ) : (
        <button type="button" onClick={() => setAsking(true)}>
          Remove
        </button>
      )}
      {error && <p className="error-line">{error}</p>}
    </li>
  );
}

export function WebCredentials({ store = pipelinesStore }: { store?: PipelinesViewStore }) {
  const credentials = useStore(store, (s) => s.webCredentials);
  const [adding, setAdding] = useState(false);
  return (
    <section className="web-credentials" aria-label="Web credentials">
      <h4>
        Web credentials <span className="count">{credentials.length}</span>
      </h4>
      <p className="muted">
        API keys and tokens for HTTP Request steps. Each is kept in the system keyring and only sent to the one site it’s for.
        They’re not website logins: Talvick doesn’t sign in to sites.
      </p>
      <ul className="credential-list">
        {credentials.map((c) => (
          <CredentialRow key={c.id} c={c} store={store} />
        ))}
      </ul>
      {adding ? (
        <CredentialForm store={store} editing={null} onDone={() => setAdding(false)} />
      ) : (
        <button type="button" onClick={() => setAdding(true)}>
          Add a web credential
        </button>
      )}
    </section>
  );
}

