// The npm @discordjs/ws client on the Discord gateway stand-in, as a child process: the CA of
// the stand-in is trusted through NODE_EXTRA_CA_CERTS, which Node reads only at its start.
// It identifies with TOKEN at GATEWAY_URL and prints one JSON line per event ("ready",
// "resumed", "dispatch" with t and the id); with QUIET=1 it only counts dispatches and answers
// a line "until N" on stdin with {"reached": N, "at"} once N have come ("at": the monotonic clock
// in nanoseconds as the Nth came, or as the latest came when all had come before the line).
import { createInterface } from 'node:readline';
import { WebSocketManager, WebSocketShardEvents } from '@discordjs/ws';

const quiet = process.env.QUIET === '1';
const print = (line) => process.stdout.write(`${JSON.stringify(line)}\n`);
const gateway = {
  url: process.env.GATEWAY_URL,
  shards: 1,
  session_start_limit: { total: 1000, remaining: 1000, reset_after: 14400000, max_concurrency: 1 },
};
const manager = new WebSocketManager({
  token: process.env.TOKEN,
  intents: 46593,
  shardCount: 1,
  rest: { get: async () => gateway },
});
let count = 0;
let waiting = null;
// When the latest dispatch came: the answer's "at" when the count was already reached.
let lastAt = null;
manager.on(WebSocketShardEvents.Ready, () => print({ event: 'ready' }));
manager.on(WebSocketShardEvents.Resumed, () => print({ event: 'resumed' }));
manager.on(WebSocketShardEvents.Dispatch, (payload) => {
  count += 1;
  lastAt = process.hrtime.bigint().toString();
  if (!quiet) print({ event: 'dispatch', t: payload.t, id: payload.d?.id ?? payload.d?.message_id ?? null });
  if (waiting && count >= waiting) {
    print({ reached: waiting, at: lastAt });
    waiting = null;
  }
});
createInterface({ input: process.stdin }).on('line', (line) => {
  const [word, n] = line.trim().split(' ');
  if (word === 'until') {
    waiting = Number(n);
    if (count >= waiting) {
      // Every dispatch it waits for came before the line was read.
      print({ reached: waiting, at: lastAt });
      waiting = null;
    }
  }
  if (word === 'quit') manager.destroy().then(() => process.exit(0));
});
process.stdin.on('end', () => manager.destroy().then(() => process.exit(0)));
await manager.connect();
