// The npm @discordjs/rest client against the Discord stand-in (talvick_discord_peer), so that the
// stand-in answers Discord's REST API as Discord does for what the project's steps use: the bot's
// authorization, guild and channel lists, messages, uploads as payload_json and files[0],
// reactions by their path bytes, webhook posts, and a 429 the client waits out by retry_after.
//   DISCORD_PEER=PATH/TO/talvick_discord_peer node --test tests/npm/discord_rest.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { DiscordAPIError, REST } from '@discordjs/rest';
import { Agent } from 'undici';

describe('the npm Discord REST client against the stand-in', () => {
  let peer, info, folder, agent;
  const client = (token) => {
    const rest = new REST({ version: '10', api: `${info.apiOrigin}/api`, retries: 0, timeout: 10_000 });
    rest.setAgent(agent);
    return token ? rest.setToken(token) : rest;
  };
  const control = async (path, body) => {
    const r = await fetch(`http://127.0.0.1:${info.control}${path}`,
      body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    return r.json();
  };
  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'discord-peer-'));
    peer = spawn(process.env.DISCORD_PEER, [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
    info = JSON.parse(await new Promise((done) => createInterface({ input: peer.stdout }).once('line', done)));
    agent = new Agent({ connect: { ca: readFileSync(join(folder, 'ca.pem')) } });
  });
  after(() => {
    peer?.stdin.end();
    rmSync(folder, { recursive: true, force: true });
  });

  it('knows the bot by its token and refuses any other', async () => {
    const me = await client(info.botToken).get('/users/@me');
    assert.equal(me.id, info.botId);
    assert.equal(me.bot, true);
    await assert.rejects(client('MTIz.wrong.token').get('/users/@me'), (e) => e instanceof DiscordAPIError && e.status === 401);
    const guilds = await client(info.botToken).get('/users/@me/guilds');
    assert.deepEqual(guilds.map((g) => g.name), ['Talvick Test', 'Second']);
    const channels = await client(info.botToken).get(`/guilds/${guilds[0].id}/channels`);
    assert.ok(channels.some((c) => c.type === 0 && c.name === 'general'));
  });

  it('posts, uploads and reacts, as the stand-in records them', async () => {
    const bot = client(info.botToken);
    const posted = await bot.post('/channels/1100000000000000001/messages', {
      body: { content: 'hello', allowed_mentions: { parse: ['users'] } },
    });
    assert.match(posted.id, /^\d+$/);
    const uploaded = await bot.post('/channels/1100000000000000001/messages', {
      body: { content: 'the report', attachments: [{ id: 0, filename: 'report.txt' }] },
      files: [{ name: 'report.txt', data: Buffer.from('twelve bytes') }],
    });
    await bot.put(`/channels/1100000000000000001/messages/${posted.id}/reactions/${encodeURIComponent('👀')}/@me`);
    const state = await control('/state');
    const upload = state.messages.find((m) => m.id === uploaded.id);
    assert.equal(upload.content, 'the report');
    assert.deepEqual(upload.files, [{ field: 'files[0]', filename: 'report.txt', size: 12 }]);
    assert.deepEqual(state.reactions.at(-1), { channel: '1100000000000000001', message: posted.id, raw: '%F0%9F%91%80', emoji: '👀' });
    await assert.rejects(bot.post('/channels/999/messages', { body: { content: 'x' } }),
      (e) => e instanceof DiscordAPIError && e.code === 10003);
  });

  it('posts through the webhook without a token and waits out a 429', async () => {
    const [, id, token] = info.webhookUrl.match(/webhooks\/(\d+)\/(.+)$/);
    const hooked = await client().post(`/webhooks/${id}/${token}`, {
      auth: false, query: new URLSearchParams({ wait: 'true' }), body: { content: 'via hook', username: 'Talvick' },
    });
    assert.equal(hooked.channel_id, '1100000000000000002');
    await control('/fault', { path: 'channels/1100000000000000001/messages', status: 429, retryAfter: 0.3 });
    const started = Date.now();
    const later = await client(info.botToken).post('/channels/1100000000000000001/messages', { body: { content: 'later' } });
    assert.match(later.id, /^\d+$/);
    assert.ok(Date.now() - started >= 250, 'the client waited for retry_after');
    const log = await control('/log');
    const tries = log.filter((c) => c.method === 'POST' && c.body.includes('later'));
    assert.equal(tries.length, 2);
    assert.ok(log.filter((c) => c.path.startsWith('webhooks/')).every((c) => c.auth === 'none'));
  });
});
