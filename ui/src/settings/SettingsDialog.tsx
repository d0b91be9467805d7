// The Settings dialog: a segmented choice of sections and the chosen one. Each section loads what
// it shows from the back end when it is shown and shows the answered value after every change.
// A section is one entry of `settingsSections`; the list's order is the order shown.

import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { invoke } from '../bridge';
import { dialogsStore, type DialogsStore, type SettingsSection } from '../stores/dialogs';
import { errorText } from '../stores/errors';
import { useStore } from '../stores/store';
import { UpdatesSection } from '../updates/UpdatesSection';
import type { AppInfo } from './AboutSheet';
import { osName } from '../stores/notices';
import { Modal } from '../widgets/Modal';
import './settings.css';

export interface SettingsSectionEntry {
  id: SettingsSection;
  label: string;
  render: () => ReactNode;
}

function Failure({ text }: { text: string | null }) {
  return text ? (
    <p className="error-line" role="alert">
      {text}
    </p>
  ) : null;
}

// A setting read with `load` and changed with `save`, which answers the value now kept.
function useSetting<T>(load: () => Promise<T>) {
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(() => {
    load().then(
      (v) => setValue(v),
      (e) => setError(errorText(e)),
    );
  }, [load]);
  useEffect(reload, [reload]);
  const change = (save: Promise<T>) =>
    save.then(
      (v) => {
        setValue(v);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  return { value, error, change, reload };
}

const loadSuggestions = () => invoke<boolean>('pipelines_suggestions_on').catch(() => true);

function SuggestionsSection() {
  const { value, error, change } = useSetting(loadSuggestions);
  if (value === null) return null;
  return (
    <section className="settings-section" aria-label="Suggestions">
      <label className="check">
        <input
          type="checkbox"
          checked={value}
          onChange={(e) => void change(invoke<boolean>('pipelines_set_suggestions', { on: e.target.checked }))}
        />{' '}
        Suggest pipelines from what This computer sees
      </label>
      <Failure text={error} />
      <p className="hint">
        An app's panel offers a pipeline when Talvick has seen something repeatedly: the app over 80% CPU for 10 minutes three times in
        a week, or talking to a new country while you watch it. It's worked out on this computer from its own history; nothing is sent
        and nothing notifies you.
      </p>
    </section>
  );
}

export interface BackgroundSettings {
  dontOpenAtLogin: boolean;
  dontRunInBackground: boolean;
  pauseThisComputer: boolean;
  login: 'on' | 'off' | 'needsApproval' | 'unsupported';
  // Start-up couldn't read the stored settings: what became of the file.
  fileNotice?: string;
}

type BackgroundKey = 'dontOpenAtLogin' | 'dontRunInBackground' | 'pauseThisComputer';

const loadBackground = () => invoke<BackgroundSettings>('background_settings');

function BackgroundSection() {
  const { value, error, change, reload } = useSetting(loadBackground);
  // The login item may have been changed elsewhere while the window was away.
  useEffect(() => {
    window.addEventListener('focus', reload);
    return () => window.removeEventListener('focus', reload);
  }, [reload]);
  if (value === null) return <Failure text={error} />;
  const set = (what: BackgroundKey, on: boolean) => void change(invoke<BackgroundSettings>('background_set', { change: { what, on } }));
  const box = (what: BackgroundKey, label: ReactNode, disabled = false) => (
    <label className="check">
      <input type="checkbox" checked={value[what]} disabled={disabled} onChange={(e) => set(what, e.target.checked)} /> {label}
    </label>
  );
  return (
    <section className="settings-section" aria-label="Background">
      {value.fileNotice && (
        <p className="hint" role="status">
          {value.fileNotice}
        </p>
      )}
      {box('dontOpenAtLogin', "Don't open Talvick at login", value.login === 'unsupported')}
      {value.login === 'needsApproval' && (
        <p className="hint">
          macOS is waiting for you to allow Talvick in System Settings → General → Login Items.{' '}
          <button type="button" className="link" onClick={() => invoke('background_open_login_items').catch(() => {})}>
            Open Login Items
          </button>
        </p>
      )}
      {box('dontRunInBackground', "Don't run in the background")}
      <p className="hint">Closing the window quits Talvick. Pipelines stop until you open it again.</p>
      {box(
        'pauseThisComputer',
        <>
          Pause <span className="tab-chip">This computer</span> while it isn't on screen
        </>,
      )}
      <p className="hint">
        While Pipelines is open, or the window is closed, minimized or covered. Saves CPU. History pauses too. Pipelines that watch apps
        keep working.
      </p>
      <Failure text={error} />
    </section>
  );
}

const loadMuted = () => invoke<{ muted: boolean }>('pipelines_sounds').then((s) => s.muted === true);

function SoundsSection() {
  const { value, error, change } = useSetting(loadMuted);
  return (
    <section className="settings-section" aria-label="Sounds">
      {value !== null && (
        <label className="check">
          <input
            type="checkbox"
            checked={value}
            onChange={(e) => void change(invoke<boolean>('pipelines_set_sounds_muted', { muted: e.target.checked }))}
          />{' '}
          Mute Talvick's sounds
        </label>
      )}
      <p className="hint">
        While this is on, Play a sound steps don't play: each run says “muted in Settings → Sounds” and goes on. Listen in a step's
        settings still plays, so you can choose a sound. Steps also don't play while the desktop's notifications are paused (Do not
        disturb), as the notification server reports it.
      </p>
      <Failure text={error} />
    </section>
  );
}

// Talvick's version and the way to its notices, for those who look for them in Settings rather
// than on the version badge.
function AboutSection({ store }: { store: DialogsStore }) {
  const [info, setInfo] = useState<AppInfo | null>(null);
  useEffect(() => {
    let live = true;
    invoke<AppInfo>('app_info').then(
      (i) => {
        if (live) setInfo(i);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <section className="settings-section" aria-label="About">
      <p>
        <strong>Talvick</strong>
        {info && ` · Version ${info.version} · ${osName(info.os)} (${info.arch})`}
      </p>
      <button
        type="button"
        className="about-open"
        onClick={() => {
          store.closeSettings();
          void store.openAbout();
        }}
      >
        About Talvick
      </button>
      <p className="hint">The version, and the open-source software and data Talvick includes with their licences.</p>
    </section>
  );
}

// In the order shown.
export const settingsSections: SettingsSectionEntry[] = [
  { id: 'updates', label: 'Updates', render: () => <UpdatesSection /> },
  { id: 'suggestions', label: 'Suggestions', render: () => <SuggestionsSection /> },
  { id: 'background', label: 'Background', render: () => <BackgroundSection /> },
  { id: 'sounds', label: 'Sounds', render: () => <SoundsSection /> },
  { id: 'about', label: 'About', render: () => <AboutSection store={dialogsStore} /> },
];

export function SettingsDialog({ store = dialogsStore, sections = settingsSections }: { store?: DialogsStore; sections?: SettingsSectionEntry[] }) {
  const settings = useStore(store, (s) => s.settings);
  if (!settings.open || sections.length === 0) return null;
  const shown = sections.find((s) => s.id === settings.section) ?? sections[0]!;
  return (
    <Modal label="Settings" className="settings-dialog" onClose={store.closeSettings}>
      <div className="modal-head settings-head">
        <h2>Settings</h2>
        <div className="segmented" role="tablist" aria-label="Settings section">
          {sections.map((s) => (
            <button
              key={s.id}
              type="button"
              role="tab"
              aria-selected={s.id === shown.id}
              className={s.id === shown.id ? 'active' : undefined}
              onClick={() => store.showSection(s.id)}
            >
              {s.label}
            </button>
          ))}
        </div>
      </div>
      <div className="modal-body" role="tabpanel" aria-label={shown.label}>
        {/* Keyed, so that a section loads afresh each time it is shown. */}
        <div key={shown.id}>{shown.render()}</div>
      </div>
      <div className="modal-foot">
        <button type="button" onClick={store.closeSettings}>
          Close
        </button>
      </div>
    </Modal>
  );
}
