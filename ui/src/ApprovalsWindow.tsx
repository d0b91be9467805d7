// The approvals window (label "approvals").
import './frame.css';

export function ApprovalsWindow() {
  return <div className="window approvals-window" data-view="approvals" />;
}
