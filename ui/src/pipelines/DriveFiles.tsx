// The Drive files field: the files picked for the step in Google's picker, each with a button
// that removes it, and the button that opens the picker in the browser.

import { fileRecords } from '../model';
import type { SettingField, Settings } from '../model';
import type { PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';

interface Props {
  settingKey: string;
  field: SettingField;
  settings: Settings;
  pipelineId: string;
  nodeId: string;
  accountId: string | null;
  isTrigger: boolean;
  missingAccess: boolean;
  store: PipelinesViewStore;
}

export function pickButtonText(most: number, chosen: number): string {
  if (most === 1) return chosen === 0 ? 'Choose the file in Google…' : 'Choose another file in Google…';
  return chosen === 0 ? 'Choose files in Google…' : 'Choose more files in Google…';
}

export function DriveFilesField({ settingKey, field, settings, pipelineId, nodeId, accountId, isTrigger, missingAccess, store }: Props) {
  const pick = useStore(store, (s) => s.pick);
  const files = fileRecords(settings[settingKey]);
  const most = typeof field.maxItems === 'number' && field.maxItems > 0 ? field.maxItems : 25;
  const mimeTypes = typeof field.pickMimeTypes === 'string' ? field.pickMimeTypes : '';
  const mine = pick !== null && pick.nodeId === nodeId ? pick : null;
  const full = most > 1 && files.length >= most;
  const disabled = accountId === null || missingAccess || full || (mine?.busy ?? false);
  return (
    <div className="drive-files" aria-label={field.title ?? 'Files'}>
      <label>{field.title ?? 'Files'}</label>
      {files.length === 0 ? (
        <p className="muted">No files yet. Talvick only sees the files you choose here, not the rest of your Drive.</p>
      ) : (
        <ul className="drive-file-list">
          {files.map((f) => {
            const name = typeof f.name === 'string' && f.name !== '' ? f.name : f.id;
            return (
              <li key={f.id}>
                <span>{name}</span>
                <button type="button" aria-label={`Remove ${name}`} onClick={() => store.removeDriveFile(pipelineId, nodeId, f.id)}>
                  ×
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {mine?.busy ? (
        <p className="drive-pick-wait">
          Choose the files in Google’s picker in your browser…{' '}
          <button type="button" onClick={() => void store.cancelPick()}>
            Cancel
          </button>
        </p>
      ) : (
        <button
          type="button"
          className="drive-pick"
          disabled={disabled}
          onClick={() => accountId !== null && void store.pickDriveFiles(pipelineId, nodeId, accountId, mimeTypes, most)}
        >
          {pickButtonText(most, files.length)}
        </button>
      )}
      {accountId === null && (
        <p className="hint">
          {isTrigger
            ? 'Connect this trigger to a Google account’s Drive, Docs and Sheets first.'
            : 'Choose its account below (Account) first, or put it after a Google trigger.'}
        </p>
      )}
      {accountId !== null && missingAccess && <p className="hint">Click “Allow in Google” first, then choose files.</p>}
      {mine?.error && <p className="error">{mine.error}</p>}
      {mine?.note && <p className="note">{mine.note}</p>}
      {field.description && <p className="hint">{field.description}</p>}
    </div>
  );
}
