import { describe, expect, it } from 'vitest';
import { aiStepExplanation, emailListOf, recipientsText, shownRecipients, stepSummary, typeOf } from './index';
import { edge, node, registry, type, workflow } from './test-catalog';
import type { NodeType, Registry, Settings } from './types';

const get = (id: string) => typeOf(registry, id) as NodeType;

describe('stepSummary', () => {
  const classify = get('ai.classify');
  const mailer = get('gmail.action.send');
  const files = type({ typeId: 'f', kind: 'trigger', summary: 'Watches {files} every {minutes} minutes' });
  const withEnum = get('web.http.request');

  it.each([
    ['two route names: plural', classify, { kind1: 'Bills', kind2: 'News' }, '2 routes and Other'],
    ['one route name: singular', classify, { kind1: 'Bills', kind2: '  ' }, '1 route and Other'],
    ['no route names', classify, {}, '0 routes and Other'],
    ['a named email list', mailer, { sendTo: 'list', listName: 'Team' }, 'To the list “Team”'],
    ['an email list without a name', mailer, { sendTo: 'list', listName: ' ' }, 'To an email list'],
    ['addresses use the template (empty here)', mailer, { sendTo: 'addresses' }, ''],
    ['a missing setting', get('local.notify.desktop'), {}, 'Shows “…”'],
    ['a value by its text', get('local.notify.desktop'), { title: 'Hi' }, 'Shows “Hi”'],
    ['an enum value by its label', withEnum, { method: 'POST', url: 'https://x' }, 'Post https://x'],
    ['a plural after 1 reads singular', get('local.schedule.every'), { minutes: 1 }, 'Every 1 minute'],
    ['11 stays plural', get('local.schedule.every'), { minutes: 11 }, 'Every 11 minutes'],
    ['no files chosen', files, { files: [], minutes: 5 }, 'Watches No files chosen every 5 minutes'],
    ['two files', files, { files: [{ id: 'a', name: 'A.txt' }, { id: 'b' }], minutes: 5 }, 'Watches A.txt, b every 5 minutes'],
    [
      'more than two files',
      files,
      { files: [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }, { id: 'c', name: 'C' }, { id: 'd', name: 'D' }], minutes: 5 },
      'Watches A, B +2 every 5 minutes',
    ],
    ['no template', get('logic.if'), {}, ''],
  ])('%s', (_, t, settings, want) => {
    expect(stepSummary(t, settings as Settings)).toBe(want);
  });
});

describe('aiStepExplanation', () => {
  const reg: Registry = {
    ...registry,
    types: [
      ...registry.types,
      type({ typeId: 'ai.draft_reply', kind: 'ai', name: 'Draft a reply' }),
      type({ typeId: 'ai.ask', kind: 'ai', name: 'Ask the local AI' }),
      type({ typeId: 'ai.translate', kind: 'ai', name: 'Translate' }),
      type({ typeId: 'ai.extract_task', kind: 'ai', name: 'Find the to-do' }),
      type({ typeId: 'ai.extract_event', kind: 'ai', name: 'Find the event' }),
    ],
  };

  it.each([
    ['summarize, default length', 'ai.summarize', {}, 'summarize what reaches this step in one sentence', ['summary']],
    ['summarize as bullets', 'ai.summarize', { length: 'bullets' }, 'summarize what reaches this step as bullet points', ['summary']],
    ['draft reply, default tone', 'ai.draft_reply', {}, 'write a friendly reply to the email or comment', ['reply']],
    ['draft reply, own tone', 'ai.draft_reply', { tone: 'formal' }, 'write a formal reply to the email or comment', ['reply']],
    ['classify without routes', 'ai.classify', {}, "decide which topic it's about, which picks the output it leaves by", ['kind']],
    [
      'classify with routes',
      'ai.classify',
      { kind1: ' Bills ', kind3: 'News' },
      "decide which topic it's about (“Bills”, “News” or Other), which picks the output it leaves by",
      ['kind'],
    ],
    ['translate a field', 'ai.translate', { field: ' {{subject}} ' }, 'translate the {{subject}} an earlier step added', ['translation']],
    ['translate by default', 'ai.translate', {}, 'translate the {{summary}} if an earlier step added one, otherwise the email or text', ['translation']],
    ['extract a task', 'ai.extract_task', {}, 'read the email or text and pull out the to-do: its title, due date and notes', ['title', 'dueDate', 'taskNotes']],
    ['ask without a prompt', 'ai.ask', { prompt: '  ' }, 'follow the instruction in its settings', ['answer']],
    ['ask with a prompt', 'ai.ask', { prompt: 'Be brief' }, 'follow your instruction: “Be brief”', ['answer']],
    ['ask with a long prompt', 'ai.ask', { prompt: 'x'.repeat(130) }, `follow your instruction: “${'x'.repeat(120)}…”`, ['answer']],
  ])('own: %s', (_, typeId, config, does, adds) => {
    const wf = workflow([node('n', typeId, 0, 0, { config })]);
    expect(aiStepExplanation(reg, wf, wf.nodes[0] as never)?.own).toEqual({ does, adds });
  });

  it('lists the fields a step uses from earlier local-AI steps, the nearest step winning', () => {
    const wf = workflow(
      [
        node('far', 'ai.summarize'),
        node('near', 'ai.draft_reply'),
        node('sum2', 'ai.summarize'),
        node('n', 'local.notify.desktop', 0, 0, { config: { title: 'Got {{summary}} and {{ reply.text }}', body: '{{unknown}}', count: 3 } }),
      ],
      [edge('far', 'out', 'near', 'in'), edge('near', 'out', 'n', 'in'), edge('sum2', 'out', 'near', 'in')],
    );
    const reg2: Registry = {
      ...reg,
      types: reg.types.map((t) =>
        t.typeId === 'local.notify.desktop' ? { ...t, configSchema: { properties: { title: { title: 'Title' } } } } : t,
      ),
    };
    expect(aiStepExplanation(reg2, wf, wf.nodes[3] as never)).toEqual({
      own: null,
      uses: [
        { field: 'summary', setting: 'Title', from: 'Summarize' },
        { field: 'reply', setting: 'Title', from: 'Draft a reply' },
      ],
    });
  });

  it('reads the condition step’s field setting by its first dotted part', () => {
    const wf = workflow([node('s', 'ai.summarize'), node('if', 'logic.if', 0, 0, { config: { field: 'summary.length', value: '{{reply}}' } })], [edge('s', 'out', 'if', 'in')]);
    expect(aiStepExplanation(reg, wf, wf.nodes[1] as never)).toEqual({ own: null, uses: [{ field: 'summary', setting: 'field', from: 'Summarize' }] });
  });

  it('is null for a step that neither is a local-AI step nor uses one', () => {
    const wf = workflow([node('n', 'local.notify.desktop', 0, 0, { config: { title: '{{summary}}' } })]);
    expect(aiStepExplanation(reg, wf, wf.nodes[0] as never)).toBeNull();
  });
});

describe('recipients', () => {
  it('recipientsText writes one line each, quoting names with commas or semicolons', () => {
    expect(
      recipientsText([
        { name: 'Ann Lee', email: 'ann@x.com' },
        { name: 'Lee, Ann', email: 'lee@x.com' },
        { name: 'A;B', email: 'ab@x.com' },
        { email: 'bare@x.com' },
        { name: '', email: 'empty@x.com' },
      ]),
    ).toBe('Ann Lee <ann@x.com>\n"Lee, Ann" <lee@x.com>\n"A;B" <ab@x.com>\nbare@x.com\nempty@x.com');
  });

  it.each([
    [{ shown: ['a', 'b'], more: 3 }, 'a, b and 3 more'],
    [{ shown: ['a'], more: 0 }, 'a'],
    [{ shown: ['a'] }, 'a'],
  ])('shownRecipients(%j)', (list, want) => {
    expect(shownRecipients(list)).toBe(want);
  });

  it.each([
    ['a list', { list: { name: 'Team', count: 3, shown: ['a'], more: 2 } }, true],
    ['a count that is text', { list: { name: 'Team', count: '3', shown: [] } }, false],
    ['no name', { list: { count: 3, shown: [] } }, false],
    ['no list', { to: 'x' }, false],
    ['not an object', 'x', false],
  ])('emailListOf: %s', (_, data, found) => {
    expect(emailListOf(data) !== null).toBe(found);
  });
});
