// The SDK's Client timing tools/call round trips: list_apps to Talvick through `talvick --mcp`,
// then the echo tool of server-everything, the same client code in the same run.
//   node mcp_server_client.mjs NPM_ROOT TALVICK_PROGRAM CALLS
import { pathToFileURL } from 'node:url';

const [root, program, callsText] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(`${root}/node_modules/@modelcontextprotocol/sdk/dist/esm/${p}`).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');
const calls = Number(callsText);

async function measure(label, transport, tool, args) {
  const client = new Client({ name: 'bench', version: '1' });
  await client.connect(transport);
  for (let i = 0; i < 20; i++) await client.callTool({ name: tool, arguments: args(i) });
  const times = [];
  const start = performance.now();
  for (let i = 0; i < calls; i++) {
    const t = performance.now();
    await client.callTool({ name: tool, arguments: args(i) });
    times.push(performance.now() - t);
  }
  const total = (performance.now() - start) / 1000;
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  console.log(`${label} ${(calls / total).toFixed(0)} ${at(0.5).toFixed(3)} ${at(0.99).toFixed(3)}`);
  await client.close();
}

await measure('talvick', new StdioClientTransport({ command: program, args: ['--mcp'], env: process.env, stderr: 'ignore' }),
  'list_apps', () => ({}));
const everything = `${root}/node_modules/@modelcontextprotocol/server-everything/dist/index.js`;
await measure('everything', new StdioClientTransport({ command: process.execPath, args: [everything, 'stdio'], stderr: 'ignore' }),
  'echo', (i) => ({ message: `m${i}` }));
