// Microsoft's and Google's npm clients for the services the cloud health and log steps read
// (@azure/arm-resourcehealth, @azure/monitor-query, @googleapis/logging) against the loopback
// Azure and Google Cloud of the C++ tests (talvick_cloud_status_peer): each client's request
// reaches the fake under the service's own host name, the fake's answer parses as the service's
// does, and the address, api-version and query or body names it sends are the ones our steps send.
//   CLOUD_STATUS_PEER=PATH/TO/talvick_cloud_status_peer node --test tests/npm/cloud_status_clients.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { createHttpHeaders } from '@azure/core-rest-pipeline';
import { MicrosoftResourceHealth } from '@azure/arm-resourcehealth';
import { LogsQueryClient } from '@azure/monitor-query';
import { auth, logging } from '@googleapis/logging';

// One request to the fake: connected to loopback, sent under the address's own host name (SNI
// and Host), trusting only the run's CA. Every request is recorded.
function sendVia(port, ca, seen, { method, url, headers, body }) {
  const address = new URL(url);
  seen.push({ method, address: address.origin + address.pathname, query: [...address.searchParams], body });
  return new Promise((resolve, reject) => {
    const out = { ...headers, host: address.host };
    const data = body === undefined || body === null ? null : Buffer.from(body);
    if (data) out['content-length'] = String(data.length);
    const request = https.request({ host: '127.0.0.1', port, servername: address.hostname, path: address.pathname + address.search,
      method, headers: out, ca }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    request.on('error', reject);
    if (data) request.write(data);
    request.end();
  });
}

// The Azure clients' pipeline transport over sendVia.
function azureHttpClient(port, ca, seen) {
  return {
    async sendRequest(request) {
      const headers = request.headers.toJSON();
      const answer = await sendVia(port, ca, seen, { method: request.method, url: request.url, headers, body: request.body });
      const h = createHttpHeaders();
      for (const [k, v] of Object.entries(answer.headers)) h.set(k, Array.isArray(v) ? v.join(', ') : String(v));
      return { request, status: answer.status, headers: h, bodyAsText: answer.body.toString() };
    },
  };
}

// Google's clients' fetch over sendVia.
function googleFetch(port, ca, seen) {
  return async (url, init = {}) => {
    const headers = init.headers instanceof Headers ? Object.fromEntries(init.headers) : { ...init.headers };
    const answer = await sendVia(port, ca, seen, { method: init.method ?? 'GET', url: String(url), headers, body: init.body });
    const h = new Headers();
    for (const [k, v] of Object.entries(answer.headers)) h.set(k, Array.isArray(v) ? v.join(', ') : String(v));
    return new Response(answer.body, { status: answer.status, headers: h });
  };
}

// Microsoft identity's tokens as the fake issues them: one per directory and resource.
function credentialFor(directory) {
  return {
    async getToken(scopes) {
      const scope = [scopes].flat()[0];
      return { token: `at|${directory}|${scope}`, expiresOnTimestamp: Date.now() + 3_600_000 };
    },
  };
}

describe("Microsoft's and Google's npm clients against the loopback Azure and Google Cloud", () => {
  let peer;
  let folder;
  let info;
  let ca;
  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'talvick-cloud-status-'));
    peer = spawn(process.env.CLOUD_STATUS_PEER, [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
    const line = await new Promise((resolve) => createInterface({ input: peer.stdout }).once('line', resolve));
    info = JSON.parse(line);
    ca = readFileSync(join(folder, 'ca.pem'));
  });
  after(async () => {
    if (peer) {
      const ended = new Promise((resolve) => peer.once('exit', resolve));
      peer.stdin.end();
      const code = await ended;
      assert.equal(code, 0, 'the fakes saw a request with a wrong bearer or a leaked directory header');
    }
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const ours = (part) => info.ours.find((r) => r.address.includes(part));

  it('Resource Health: the availability statuses of the subscription', async () => {
    const seen = [];
    const want = ours('availabilityStatuses');
    const apiVersion = want.query.find(([k]) => k === 'api-version')[1];
    const client = new MicrosoftResourceHealth(credentialFor(info.directory), info.subscription, {
      endpoint: 'https://management.azure.com', apiVersion, httpClient: azureHttpClient(info.azurePort, ca, seen),
      retryOptions: { maxRetries: 0 },
    });
    const statuses = [];
    for await (const s of client.availabilityStatuses.listBySubscriptionId()) statuses.push(s);
    assert.equal(statuses.length, 1);
    assert.equal(statuses[0].id, info.app + '/providers/Microsoft.ResourceHealth/availabilityStatuses/current');
    assert.equal(statuses[0].properties.availabilityState, 'Unavailable');
    assert.equal(statuses[0].properties.summary, 'The app is down.');
    assert.equal(seen.length, 1);
    assert.equal(seen[0].address, want.address);
    assert.deepEqual(seen[0].query, want.query);
    // The client's own default is an older version of the same list; ours is newer.
    assert.ok(new MicrosoftResourceHealth(credentialFor(info.directory), info.subscription).apiVersion <= apiVersion);
  });

  it('Log Analytics: our query of a workspace, its table and rows', async () => {
    const seen = [];
    const want = ours('/query');
    const client = new LogsQueryClient(credentialFor(info.directory), {
      endpoint: 'https://api.loganalytics.azure.com/v1', httpClient: azureHttpClient(info.azurePort, ca, seen),
      retryOptions: { maxRetries: 0 },
    });
    const result = await client.queryWorkspace('cid-0001', info.kql, { duration: 'PT1H' });
    assert.equal(result.status, 'Success');
    const table = result.tables[0];
    const id = table.columnDescriptors.findIndex((c) => c.name === 'TkId');
    const text = table.columnDescriptors.findIndex((c) => c.name === 'TkText');
    assert.deepEqual(table.rows.map((r) => [r[id], r[text]]), [['row-2', 'TypeError 2'], ['row-1', 'TypeError 1']]);
    assert.equal(seen[0].method, 'POST');
    assert.equal(seen[0].address, want.address);
    // The client sends the query and its window under the names our steps' query uses.
    assert.equal(JSON.parse(seen[0].body).query, want.body.query);
    await assert.rejects(client.queryWorkspace('cid-0001', 'print 1', { duration: 'PT1H' }),
      (e) => e.code === 'BadArgumentError' || /BadArgumentError|invalid/i.test(String(e.message)));
  });

  it('Cloud Logging: entries:list with our filter, order and page size', async () => {
    const seen = [];
    const want = ours('entries:list');
    const client = new auth.OAuth2();
    client.setCredentials({ access_token: info.googleToken });
    const l = logging({ version: 'v2', auth: client, rootUrl: 'https://logging.googleapis.com/',
      fetchImplementation: googleFetch(info.googlePort, ca, seen), retry: false });
    const answer = await l.entries.list({ requestBody: want.body });
    assert.deepEqual(answer.data.entries.map((e) => e.textPayload), ['upstream error 2', 'upstream error 1']);
    assert.equal(answer.data.entries[0].resource.type, 'cloud_run_revision');
    assert.equal(seen[0].method, 'POST');
    assert.equal(seen[0].address, want.address);
    assert.deepEqual(Object.keys(JSON.parse(seen[0].body)).sort(), Object.keys(want.body).sort());
  });
});
