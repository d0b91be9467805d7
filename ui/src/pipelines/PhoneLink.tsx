// "Link my phone" on a Telegram bot's card: the bot's deep link, the wait for the user's Start,
// the question whether that Start was the user's, and the confirmation that greets the chat.

import { useEffect, useRef, useState } from 'react';
import type { Account } from '../model';
import { isTelegramLinked } from '../model';
import type { PipelinesViewStore } from '../stores/pipelines';

type Found = { name: string; username: string; viaCode: boolean };
type Step = { at: 'idle' } | { at: 'waiting'; bot: string } | { at: 'found'; bot: string; found: Found } | { at: 'failed'; message: string };

export function PhoneLink({ account, store }: { account: Account; store: PipelinesViewStore }) {
  const [step, setStep] = useState<Step>({ at: 'idle' });
  const [busy, setBusy] = useState(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const wait = async (bot: string) => {
    setStep({ at: 'waiting', bot });
    const answer = await store.telegramLinkWait(account.id);
    if (!live.current) return;
    if ('error' in answer) setStep(answer.error === 'cancelled' ? { at: 'idle' } : { at: 'failed', message: answer.error });
    else setStep({ at: 'found', bot, found: answer.found });
  };
  const start = async () => {
    const started = await store.telegramLinkStart(account.id);
    if ('error' in started) setStep({ at: 'failed', message: started.error });
    else await wait(started.botUsername);
  };
  const confirm = async () => {
    setBusy(true);
    const refused = await store.telegramLinkConfirm(account.id);
    setBusy(false);
    setStep(refused === null ? { at: 'idle' } : { at: 'failed', message: refused });
  };

  if (step.at === 'waiting')
    return (
      <div className="phone-link" role="status">
        <p>On your phone, open @{step.bot} in Telegram and press Start. Or open it in Telegram on this computer:</p>
        <button type="button" onClick={() => void store.telegramLinkOpen(account.id)}>
          Open @{step.bot}
        </button>
        <button type="button" onClick={() => void store.telegramLinkCancel()}>
          Cancel
        </button>
        <p className="muted">Waiting for Start (up to five minutes)…</p>
      </div>
    );
  if (step.at === 'found')
    return (
      <div className="phone-link" role="group" aria-label="Is this you?">
        <p>
          Is this you? {step.found.name}
          {step.found.username !== '' && ` (@${step.found.username})`}
        </p>
        {!step.found.viaCode && (
          <p className="warn">
            This Start didn’t come through Talvick’s link, so anyone who found the bot could have sent it. Only say yes if this is your Telegram name.
          </p>
        )}
        <button type="button" disabled={busy} onClick={() => void confirm()}>
          Yes, that’s me
        </button>
        <button type="button" disabled={busy} onClick={() => void wait(step.bot)}>
          No, wait for me
        </button>
      </div>
    );
  return (
    <div className="phone-link">
      <button type="button" onClick={() => void start()}>
        {isTelegramLinked(account) ? 'Link another chat' : 'Link my phone'}
      </button>
      {step.at === 'failed' && (
        <p className="error-line" role="alert">
          {step.message}
        </p>
      )}
    </div>
  );
}
