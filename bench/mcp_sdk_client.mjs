// The MCP SDK's own Client making the same echo calls to server-everything, printed as one line
// beside ours: node mcp_sdk_client.mjs NPM_ROOT SERVER_JS CALLS (over stdio), or
// node mcp_sdk_client.mjs NPM_ROOT URL CALLS http (over Streamable HTTP to a running server)
import { pathToFileURL } from 'node:url';

const [root, server, callsText, mode] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(`${root}/node_modules/@modelcontextprotocol/sdk/dist/esm/${p}`).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const calls = Number(callsText);
const client = new Client({ name: 'bench', version: '1' });
if (mode === 'http') {
  const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
  await client.connect(new StreamableHTTPClientTransport(new URL(server)));
} else {
  await client.connect(new StdioClientTransport({ command: process.execPath, args: [server, 'stdio'], stderr: 'ignore' }));
}
for (let i = 0; i < 20; i++) await client.callTool({ name: 'echo', arguments: { message: 'warm' } });
const times = [];
const start = performance.now();
for (let i = 0; i < calls; i++) {
  const t = performance.now();
  await client.callTool({ name: 'echo', arguments: { message: `m${i}` } });
  times.push(performance.now() - t);
}
const total = (performance.now() - start) / 1000;
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
console.log(`SDK Client: ${(calls / total).toFixed(0)} calls/s, p50 ${at(0.5).toFixed(3)} ms, p99 ${at(0.99).toFixed(3)} ms (${calls} echo calls over ${mode === 'http' ? 'Streamable HTTP' : 'stdio'})`);
await client.close();
