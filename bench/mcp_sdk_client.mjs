// The MCP SDK's own Client making the same echo calls to server-everything, in turns with ours:
//   node mcp_sdk_client.mjs NPM_ROOT SERVER_JS (over stdio), or
//   node mcp_sdk_client.mjs NPM_ROOT URL http (over Streamable HTTP to a running server)
// Prints "ready" once connected and warm. Each line N on standard input runs N calls, each on its
// own clock, and is answered "done". At the end of standard input it prints
// "sdk CALLS_PER_S P50_MS P99_MS", the rate over the calls' own time.
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';

const [root, server, mode] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(`${root}/node_modules/@modelcontextprotocol/sdk/dist/esm/${p}`).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const client = new Client({ name: 'bench', version: '1' });
if (mode === 'http') {
  const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
  await client.connect(new StreamableHTTPClientTransport(new URL(server)));
} else {
  await client.connect(new StdioClientTransport({ command: process.execPath, args: [server, 'stdio'], stderr: 'ignore' }));
}
for (let i = 0; i < 20; i++) await client.callTool({ name: 'echo', arguments: { message: 'warm' } });
process.stdout.write('ready\n');

const times = [];
for await (const line of createInterface({ input: process.stdin })) {
  const n = Number(line);
  for (let k = 0; k < n; k++) {
    const t = performance.now();
    await client.callTool({ name: 'echo', arguments: { message: `m${times.length}` } });
    times.push(performance.now() - t);
  }
  process.stdout.write('done\n');
}
const total = times.reduce((a, b) => a + b, 0) / 1000;
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
process.stdout.write(`sdk ${(times.length / total).toFixed(0)} ${at(0.5).toFixed(3)} ${at(0.99).toFixed(3)}\n`);
await client.close();
