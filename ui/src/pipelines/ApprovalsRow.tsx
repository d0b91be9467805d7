// The approvals row of the pipelines list: the button that opens the Approvals pane, with the
// number waiting, and the gear menu of the approvals window's preferences.

import { useEffect, useRef, useState } from 'react';
import { invoke, subscribe } from '../bridge';
import type { ApprovalsPrefs } from '../model';
import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { Icon } from '../icons/Icon';
import { nextMenuOpen, toggleOpenInWindow, type MenuEvent } from './approvalMenu';
import { focusFirstItem, menuKey } from '../widgets/menu';

export function ApprovalsRow({ store = pipelinesStore }: { store?: PipelinesViewStore }) {
  const waiting = useStore(store, (s) => s.approvals.length);
  const open = useStore(store, (s) => s.side === 'approvals');
  const [prefs, setPrefs] = useState<ApprovalsPrefs | null>(null);
  const prefsRef = useRef<ApprovalsPrefs | null>(null);
  const [menu, setMenu] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const apply = (p: ApprovalsPrefs) => {
    prefsRef.current = p;
    setPrefs(p);
  };
  const menuEvent = (e: MenuEvent) => setMenu((m) => nextMenuOpen(m, e));

  useEffect(() => {
    let heard = false;
    let live = true;
    const stop = subscribe<ApprovalsPrefs>('pipelines_approvals_prefs', (e) => {
      heard = true;
      apply(e.payload);
    });
    invoke<ApprovalsPrefs>('pipelines_approvals_prefs').then(
      (p) => {
        if (live && !heard) apply(p);
      },
      () => {},
    );
    return () => {
      live = false;
      stop();
    };
  }, []);

  useEffect(() => {
    if (!menu) return;
    const down = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) menuEvent('outside');
    };
    const key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopImmediatePropagation();
      e.preventDefault();
      menuEvent('escape');
    };
    document.addEventListener('mousedown', down);
    window.addEventListener('keydown', key, true);
    return () => {
      document.removeEventListener('mousedown', down);
      window.removeEventListener('keydown', key, true);
    };
  }, [menu]);

  const toggle = async () => {
    const current = prefsRef.current;
    if (!current) return;
    const next = toggleOpenInWindow(current);
    apply(next);
    menuEvent('pick');
    try {
      await invoke('pipelines_approvals_set_prefs', { prefs: next });
    } catch {
      // Flipped back only when nothing else changed it meanwhile.
      if (prefsRef.current === next) apply(current);
    }
  };

  return (
    <div className="approvals-row" ref={box}>
      <button
        type="button"
        className={waiting > 0 ? 'approvals-button waiting' : 'approvals-button'}
        aria-pressed={open}
        onClick={() => store.setSide(open ? null : 'approvals')}
      >
        <Icon name="approval" /> Approvals
        <span className="count">{waiting}</span>
      </button>
      <button
        type="button"
        className="icon-button"
        aria-label="Approvals settings"
        aria-haspopup="menu"
        aria-expanded={menu}
        onClick={() => menuEvent('toggle')}
      >
        <Icon name="gear" />
      </button>
      {menu && (
        <div
          className="menu"
          role="menu"
          aria-label="Approvals settings"
          ref={(el) => {
            if (el && !el.contains(document.activeElement)) focusFirstItem(el);
          }}
          onKeyDown={(e) => {
            if (menuKey(e.currentTarget, e.key)) e.preventDefault();
            else if (e.key === 'Tab') menuEvent('outside');
          }}
        >
          <button
            type="button"
            role="menuitemcheckbox"
            aria-checked={prefs?.openInWindow ?? false}
            disabled={prefs === null}
            onClick={() => void toggle()}
          >
            <span className="tick" aria-hidden="true">{prefs?.openInWindow ? '✓' : ''}</span>
            Open new approvals in a window
          </button>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              menuEvent('pick');
              invoke('pipelines_approvals_open_window').catch(() => {});
            }}
          >
            Open the approvals window
          </button>
        </div>
      )}
    </div>
  );
}
