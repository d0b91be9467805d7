// The Approvals side pane of the editor: one card per waiting approval.

import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { ApprovalCard, NOTHING_WAITING, type CardActions } from './ApprovalCards';

export { NOTHING_WAITING };


export function ApprovalsPane({ store = pipelinesStore }: { store?: PipelinesViewStore }) {
  const approvals = useStore(store, (s) => s.approvals);
  const actions: CardActions = {
    decide: store.decideApproval,
    openWorkflow: (id) => store.selectPipeline(id),
  };
  return (
    <aside className="side-pane approvals-pane" aria-label="Approvals">
      <div className="pane-head">
        <h3>Approvals</h3>
        <button type="button" aria-label="Close" onClick={() => store.setSide(null)}>
          ×
        </button>
      </div>
      {approvals.length === 0 ? (
        <p className="muted">{NOTHING_WAITING}</p>
      ) : (
        approvals.map((a) => <ApprovalCard key={a.id} card={a} actions={actions} />)
      )}
    </aside>
  );
}
