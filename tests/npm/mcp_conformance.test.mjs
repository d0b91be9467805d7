// The MCP project's conformance suite (@modelcontextprotocol/conformance) against Talvick.
// Its server scenarios test the MCP server for AI apps: each scenario's client reaches
// `talvick --mcp` through the HTTP front in mcp_http_front.mjs, and the bridge relays to the
// listener in talvick_mcp_peer, where the user allows every question. Its client scenarios test
// the pipelines' MCP client, run as talvick_mcp_conformance_client against the suite's own
// servers and sign-in servers. Run with Node 22 or newer (the suite needs it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { folders, program, startPeer } from './mcp_peer.mjs';
import { startFront } from './mcp_http_front.mjs';

const suite = join(process.cwd(), 'node_modules/@modelcontextprotocol/conformance/dist/index.js');

// The scenarios about what Talvick offers: its handshake, ping, its tools and prompts, a tool's
// error result, concurrent requests on one session, and the empty resource list it gives
// clients that ask without it declaring resources.
//
// The others need the suite's own fixture tools and prompts (test_simple_text, test_image_content,
// json_schema_2020_12_tool, test_reconnection, test_simple_prompt, ...), ask the server to sample,
// elicit, log or report progress, which Talvick's tools never do, or test an HTTP server's own
// checks (dns-rebinding-protection), which belong to the front here, not to Talvick.
const passing = [
  'server-initialize',
  'ping',
  'tools-list',
  'tools-call-error',
  'prompts-list',
  'server-sse-multiple-streams',
  'resources-list',
];

// Scenarios for what Talvick doesn't declare or doesn't have fail as JSON-RPC says they should:
// an undeclared method is not found, an unknown prompt is an invalid parameter.
const refused = [
  ['logging-set-level', 'Failed: MCP error -32601: Method not found'],
  ['completion-complete', 'Failed: MCP error -32601: Method not found'],
  ['resources-read-text', 'Failed: MCP error -32601: Method not found'],
  ['prompts-get-simple', 'Failed: MCP error -32602: No such prompt.'],
  ['prompts-get-with-args', 'Failed: MCP error -32602: No such prompt.'],
];

// One scenario run by the suite's own command line (`server --url ...` or `client --command ...`):
// its exit code, what it printed and its checks.
async function runScenario(scenario, ...how) {
  const out = mkdtempSync(join(tmpdir(), 'talvick-conformance-'));
  try {
    const child = spawn(process.execPath, [suite, ...how, '--scenario', scenario, '-o', out],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let printed = '';
    for (const stream of [child.stdout, child.stderr]) stream.on('data', (part) => { printed += part; });
    const code = await new Promise((resolve) => child.on('exit', resolve));
    const [saved] = readdirSync(out, { recursive: true }).filter((f) => f.endsWith('checks.json'));
    assert.ok(saved, `${scenario} saved no results:\n${printed}`);
    return { code, printed, checks: JSON.parse(readFileSync(join(out, saved), 'utf8')) };
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

const failures = (checks) => checks.filter((c) => c.status !== 'SUCCESS' && c.status !== 'INFO');

test('the conformance suite\'s scenarios for what Talvick offers pass, and the rest fail as JSON-RPC says', async () => {
  const { root, env } = folders();
  const peer = startPeer(root, env);
  let front;
  try {
    assert.equal(await peer.next((l) => l === 'listening' || l.startsWith('error')), 'listening');
    peer.allowEveryQuestion();
    front = await startFront({ command: program, args: ['--mcp'], env });
    for (const scenario of passing) {
      const { code, printed, checks } = await runScenario(scenario, 'server', '--url', front.url);
      assert.deepEqual(failures(checks), [], `${scenario}:\n${printed}`);
      assert.ok(checks.some((c) => c.status === 'SUCCESS'), `${scenario}:\n${printed}`);
      assert.equal(code, 0, `${scenario}:\n${printed}`);
      if (scenario === 'tools-call-error') {
        assert.deepEqual(checks[0].details.result.content,
          [{ type: 'text', text: 'Talvick has no tool called “test_error_handling”.' }]);
      }
      if (scenario === 'tools-list') assert.equal(checks[0].details.toolCount, 19);
      // The suite's clients leave without ending their sessions; each scenario's bridge goes
      // with it, as Talvick takes only so many AI apps at once.
      await front.endSessions();
    }
    for (const [scenario, message] of refused) {
      const { code, printed, checks } = await runScenario(scenario, 'server', '--url', front.url);
      assert.deepEqual(checks.map((c) => [c.status, c.errorMessage]), [['FAILURE', message]], `${scenario}:\n${printed}`);
      assert.equal(code, 1);
      await front.endSessions();
    }
  } finally {
    await front?.close();
    await peer.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

// The client scenarios that pass: the handshake and a tool call, and the sign-ins: finding the
// sign-in server (metadata at the server's path, at its origin, at an address its challenge
// names), the scope to ask for, registering and proving the client the way the sign-in server
// takes it, refusing sign-in settings for another address, and a server that lets the handshake
// through and asks for a sign-in once the tools are listed, then refuses a wider scope for good.
//
// The others ask for what Talvick's client doesn't do: answer elicitation (it declares no
// capabilities), resume an event stream by GET with Last-Event-ID (sse-retry), sign in again for
// a wider scope (scope-step-up's second sign-in), use a URL as its client id (basic-cimd), a
// pre-registered client's secret (it takes a client id only), the 2025-03-26 fallbacks without
// protected resource metadata, the client-credentials and cross-app extensions; metadata-var3
// objects to the host's own metadata address being asked for an issuer with a path, which
// Talvick asks, after the issuer's own, taking it only when it names that issuer.
const clientPassing = [
  'initialize', 'tools_call',
  'auth/metadata-default', 'auth/metadata-var1', 'auth/metadata-var2',
  'auth/scope-from-www-authenticate', 'auth/scope-from-scopes-supported', 'auth/scope-omitted-when-undefined',
  'auth/scope-retry-limit',
  'auth/token-endpoint-auth-basic', 'auth/token-endpoint-auth-post', 'auth/token-endpoint-auth-none',
  'auth/resource-mismatch', 'auth/offline-access-scope', 'auth/offline-access-not-supported',
];

test('the conformance suite\'s client scenarios for what Talvick\'s MCP client does pass', async () => {
  const command = process.env.TALVICK_MCP_CLIENT;
  for (const scenario of clientPassing) {
    const { code, printed, checks } = await runScenario(scenario, 'client', '--command', command);
    assert.deepEqual(failures(checks), [], `${scenario}:\n${printed}`);
    assert.equal(code, 0, `${scenario}:\n${printed}`);
  }
  // A sign-in asked for only once the tools are listed is made with the challenge's scope.
  const { checks } = await runScenario('auth/scope-step-up', 'client', '--command', command);
  assert.deepEqual(failures(checks).map((c) => c.id), ['scope-step-up-escalation']);
  assert.equal(checks.find((c) => c.id === 'scope-step-up-initial').status, 'SUCCESS');
});
