// The pipelines editor, shared by the main window and pipeline windows: the list (not in a
// pipeline window), the open pipeline's header, canvas and side pane, and its console below.

import { ReactFlowProvider } from '@xyflow/react';
import { useEffect } from 'react';
import './PipelinesView.css';
import './widgets/widgets.css';
import './pipelines/pipelines.css';
import { AccountsPane } from './pipelines/AccountsPane';
import { ApprovalsPane } from './pipelines/ApprovalsPane';
import { EmailListsPane } from './pipelines/EmailListsPane';
import { ConsolePane } from './pipelines/ConsolePane';
import { ChangedBanner, ChangesStrip, ChangeView } from './pipelines/ChangeView';
import { AiChangedBanner, AiChangeView, useAiChangeShown } from './aiapps/AiChangeView';
import { DraftSheet } from './pipelines/DraftSheet';
import { ExportSheet } from './pipelines/ExportSheet';
import { FirstRun } from './pipelines/FirstRun';
import { NodeSettings } from './pipelines/NodeSettings';
import { PipelineCanvas } from './pipelines/PipelineCanvas';
import { PipelineHeader } from './pipelines/PipelineHeader';
import { PipelineList } from './pipelines/PipelineList';
import { RunHistory } from './pipelines/RunHistory';
import { SwitchOnReview } from './pipelines/SwitchOnReview';
import { consolePanelStore, type ConsolePanelStore } from './stores/console';
import { pipelinesStore, type PipelinesViewStore } from './stores/pipelines';
import { useStore } from './stores/store';
import { PaneResizeHandle } from './widgets/PaneResizeHandle';

export interface PipelinesViewProps {
  store?: PipelinesViewStore;
  console?: ConsolePanelStore;
}

export function PipelinesView({ store = pipelinesStore, console: consoleStore = consolePanelStore }: PipelinesViewProps) {
  const loaded = useStore(store, (s) => s.loaded);
  const currentId = useStore(store, (s) => s.currentId);
  const current = useStore(store, (s) => s.workflows.find((w) => w.id === s.currentId));
  const side = useStore(store, (s) => s.side);
  const consoleOpen = useStore(consoleStore, (s) => s.open);
  const inWindow = store.pipelineId !== null;
  const aiChangeShown = useAiChangeShown(current ?? null, store);

  useEffect(() => {
    void store.load();
    return () => void store.flushAutosave();
  }, [store]);

  useEffect(() => {
    if (currentId === null) return;
    return consoleStore.watchForTrouble(currentId, () => store.get());
  }, [consoleStore, store, currentId]);

  let work;
  if (!loaded) work = <p className="loading muted">Loading…</p>;
  else if (current) {
    work = (
      <>
        <PipelineHeader w={current} store={store} />
        <ChangesStrip w={current} />
        <ChangedBanner w={current} store={store} />
        <ChangeView w={current} store={store} />
        <AiChangedBanner w={current} store={store} />
        {aiChangeShown ? (
          <AiChangeView w={current} store={store} />
        ) : (
          <div className="pipeline-body">
            <div className="stage">
              <ReactFlowProvider key={current.id}>
                <PipelineCanvas w={current} store={store} console={consoleStore} />
              </ReactFlowProvider>
            </div>
            {side === 'history' ? (
              <RunHistory w={current} store={store} />
            ) : side === 'approvals' ? (
              <ApprovalsPane store={store} />
            ) : side === 'lists' ? (
              <EmailListsPane store={store} />
            ) : side === 'accounts' ? (
              <AccountsPane store={store} />
            ) : side === null ? (
              <NodeSettings w={current} store={store} />
            ) : null}
          </div>
        )}
        {consoleOpen && <ConsolePane w={current} console={consoleStore} />}
      </>
    );
  } else if (inWindow) {
    work = <p className="deleted muted">This pipeline was deleted. You can close this window.</p>;
  } else {
    work = (
      <div className="pipeline-body">
        <FirstRun store={store} />
        {side === 'approvals' && <ApprovalsPane store={store} />}
        {side === 'lists' && <EmailListsPane store={store} />}
        {side === 'accounts' && <AccountsPane store={store} />}
      </div>
    );
  }

  return (
    <section className="pipelines-view" data-view="pipelines">
      {!inWindow && (
        <>
          <PipelineList store={store} console={consoleStore} />
          <PaneResizeHandle pane="pipelinesList" edge="right" />
        </>
      )}
      <div className="work-area">
        {work}
        <DraftSheet store={store} />
        <SwitchOnReview store={store} />
        <ExportSheet store={store} />
      </div>
    </section>
  );
}
