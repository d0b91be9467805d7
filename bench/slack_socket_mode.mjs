// Beside bench/slack_bench: the npm @slack/socket-mode client on the same Slack stand-in, in the
// same run: envelopes per second from a burst's sending to the client's acknowledgement of each,
// and the acknowledgement's p50 and p99 as the stand-in sees it.
//   node bench/slack_socket_mode.mjs PATH/TO/talvick_slack_peer   (TALVICK_BENCH_SHORT=1: a short run)
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'npm', 'package.json'));
const { SocketModeClient } = require('@slack/socket-mode');

const short = process.env.TALVICK_BENCH_SHORT === '1';
const count = short ? 20 : 500;
const rounds = short ? 1 : 20;
const folder = mkdtempSync(join(tmpdir(), 'slack-peer-'));
const peer = spawn(process.argv[2], [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
const info = JSON.parse(await new Promise((done) => createInterface({ input: peer.stdout }).once('line', done)));
const control = async (path, body) =>
  (await fetch(`http://127.0.0.1:${info.control}${path}`, body ? { method: 'POST', body: JSON.stringify(body) } : {})).json();
const agent = new https.Agent({
  ca: readFileSync(join(folder, 'ca.pem')),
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
const us = (await control('/acks')).map((a) => a.afterUs).sort((a, b) => a - b);
const at = (q) => us[Math.min(us.length - 1, Math.floor(q * us.length))];
console.log(`@slack/socket-mode: ${(total / seconds).toFixed(0)} envelopes/s, ack p50 ${at(0.5).toFixed(0)} us, p99 ${at(0.99).toFixed(0)} us`);
await client.disconnect();
peer.stdin.end();
rmSync(folder, { recursive: true, force: true });
process.exit(0);
