// How the draft and export sheets name a draft's slots, and what each slot can be bound to on this
// computer.

import { accountLabel, providerName } from '../model';
import type { Account, McpServer, WebCredential } from '../model';
import type { Binding, DraftSlot, EmailList } from '../stores/pipelines';

export function stepsText(n: number): string {
  return n === 1 ? '1 step' : `${n} steps`;
}

// The name of an account slot's provider, as the store's provider list (else the model) gives it.
export function slotProviderName(slot: DraftSlot, providers: readonly { id: string; name: string }[]): string {
  const id = slot.provider ?? '';
  return providers.find((p) => p.id === id)?.name ?? providerName(id);
}

export function slotLabel(slot: DraftSlot, providers: readonly { id: string; name: string }[] = []): string {
  switch (slot.kind) {
    case 'account':
      return `${slotProviderName(slot, providers)} account`;
    case 'webCredential':
      return slot.origin ? `Web credential for ${slot.origin}` : 'Web credential';
    case 'mcpServer':
      return slot.serverName ? `MCP server (was “${slot.serverName}”)` : 'MCP server';
    case 'emailList':
      return slot.listName ? `Email list (was “${slot.listName}”)` : 'Email list';
    case 'setting':
      return slot.title ?? slot.key ?? 'Setting';
  }
}

export interface Candidate {
  id: string;
  label: string;
}

function peopleIn(list: EmailList): number {
  for (const key of ['people', 'count', 'size'] as const) {
    const v = list[key];
    if (typeof v === 'number') return v;
  }
  return Array.isArray(list.members) ? list.members.length : 0;
}

export interface Places {
  accounts: readonly Account[];
  webCredentials: readonly WebCredential[];
  mcpServers: readonly McpServer[];
  emailLists: readonly EmailList[];
}

// What on this computer can fill the slot, labelled as the drop-down shows it.
export function candidates(slot: DraftSlot, places: Places): Candidate[] {
  switch (slot.kind) {
    case 'account':
      return places.accounts
        .filter((a) => a.provider === slot.provider)
        .map((a) => ({ id: a.id, label: a.email ? a.email : a.displayName || accountLabel(a) }));
    case 'webCredential':
      return places.webCredentials
        .filter((c) => !slot.origin || c.origin === slot.origin)
        .map((c) => ({ id: c.id, label: `${c.label} (${c.origin})` }));
    case 'mcpServer': {
      const needs = slot.tools ?? [];
      return places.mcpServers
        .filter((m) => m.trusted && needs.every((t) => m.tools.some((x) => x.name === t)))
        .map((m) => ({ id: m.id, label: m.name }));
    }
    case 'emailList':
      return places.emailLists.map((l) => {
        const n = peopleIn(l);
        return { id: l.id, label: `${l.name} (${n} ${n === 1 ? 'person' : 'people'})` };
      });
    case 'setting':
      return [];
  }
}

// The choice a slot starts with: the email list named as the slot's (in any letter case), else the
// only candidate, else nothing when there is something to choose, else "later".
export function defaultChoice(slot: DraftSlot, list: readonly Candidate[], places: Places): string {
  if (slot.kind === 'emailList' && slot.listName) {
    const want = slot.listName.toLowerCase();
    const same = places.emailLists.find((l) => l.name.toLowerCase() === want);
    if (same) return same.id;
  }
  if (list.length === 1) return list[0]!.id;
  if (list.length > 0 || slot.desktop) return '';
  return LATER;
}

export const LATER = '\u0000later';
export const DESKTOP = '\u0000desktop';

// The binding sent for a slot's choice (`value` for setting slots is what the user typed).
export function bindingOf(slot: DraftSlot, choice: string): Binding {
  if (slot.kind === 'setting') return { kind: 'value', id: choice };
  if (choice === DESKTOP) return { kind: 'desktop' };
  if (choice === LATER || choice === '') return { kind: 'later' };
  return { kind: slot.kind, id: choice };
}
