// The sound and voice choosers of the sound and speech steps: what this computer has, grouped,
// with a button to listen before choosing.

import { useEffect, useRef, useState } from 'react';
import type { SettingField } from '../model';
import { errorText } from '../stores/errors';
import type { PipelinesViewStore } from '../stores/pipelines';

interface Sound {
  id: string;
  label: string;
}

export interface SoundsListing {
  muted: boolean;
  supported: boolean;
  talvick: Sound[];
  system: Sound[];
}

export interface VoicesListing {
  supported: boolean;
  voices: { name: string; language: string }[];
}

function sentence(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// The field's own list, for while the computer's list is not known: only Talvick's sounds, as
// the names of other systems' sounds say nothing about this one.
export function fallbackSounds(field: SettingField): Sound[] {
  const values = Array.isArray(field.enum) ? field.enum : [];
  return values
    .map((v, i) => ({ id: String(v), label: field.enumLabels?.[i] ?? String(v) }))
    .filter((s) => !s.id.startsWith('system:'));
}

export function SoundField({
  id,
  field,
  value,
  volume,
  store,
  onChange,
}: {
  id: string;
  field: SettingField;
  value: unknown;
  volume: string;
  store: PipelinesViewStore;
  onChange: (sound: string) => void;
}) {
  const [list, setList] = useState<SoundsListing | null>(null);
  // Sounds asked to play, first playing, the others waiting their turn.
  const [queue, setQueue] = useState<{ key: number; sound: string }[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const toggle = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const plays = useRef(0);
  useEffect(() => {
    let live = true;
    store.sounds().then(
      (l) => {
        if (live) setList(l as SoundsListing);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [store]);
  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', down);
    return () => document.removeEventListener('mousedown', down);
  }, [open]);
  // Plays one sound at a time, in the order asked.
  const head = queue[0];
  useEffect(() => {
    if (!head) return;
    let live = true;
    store.playSound(head.sound, volume).then(
      () => {},
      (e) => {
        if (live) setError(sentence(errorText(e)));
      },
    ).finally(() => {
      if (live) setQueue((q) => q.slice(1));
    });
    return () => {
      live = false;
    };
  }, [head, store, volume]);

  const current = typeof value === 'string' && value !== '' ? value : 'chime';
  const talvick = list ? list.talvick : fallbackSounds(field);
  const system = list ? list.system : [];
  const options = [...talvick, ...system];
  const known = options.find((s) => s.id === current);
  const label = known?.label ?? (current.startsWith('system:') ? current.slice('system:'.length) : current);
  const missing = list !== null && !known;
  const supported = list?.supported ?? true;
  const listen = (sound: string) => {
    setError(null);
    setQueue((q) => [...q, { key: ++plays.current, sound }]);
  };
  const listenButton = (sound: string, name: string) => {
    const playing = head?.sound === sound && queue.length > 0;
    const waiting = !playing && queue.some((q) => q.sound === sound);
    return (
      <button
        type="button"
        className="listen"
        aria-label={`Listen to ${name}`}
        title={waiting ? 'Waiting for the sound playing now' : undefined}
        disabled={!supported}
        onMouseDown={(e) => e.stopPropagation()}
        onClick={(e) => {
          e.stopPropagation();
          listen(sound);
        }}
      >
        {playing ? 'Playing…' : 'Listen'}
      </button>
    );
  };
  if (!supported) {
    return (
      <div className="field sound-field">
        <label htmlFor={id}>{field.title ?? 'Sound'}</label>
        <p id={id}>{label}</p>
        <p className="hint">Sounds play on macOS and Windows only.</p>
      </div>
    );
  }
  const openList = () => {
    setActive(Math.max(0, options.findIndex((o) => o.id === current)));
    setOpen(true);
  };
  const close = (focus: boolean) => {
    setOpen(false);
    if (focus) toggle.current?.focus();
  };
  const choose = (sound: string) => {
    onChange(sound);
    close(true);
  };
  const onListKey = (e: React.KeyboardEvent) => {
    const last = options.length - 1;
    if (e.key === 'ArrowDown') setActive((a) => Math.min(last, a + 1));
    else if (e.key === 'ArrowUp') setActive((a) => Math.max(0, a - 1));
    else if (e.key === 'Home') setActive(0);
    else if (e.key === 'End') setActive(last);
    else if (e.key === 'Enter') {
      const o = options[active];
      if (o) choose(o.id);
    } else if (e.key === ' ') {
      const o = options[active];
      if (o) listen(o.id);
    } else if (e.key === 'Escape') {
      e.stopPropagation();
      close(true);
    } else if (e.key === 'Tab') {
      close(false);
      return;
    } else return;
    e.preventDefault();
  };
  const entry = (o: Sound, i: number) => (
    <li
      key={o.id}
      id={`${id}-option-${i}`}
      role="option"
      aria-selected={o.id === current}
      className={i === active ? 'active' : undefined}
      onMouseEnter={() => setActive(i)}
      onClick={() => choose(o.id)}
    >
      <span className="tick" aria-hidden="true">{o.id === current ? '✓' : ''}</span>
      <span className="sound-label">{o.label}</span>
      {listenButton(o.id, o.label)}
    </li>
  );
  return (
    <div className="field sound-field" ref={box}>
      <label htmlFor={id}>{field.title ?? 'Sound'}</label>
      <div className="row">
        <button
          id={id}
          ref={toggle}
          type="button"
          className="sound-toggle"
          aria-haspopup="listbox"
          aria-expanded={open}
          onClick={() => (open ? close(false) : openList())}
          onKeyDown={(e) => {
            if (!open && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
              e.preventDefault();
              openList();
            }
          }}
        >
          {label}
          {missing ? ' (not on this computer)' : ''} ▾
        </button>
        {listenButton(current, label)}
      </div>
      {open && (
        <ul
          className="sound-list"
          role="listbox"
          aria-label={field.title ?? 'Sound'}
          tabIndex={-1}
          aria-activedescendant={`${id}-option-${active}`}
          ref={(el) => {
            if (el && document.activeElement !== el && !el.contains(document.activeElement)) el.focus();
            el?.querySelector('li.active')?.scrollIntoView?.({ block: 'nearest' });
          }}
          onKeyDown={onListKey}
        >
          <li role="presentation" className="group">Talvick</li>
          {talvick.map((o, i) => entry(o, i))}
          {system.length > 0 && <li role="presentation" className="group">This computer</li>}
          {system.map((o, i) => entry(o, talvick.length + i))}
        </ul>
      )}
      {missing && <p className="warn">{label} isn’t a sound on this computer; this step will fail until you pick another.</p>}
      {list?.muted && <p className="note">Talvick’s sounds are muted in Settings → Sounds: runs skip this step. Listen still plays.</p>}
      {error && <p className="error-line">{error}</p>}
      {field.description && <p className="hint">{field.description}</p>}
    </div>
  );
}

function sameLanguage(a: string, b: string): boolean {
  return a.slice(0, 2).toLowerCase() === b.slice(0, 2).toLowerCase();
}

export function VoiceField({
  id,
  field,
  value,
  speed,
  store,
  onChange,
}: {
  id: string;
  field: SettingField;
  value: unknown;
  speed: string;
  store: PipelinesViewStore;
  onChange: (voice: string) => void;
}) {
  const [list, setList] = useState<VoicesListing | null>(null);
  const [speaking, setSpeaking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    store.voices().then(
      (l) => {
        if (live) setList(l as VoicesListing);
      },
      (e) => {
        if (live) setError(sentence(errorText(e)));
      },
    );
    return () => {
      live = false;
    };
  }, [store]);
  if (list && !list.supported) {
    return (
      <div className="field voice-field">
        <label>{field.title ?? 'Voice'}</label>
        <p className="hint">Reading aloud works on macOS and Windows only.</p>
      </div>
    );
  }
  const voice = typeof value === 'string' ? value : '';
  const voices = list?.voices ?? [];
  const installed = voice === '' || voices.some((v) => v.name === voice);
  const mine = typeof navigator !== 'undefined' ? navigator.language : 'en';
  const own = voices.filter((v) => sameLanguage(v.language, mine));
  const other = voices.filter((v) => !sameLanguage(v.language, mine));
  const entry = (v: { name: string; language: string }) => (
    <option key={v.name} value={v.name}>
      {v.name} · {v.language}
    </option>
  );
  const hear = () => {
    setSpeaking(true);
    setError(null);
    store.voicePreview(voice, speed).then(
      () => setSpeaking(false),
      (e) => {
        setSpeaking(false);
        setError(sentence(errorText(e)));
      },
    );
  };
  return (
    <div className="field voice-field">
      <label htmlFor={id}>{field.title ?? 'Voice'}</label>
      <div className="row">
        <select id={id} value={voice} onChange={(e) => onChange(e.target.value)}>
          <option value="">System voice</option>
          {!installed && <option value={voice}>{list ? `${voice} (not installed)` : voice}</option>}
          {own.length > 0 && other.length > 0 ? (
            <>
              <optgroup label="Your language">{own.map(entry)}</optgroup>
              <optgroup label="Other languages">{other.map(entry)}</optgroup>
            </>
          ) : (
            voices.map(entry)
          )}
        </select>
        <button type="button" disabled={speaking || (list !== null && !installed)} onClick={hear}>
          {speaking ? 'Speaking…' : 'Hear it'}
        </button>
      </div>
      {list && !installed && <p className="warn">{voice} isn’t installed on this computer; Talk will fail until you pick another voice.</p>}
      {error && <p className="error-line">{error}</p>}
      {field.description && <p className="hint">{field.description}</p>}
    </div>
  );
}
