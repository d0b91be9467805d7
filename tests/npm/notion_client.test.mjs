// The npm @notionhq/client against the Notion stand-in: what the client sends and reads on the
// paths the Notion steps use (the user, a database and its data source, the query with a filter,
// sorts and cursors, a page and its update, comments, and an error) goes through as it does with
// Notion.
//   NOTION_PEER=PATH/TO/talvick_notion_peer node --test tests/npm/notion_client.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { APIErrorCode, Client, isNotionClientError } from '@notionhq/client';

// fetch over node:https with the run's CA, so nothing but the stand-in is trusted.
function fetchTrusting(ca) {
  return (url, init = {}) =>
    new Promise((resolve, reject) => {
      const request = https.request(url, { method: init.method ?? 'GET', headers: init.headers, ca }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const headers = new Headers();
          for (const [k, v] of Object.entries(res.headers)) headers.set(k, Array.isArray(v) ? v.join(', ') : String(v));
          resolve(new Response(Buffer.concat(chunks), { status: res.statusCode, headers }));
        });
      });
      request.on('error', reject);
      if (init.body) request.write(init.body);
      request.end();
    });
}

describe('the npm Notion client against the stand-in', () => {
  let peer;
  let folder;
  let info;
  let notion;
  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'talvick-notion-'));
    peer = spawn(process.env.NOTION_PEER, [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
    const [line] = await new Promise((resolve) => createInterface({ input: peer.stdout }).once('line', (l) => resolve([l])));
    info = JSON.parse(line);
    notion = new Client({
      auth: info.token,
      baseUrl: info.origin,
      notionVersion: '2025-09-03',
      fetch: fetchTrusting(readFileSync(join(folder, 'ca.pem'))),
    });
  });
  after(() => {
    peer?.stdin.end();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('reads the user, the database and its data source', async () => {
    const me = await notion.users.me({});
    assert.equal(me.id, 'u-me');
    const database = await notion.databases.retrieve({ database_id: info.database });
    assert.equal(database.data_sources[0].id, info.dataSource);
    const source = await notion.dataSources.retrieve({ data_source_id: info.dataSource });
    assert.deepEqual(
      source.properties.Status.status.groups.map((g) => g.name),
      ['To-do', 'In progress', 'Complete'],
    );
  });

  it('queries with a filter, sorts and the cursor', async () => {
    const first = await notion.dataSources.query({
      data_source_id: info.dataSource,
      filter: { timestamp: 'created_time', created_time: { on_or_after: '2027-01-15T08:00:00.000Z' } },
      sorts: [{ timestamp: 'created_time', direction: 'descending' }],
      page_size: 2,
    });
    assert.equal(first.results.length, 2);
    assert.equal(first.has_more, true);
    const rest = await notion.dataSources.query({
      data_source_id: info.dataSource,
      sorts: [{ timestamp: 'created_time', direction: 'descending' }],
      page_size: 2,
      start_cursor: first.next_cursor,
    });
    assert.deepEqual(rest.results.map((p) => p.properties.Name.title[0].plain_text), ['Task 0']);
    assert.equal(rest.has_more, false);
  });

  it('moves a page, comments on it, and reports an unknown page as Notion does', async () => {
    const moved = await notion.pages.update({ page_id: info.page, properties: { Status: { status: { id: 's-doing' } } } });
    assert.equal(moved.properties.Status.status.name, 'In progress');
    const page = await notion.pages.retrieve({ page_id: info.page });
    assert.equal(page.parent.data_source_id, info.dataSource);
    await notion.comments.create({ parent: { page_id: info.page }, rich_text: [{ text: { content: 'Done soon' } }] });
    const comments = await notion.comments.list({ block_id: info.page });
    assert.equal(comments.results.length, 1);
    await assert.rejects(notion.pages.retrieve({ page_id: 'ffffffff-ffff-4fff-8fff-ffffffffffff' }), (e) => {
      assert.ok(isNotionClientError(e));
      assert.equal(e.code, APIErrorCode.ObjectNotFound);
      return true;
    });
  });
});
