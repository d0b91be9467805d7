// The npm @octokit/rest client against the GitHub stand-in (tests/support/github_peer.h): the
// issue, pull request and release listings with their ETags and 304s, a comment, the activity
// listing followed through its Link pages, and the token's user.
//   GITHUB_PEER=PATH/TO/talvick_github_peer node --test tests/npm/octokit_client.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { Octokit } from '@octokit/rest';

// fetch over node:https with the run's CA, so nothing but the stand-in is trusted.
function fetchTrusting(ca) {
  return (url, init = {}) =>
    new Promise((resolve, reject) => {
      const headers = init.headers instanceof Headers ? Object.fromEntries(init.headers) : init.headers;
      const request = https.request(String(url), { method: init.method ?? 'GET', headers, ca }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const out = new Headers();
          for (const [k, v] of Object.entries(res.headers)) out.set(k, Array.isArray(v) ? v.join(', ') : String(v));
          const body = res.statusCode === 304 || res.statusCode === 204 ? null : Buffer.concat(chunks);
          resolve(new Response(body, { status: res.statusCode, headers: out }));
        });
      });
      request.on('error', reject);
      if (init.body) request.write(init.body);
      request.end();
    });
}

describe('the npm Octokit client against the GitHub stand-in', () => {
  let peer;
  let folder;
  let octokit;
  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'talvick-github-'));
    peer = spawn(process.env.GITHUB_PEER, [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
    const line = await new Promise((resolve) => createInterface({ input: peer.stdout }).once('line', resolve));
    const info = JSON.parse(line);
    octokit = new Octokit({
      auth: info.token,
      baseUrl: info.origin,
      request: { fetch: fetchTrusting(readFileSync(join(folder, 'ca.pem'))) },
    });
  });
  after(() => {
    peer?.stdin.end();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('reads the token user', async () => {
    const me = await octokit.rest.users.getAuthenticated();
    assert.equal(me.data.login, 'zir');
    assert.equal(me.headers['x-oauth-scopes'], 'repo');
  });

  it('lists issues with an ETag and gets 304 for the same listing', async () => {
    const listed = await octokit.rest.issues.listForRepo({
      owner: 'acme', repo: 'web', state: 'all', sort: 'created', direction: 'desc', per_page: 30,
    });
    assert.deepEqual(listed.data.map((i) => i.number), [3, 2, 1]);
    assert.ok(listed.data[1].pull_request);
    assert.equal(listed.headers['x-poll-interval'], '60');
    const etag = listed.headers.etag;
    assert.ok(etag);
    await assert.rejects(
      octokit.rest.issues.listForRepo({ owner: 'acme', repo: 'web', headers: { 'if-none-match': etag } }),
      (e) => e.status === 304,
    );
  });

  it('lists pull requests and releases', async () => {
    const pulls = await octokit.rest.pulls.list({ owner: 'acme', repo: 'web', state: 'all' });
    assert.deepEqual(pulls.data.map((p) => p.number), [2]);
    const releases = await octokit.rest.repos.listReleases({ owner: 'acme', repo: 'web', per_page: 30 });
    assert.equal(releases.data[0].tag_name, 'v2.0.0');
  });

  it('posts a comment', async () => {
    const made = await octokit.rest.issues.createComment({ owner: 'acme', repo: 'web', issue_number: 1, body: 'Seen' });
    assert.equal(made.status, 201);
    assert.match(made.data.html_url, /\/acme\/web\/issues\/1#issuecomment-1$/);
  });

  it('follows the activity listing through its Link pages', async () => {
    const entries = await octokit.paginate('GET /repos/{owner}/{repo}/activity', {
      owner: 'acme', repo: 'web', direction: 'desc', per_page: 100,
    });
    assert.equal(entries.length, 150);
    assert.equal(entries[0].id, 150);
    assert.equal(entries[149].id, 1);
  });

  it('reads a refusal as GitHub sends it', async () => {
    await assert.rejects(octokit.rest.repos.get({ owner: 'acme', repo: 'none' }), (e) => e.status === 404);
  });
});
