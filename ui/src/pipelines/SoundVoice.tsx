// The sound and voice choosers of the sound and speech steps: what this computer has, grouped,
// with a button to listen before choosing.

import { useEffect, useState } from 'react';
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
  const [playing, setPlaying] = useState(false);
  const [error, setError] = useState<string | null>(null);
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
  const current = typeof value === 'string' && value !== '' ? value : 'chime';
  const talvick = list ? list.talvick : fallbackSounds(field);
  const system = list ? list.system : [];
  const known = [...talvick, ...system].find((s) => s.id === current);
  const label = known?.label ?? (current.startsWith('system:') ? current.slice('system:'.length) : current);
  const missing = list !== null && !known;
  const supported = list?.supported ?? true;
  const listen = () => {
    setPlaying(true);
    setError(null);
    store.playSound(current, volume).then(
      () => setPlaying(false),
      (e) => {
        setPlaying(false);
        setError(sentence(errorText(e)));
      },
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
  return (
    <div className="field sound-field">
      <label htmlFor={id}>{field.title ?? 'Sound'}</label>
      <div className="row">
        <select id={id} value={current} onChange={(e) => onChange(e.target.value)}>
          {!known && <option value={current}>{`${label}${missing ? ' (not on this computer)' : ''}`}</option>}
          <optgroup label="Talvick">
            {talvick.map((s) => (
              <option key={s.id} value={s.id}>
                {s.label}
              </option>
            ))}
          </optgroup>
          {system.length > 0 && (
            <optgroup label="This computer">
              {system.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.label}
                </option>
              ))}
            </optgroup>
          )}
        </select>
        <button type="button" aria-label={`Listen to ${label}`} disabled={playing} onClick={listen}>
          {playing ? 'Playing…' : 'Listen'}
        </button>
      </div>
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
