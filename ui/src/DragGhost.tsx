// The small window (label "drag-ghost") that follows a pipeline dragged out of the list. It draws
// its own page, so it takes no part of the window frame.

import { useEffect, useState } from 'react';
import './pipelines/pipelines.css';
import { invoke, subscribe } from './bridge';

const READY_AFTER_MS = 16;

export function GhostWindow({ search }: { search?: string } = {}) {
  const q = new URLSearchParams(search ?? window.location.search);
  const [outside, setOutside] = useState(false);
  useEffect(() => subscribe<boolean>('pipelines_ghost_hint', (e) => setOutside(e.payload === true)), []);
  useEffect(() => {
    document.documentElement.classList.add('ghost-page');
    const t = setTimeout(() => invoke('pipelines_ghost_ready').catch(() => {}), READY_AFTER_MS);
    return () => {
      clearTimeout(t);
      document.documentElement.classList.remove('ghost-page');
    };
  }, []);
  const on = q.get('on') === '1';
  return (
    <div className="ghost-window" data-view="ghost">
      <div className={q.get('current') === '1' ? 'item ghost-item current' : 'item ghost-item'} aria-hidden="true" inert>
        <span className="item-name">{q.get('name') ?? ''}</span>
        <span className="item-meta">{outside ? 'Let go to open it in a new window' : (q.get('meta') ?? '')}</span>
        <span className={on ? 'switch on' : 'switch'}>
          <span className="switch-track" />
        </span>
      </div>
    </div>
  );
}
