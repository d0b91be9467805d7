// The npm @slack/web-api client against the Slack stand-in (talvick_slack_peer), so that the
// stand-in answers the Web API as Slack does for what the project's steps use: each token's kind,
// channel pages by cursor, posting into a thread, and Slack's error answers.
//   SLACK_PEER=PATH/TO/talvick_slack_peer node --test tests/npm/slack_web_api.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { WebClient } from '@slack/web-api';

describe('the npm Slack Web API client against the stand-in', () => {
  let peer, info, folder, agent;
  const client = (token) =>
    new WebClient(token, { slackApiUrl: `${info.apiOrigin}/api/`, agent, retryConfig: { retries: 0 } });
  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'slack-peer-'));
    peer = spawn(process.env.SLACK_PEER, [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
    info = JSON.parse(await new Promise((done) => createInterface({ input: peer.stdout }).once('line', done)));
    // The stand-in's names lead to loopback, trusted through its own CA.
    agent = new https.Agent({
      ca: readFileSync(join(folder, 'ca.pem')),
      lookup: (host, options, callback) =>
        options && options.all ? callback(null, [{ address: '127.0.0.1', family: 4 }]) : callback(null, '127.0.0.1', 4),
    });
  });
  after(() => {
    peer?.stdin.end();
    rmSync(folder, { recursive: true, force: true });
  });

  it('tells the three tokens apart', async () => {
    const bot = await client(info.tokens.bot).auth.test();
    const user = await client(info.tokens.user).auth.test();
    assert.equal(bot.user_id, 'U0BOT');
    assert.equal(bot.bot_id, 'B0BOT');
    assert.equal(user.user_id, 'U0ADA');
    assert.match(bot.response_metadata.scopes.join(','), /channels:history/);
    const opened = await client(info.tokens.app).apps.connections.open();
    assert.match(opened.url, /^wss:\/\/wss-primary\.slack\.test:\d+\/link\/\?ticket=/);
    await assert.rejects(client(info.tokens.bot).apps.connections.open(), (e) => e.data.error === 'not_allowed_token_type');
  });

  it('pages the channels by cursor and posts into a thread', async () => {
    const names = [];
    for await (const page of client(info.tokens.bot).paginate('conversations.list', { limit: 2, exclude_archived: true }))
      names.push(...page.channels.map((c) => c.name));
    assert.deepEqual(names, ['general', 'random', 'secret-plans']);
    const root = await client(info.tokens.bot).chat.postMessage({ channel: 'C0GENERAL', text: 'root' });
    const reply = await client(info.tokens.bot).chat.postMessage({ channel: 'C0GENERAL', text: 'reply', thread_ts: root.ts });
    assert.equal(reply.message.thread_ts, root.ts);
    const thread = await client(info.tokens.user).conversations.replies({ channel: 'C0GENERAL', ts: root.ts });
    assert.deepEqual(thread.messages.map((m) => m.text), ['root', 'reply']);
    await assert.rejects(client(info.tokens.bot).chat.postMessage({ channel: 'C0NOWHERE', text: 'x' }),
      (e) => e.data.error === 'channel_not_found');
  });
});
