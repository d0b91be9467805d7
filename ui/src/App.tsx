// The main window: top bar, banners, and a workspace that shows either Pipelines or This computer.
// The stores that feed it (view choice, live snapshots, history, approvals, Ask) plug in here as
// they arrive; until then the frame shows what it shows before any data exists.

import { useEffect, useState } from 'react';
import { invoke, subscribe } from './bridge';
import './frame.css';
import './App.css';
import { PipelinesView } from './PipelinesView';
import { ComputerWorkspace } from './computer/ComputerView';
import { snapshotStore, startLiveFeed, timelineStore } from './computer/stores';
import { descriptionsStore } from './computer/describe';
import { AboutSheet, type AppInfo } from './settings/AboutSheet';
import { SettingsDialog } from './settings/SettingsDialog';
import { dialogsStore } from './stores/dialogs';
import { askStore } from './localai/localAi';
import { AskPanel } from './localai/AskPanel';
import { AiAppsOverlay } from './aiapps/AiAppsOverlay';
import { aiAppsStore } from './aiapps/aiApps';
import { loadHardware } from './stores/hardware';
import { mainViewStore, type MainView } from './stores/mainView';
import { pipelinesStore } from './stores/pipelines';
import { keepMainPage } from './pageDrop';
import { updatesStore } from './stores/updates';
import { ConsentDialog } from './updates/ConsentDialog';
import { UpdateBanner } from './updates/UpdateBanner';
import { useStore } from './stores/store';
import { WorkQueueButton } from './workqueue/WorkQueue';
import { workQueueStore } from './workqueue/workQueue';

export type { MainView };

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
    <div className={props.shown ? 'live' : 'live hidden'} aria-hidden={!props.shown} title={liveLabel(props.state)}>
      <span className={liveGlows(props.state) ? 'live-dot on' : 'live-dot'} />
      <span className="live-text">{liveLabel(props.state)}</span>
    </div>
  );
}

// Opens Ask on all pipelines (any scope cleared), or closes it.
function AskButton({ view }: { view: MainView }) {
  const open = useStore(askStore.store, (s) => s.open);
  return (
    <button
      type="button"
      className="topbar-button"
      aria-pressed={open}
      title={view === 'pipelines' ? 'Ask a local AI about your pipelines, or have it help create one' : 'Ask a local AI about what your computer is doing'}
      onClick={() => {
        if (!open) askStore.clearScope();
        askStore.setAskOpen(!open);
      }}
    >
      Ask
    </button>
  );
}

export interface MainFrameProps {
  view: MainView;
  onViewChange: (v: MainView) => void;
  waitingApprovals?: number;
  live?: LiveState;
  // What `app_info` answered, for the version button; none until it has.
  info?: AppInfo | null;
  // The live snapshot store's error, shown in a banner under the top bar.
  backendError?: string | null;
}

const NO_DATA: LiveState = { hasSnapshot: false, history: false, paused: false };

export function MainFrame({ view, onViewChange, waitingApprovals = 0, live = NO_DATA, info = null, backendError = null }: MainFrameProps) {
  return (
    <div className="window main-window" data-view="main">
      <header className="topbar">
        <Brand />
        <nav className="toolbar">
          <WorkQueueButton />
          <ViewSwitch view={view} onChange={onViewChange} waiting={waitingApprovals} />
          <AskButton view={view} />
          <button type="button" className="topbar-button" title="Settings (the AI settings are in Ask)" onClick={() => dialogsStore.openSettings()}>
            Settings
          </button>
        </nav>
        <div className="meta">
          {info && (
            <button
              type="button"
              className="version-button"
              title={`About Talvick (v${info.version} · ${info.os}/${info.arch})`}
              onClick={() => void dialogsStore.openAbout()}
            >
              v{info.version}
              <span className="version-platform">
                {' '}
                · {info.os}/{info.arch}
              </span>
            </button>
          )}
          <LiveIndicator shown={view === 'processes'} state={live} />
        </div>
      </header>
      <UpdateBanner />
      {backendError && (
        <div className="banner warn-banner" role="alert">
          Backend error: {backendError}
        </div>
      )}
      <main className={`workspace workspace-${view}`}>
        {view === 'pipelines' ? <PipelinesView /> : <ComputerWorkspace />}
        <AskPanel />
      </main>
      <AiAppsOverlay />
      <ConsentDialog />
      <AboutSheet />
      <SettingsDialog />
    </div>
  );
}

// Tells the back end whether This computer is actually on screen: shown, and the page visible.
function reportOnScreen(): () => void {
  let sent: boolean | null = null;
  const check = () => {
    const on = mainViewStore.get().view === 'processes' && document.visibilityState === 'visible';
    if (on === sent) return;
    sent = on;
    invoke('background_set_on_screen', { on }).catch((e: unknown) => console.error('background_set_on_screen:', e));
  };
  check();
  const stop = mainViewStore.subscribe(check);
  document.addEventListener('visibilitychange', check);
  return () => {
    stop();
    document.removeEventListener('visibilitychange', check);
  };
}

export function App() {
  // The last chosen view; a first start shows Pipelines.
  const view = useStore(mainViewStore, (s) => s.view);
  const waiting = useStore(pipelinesStore, (s) => s.approvals.length);
  const [info, setInfo] = useState<AppInfo | null>(null);
  useEffect(() => {
    // The editor switches the window to Pipelines, and reports whether its approvals pane is seen.
    pipelinesStore.connectMainView(mainViewStore);
    const stops = [
      reportOnScreen(),
      subscribe('background_open_settings', () => dialogsStore.openSettings('background')),
      // The pipelines store's live events and timers run for the whole life of the main window.
      pipelinesStore.subscribe(),
      updatesStore.start(),
      workQueueStore.start(),
      // Ollama's launch, downloads and chat answers, heard for the window's life.
      askStore.startAiEvents(),
      // The computer's live samples feed This computer and its indicator for the window's life.
      startLiveFeed(),
      subscribe('show-about', () => void dialogsStore.openAbout()),
      // AI apps' requests and suggestions, for the window's life.
      aiAppsStore.start(),
      // What is open comes back after the shell let the hidden window's page go.
      keepMainPage(),
    ];
    void loadHardware();
    // The programs the local AI didn't recognise, marked on This computer's boxes.
    void descriptionsStore.loadUnknown();
    invoke<AppInfo>('app_info').then(setInfo, () => {});
    return () => {
      for (const stop of stops) stop();
    };
  }, []);
  const hasSnapshot = useStore(snapshotStore, (s) => s.snapshot !== null);
  const history = useStore(timelineStore, (t) => t.cursorMs !== null);
  const paused = useStore(mainViewStore, (v) => v.paused);
  const backendError = useStore(snapshotStore, (s) => s.error);
  return (
    <MainFrame
      view={view}
      onViewChange={mainViewStore.setView}
      waitingApprovals={waiting}
      info={info}
      live={{ hasSnapshot, history, paused }}
      backendError={backendError}
    />
  );
}
