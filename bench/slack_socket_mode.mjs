// Beside bench/slack_bench: the npm @slack/socket-mode client on the same Slack stand-in, in the
// same run: envelopes per second from a burst's sending to the client's acknowledgement of each,
// and the acknowledgement's p50 and p99 as the stand-in sees it; then the same at a steady
// 10,000 envelopes a second, each delay counted from the envelope's due time.
//   node bench/slack_socket_mode.mjs PATH/TO/talvick_slack_peer   (TALVICK_BENCH_SHORT=1: a short run)
import https from 'node:https';

import { burst, requireTestPackage, startPeer } from './peer_program.mjs';

const { SocketModeClient } = requireTestPackage('@slack/socket-mode');
const { count, rounds } = burst;
const { info, ca, control, stop } = await startPeer(process.argv[2], 'slack-peer');
const agent = new https.Agent({
  ca,
  lookup: (host, options, callback) =>
    options && options.all ? callback(null, [{ address: '127.0.0.1', family: 4 }]) : callback(null, '127.0.0.1', 4),
});
const client = new SocketModeClient({
  appToken: info.tokens.app,
  logLevel: 'error',
  clientOptions: { slackApiUrl: `${info.apiOrigin}/api/`, agent },
});
let seen = 0;
let wake = null;
client.on('message', async ({ ack }) => {
  await ack();
  seen += 1;
  if (wake && seen >= wake.until) wake.done();
});
await client.start();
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
const sorted = (acks) => acks.map((a) => a.afterUs).sort((a, b) => a - b);
const at = (us, q) => us[Math.min(us.length - 1, Math.floor(q * us.length))];
const burstUs = sorted(await control('/acks'));
console.log(`@slack/socket-mode: ${(total / seconds).toFixed(0)} envelopes/s, ack p50 ${at(burstUs, 0.5).toFixed(0)} us, p99 ${at(burstUs, 0.99).toFixed(0)} us`);

// As BM_AckPacedAt10kPerSecond: 10,000 envelopes a second, each delay from its due time.
const paced = { count: process.env.TALVICK_BENCH_SHORT === '1' ? 200 : 10000, rounds: process.env.TALVICK_BENCH_SHORT === '1' ? 1 : 3 };
const before = burstUs.length;
for (let r = 0; r < paced.rounds; r += 1) {
  const until = seen + paced.count;
  const reached = new Promise((done) => (wake = { until, done }));
  await control('/paced', { count: paced.count, rate: 10000 });
  await reached;
}
let acks = await control('/acks');
for (let tries = 0; acks.length < before + paced.count * paced.rounds && tries < 1000; tries += 1) {
  await new Promise((done) => setTimeout(done, 10));
  acks = await control('/acks');
}
const pacedUs = sorted(acks.slice(before));
console.log(`@slack/socket-mode paced 10k/s: ack p50 ${at(pacedUs, 0.5).toFixed(0)} us, p99 ${at(pacedUs, 0.99).toFixed(0)} us, max ${pacedUs[pacedUs.length - 1].toFixed(0)} us`);
await client.disconnect();
stop();
process.exit(0);
