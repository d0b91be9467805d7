// Beside bench/chat_bench's Telegram part: the npm grammy bot long-polling the same Telegram
// stand-in program for the same bursts, in the same run: updates per second from a burst's
// queueing to the bot's handler having seen each.
//   node bench/chat_telegram_grammy.mjs PATH/TO/talvick_telegram_peer   (TALVICK_BENCH_SHORT=1: a short run)
import https from 'node:https';

import { burst, requireTestPackage, startPeer } from './peer_program.mjs';

const { Bot } = requireTestPackage('grammy');
const { count, rounds } = burst;
const { info, ca, control, stop } = await startPeer(process.argv[2], 'telegram-peer');
const agent = new https.Agent({ ca, keepAlive: true });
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
stop();
process.exit(0);
