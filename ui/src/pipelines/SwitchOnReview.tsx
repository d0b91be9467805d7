// The review shown before a pipeline is switched on for the first time, or after an edit made it do
// more: what it does while it's on, one line per kind of access, with the new ones marked.

import { pipelinesStore, type PermissionClass, type PermissionLine, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { Modal } from '../widgets/Modal';
import { highlightCode } from './codeHighlight';

export const PERMISSION_CLASSES: { id: PermissionClass; label: string }[] = [
  { id: 'sendsOut', label: 'Sends data out' },
  { id: 'sensitive', label: 'Sensitive' },
  { id: 'online', label: 'Online' },
  { id: 'code', label: 'Runs your code' },
  { id: 'localWrite', label: 'Changes this computer' },
  { id: 'localRead', label: 'Reads this computer' },
];

const ORDER = new Map(PERMISSION_CLASSES.map((c, i) => [c.id, i]));

// The lines in the order the review lists them (classes the list doesn't know come last).
export function sortedLines(lines: readonly PermissionLine[]): PermissionLine[] {
  const rank = (l: PermissionLine) => ORDER.get(l.class) ?? PERMISSION_CLASSES.length;
  return [...lines].sort((a, b) => rank(a) - rank(b));
}

function classLabel(c: string): string {
  return PERMISSION_CLASSES.find((x) => x.id === c)?.label ?? c;
}

export function SwitchOnReview({ store = pipelinesStore }: { store?: PipelinesViewStore }) {
  const review = useStore(store, (s) => s.review);
  const name = useStore(store, (s) => (s.review ? s.workflows.find((w) => w.id === s.review?.workflowId)?.name : undefined));
  if (!review) return null;
  const lines = sortedLines(review.lines);
  // "New" only means something next to lines that were accepted before.
  const someOld = lines.some((l) => !l.new);
  const hasCode = lines.some((l) => (l.code?.length ?? 0) > 0);
  const shownName = name ?? 'this pipeline';
  return (
    <Modal label={`Switch on ${shownName}`} className="review-sheet" onClose={review.busy ? null : store.closeReview}>
      <div className="modal-head">
        <h2>Switch on {shownName}?</h2>
        <p>{someOld ? "It now does something you haven't accepted before (marked New)." : "While it's on, this pipeline:"}</p>
      </div>
      <div className="modal-body">
        {lines.length === 0 ? (
          <p className="muted">Nothing beyond running on its schedule.</p>
        ) : (
          <ul className="permission-lines">
            {lines.map((l, i) => (
              <li key={`${l.class}/${i}`} className={`permission-line permission-${l.class}${l.new ? ' new' : ''}`}>
                <span className="permission-class">{classLabel(l.class)}</span>
                {someOld && l.new && <span className="permission-new">New</span>}
                <span className="permission-text">{l.text}</span>
                {(l.code ?? []).map((code, j) => (
                  <details key={j} className="permission-code">
                    <summary>Show code</summary>
                    <pre className="code-view">{highlightCode(code)}</pre>
                  </details>
                ))}
              </li>
            ))}
          </ul>
        )}
        <p className="muted">
          You'll be asked again only if an edit makes it do more{hasCode ? " or changes a custom step's code" : ''}.
        </p>
      </div>
      <div className="modal-foot">
        <button type="button" onClick={store.closeReview} disabled={review.busy}>
          Not now
        </button>
        <button type="button" className="primary" onClick={() => void store.acceptReview()} disabled={review.busy}>
          {review.busy ? 'Switching on…' : 'Switch on'}
        </button>
      </div>
    </Modal>
  );
}
