// Microsoft's own npm client (@microsoft/microsoft-graph-client) against our Graph fake
// (tests/fakes/graph_fake.py): the OneDrive routes the OneDrive steps use, and the drive's delta
// walked with the client's PageIterator, so that the fake's links and pages read as Graph's do.
//   node --test tests/npm/microsoft_graph_client.test.mjs
import assert from 'node:assert/strict';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { Client, PageIterator } from '@microsoft/microsoft-graph-client';
import { startGoogleFake } from './google_fake_peer.mjs';

const FAKE = join(dirname(fileURLToPath(import.meta.url)), '..', 'fakes', 'graph_fake.py');

describe("Microsoft's npm Graph client against our Graph fake", () => {
  let fake;
  let client;

  before(async () => {
    fake = await startGoogleFake({ script: 'graph_fake.py', scopes: ['Files.ReadWrite', 'Mail.ReadWrite'] });
    await fake.control('/origin', fake.origin);
    // The client's own fetch can't be told the run's certificate: the last middleware sends the
    // request through the fake peer's fetch instead, with the token.
    const send = {
      async execute(context) {
        const headers = new Headers(context.options?.headers ?? {});
        headers.set('Authorization', 'Bearer ' + fake.token);
        const url = typeof context.request === 'string' ? context.request : context.request.url;
        context.response = await fake.fetch(url, { method: context.options?.method ?? 'GET',
          headers: Object.fromEntries(headers), body: context.options?.body });
      },
    };
    client = Client.initWithMiddleware({ middleware: send, baseUrl: fake.origin,
      customHosts: new Set([new URL(fake.origin).hostname]) });
  });
  after(() => fake?.stop());

  it('OneDrive: an item by path, a folder listing, an upload and the 302 of a download', async () => {
    const { id } = await fake.control('/drive-file', { path: 'Docs/report.pdf', length: 7 });
    const item = await client.api('/me/drive/root:/Docs/report.pdf').select('id,name,folder,file,webUrl').get();
    assert.equal(item.id, id);
    assert.equal(item.file.mimeType, 'application/octet-stream');
    const folder = await client.api('/me/drive/root:/Docs').get();
    assert.ok(folder.folder);
    await assert.rejects(client.api('/me/drive/root:/Nope').get(), (e) => e.statusCode === 404 && e.code === 'itemNotFound');
    const uploaded = await client.api('/me/drive/root:/Docs/report.pdf:/content')
      .query({ '@microsoft.graph.conflictBehavior': 'rename' }).header('Content-Type', 'application/octet-stream')
      .put(Buffer.from('new one'));
    assert.equal(uploaded.name, 'report 2.pdf');
    assert.equal(uploaded.size, 7);
    const listed = await client.api(`/me/drive/items/${folder.id}/children`).top(200).orderby('lastModifiedDateTime desc').get();
    assert.deepEqual(listed.value.map((i) => i.name).sort(), ['report 2.pdf', 'report.pdf']);
    await fake.control('/download-host', 'dl.fake.1drv.com');
    const redirect = await fake.fetch(`${fake.origin}/v1.0/me/drive/items/${id}/content`,
      { headers: { Authorization: 'Bearer ' + fake.token } });
    assert.equal(redirect.status, 302);
    assert.equal(redirect.headers.get('location'), `https://dl.fake.1drv.com/download/${id}`);
  });

  it("OneDrive's delta: a starting link, then every change since over nextLinks to a deltaLink", async () => {
    const start = await client.api('/me/drive/root/delta').query({ token: 'latest' }).get();
    assert.deepEqual(start.value, []);
    assert.ok(start['@odata.deltaLink'].startsWith(fake.origin + '/v1.0/me/drive/root/delta?'));
    for (let i = 0; i < 120; i += 1) await fake.control('/drive-file', { path: `Walk/f${i}.txt`, length: 1 });
    const names = [];
    const first = await client.api(start['@odata.deltaLink']).get();
    assert.ok(first['@odata.nextLink']);
    const iterator = new PageIterator(client, first, (i) => { names.push(i.name); return true; });
    await iterator.iterate();
    assert.equal(names.length, 121);  // the folder and its 120 files
    assert.equal(new Set(names).size, 121);
    const next = iterator.getDeltaLink();
    assert.ok(next.startsWith(fake.origin + '/v1.0/me/drive/root/delta?'));
    const quiet = await client.api(next).get();
    assert.deepEqual(quiet.value, []);
    await assert.rejects(client.api('/me/drive/root/delta').query({ token: '999999' }).get(),
      (e) => e.statusCode === 410 && e.code === 'resyncRequired');
  });
});
