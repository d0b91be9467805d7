import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { FakeBridge, installBridge, render, click } from '../test-support';
import { resetComputerStores, snapshotStore } from './stores';
import { TalkingTo } from './TalkingTo';
import { app, snap } from './testData';
import type { Remote } from './types';

const remote: Remote = {
  ip: '203.0.113.5', scope: 'internet', endpoints: ['TCP 443'], open: true, connections: 1, rxBps: 0, txBps: 0, bytesIn: 10, bytesOut: 20, processes: [],
};

async function settle() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

function button(root: Element, text: string): HTMLButtonElement {
  const b = [...root.querySelectorAll('button')].find((x) => x.textContent === text);
  if (!b) throw new Error(`no button "${text}" in: ${root.textContent}`);
  return b as HTMLButtonElement;
}

describe('Explain this connection', () => {
  afterEach(() => {
    installBridge(undefined);
    resetComputerStores();
  });

  const open = () => {
    snapshotStore.set({ snapshot: snap(1, [app('zoom', 1)], {}, { connections: { zoom: { state: 'ok', remotes: [remote], more: 0, geo: false, reverseDns: false, reverseDnsSupported: false, tcpOnly: false } } }) });
    const page = render(<TalkingTo appId="zoom" name="Zoom" />);
    click(page.container.querySelector('tr[data-ip="203.0.113.5"]'));
    return page;
  };

  it('shows what will be sent, sends it once asked, and shows the answer', async () => {
    const bridge = new FakeBridge({
      connections_explain_prepare: () => ({ id: 'p1', messages: [{ role: 'system', content: 'You are Talvick' }, { role: 'user', content: 'Who is this app talking to?' }] }),
      connections_explain_send: () => ({ who: 'Example Video', why: 'The call itself.', verdict: 'unusual', note: 'Check it.', model: 'qwen3:8b' }),
    });
    installBridge(bridge);
    const page = open();
    click(button(page.container, 'Explain this connection'));
    await settle();
    expect(bridge.calls.find((c) => c.command === 'connections_explain_prepare')?.args).toEqual({ appId: 'zoom', ip: '203.0.113.5' });
    const text = page.container.textContent!;
    expect(text).toContain('The local AI (Ollama, on this computer) will get exactly this. Nothing is sent over the internet.');
    expect([...page.container.querySelectorAll('.explain-message pre')].map((p) => p.textContent)).toEqual(['You are Talvick', 'Who is this app talking to?']);
    expect(bridge.calls.some((c) => c.command === 'connections_explain_send')).toBe(false);

    click(button(page.container, 'Send to local AI'));
    await settle();
    expect(bridge.calls.find((c) => c.command === 'connections_explain_send')?.args).toEqual({ id: 'p1' });
    const badge = page.container.querySelector('.badge-verdict')!;
    expect(badge.textContent).toBe('UNUSUAL');
    expect(badge.classList.contains('warn')).toBe(true);
    expect(page.container.textContent).toContain('Example Video');
    expect(page.container.textContent).toContain('Written by qwen3:8b. AI answers can be wrong, and an address alone rarely proves who is behind it.');
    button(page.container, 'Ask again');
    page.unmount();
  });

  it('cancels a preview and shows a failure with a way to try again', async () => {
    const bridge = new FakeBridge({
      connections_explain_prepare: () => ({ id: 'p2', messages: [] }),
      connections_explain_send: () => Promise.reject('this preview expired; ask again'),
      connections_explain_discard: () => null,
    });
    installBridge(bridge);
    const page = open();
    click(button(page.container, 'Explain this connection'));
    await settle();
    click(button(page.container, 'Cancel'));
    await settle();
    expect(bridge.calls.find((c) => c.command === 'connections_explain_discard')?.args).toEqual({ id: 'p2' });
    click(button(page.container, 'Explain this connection'));
    await settle();
    click(button(page.container, 'Send to local AI'));
    await settle();
    expect(page.container.querySelector('.explain .warn-text')?.textContent).toBe('this preview expired; ask again');
    button(page.container, 'Try again');
    page.unmount();
  });
});
