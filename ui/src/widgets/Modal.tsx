// A modal sheet over a dimmed backdrop. Escape and a press on the backdrop call `onClose` (a sheet
// without one closes only by its own buttons); the element marked `data-autofocus` (else the first
// button of the foot) takes the focus when the sheet opens, and the focus goes back where it was
// when it closes.

import { useEffect, useRef, type ReactNode } from 'react';

export interface ModalProps {
  // The accessible name of the dialog.
  label: string;
  onClose?: (() => void) | null;
  className?: string;
  children: ReactNode;
}

export function Modal({ label, onClose, className, children }: ModalProps) {
  const sheet = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const root = sheet.current;
    const first =
      root?.querySelector<HTMLElement>('[data-autofocus]') ?? root?.querySelector<HTMLElement>('.modal-foot button');
    first?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || !close.current) return;
      e.preventDefault();
      e.stopPropagation();
      close.current();
    };
    // Captured, so that a field inside the sheet or a listener of the page under it can't eat it.
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      if (before?.isConnected) before.focus();
    };
  }, []);

  return (
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close.current?.();
      }}
    >
      <div ref={sheet} className={className ? `modal ${className}` : 'modal'} role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>
  );
}
