// Google's own npm clients (@googleapis/gmail, calendar, drive, sheets and docs) against our Google
// fake (tests/fakes/google_fake.py): each route the Google steps use is called once, so that the
// fake is known to read what Google's clients send and to answer what they read, errors included.
//   node --test tests/npm/googleapis_clients.test.mjs
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { calendar } from '@googleapis/calendar';
import { docs } from '@googleapis/docs';
import { drive } from '@googleapis/drive';
import { auth, gmail } from '@googleapis/gmail';
import { sheets } from '@googleapis/sheets';
import { startGoogleFake } from './google_fake_peer.mjs';

function b64url(text) {
  return Buffer.from(text).toString('base64url');
}

describe("Google's npm clients against our Google fake", () => {
  let fake;
  let options;
  const control = (path, arg) => fake.control(path, arg);

  before(async () => {
    fake = await startGoogleFake();
    const client = new auth.OAuth2();
    client.setCredentials({ access_token: fake.token });
    options = { auth: client, rootUrl: fake.origin + '/', fetchImplementation: fake.fetch, retry: false };
  });
  after(() => fake?.stop());

  it('Gmail: profile, labels, history and its 404, a search, a full message, send, modify and a draft', async () => {
    const g = gmail({ version: 'v1', ...options });
    const profile = await g.users.getProfile({ userId: 'me' });
    assert.equal(profile.data.emailAddress, 'ann@example.com');
    const seeded = await control('/seed', {
      raw: 'From: Bo <bo@example.org>\r\nTo: ann@example.com\r\nSubject: Lunch?\r\nMessage-ID: <lunch@example.org>\r\n\r\nFriday?\r\n',
      labels: ['INBOX', 'UNREAD'],
    });
    const labels = await g.users.labels.list({ userId: 'me' });
    assert.ok(labels.data.labels.some((l) => l.id === 'INBOX' && l.type === 'system'));
    const history = await g.users.history.list({ userId: 'me', startHistoryId: profile.data.historyId, historyTypes: ['messageAdded'] });
    assert.deepEqual(history.data.history.map((h) => h.messagesAdded[0].message.id), [seeded.id]);
    await control('/forget-history');
    await assert.rejects(g.users.history.list({ userId: 'me', startHistoryId: '1' }), (e) => e.status === 404);
    const found = await g.users.messages.list({ userId: 'me', q: 'from:bo is:unread', maxResults: 25 });
    assert.deepEqual(found.data.messages.map((m) => m.id), [seeded.id]);
    const full = await g.users.messages.get({ userId: 'me', id: seeded.id, format: 'full' });
    assert.equal(full.data.payload.headers.find((h) => h.name === 'Subject').value, 'Lunch?');
    assert.equal(Buffer.from(full.data.payload.body.data, 'base64url').toString(), 'Friday?\r\n');
    const raw = 'From: ann@example.com\r\nTo: bo@example.org\r\nSubject: Re: Lunch?\r\nIn-Reply-To: <lunch@example.org>\r\n' +
      'References: <lunch@example.org>\r\n\r\nFriday works.\r\n';
    const sent = await g.users.messages.send({ userId: 'me', requestBody: { raw: b64url(raw), threadId: full.data.threadId } });
    assert.equal(sent.data.threadId, full.data.threadId);
    const moved = await g.users.messages.modify({ userId: 'me', id: seeded.id, requestBody: { removeLabelIds: ['INBOX', 'UNREAD'] } });
    assert.deepEqual(moved.data.labelIds, []);
    const draft = await g.users.drafts.create({ userId: 'me', requestBody: { message: { raw: b64url(raw) } } });
    assert.ok(draft.data.id);
    const state = await control('/state');
    assert.deepEqual(state.sent[0].headers['in-reply-to'], ['<lunch@example.org>']);
    assert.equal(state.sent[0].text.trim(), 'Friday works.');
    assert.equal(state.drafts.length, 1);
  });

  it('Calendar: a listing with its sync token, the changes since it, 410 for a forgotten one, an insert and free/busy', async () => {
    const c = calendar({ version: 'v3', ...options });
    await control('/event', { event: { id: 'standup', summary: 'Standup', start: { dateTime: '2026-10-28T10:00:00Z' }, end: { dateTime: '2026-10-28T10:30:00Z' } } });
    const first = await c.events.list({ calendarId: 'primary', timeMin: '2026-10-27T00:00:00Z', maxResults: 2500 });
    assert.equal(first.data.timeZone, 'Europe/Berlin');
    assert.deepEqual(first.data.items.map((e) => e.id), ['standup']);
    const made = await c.events.insert({
      calendarId: 'primary', sendUpdates: 'none',
      requestBody: { summary: 'Notes', start: { dateTime: '2026-10-28T11:00:00', timeZone: 'Europe/Berlin' }, end: { dateTime: '2026-10-28T11:30:00', timeZone: 'Europe/Berlin' } },
    });
    assert.equal(made.data.status, 'confirmed');
    await control('/event-change', { id: 'standup', cancel: true });
    const since = await c.events.list({ calendarId: 'primary', syncToken: first.data.nextSyncToken });
    assert.deepEqual(since.data.items.map((e) => [e.id, e.status]), [['standup', 'cancelled'], [made.data.id, 'confirmed']]);
    await control('/forget-sync');
    await assert.rejects(c.events.list({ calendarId: 'primary', syncToken: since.data.nextSyncToken }),
      (e) => e.status === 410 && e.response.data.error.errors[0].reason === 'fullSyncRequired');
    await control('/busy', { primary: [{ start: '2026-10-28T09:00:00Z', end: '2026-10-28T10:00:00Z' }] });
    const busy = await c.freebusy.query({ requestBody: { timeMin: '2026-10-28T00:00:00Z', timeMax: '2026-10-29T00:00:00Z', items: [{ id: 'primary' }, { id: 'nobody' }] } });
    assert.deepEqual(busy.data.calendars.primary.busy, [{ start: '2026-10-28T09:00:00Z', end: '2026-10-28T10:00:00Z' }]);
    assert.equal(busy.data.calendars.nobody.errors[0].reason, 'notFound');
  });

  it('Drive: who picked, a picked file, its comments and a reply, a copy and the changes feed', async () => {
    const d = drive({ version: 'v3', ...options });
    await control('/drive-file', { id: 'doc_1', name: 'Q4 plan', mimeType: 'application/vnd.google-apps.document' });
    await control('/doc', { id: 'doc_1', title: 'Q4 plan', text: 'Dear {{name}},\n' });
    const about = await d.about.get({ fields: 'user(emailAddress)' });
    assert.equal(about.data.user.emailAddress, 'ann@example.com');
    const file = await d.files.get({ fileId: 'doc_1', fields: 'id,name,mimeType,webViewLink' });
    assert.equal(file.data.webViewLink, 'https://docs.google.com/document/d/doc_1/edit');
    const token = await d.changes.getStartPageToken({});
    const comment = await control('/comment', { file: 'doc_1', content: 'Move to Friday?', author: 'Bo' });
    const listed = await d.comments.list({ fileId: 'doc_1', pageSize: 100, fields: '*', startModifiedTime: '2000-01-01T00:00:00Z' });
    assert.deepEqual(listed.data.comments.map((x) => [x.content, x.author.displayName, x.author.me]), [['Move to Friday?', 'Bo', false]]);
    const reply = await d.replies.create({ fileId: 'doc_1', commentId: comment.id, fields: '*', requestBody: { content: 'Friday works.' } });
    assert.equal(reply.data.content, 'Friday works.');
    const copy = await d.files.copy({ fileId: 'doc_1', fields: 'id,name,webViewLink', requestBody: { name: 'Letter' } });
    assert.equal(copy.data.name, 'Letter');
    await control('/drive-change', { fileId: 'doc_1', file: { id: 'doc_1', name: 'Q4 plan' } });
    const changes = await d.changes.list({ pageToken: token.data.startPageToken, pageSize: 100 });
    assert.deepEqual(changes.data.changes.map((x) => [x.fileId, x.removed]), [['doc_1', false]]);
    assert.ok(changes.data.newStartPageToken);
    await assert.rejects(d.comments.list({ fileId: 'missing', fields: '*' }), (e) => e.status === 404);
  });

  it("Sheets and Docs: a quoted tab's values, an append below the table, a cell written; a doc read and changed", async () => {
    const s = sheets({ version: 'v4', ...options });
    await control('/sheet', { id: 'sheet_1', tabs: { "Team's": [['Name', 'Total'], ['Vuv', { f: '=B1*2', v: '120' }]] } });
    const values = await s.spreadsheets.values.get({ spreadsheetId: 'sheet_1', range: "'Team''s'!A1:ZZ", majorDimension: 'ROWS' });
    assert.deepEqual(values.data.values, [['Name', 'Total'], ['Vuv', '120']]);
    const appended = await s.spreadsheets.values.append({
      spreadsheetId: 'sheet_1', range: "'Team''s'!A1", valueInputOption: 'RAW', insertDataOption: 'INSERT_ROWS',
      requestBody: { values: [['Zir', '75']] },
    });
    assert.equal(appended.data.updates.updatedRange, "'Team''s'!A3:B3");
    const written = await s.spreadsheets.values.batchUpdate({
      spreadsheetId: 'sheet_1', requestBody: { valueInputOption: 'RAW', data: [{ range: "'Team''s'!A3", values: [['Zir V.']] }] },
    });
    assert.equal(written.data.totalUpdatedCells, 1);
    const sheet = (await control('/state')).sheets.sheet_1.tabs["Team's"];
    assert.deepEqual(sheet[1][1], { f: '=B1*2', v: '120' });  // the formula stays
    assert.deepEqual(sheet[2], ['Zir V.', '75']);

    const dc = docs({ version: 'v1', ...options });
    await control('/doc', { id: 'log_1', title: 'Log', text: 'Dear {{name}},\nOrders\n' });
    const doc = await dc.documents.get({ documentId: 'log_1' });
    assert.equal(doc.data.body.content.slice(1).map((e) => e.paragraph.elements[0].textRun.content).join(''), 'Dear {{name}},\nOrders\n');
    const changed = await dc.documents.batchUpdate({
      documentId: 'log_1',
      requestBody: { requests: [
        { replaceAllText: { containsText: { text: '{{name}}', matchCase: true }, replaceText: 'Zir' } },
        { insertText: { endOfSegmentLocation: {}, text: '\nZir: 75' } },
      ] },
    });
    assert.equal(changed.data.replies[0].replaceAllText.occurrencesChanged, 1);
    assert.equal((await control('/state')).docs.log_1.text, 'Dear Zir,\nOrders\n\nZir: 75');
  });
});
