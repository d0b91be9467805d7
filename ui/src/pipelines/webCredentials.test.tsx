import { afterEach, describe, expect, it } from 'vitest';
import type { WebCredential } from '../model';
import { PipelinesViewStore } from '../stores/pipelines';
import { click, FakeBridge, flushAnswers as flush, installBridge, render, setFieldValue, type Rendered } from '../test-support';
import { credentialLine, WebCredentials } from './WebCredentials';

let page: Rendered | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
  installBridge(undefined);
});

const saved = (over: Partial<WebCredential>): WebCredential => ({
  id: 'c1', label: 'Weather', origin: 'https://api.weather.example', kind: 'header', name: 'X-API-Key', username: '', createdAt: 1, updatedAt: 1, ...over,
});

describe('Web credentials', () => {
  it('writes each row as origin, kind and name', () => {
    expect(credentialLine(saved({}))).toBe('https://api.weather.example · API key in a header: X-API-Key');
    expect(credentialLine(saved({ kind: 'basic', name: '', username: 'ann' }))).toBe(
      'https://api.weather.example · Username + API key or app password (Basic) · ann',
    );
  });

  it('adds a credential with its secret and shows the refusal of the back end', async () => {
    let refuse = true;
    const bridge = new FakeBridge({
      pipelines_save_web_credential: (a) => {
        if (refuse) throw new Error('Keys are only sent over https (or to this computer), so nobody on the way can read them.');
        return saved({ label: String((a.credential as { label: string }).label) });
      },
    });
    installBridge(bridge);
    const store = new PipelinesViewStore({ label: 'main', pipelineId: null, frame: (r) => r() });
    page = render(<WebCredentials store={store} />);
    const buttons = () => [...page!.container.querySelectorAll('button')];
    click(buttons().find((b) => b.textContent === 'Add a web credential')!);
    const inputs = () => [...page!.container.querySelectorAll('input')];
    const add = () => buttons().find((b) => b.textContent === 'Add credential')!;
    expect(add().disabled).toBe(true);
    setFieldValue(inputs()[0]!, 'Weather');
    setFieldValue(inputs()[1]!, 'http://api.weather.example');
    setFieldValue(page.container.querySelector('select')!, 'header');
    setFieldValue(inputs()[2]!, 'X-API-Key');
    setFieldValue(inputs()[3]!, 'k3y');
    expect(add().disabled).toBe(false);
    click(add());
    await flush();
    expect(page.container.querySelector('.error-line')?.textContent).toContain('Keys are only sent over https');
    refuse = false;
    click(add());
    await flush();
    const call = bridge.calls.filter((c) => c.command === 'pipelines_save_web_credential').at(-1)!;
    expect(call.args).toEqual({
      id: null,
      credential: { label: 'Weather', url: 'http://api.weather.example', kind: 'header', name: 'X-API-Key', username: '', secret: 'k3y' },
    });
    expect(page.container.querySelector('.credential-row strong')?.textContent).toBe('Weather');
    expect(page.container.textContent).not.toContain('k3y');
  });
});
