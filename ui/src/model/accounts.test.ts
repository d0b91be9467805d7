import { describe, expect, it } from 'vitest';
import {
  accountLabel,
  allScopes,
  anyScopeHeld,
  autoAccountFor,
  clientFits,
  downstreamSteps,
  gmailReadingNote,
  groupServes,
  groupServesAll,
  groupsForAccountStep,
  groupsForType,
  initials,
  isBot,
  isDiscordWebhook,
  isMailAccount,
  isPastedToken,
  isSlack,
  isTelegramLinked,
  mailPreset,
  ownClientMissing,
  ownClientNoteShown,
  ownClientScopes,
  preferredSignIn,
  providerName,
  providerOf,
  scopeLabels,
  signInEndsSoon,
  signInEndText,
  signInGroups,
  typeOf,
  waitText,
  withClientNote,
} from './index';
import { account, edge, gmailModify, gmailSend, node, registry, type, workflow } from './test-catalog';
import type { Account, NodeType } from './types';

const get = (id: string) => typeOf(registry, id) as NodeType;

describe('provider names and kinds of account', () => {
  it.each([
    ['google', 'Google'],
    ['ghcr', 'GitHub Container Registry'],
    ['mail', 'Email'],
    ['x', 'X'],
    ['toString', 'toString'],
    ['somethingnew', 'somethingnew'],
  ])('%s → %s', (id, want) => {
    expect(providerName(id)).toBe(want);
  });

  it('providerOf falls back to the category', () => {
    expect(providerOf({ provider: 'google', category: 'x' })).toBe('google');
    expect(providerOf({ provider: null, category: 'local' })).toBe('local');
  });

  it.each([
    ['slack', [], { isSlack: true }],
    ['telegram', ['telegram:bot'], { isBot: true }],
    ['telegram', ['telegram:bot', 'telegram:linked'], { isBot: true, isTelegramLinked: true }],
    ['discord', ['discord:webhook'], { isBot: true, isDiscordWebhook: true }],
    ['github', ['default'], { isPastedToken: true }],
    ['mail', ['mail:icloud'], { isMailAccount: true }],
  ])('%s %j', (provider, scopes, flags) => {
    const a = { provider, scopes };
    const all = { isSlack, isBot, isDiscordWebhook, isTelegramLinked, isPastedToken, isMailAccount };
    for (const [name, fn] of Object.entries(all)) {
      expect(fn(a), name).toBe((flags as Record<string, boolean>)[name] ?? false);
    }
  });

  it('mailPreset reads the first mail: scope', () => {
    expect(mailPreset({ scopes: ['x', 'mail:proton', 'mail:zoho'] })).toBe('proton');
    expect(mailPreset({ scopes: ['x'] })).toBeNull();
  });
});

describe('scopes', () => {
  it('allScopes and anyScopeHeld', () => {
    const t = { scopes: ['a'], maybeScopes: ['b'] };
    expect(allScopes(t)).toEqual(['a', 'b']);
    expect(anyScopeHeld(t, [{ provider: 'p', scopes: ['b'] }])).toBe(true);
    expect(anyScopeHeld(t, [{ provider: 'p', scopes: ['c'] }])).toBe(false);
    expect(anyScopeHeld(undefined, [{ provider: 'p', scopes: ['a'] }])).toBe(false);
  });

  it.each([
    ['Google addresses by their last part', [gmailModify, gmailSend], ['Read, label and archive email', 'Send email']],
    ['each label once', ['email', 'https://www.googleapis.com/auth/userinfo.email'], ['Email address']],
    ['two mail: scopes show one label', ['mail:icloud', 'mail:zoho'], ['Read, file and send all your mail']],
    ['unknown Google scope without its address prefix', ['https://www.googleapis.com/auth/tasks'], ['tasks']],
    ['unknown scope shows itself', ['weird:scope'], ['weird:scope']],
    ['Microsoft short names', ['Mail.Read', 'offline.access'], ['Read your Outlook mail', 'Stay connected (X)']],
    ['Azure', ['https://management.azure.com/user_impersonation'], ['Use Azure as you (Talvick only reads)']],
    ['curly-free apostrophes as written', ['https://www.googleapis.com/auth/calendar.freebusy'], ["See when you're busy"]],
  ])('%s', (_, scopes, want) => {
    expect(scopeLabels(scopes)).toEqual(want);
  });
});

describe('waitText', () => {
  it.each([
    [-3, 'now'],
    [0, 'now'],
    [45, '45 s'],
    [59, '59 s'],
    [60, '1 min'],
    [120, '2 min'],
    [125, '2 min 05 s'],
    [0.4, '1 s'],
  ])('%s → %s', (s, want) => {
    expect(waitText(s)).toBe(want);
  });
});

describe('sign-in ends', () => {
  const now = 1_000_000_000_000;
  const h = 3_600_000;
  it.each([
    [null, null],
    [now - 1, 'Sign-in has ended'],
    [now + 30 * 60_000, 'Sign-in ends within the hour'],
    [now + 90 * 60_000, 'Sign-in ends in 1 hour'],
    [now + 47.5 * h, 'Sign-in ends in 47 hours'],
    [now + 50 * h, 'Sign-in ends in 2 days'],
    [now + 100 * h, 'Sign-in ends in 4 days'],
  ])('expiry %s → %s', (at, want) => {
    expect(signInEndText({ signInExpiresAt: at }, now)).toBe(want);
  });

  it.each([
    ['connected, 72 hours away', 'connected', now + 72 * h, true],
    ['connected, just over 72 hours', 'connected', now + 72 * h + 1, false],
    ['needs a new sign-in', 'needsRelogin', now + h, false],
    ['no expiry', 'connected', null, false],
  ] as const)('%s', (_, status, at, want) => {
    expect(signInEndsSoon({ status, signInExpiresAt: at }, now)).toBe(want);
  });
});

describe('names', () => {
  it.each([
    ['ann.lee@example.com', 'AL'],
    ['  Ann   Lee ', 'AL'],
    ['bob', 'B'],
    ['', '?'],
    ['émile zola', 'ÉZ'],
  ])('initials(%j) = %s', (text, want) => {
    expect(initials(text)).toBe(want);
  });

  it('accountLabel', () => {
    expect(accountLabel({ displayName: 'a@x.com', email: 'a@x.com' })).toBe('a@x.com');
    expect(accountLabel({ displayName: 'Ann', email: 'a@x.com' })).toBe('Ann (a@x.com)');
  });
});

// Two sign-ins of one Google address: one through the built-in client, one through the user's own.
const builtIn = account({ id: 'g1', provider: 'google', addressKey: 'ann', email: 'ann@x.com', scopes: [gmailSend] });
const own = account({ id: 'g2', provider: 'google', addressKey: 'ann', email: 'ann@x.com', ownClient: true, scopes: [gmailModify] });
const other = account({ id: 'g3', provider: 'google', addressKey: 'bob', email: 'bob@x.com', scopes: [gmailSend] });
const slack = account({ id: 's1', provider: 'slack' });

describe('sign-in groups', () => {
  it('groups sign-ins by address, in the order of their first account', () => {
    const groups = signInGroups([builtIn, slack, own, other]);
    expect(groups.map((g) => [g.key, g.signIns.map((s) => s.id)])).toEqual([
      ['ann', ['g1', 'g2']],
      ['s1', ['s1']],
      ['bob', ['g3']],
    ]);
    expect(groups[0]).toMatchObject({ provider: 'google', email: 'ann@x.com' });
  });

  const reader = get('gmail.trigger.new'); // needs the own client
  const sender = get('gmail.action.send');

  it.each([
    ['own-client type, own-client account', reader, own, true],
    ['own-client type, built-in account', reader, builtIn, false],
    ['non-Google type', get('slack.action.post'), own, true],
    ['built-in account', sender, builtIn, true],
    ['own client lacking scopes, built-in sibling holds them', sender, own, false],
  ])('clientFits: %s', (_, t, a, want) => {
    expect(clientFits(t, a, [builtIn, own, other])).toBe(want);
  });

  it('an own-client sign-in lacking scopes still fits when no sibling holds them', () => {
    const lonely = account({ ...own, id: 'g9', addressKey: 'zed' });
    expect(clientFits(sender, lonely, [builtIn, lonely])).toBe(true);
  });

  it('groupServes skips sign-ins from an earlier client; groupServesAll ignores own-client types', () => {
    const [ann] = signInGroups([builtIn, own]);
    expect(groupServes(reader, ann as never)).toBe(true);
    const stale = signInGroups([{ ...own, earlierClient: true }])[0];
    expect(groupServes(reader, stale as never)).toBe(false);
    expect(groupServesAll([reader, sender], signInGroups([builtIn])[0] as never)).toBe(true);
  });

  it('groupsForType offers the provider’s groups that serve the type or hold the current account', () => {
    expect(groupsForType(reader, [builtIn, own, other, slack], null).map((g) => g.key)).toEqual(['ann']);
    expect(groupsForType(reader, [builtIn, own, other, slack], 'g3').map((g) => g.key)).toEqual(['ann', 'bob']);
  });

  it.each([
    ['the current account', 'g2', 'g2'],
    ['the built-in client first', null, 'g1'],
  ])('preferredSignIn: %s', (_, current, want) => {
    const [ann] = signInGroups([own, builtIn]);
    expect(preferredSignIn(ann as never, current)?.id).toBe(want);
  });

  it('preferredSignIn skips earlier clients and falls back to the first', () => {
    const [g] = signInGroups([{ ...builtIn, earlierClient: true }, own]);
    expect(preferredSignIn(g as never, null)?.id).toBe('g2');
    const [h] = signInGroups([{ ...builtIn, earlierClient: true }]);
    expect(preferredSignIn(h as never, null)?.id).toBe('g1');
  });

  it.each([
    ['own client present', [builtIn, own], [reader], 'Gmail reading: through your Google client'],
    ['own client missing', [builtIn], [reader], 'Gmail reading: not set up'],
    ['no type needs it', [builtIn], [sender], null],
  ])('gmailReadingNote: %s', (_, signIns, types, want) => {
    const [g] = signInGroups(signIns);
    expect(gmailReadingNote(g as never, types)).toBe(want);
  });
});

describe('account steps', () => {
  // account → Gmail service → reader and sender; account → calendar trigger directly (odd but allowed here).
  const wf = workflow(
    [
      node('acc', 'google.account', 0, 0, { accountRef: 'g3' }),
      node('svc', 'google.gmail'),
      node('rd', 'gmail.trigger.new'),
      node('snd', 'gmail.action.send'),
      node('note', 'local.notify.desktop'),
    ],
    [edge('acc', 'out', 'svc', 'in'), edge('svc', 'out', 'rd', 'via'), edge('svc', 'out', 'snd', 'via'), edge('rd', 'out', 'note', 'in')],
  );

  it('downstreamSteps passes through services without listing them', () => {
    expect(downstreamSteps(wf, 'acc').map((n) => n.id)).toEqual(['rd', 'snd']);
  });

  it('groupsForAccountStep offers groups serving every step fed, or holding the current account', () => {
    expect(groupsForAccountStep(wf, registry, wf.nodes[0] as never, [builtIn, own, other]).map((g) => g.key)).toEqual([
      'ann',
      'bob',
    ]);
  });

  it('ownClientScopes lists the scopes of the steps fed when one needs the own client', () => {
    expect(ownClientScopes(wf, registry, wf.nodes[0] as never)).toEqual([gmailModify, gmailSend]);
    const plain = workflow(wf.nodes, [edge('acc', 'out', 'svc', 'in'), edge('svc', 'out', 'snd', 'via')]);
    expect(ownClientScopes(plain, registry, wf.nodes[0] as never)).toBeNull();
  });
});

describe('own-client notes', () => {
  const reader = get('gmail.trigger.new');
  const sender = get('gmail.action.send');
  const withClient = [{ id: 'google', ownClientId: 'id.apps' }];
  const withoutClient = [{ id: 'google', ownClientId: null }];

  it('withClientNote', () => {
    expect(withClientNote({ label: 'Gmail', needsOwnClient: true })).toBe('Gmail (needs your own Google client)');
    expect(withClientNote({ label: 'Email account' })).toBe('Email account');
  });

  it.each([
    ['needs it, none set', reader, withoutClient, true],
    ['needs it, set', reader, withClient, false],
    ['does not need it', sender, withoutClient, false],
  ])('ownClientMissing: %s', (_, t, providers, want) => {
    expect(ownClientMissing(t, providers)).toBe(want);
  });

  it.each([
    ['client missing', reader, 'g1', withoutClient, true],
    ['type does not need it', sender, 'g1', withClient, false],
    ['no account chosen', reader, null, withClient, false],
    ['the address has an own-client sign-in', reader, 'g1', withClient, false],
    ['the address has none', reader, 'g3', withClient, true],
  ])('ownClientNoteShown: %s', (_, t, accountId, providers, want) => {
    expect(ownClientNoteShown(t, accountId, [builtIn, own, other], providers)).toBe(want);
  });
});

describe('autoAccountFor', () => {
  const sender = get('gmail.action.send');
  const accounts: Account[] = [builtIn, own];

  it('binds the first candidate when the candidates form one sign-in group', () => {
    const reader = type({ ...get('gmail.trigger.new'), needsOwnClient: false, scopes: [] });
    expect(autoAccountFor(workflow([]), reader, accounts, registry)).toBe('g1');
  });

  it.each([
    ['a provider type', get('google.provider'), accounts, []],
    ['two addresses', sender, [builtIn, other], []],
    ['no sign-in holds the scopes', type({ ...sender, scopes: ['nope'] }), accounts, []],
    ['the pipeline already has an account step', sender, accounts, [node('a', 'google.account')]],
    ['no account type for the provider', type({ ...sender, provider: 'nobody' }), accounts, []],
    ['signed-in account needs a new sign-in', sender, [{ ...builtIn, status: 'needsRelogin' as const }], []],
  ])('nothing for %s', (_, t, accs, nodes) => {
    expect(autoAccountFor(workflow(nodes), t, accs, registry)).toBeUndefined();
  });

  it('finds the one sign-in of a sending step', () => {
    expect(autoAccountFor(workflow([]), sender, accounts, registry)).toBe('g1');
  });
});
