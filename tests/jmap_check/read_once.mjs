// Reads the test JMAP server once with jmap-jam: the session, the mailboxes and the emails of
// the inbox. Arguments: the session address and the bearer token; the test run's CA comes in
// NODE_EXTRA_CA_CERTS. Prints one JSON line with what it found.
import JamClient from "jmap-jam";

const [sessionUrl, bearerToken] = process.argv.slice(2);
const jam = new JamClient({ sessionUrl, bearerToken });
const accountId = await jam.getPrimaryAccount();
const [mailboxes] = await jam.api.Mailbox.get({ accountId });
const inbox = mailboxes.list.find((m) => m.role === "inbox");
const [query] = await jam.api.Email.query({ accountId, filter: { inMailbox: inbox.id } });
const [emails] = await jam.api.Email.get({ accountId, ids: query.ids, properties: ["subject"] });
console.log(
  JSON.stringify({
    accountId,
    mailboxes: mailboxes.list.map((m) => m.name),
    subjects: emails.list.map((e) => e.subject),
  }),
);
