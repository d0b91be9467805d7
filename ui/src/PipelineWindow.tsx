// One pipeline in its own window (label "pipeline-{id}"): the pipelines editor without its list.
import { useEffect } from 'react';
import './frame.css';
import { PipelinesView, type PipelinesViewProps } from './PipelinesView';
import { pipelinesStore } from './stores/pipelines';

export function PipelineWindow({ store = pipelinesStore, console }: PipelinesViewProps = {}) {
  // This page's own live events; the main window starts the same for itself.
  useEffect(() => store.subscribe(), [store]);
  return (
    <div className="window pipeline-window" data-view="pipeline">
      <PipelinesView store={store} console={console} />
    </div>
  );
}
