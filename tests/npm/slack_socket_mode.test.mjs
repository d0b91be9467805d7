// The npm @slack/socket-mode client against the Slack stand-in (talvick_slack_peer), so that the
// stand-in's Socket Mode is the one Slack's own client speaks: apps.connections.open with the
// app-level token, the hello, events_api, slash_commands and interactive envelopes, one
// acknowledgement for each, a slash command's answer in its acknowledgement, and a reconnection
// after Slack's "disconnect".
//   SLACK_PEER=PATH/TO/talvick_slack_peer node --test tests/npm/slack_socket_mode.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { SocketModeClient } from '@slack/socket-mode';

// Resolves once `check` holds, polling for at most `ms`.
const until = async (check, ms = 10000) => {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((done) => setTimeout(done, 20));
  }
};

describe('the npm Socket Mode client against the stand-in', () => {
  let peer, info, folder, client;
  const seen = [];
  const control = async (path, body) =>
    (await fetch(`http://127.0.0.1:${info.control}${path}`, body ? { method: 'POST', body: JSON.stringify(body) } : {})).json();
  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'slack-peer-'));
    peer = spawn(process.env.SLACK_PEER, [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
    info = JSON.parse(await new Promise((done) => createInterface({ input: peer.stdout }).once('line', done)));
    // The stand-in's names lead to loopback, trusted through its own CA.
    const agent = new https.Agent({
      ca: readFileSync(join(folder, 'ca.pem')),
      lookup: (host, options, callback) =>
        options && options.all ? callback(null, [{ address: '127.0.0.1', family: 4 }]) : callback(null, '127.0.0.1', 4),
    });
    client = new SocketModeClient({
      appToken: info.tokens.app,
      logLevel: 'error',
      clientOptions: { slackApiUrl: `${info.apiOrigin}/api/`, agent },
    });
    client.on('message', async ({ ack, event }) => {
      await ack();
      seen.push({ kind: 'message', text: event.text, channel: event.channel });
    });
    client.on('slash_commands', async ({ ack, body }) => {
      await ack({ text: 'Talvick got it.' });
      seen.push({ kind: 'slash', text: body.text, command: body.command });
    });
    client.on('interactive', async ({ ack, body }) => {
      await ack();
      seen.push({ kind: 'interactive', type: body.type });
    });
    await client.start();
  });
  after(async () => {
    await client?.disconnect();
    peer?.stdin.end();
    rmSync(folder, { recursive: true, force: true });
  });

  it('opens the connection with the app-level token', async () => {
    const log = await control('/log');
    const opens = log.filter((c) => c.method === 'apps.connections.open');
    assert.equal(opens.length, 1);
    assert.equal(opens[0].tokenKind, 'app');
  });

  it('hears each kind of envelope and acknowledges each one once', async () => {
    await control('/message', { channel: 'C0GENERAL', text: 'hello from the stand-in' });
    const slash = await control('/slash', { text: 'todo buy milk' });
    await control('/envelope', {
      envelope_id: 'env-interactive-1',
      type: 'interactive',
      payload: { type: 'block_actions' },
      accepts_response_payload: false,
    });
    await until(() => seen.length >= 3);
    assert.deepEqual(seen, [
      { kind: 'message', text: 'hello from the stand-in', channel: 'C0GENERAL' },
      { kind: 'slash', text: 'todo buy milk', command: '/talvick' },
      { kind: 'interactive', type: 'block_actions' },
    ]);
    let acks = [];
    await until(async () => (acks = await control('/acks')).length >= 3);
    assert.equal(new Set(acks.map((a) => a.envelopeId)).size, 3, 'one acknowledgement per envelope');
    const slashAck = JSON.parse(acks.find((a) => a.envelopeId === slash.envelopeId).text);
    assert.deepEqual(slashAck.payload, { text: 'Talvick got it.' });
    // The client's acknowledgement of a slash command is the one Slack expects, byte for byte.
    assert.equal(acks.find((a) => a.envelopeId === slash.envelopeId).exact, true);
  });

  it('reconnects after a disconnect and hears the next burst', async () => {
    const before = (await control('/log')).filter((c) => c.method === 'apps.connections.open').length;
    await control('/disconnect', { reason: 'refresh_requested' });
    await until(async () => (await control('/log')).filter((c) => c.method === 'apps.connections.open').length > before);
    // A burst sent while the new session comes up waits for it at the stand-in.
    const from = seen.length;
    await control('/burst', { count: 20 });
    await until(() => seen.length >= from + 20);
    assert.equal(seen.slice(from).every((s) => s.kind === 'message' && s.text === 'hello'), true);
  });
});
