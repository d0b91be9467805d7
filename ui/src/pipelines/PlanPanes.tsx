// "Create with AI": the plan box on the canvas (a request from the step picker), the "Building..."
// strip while the local AI plans, and the guided helper inside the Ask panel, which asks one
// question at a time before the planned steps are added. The planned steps stand on the canvas as
// ghosts until the user accepts them; nothing is stored before that.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Icon } from '../icons/Icon';
import { askStore, type AiStatus } from '../localai/localAi';
import { DownloadOllama, helperPipelines } from '../localai/AskChat';
import { SignInButton, SignInForms } from './SignInForms';
import { accountLabel, nodeById, providerName, settingsOf, typeOf } from '../model';
import type { Account, JsonObject, JsonValue, PipelineItem, SettingField } from '../model';
import {
  gapText,
  httpRequestForGap,
  modelLabel,
  plannerChoices,
  planFor,
  planQuestions,
  setPlanAccount,
  setPlanField,
  type PlanQuestion,
} from '../stores/pipelinePlanner';
import type { Plan, PlanState, PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';

const plainInput = { spellCheck: false, autoCapitalize: 'off', autoCorrect: 'off' } as const;

function unreachableLines(status: AiStatus | null, remoteText: string) {
  if (!status || status.reachable) return { lines: [] as string[], button: null as 'start' | 'get' | null };
  const remote = status.local === false;
  const lines = remote ? [remoteText.replace('{address}', status.baseUrl)] : [];
  const button: 'start' | 'get' | null = !remote && status.installed ? 'start' : !remote ? 'get' : null;
  return { lines, button };
}

function OllamaButton({ kind }: { kind: 'start' | 'get' | null }) {
  if (kind === 'start')
    return (
      <button type="button" onClick={() => void askStore.startOllama().catch(() => {})}>
        Start Ollama
      </button>
    );
  if (kind === 'get') return <DownloadOllama status={askStore.store.get().status} label="Get Ollama" />;
  return null;
}

// A failed plan's message and, while the local AI can't be reached, how to reach it (drawn again
// when its status arrives), then "Try again" and the caller's other buttons.
function PlanFailure({
  message,
  remoteText,
  offlineNote = null,
  onAgain,
  children,
}: {
  message: string;
  remoteText: string;
  offlineNote?: string | null;
  onAgain: () => void;
  children?: ReactNode;
}) {
  const status = useStore(askStore.store, (s) => s.status);
  const { lines, button } = unreachableLines(status, remoteText);
  return (
    <>
      <p className="error">{message}</p>
      {lines.map((l) => (
        <p key={l}>{l}</p>
      ))}
      {offlineNote && status && !status.reachable && <p className="muted">{offlineNote}</p>}
      <div className="plan-buttons">
        <OllamaButton kind={button} />
        <button type="button" onClick={onAgain}>
          Try again
        </button>
        {children}
      </div>
    </>
  );
}

// ---- The plan box -------------------------------------------------------------------------------

// The plan as a pipeline document for the proposal check: its steps and links, no accounts.
function planDocument(p: Plan, fallbackName: string): JsonObject {
  return {
    name: p.name ?? fallbackName,
    nodes: p.nodes.map((n) => ({
      id: n.id,
      typeId: n.typeId,
      position: { x: n.position.x, y: n.position.y },
      config: n.config,
      ...(n.parent ? { parent: n.parent } : {}),
    })),
    edges: p.edges.map((e) => ({ fromNode: e.fromNode, fromPort: e.fromPort, toNode: e.toNode, toPort: e.toPort })),
  } as unknown as JsonObject;
}

export function PlanBox({ w, store }: { w: PipelineItem; store: PipelinesViewStore }) {
  const plan = useStore(store, (s) => planFor(s.plan, w.id));
  const askOpen = useStore(askStore.store, (s) => s.open);
  const registry = useStore(store, (s) => s.registry);
  const stage = plan?.stage;
  const hidden = plan !== null && plan.guided && askOpen;
  useEffect(() => {
    if (!stage || stage === 'placed' || hidden) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.preventDefault();
      store.cancelPlan();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [stage, hidden, store]);
  useEffect(() => {
    if (stage === 'error') void askStore.checkStatus();
  }, [stage]);
  if (!plan || hidden) return null;
  const again = () => void store.startPlan(w.id, plan.request, { guided: plan.guided, again: true, anyway: true });

  let body: ReactNode;
  let label = 'Create with AI';
  if (plan.stage === 'checking' || plan.stage === 'planning') {
    body = (
      <>
        <h4>Planning “{plan.request}”…</h4>
        <p className="muted">The local AI is choosing steps, then their settings. Nothing leaves this computer.</p>
        <div className="plan-buttons">
          <button type="button" onClick={store.cancelPlan}>
            Cancel
          </button>
        </div>
      </>
    );
  } else if (plan.stage === 'tooSmall') {
    label = 'Model too small';
    body = (
      <>
        <p>
          {modelLabel(plan.model)} is too small to plan pipelines reliably.
          {plan.model.suggestion ? ` Talvick suggests ${plan.model.suggestion} for this computer (download it in Ask → Settings).` : ''}
        </p>
        <div className="plan-buttons">
          <button type="button" className="primary" onClick={() => void store.startPlan(w.id, plan.request, { guided: plan.guided, anyway: true })}>
            Try anyway
          </button>
          <button type="button" onClick={store.cancelPlan}>
            Cancel
          </button>
        </div>
      </>
    );
  } else if (plan.stage === 'error') {
    body = (
      <PlanFailure
        message={plan.message}
        remoteText="Talvick can’t start Ollama at {address}: start it on that computer, or change the address in Ask’s Settings."
        offlineNote="Searching the node list still works without it: type a node’s name in the picker."
        onAgain={again}
      >
        <button type="button" onClick={store.cancelPlan}>
          Close
        </button>
      </PlanFailure>
    );
  } else if (plan.stage === 'placed') {
    const n = plan.ids.length;
    body = (
      <>
        <p>
          Placed {n} node{n === 1 ? '' : 's'}. Fill in what’s missing, then switch the pipeline on.
        </p>
        {plan.paused && <p>This pipeline was on, so Talvick switched it off until you’ve checked the new steps.</p>}
        <div className="plan-buttons">
          <button type="button" onClick={store.takeBackPlan}>
            Undo
          </button>
          <button type="button" className="primary" onClick={store.cancelPlan}>
            OK
          </button>
        </div>
      </>
    );
  } else {
    label = 'Planned pipeline';
    const p = plan.plan;
    const gaps = p.steps.map((id) => nodeById(p, id)).filter((n) => n && gapText(n) !== null);
    body = (
      <>
        <h4>{p.steps.length === 0 ? 'Nothing in Talvick does this yet.' : p.summary || 'A planned pipeline.'}</h4>
        <p className="muted">
          Planned by {modelLabel(plan.model)} from “{plan.request}”.{plan.model.fit === 'small' ? ' A small model: check each step before using it.' : ''}
        </p>
        {p.needed.length > 0 && (
          <div className="plan-needed">
            <strong>Still to fill in</strong>
            {p.needed.map((e) => (
              <p key={e.nodeId}>
                {e.name}: {e.items.join('; ')}
              </p>
            ))}
          </div>
        )}
        {p.warnings.map((x) => (
          <p key={x} className="warn">
            {x}
          </p>
        ))}
        {(p.gaps.length > 0 || gaps.length > 0 || p.site) && (
          <div className="plan-gaps">
            <strong>No step does this</strong>
            {p.gaps.map((g) => (
              <p key={g}>{g}</p>
            ))}
            {p.site && (
              <button
                type="button"
                onClick={() => {
                  const at = nodeById(p, p.steps[0])?.position ?? { x: 0, y: 0 };
                  store.cancelPlan();
                  store.setPicker({ stage: 'pick', at, discover: p.site ?? '' });
                }}
              >
                Discover what {p.site} offers
              </button>
            )}
            {gaps.map((n) =>
              n ? (
                <button key={n.id} type="button" onClick={() => store.setPlan(httpRequestForGap(p, n.id, registry))}>
                  Use an HTTP request {gaps.length === 1 ? 'instead' : 'for this gap'}
                </button>
              ) : null,
            )}
            <p className="muted">
              Or add an MCP server that can do it: its tools become steps the planner can use.{' '}
              <button type="button" className="link" onClick={() => store.setSide('accounts')}>
                Add an MCP server
              </button>
            </p>
          </div>
        )}
        <div className="plan-buttons">
          <button type="button" className="primary" disabled={p.steps.length === 0} onClick={() => void store.placePlan()}>
            Accept
          </button>
          <button
            type="button"
            disabled={p.steps.length === 0}
            onClick={() => {
              const document = planDocument(p, w.name);
              store.cancelPlan();
              void store.proposeDraft(document, modelLabel(plan.model));
            }}
          >
            Open as a draft
          </button>
          <button type="button" onClick={again}>
            Try again
          </button>
          <button type="button" onClick={store.cancelPlan}>
            Discard
          </button>
        </div>
      </>
    );
  }
  return (
    <div className="plan-box" role="dialog" aria-label={label}>
      {body}
    </div>
  );
}

export function BuildingStrip({ w, store, raised }: { w: PipelineItem; store: PipelinesViewStore; raised: boolean }) {
  const busy = useStore(store, (s) => s.plan?.workflowId === w.id && (s.plan.stage === 'checking' || s.plan.stage === 'planning'));
  if (!busy) return null;
  return (
    <div className={raised ? 'building-strip raised' : 'building-strip'} aria-label="Building">
      Building...
      {[0, 1, 2].map((g) => (
        <span key={g} className={`building-dash group-${g}`} style={{ animationDelay: `${g * 0.12}s` }} />
      ))}
    </div>
  );
}

// ---- The guided helper --------------------------------------------------------------------------

const EXAMPLES = [
  'When a new email arrives, notify my Telegram',
  'Every morning at 9, summarize my calendar and send it to me',
  'When a file lands in Downloads, move it to a folder',
];

function answerText(q: PlanQuestion, plan: Plan, accounts: { id: string; displayName: string; email: string }[]): string | null {
  const node = nodeById(plan, q.nodeId);
  if (!node) return null;
  if (q.kind === 'account') {
    const a = node.accountRef ? accounts.find((x) => x.id === node.accountRef) : undefined;
    return a ? accountLabel(a) : null;
  }
  const value = settingsOf(node)[q.key];
  if (value === undefined || value === null || value === '') return null;
  if (typeof value === 'boolean') return value ? 'Yes' : 'No';
  const at = q.field.enum?.findIndex((v) => v === value) ?? -1;
  if (at >= 0 && q.field.enumLabels?.[at]) return q.field.enumLabels[at] as string;
  return typeof value === 'string' ? value : JSON.stringify(value);
}

// The plain field of one setting, writing into the planned step.
function PlanField({ field, value, onChange, label }: { field: SettingField; value: JsonValue | undefined; onChange: (v: JsonValue | undefined) => void; label: string }) {
  if (field.type === 'boolean') {
    return (
      <label className="plan-field">
        <input type="checkbox" checked={value === true} onChange={(e) => onChange(e.target.checked)} /> {field.title ?? label}
      </label>
    );
  }
  if (field.enum) {
    return (
      <select aria-label={label} value={value === undefined ? '' : String(value)} onChange={(e) => onChange(field.enum?.find((v) => String(v) === e.target.value))}>
        <option value="">—</option>
        {field.enum.map((v, i) => (
          <option key={String(v)} value={String(v)}>
            {field.enumLabels?.[i] ?? String(v)}
          </option>
        ))}
      </select>
    );
  }
  const text = value === undefined || value === null ? '' : typeof value === 'string' ? value : JSON.stringify(value);
  return (
    <input
      aria-label={label}
      data-autofocus
      value={text}
      placeholder={typeof field['x-example'] === 'string' ? field['x-example'] : undefined}
      {...plainInput}
      onChange={(e) => {
        const t = e.target.value;
        if (field.type === 'number' || field.type === 'integer') onChange(t === '' ? undefined : Number(t));
        else onChange(t);
      }}
    />
  );
}

export function GuidedHelper({ store }: { store: PipelinesViewStore }) {
  const into = useStore(askStore.store, (s) => s.helperInto);
  const plan = useStore(store, (s) => (s.plan && s.plan.guided ? s.plan : null));
  const registry = useStore(store, (s) => s.registry);
  const accounts = useStore(store, (s) => s.accounts);
  const workflows = useStore(store, (s) => s.workflows);
  const [text, setText] = useState('');
  const [at, setAt] = useState(0);
  const end = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  const target = plan ? workflows.find((x) => x.id === plan.workflowId) : into ? workflows.find((x) => x.id === into) : undefined;
  const existing = into !== null && target !== undefined && target.nodes.some((n) => n.kind !== 'empty');
  const ready = plan?.stage === 'ready' ? plan : null;
  const questions = ready ? planQuestions(ready.plan, registry) : [];
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: 'end' });
  }, [plan?.stage, at]);
  useEffect(() => {
    if (!plan) box.current?.focus();
  }, [plan]);
  useEffect(() => {
    if (plan?.stage !== 'ready') setAt(0);
  }, [plan?.stage]);

  const cancel = () => void askStore.cancelHelper(helperPipelines(store));
  const send = async () => {
    const request = text.trim();
    if (request === '') return;
    let id = into ?? null;
    if (id === null) {
      const current = store.get().workflows.find((x) => x.id === store.get().currentId);
      if (current && current.nodes.every((n) => n.kind === 'empty')) id = current.id;
    }
    if (id === null) {
      id = await store.createPipeline({ picker: false });
      if (id === null) return;
      askStore.rememberHelperPipeline(id);
    }
    askStore.openPlannerHelper(id);
    store.selectPipeline(id);
    void store.startPlan(id, request, { guided: true });
  };
  const again = (anyway = false) => plan && void store.startPlan(plan.workflowId, plan.request, { guided: true, again: !anyway, anyway: true });

  let body: ReactNode = null;
  if (!plan) {
    body = (
      <div className="helper-start">
        <p>
          {existing ? 'What should it add?' : 'What should the pipeline do?'} Say it in a sentence. The local AI picks the steps, then I'll ask about the
          accounts and details it needs.
        </p>
        <textarea
          ref={box}
          rows={3}
          aria-label="What the pipeline should do"
          placeholder="I'd like to check for new emails and notify my Telegram"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <div className="helper-examples">
          {EXAMPLES.map((x) => (
            <button key={x} type="button" onClick={() => setText(x)}>
              {x}
            </button>
          ))}
        </div>
        <button type="button" className="primary" disabled={text.trim() === ''} onClick={() => void send()}>
          Plan it
        </button>
        <p className="muted">Runs on the local AI. Nothing leaves this computer.</p>
      </div>
    );
  } else {
    body = (
      <>
        <div className="ask-turn user">{plan.request}</div>
        <HelperStage
          plan={plan}
          store={store}
          questions={questions}
          at={at}
          setAt={setAt}
          accounts={accounts}
          again={again}
          target={target}
        />
      </>
    );
  }
  return (
    <div className="ask-helper" aria-label="Create with AI">
      <div className="helper-bar">
        <strong>{existing && target ? `Add to “${target.name}” with AI` : 'Create a pipeline with AI'}</strong>
        {plan?.stage !== 'placed' && (
          <button type="button" onClick={cancel}>
            Cancel
          </button>
        )}
      </div>
      <div className="helper-body">
        {body}
        <div ref={end} />
      </div>
    </div>
  );
}

interface StageProps {
  plan: PlanState;
  store: PipelinesViewStore;
  questions: PlanQuestion[];
  at: number;
  setAt: (n: number) => void;
  accounts: { id: string; provider: string; displayName: string; email: string; status: string }[];
  again: (anyway?: boolean) => void;
  target: PipelineItem | undefined;
}

function HelperStage({ plan, store, questions, at, setAt, accounts, again, target }: StageProps) {
  const registry = useStore(store, (s) => s.registry);
  if (plan.stage === 'checking' || plan.stage === 'planning') {
    return <p className="muted helper-working">Choosing the steps, then their settings…</p>;
  }
  if (plan.stage === 'tooSmall') {
    return (
      <div className="helper-message">
        <p>
          {plan.model.model || 'This model'} is too small to plan pipelines reliably.
          {plan.model.suggestion ? ` Talvick suggests ${plan.model.suggestion} for this computer (Settings → Download another model).` : ''}
        </p>
        <button type="button" className="primary" onClick={() => again(true)}>
          Try anyway
        </button>
      </div>
    );
  }
  if (plan.stage === 'error') {
    return (
      <div className="helper-message">
        <PlanFailure
          message={plan.message}
          remoteText="Talvick can't start Ollama at {address}: start it on that computer, or change the address in Settings, under Ask in Talvick's main window."
          onAgain={() => again()}
        />
      </div>
    );
  }
  if (plan.stage === 'placed') {
    const name = target?.name || 'the pipeline';
    const unlinked = target
      ? plan.ids.map((id) => nodeById(target, id)).filter((n) => n && n.kind === 'account' && !n.accountRef)
      : [];
    return (
      <div className="helper-message">
        <p>
          Added to {name}. {plan.paused ? "I switched it off so nothing runs before you've checked it. " : ''}Switch it on when you're ready.
        </p>
        {target && target.problems.length > 0 && (
          <>
            <p>Before it can run:</p>
            <ul>
              {target.problems.slice(0, 6).map((p) => (
                <li key={p}>{p}</li>
              ))}
            </ul>
          </>
        )}
        {unlinked.map((n) =>
          n ? (
            <button key={n.id} type="button" className="link" onClick={() => store.selectNode(n.id)}>
              Choose the {typeOf(registry, n.typeId)?.name ?? 'account'}
            </button>
          ) : null,
        )}
        <div className="plan-buttons">
          <button
            type="button"
            className="primary"
            onClick={() => {
              store.cancelPlan();
              askStore.rememberHelperPipeline(null);
              askStore.closeHelper();
            }}
          >
            Done
          </button>
          <button type="button" onClick={store.takeBackPlan}>
            Undo
          </button>
        </div>
      </div>
    );
  }
  const p = plan.plan;
  const steps = p.steps.map((id) => nodeById(p, id)).filter((n) => n !== undefined);
  const allGaps = steps.length > 0 && steps.every((n) => n && gapText(n) !== null);
  const choices = plannerChoices(p, registry);
  const update = (next: Plan) => store.setPlan(next);
  const done = at >= questions.length;
  return (
    <>
      <div className="helper-message helper-plan">
        <p>{p.summary || "Here's a plan."}</p>
        <ol className="helper-steps">
          {steps.map((n) => {
            if (!n) return null;
            const gap = gapText(n);
            const type = typeOf(registry, n.typeId);
            return (
              <li key={n.id}>
                {gap !== null ? (
                  <span className="warn">Missing: {gap}</span>
                ) : (
                  <>
                    <Icon name={type?.icon ?? 'dot'} /> {type?.name ?? n.typeId}
                  </>
                )}
              </li>
            );
          })}
        </ol>
        <p className="muted">It's on the canvas as a preview. Nothing is added yet.</p>
        {plan.model.fit === 'small' && <p className="muted">A small model planned this: check each step.</p>}
        {p.warnings.map((x) => (
          <p key={x} className="warn">
            {x}
          </p>
        ))}
      </div>
      {questions.slice(0, at).map((q, i) => (
        <div key={`${q.nodeId}/${q.kind === 'field' ? q.key : 'account'}`} className="helper-answered">
          <p>{q.text}</p>
          <button type="button" className="helper-answer" title="Change this answer" onClick={() => setAt(i)}>
            {answerText(q, p, accounts) ?? (q.kind === 'account' ? 'Later' : 'Skip')}
          </button>
        </div>
      ))}
      {!done && questions[at] && (
        <HelperQuestion
          key={at}
          q={questions[at] as PlanQuestion}
          i={at}
          n={questions.length}
          plan={p}
          accounts={accounts}
          onChange={update}
          onNext={() => setAt(at + 1)}
          onBack={at > 0 ? () => setAt(at - 1) : null}
          store={store}
        />
      )}
      {done && (
        <div className="helper-message">
          {allGaps ? (
            <p>Nothing in Talvick does this yet. Try saying it another way.</p>
          ) : (
            <p>
              {questions.length > 0 ? "That's everything I need." : "Nothing to ask: it's ready."} Add it to the pipeline? It stays off until you switch it on.
            </p>
          )}
          {choices.length > 0 && (
            <>
              <p>Still to choose in a step's settings:</p>
              <ul>
                {choices.map((c) => (
                  <li key={`${c.step}/${c.what}`}>
                    {c.step}: {c.what}
                  </li>
                ))}
              </ul>
            </>
          )}
          <div className="plan-buttons">
            <button type="button" className="primary" disabled={allGaps || steps.length === 0} onClick={() => void store.placePlan()}>
              Add to the pipeline
            </button>
            {questions.length > 0 && (
              <button type="button" onClick={() => setAt(questions.length - 1)}>
                Back
              </button>
            )}
            <button type="button" onClick={() => again()}>
              Try again
            </button>
          </div>
        </div>
      )}
    </>
  );
}

// The ways to add an account of the provider; the account added answers the question.
function HelperSignIn({ provider, store, onAdded }: { provider: string; store: PipelinesViewStore; onAdded: (id: string) => void }) {
  const record = useStore(store, (s) => s.providers.find((p) => p.id === provider));
  if (!record) return null;
  const added = (account: Account) => onAdded(account.id);
  return (
    <div className="helper-sign-in">
      {record.oauth && <SignInButton provider={record} store={store} onAdded={added} />}
      <SignInForms provider={record} store={store} onAdded={added} />
    </div>
  );
}

function BackButton({ onBack }: { onBack: (() => void) | null }) {
  return onBack ? (
    <button type="button" onClick={onBack}>
      Back
    </button>
  ) : null;
}

function HelperQuestion(props: {
  q: PlanQuestion;
  i: number;
  n: number;
  plan: Plan;
  accounts: { id: string; provider: string; displayName: string; email: string; status: string }[];
  onChange: (plan: Plan) => void;
  onNext: () => void;
  onBack: (() => void) | null;
  store: PipelinesViewStore;
}) {
  const { q, i, n, plan, accounts, onChange, onNext, onBack, store } = props;
  const node = nodeById(plan, q.nodeId);
  if (q.kind === 'account') {
    const mine = accounts.filter((a) => a.provider === q.provider);
    const chosen = node?.accountRef ?? null;
    return (
      <div className="helper-question">
        <p className="muted">
          {i + 1} of {n}
        </p>
        <p>{q.text}</p>
        {mine.length === 0 && <p className="muted">No {providerName(q.provider)} account is connected yet.</p>}
        {mine.map((a) => (
          <label key={a.id} className="helper-choice">
            <input type="radio" name={`account-${q.nodeId}`} checked={chosen === a.id} onChange={() => onChange(setPlanAccount(plan, q.nodeId, a.id))} />{' '}
            {accountLabel(a)}
            {a.status !== 'connected' ? ' (sign in again)' : ''}
          </label>
        ))}
        <HelperSignIn provider={q.provider} store={store} onAdded={(id) => onChange(setPlanAccount(plan, q.nodeId, id))} />
        <div className="plan-buttons">
          <button type="button" className="primary" onClick={onNext}>
            {chosen ? 'Next' : 'Decide later'}
          </button>
          <BackButton onBack={onBack} />
        </div>
      </div>
    );
  }
  const value = node ? settingsOf(node)[q.key] : undefined;
  const set = (v: JsonValue | undefined) => onChange(setPlanField(plan, q.nodeId, q.key, v));
  return (
    <div className="helper-question">
      <p className="muted">
        {i + 1} of {n} · {q.step}
      </p>
      <p>{q.text}</p>
      {q.field.type !== 'boolean' && <p className="helper-field-title">{q.field.title ?? q.key}</p>}
      <PlanField field={q.field} value={value} onChange={set} label={q.field.title ?? q.key} />
      <div className="plan-buttons">
        <button type="button" className="primary" onClick={onNext}>
          Next
        </button>
        <button
          type="button"
          onClick={() => {
            if (q.field.type !== 'boolean') set(undefined);
            onNext();
          }}
        >
          {q.required ? 'Later' : 'Skip'}
        </button>
        <BackButton onBack={onBack} />
      </div>
    </div>
  );
}
