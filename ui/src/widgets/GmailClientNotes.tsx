// Notes on steps that read Gmail and so need the user's own Google sign-in client: a tag in the
// step picker, a note in the step's settings and a note on its box.

import { invoke } from '../bridge';
import { gmailReadingScope, nodeById, toEmailVersion, typeOf } from '../model';
import type { NodeType } from '../model';
import { errorText, pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';

export function ClientTag() {
  return (
    <span
      className="client-tag"
      title="Reading Gmail needs your own Google client. You can add it and set it up; to run it, set up your own client or use the email-account version."
    >
      Your Google client
    </span>
  );
}

// Swaps the step for its email-account twin, in one edit.
function useEmailVersion(store: PipelinesViewStore, pipelineId: string, nodeId: string) {
  const s = store.get();
  store.edit(pipelineId, (w) => {
    const node = nodeById(w, nodeId);
    if (!node) return w;
    return toEmailVersion(w, s.registry, node, s.accounts)?.workflow ?? w;
  });
}

function openGoogleGuide(store: PipelinesViewStore) {
  store.setSide('accounts');
  store.set({ guideFor: 'google' });
}

async function signInWithOwnClient(store: PipelinesViewStore) {
  try {
    await invoke('pipelines_add_account', { provider: 'google', scopes: [gmailReadingScope] });
  } catch (e) {
    store.setError(errorText(e));
  }
}

function hasTwin(store: PipelinesViewStore, type: NodeType): boolean {
  return typeOf(store.get().registry, type.emailVersion) !== undefined;
}

export function ClientSettingsNote({
  type,
  pipelineId,
  nodeId,
  ownClient,
  store = pipelinesStore,
}: {
  type: NodeType;
  pipelineId: string;
  nodeId: string;
  ownClient: boolean;
  store?: PipelinesViewStore;
}) {
  return (
    <div className="client-note">
      <p>Reading Gmail needs your own Google client. Set it up and sign in through it, or use the email-account version.</p>
      <div className="row">
        {hasTwin(store, type) && (
          <button type="button" onClick={() => useEmailVersion(store, pipelineId, nodeId)}>
            Use the email-account version
          </button>
        )}
        {ownClient ? (
          <button type="button" onClick={() => void signInWithOwnClient(store)}>
            Sign in with your Google client
          </button>
        ) : (
          <button type="button" onClick={() => openGoogleGuide(store)}>
            Set up your own Google client
          </button>
        )}
      </div>
    </div>
  );
}

export function ClientStepNote({
  type,
  pipelineId,
  nodeId,
  store = pipelinesStore,
}: {
  type: NodeType;
  pipelineId: string;
  nodeId: string;
  store?: PipelinesViewStore;
}) {
  const stop = (e: { stopPropagation(): void }) => e.stopPropagation();
  return (
    <div className="client-step-note nodrag" onClick={stop} onPointerDown={stop}>
      <span>Reading Gmail needs your own Google client</span>{' '}
      <button type="button" className="link" onClick={() => openGoogleGuide(store)}>
        Set up
      </button>
      {hasTwin(store, type) && (
        <>
          {' '}
          <button type="button" className="link" onClick={() => useEmailVersion(store, pipelineId, nodeId)}>
            Use the email-account version
          </button>
        </>
      )}
    </div>
  );
}
