import { afterEach, describe, expect, it } from 'vitest';
import { FakeBridge, installBridge } from '../test-support';
import { NotifyPermissionStore } from './notifyPermission';

afterEach(() => installBridge(undefined));

describe('notification permission', () => {
  it('asks the system once per page, however many steps watch, and reads again on focus', async () => {
    let answer = 'notAsked';
    const bridge = new FakeBridge({ notifications_permission: () => answer, notifications_request: () => 'denied' });
    installBridge(bridge);
    const store = new NotifyPermissionStore();
    const stopA = store.watch();
    const stopB = store.watch();
    await store.read();
    expect(store.get().permission).toBe('denied');
    expect(bridge.calls.filter((c) => c.command === 'notifications_request')).toHaveLength(1);
    window.dispatchEvent(new Event('focus'));
    await store.read();
    expect(bridge.calls.filter((c) => c.command === 'notifications_request')).toHaveLength(1);
    expect(store.get().permission).toBe('notAsked');
    stopA();
    stopB();
    answer = 'allowed';
    const reads = bridge.calls.length;
    window.dispatchEvent(new Event('focus'));
    expect(bridge.calls.length).toBe(reads);
  });

  it('a failed read counts as unknown', async () => {
    installBridge(new FakeBridge({}));
    const store = new NotifyPermissionStore();
    await store.read();
    expect(store.get().permission).toBe('unknown');
  });
});
