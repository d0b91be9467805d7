// A button that asks again in place before it acts: "{question}?" with the confirming button
// (focused; Escape on it cancels) and "Cancel".
import { useState } from 'react';

export function ConfirmInPlace({ label, question, confirm = 'Clear', onConfirm }: {
  label: string;
  question: string;
  confirm?: string;
  onConfirm: () => void;
}) {
  const [asking, setAsking] = useState(false);
  if (!asking)
    return (
      <button type="button" onClick={() => setAsking(true)}>
        {label}
      </button>
    );
  const cancel = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape') setAsking(false);
  };
  return (
    <span className="confirm">
      {question}?{' '}
      <button
        type="button"
        autoFocus
        onKeyDown={cancel}
        onClick={() => {
          setAsking(false);
          onConfirm();
        }}
      >
        {confirm}
      </button>{' '}
      <button type="button" onKeyDown={cancel} onClick={() => setAsking(false)}>
        Cancel
      </button>
    </span>
  );
}
