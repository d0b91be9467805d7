// Talvick's MCP server for AI apps, driven by the official SDK's client the way an AI app uses
// it: the client spawns `talvick --mcp`, which relays to the listener in talvick_mcp_peer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, chmodSync, realpathSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { folders, program, startPeer } from './mcp_peer.mjs';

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
    // The body ran over the peer's real sample of this machine.
    const apps = JSON.parse(text(answered)).apps;
    assert.ok(apps.length > 0);
    assert.equal(typeof apps[0].app, 'string');
    assert.equal(typeof apps[0].cpu_pct, 'number');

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
    assert.deepEqual([log.at(-1).tool, log.at(-1).outcome], ['list_apps', 'answered']);
    await client.close();
  } finally {
    await peer.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

const draft = (name) => ({
  name,
  nodes: [{ id: 'every', typeId: 'local.schedule.every', config: {} },
    { id: 'tell', typeId: 'local.notify.desktop', config: { title: 'Stand up' } }],
  edges: [{ fromNode: 'every', fromPort: 'out', toNode: 'tell', toPort: 'in' }],
});
const json = (result) => { assert.equal(result.isError, false, text(result)); return JSON.parse(text(result)); };
const retitled = (shared, title) => ({
  ...shared, nodes: shared.nodes.map((n) => (n.typeId === 'local.notify.desktop' ? { ...n, config: { ...n.config, title } } : n)),
});

test('an AI app checks and proposes a pipeline, and its change is accepted, undone, and refused once stale', async () => {
  const { root, env } = folders();
  const peer = startPeer(root, env);
  try {
    assert.equal(await peer.next((l) => l === 'listening' || l.startsWith('error')), 'listening');
    const client = await connectClient(env, 'Pipeline Agent');
    const first = client.callTool({ name: 'list_apps', arguments: { limit: 3 } });
    const [pairing] = await peer.questions();
    peer.send(`decide ${pairing.id} allow`);
    assert.ok(json(await first).apps.length <= 3);

    const checked = json(await client.callTool({ name: 'check_pipeline', arguments: { pipeline: draft('Stretch') } }));
    assert.equal(checked.ok, true, JSON.stringify(checked));
    const bad = json(await client.callTool({ name: 'check_pipeline', arguments: { pipeline: { name: 'x' } } }));
    assert.equal(bad.ok, false);

    // The suggestion waits for the user; opened as a draft in the panel and added, it is added.
    const proposed = json(await client.callTool({ name: 'propose_pipeline', arguments: { pipeline: draft('Stretch') } }));
    assert.equal(proposed.status, 'waiting_for_user');
    const status = await peer.command('ai_apps_status');
    assert.deepEqual(status.proposals.map((p) => [p.id, p.client]), [[proposed.id, 'Pipeline Agent']]);
    const view = await peer.command('ai_apps_open_proposal', { id: proposed.id });
    await peer.command('pipelines_draft_finish', { draftId: view.id, bindings: {} });
    assert.equal(json(await client.callTool({ name: 'pipeline_status', arguments: { id: proposed.id } })).status, 'added');

    // get_pipeline asks each time; the change made from what it shared is accepted switched off.
    const read = async () => {
      const call = client.callTool({ name: 'get_pipeline', arguments: { name: 'Stretch' } });
      const [asked] = await peer.questions();
      assert.equal(asked.type, 'call');
      peer.send(`decide ${asked.id} allow`);
      return json(await call);
    };
    const shared = await read();
    const change = json(await client.callTool({ name: 'propose_change',
      arguments: { pipeline: shared.pipeline, change: retitled(shared, 'Walk around') } }));
    assert.equal(change.status, 'waiting_for_user', JSON.stringify(change));
    assert.deepEqual(change.changes, ['Changes Desktop notification: Title']);
    const changeView = await peer.command('ai_apps_open_change', { id: change.id });
    assert.equal(changeView.pipeline, 'Stretch');
    const accepted = await peer.command('ai_apps_accept_change', { id: change.id });
    assert.equal(accepted.enabled, false);
    assert.deepEqual(accepted.nodes.filter((n) => n.typeId === 'local.notify.desktop').map((n) => n.config.title), ['Walk around']);
    assert.equal(json(await client.callTool({ name: 'pipeline_status', arguments: { id: change.id } })).status, 'accepted');
    const undone = await peer.command('ai_apps_undo_change', { id: change.id });
    assert.deepEqual(undone.nodes.filter((n) => n.typeId === 'local.notify.desktop').map((n) => n.config.title), ['Stand up']);
    assert.equal(json(await client.callTool({ name: 'pipeline_status', arguments: { id: change.id } })).status, 'undone');

    // A change whose pipeline the canvas saved in between is stale: Accept is refused.
    const again = await read();
    const late = json(await client.callTool({ name: 'propose_change',
      arguments: { pipeline: again.pipeline, change: retitled(again, 'Drink water') } }));
    const [saved] = (await peer.command('pipelines_list')).filter((w) => w.name === 'Stretch');
    const { problems, missingAccess, nodeAccounts, ...workflow } = saved;
    await peer.command('pipelines_save', { workflow: retitled(workflow, 'Sit down') });
    await assert.rejects(peer.command('ai_apps_accept_change', { id: late.id }));
    assert.equal(json(await client.callTool({ name: 'pipeline_status', arguments: { id: late.id } })).status, 'stale');
    await client.close();
  } finally {
    await peer.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

test('a pipeline handle serves only the app it was given to, and an accepted change to a pipeline that was on is undone switched off', async () => {
  const { root, env } = folders();
  const peer = startPeer(root, env);
  const pair = async (client) => {
    const first = client.callTool({ name: 'list_flows', arguments: {} });
    const [pairing] = await peer.questions();
    peer.send(`decide ${pairing.id} allow`);
    json(await first);
  };
  try {
    assert.equal(await peer.next((l) => l === 'listening' || l.startsWith('error')), 'listening');
    const agent = await connectClient(env, 'Pipeline Agent');
    await pair(agent);
    const other = await connectClient(env, 'Second Agent');
    await pair(other);

    const proposed = json(await agent.callTool({ name: 'propose_pipeline', arguments: { pipeline: draft('Stretch') } }));
    const view = await peer.command('ai_apps_open_proposal', { id: proposed.id });
    const added = await peer.command('pipelines_draft_finish', { draftId: view.id, bindings: {} });
    const reviewed = (await peer.command('pipelines_permissions', { id: added.id })).flatMap((l) => l.keys);
    const on = await peer.command('pipelines_set_enabled', { id: added.id, enabled: true, accept: true, reviewed });
    assert.equal(on.enabled, true, JSON.stringify(on));

    // The name is found whatever its case and the white space around it.
    const call = agent.callTool({ name: 'get_pipeline', arguments: { name: '  sTRETCH ' } });
    const [asked] = await peer.questions();
    peer.send(`decide ${asked.id} allow`);
    const shared = json(await call);
    assert.match(shared.pipeline, /^h\d+-\d+$/);

    const change = { pipeline: shared.pipeline, change: retitled(shared, 'Walk around') };
    const stolen = await other.callTool({ name: 'propose_change', arguments: change });
    assert.equal(stolen.isError, true);
    assert.equal(text(stolen), "That handle isn't valid (it's from another app, too old, or made up). Call get_pipeline again.");
    const renamed = json(await agent.callTool({ name: 'propose_change',
      arguments: { pipeline: shared.pipeline, change: { ...change.change, name: 'Renamed' } } }));
    assert.deepEqual(Object.keys(renamed), ['errors', 'next', 'ok']);
    assert.deepEqual(renamed.errors, ['“name” must stay “Stretch”: a change can\'t rename the pipeline.']);

    const queued = json(await agent.callTool({ name: 'propose_change', arguments: change }));
    assert.equal(queued.status, 'waiting_for_user', JSON.stringify(queued));
    const accepted = await peer.command('ai_apps_accept_change', { id: queued.id });
    assert.equal(accepted.enabled, false);
    const undone = await peer.command('ai_apps_undo_change', { id: queued.id });
    assert.equal(undone.enabled, false);
    assert.deepEqual(undone.nodes.filter((n) => n.typeId === 'local.notify.desktop').map((n) => n.config.title), ['Stand up']);
    const [listed] = (await peer.command('pipelines_list')).filter((w) => w.id === added.id);
    assert.equal(listed.enabled, false);
    assert.equal(json(await agent.callTool({ name: 'pipeline_status', arguments: { id: queued.id } })).status, 'undone');
    await agent.close();
    await other.close();
  } finally {
    await peer.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

// The inspector's command line, the way a user checks a server from a shell. It looks for its
// own package.json through the working folder's parent, so it runs from node_modules.
function inspect(env, ...args) {
  const cli = join(process.cwd(), 'node_modules/@modelcontextprotocol/inspector-cli/build/cli.js');
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [cli, '--cli', '-e', `XDG_RUNTIME_DIR=${env.XDG_RUNTIME_DIR}`,
      '-e', `LOCALAPPDATA=${env.LOCALAPPDATA}`, program, '--mcp', ...args], { cwd: join(process.cwd(), 'node_modules'), env });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('exit', (code) => resolve({ code, out }));
  });
}

test('the inspector CLI lists the tools and prompts and calls a tool once paired', async (t) => {
  if (!existsSync(join(process.cwd(), 'node_modules/@modelcontextprotocol/inspector-cli'))) return t.skip('no inspector CLI');
  const { root, env } = folders();
  const peer = startPeer(root, env);
  try {
    assert.equal(await peer.next((l) => l === 'listening' || l.startsWith('error')), 'listening');
    const tools = await inspect(env, '--method', 'tools/list');
    assert.equal(tools.code, 0, tools.out);
    assert.equal(JSON.parse(tools.out).tools.length, 19);
    const prompts = await inspect(env, '--method', 'prompts/list');
    assert.deepEqual(JSON.parse(prompts.out).prompts.map((p) => p.name), ['why_slow', 'make_pipeline']);
    const calling = inspect(env, '--method', 'tools/call', '--tool-name', 'list_apps', '--tool-arg', 'limit=2');
    const [question] = await peer.questions();
    assert.equal(question.type, 'pair');
    peer.send(`decide ${question.id} allow`);
    const called = await calling;
    assert.equal(called.code, 0, called.out);
    const result = JSON.parse(called.out);
    assert.equal(result.isError, false);
    assert.ok(JSON.parse(result.content[0].text).apps.length <= 2);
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
    assert.equal(again.isError, false, text(again));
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

// Pairs a fresh client through its first call.
async function pairedClient(peer, env, name) {
  const client = await connectClient(env, name);
  const first = client.callTool({ name: 'list_flows', arguments: {} });
  const [question] = await peer.questions();
  peer.send(`decide ${question.id} allow`);
  await first;
  return client;
}

test('a call the AI app gives up on takes its question away, and a late answer gives nothing', async () => {
  const { root, env } = folders();
  const peer = startPeer(root, env);
  try {
    assert.equal(await peer.next((l) => l === 'listening' || l.startsWith('error')), 'listening');
    const client = await pairedClient(peer, env, 'Impatient Agent');
    await peer.command('pipelines_create', { name: 'Morning' });
    // The SDK's own time limit, and the AI app's user stopping it: both tell the server so.
    const ways = [
      ['its time ran out', () => ({ timeout: 1500 }), /timed out/i],
      ['it was stopped', (abort) => ({ signal: abort.signal }), /abort/i],
    ];
    for (const [why, options, error] of ways) {
      const abort = new AbortController();
      const call = client.callTool({ name: 'get_pipeline', arguments: { name: 'Morning' } }, undefined, options(abort));
      const [asked] = await peer.questions();
      assert.equal(asked.tool, 'get_pipeline', why);
      abort.abort();
      await assert.rejects(call, error, why);
      let pending = (await peer.command('ai_apps_status')).pending;
      for (let i = 0; i < 100 && pending.length > 0; i++) {
        await new Promise((r) => setTimeout(r, 50));
        pending = (await peer.command('ai_apps_status')).pending;
      }
      assert.deepEqual(pending, [], why);
      peer.send(`decide ${asked.id} allow`);
      assert.equal(await peer.next((l) => l.startsWith('failed ')), "failed This request isn't waiting any more.", why);
    }
    // The session goes on, and nothing of the two calls was carried out or logged.
    assert.equal((await client.callTool({ name: 'list_flows', arguments: {} })).isError, false);
    peer.send('log');
    const log = JSON.parse((await peer.next((l) => l.startsWith('log '))).slice(4));
    assert.deepEqual(log.filter((e) => e.tool === 'get_pipeline'), []);
    await client.close();
  } finally {
    await peer.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

// `talvick --mcp` spoken to line by line, as an AI app's own transport writes it.
function rawBridge(env) {
  const child = spawn(program, ['--mcp'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const answers = [];
  let wake = null;
  createInterface({ input: child.stdout }).on('line', (line) => { answers.push(JSON.parse(line)); wake?.(); });
  const write = (bytes) => child.stdin.write(bytes);
  // Waits until `count` answers have come.
  const collect = async (count) => {
    for (let i = 0; i < 400 && answers.length < count; i++) await new Promise((r) => { wake = r; setTimeout(r, 50); });
    return answers.splice(0, answers.length);
  };
  const end = () => new Promise((resolve) => { child.on('exit', resolve); child.stdin.end(); });
  return { write, collect, end };
}

const initialize = (id, version) => JSON.stringify({ jsonrpc: '2.0', id, method: 'initialize',
  params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'Raw', version: '1' } } }) + '\n';
const byKey = (answers) => answers.map((a) => (Array.isArray(a)
  ? `batch ${a.map((e) => `${e.id}:${e.error ? e.error.code : 'ok'}`).sort().join(',')}`
  : `${JSON.stringify(a.id)}:${a.error ? a.error.code : 'ok'}`)).sort();

test('lines that are not requests are answered as JSON-RPC says, and the session goes on', async () => {
  const { root, env } = folders();
  const peer = startPeer(root, env);
  try {
    assert.equal(await peer.next((l) => l === 'listening' || l.startsWith('error')), 'listening');
    const batch = JSON.stringify([{ jsonrpc: '2.0', id: 5, method: 'ping' }, { jsonrpc: '2.0', id: 6, method: 'tools/list' }]) + '\n';
    // The SDK puts the id last, after a draft that may be large.
    const huge = JSON.stringify({ method: 'tools/call', params: { name: 'check_pipeline',
      arguments: { pipeline: { name: 'x'.repeat(4 * 1024 * 1024) } } }, jsonrpc: '2.0', id: 'big' }) + '\n';
    const lines = [
      Buffer.from('{"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":"\xc3\x28"}}\n', 'latin1'),
      '{"id":3,"method":"ping"}\n',
      '{"jsonrpc":"2.0","id":{"x":1},"method":"ping"}\n',
      '{"jsonrpc":"2.0","id":4,"method":"ping","params":"no"}\n',
      huge,
      '{"jsonrpc":"2.0","id":8,"method":"ping"}\n',
    ];
    // 2025-03-26 had batches: answered as one; 2025-06-18 has none: refused as one.
    for (const [version, batchAnswer] of [['2025-03-26', 'batch 5:ok,6:ok'], ['2025-06-18', 'null:-32600']]) {
      const bridge = rawBridge(env);
      bridge.write(initialize(1, version));
      const [init] = await bridge.collect(1);
      assert.equal(init.result.protocolVersion, version);
      bridge.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
      for (const line of [...lines.slice(0, 4), batch, ...lines.slice(4)]) bridge.write(line);
      const answers = await bridge.collect(7);
      const tooLarge = answers.find((a) => a.id === 'big');
      assert.match(tooLarge?.error?.message ?? '', /too large/, version);
      assert.deepEqual(byKey(answers), [
        '"big":-32600', '3:-32600', '4:-32600', '8:ok', batchAnswer, 'null:-32600', 'null:-32700',
      ].sort(), version);
      await bridge.end();
    }
  } finally {
    await peer.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

test('the ninth AI app at once is told that too many are connected', async () => {
  const { root, env } = folders();
  const peer = startPeer(root, env);
  const clients = [];
  try {
    assert.equal(await peer.next((l) => l === 'listening' || l.startsWith('error')), 'listening');
    for (let i = 0; i < 8; i++) clients.push(await connectClient(env, `Agent ${i}`));
    await assert.rejects(connectClient(env, 'Ninth Agent'), /Too many AI apps are connected to Talvick at once/);
    // One leaves: the next one is served.
    await clients.shift().close();
    let next = null;
    for (let i = 0; i < 50 && !next; i++) {
      next = await connectClient(env, 'Ninth Agent').catch(() => null);
      if (!next) await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(next, 'the ninth was never served');
    clients.push(next);
    assert.deepEqual(await next.ping(), {});
  } finally {
    for (const c of clients) await c.close();
    await peer.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
