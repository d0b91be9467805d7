// One pipeline in its own window (label "pipeline-{id}"): the pipelines editor without its list.
import './frame.css';
import { PipelinesView } from './PipelinesView';

export function PipelineWindow() {
  return (
    <div className="window pipeline-window" data-view="pipeline">
      <PipelinesView />
    </div>
  );
}
