// The set-up sheet of a draft (a pipeline file being imported or a gallery template): a preview of
// its graph, and a choice for each slot its steps need from this computer. "Add pipeline" adds it
// switched off; Cancel and Escape discard the draft.

import { useEffect, useMemo, useState } from 'react';
import { typeIds, withClientNote } from '../model';
import type { ProviderRecord } from '../model';
import { pipelinesStore, type Binding, type DraftSlot, type PipelinesViewStore } from '../stores/pipelines';
import { shallowEqual, useStore } from '../stores/store';
import { Modal } from '../widgets/Modal';
import { AddAccount } from './AccountsPane';
import { NewEmailList } from './EmailListsPane';
import { McpServers } from './McpServers';
import { PreviewCanvas } from './PreviewCanvas';
import { CredentialForm } from './WebCredentials';
import { bindingOf, candidates, defaultChoice, DESKTOP, LATER, slotLabel, slotProviderName, stepsText, type Places } from './slots';

// A slot's identity across variants of one template: its kind and what it stands for.
function slotIdentity(slot: DraftSlot): string {
  return `${slot.kind}/${slot.key ?? slot.provider ?? slot.origin ?? slot.serverName ?? slot.listName ?? slot.id}`;
}

// What each proposed step still lacks, as the proposal check found it (proposals only).
interface StepForm {
  step: string;
  stepType: string;
  toFill: string[];
  toChoose: string[];
  problems: string[];
}
function stepForms(draft: { [extra: string]: unknown }): StepForm[] {
  return Array.isArray(draft.stepForms) ? (draft.stepForms as StepForm[]) : [];
}

// The button of a slot that nothing on this computer can fill yet, and what it offers to add.
export function slotAddLabel(slot: DraftSlot, providers: readonly { id: string; name: string }[]): string | null {
  switch (slot.kind) {
    case 'account':
      return `Connect ${slotProviderName(slot, providers)}…`;
    case 'webCredential':
      return 'Add a credential…';
    case 'emailList':
      return 'Make an email list…';
    case 'mcpServer':
      return 'Add an MCP server…';
    case 'setting':
      return null;
  }
}

// The form that makes something for a slot, drawn in the sheet under the slot: a side pane would
// open behind the sheet. What it adds lands in the store's lists and so among the slot's choices.
function SlotAddForm({ slot, provider, store, onDone }: { slot: DraftSlot; provider: ProviderRecord | undefined; store: PipelinesViewStore; onDone: () => void }) {
  switch (slot.kind) {
    case 'account':
      return provider ? <AddAccount provider={provider} store={store} /> : null;
    case 'webCredential':
      return <CredentialForm store={store} editing={null} preset={{ url: slot.origin ?? '' }} onDone={onDone} />;
    case 'emailList':
      return <NewEmailList store={store} name={slot.listName ?? ''} onClose={onDone} />;
    case 'mcpServer':
      return <McpServers store={store} adding />;
    case 'setting':
      return null;
  }
}

export function DraftSheet({ store = pipelinesStore }: { store?: PipelinesViewStore }) {
  const draft = useStore(store, (s) => s.draft);
  const providers = useStore(store, (s) => s.providers);
  const places: Places = useStore(
    store,
    (s) => ({ accounts: s.accounts, webCredentials: s.webCredentials, mcpServers: s.mcpServers, emailLists: s.emailLists }),
    shallowEqual,
  );
  // What the user chose, by slot identity (kept when the variant changes).
  const [chosen, setChosen] = useState<Record<string, string>>({});
  // The slot whose add form is open, by slot identity.
  const [adding, setAdding] = useState<string | null>(null);
  const draftId = draft?.id ?? null;
  useEffect(() => {
    if (draftId === null) {
      setChosen({});
      setAdding(null);
    }
  }, [draftId]);
  const slots = useMemo(() => draft?.slots ?? [], [draft]);
  if (!draft) return null;

  const app = draft.fromApp ?? 'an AI app';
  const hasCode = draft.graph?.nodes.some((n) => n.typeId === typeIds.customScript) ?? false;
  const choiceOf = (slot: DraftSlot): string => {
    const made = chosen[slotIdentity(slot)];
    if (made !== undefined) return made;
    if (slot.kind === 'setting') return '';
    return defaultChoice(slot, candidates(slot, places), places);
  };
  const choose = (slot: DraftSlot, value: string) => setChosen((c) => ({ ...c, [slotIdentity(slot)]: value }));
  const leftForLater = slots.some((slot) => {
    if (slot.optional) return false;
    const c = choiceOf(slot);
    return slot.kind === 'setting' ? c.trim() === '' : c === LATER || c === '';
  });
  const finish = () => {
    const bindings: Record<string, Binding> = {};
    for (const slot of slots) bindings[slot.id] = bindingOf(slot, choiceOf(slot));
    void store.finishDraft(bindings);
  };

  return (
    <Modal label={`Set up ${draft.name}`} className="draft-sheet" onClose={draft.busy ? null : store.discardDraft}>
      <div className="modal-head">
        <h2>{draft.name}</h2>
        {draft.fromApp && (
          <p>Suggested by {draft.fromApp}. Talvick checked every step and setting; accounts, files and channels are yours to choose.</p>
        )}
      </div>
      <div className="modal-body">
        {draft.graph && <PreviewCanvas graph={draft.graph} store={store} />}
        {hasCode && <p className="note warn">Contains code written by {app}. Talvick shows it to you before the pipeline can be switched on.</p>}
        <p>
          {slots.length > 0
            ? "Choose what its steps use on this computer. It's added switched off; nothing runs until you turn it on."
            : "Nothing to connect. It's added switched off; nothing runs until you turn it on."}
        </p>
        {draft.choice && (
          <label className="slot-field">
            <span>{draft.choice.label}</span>
            <select
              value={draft.choice.current}
              disabled={draft.busy}
              onChange={(e) => void store.switchTemplate(e.target.value)}
            >
              {draft.choice.options.map((o) => (
                <option key={o.id} value={o.id}>
                  {withClientNote(o)}
                </option>
              ))}
            </select>
          </label>
        )}
        {slots.map((slot) => {
          const id = `draft-slot-${slot.id}`;
          if (slot.kind === 'setting') {
            return (
              <div key={slot.id} className="slot-field">
                <label htmlFor={id}>
                  {slotLabel(slot)}
                  {slot.optional ? ' · optional' : ''}
                </label>
                <input
                  id={id}
                  type="text"
                  placeholder={slot.placeholder ?? ''}
                  value={choiceOf(slot)}
                  disabled={draft.busy}
                  onChange={(e) => choose(slot, e.target.value)}
                />
                {slot.hint && <p className="hint">{slot.hint}</p>}
              </div>
            );
          }
          const list = candidates(slot, places);
          const value = choiceOf(slot);
          const tools = slot.kind === 'mcpServer' ? (slot.tools ?? []) : [];
          const addLabel = list.length === 0 ? slotAddLabel(slot, providers) : null;
          const provider = providers.find((p) => p.id === slot.provider);
          const open = adding === slotIdentity(slot);
          return (
            <div key={slot.id} className="slot-field">
              <label htmlFor={id}>
                {slotLabel(slot, providers)} · used by {stepsText(slot.steps)}
              </label>
              <select id={id} value={value} disabled={draft.busy} onChange={(e) => choose(slot, e.target.value)}>
                {value === '' && <option value="">Choose…</option>}
                {list.map((c) => (
                  <option key={c.id} value={c.id}>
                    {c.label}
                  </option>
                ))}
                {slot.desktop && <option value={DESKTOP}>Use a desktop notification instead</option>}
                <option value={LATER}>Choose later</option>
              </select>
              {tools.length > 0 && (
                <p className="hint">
                  Needs the tool{tools.length === 1 ? '' : 's'} {tools.join(', ')}.
                </p>
              )}
              {addLabel !== null && (slot.kind !== 'account' || provider) && (
                <button
                  type="button"
                  className="link slot-add"
                  aria-expanded={open}
                  disabled={draft.busy}
                  onClick={() => setAdding(open ? null : slotIdentity(slot))}
                >
                  {addLabel}
                </button>
              )}
              {open && addLabel !== null && (
                <div className="slot-add-form">
                  <SlotAddForm slot={slot} provider={provider} store={store} onDone={() => setAdding(null)} />
                </div>
              )}
            </div>
          );
        })}
        {stepForms(draft).some((f) => f.toChoose.length > 0 || f.problems.length > 0) && (
          <div className="draft-forms">
            <strong>Still to choose on the canvas</strong>
            {stepForms(draft).map((f) =>
              f.toChoose.length > 0 || f.problems.length > 0 ? (
                <p key={f.step}>
                  {f.stepType}: {[...f.toChoose, ...f.problems].join('; ')}
                </p>
              ) : null,
            )}
          </div>
        )}
        {draft.notes.map((n, i) => (
          <p key={i} className="note">
            {n}
          </p>
        ))}
        {leftForLater && (
          <p className="muted">Anything left for later says so on the canvas; the pipeline can’t be turned on until it’s filled in.</p>
        )}
        {draft.error && (
          <p className="error-line" role="alert">
            {draft.error}
          </p>
        )}
      </div>
      <div className="modal-foot">
        <button type="button" onClick={store.discardDraft} disabled={draft.busy}>
          Cancel
        </button>
        <button type="button" className="primary" onClick={finish} disabled={draft.busy}>
          {draft.busy ? 'Adding…' : 'Add pipeline'}
        </button>
      </div>
    </Modal>
  );
}
