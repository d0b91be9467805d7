// The pipelines store's Drive picker actions: files chosen in Google's picker join a step's
// "files" setting in one edit; a cancelled picker closes without a word.

import { invoke } from '../bridge';
import { fileRecords, nodeById } from '../model';
import type { JsonValue, PipelineItem } from '../model';
import type { AccountsHost } from './pipelineAccounts';
import { errorText } from './errors';

interface PickAnswer {
  files?: unknown;
  unreadable?: number;
  signInSoon?: boolean;
  picksSinceSignIn?: number;
}

// The step's files after a pick: with a most of 1 the pick replaces the list; files picked again
// are not doubled; only the last `max` remain.
export function joinPickedFiles(current: unknown, picked: unknown, max: number): JsonValue[] {
  const chosen = fileRecords(picked);
  const start = max === 1 && chosen.length > 0 ? [] : fileRecords(current);
  const again = new Set(chosen.map((f) => f.id));
  const joined = [...start.filter((f) => !again.has(f.id)), ...chosen] as unknown as JsonValue[];
  return joined.slice(Math.max(0, joined.length - max));
}

function withFiles(workflow: PipelineItem, nodeId: string, files: (current: unknown) => JsonValue[]): PipelineItem {
  return {
    ...workflow,
    nodes: workflow.nodes.map((n) => {
      if (n.id !== nodeId) return n;
      const config = { ...(n.config ?? {}) };
      config.files = files(config.files);
      return { ...n, config };
    }),
  };
}

export async function pickDriveFiles(host: AccountsHost, pipelineId: string, nodeId: string, accountId: string,
                                     mimeTypes: string, max: number): Promise<void> {
  host.set({ pick: { nodeId, busy: true } });
  try {
    const answer = await invoke<PickAnswer>('pipelines_pick_drive_files', { accountId, mimeTypes });
    const workflow = host.get().workflows.find((w) => w.id === pipelineId);
    if (workflow && nodeById(workflow, nodeId))
      host.edit(pipelineId, (w) => withFiles(w, nodeId, (current) => joinPickedFiles(current, answer.files, max)));
    const notes: string[] = [];
    if ((answer.unreadable ?? 0) > 0)
      notes.push(`${answer.unreadable} of the chosen files can’t be read with this account’s sign-in, so they weren’t added.`);
    if (answer.signInSoon)
      notes.push(`Files have been chosen ${answer.picksSinceSignIn ?? 0} times since this account last signed in. Google keeps only 100 of these; sign it in again soon (Accounts → Sign in again).`);
    host.set({ pick: notes.length > 0 ? { nodeId, busy: false, note: notes.join(' ') } : { nodeId, busy: false } });
  } catch (e) {
    const text = errorText(e);
    if (text === 'sign-in cancelled' || text.includes('cancelled in the browser')) host.set({ pick: null });
    else host.set({ pick: { nodeId, busy: false, error: text } });
  }
}

export async function cancelPick(host: AccountsHost): Promise<void> {
  await invoke<void>('pipelines_cancel_sign_in', {});
  host.set({ pick: null });
}

export function removeDriveFile(host: AccountsHost, pipelineId: string, nodeId: string, fileId: string): void {
  host.edit(pipelineId, (w) => withFiles(w, nodeId, (current) => fileRecords(current).filter((f) => f.id !== fileId) as unknown as JsonValue[]));
}
