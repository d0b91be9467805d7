// Microsoft's own npm client (@microsoft/microsoft-graph-client) against our Graph fake
// (tests/fakes/graph_fake.py): its PageIterator walks the calendar routes the Outlook calendar
// steps read, a window's events page by page and a delta reading to its deltaLink and on from
// there, and it makes an event, so that the fake is known to page and answer as Graph does.
//   node --test tests/npm/graph_calendar_client.test.mjs
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { AuthenticationHandler, Client, PageIterator } from '@microsoft/microsoft-graph-client';
import { startGoogleFake } from './google_fake_peer.mjs';

const UTC = 'outlook.timezone="UTC"';

function graphTime(ms) {
  return { dateTime: new Date(ms).toISOString().slice(0, 19) + '.0000000', timeZone: 'UTC' };
}

describe("Microsoft's Graph client against our Graph fake: the calendar", () => {
  let fake;
  let client;
  const now = Date.parse('2027-01-15T08:00:00Z');
  const window = { start: new Date(now).toISOString(), end: new Date(now + 7 * 86_400_000).toISOString() };

  before(async () => {
    fake = await startGoogleFake({ script: 'graph_fake.py', token: 'eyJ0.npm-cross-check', scopes: ['Calendars.ReadWrite'] });
    await fake.control('/origin', fake.origin);
    await fake.control('/clock', now - 3_600_000);
    for (let i = 0; i < 25; i++)
      await fake.control('/event', { subject: `Slot ${i}`, start: graphTime(now + (i + 1) * 3_600_000), end: graphTime(now + (i + 2) * 3_600_000) });
    // The client's own token handling, then our fetch that trusts the run's certificate.
    const auth = new AuthenticationHandler({ getAccessToken: async () => fake.token });
    auth.setNext({ execute: async (context) => { context.response = await fake.fetch(context.request, context.options); } });
    client = Client.initWithMiddleware({ middleware: auth, baseUrl: fake.origin, customHosts: new Set(['127.0.0.1']) });
  });
  after(() => fake?.stop());

  async function walk(first, headers) {
    const seen = [];
    const iterator = new PageIterator(client, first, (e) => { seen.push(e); return true; }, { headers });
    await iterator.iterate();
    return { seen, deltaLink: iterator.getDeltaLink() };
  }

  it('calendarView: every page of a window in start order, the links as the fake wrote them', async () => {
    const first = await client.api('/me/calendarView')
      .query({ startDateTime: window.start, endDateTime: window.end })
      .select('id,subject,start,end,showAs').orderby('start/dateTime').top(10).header('Prefer', UTC).get();
    assert.ok(first['@odata.nextLink'].startsWith(fake.origin + '/v1.0/me/calendarView?'));
    const { seen } = await walk(first, { Prefer: UTC });
    assert.deepEqual(seen.map((e) => e.subject), Array.from({ length: 25 }, (_, i) => `Slot ${i}`));
    assert.equal(seen[0].start.timeZone, 'UTC');
    assert.ok(!('createdDateTime' in seen[0]));  // $select kept
  });

  it('calendarView/delta: a reading to its deltaLink, then only what changed since, removals included', async () => {
    const prefer = 'odata.maxpagesize=10, ' + UTC;
    const first = await client.api('/me/calendarView/delta')
      .query({ startDateTime: window.start, endDateTime: window.end }).header('Prefer', prefer).get();
    const reading = await walk(first, { Prefer: prefer });
    assert.equal(reading.seen.length, 25);
    assert.ok(reading.deltaLink.startsWith(fake.origin + '/v1.0/me/calendarView/delta?$deltatoken='));

    const made = await client.api('/me/events').header('Prefer', UTC)
      .post({ subject: 'Review', start: graphTime(now + 30 * 60_000), end: graphTime(now + 60 * 60_000) });
    assert.equal(made.subject, 'Review');
    assert.equal(made.start.dateTime, graphTime(now + 30 * 60_000).dateTime);
    const gone = reading.seen.find((e) => e.subject === 'Slot 3');
    await fake.control('/event', { ...gone, removed: true });

    const changes = await client.api(reading.deltaLink).header('Prefer', prefer).get();
    const after = await walk(changes, { Prefer: prefer });
    assert.deepEqual(after.seen.map((e) => (e['@removed'] ? `removed ${e.id}` : e.subject)), ['Review', `removed ${gone.id}`]);
    assert.notEqual(after.deltaLink, reading.deltaLink);

    const log = await fake.control('/log');
    const deltas = log.filter((e) => e.path === '/v1.0/me/calendarView/delta');
    assert.ok(deltas.length >= 4);
    for (const e of deltas) assert.equal(e.prefer, prefer);
    await assert.rejects(client.api(fake.origin + '/v1.0/me/calendarView/delta?$deltatoken=bm8').get(),
      (e) => e.statusCode === 410 && e.code === 'SyncStateNotFound');
  });
});
