// Reads the test run's Jira peer once with npm's jira.js, as a check that the peer answers the
// way a real Jira Cloud client expects: the site host is mapped to loopback here, the run's CA
// is trusted, and the answers go to standard output as one JSON line.
//   node jira_client_check.mjs HOST PORT CA.pem EMAIL TOKEN
import https from 'node:https';
import fs from 'node:fs';
import { Version3Client } from 'jira.js';

const [host, port, caPath, email, apiToken] = process.argv.slice(2);
const lookup = (_name, options, callback) =>
  options && options.all ? callback(null, [{ address: '127.0.0.1', family: 4 }]) : callback(null, '127.0.0.1', 4);
const client = new Version3Client({
  host: `https://${host}:${port}`,
  authentication: { basic: { email, apiToken } },
  baseRequestConfig: { httpsAgent: new https.Agent({ ca: fs.readFileSync(caPath), lookup }) },
});

try {
  const issue = await client.issues.getIssue({ issueIdOrKey: 'ABC-1', fields: ['summary', 'status', 'project'] });
  const transitions = await client.issues.getTransitions({ issueIdOrKey: 'ABC-1' });
  const statuses = await client.projects.getAllStatuses('ABC');
  const search = await client.issueSearch.searchForIssuesUsingJqlEnhancedSearch({
    jql: 'project = "ABC" AND statusCategory != Done ORDER BY created ASC', maxResults: 1, fields: ['summary'] });
  console.log(JSON.stringify({
    key: issue.key, status: issue.fields.status.name, transitions: transitions.transitions.map((t) => t.id),
    statuses: statuses[0].statuses.map((s) => s.name), found: search.issues.map((i) => i.key),
    next: search.nextPageToken ?? null,
  }));
} catch (e) {
  console.log(JSON.stringify({ error: String(e && e.message ? e.message : e) }));
}
