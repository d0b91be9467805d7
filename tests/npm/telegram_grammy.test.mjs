// The npm grammy bot against the Telegram Bot API stand-in (talvick_telegram_peer), so that the
// stand-in answers as the Bot API does for a real client: getMe, getUpdates long polls confirmed
// by their offsets, replies through sendMessage, a document sent as multipart, getFile and the
// file address, the token checked in every path, and a newer reader ending the held poll (409).
//   TELEGRAM_PEER=PATH/TO/talvick_telegram_peer node --test tests/npm/telegram_grammy.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { Bot, InputFile } from 'grammy';

// Resolves once `check` holds, polling for at most `ms`.
const until = async (check, ms = 10000) => {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((done) => setTimeout(done, 20));
  }
};

describe('the grammy bot against the Telegram stand-in', () => {
  let peer, info, folder, agent, bot, polling;
  const control = async (path, body) =>
    (await fetch(`http://127.0.0.1:${info.control}${path}`, body ? { method: 'POST', body: JSON.stringify(body) } : {})).json();
  // A Bot API call outside grammy, through the same trust.
  const call = (token, method, body) =>
    new Promise((done, failed) => {
      const req = https.request(`${info.origin}/bot${token}/${method}`, { method: 'POST', agent,
        headers: { 'content-type': 'application/json' } }, (res) => {
        let text = '';
        res.on('data', (c) => (text += c));
        res.on('end', () => done({ status: res.statusCode, body: JSON.parse(text) }));
      });
      req.on('error', failed);
      req.end(JSON.stringify(body ?? {}));
    });
  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'telegram-peer-'));
    peer = spawn(process.env.TELEGRAM_PEER, [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
    info = JSON.parse(await new Promise((done) => createInterface({ input: peer.stdout }).once('line', done)));
    agent = new https.Agent({ ca: readFileSync(join(folder, 'ca.pem')), keepAlive: true });
    bot = new Bot(info.token, { client: { apiRoot: info.origin, baseFetchConfig: { agent } } });
    bot.on('message:text', async (ctx) => {
      if (ctx.message.text === 'file please')
        await ctx.replyWithDocument(new InputFile(Buffer.from('receipt bytes'), 'receipt.txt'), { caption: 'yours' });
      else await ctx.reply(`Got it: ${ctx.message.text}`);
    });
    polling = bot.start({ timeout: 2 });
    await until(() => bot.isInited());
  });
  after(async () => {
    if (bot.isRunning()) await bot.stop();
    peer.stdin.end();
    rmSync(folder, { recursive: true, force: true });
  });

  it('reads a message by long polling and replies, each update once', async () => {
    assert.equal(bot.botInfo.username, info.username);
    const first = (await control('/message', { text: 'hello' })).updateId;
    await control('/message', { text: 'and again' });
    await until(async () => (await control('/sent')).length >= 2);
    const sent = await control('/sent');
    assert.deepEqual(sent.map((s) => [s.method, s.params.chat_id, s.params.text]), [
      ['sendMessage', 42, 'Got it: hello'],
      ['sendMessage', 42, 'Got it: and again'],
    ]);
    // A later poll confirmed both updates by its offset, and the stand-in forgot them.
    await until(async () => (await control('/pending')).pending === 0);
    const polls = (await control('/log')).filter((c) => c.method === 'getUpdates');
    assert.ok(polls.some((p) => Number(p.params.offset) >= first + 2), JSON.stringify(polls.map((p) => p.params)));
    assert.ok((await control('/log')).every((c) => c.tokenOk));
  });

  it('sends a document as multipart, and a file is fetched by getFile and its address', async () => {
    await control('/message', { text: 'file please' });
    await until(async () => (await control('/sent')).some((s) => s.method === 'sendDocument'));
    const doc = (await control('/sent')).find((s) => s.method === 'sendDocument');
    assert.equal(doc.params.caption, 'yours');
    assert.deepEqual(doc.files.map((f) => [f.name, f.fileName, f.bytes]), [['document', 'receipt.txt', 'receipt bytes']]);

    await control('/file', { fileId: 'BQAC-1', filePath: 'documents/file_1.pdf', bytes: '%PDF-1.4 tiny' });
    const file = await bot.api.getFile('BQAC-1');
    assert.equal(file.file_path, 'documents/file_1.pdf');
    assert.equal(file.file_size, 13);
    const got = await new Promise((done, failed) =>
      https.get(`${info.origin}/file/bot${info.token}/${file.file_path}`, { agent }, (res) => {
        let text = '';
        res.on('data', (c) => (text += c));
        res.on('end', () => done(text));
      }).on('error', failed));
    assert.equal(got, '%PDF-1.4 tiny');
    await assert.rejects(bot.api.getFile('nope'), /invalid file_id/);
  });

  it('refuses another token, and a second reader ends the bot\'s held poll with 409', async () => {
    const refused = await call('999:WRONG', 'getMe');
    assert.equal(refused.status, 401);
    assert.deepEqual(refused.body, { ok: false, error_code: 401, description: 'Unauthorized' });

    // grammy holds a poll now; a second program asking for the same bot's updates ends it, and
    // grammy stops polling on the conflict, as it does against Telegram.
    await until(async () => (await control('/log')).filter((c) => c.method === 'getUpdates').length > 0);
    const second = call(info.token, 'getUpdates', { timeout: 1 });
    await assert.rejects(polling, (e) => e.error_code === 409 && /terminated by other getUpdates request/.test(e.description));
    assert.equal((await second).status, 200);
    assert.equal(bot.isRunning(), false);
  });
});
