// NDJSON lines per second through the npm `ollama` client's streamed chat, on the stream the C++
// benchmark (bench/ollama_bench.cpp, BM_ChatStreamLines) reads: 20,000 " token" lines and the
// last one, from the stand-in for Ollama on loopback. Prints the median of the runs.
//   node tests/npm/ollama_stream_bench.mjs PATH/TO/talvick_fake_ollama [RUNS]
import { Ollama } from 'ollama';
import { startFakeOllama } from './fake_ollama_peer.mjs';

const PIECES = 20_000;
const runs = Number(process.argv[3] ?? 20);

const fake = await startFakeOllama({ FAKE_OLLAMA_CHAT_PIECES: String(PIECES) });
try {
  const client = new Ollama({ host: fake.host });
  const times = [];
  for (let i = 0; i < runs + 2; i++) {
    const start = process.hrtime.bigint();
    let lines = 0;
    for await (const _ of await client.chat({ model: 'm', messages: [{ role: 'user', content: 'hi' }], stream: true })) lines += 1;
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    if (lines !== PIECES + 1) throw new Error(`read ${lines} lines, wanted ${PIECES + 1}`);
    // The first two warm the client up.
    if (i >= 2) times.push(ms);
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  const perSecond = ((PIECES + 1) / median) * 1000;
  console.log(`npm ollama client, streamed chat: ${median.toFixed(1)} ms a stream of ${PIECES + 1} lines, ${(perSecond / 1e6).toFixed(2)} M lines/s (median of ${times.length})`);
} finally {
  await fake.stop();
}
