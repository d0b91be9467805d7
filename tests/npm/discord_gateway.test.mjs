// The npm @discordjs/ws client against the Discord gateway stand-in (talvick_discord_gateway_peer),
// so that the stand-in speaks the gateway as Discord's own client expects: Hello, Identify with
// the bot token, READY, heartbeats acknowledged, dispatches in order, and a resume at READY's
// address after a close that allows it, with what was missed replayed.
//   DISCORD_GATEWAY_PEER=PATH/TO/talvick_discord_gateway_peer node --test tests/npm/discord_gateway.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';

const here = dirname(fileURLToPath(import.meta.url));
const until = async (check, ms = 15000) => {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((done) => setTimeout(done, 20));
  }
};

describe('the npm gateway client against the stand-in', () => {
  let peer, info, folder, client;
  const lines = [];
  const control = async (path, body) =>
    (await fetch(`http://127.0.0.1:${info.control}${path}`, body ? { method: 'POST', body: JSON.stringify(body) } : {})).json();
  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'discord-gateway-peer-'));
    peer = spawn(process.env.DISCORD_GATEWAY_PEER, [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
    info = JSON.parse(await new Promise((done) => createInterface({ input: peer.stdout }).once('line', done)));
    // The client can't route the stand-in's host names: it is given its addresses.
    const { gatewayUrl } = await control('/addresses', { byAddress: true });
    client = spawn(process.execPath, [join(here, 'discord_ws_client.mjs')], {
      cwd: here,
      env: { ...process.env, NODE_EXTRA_CA_CERTS: join(folder, 'ca.pem'), GATEWAY_URL: gatewayUrl, TOKEN: info.token },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    createInterface({ input: client.stdout }).on('line', (line) => lines.push(JSON.parse(line)));
    await until(() => lines.some((l) => l.event === 'ready'));
  });
  after(async () => {
    client?.stdin.end();
    peer?.stdin.end();
    rmSync(folder, { recursive: true, force: true });
  });

  it('identifies with the bot token and the intents', async () => {
    const connections = await control('/connections');
    assert.equal(connections.length, 1);
    const identify = connections[0].received.find((f) => f.op === 2);
    assert.equal(identify.d.token, info.token);
    assert.equal(identify.d.intents, 46593);
    assert.match(connections[0].target, /^\/\?v=10&encoding=json/);
  });

  it('hears dispatches in order', async () => {
    await control('/dispatch', { t: 'MESSAGE_CREATE', d: { id: '11', channel_id: '555', content: 'one' } });
    await control('/dispatch', { t: 'MESSAGE_REACTION_ADD', d: { message_id: '11', user_id: '5', emoji: { name: 'x' } } });
    await until(() => lines.filter((l) => l.event === 'dispatch' && l.t !== 'READY').length >= 2);
    const heard = lines.filter((l) => l.event === 'dispatch' && (l.t === 'MESSAGE_CREATE' || l.t === 'MESSAGE_REACTION_ADD'));
    assert.deepEqual(heard.map((l) => [l.t, l.id]), [['MESSAGE_CREATE', '11'], ['MESSAGE_REACTION_ADD', '11']]);
  });

  it('resumes at READY address after a close that allows it', async () => {
    await control('/close', { code: 4000 });
    await until(() => lines.some((l) => l.event === 'resumed'));
    const connections = await control('/connections');
    assert.equal(connections.length, 2);
    const resume = connections[1].received.find((f) => f.op === 6);
    assert.ok(resume, 'the second connection resumes');
    assert.equal(resume.d.session_id, 'session-1');
    assert.equal(connections[1].host, 'resume.discord.test');
  });
});
