// Beside bench/chat_bench's Telegram part: the npm grammy bot long-polling the same Telegram
// stand-in program for the same bursts, in the same run: updates per second from a burst's
// queueing to the bot's handler having seen each.
//   node bench/chat_telegram_grammy.mjs PATH/TO/talvick_telegram_peer   (TALVICK_BENCH_SHORT=1: a short run)
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'npm', 'package.json'));
const { Bot } = require('grammy');

const short = process.env.TALVICK_BENCH_SHORT === '1';
const count = short ? 20 : 500;
const rounds = short ? 1 : 20;
const folder = mkdtempSync(join(tmpdir(), 'telegram-peer-'));
const peer = spawn(process.argv[2], [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
const info = JSON.parse(await new Promise((done) => createInterface({ input: peer.stdout }).once('line', done)));
const control = async (path, body) =>
  (await fetch(`http://127.0.0.1:${info.control}${path}`, body ? { method: 'POST', body: JSON.stringify(body) } : {})).json();
const agent = new https.Agent({ ca: readFileSync(join(folder, 'ca.pem')), keepAlive: true });
const bot = new Bot(info.token, { client: { apiRoot: info.origin, baseFetchConfig: { agent } } });
let seen = 0;
let wake = null;
bot.on('message', () => {
  seen += 1;
  if (wake && seen >= wake.until) wake.done();
});
// As the hub polls: a 25 s long poll, Telegram's 100 updates an answer.
const polling = bot.start({ timeout: 25 });
const held = async () => (await control('/log')).some((c) => c.method === 'getUpdates' && c.status === 0);
while (!(await held())) await new Promise((done) => setTimeout(done, 5));
let total = 0;
const started = process.hrtime.bigint();
for (let r = 0; r < rounds; r += 1) {
  const until = seen + count;
  const reached = new Promise((done) => (wake = { until, done }));
  await control('/burst', { count });
  await reached;
  total += count;
}
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
console.log(`grammy: ${(total / seconds).toFixed(0)} updates/s`);
await bot.stop().catch(() => {});
await polling.catch(() => {});
peer.stdin.end();
rmSync(folder, { recursive: true, force: true });
process.exit(0);
