// The updates store of the main window: the back end's update status, the download's progress
// during an install, and the last failure. Started once by the main window; every view of the
// update flow (the consent dialog, the banner, Settings → Updates) reads it.

import { invoke, subscribe as listenTo } from '../bridge';
import { createStore, type Store } from './store';

export interface FoundRelease {
  version: string;
  notes: string | null;
  date: string | null; // "YYYY-MM-DD"
}

export interface UpdatesStatus {
  unavailable: string | null;
  consent: boolean | null;
  endpoint: string;
  sends: string[];
  currentVersion: string;
  lastCheck: number | null; // seconds since the epoch
  lastError: string | null;
  found: FoundRelease | null;
  checking: boolean;
  installing: boolean;
}

export interface UpdatesProgress {
  downloaded: number;
  total: number | null;
}

export interface UpdatesState {
  status: UpdatesStatus | null;
  progress: UpdatesProgress | null;
  error: string | null;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

// Megabytes with one decimal: "1.5 of 20.0 MB", or "1.5 MB" without a known total.
export function progressText(p: UpdatesProgress): string {
  const mb = (bytes: number) => (bytes / 1_000_000).toFixed(1);
  return p.total !== null ? `${mb(p.downloaded)} of ${mb(p.total)} MB` : `${mb(p.downloaded)} MB`;
}

// Whether the consent dialog is due: the status is loaded, updates can be used and the user has
// not answered yet.
export function consentAsked(status: UpdatesStatus | null): boolean {
  return status !== null && status.unavailable === null && status.consent === null;
}

export class UpdatesStore {
  readonly store: Store<UpdatesState> = createStore<UpdatesState>({ status: null, progress: null, error: null });

  // Loads the status and follows the back end's events; answers the function that stops them.
  start(): () => void {
    const stopChanged = listenTo<UpdatesStatus>('updates-changed', (e) => this.store.set({ status: e.payload }));
    const stopProgress = listenTo<UpdatesProgress>('updates-progress', (e) =>
      this.store.set({ progress: { downloaded: e.payload.downloaded, total: e.payload.total ?? null } }),
    );
    invoke<UpdatesStatus>('updates_status').then(
      (status) => this.store.set({ status, error: null }),
      (e) => this.store.set({ error: message(e) }),
    );
    return () => {
      stopChanged();
      stopProgress();
    };
  }

  private async answer(command: string, args: Record<string, unknown> = {}): Promise<void> {
    try {
      const status = await invoke<UpdatesStatus>(command, args);
      this.store.set({ status, error: null });
    } catch (e) {
      this.store.set({ error: message(e) });
    }
  }

  setConsent(on: boolean): Promise<void> {
    return this.answer('updates_set_consent', { on });
  }

  checkNow(): Promise<void> {
    return this.answer('updates_check_now');
  }

  // On success the program restarts, so only a failure comes back here.
  async install(): Promise<void> {
    this.store.set({ progress: { downloaded: 0, total: null }, error: null });
    try {
      await invoke('updates_install');
    } catch (e) {
      this.store.set({ progress: null, error: message(e) });
    }
  }
}

export const updatesStore = new UpdatesStore();
