// The pieces every Ask panel is built from: the chat (turns, input, empty states), the cards that
// stand in for it while Ollama is missing, starting, busy or without a model, the confirmation
// before Escape closes Ask, and the canvas's "Ask AI" menu of questions about one pipeline.
// Answers are model text and show as text, never as markup.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import type { PipelineItem } from '../model';
import { askSuggestions, furtherQuestions, type AskEntry } from '../stores/pipelinePlanner';
import type { PipelinesViewStore } from '../stores/pipelines';
import { errorText } from '../stores/errors';
import { hardwareStore } from '../stores/hardware';
import { useStore } from '../stores/store';
import {
  answerBlocks,
  askStore,
  busySince,
  inConversation,
  localReady,
  longSilent,
  pendingOf,
  SUGGESTED_QUESTIONS,
  type AiStatus,
  type TextPart,
  type Topic,
  type Turn,
} from './localAi';
import { cloudReady, cloudStore } from './cloud';
import { DownloadBox } from './OllamaPanels';
import { OpenFailed, useOpener } from '../widgets/OpenFailed';

const plainInput = { spellCheck: false, autoCapitalize: 'off', autoCorrect: 'off' } as const;

function Parts({ parts }: { parts: TextPart[] }) {
  return <>{parts.map((p, i) => (p.bold ? <strong key={i}>{p.text}</strong> : <span key={i}>{p.text}</span>))}</>;
}

// The light text renderer: paragraphs, lists and bold, all as text.
export function AnswerText({ text }: { text: string }) {
  return (
    <>
      {answerBlocks(text).map((b, i) =>
        b.kind === 'list' ? (
          <ul key={i}>
            {b.items.map((item, j) => (
              <li key={j}>
                <Parts parts={item} />
              </li>
            ))}
          </ul>
        ) : (
          <p key={i}>
            <Parts parts={b.parts} />
          </p>
        ),
      )}
    </>
  );
}

export function waitNote(status: AiStatus | null, now = Date.now()): string {
  if (status && status.lastAnswerMs && longSilent(status, now)) {
    const tail = status.local !== false ? "If it doesn't answer soon, Talvick will offer to restart it." : "If it doesn't answer soon, it may need restarting on that computer.";
    return `Ollama hasn't answered anything ${busySince(status)}. ${tail}`;
  }
  return "Ollama hasn't started on this yet: it may be loading the model, or answering other questions first. It starts on yours when it's free.";
}

// What an assistant turn says besides its content.
export function turnNote(turn: Turn, topic: Topic, scoped: boolean, status: AiStatus | null, hostError?: string | null): string | null {
  if (turn.error) {
    if (hostError) return hostError;
    if (turn.errorKind === 'unreachable') return 'Ollama stopped responding. Is it still running?';
    if (turn.errorKind === 'modelMissing') return "That model isn't installed. Pick another one in Settings.";
    return turn.error;
  }
  if (turn.stopped) return 'Stopped.';
  if (!turn.pending || turn.content !== '') return null;
  if (turn.queued) return "Waiting for the local AI to finish what it's working on (Work Queue)…";
  if (turn.waiting) return waitNote(status);
  if (turn.cloud) return `Waiting for ${turn.cloud}…`;
  if (scoped) return 'Looking at this pipeline…';
  return topic === 'pipelines' ? 'Looking at your pipelines…' : 'Looking at your machine…';
}

export interface ChatExtras {
  errorText?: (turn: Turn) => string | null;
  footer?: (turn: Turn) => ReactNode;
  below?: ReactNode;
  onCleared?: () => void;
}

export interface AskChatProps {
  topic: 'machine' | 'pipelines';
  // The pipeline the chat is about, or none.
  scope: PipelineItem | null;
  // The pipeline being edited, which questions about pipelines carry.
  currentId: string | null;
  store: PipelinesViewStore;
  extras?: ChatExtras;
  // The guided helper, shown in place of the chat in helper mode.
  helper?: ReactNode;
}

export function AskChat({ topic, scope, currentId, store, extras = {}, helper }: AskChatProps) {
  const turns = useStore(askStore.store, (s) => s.turns);
  const status = useStore(askStore.store, (s) => s.status);
  const helperOn = useStore(askStore.store, (s) => s.helper);
  const lastFailed = useStore(store, (s) => (scope ? s.lastRuns[scope.id]?.status === 'failed' : false));
  const guidedPlan = useStore(store, (s) => s.plan !== null && s.plan.guided);
  const [text, setText] = useState('');
  const end = useRef<HTMLDivElement>(null);
  const scopeId = scope?.id ?? null;
  const shown = turns.filter((t) => inConversation(t, topic, scopeId));
  const pending = pendingOf({ turns }) !== undefined;
  const last = shown[shown.length - 1];
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: 'end' });
  }, [shown.length, last?.content.length]);

  if (helper && topic === 'pipelines' && (helperOn || guidedPlan)) return <>{helper}</>;

  const ask = (question: string) => void askStore.sendQuestion(question, topic, currentId, scopeId);
  const send = () => {
    if (text.trim() === '' || pending) return;
    ask(text);
    setText('');
  };
  const act = (entry: AskEntry) => {
    if (entry.question) ask(entry.question);
    else if (entry.action === 'createWithAi' || entry.action === 'addWithAi') askStore.openPlannerHelper(scopeId);
  };

  let empty: ReactNode = null;
  if (shown.length === 0) {
    if (scope) {
      empty = (
        <>
          <p>Ask about “{scope.name}”: its steps, its runs and its console. For example:</p>
          <Suggestions entries={askSuggestions(scope, lastFailed).filter((e) => e.action !== 'more')} onPick={act} />
        </>
      );
    } else if (topic === 'pipelines') {
      empty = (
        <>
          <p>Ask about your pipelines, or let the local AI set one up with you:</p>
          <div className="ask-suggestions">
            <button type="button" className="primary ask-create" onClick={() => askStore.openPlannerHelper(null)}>
              Help me create a pipeline
            </button>
          </div>
          <Suggestions entries={SUGGESTED_QUESTIONS.pipelines.map((q) => ({ label: q, question: q }))} onPick={act} />
        </>
      );
    } else {
      empty = (
        <>
          <p>Ask about what your computer is doing right now or earlier. For example:</p>
          <Suggestions entries={SUGGESTED_QUESTIONS.machine.map((q) => ({ label: q, question: q }))} onPick={act} />
        </>
      );
    }
  }
  const placeholder = scope ? `Ask about “${scope.name}”…` : topic === 'pipelines' ? 'Ask about your pipelines…' : 'Ask about your computer…';

  return (
    <div className="ask-chat">
      <div className="ask-turns" aria-live="polite">
        {empty && <div className="ask-empty muted">{empty}</div>}
        {shown.map((t) =>
          t.role === 'user' ? (
            <div key={t.id} className="ask-turn user">
              {t.content}
            </div>
          ) : (
            <div key={t.id} className={`ask-turn assistant${t.error ? ' failed' : ''}`}>
              {t.cloud && <div className="ask-cloud muted">{t.cloud} · cloud</div>}
              {t.content !== '' && <AnswerText text={t.content} />}
              {(() => {
                const note = turnNote(t, topic, scope !== null, status, t.error ? extras.errorText?.(t) : null);
                return note ? <p className={t.error ? 'error ask-note' : 'muted ask-note'}>{note}</p> : null;
              })()}
              {extras.footer?.(t)}
            </div>
          ),
        )}
        {extras.below}
        <div ref={end} />
      </div>
      <div className="ask-input">
        <textarea
          rows={2}
          aria-label="Your question"
          placeholder={placeholder}
          value={text}
          {...plainInput}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
        />
        <div className="ask-buttons">
          {topic === 'pipelines' && !scope && shown.length > 0 && (
            <button type="button" onClick={() => askStore.openPlannerHelper(null)}>
              Create a pipeline
            </button>
          )}
          {shown.length > 0 && !pending && (
            <button
              type="button"
              onClick={() => {
                askStore.clearConversation(topic, scopeId);
                extras.onCleared?.();
              }}
            >
              Clear
            </button>
          )}
          {pending ? (
            <button type="button" onClick={() => void askStore.stopAnswer()}>
              Stop
            </button>
          ) : (
            <button type="button" className="primary" disabled={text.trim() === ''} onClick={send}>
              Ask
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

function Suggestions({ entries, onPick }: { entries: AskEntry[]; onPick: (e: AskEntry) => void }) {
  return (
    <div className="ask-suggestions">
      {entries.map((e) => (
        <button key={e.label} type="button" onClick={() => onPick(e)}>
          {e.label}
        </button>
      ))}
    </div>
  );
}

// ---- Status cards -------------------------------------------------------------------------------

function CheckAgain() {
  const checking = useStore(askStore.store, (s) => s.checking);
  return (
    <button type="button" disabled={checking} onClick={() => void askStore.checkStatus()}>
      {checking ? 'Checking…' : 'Check again'}
    </button>
  );
}

export function BusyCard({ status }: { status: AiStatus }) {
  return (
    <div className="ask-card">
      <h4>Ollama is busy, checking again…</h4>
      <p>Ollama is at {status.baseUrl} but hasn't answered yet: it may be busy with other questions. Talvick checks again in a few seconds.</p>
    </div>
  );
}

// Ollama accepts connections but doesn't answer. A local one with its port to itself can be
// restarted, after a confirmation that says what stops.
export function StuckCard({ status, settingsPlace, waiting }: { status: AiStatus; settingsPlace: string; waiting: boolean }) {
  const restarting = useStore(askStore.store, (s) => s.restarting);
  const [step, setStep] = useState<'idle' | 'asking' | 'restart' | 'unread'>('idle');
  const [job, setJob] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const canRestart = status.local !== false && !status.otherOnPort;
  const ask = async () => {
    setStep('asking');
    setError(null);
    try {
      const plan = await askStore.restartPlan();
      setJob(typeof plan.job === 'string' ? plan.job : null);
      setStep(askStore.restartMode(plan));
    } catch (e) {
      setError(errorText(e));
      setStep('idle');
    }
  };
  const restart = async (defaults: boolean) => {
    setError(null);
    try {
      await askStore.restartOllama(defaults);
      setStep('idle');
    } catch (e) {
      if (askStore.isSettingsUnread(e)) setStep('unread');
      else {
        setError(errorText(e));
        setStep('idle');
      }
    }
  };
  return (
    <div className="ask-card">
      <h4>Ollama isn't answering</h4>
      <p>
        Ollama at {status.baseUrl} accepts connections but hasn't answered {busySince(status)}. It may be stuck, or this computer too busy to
        answer. Talvick keeps checking every 30 seconds and goes back to the chat when it answers.
      </p>
      {waiting && <p>Your question is still waiting.{canRestart ? ' Restarting Ollama stops it; ask it again once Ollama answers.' : ''}</p>}
      {status.local === false && <p>Restart Ollama on that computer, or change the address in {settingsPlace}.</p>}
      {status.otherOnPort && <p>Another program is using port {portOf(status.baseUrl)}.</p>}
      {status.launch?.message && <p className="error">{status.launch.message}</p>}
      {error && <p className="error">{error}</p>}
      {job && <p className="muted">Ollama runs as a background service ({job}). Talvick asks macOS to restart it with its own settings.</p>}
      {step === 'restart' && !restarting && (
        <RestartConfirm label="Restart Ollama" onConfirm={() => void restart(false)} onCancel={() => setStep('idle')}>
          Restart Ollama? Questions Ollama is working on, from Talvick or other apps, stop.
        </RestartConfirm>
      )}
      {step === 'unread' && !restarting && (
        <RestartConfirm label="Restart anyway" onConfirm={() => void restart(true)} onCancel={() => setStep('idle')}>
          Talvick can't read the settings this Ollama was started with, such as where it keeps its models. Restarted by Talvick, it uses Ollama's
          defaults, so models kept elsewhere won't show until you start it your own way again. Questions Ollama is working on, from Talvick or
          other apps, stop.
        </RestartConfirm>
      )}
      <div className="ask-card-buttons">
        {canRestart && (step === 'idle' || step === 'asking' || restarting) && (
          <button type="button" disabled={step === 'asking' || restarting} onClick={() => void ask()}>
            {restarting ? 'Restarting Ollama…' : step === 'asking' ? 'Checking…' : 'Restart Ollama'}
          </button>
        )}
        {!restarting && <CheckAgain />}
      </div>
    </div>
  );
}

function RestartConfirm({ label, onConfirm, onCancel, children }: { label: string; onConfirm: () => void; onCancel: () => void; children: ReactNode }) {
  return (
    <div className="ask-confirm">
      <p>{children}</p>
      <div className="ask-card-buttons">
        <button type="button" className="danger" onClick={onConfirm}>
          {label}
        </button>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function portOf(url: string): string {
  try {
    return new URL(url).port || '11434';
  } catch {
    return '11434';
  }
}

// Ollama can't be reached: starting, installed but stopped, or not there.
export function LaunchCard({ status, settingsPlace = 'Settings' }: { status: AiStatus; settingsPlace?: string }) {
  const restarting = useStore(askStore.store, (s) => s.restarting);
  const waiting = useStore(askStore.store, (s) => pendingOf(s) !== undefined);
  const [error, setError] = useState<string | null>(null);
  if (status.launch?.state === 'starting') {
    return (
      <div className="ask-card">
        <h4>Starting Ollama…</h4>
        {status.launch.path && <p className="mono muted">{status.launch.path}</p>}
      </div>
    );
  }
  if (status.busy) return <StuckCard status={status} settingsPlace={settingsPlace} waiting={waiting} />;
  if (restarting && status.local !== false) {
    return (
      <div className="ask-card">
        <h4>Restarting Ollama…</h4>
        <p className="mono muted">{status.baseUrl}</p>
      </div>
    );
  }
  if (status.installed && status.local !== false && status.launch?.state !== 'remote') {
    return (
      <div className="ask-card">
        <h4>Ollama isn't running</h4>
        <p>Ollama is installed but not answering at {status.baseUrl}. Talvick can start it for you.</p>
        {status.launch?.message && <p className="error">{status.launch.message}</p>}
        {error && <p className="error">{error}</p>}
        <div className="ask-card-buttons">
          <button type="button" className="primary" onClick={() => askStore.startOllama().then(() => setError(null), (e: unknown) => setError(errorText(e)))}>
            Start Ollama
          </button>
          <CheckAgain />
        </div>
      </div>
    );
  }
  return (
    <div className="ask-card">
      <h4>Install Ollama to ask questions</h4>
      <p>
        Talvick answers questions with a model that runs on this computer through Ollama, so your data stays here. Everything else in Talvick
        works without it.
      </p>
      <p className="muted">
        Not reachable at {status.baseUrl}. If Ollama is installed, make sure it's running, or change the address in {settingsPlace}.
      </p>
      <div className="ask-card-buttons">
        <DownloadOllama className="primary" status={status} />
        <CheckAgain />
      </div>
    </div>
  );
}

// Opens Ollama's download page; without a browser to open it, the address to copy instead.
export function DownloadOllama({ status, className, label = 'Download Ollama' }: { status: AiStatus | null; className?: string; label?: string }) {
  const opener = useOpener();
  return (
    <>
      <button type="button" className={className} onClick={() => opener.open(askStore.openDownloadPage)}>
        {label}
      </button>
      <OpenFailed failure={opener.failure} address={status?.downloadUrl ?? null} />
    </>
  );
}

// Reachable without models: the first model to get.
export function ModelCard({ status, onCompare }: { status: AiStatus; onCompare?: () => void }) {
  const pull = useStore(askStore.store, (s) => s.pull);
  const advice = useStore(hardwareStore, (s) => s.advice);
  useEffect(() => {
    if (!hardwareStore.get().advice) void askStore.loadAdvice();
    return askStore.startIdlePoll();
  }, []);
  const model = status.recommendedModel ?? advice?.recommended ?? 'qwen3:4b';
  const reason = advice && advice.recommended === model && advice.recommendedReason ? `. ${advice.recommendedReason}` : '.';
  return (
    <div className="ask-card">
      <h4>Get a model</h4>
      {(status.lostModels?.length ?? 0) > 0 && (
        <p>Ollama restarted without the models it had. If you started it yourself with a models folder, start it that way again.</p>
      )}
      <p>
        Ollama {status.version ?? ''} is running but has no models yet. The recommended one for this computer is {model}
        {reason} It downloads once from the Ollama library and then runs offline.
      </p>
      <DownloadBox model={model} pull={pull} />
      {onCompare && (
        <button type="button" onClick={onCompare}>
          Compare models for this computer
        </button>
      )}
    </div>
  );
}

// ---- Close confirmation -------------------------------------------------------------------------

export interface CloseLoss {
  plan: string | null;
  answer: string | null;
}

export function closeLosses(plan: { stage: string; request: string; guided: boolean } | null, pending: Turn | undefined): CloseLoss {
  let planLine: string | null = null;
  if (plan && plan.guided && plan.stage !== 'placed') {
    planLine =
      plan.stage === 'checking' || plan.stage === 'planning'
        ? `Planning “${plan.request}” stops, and the plan is discarded.`
        : `The plan for “${plan.request}” is discarded.`;
  }
  let answer: string | null = null;
  if (pending) {
    answer =
      (pending.queued || pending.waiting) && pending.content === ''
        ? 'Your question, still waiting for the local AI, is cancelled.'
        : 'The answer being written stops.';
  }
  return { plan: planLine, answer };
}

function escapeIsForAsk(e: KeyboardEvent, panel: HTMLElement | null, unguidedPlan: boolean): boolean {
  const target = e.target instanceof HTMLElement ? e.target : null;
  if (panel && target && panel.contains(target)) return true;
  if (target && (target.closest('input, textarea, select, [contenteditable="true"], [role="dialog"]') !== null)) return false;
  if (document.querySelector('.modal-backdrop, [role="menu"], .picker')) return false;
  return !unguidedPlan;
}

export function CloseConfirm({ panel, store }: { panel: React.RefObject<HTMLElement | null>; store: PipelinesViewStore }) {
  const [asking, setAsking] = useState(false);
  const plan = useStore(store, (s) => s.plan);
  const pending = useStore(askStore.store, pendingOf);
  const box = useRef<HTMLDivElement>(null);
  const askingRef = useRef(asking);
  askingRef.current = asking;
  const close = () => {
    const p = store.get().plan;
    if (p && p.guided && p.stage !== 'placed') void askStore.cancelHelper(helperPipelines(store));
    void askStore.stopAnswer();
    setAsking(false);
    askStore.setAskOpen(false);
  };
  const closeRef = useRef(close);
  closeRef.current = close;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      const s = store.get();
      const unguided = s.plan !== null && !s.plan.guided && s.plan.stage !== 'placed' && s.plan.workflowId === s.currentId;
      if (!askingRef.current && !escapeIsForAsk(e, panel.current, unguided)) return;
      e.preventDefault();
      if (askingRef.current) closeRef.current();
      else setAsking(true);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [panel, store]);
  useEffect(() => {
    if (!asking) return;
    box.current?.querySelector<HTMLButtonElement>('button')?.focus();
    const onDown = (e: MouseEvent) => {
      if (box.current && e.target instanceof Node && !box.current.contains(e.target)) setAsking(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [asking]);
  if (!asking) return null;
  const loss = closeLosses(plan, pending);
  const loses = loss.plan !== null || loss.answer !== null;
  return (
    <div className="ask-close-confirm" role="alertdialog" aria-label="Close Ask?" ref={box}>
      <strong>Close Ask?</strong>
      {loss.plan && <p>{loss.plan}</p>}
      {loss.answer && <p>{loss.answer}</p>}
      {!loses && <p>Your conversation is kept for next time.</p>}
      <p className="muted">Esc again closes it</p>
      <div className="ask-card-buttons">
        <button type="button" onClick={() => setAsking(false)}>
          Keep it open
        </button>
        <button type="button" className={loses ? 'danger' : undefined} onClick={close}>
          Close Ask
        </button>
      </div>
    </div>
  );
}

// What the Ask store's helper clean-up needs of the pipelines store.
export function helperPipelines(store: PipelinesViewStore) {
  return {
    dropPlan: () => store.cancelPlan(),
    stepCount: (id: string) => {
      const w = store.get().workflows.find((x) => x.id === id);
      return w ? w.nodes.filter((n) => n.kind !== 'empty').length : null;
    },
    deletePipeline: (id: string) => store.deletePipeline(id),
  };
}

// ---- "Ask AI" on the canvas ---------------------------------------------------------------------

export function AskAiMenu({ w, store }: { w: PipelineItem; store: PipelinesViewStore }) {
  const [open, setOpen] = useState(false);
  const [more, setMore] = useState(false);
  const [text, setText] = useState('');
  const lastFailed = useStore(store, (s) => s.lastRuns[w.id]?.status === 'failed');
  const localOk = useStore(askStore.store, (s) => localReady(s.status));
  const cloudLabel = useStore(cloudStore.store, (s) => (cloudReady(s.status) ? (s.status?.providers.find((p) => p.provider === s.status?.provider)?.label ?? null) : null));
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    setOpen(false);
  }, [w.id]);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (menu.current && e.target instanceof Node && !menu.current.contains(e.target)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        setOpen(false);
      }
    };
    const onBlur = () => setOpen(false);
    document.addEventListener('mousedown', onDown);
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('blur', onBlur);
    return () => {
      document.removeEventListener('mousedown', onDown);
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('blur', onBlur);
    };
  }, [open]);
  const ask = (question: string) => {
    askStore.askAboutPipeline(w.id);
    void askStore.sendQuestion(question, 'pipelines', w.id, w.id);
    setOpen(false);
  };
  const use = (e: AskEntry) => {
    if (e.question) ask(e.question);
    else if (e.action === 'more') setMore(true);
    else {
      askStore.openPlannerHelper(w.nodes.every((n) => n.kind === 'empty') ? null : w.id);
      setOpen(false);
    }
  };
  return (
    <div className="ask-ai" ref={menu}>
      <button
        type="button"
        title="Ask the local AI about this pipeline"
        aria-expanded={open}
        onClick={() => {
          setMore(false);
          setOpen(!open);
        }}
      >
        Ask AI
      </button>
      {open && (
        <div className="ask-ai-menu" role="menu" aria-label="Ask AI">
          {more ? (
            <>
              <button type="button" role="menuitem" onClick={() => setMore(false)}>
                ‹ Back
              </button>
              {furtherQuestions(w.name).map((e) => (
                <button key={e.label} type="button" role="menuitem" onClick={() => use(e)}>
                  {e.label}
                </button>
              ))}
              <form
                className="ask-ai-form"
                onSubmit={(e) => {
                  e.preventDefault();
                  if (text.trim() !== '') ask(text);
                }}
              >
                <input
                  autoFocus
                  aria-label="Your question about this pipeline"
                  placeholder={`Ask about “${w.name}”…`}
                  value={text}
                  {...plainInput}
                  onChange={(e) => setText(e.target.value)}
                />
                <button type="submit">Ask</button>
              </form>
            </>
          ) : (
            askSuggestions(w, lastFailed).map((e) => (
              <button key={e.label} type="button" role="menuitem" onClick={() => use(e)}>
                {e.label}
              </button>
            ))
          )}
          <p className="ask-ai-foot muted">{!localOk && cloudLabel !== null ? `Cloud · ${cloudLabel} · you see what is sent first` : 'Local AI · nothing leaves this computer'}</p>
        </div>
      )}
    </div>
  );
}
