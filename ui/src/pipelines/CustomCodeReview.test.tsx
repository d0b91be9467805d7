import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { Settings } from '../model';
import type { PipelinesViewStore } from '../stores/pipelines';
import { click, flushAnswers, render, type Rendered } from '../test-support';
import { CustomCodeReview } from './CustomCodeReview';

let page: Rendered | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
});

function show(settings: Settings, write: () => Promise<{ source: string; problem?: string | null }>) {
  const store = { writeCustomCode: write } as unknown as PipelinesViewStore;
  page = render(<CustomCodeReview pipelineId="w1" nodeId="n1" settings={settings} store={store} />);
  return page.container;
}

describe('What this step may do', () => {
  it('says what the step can reach, from its settings', () => {
    const plain = show({ inputs: 'text: text,\n amount: number, ', outputs: '' }, async () => ({ source: '' }));
    const text = plain.textContent ?? '';
    expect(text).toContain('No access to files, network or clipboard: it can only compute its fields from its input.');
    expect(text).toContain('Reads: text: text, amount: number');
    expect(text).toContain('Adds: nothing yet (list the fields it adds)');
    expect(text).toContain('Limits: 2 s, 32 MB, 256 KB of output.');
    const button = plain.querySelector('button.custom-write') as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.title).toBe('Describe what it does and list the fields it adds first');
    page?.unmount();
    const files = show({ readFiles: true, outputs: 'n: number', timeLimit: 5, memoryMb: 16 }, async () => ({ source: '' }));
    expect(files.textContent).toContain(
      'It can read the file the step before passes on, and nothing else: no network, no other files, no clipboard.',
    );
    expect(files.textContent).toContain('Reads: any field of its input, plus the incoming file');
    expect(files.textContent).toContain('Limits: 5 s, 16 MB');
  });

  it('shows what the writer did', async () => {
    const cases: [() => Promise<{ source: string; problem?: string | null }>, string][] = [
      [async () => ({ source: 'x', problem: null }), 'Written into the code above. Read it, then Test this node. Undo brings the old code back.'],
      [
        async () => ({ source: 'export function run( {', problem: 'SyntaxError: oops' }),
        "The local AI's code didn't load (SyntaxError: oops), so your code is unchanged. Try again, or describe the step differently.",
      ],
      [async () => Promise.reject(new Error('The local AI is offline.')), 'The local AI is offline.'],
    ];
    for (const [write, said] of cases) {
      const box = show({ description: 'Add one', outputs: 'n: number' }, write);
      const button = box.querySelector('button.custom-write') as HTMLButtonElement;
      expect(button.disabled).toBe(false);
      click(button);
      await act(async () => {
        await flushAnswers();
      });
      expect(box.querySelector('.custom-written')?.textContent).toContain(said);
      page?.unmount();
      page = null;
    }
  });
});
