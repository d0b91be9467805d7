// Talvick's MCP server for AI apps, driven by the official SDK's client the way an AI app uses
// it: the client spawns `talvick --mcp`, which relays to the listener in talvick_mcp_peer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const program = process.env.TALVICK_PROGRAM;
const peerProgram = process.env.TALVICK_MCP_PEER;
const NOT_IN_BUILD = "This tool isn't available in this build of Talvick yet.";

function folders() {
  const root = mkdtempSync(join(tmpdir(), 'talvick-mcp-'));
  const run = join(root, 'run');
  mkdirSync(run, { mode: 0o700 });
  chmodSync(run, 0o700);
  const env = {
    ...process.env,
    XDG_RUNTIME_DIR: run,
    LOCALAPPDATA: join(root, 'local'),
    APPDATA: join(root, 'data'),
    HOME: root,
  };
  return { root, env };
}

// The application side: lines out, commands in.
function startPeer(root, env) {
  const child = spawn(peerProgram, [join(root, 'data'), program], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  const seen = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    seen.push(line);
    for (const w of [...waiting]) if (w.match(line)) { waiting.splice(waiting.indexOf(w), 1); w.resolve(line); }
  });
  const next = (match, ms = 20000) => new Promise((resolve, reject) => {
    const found = seen.find(match);
    if (found) { seen.splice(seen.indexOf(found), 1); return resolve(found); }
    const w = { match: (l) => { if (match(l)) { seen.splice(seen.indexOf(l), 1); return true; } return false; }, resolve };
    waiting.push(w);
    setTimeout(() => reject(new Error('no line matching in time')), ms).unref();
  });
  const send = (line) => child.stdin.write(line + '\n');
  const questions = async () => {
    const line = await next((l) => l.startsWith('pending ') && l !== 'pending []');
    return JSON.parse(line.slice('pending '.length));
  };
  const stop = () => new Promise((resolve) => { child.on('exit', resolve); child.stdin.end(); });
  return { child, next, send, questions, stop };
}

async function connectClient(env, name = 'Test Agent') {
  const client = new Client({ name, version: '1.0.0' });
  const transport = new StdioClientTransport({ command: program, args: ['--mcp'], env, stderr: 'inherit' });
  await client.connect(transport);
  return client;
}

const text = (result) => result.content[0].text;

test('an AI app pairs, lists, calls through the gate and is rate limited', async () => {
  const { root, env } = folders();
  const peer = startPeer(root, env);
  try {
    assert.equal(await peer.next((l) => l === 'listening' || l.startsWith('error')), 'listening');
    const client = await connectClient(env);
    assert.deepEqual(client.getServerVersion(), { name: 'Talvick', version: '0.1.1' });
    assert.equal(client.getInstructions().length, 848);
    assert.deepEqual(client.getServerCapabilities(), { prompts: {}, tools: {} });

    const { tools } = await client.listTools();
    assert.equal(tools.length, 19);
    assert.deepEqual(tools.slice(0, 10).map((t) => t.annotations), Array(10).fill({ readOnlyHint: true }));
    const { prompts } = await client.listPrompts();
    assert.deepEqual(prompts.map((p) => p.name), ['why_slow', 'make_pipeline']);
    const prompt = await client.getPrompt({ name: 'make_pipeline', arguments: { what: '  mail me\nwhen it rains ' } });
    assert.match(prompt.messages[0].content.text, /^Make me a Talvick pipeline: mail me when it rains\n\nHow to do it:/);
    await assert.rejects(client.getPrompt({ name: 'WHY_SLOW' }), /No such prompt/);

    // The first call waits for the pairing question; a ping goes through meanwhile.
    const first = client.callTool({ name: 'list_apps', arguments: {} });
    const [question] = await peer.questions();
    assert.equal(question.type, 'pair');
    assert.equal(question.client, 'Test Agent');
    // The launcher is the program that started the bridge, as the kernel tells it.
    assert.equal(question.launcher, realpathSync(process.execPath));
    assert.equal(question.covers.length, 5);
    await client.ping();
    peer.send(`decide ${question.id} allow`);
    const answered = await first;
    assert.equal(text(answered), NOT_IN_BUILD);

    // Calls side by side on one connection.
    const together = await Promise.all(Array.from({ length: 5 }, () => client.callTool({ name: 'hardware', arguments: {} })));
    assert.equal(together.length, 5);
    const unknown = await client.callTool({ name: 'nope', arguments: {} });
    assert.equal(unknown.isError, true);
    assert.equal(text(unknown), 'Talvick has no tool called “nope”.');

    // 30 calls a minute per app: 6 made so far.
    for (let i = 0; i < 24; i++) await client.callTool({ name: 'history', arguments: { minutes: 5 } });
    const limited = await client.callTool({ name: 'history', arguments: {} });
    assert.equal(text(limited), 'Too many requests: Talvick answers at most 30 a minute. Try again shortly.');
    peer.send('log');
    const log = JSON.parse((await peer.next((l) => l.startsWith('log '))).slice(4));
    assert.equal(log.length, 31);
    assert.equal(log[0].outcome, 'rateLimited');
    assert.equal(log.at(-1).outcome, 'failed');
    await client.close();
  } finally {
    await peer.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

test('the bridge answers for an absent Talvick and reconnects once it is back', async () => {
  const { root, env } = folders();
  let peer = startPeer(root, env);
  try {
    assert.equal(await peer.next((l) => l === 'listening' || l.startsWith('error')), 'listening');
    const client = await connectClient(env, 'Restarting Agent');
    const first = client.callTool({ name: 'list_flows', arguments: {} });
    const [question] = await peer.questions();
    peer.send(`decide ${question.id} allow`);
    await first;

    await peer.stop();
    await assert.rejects(client.callTool({ name: 'list_flows', arguments: {} }), /Talvick isn't accepting AI apps right now/);

    // Back again: the same app, already paired, is not asked again.
    peer = startPeer(root, env);
    assert.equal(await peer.next((l) => l === 'listening' || l.startsWith('error')), 'listening');
    const again = await client.callTool({ name: 'list_flows', arguments: {} });
    assert.equal(text(again), NOT_IN_BUILD);
    peer.send('log');
    const log = JSON.parse((await peer.next((l) => l.startsWith('log '))).slice(4));
    assert.equal(log[0].client, 'Restarting Agent');

    // Switched off: the bridge answers every request itself.
    peer.send('off');
    await peer.next((l) => l === 'off');
    await assert.rejects(client.callTool({ name: 'list_flows', arguments: {} }), /turn on “Let AI apps use Talvick”/);
    await client.close();
  } finally {
    await peer.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

test('a bridge of another user account is refused', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to make a second user');
  const user = 'talvickmcp2';
  if (spawnSync('id', [user]).status !== 0) {
    const made = spawnSync('useradd', ['--no-create-home', '--shell', '/usr/sbin/nologin', user]);
    if (made.status !== 0) return t.skip('useradd failed: ' + made.stderr);
  }
  const probe = spawnSync('runuser', ['-u', user, '--', program, '--version'], { timeout: 10000 });
  if (probe.error || (probe.status === 126 || probe.status === 127)) return t.skip('the other user cannot run the program here');
  const { root, env } = folders();
  const peer = startPeer(root, env);
  try {
    assert.equal(await peer.next((l) => l === 'listening' || l.startsWith('error')), 'listening');
    chmodSync(root, 0o755);
    const request = '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"x","version":"1"}}}\n';
    const other = spawnSync('runuser', ['-u', user, '--', 'env', `XDG_RUNTIME_DIR=${env.XDG_RUNTIME_DIR}`,
      `LOCALAPPDATA=${env.LOCALAPPDATA}`, program, '--mcp'], { input: request, timeout: 20000 });
    const answer = JSON.parse(other.stdout.toString().trim());
    assert.equal(answer.id, 1);
    assert.equal(answer.error.code, -32000);
  } finally {
    await peer.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
