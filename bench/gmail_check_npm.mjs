// @googleapis/gmail making the requests of one Gmail check that finds 25 new emails (labels,
// history, profile and the 25 messages in format=full, one after another as ours are) against
// our Google fake, printed as one line beside bench/google_bench's BM_GmailCheck25:
//   node gmail_check_npm.mjs NPM_ROOT ROUNDS
import { pathToFileURL } from 'node:url';

const [root, roundsText] = process.argv.slice(2);
const { auth, gmail } = await import(pathToFileURL(`${root}/node_modules/@googleapis/gmail/build/index.js`).href);
const { startGoogleFake } = await import(pathToFileURL(`${root}/google_fake_peer.mjs`).href);

const fake = await startGoogleFake();
try {
  const client = new auth.OAuth2();
  client.setCredentials({ access_token: fake.token });
  const g = gmail({ version: 'v1', auth: client, rootUrl: fake.origin + '/', fetchImplementation: fake.fetch, retry: false });
  const times = [];
  for (let round = 0; round < Number(roundsText); round++) {
    const position = (await g.users.getProfile({ userId: 'me' })).data.historyId;
    for (let i = 0; i < 25; i++)
      await fake.control('/seed', { raw: `From: bob@example.org\r\nTo: ann@example.com\r\nSubject: m${i}\r\nMessage-ID: <m${round}-${i}@example.org>\r\n\r\nHello.\r\n` });
    const start = process.hrtime.bigint();
    await g.users.labels.list({ userId: 'me' });
    const history = await g.users.history.list({ userId: 'me', startHistoryId: position, historyTypes: ['messageAdded'], maxResults: 500, labelId: 'INBOX' });
    await g.users.getProfile({ userId: 'me' });
    const ids = history.data.history.flatMap((h) => h.messagesAdded.map((m) => m.message.id));
    if (ids.length !== 25) throw new Error(`the history gave ${ids.length} emails, not 25`);
    for (const id of ids) await g.users.messages.get({ userId: 'me', id, format: 'full' });
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  console.log(`@googleapis/gmail: a check of 25 new emails in ${times[Math.floor(times.length / 2)].toFixed(1)} ms (median of ${times.length})`);
} finally {
  fake.stop();
}
