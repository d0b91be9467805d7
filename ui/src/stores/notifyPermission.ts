// Whether the system lets Talvick show notifications: read when a desktop-notification step is
// drawn and whenever the window gains focus (one read at a time), and asked for once per page
// when it was never asked.

import { invoke } from '../bridge';
import { createStore, type Store } from './store';

export type NotifyPermission = 'allowed' | 'unknown' | 'notAsked' | 'unsigned' | 'denied';

interface PermissionState {
  permission: NotifyPermission | null;
}

export class NotifyPermissionStore implements Store<PermissionState> {
  private readonly record = createStore<PermissionState>({ permission: null });
  private reading: Promise<void> | null = null;
  private asked = false;
  private watchers = 0;

  get = (): PermissionState => this.record.get();
  set = (update: Parameters<Store<PermissionState>['set']>[0]): void => this.record.set(update);
  subscribe = (l: Parameters<Store<PermissionState>['subscribe']>[0]): (() => void) => this.record.subscribe(l);

  read = (): Promise<void> => {
    this.reading ??= (async () => {
      let permission: NotifyPermission = await invoke<NotifyPermission>('notifications_permission').catch((): NotifyPermission => 'unknown');
      if (permission === 'notAsked' && !this.asked) {
        this.asked = true;
        permission = await invoke<NotifyPermission>('notifications_request').catch((): NotifyPermission => 'unknown');
      }
      this.record.set({ permission });
    })().finally(() => {
      this.reading = null;
    });
    return this.reading;
  };

  // For a drawn desktop-notification step: reads now and on every focus of the window while any
  // such step is drawn.
  watch = (): (() => void) => {
    if (this.watchers++ === 0) window.addEventListener('focus', this.onFocus);
    void this.read();
    return () => {
      if (--this.watchers === 0) window.removeEventListener('focus', this.onFocus);
    };
  };

  private onFocus = () => void this.read();

  openSettings = (): Promise<unknown> => invoke('notifications_open_settings').catch(() => null);
}

export const notifyPermission = new NotifyPermissionStore();
