// The main window: top bar, banners, and a workspace that shows either Pipelines or This computer.
// The stores that feed it (view choice, live snapshots, history, approvals, Ask) plug in here as
// they arrive; until then the frame shows what it shows before any data exists.

import { useEffect, useState } from 'react';
import './frame.css';
import './App.css';
import { PipelinesView } from './PipelinesView';
import { pipelinesStore } from './stores/pipelines';
import { updatesStore } from './stores/updates';
import { ConsentDialog } from './updates/ConsentDialog';
import { UpdateBanner } from './updates/UpdateBanner';

export type MainView = 'pipelines' | 'processes';

export interface LiveState {
  hasSnapshot: boolean;
  // A past moment of the history is shown.
  history: boolean;
  paused: boolean;
}

export function liveLabel(s: LiveState): string {
  if (s.history) return 'history';
  if (s.paused && s.hasSnapshot) return 'paused';
  if (s.hasSnapshot) return 'live';
  return 'starting…';
}

export function liveGlows(s: LiveState): boolean {
  return s.hasSnapshot && !s.history && !s.paused;
}

// The Pipelines tab's badge tooltip, or null when no badge is shown.
export function approvalsTooltip(waiting: number): string | null {
  return waiting > 0 ? `${waiting} waiting for your approval` : null;
}

const TABS: { id: MainView; label: string }[] = [
  { id: 'pipelines', label: 'Pipelines' },
  { id: 'processes', label: 'This computer' },
];

function Brand() {
  return (
    <div className="brand">
      <span className="brand-mark" aria-hidden="true" />
      <span className="brand-name">Talvick</span>
    </div>
  );
}

function ViewSwitch(props: { view: MainView; onChange: (v: MainView) => void; waiting: number }) {
  const tooltip = approvalsTooltip(props.waiting);
  return (
    <div className="segmented" role="tablist" aria-label="View">
      {TABS.map((tab) => {
        const active = tab.id === props.view;
        return (
          <button
            key={tab.id}
            type="button"
            role="tab"
            aria-selected={active}
            className={active ? 'active' : undefined}
            onClick={() => props.onChange(tab.id)}
          >
            {tab.label}
            {tab.id === 'pipelines' && tooltip !== null && (
              <span className="badge" title={tooltip}>
                {props.waiting}
              </span>
            )}
          </button>
        );
      })}
    </div>
  );
}

function LiveIndicator(props: { shown: boolean; state: LiveState }) {
  return (
    <div className={props.shown ? 'live' : 'live hidden'} aria-hidden={!props.shown}>
      <span className={liveGlows(props.state) ? 'live-dot on' : 'live-dot'} />
      <span className="live-text">{liveLabel(props.state)}</span>
    </div>
  );
}

export interface MainFrameProps {
  view: MainView;
  onViewChange: (v: MainView) => void;
  waitingApprovals?: number;
  live?: LiveState;
}

const NO_DATA: LiveState = { hasSnapshot: false, history: false, paused: false };

export function MainFrame({ view, onViewChange, waitingApprovals = 0, live = NO_DATA }: MainFrameProps) {
  return (
    <div className="window main-window" data-view="main">
      <header className="topbar">
        <Brand />
        <nav className="toolbar">
          <ViewSwitch view={view} onChange={onViewChange} waiting={waitingApprovals} />
        </nav>
        <div className="meta">
          <LiveIndicator shown={view === 'processes'} state={live} />
        </div>
      </header>
      <UpdateBanner />
      <main className={`workspace workspace-${view}`}>
        {view === 'pipelines' ? (
          <PipelinesView />
        ) : live.hasSnapshot ? null : (
          <div className="collecting">Collecting the first sample…</div>
        )}
      </main>
      <ConsentDialog />
    </div>
  );
}

export function App() {
  // A first start shows Pipelines.
  const [view, setView] = useState<MainView>('pipelines');
  // The pipelines store's live events and timers run for the whole life of the main window.
  useEffect(() => pipelinesStore.subscribe(), []);
  useEffect(() => updatesStore.start(), []);
  return <MainFrame view={view} onViewChange={setView} />;
}
