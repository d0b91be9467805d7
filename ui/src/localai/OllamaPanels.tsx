// The local AI in This computer: the Ollama panel (state, models in memory, online and offline,
// keep-alive, unload, start), the GPU and local AI panel (hardware facts and the model advisor),
// the download box both use, and the AI usage box that opens the Ollama panel from the graph.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { formatBytes, formatPercent } from '../format';
import { errorText } from '../stores/errors';
import {
  hardwareStore,
  type CatalogEntry,
  type FitEstimate,
  type GpuFacts,
  type HardwareFacts,
  type InstalledAdvice,
} from '../stores/hardware';
import { mainViewStore } from '../stores/mainView';
import { pipelinesStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import type { OllamaUsage, Snapshot } from '../computer/types';
import { cloudStore, usageCloud } from './cloud';
import {
  KEEP_ALIVE_CHOICES,
  OLLAMA_SITE,
  keepAliveOf,
  askStore,
  pullLine,
  pullPercent,
  pullUnfinished,
  type AiStatus,
  type OfflineResult,
  type OnlineResult,
  type PipelineRef,
  type Pull,
} from './localAi';
import './localai.css';

export const OLLAMA_NODE = 'ai:ollama';

const FIT_LABELS: Record<FitEstimate['fit'], string> = { good: 'Runs well', tight: 'Tight fit', slow: 'Runs slowly', tooBig: "Won't fit" };

export function fitLabel(fit: FitEstimate['fit']): string {
  return FIT_LABELS[fit] ?? fit;
}

function FitBadge(props: { fit: FitEstimate['fit'] }) {
  return <span className={`fit-badge fit-${props.fit}`}>{fitLabel(props.fit)}</span>;
}

function ErrorLine(props: { children: ReactNode }) {
  return (
    <div className="ai-error-line" role="alert">
      {props.children}
    </div>
  );
}

function PipelineLink(props: { pipeline: PipelineRef }) {
  return (
    <button type="button" className="ai-link" onClick={() => void pipelinesStore.openPipeline(props.pipeline.id)}>
      {props.pipeline.name}
    </button>
  );
}

// ---------------------------------------------------------------------------------------------
// Download box and button

export function DownloadBox(props: { model: string; pull: Pull | null }) {
  const { pull, model } = props;
  if (pull && pull.model === model && !pull.done) {
    const pct = pullPercent(pull);
    return (
      <div className="download-box">
        <div className="download-line">
          <span>{pullLine(pull)}</span>
          <button type="button" onClick={() => void askStore.cancelDownload().catch(() => {})}>
            Cancel
          </button>
        </div>
        <div
          className="download-bar"
          role="progressbar"
          aria-label={`Downloading ${model}`}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={pct ?? undefined}
        >
          <div className={pct === null ? 'download-fill unknown' : 'download-fill'} style={{ width: `${pct ?? 100}%` }} />
        </div>
      </div>
    );
  }
  const failed = pull && pull.model === model && pull.done && pull.error;
  return (
    <div className="download-box">
      <button type="button" className="primary" onClick={() => void askStore.downloadModel(model)}>
        Download {model}
      </button>
      {failed && <ErrorLine>Download failed: {pull.error}</ErrorLine>}
    </div>
  );
}

export function DownloadButton(props: { model: string; primary?: boolean }) {
  const pull = useStore(askStore.store, (s) => s.pull);
  if (pull && pull.model === props.model) return <DownloadBox model={props.model} pull={pull} />;
  const other = pullUnfinished(pull);
  return (
    <button
      type="button"
      className={props.primary ? 'primary' : undefined}
      disabled={other}
      title={other ? 'Another download is running' : undefined}
      onClick={() => void askStore.downloadModel(props.model)}
    >
      Download {props.model}
    </button>
  );
}

// ---------------------------------------------------------------------------------------------
// Ollama panel

type SwitchResult = { kind: 'offline'; answer: OfflineResult } | { kind: 'online'; answer: OnlineResult };

// The confirmation's buttons: its own, and Cancel, which drops the switch request.
function SwitchButtons(props: { label: string; disabled: boolean; onConfirm: () => Promise<void> }) {
  return (
    <div className="switch-buttons">
      <button type="button" className="primary" disabled={props.disabled} onClick={() => void props.onConfirm()}>
        {props.label}
      </button>
      <button type="button" onClick={() => askStore.requestOllamaSwitch(null)}>
        Cancel
      </button>
    </div>
  );
}

function OfflineConfirm(props: { onDone: (r: OfflineResult) => void }) {
  const [list, setList] = useState<PipelineRef[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  useEffect(() => {
    askStore.offlinePreview().then(setList, (e: unknown) => setError(errorText(e)));
  }, []);
  const confirm = async () => {
    setWorking(true);
    setError(null);
    try {
      const answer = await askStore.goOffline();
      pipelinesStore.reloadSoon();
      props.onDone(answer);
    } catch (e) {
      setError(errorText(e));
    }
    setWorking(false);
  };
  return (
    <div className="switch-box" role="dialog" aria-label="Take Ollama offline">
      <h4>Take Ollama offline?</h4>
      {list === null ? (
        error === null && <p className="muted">Checking pipelines…</p>
      ) : list.length === 0 ? (
        <p>No switched-on pipeline uses Ollama.</p>
      ) : (
        <>
          <p>{list.length === 1 ? 'This pipeline uses' : 'These pipelines use'} Ollama and will be switched off:</p>
          <ul>
            {list.map((p) => (
              <li key={p.id}>
                <PipelineLink pipeline={p} />
              </li>
            ))}
          </ul>
        </>
      )}
      <p className="muted">
        Talvick will unload Ollama's models and quit it. Other apps that use Ollama lose it too. When you set it back to Online, you choose which of these to switch on again.
      </p>
      {error !== null && <ErrorLine>{error}</ErrorLine>}
      <SwitchButtons label={working ? 'Taking it offline…' : 'Take Ollama offline'} disabled={list === null || working} onConfirm={confirm} />
    </div>
  );
}

function OnlineConfirm(props: { onDone: (r: OnlineResult) => void }) {
  const [list, setList] = useState<PipelineRef[] | null>(null);
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  useEffect(() => {
    askStore.pausedPipelines().then(
      (l) => {
        setList(l);
        setTicked(new Set(l.map((p) => p.id)));
      },
      (e: unknown) => setError(errorText(e)),
    );
  }, []);
  const restore = (list ?? []).filter((p) => ticked.has(p.id)).map((p) => p.id);
  const confirm = async () => {
    setWorking(true);
    setError(null);
    try {
      const answer = await askStore.goOnline(restore);
      pipelinesStore.reloadSoon();
      props.onDone(answer);
    } catch (e) {
      setError(errorText(e));
    }
    setWorking(false);
  };
  const label = working ? 'Starting Ollama…' : restore.length > 0 ? `Bring online and switch on ${restore.length}` : 'Bring Ollama online';
  return (
    <div className="switch-box" role="dialog" aria-label="Bring Ollama online">
      <h4>Bring Ollama online?</h4>
      <p>Talvick will start Ollama again.</p>
      {list === null && error === null && <p className="muted">Checking pipelines…</p>}
      {list !== null && list.length > 0 && (
        <>
          <p>
            {list.length === 1 ? 'This pipeline was' : 'These pipelines were'} switched off when Ollama went offline. The ticked ones will be switched on again:
          </p>
          <ul className="tick-list">
            {list.map((p) => (
              <li key={p.id}>
                <label>
                  <input
                    type="checkbox"
                    checked={ticked.has(p.id)}
                    onChange={(e) =>
                      setTicked((t) => {
                        const next = new Set(t);
                        if (e.target.checked) next.add(p.id);
                        else next.delete(p.id);
                        return next;
                      })
                    }
                  />{' '}
                  {p.name}
                </label>
              </li>
            ))}
          </ul>
          <p className="muted">Unticked ones stay off; switch them on later from Pipelines.</p>
        </>
      )}
      {error !== null && <ErrorLine>{error}</ErrorLine>}
      <SwitchButtons label={label} disabled={list === null || working} onConfirm={confirm} />
    </div>
  );
}

const names = (list: PipelineRef[]) => list.map((p) => p.name).join(', ');

export function onlineHeadline(answer: OnlineResult): string {
  const state = answer.launch?.state;
  const head =
    state === 'failed'
      ? "Ollama is online again, but it didn't start."
      : state === 'notInstalled'
        ? "Ollama is online again, but Talvick can't find it to start."
        : 'Ollama is online again.';
  return answer.switchedOn.length > 0 ? `${head} Switched on: ${names(answer.switchedOn)}.` : head;
}

function ResultBox(props: { result: SwitchResult }) {
  const r = props.result;
  if (r.kind === 'offline') {
    return (
      <div className="switch-result" role="status">
        <p>{r.answer.switchedOff.length > 0 ? `Switched off: ${names(r.answer.switchedOff)}.` : 'No pipeline needed switching off.'}</p>
        {r.answer.note && <ErrorLine>{r.answer.note}</ErrorLine>}
      </div>
    );
  }
  return (
    <div className="switch-result" role="status">
      <p>{onlineHeadline(r.answer)}</p>
      {r.answer.launch?.state === 'failed' && r.answer.launch.message && <ErrorLine>{r.answer.launch.message}</ErrorLine>}
      {r.answer.notSwitchedOn.map((p) => (
        <ErrorLine key={p.id}>
          <PipelineLink pipeline={p} /> stayed off: {p.reason}
        </ErrorLine>
      ))}
    </div>
  );
}

// Loaded models as the snapshot reports them, else as the status does; largest first.
export function loadedModels(usage: OllamaUsage | undefined, status: AiStatus | null) {
  const list = usage?.models ?? status?.loaded ?? [];
  return [...list].sort((a, b) => b.size - a.size);
}

export function OllamaPanel(props: { snapshot: Snapshot | null }) {
  const status = useStore(askStore.store, (s) => s.status);
  const wanted = useStore(askStore.store, (s) => s.ollamaSwitch);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<SwitchResult | null>(null);
  useEffect(() => {
    void askStore.checkStatus();
  }, []);
  // A new switch request replaces the last one's result.
  useEffect(() => {
    if (wanted !== null) setResult(null);
  }, [wanted]);
  const usage = props.snapshot?.ollama;
  const offline = status?.offline ?? usage?.offline ?? false;
  const reachable = usage?.reachable ?? status?.reachable ?? false;
  const minutes = keepAliveOf(status);
  const fail = (e: unknown) => setError(errorText(e));
  const models = loadedModels(usage, status);
  const unified = usage?.unifiedMemory ?? status?.unifiedMemory ?? false;
  const launch = status?.launch;
  const confirming = (wanted === 'offline' && !offline) || (wanted === 'online' && offline);

  let state: ReactNode = null;
  if (offline) {
    state = <p>Ollama is offline: Talvick quit it and doesn't use it, and pipelines with a local AI step stay off. Set it back to Online to start it again.</p>;
  } else if (!status && !usage) {
    state = <p className="muted">Checking Ollama…</p>;
  } else if (!reachable && status && status.local === false) {
    state = (
      <p>
        Ollama isn't answering at <code>{status.baseUrl}</code>, so local AI steps and Ask can't answer. Start it on that computer, or change the address in Settings, under Ask.
      </p>
    );
  } else if (!reachable) {
    const installed = status?.installed ?? false;
    state = (
      <>
        <p>
          Ollama isn't running, so local AI steps and Ask can't answer.
          {installed ? ' Start it here.' : ` It isn't installed: get it from ${status?.downloadUrl ?? OLLAMA_SITE}.`}
        </p>
        {launch?.state === 'failed' && launch.message && <ErrorLine>{launch.message}</ErrorLine>}
        {installed && (
          <button
            type="button"
            className="primary"
            disabled={launch?.state === 'starting'}
            onClick={() => {
              setError(null);
              askStore.startOllama().catch(fail);
            }}
          >
            {launch?.state === 'starting' ? 'Starting…' : 'Start Ollama'}
          </button>
        )}
      </>
    );
  } else {
    const memory = models.reduce((t, m) => t + m.size, 0);
    state = (
      <>
        <dl className="summary">
          <div>
            <dt>Loaded models</dt>
            <dd>{models.length}</dd>
          </div>
          <div>
            <dt>Memory</dt>
            <dd>{formatBytes(memory)}</dd>
          </div>
        </dl>
        <p className="muted">
          Models stay loaded for {minutes} minutes after a question so follow-ups are quick, then Ollama unloads them. Unload one now to free its memory.
          {unified ? " On this computer, GPU memory is part of system memory, so it's all drawn from Memory." : " The part in GPU memory isn't drawn yet (GPU measuring comes in a later phase)."}
        </p>
        {models.length === 0 ? (
          <p>No model is loaded right now.</p>
        ) : (
          <table className="proc-table ai-models">
            <thead>
              <tr>
                <th>Model</th>
                <th>Memory</th>
                <th>In GPU</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {models.map((m) => (
                <tr key={m.name}>
                  <td className="mono">{m.name}</td>
                  <td>{formatBytes(m.size)}</td>
                  <td>{m.sizeVram > 0 ? formatBytes(m.sizeVram) : '—'}</td>
                  <td>
                    <button
                      type="button"
                      onClick={() => {
                        setError(null);
                        askStore.unloadModel(m.name).catch(fail);
                      }}
                    >
                      Unload
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </>
    );
  }

  return (
    <div className="ollama-panel">
      <h3>Ollama · local AI</h3>
      <div className="ai-settings-row">
        <span className="muted">Status</span>
        <div className="segmented small" role="radiogroup" aria-label="Status">
          {(['online', 'offline'] as const).map((choice) => {
            const on = (choice === 'offline') === offline;
            return (
              <button
                key={choice}
                type="button"
                role="radio"
                aria-checked={on}
                className={on ? 'active' : undefined}
                onClick={() => askStore.requestOllamaSwitch(choice)}
              >
                {choice === 'online' ? 'Online' : 'Offline'}
              </button>
            );
          })}
        </div>
        <label>
          <span className="muted">Unload idle models after</span>{' '}
          <select
            value={minutes}
            onChange={(e) => {
              setError(null);
              askStore.setKeepAlive(Number(e.target.value)).catch(fail);
            }}
          >
            {KEEP_ALIVE_CHOICES.map((n) => (
              <option key={n} value={n}>
                {n} minutes
              </option>
            ))}
          </select>
        </label>
      </div>
      {confirming ? (
        wanted === 'offline' ? (
          <OfflineConfirm
            onDone={(answer) => {
              askStore.requestOllamaSwitch(null);
              setResult({ kind: 'offline', answer });
            }}
          />
        ) : (
          <OnlineConfirm
            onDone={(answer) => {
              askStore.requestOllamaSwitch(null);
              setResult({ kind: 'online', answer });
            }}
          />
        )
      ) : (
        result && <ResultBox result={result} />
      )}
      <div className="ollama-state">{state}</div>
      {error !== null && <ErrorLine>{error}</ErrorLine>}
      <p className="muted">The Ollama program itself (its server and runner processes) also appears as an app with its own CPU and memory.</p>
      {!offline && (
        <button type="button" onClick={() => askStore.setAskOpen(true)}>
          Ask your machine
        </button>
      )}
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// GPU and local AI panel

// The GPU usable for AI with the most memory (a unified GPU counts the shared memory).
export function bestAiGpu(facts: HardwareFacts): GpuFacts | null {
  const memory = (g: GpuFacts) => g.memoryBytes ?? (g.kind === 'unified' ? facts.memoryBytes : 0);
  return facts.gpus.filter((g) => g.usableForAi).reduce<GpuFacts | null>((a, g) => (a && memory(a) >= memory(g) ? a : g), null);
}

export function gpuLine(g: GpuFacts): string {
  const parts = [g.name];
  if (g.cores !== null && g.cores !== undefined) parts.push(`${g.cores} cores`);
  if (g.kind === 'unified') parts.push('unified memory');
  else if (g.memoryBytes !== null && g.memoryBytes !== undefined) parts.push(`${formatBytes(g.memoryBytes)} VRAM`);
  else if (g.kind === 'integrated') parts.push('integrated');
  return parts.join(' · ');
}

export function gpuNote(facts: HardwareFacts | null): string {
  if (!facts) return 'Detecting…';
  const best = bestAiGpu(facts);
  const head =
    best?.kind === 'unified'
      ? 'On this computer the GPU shares system memory, so models load into Memory and run on the GPU.'
      : best
        ? "Models that fit in the GPU's own memory run fast; anything beyond runs on the CPU."
        : "Ollama can't use a GPU here, so models run on the CPU. Smaller models answer faster.";
  return `${head} Live GPU load isn't measured yet.${facts.gpuNote ? ` ${facts.gpuNote}.` : ''}`;
}

export function GpuPanel() {
  const facts = useStore(hardwareStore, (h) => h.hardware);
  return (
    <div className="gpu-panel">
      <h3>GPU and local AI</h3>
      {facts && (
        <dl className="summary">
          <div>
            <dt>Processor</dt>
            <dd>
              {facts.cpuName} · {facts.physicalCores ?? facts.logicalCores} cores
            </dd>
          </div>
          <div>
            <dt>Memory</dt>
            <dd>{formatBytes(facts.memoryBytes)}</dd>
          </div>
          {facts.gpus.map((g, i) => (
            <div key={`${g.name}-${i}`}>
              <dt>GPU</dt>
              <dd>{gpuLine(g)}</dd>
            </div>
          ))}
          {facts.unifiedMemory && facts.gpuMemoryLimitBytes !== null && (
            <div>
              <dt>For models</dt>
              <dd>
                up to {formatBytes(facts.gpuMemoryLimitBytes)} of the shared memory{facts.gpuLimitCustom ? ' (raised with iogpu.wired_limit_mb)' : ''}
              </dd>
            </div>
          )}
        </dl>
      )}
      <p className="muted">{gpuNote(facts)}</p>
      <h4>Local AI models</h4>
      <ModelAdvisor />
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Model advisor

export function paramsText(e: Pick<CatalogEntry, 'paramsB' | 'activeParamsB'>): string {
  return e.activeParamsB !== null && e.activeParamsB !== undefined ? `${e.paramsB}B, ${e.activeParamsB}B active` : `${e.paramsB}B parameters`;
}

export function installedFacts(m: InstalledAdvice): string {
  const facts = [m.parameterSize, m.quantization, m.size !== null && m.size !== undefined ? formatBytes(m.size) : null].filter((x): x is string => !!x);
  return `${facts.join(' · ')} · needs ~${formatBytes(m.estimate.needBytes)}${m.license ? ` · ${m.license}` : ''}`;
}

export function ModelAdvisor() {
  const h = useStore(hardwareStore, (x) => x);
  useEffect(() => {
    void askStore.loadAdvice();
  }, []);
  const advice = h.advice;
  if (!advice) return <p className="muted">{h.error !== null ? `Couldn't check: ${h.error}` : 'Checking…'}</p>;
  const recommended = advice.catalog.find((e) => e.tag === advice.recommended);
  return (
    <div className="advisor">
      {recommended && (
        <div className="advice-recommended">
          <div className="muted">Recommended for this computer</div>
          <div className="mono">{recommended.tag}</div>
          <p>{advice.recommendedReason}</p>
          <p className="muted">{recommended.estimate.reason}</p>
          {recommended.installed ? <span className="installed">Installed</span> : advice.ollamaReachable && <DownloadButton model={recommended.tag} primary />}
        </div>
      )}
      {!advice.ollamaReachable && (
        <p>
          Ollama isn't running, so models can't be downloaded or listed right now.{' '}
          <button type="button" className="link" onClick={() => askStore.setAskOpen(true)}>
            Open Ask for setup.
          </button>
        </p>
      )}
      {advice.installed.length > 0 && (
        <>
          <h4>Installed</h4>
          {advice.installed.map((m) => (
            <div key={m.name} className="advice-row">
              <div className="advice-head">
                <span className="mono">{m.name}</span> <FitBadge fit={m.estimate.fit} />
              </div>
              <div className="muted">{installedFacts(m)}</div>
              <div className="muted">{m.estimate.reason}</div>
              {!m.permissive && (
                <div className="muted">
                  {m.license ? "Not one of Talvick's offered models; check its licence terms for your use." : "Its licence isn't recorded in the model; check its terms for your use."}
                </div>
              )}
            </div>
          ))}
        </>
      )}
      <h4>Models Talvick offers</h4>
      {advice.catalog.map((e) => (
        <div key={e.tag} className={e.estimate.fit === 'tooBig' ? 'advice-row faded' : 'advice-row'} data-model={e.tag}>
          <div className="advice-head">
            <span className="mono">{e.tag}</span> {e.tag === advice.recommended && <span className="tag-recommended">Recommended</span>} <FitBadge fit={e.estimate.fit} />
          </div>
          <div className="muted">
            {paramsText(e)} · needs ~{formatBytes(e.estimate.needBytes)} · {formatBytes(e.downloadBytes)} download
          </div>
          <div className="muted">{e.estimate.reason}</div>
          {e.installed ? (
            <span className="installed">Installed</span>
          ) : (
            advice.ollamaReachable && e.estimate.fit !== 'tooBig' && e.tag !== advice.recommended && <DownloadButton model={e.tag} />
          )}
        </div>
      ))}
      <p className="muted">
        Estimates count the model, plus memory for Talvick's {advice.contextTokens.toLocaleString()}-token conversations. Actual speed also depends on the chip and on what else is running. All offered models are
        Apache-2.0 licensed and run entirely on this computer.
      </p>
      <button type="button" title="Check installed models again" disabled={h.loading} onClick={() => void askStore.loadAdvice()}>
        {h.loading ? 'Checking…' : 'Refresh'}
      </button>
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// AI usage box: the local runtime's line on the graph, which opens the Ollama panel

export interface UsageLocal {
  state: string;
  lines: { text: string; muted: boolean }[];
  hint: string | null;
}

// The local part of the AI usage box, or null when there is nothing to say.
export function usageLocal(status: AiStatus | null, usage: OllamaUsage | undefined, runtimeCpu: number): UsageLocal | null {
  if (!status) return null;
  const offline = status.offline ?? usage?.offline ?? false;
  if (offline) return { state: 'Offline', lines: [], hint: 'Offline · pipelines that use it are off. Click to set it back to Online.' };
  const reachable = usage?.reachable ?? status.reachable;
  if (reachable) {
    const models = loadedModels(usage, status);
    const lines = [{ text: `CPU ${formatPercent(runtimeCpu)}`, muted: false }];
    if (status.model && !models.some((m) => m.name === status.model)) lines.push({ text: `${status.model} · not in memory`, muted: true });
    for (const m of models) lines.push({ text: `${m.name} · in memory · ${formatBytes(m.size)}`, muted: false });
    const hint =
      models.length > 0
        ? null
        : usage?.busy || status.busy
          ? 'Ollama is busy answering. What it has in memory shows once it answers again.'
          : `Ollama loads a model on your next question and frees it after ${keepAliveOf(status)} min idle.`;
    return { state: 'free', lines, hint };
  }
  if (status.local === false) return { state: 'not reachable', lines: [], hint: `Not answering at ${status.baseUrl}. Start it on that computer, or change the address.` };
  if (status.installed) return { state: 'not running', lines: [], hint: "Ollama isn't running. Click to start it." };
  return null;
}

export function AiUsageBox(props: { snapshot: Snapshot | null }) {
  const status = useStore(askStore.store, (s) => s.status);
  const asked = useRef(false);
  useEffect(() => {
    if (!asked.current && askStore.get().status === null) {
      asked.current = true;
      void askStore.checkStatus();
    }
  }, []);
  const cloudStatus = useStore(cloudStore.store, (s) => s.status);
  useEffect(() => {
    if (!cloudStore.get().status) void cloudStore.loadStatus();
  }, []);
  const cpu = (props.snapshot?.apps ?? []).filter((a) => a.aiRuntime).reduce((t, a) => t + (a.cpuPercent ?? 0), 0);
  const local = usageLocal(status, props.snapshot?.ollama, cpu);
  const cloud = usageCloud(cloudStatus, props.snapshot?.cloud?.providers ?? []);
  if (!local && !cloud) return null;
  return (
    <div className="ai-usage-box" onClick={(e) => e.stopPropagation()} onMouseDown={(e) => e.stopPropagation()}>
      <div className="ai-usage-title muted">AI usage</div>
      {local && (
        <button type="button" className="ai-usage-local" title="Open the Ollama panel" onClick={() => mainViewStore.select(OLLAMA_NODE)}>
          <div className="ai-usage-heading">Local · Ollama · {local.state}</div>
          {local.lines.map((l) => (
            <div key={l.text} className={l.muted ? 'muted' : undefined}>
              {l.text}
            </div>
          ))}
          {local.hint && <div className="muted">{local.hint}</div>}
        </button>
      )}
      {cloud && (
        <div className="ai-usage-cloud">
          <div className="ai-usage-heading">
            Cloud · spent this session{cloud.total !== null && <span className="ai-usage-spent"> {cloud.total}</span>}
          </div>
          {cloud.lines.map((l) => (
            <div key={l.provider}>
              <b>{l.label}</b> <span className="ai-usage-spent">{l.spent}</span>
              <div className="muted">{l.detail}</div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
