// A link that hands an address to the desktop's opener, and what the user sees when nothing opened:
// the opener's reason and the address, ready to copy into a browser by hand.
import { useState } from 'react';
import { errorText } from '../stores/errors';

// The opener names the address it couldn't open in curly quotes; a failure without one shows
// `fallback` (the address the caller knows) or only the reason.
export function failedAddress(text: string, fallback: string | null = null): string | null {
  const quoted = /“([a-z][a-z0-9+.-]*:[^”\s]+)”/i.exec(text);
  return quoted?.[1] ?? fallback;
}

// `open` runs one opener call; its refusal is kept until the next try.
export function useOpener(): { failure: string | null; open: (call: () => Promise<unknown>) => void } {
  const [failure, setFailure] = useState<string | null>(null);
  const open = (call: () => Promise<unknown>) => {
    setFailure(null);
    call().then(
      () => undefined,
      (e: unknown) => setFailure(errorText(e)),
    );
  };
  return { failure, open };
}

export function OpenFailed({ failure, address = null }: { failure: string | null; address?: string | null }) {
  if (failure === null) return null;
  const shown = failedAddress(failure, address);
  return (
    <p className="open-failed" role="alert">
      Nothing opened: {failure}.
      {shown && (
        <>
          {' '}
          Copy the address into your browser: <CopyText text={shown} />
        </>
      )}
    </p>
  );
}

// An address drawn as a button that copies it, saying so for 5 s.
export function CopyText({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <>
      <button
        type="button"
        className="link copy"
        title="Copy"
        onClick={() =>
          void navigator.clipboard?.writeText(text).then(() => {
            setCopied(true);
            setTimeout(() => setCopied(false), 5000);
          })
        }
      >
        {text}
      </button>
      {copied && <span className="ok"> Copied to clipboard!</span>}
    </>
  );
}
