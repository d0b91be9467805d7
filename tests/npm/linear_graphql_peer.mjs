// A stand-in for Linear's GraphQL API over TLS: the npm `graphql` package executes a schema of
// the Linear types the steps use against a small state model, so a document the real API would
// refuse (an unknown field, a wrong variable type) fails validation here too.
//   node linear_graphql_peer.mjs CERT.pem KEY.pem   prints "PORT <n>" once it listens
// Control lines on standard input, each answered by one line on standard output:
//   {"op":"load","model":{…}}   replaces the model (teams, states, issues, users, comments)
//   {"op":"model"}              the model as it is now
//   {"op":"log"}                every request so far: {auth, query, variables}
//   {"op":"take"}               the requests since the last take, which the stand-in then forgets
//                               (the log stays as long as one read's worth)
//   {"op":"cpu"}                the stand-in's CPU time so far, in ms: {"ms":…}
//   {"op":"fault","status":…,"body":…}   the next request gets this answer instead; with
//                               "echo":true each "{request}" in the body's texts repeats the
//                               request (method, path, every header, the body)
import https from 'node:https';
import fs from 'node:fs';
import readline from 'node:readline';
import { randomUUID } from 'node:crypto';
import { buildSchema, graphql, GraphQLError } from 'graphql';

const schema = buildSchema(`
  type PageInfo { hasNextPage: Boolean!, endCursor: String, hasPreviousPage: Boolean!, startCursor: String }
  enum PaginationOrderBy { createdAt updatedAt }
  input IDComparator { eq: ID, neq: ID, in: [ID!], nin: [ID!] }
  input StringComparator { eq: String, neq: String, in: [String!], nin: [String!] }
  input BooleanComparator { eq: Boolean }
  input DateComparator { gte: String, lte: String, gt: String, lt: String }
  input TeamFilter { id: IDComparator }
  input ProjectFilter { id: IDComparator }
  input CycleFilter { isActive: BooleanComparator }
  input WorkflowStateFilter { type: StringComparator }
  input UserFilter { id: IDComparator }
  input IssueFilter { team: TeamFilter, project: ProjectFilter, cycle: CycleFilter,
                      state: WorkflowStateFilter, assignee: UserFilter, completedAt: DateComparator,
                      canceledAt: DateComparator, or: [IssueFilter!], and: [IssueFilter!] }
  type Project { id: ID!, name: String! }
  type WorkflowState { id: ID!, name: String!, type: String!, position: Float! }
  type WorkflowStateConnection { nodes: [WorkflowState!]!, pageInfo: PageInfo! }
  type User { id: ID!, name: String!, displayName: String!, url: String!, email: String, avatarUrl: String,
              organization: Organization! }
  type Organization { id: ID!, urlKey: String!, name: String! }
  type ProjectConnection { nodes: [Project!]!, pageInfo: PageInfo! }
  type Team { id: ID!, key: String!, name: String!,
              states(first: Int, after: String): WorkflowStateConnection!
              projects(first: Int, after: String): ProjectConnection! }
  type TeamConnection { nodes: [Team!]!, pageInfo: PageInfo! }
  type Comment { id: ID!, body: String!, url: String!, createdAt: String!, user: User }
  type IssueConnection { nodes: [Issue!]!, pageInfo: PageInfo! }
  type CommentConnection { nodes: [Comment!]!, pageInfo: PageInfo! }
  type Issue { id: ID!, identifier: String!, title: String!, url: String!, trashed: Boolean,
               createdAt: String!, updatedAt: String!, dueDate: String, completedAt: String,
               canceledAt: String, state: WorkflowState!, team: Team!, assignee: User, project: Project,
               comments(first: Int, after: String, last: Int, before: String,
                        orderBy: PaginationOrderBy): CommentConnection! }
  input IssueUpdateInput { stateId: String, title: String }
  type IssuePayload { success: Boolean!, issue: Issue }
  input CommentCreateInput { issueId: String!, body: String, doNotSubscribeToIssue: Boolean }
  type CommentPayload { success: Boolean!, comment: Comment }
  type Query {
    viewer: User!
    teams(first: Int, after: String): TeamConnection!
    organization: Organization!
    team(id: String!): Team!
    issue(id: String!): Issue!
    issues(first: Int, after: String, filter: IssueFilter, orderBy: PaginationOrderBy): IssueConnection!
  }
  type Mutation {
    issueUpdate(id: String!, input: IssueUpdateInput!): IssuePayload!
    commentCreate(input: CommentCreateInput!): CommentPayload!
  }
`);

let model = { key: 'lin_api_key', urlKey: 'acme', viewer: 'u-me', users: [], teams: [], issues: [], comments: [],
              failUpdate: false, failComment: false };
const log = [];
const faults = [];

const notFound = (what) => new GraphQLError(`Entity not found: ${what}`, {
  extensions: { code: 'INVALID_INPUT', userPresentableMessage: `Could not find referenced ${what}.` } });

function page(list, first, after) {
  const start = after ? Number(after) : 0;
  const n = first ?? 50;
  const nodes = list.slice(start, start + n);
  const end = start + nodes.length;
  return { nodes, pageInfo: { hasNextPage: end < list.length, endCursor: nodes.length ? String(end) : null,
                              hasPreviousPage: start > 0, startCursor: String(start) } };
}

// The comparators of Linear's filters, over one issue as the model holds it.
function compare(value, cmp) {
  if (!cmp) return true;
  if ('eq' in cmp && cmp.eq !== null && value !== cmp.eq) return false;
  if ('neq' in cmp && value === cmp.neq) return false;
  if (cmp.in && !cmp.in.includes(value)) return false;
  if (cmp.nin && cmp.nin.includes(value)) return false;
  if (cmp.gte && !(value && value >= cmp.gte)) return false;
  if (cmp.lte && !(value && value <= cmp.lte)) return false;
  if (cmp.gt && !(value && value > cmp.gt)) return false;
  if (cmp.lt && !(value && value < cmp.lt)) return false;
  return true;
}
function matches(issue, f) {
  if (!f) return true;
  const t = model.teams.find((x) => x.id === issue.teamId);
  if (f.team && !compare(t?.id, f.team.id)) return false;
  if (f.project && !compare(issue.projectId ?? null, f.project.id)) return false;
  if (f.cycle && !compare(Boolean(issue.inActiveCycle), f.cycle.isActive)) return false;
  if (f.state && !compare(stateOf(issue).type, f.state.type)) return false;
  if (f.assignee && !compare(issue.assigneeId ?? null, f.assignee.id)) return false;
  if (f.completedAt && !compare(issue.completedAt ?? null, f.completedAt)) return false;
  if (f.canceledAt && !compare(issue.canceledAt ?? null, f.canceledAt)) return false;
  if (f.or && !f.or.some((g) => matches(issue, g))) return false;
  if (f.and && !f.and.every((g) => matches(issue, g))) return false;
  return true;
}

const web = () => 'https://linear.app/' + model.urlKey;
const user = (id) => {
  const u = model.users.find((x) => x.id === id);
  return u && { ...u, displayName: u.displayName ?? u.name, url: u.url ?? `${web()}/profiles/${u.name}`,
                organization: { id: 'org-1', urlKey: model.urlKey, name: 'Acme' } };
};
const findIssue = (id) => model.issues.find((i) => i.id === id || i.identifier === id.toUpperCase());
const team = (id) => {
  const t = model.teams.find((x) => x.id === id || x.key === id);
  if (!t) return null;
  return { ...t, states: ({ first, after }) => page(t.states ?? [], first, after),
           projects: ({ first, after }) => page((model.projects ?? []).filter((p) => p.teamId === t.id), first, after) };
};
const stateOf = (issue) => {
  for (const t of model.teams) for (const s of t.states ?? []) if (s.id === issue.stateId) return s;
  return { id: issue.stateId, name: issue.stateId, type: 'unstarted', position: 0 };
};
const comment = (c) => ({ ...c, url: `${web()}/issue/${findIssue(c.issueId)?.identifier}#comment-${c.id.slice(0, 8)}`,
                          user: c.userId ? user(c.userId) : null });
const issueView = (i) => ({
  ...i, url: `${web()}/issue/${i.identifier}/${i.title.toLowerCase().replace(/[^a-z0-9]+/g, '-')}`,
  createdAt: i.createdAt ?? '2026-01-01T00:00:00.000Z', updatedAt: i.updatedAt ?? i.createdAt ?? '2026-01-01T00:00:00.000Z',
  state: stateOf(i), team: team(i.teamId),
  project: i.projectId ? (model.projects ?? []).find((p) => p.id === i.projectId) ?? null : null, assignee: i.assigneeId ? user(i.assigneeId) : null,
  comments: ({ first, after, last, before }) => {
    const all = model.comments.filter((c) => c.issueId === i.id)
      .sort((a, b) => a.createdAt.localeCompare(b.createdAt)).map(comment);
    // Linear's direction isn't promised; the model can give pages newest first.
    if (model.commentsNewestFirst) all.reverse();
    if (last !== undefined && last !== null) {
      const endAt = before ? Number(before) : all.length;
      const start = Math.max(0, endAt - last);
      const nodes = all.slice(start, endAt);
      return { nodes, pageInfo: { hasNextPage: false, endCursor: null, hasPreviousPage: start > 0,
                                  startCursor: String(start) } };
    }
    return page(all, first, after);
  },
});

const root = {
  viewer: () => user(model.viewer),
  teams: ({ first, after }) => page(model.teams.map((t) => team(t.id)), first, after),
  organization: () => ({ id: 'org-1', urlKey: model.urlKey, name: 'Acme' }),
  team: ({ id }) => team(id) ?? (() => { throw notFound('Team'); })(),
  issue: ({ id }) => {
    const i = findIssue(id);
    if (!i) throw notFound('Issue');
    return issueView(i);
  },
  issues: ({ first, after, filter }) => {
    const list = model.issues.filter((i) => !i.trashed && matches(i, filter))
      .sort((a, b) => (a.createdAt ?? '').localeCompare(b.createdAt ?? '')).map(issueView);
    return page(list, first, after);
  },
  issueUpdate: ({ id, input }) => {
    const i = findIssue(id);
    if (!i) throw notFound('Issue');
    if (model.failUpdate) return { success: false, issue: null };
    if (input.stateId !== undefined) i.stateId = input.stateId;
    i.updatedAt = new Date().toISOString();
    return { success: true, issue: issueView(i) };
  },
  commentCreate: ({ input }) => {
    const i = model.issues.find((x) => x.id === input.issueId);
    if (!i) throw notFound('Issue');
    if (model.failComment) return { success: false, comment: null };
    const c = { id: randomUUID(), issueId: i.id, body: input.body ?? '', userId: model.viewer,
                createdAt: new Date().toISOString(), doNotSubscribeToIssue: input.doNotSubscribeToIssue ?? false };
    model.comments.push(c);
    return { success: true, comment: comment(c) };
  },
};

const [certPath, keyPath] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(certPath), key: fs.readFileSync(keyPath) }, (req, res) => {
  let data = '';
  req.on('data', (chunk) => { data += chunk; if (data.length > 1 << 20) req.destroy(); });
  req.on('end', async () => {
    const send = (status, body) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    let parsed = {};
    try { parsed = JSON.parse(data); } catch { /* logged as it came */ }
    log.push({ method: req.method, path: req.url, auth: req.headers.authorization ?? null,
               query: parsed.query ?? null, variables: parsed.variables ?? null });
    if (faults.length) {
      const f = faults.shift();
      let body = f.body ?? {};
      if (f.echo) {
        const heads = Object.entries(req.headers).map(([name, value]) => `${name}: ${value}`);
        const said = [`${req.method} ${req.url}`, ...heads, data].join(' | ');
        body = JSON.parse(JSON.stringify(body).replaceAll('{request}', JSON.stringify(said).slice(1, -1)));
      }
      return send(f.status ?? 200, body);
    }
    if (req.method !== 'POST' || req.url !== '/graphql') return send(404, { error: 'not here' });
    if (req.headers.authorization !== model.key)
      return send(400, { errors: [{ message: 'Authentication required, not authenticated',
                                    extensions: { code: 'AUTHENTICATION_ERROR' } }] });
    const result = await graphql({ schema, source: parsed.query ?? '', rootValue: root,
                                   variableValues: parsed.variables ?? {} });
    // Linear answers a document that fails validation with HTTP 400.
    const invalid = result.errors && result.data === undefined;
    send(invalid ? 400 : 200, JSON.parse(JSON.stringify(result)));
  });
});
server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const msg = JSON.parse(line);
  if (msg.op === 'load') { model = { ...model, ...msg.model }; console.log('OK'); }
  else if (msg.op === 'model') console.log(JSON.stringify(model));
  else if (msg.op === 'log') console.log(JSON.stringify(log));
  else if (msg.op === 'take') console.log(JSON.stringify(log.splice(0)));
  else if (msg.op === 'cpu') {
    const { user, system } = process.cpuUsage();
    console.log(JSON.stringify({ ms: (user + system) / 1000 }));
  }
  else if (msg.op === 'fault') { faults.push(msg); console.log('OK'); }
  else console.log('?');
});
rl.on('close', () => process.exit(0));
