// The cards of runs that wait for the user's decision, shared by the editor's Approvals pane and
// the approvals window: plain data, an email to a saved list, a cloud send; and decided cards.

import { useState, type ReactNode } from 'react';
import { invoke } from '../bridge';
import { formatClock, linkHost } from '../format';
import { editableFields, emailListOf, isObject, parseJsonText, plainTextInput, shownRecipients, valueLike } from '../model';
import type { ApprovalInfo, DecidedApproval, JsonObject, JsonValue } from '../model';
import { errorText } from '../stores/errors';

export const NOTHING_WAITING =
  'Nothing is waiting. A pipeline with an “Ask me to approve” node, or one that asks a cloud model, pauses here until you decide.';

export interface CardActions {
  decide: (id: string, approve: boolean, data?: JsonValue) => Promise<void>;
  openWorkflow?: (workflowId: string) => void;
}

function useDecide(actions: CardActions, id: string) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const decide = async (approve: boolean, data?: JsonValue) => {
    setBusy(true);
    setError(null);
    try {
      await actions.decide(id, approve, data);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, setError, decide };
}

function OpenLink({ card, disabled }: { card: ApprovalInfo; disabled?: boolean }) {
  const [failure, setFailure] = useState<{ link: string | undefined; text: string } | null>(null);
  let tip = "This step doesn't have a page to open";
  if (card.link) {
    try {
      tip = linkHost(card.link);
    } catch {
      tip = card.link;
    }
  }
  return (
    <>
      <button
        type="button"
        disabled={disabled || !card.link}
        title={tip}
        onClick={() =>
          invoke('pipelines_approval_open_link', { id: card.id }).catch((e) => setFailure({ link: card.link, text: errorText(e) }))
        }
      >
        Open
      </button>
      {failure && failure.link === card.link && <p className="error-line">{failure.text}</p>}
    </>
  );
}

function CardFrame({
  card,
  actions,
  time,
  className,
  children,
  error,
}: {
  card: ApprovalInfo;
  actions: CardActions;
  time: ReactNode;
  className?: string;
  children: ReactNode;
  error: string | null;
}) {
  return (
    <article className={className ? `approval-card ${className}` : 'approval-card'} data-id={card.id}>
      {actions.openWorkflow ? (
        <button type="button" className="link card-pipeline" onClick={() => actions.openWorkflow?.(card.workflowId)}>
          {card.workflowName}
        </button>
      ) : (
        <span className="card-pipeline">{card.workflowName}</span>
      )}
      <p className="card-time muted">{time}</p>
      <h4>{card.title}</h4>
      {card.message !== '' && <p>{card.message}</p>}
      {children}
      {error && <p className="error-line">{error}</p>}
    </article>
  );
}

function PlainCard({ card, actions }: { card: ApprovalInfo; actions: CardActions }) {
  const { busy, error, setError, decide } = useDecide(actions, card.id);
  const fields = editableFields(card.data);
  const [edits, setEdits] = useState<Record<string, string>>({});
  const [json, setJson] = useState<string | null>(null);
  const edited = Object.keys(edits).length > 0 || json !== null;
  const approve = () => {
    if (json !== null) {
      const p = parseJsonText(json);
      if (!p.ok) {
        setError(`That isn't valid JSON: ${p.error}`);
        return;
      }
      void decide(true, p.value);
      return;
    }
    if (Object.keys(edits).length > 0 && isObject(card.data)) {
      const data: JsonObject = { ...card.data };
      for (const [k, text] of Object.entries(edits)) data[k] = valueLike(card.data[k], text);
      void decide(true, data);
      return;
    }
    void decide(true);
  };
  return (
    <CardFrame
      card={card}
      actions={actions}
      error={error}
      time={`asked ${formatClock(card.requestedAt)} · waits until ${formatClock(card.expiresAt)}`}
    >
      {json !== null ? (
        <label className="field">
          Data to pass on (JSON)
          <textarea rows={8} className="mono" value={json} {...plainTextInput} onChange={(e) => setJson(e.target.value)} />
        </label>
      ) : fields.length > 0 ? (
        fields.map(([k, v]) => {
          const text = edits[k] ?? (v === null ? '' : String(v));
          const long = text.includes('\n') || text.length > 80;
          const set = (t: string) => setEdits((e) => ({ ...e, [k]: t }));
          return (
            <label key={k} className="field">
              {k}
              {long ? (
                <textarea rows={Math.min(12, Math.max(4, text.split('\n').length + 1))} value={text} onChange={(e) => set(e.target.value)} />
              ) : (
                <input type="text" value={text} {...plainTextInput} onChange={(e) => set(e.target.value)} />
              )}
            </label>
          );
        })
      ) : (
        <pre className="json">{JSON.stringify(card.data, null, 2)}</pre>
      )}
      {json === null && (
        <button type="button" className="link" onClick={() => setJson(JSON.stringify(card.data, null, 2))}>
          Edit as JSON
        </button>
      )}
      <div className="row card-actions">
        <button type="button" className="primary" disabled={busy} onClick={approve}>
          {edited ? 'Approve with edits' : 'Approve'}
        </button>
        <button type="button" disabled={busy} onClick={() => void decide(false)}>
          Reject
        </button>
        {edited && (
          <button
            type="button"
            disabled={busy}
            onClick={() => {
              setEdits({});
              setJson(null);
              setError(null);
            }}
          >
            Undo edits
          </button>
        )}
        <OpenLink card={card} disabled={busy} />
      </div>
    </CardFrame>
  );
}

function EmailListCard({ card, actions }: { card: ApprovalInfo; actions: CardActions }) {
  const { busy, error, decide } = useDecide(actions, card.id);
  const list = emailListOf(card.data);
  const data = isObject(card.data) ? card.data : {};
  const first = { subject: typeof data.subject === 'string' ? data.subject : '', body: typeof data.body === 'string' ? data.body : '' };
  const [subject, setSubject] = useState(first.subject);
  const [body, setBody] = useState(first.body);
  if (!list) return null;
  const changed = subject !== first.subject || body !== first.body;
  const each = list.mode === 'each';
  return (
    <CardFrame card={card} actions={actions} error={error} time={`asked ${formatClock(card.requestedAt)} · waits until ${formatClock(card.expiresAt)}`}>
      <p>
        <strong>
          {list.count} {list.count === 1 ? 'person' : 'people'} on “{list.name}”
        </strong>
        {each ? `: ${list.count} separate emails` : ': one email, everyone in Bcc'}
      </p>
      <p className="muted">{shownRecipients(list)}</p>
      <label className="field">
        Subject
        <input type="text" value={subject} onChange={(e) => setSubject(e.target.value)} />
      </label>
      <label className="field">
        Message
        <textarea rows={8} value={body} onChange={(e) => setBody(e.target.value)} />
      </label>
      {each && <p className="hint">{'{{recipient.name}} and {{recipient.email}} are filled in for each person.'}</p>}
      <div className="row card-actions">
        <button type="button" className="primary" disabled={busy} onClick={() => void decide(true, { ...data, subject, body })}>
          {changed ? `Send edited email to ${list.count}` : `Send to ${list.count}`}
        </button>
        {changed && (
          <button
            type="button"
            disabled={busy}
            onClick={() => {
              setSubject(first.subject);
              setBody(first.body);
            }}
          >
            Undo edits
          </button>
        )}
        <button type="button" disabled={busy} onClick={() => void decide(false)}>
          Don’t send
        </button>
        <OpenLink card={card} disabled={busy} />
      </div>
    </CardFrame>
  );
}

export function costText(tokens: number, cost: number | null): string {
  const money = cost === null ? 'paid by your plan' : `about $${cost.toFixed(cost < 0.01 ? 4 : 2)} to send, plus the answer`;
  return `~${tokens.toLocaleString()} tokens, ${money}. `;
}

function CloudCard({ card, actions, cloud }: { card: ApprovalInfo; actions: CardActions; cloud: JsonObject }) {
  const { busy, error, decide } = useDecide(actions, card.id);
  const proposed = typeof cloud.text === 'string' ? cloud.text : '';
  const [editing, setEditing] = useState<string | null>(null);
  const [showSystem, setShowSystem] = useState(false);
  const redactions = Array.isArray(cloud.redactions) ? cloud.redactions.map(String) : [];
  const warnings = Array.isArray(cloud.warnings) ? cloud.warnings.map(String) : [];
  const tokens = typeof cloud.estimatedInputTokens === 'number' ? cloud.estimatedInputTokens : 0;
  const cost = typeof cloud.estimatedInputCostUsd === 'number' ? cloud.estimatedInputCostUsd : null;
  const differs = editing !== null && editing !== proposed;
  return (
    <CardFrame
      card={card}
      actions={actions}
      error={error}
      className="cloud"
      time={`asked ${formatClock(card.requestedAt)} · cancelled at ${formatClock(card.expiresAt)} if you don't answer`}
    >
      <p>
        Goes to {String(cloud.company ?? '')} ({String(cloud.modelLabel ?? '')}) · {String(cloud.authLabel ?? '')}
      </p>
      <p>
        {costText(tokens, cost)}
        {redactions.length > 0 ? `Filtered out: ${redactions.join(', ')}.` : 'The privacy filter found nothing to replace.'}
      </p>
      {editing === null ? (
        <pre className="send-text">{proposed}</pre>
      ) : (
        <label className="field">
          Text to send
          <textarea rows={10} className="mono" value={editing} onChange={(e) => setEditing(e.target.value)} />
        </label>
      )}
      {warnings.map((t, i) => (
        <p key={i} className="warn">
          {t}
        </p>
      ))}
      <button type="button" className="link" onClick={() => setShowSystem((s) => !s)}>
        {showSystem ? 'Hide' : 'Show'} the instructions sent with it
      </button>
      {showSystem && <pre className="send-text">{String(cloud.system ?? '')}</pre>}
      {typeof cloud.dataNote === 'string' && <p className="hint">{cloud.dataNote}</p>}
      <div className="row card-actions">
        <button type="button" className="primary" disabled={busy} onClick={() => void decide(true, { text: editing ?? proposed })}>
          {differs ? 'Send edited text' : 'Send'}
        </button>
        <button type="button" disabled={busy} onClick={() => setEditing(editing === null ? proposed : null)}>
          {editing === null ? 'Edit' : 'Undo edits'}
        </button>
        <button type="button" disabled={busy} onClick={() => void decide(false)}>
          Cancel
        </button>
        <OpenLink card={card} disabled={busy} />
      </div>
    </CardFrame>
  );
}

export function ApprovalCard({ card, actions }: { card: ApprovalInfo; actions: CardActions }) {
  if (isObject(card.cloud)) return <CloudCard card={card} actions={actions} cloud={card.cloud} />;
  if (emailListOf(card.data)) return <EmailListCard card={card} actions={actions} />;
  return <PlainCard card={card} actions={actions} />;
}

// The back end gives the failure text of a run that failed after the decision; an older one gave
// only a flag.
function failureOf(card: DecidedApproval): string | null {
  const f: unknown = card.failed;
  if (typeof f === 'string') return f !== '' ? f : null;
  return f === true ? '' : null;
}

export function outcomeText(card: DecidedApproval): string {
  const failed = failureOf(card);
  const approved = card.outcome === 'approved' || card.outcome === 'approvedWithEdits';
  let text: string;
  if (isObject(card.cloud)) text = approved ? 'Sent' : card.outcome === 'expired' ? 'Not sent in time' : 'Cancelled';
  else if (emailListOf(card.data)) text = approved ? 'Sent' : 'Not sent';
  else
    text = failed !== null && card.outcome === 'approvedWithEdits'
      ? 'Approved'
      : { approved: 'Approved', approvedWithEdits: 'Approved with edits', rejected: 'Rejected', expired: 'Expired' }[card.outcome];
  if (failed !== null) return `${text}, then failed: ${failed}`;
  return card.running ? `${text}, running…` : text;
}

export function DecidedCard({ card, actions }: { card: DecidedApproval; actions: CardActions }) {
  return (
    <CardFrame card={card} actions={actions} error={null} className="decided" time={<span className={failureOf(card) !== null ? 'warn' : undefined}>{`${outcomeText(card)} · ${formatClock(card.decidedAt)}`}</span>}>
      <pre className="json">{JSON.stringify(card.data, null, 2)}</pre>
      <div className="row card-actions">
        <OpenLink card={card} />
      </div>
    </CardFrame>
  );
}
