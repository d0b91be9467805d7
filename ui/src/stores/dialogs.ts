// The main window's Settings dialog and About sheet: whether each is open, the section the
// dialog shows, and the open-source notices the About sheet reads (loaded once, again after a
// failure).

import { invoke } from '../bridge';
import { errorText } from './errors';
import { parseNotices, type Notices } from './notices';
import { createStore, type Store } from './store';

export type SettingsSection = 'updates' | 'suggestions' | 'background' | 'sounds' | 'about';

export interface DialogsState {
  settings: { open: boolean; section: SettingsSection | null };
  about: { open: boolean; raw: string | null; notices: Notices | null; error: string | null };
}

export class DialogsStore implements Store<DialogsState> {
  private readonly record = createStore<DialogsState>({
    settings: { open: false, section: null },
    about: { open: false, raw: null, notices: null, error: null },
  });

  get = (): DialogsState => this.record.get();
  set = (update: Parameters<Store<DialogsState>['set']>[0]): void => this.record.set(update);
  subscribe = (listener: Parameters<Store<DialogsState>['subscribe']>[0]): (() => void) => this.record.subscribe(listener);

  // Without a section the dialog shows its first one.
  openSettings = (section: SettingsSection | null = null): void => this.set({ settings: { open: true, section } });

  showSection = (section: SettingsSection): void => this.set((s) => ({ settings: { ...s.settings, section } }));

  closeSettings = (): void => this.set((s) => ({ settings: { ...s.settings, open: false } }));

  openAbout = async (): Promise<void> => {
    const about = this.get().about;
    this.set({ about: { ...about, open: true } });
    if (about.raw !== null && about.error === null) return;
    this.set((s) => ({ about: { ...s.about, error: null } }));
    try {
      const raw = await invoke<string>('third_party_notices');
      this.set((s) => ({ about: { ...s.about, raw, notices: parseNotices(raw), error: null } }));
    } catch (e) {
      this.set((s) => ({ about: { ...s.about, error: errorText(e) } }));
    }
  };

  closeAbout = (): void => this.set((s) => ({ about: { ...s.about, open: false } }));
}

export const dialogsStore = new DialogsStore();
