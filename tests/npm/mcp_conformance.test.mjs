// The MCP project's conformance suite (@modelcontextprotocol/conformance) against Talvick's MCP
// server: each scenario's client reaches `talvick --mcp` through the HTTP front in
// mcp_http_front.mjs, and the bridge relays to the listener in talvick_mcp_peer, where the user
// allows every question. Run with Node 22 or newer (the suite needs it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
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

// One scenario run by the suite's own command line: its exit code and its checks.
async function runScenario(url, scenario) {
  const out = mkdtempSync(join(process.env.TMPDIR ?? '/tmp', 'talvick-conformance-'));
  try {
    const child = spawn(process.execPath, [suite, 'server', '--url', url, '--scenario', scenario, '-o', out],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let printed = '';
    child.stdout.on('data', (part) => { printed += part; });
    const code = await new Promise((resolve) => child.on('exit', resolve));
    const [folder] = readdirSync(out);
    assert.ok(folder, `${scenario} saved no results:\n${printed}`);
    return { code, printed, checks: JSON.parse(readFileSync(join(out, folder, 'checks.json'), 'utf8')) };
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

test('the conformance suite\'s scenarios for what Talvick offers pass, and the rest fail as JSON-RPC says', async () => {
  const { root, env } = folders();
  const peer = startPeer(root, env);
  let front;
  try {
    assert.equal(await peer.next((l) => l === 'listening' || l.startsWith('error')), 'listening');
    peer.allowEveryQuestion();
    front = await startFront({ command: program, args: ['--mcp'], env });
    for (const scenario of passing) {
      const { code, printed, checks } = await runScenario(front.url, scenario);
      const failed = checks.filter((c) => c.status !== 'SUCCESS' && c.status !== 'INFO');
      assert.deepEqual(failed, [], `${scenario}:\n${printed}`);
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
      const { code, printed, checks } = await runScenario(front.url, scenario);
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
