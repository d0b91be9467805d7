// The SDK's Client timing tools/call round trips in turn: one list_apps to Talvick through
// `talvick --mcp`, one hardware (its facts read once and kept, so the call is mostly the
// transport and the gate) on a second connection, then one echo to server-everything, again and again,
// each on its own clock, so that all meet the host's drift alike. The same client code for all,
// in the same run.
//   node mcp_server_client.mjs NPM_ROOT TALVICK_PROGRAM CALLS
// Prints one line per side: label, calls per second of its own time, p50 and p99 in ms.
import { pathToFileURL } from 'node:url';

const [root, program, callsText] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(`${root}/node_modules/@modelcontextprotocol/sdk/dist/esm/${p}`).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');
const calls = Number(callsText);

async function side(label, transport, tool, args) {
  const client = new Client({ name: 'bench', version: '1' });
  await client.connect(transport);
  const call = (i) => client.callTool({ name: tool, arguments: args(i) });
  for (let i = 0; i < 20; i++) await call(i);
  return { label, client, call, times: [] };
}

const everything = `${root}/node_modules/@modelcontextprotocol/server-everything/dist/index.js`;
const sides = [
  await side('talvick', new StdioClientTransport({ command: program, args: ['--mcp'], env: process.env, stderr: 'ignore' }),
    'list_apps', () => ({})),
  await side('talvick_cached', new StdioClientTransport({ command: program, args: ['--mcp'], env: process.env, stderr: 'ignore' }),
    'hardware', () => ({})),
  await side('everything', new StdioClientTransport({ command: process.execPath, args: [everything, 'stdio'], stderr: 'ignore' }),
    'echo', (i) => ({ message: `m${i}` })),
];
for (let i = 0; i < calls; i++) {
  for (const s of sides) {
    const t = performance.now();
    await s.call(i);
    s.times.push(performance.now() - t);
  }
}
for (const s of sides) {
  const total = s.times.reduce((a, b) => a + b, 0) / 1000;
  s.times.sort((a, b) => a - b);
  const at = (q) => s.times[Math.min(s.times.length - 1, Math.floor(q * s.times.length))];
  console.log(`${s.label} ${(calls / total).toFixed(0)} ${at(0.5).toFixed(3)} ${at(0.99).toFixed(3)}`);
  await s.client.close();
}
