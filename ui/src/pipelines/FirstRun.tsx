// What the editor shows before there is any pipeline.

import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';

export function FirstRun({ store = pipelinesStore }: { store?: PipelinesViewStore }) {
  const error = useStore(store, (s) => s.error);
  return (
    <div className="first-run">
      <h2>Let your computer do things for you</h2>
      <p>
        A pipeline connects a trigger to actions, such as “the CPU is busy for 5 minutes → notify me”. Start with one of these; none
        needs an account.
      </p>
      <div className="row">
        <button type="button" onClick={() => void store.createPipeline()}>
          Start from a blank pipeline
        </button>
      </div>
      {error && <p className="error-line" role="alert">{error}</p>}
    </div>
  );
}
