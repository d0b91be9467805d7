// What the editor shows before there is any pipeline.

import { useState } from 'react';
import { askStore } from '../localai/localAi';
import { mainViewStore, type MainViewStore } from '../stores/mainView';
import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { StarterTemplates, TemplateGroups } from './TemplateGroups';

export function FirstRun({ store = pipelinesStore, view = mainViewStore }: { store?: PipelinesViewStore; view?: MainViewStore }) {
  const error = useStore(store, (s) => s.error);
  const [gallery, setGallery] = useState(false);
  const pick = (id: string) => {
    setGallery(false);
    void store.useTemplate(id);
  };
  return (
    <div className="first-run">
      <h2>Let your computer do things for you</h2>
      <p>
        A pipeline connects a trigger to actions, such as “the CPU is busy for 5 minutes → notify me”. Start with one of these; none
        needs an account.
      </p>
      <StarterTemplates store={store} onPick={pick} />
      <div className="row">
        <button type="button" title="The local AI plans the steps from a sentence" onClick={() => askStore.openPlannerHelper()}>
          Describe what you want
        </button>
        <button type="button" aria-pressed={gallery} onClick={() => setGallery((g) => !g)}>
          From a template
        </button>
        <button type="button" onClick={() => void store.createPipeline()}>
          Start from a blank pipeline
        </button>
      </div>
      {gallery && <TemplateGroups store={store} onPick={pick} />}
      <p>
        <button type="button" className="link" onClick={() => view.setView('processes')}>
          Or start from something on your computer →
        </button>
      </p>
      {error && <p className="error-line" role="alert">{error}</p>}
    </div>
  );
}
