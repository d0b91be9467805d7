// The pipelines editor, shared by the main window and pipeline windows; its panes hang here.
import './PipelinesView.css';

export function PipelinesView() {
  return <section className="pipelines-view" data-view="pipelines" />;
}
