import { afterEach, describe, expect, it } from 'vitest';
import { DownloadOllama } from '../localai/AskChat';
import type { AiStatus } from '../localai/localAi';
import { click, FakeBridge, flush, installBridge, render, type Rendered } from '../test-support';
import { failedAddress } from './OpenFailed';

let page: Rendered | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
  installBridge(undefined);
});

const status: AiStatus = { reachable: false, installed: false, baseUrl: 'http://127.0.0.1:11434', local: true, models: [], model: null, downloadUrl: 'https://ollama.example/download' } as AiStatus;

describe('a link whose address did not open', () => {
  it.each([
    ['the quoted address', 'no web browser is set up on this computer, so “https://a.example/x?y=1” didn’t open', null, 'https://a.example/x?y=1'],
    ['a mail address', 'no app for mailto addresses is set up on this computer, so “mailto:a@b.example” didn’t open', null, 'mailto:a@b.example'],
    ['the caller’s address when the text names none', 'Failed to launch', 'https://b.example', 'https://b.example'],
    ['nothing to copy', 'Failed to launch', null, null],
  ])('%s', (_what, text, fallback, wanted) => {
    expect(failedAddress(text, fallback)).toBe(wanted);
  });

  it.each([
    ['a refusal shows its reason and the address', () => {
      throw 'no web browser is set up on this computer, so “https://ollama.example/download” didn’t open';
    }, 'https://ollama.example/download'],
    ['a launch that worked shows nothing', () => null, null],
  ])('%s', async (_what, answer, address) => {
    installBridge(new FakeBridge({ ai_open_download: answer }));
    page = render(<DownloadOllama status={status} />);
    click(page.container.querySelector('button'));
    await flush();
    const alert = page.container.querySelector('[role="alert"]');
    if (address === null) {
      expect(alert).toBeNull();
    } else {
      expect(alert?.textContent).toMatch(/^Nothing opened: no web browser is set up on this computer/);
      expect(alert?.querySelector('button.copy')?.textContent).toBe(address);
    }
  });
});
