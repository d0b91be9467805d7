// Beside bench/chat's Discord half (chat_discord.cpp): the npm @discordjs/ws client on the same Discord gateway stand-in,
// in the same run: dispatches per second from a burst's sending to the client's dispatch event
// for each. The client runs as a child (tests/npm/discord_ws_client.mjs) so that it trusts the
// stand-in's CA from its start.
//   node bench/discord_ws.mjs PATH/TO/talvick_discord_gateway_peer   (TALVICK_BENCH_SHORT=1: a short run)
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const npm = join(dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'npm');
const short = process.env.TALVICK_BENCH_SHORT === '1';
const count = short ? 20 : 500;
const rounds = short ? 1 : 20;
const folder = mkdtempSync(join(tmpdir(), 'discord-gateway-peer-'));
const peer = spawn(process.argv[2], [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
const info = JSON.parse(await new Promise((done) => createInterface({ input: peer.stdout }).once('line', done)));
const control = async (path, body) =>
  (await fetch(`http://127.0.0.1:${info.control}${path}`, body ? { method: 'POST', body: JSON.stringify(body) } : {})).json();
const { gatewayUrl } = await control('/addresses', { byAddress: true });
const client = spawn(process.execPath, [join(npm, 'discord_ws_client.mjs')], {
  cwd: npm,
  env: { ...process.env, NODE_EXTRA_CA_CERTS: join(folder, 'ca.pem'), GATEWAY_URL: gatewayUrl, TOKEN: info.token, QUIET: '1' },
  stdio: ['pipe', 'pipe', 'inherit'],
});
const lines = createInterface({ input: client.stdout });
const answers = [];
let wake = null;
lines.on('line', (line) => {
  answers.push(JSON.parse(line));
  if (wake) wake();
});
const next = () => new Promise((done) => (wake = done));
// Greeted: READY is the first dispatch the client counts.
for (;;) {
  client.stdin.write('until 1\n');
  await next();
  if (answers.some((a) => a.reached === 1)) break;
}
let seen = 1;
let total = 0;
let firstId = 1300000000000000000n;
// Each burst is timed as chat_discord.cpp times its own: from when the stand-in has the burst's
// frames ready to send (its answer's startedNs) to the client's handling the last dispatch (the
// client's "at"), both on the monotonic clock; the control request's own round trip (a
// millisecond or two) is left out.
let busy = 0n;
const started = process.hrtime.bigint();
for (let r = 0; r < rounds; r += 1) {
  seen += count;
  client.stdin.write(`until ${seen}\n`);
  const burst = await control('/burst', { count, firstId: Number(firstId) });
  firstId += BigInt(count);
  // Only this burst's answer ends it: the greeting's loop above may leave late answers for 1.
  let last;
  while (!(last = answers.find((a) => a.reached === seen))) await next();
  busy += BigInt(last.at) - BigInt(burst.startedNs);
  total += count;
}
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
console.log(`@discordjs/ws: ${(total / (Number(busy) / 1e9)).toFixed(0)} dispatches/s ` +
            `(${(total / seconds).toFixed(0)} counting the control requests)`);
client.stdin.end();
peer.stdin.end();
rmSync(folder, { recursive: true, force: true });
process.exit(0);
