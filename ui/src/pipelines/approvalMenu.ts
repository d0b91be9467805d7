// The approvals settings menu of the pipelines list: its check item and when it is open.

import type { ApprovalsPrefs } from '../model';

export function toggleOpenInWindow(prefs: ApprovalsPrefs): ApprovalsPrefs {
  return { ...prefs, openInWindow: !prefs.openInWindow };
}

export type MenuEvent = 'toggle' | 'outside' | 'escape' | 'pick';

export function nextMenuOpen(open: boolean, event: MenuEvent): boolean {
  return event === 'toggle' && !open;
}
