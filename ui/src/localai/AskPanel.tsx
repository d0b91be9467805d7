// The Ask panel at the right edge of the main window: its heading by topic and scope, the header
// toggles for the model advisor and the AI settings, the body chosen from the local AI's status,
// and the AI settings section. The chat and its cards are AskChat's.

import { AiAppsSettings } from '../aiapps/AiAppsSettings';
import { useEffect, useRef, useState } from 'react';
import { GuidedHelper } from '../pipelines/PlanPanes';
import { errorText } from '../stores/errors';
import { mainViewStore } from '../stores/mainView';
import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { PaneResizeHandle } from '../widgets/PaneResizeHandle';
import { paneWidths } from '../widgets/paneWidths';
import { AskChat, BusyCard, CloseConfirm, DownloadOllama, LaunchCard, ModelCard } from './AskChat';
import { cloudErrorText, cloudReady, cloudStore } from './cloud';
import { CloudBelow, CloudSettings, CloudTurnFooter } from './CloudPieces';
import { askStore, localReady, type AiStatus, type Turn } from './localAi';
import { DownloadBox, ModelAdvisor, OLLAMA_NODE } from './OllamaPanels';
import { formatBytes } from '../format';
import './ask.css';
import { ActionLog, SuggestedActions } from '../actions/ActionViews';
import { actionsStore } from '../actions/actions';

const SOURCE_LABELS: Record<string, string> = { settings: 'set here', env: 'from OLLAMA_HOST', default: 'default' };

export function askHeading(view: string, scopeName: string | null): string {
  if (view === 'pipelines' && scopeName !== null) return `Ask about “${scopeName}”`;
  return view === 'pipelines' ? 'Ask about pipelines' : 'Ask your machine';
}

const CLOUD_EXTRAS = {
  errorText: cloudErrorText,
  footer: (turn: Turn) => (
    <>
      <CloudTurnFooter turn={turn} />
      {!turn.pending && <SuggestedActions turn={turn} />}
    </>
  ),
  onCleared: () => actionsStore.clearConversation(),
  below: <CloudBelow />,
};

export function AskPanel({ store = pipelinesStore }: { store?: PipelinesViewStore }) {
  const open = useStore(askStore.store, (s) => s.open);
  const status = useStore(askStore.store, (s) => s.status);
  const checking = useStore(askStore.store, (s) => s.checking);
  const busyRecheck = useStore(askStore.store, (s) => s.busyRecheck);
  const scopeId = useStore(askStore.store, (s) => s.scope);
  const view = useStore(mainViewStore, (s) => s.view);
  const width = useStore(paneWidths, (s) => s.ask);
  const currentId = useStore(store, (s) => s.currentId);
  const scoped = useStore(store, (s) => (view === 'pipelines' && scopeId ? (s.workflows.find((w) => w.id === scopeId) ?? null) : null));
  const cloud = useStore(cloudStore.store, (s) => (cloudReady(s.status) ? s.status : null));
  const [models, setModels] = useState(false);
  const [actionsOn, setActionsOn] = useState(false);
  const [settings, setSettings] = useState(false);
  const panel = useRef<HTMLElement>(null);

  // A scoped Ask follows the pipeline being edited.
  useEffect(() => {
    if (currentId) askStore.followPipeline(currentId);
  }, [currentId]);

  // Each time the panel opens, the cloud status is read again.
  useEffect(() => {
    if (open) void cloudStore.loadStatus();
  }, [open]);

  if (!open) return null;
  const topic = view === 'pipelines' ? 'pipelines' : 'machine';
  const heading = askHeading(view, scoped?.name ?? null);
  const local = status && status.reachable && !status.offline && status.model;

  // Without a local model, questions go to the chosen cloud model once it has a credential.
  const cloudLabel = cloud && !localReady(status) ? (cloud.providers.find((p) => p.provider === cloud.provider)?.label ?? null) : null;

  let body;
  if (actionsOn) body = <ActionLog />;
  else if (models) body = <ModelAdvisor />;
  else if (cloudLabel !== null) {
    body = (
      <AskChat
        key={`cloud/${topic}/${scoped?.id ?? ''}`}
        topic={topic}
        scope={scoped}
        currentId={currentId}
        store={store}
        helper={<PlannerNeedsLocal status={status} />}
        extras={CLOUD_EXTRAS}
      />
    );
  } else if (status?.offline) {
    body = (
      <div className="ask-card">
        <h4>Ollama is offline</h4>
        <p>You set the local AI to Offline, so Talvick doesn't use it, and pipelines that need it are off.</p>
        <button
          type="button"
          onClick={() => {
            mainViewStore.setView('processes');
            mainViewStore.setProcessesMode('tree');
            mainViewStore.select(OLLAMA_NODE);
            askStore.requestOllamaSwitch('online');
          }}
        >
          Bring it online…
        </button>
      </div>
    );
  } else if (status && !status.reachable && busyRecheck) body = <BusyCard status={status} />;
  else if (status && status.reachable && (status.models?.length ?? 0) === 0) body = <ModelCard status={status} onCompare={() => setModels(true)} />;
  else if (status && status.reachable) {
    body = (
      <AskChat
        key={`${topic}/${scoped?.id ?? ''}`}
        topic={topic}
        scope={scoped}
        currentId={currentId}
        store={store}
        helper={<GuidedHelper store={store} />}
        extras={topic === 'machine' ? CLOUD_EXTRAS : undefined}
      />
    );
  } else if (status) body = <LaunchCard status={status} />;
  else body = checking ? <p className="muted ask-looking">Looking for Ollama…</p> : null;

  return (
    <>
      <PaneResizeHandle pane="ask" edge="left" />
      <aside className="ask-panel" aria-label={heading} style={{ width }} ref={panel}>
        <header className={scoped ? 'ask-head scoped' : 'ask-head'}>
          <div className="ask-title">
            <h3>{heading}</h3>
            <div className="ask-head-buttons">
              {scoped && (
                <button type="button" title="Ask about all your pipelines instead" onClick={askStore.clearScope}>
                  All pipelines
                </button>
              )}
              <button type="button" title="Actions you approved, with undo" aria-pressed={actionsOn} onClick={() => setActionsOn(!actionsOn)}>
                Actions
              </button>
              <button
                type="button"
                title="Which models suit this computer"
                aria-pressed={models}
                onClick={() => {
                  setModels(!models);
                  setActionsOn(false);
                }}
              >
                Models
              </button>
              <button type="button" title="AI settings" aria-pressed={settings} onClick={() => setSettings(!settings)}>
                Settings
              </button>
              <button type="button" className="close" aria-label="Close" onClick={() => askStore.setAskOpen(false)}>
                ×
              </button>
            </div>
          </div>
          <p className="ask-sub muted">
            {cloudLabel !== null ? (
              `Cloud · ${cloudLabel} · you see what is sent before it leaves`
            ) : local ? (
              <>
                Local · <span className="mono">{status.model}</span> · nothing leaves this computer
              </>
            ) : (
              'Runs on this computer with Ollama'
            )}
          </p>
        </header>
        <CloseConfirm panel={panel} store={store} />
        {settings &&
          (status ? (
            <AiSettings status={status} />
          ) : (
            // The cloud settings don't wait for the local AI's status.
            <section className="ai-settings" aria-label="AI settings">
              <CloudSettings />
      <AiAppsSettings />
            </section>
          ))}
        <div className="ask-body">{body}</div>
      </aside>
    </>
  );
}

function AiSettings({ status }: { status: AiStatus }) {
  const pull = useStore(askStore.store, (s) => s.pull);
  const [address, setAddress] = useState(status.urlSource === 'settings' ? status.baseUrl : '');
  const [download, setDownload] = useState('');
  const [key, setKey] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [webError, setWebError] = useState<string | null>(null);
  const stored = status.urlSource === 'settings' ? status.baseUrl : null;
  const models = status.models ?? [];
  const run = (p: Promise<unknown>, onError = setError) => p.then(() => onError(null), (e: unknown) => onError(errorText(e)));
  return (
    <section className="ai-settings" aria-label="AI settings">
      <label>
        Ollama address
        <input
          spellCheck={false}
          value={address}
          placeholder={status.urlSource === 'settings' ? '' : status.baseUrl}
          onChange={(e) => setAddress(e.target.value)}
        />
      </label>
      <button type="button" onClick={() => void run(askStore.saveAiSettings(address.trim() === '' ? null : address.trim(), status.model ?? null))}>
        Save
      </button>
      <p className="muted">
        Using <span className="mono">{status.baseUrl}</span> ({SOURCE_LABELS[status.urlSource ?? 'default'] ?? status.urlSource}). Leave empty for the default.
      </p>
      <label className="check">
        <input type="checkbox" checked={status.autostart === true} onChange={(e) => void run(askStore.setAutostart(e.target.checked))} /> Start Ollama when Talvick
        starts (if it isn't already running on this computer)
      </label>
      {status.reachable && models.length > 0 && (
        <label>
          Model
          <select value={status.model ?? ''} onChange={(e) => void run(askStore.saveAiSettings(stored, e.target.value))}>
            {models.map((m) => (
              <option key={m.name} value={m.name}>
                {[m.name, m.details?.parameterSize ?? '?', formatBytes(m.size)].join(' · ')}
              </option>
            ))}
          </select>
        </label>
      )}
      {status.reachable && (
        <div>
          <h4>Loaded in memory</h4>
          {(status.loaded?.length ?? 0) === 0 ? (
            <p className="muted">No model is loaded. One loads on your next question.</p>
          ) : (
            status.loaded?.map((m) => (
              <div key={m.name} className="loaded-row">
                <span className="mono">{m.name}</span> {formatBytes(m.size)}{' '}
                <button type="button" onClick={() => void run(askStore.unloadModel(m.name))}>
                  Unload
                </button>
              </div>
            ))
          )}
        </div>
      )}
      {status.reachable && models.length > 0 && (
        <div>
          <h4>Download another model</h4>
          {pull && !pull.done ? (
            <DownloadBox model={pull.model} pull={pull} />
          ) : (
            <>
              <input spellCheck={false} value={download} placeholder={status.recommendedModel} onChange={(e) => setDownload(e.target.value)} />
              <button type="button" disabled={download.trim() === ''} onClick={() => void run(askStore.downloadModel(download.trim()))}>
                Download
              </button>
              {pull?.done && pull.error && <p className="error">{pull.error}</p>}
            </>
          )}
        </div>
      )}
      <div>
        <h4>Web lookups for unknown processes</h4>
        <p className="muted">
          When the local AI doesn't recognise a process, Talvick can search the web through Ollama's web search. Only the process name is sent to
          Ollama's site, never paths or usernames. It needs a free API key from <span className="mono">https://ollama.com/settings/keys</span>.
        </p>
        <input
          type="password"
          autoComplete="off"
          value={key}
          placeholder={status.webSearchKey ? 'A key is saved in the keyring' : 'Ollama API key'}
          onChange={(e) => setKey(e.target.value)}
        />
        <button
          type="button"
          disabled={key.trim() === ''}
          onClick={() => void run(askStore.setWebSearch(key.trim(), status.alwaysAllowWeb === true).then(() => setKey('')), setWebError)}
        >
          Save
        </button>
        {status.webSearchKey && (
          <button type="button" onClick={() => void run(askStore.setWebSearch('', false), setWebError)}>
            Remove
          </button>
        )}
        <label className="check">
          <input
            type="checkbox"
            disabled={!status.webSearchKey}
            checked={status.alwaysAllowWeb === true}
            onChange={(e) => void run(askStore.setWebSearch(null, e.target.checked), setWebError)}
          />{' '}
          Look unknown processes up automatically, without asking each time
        </label>
        {webError && <p className="error">{webError}</p>}
      </div>
      <CloudSettings />
      <AiAppsSettings />
      {error && <p className="error">{error}</p>}
    </section>
  );
}

// "Create with AI" plans with the local model (two model calls inside one local-AI turn); without
// one the helper says so where the user asked, and leads back to the cloud questions.
function PlannerNeedsLocal({ status }: { status: AiStatus | null }) {
  return (
    <div className="ask-card planner-needs-local">
      <h4>Creating a pipeline with AI needs the local AI</h4>
      <p>Talvick plans pipelines with Ollama on this computer, and Ollama isn't running here. Your questions about pipelines still go to the cloud model.</p>
      <button type="button" onClick={askStore.closeHelper}>
        Ask a question instead
      </button>
      {status && !status.reachable && status.installed ? (
        <LaunchCard status={status} />
      ) : (
        status?.installed === false && (
          <DownloadOllama status={status} />
        )
      )}
    </div>
  );
}
