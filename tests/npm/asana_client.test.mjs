// The npm `asana` client against the Asana stand-in: what the client sends and reads on the paths
// the Asana steps use (the user, workspaces and projects, the user's open tasks with paging, a
// task, a comment posted as a story, the events feed's 412 with its fresh sync token, and a wrong
// token) goes through as it does with Asana.
//   ASANA_PEER=PATH/TO/talvick_asana_peer node --test tests/npm/asana_client.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import Asana from 'asana';

describe('the npm Asana client against the stand-in', () => {
  let peer;
  let lines;
  let folder;
  let info;
  const client = Asana.ApiClient.instance;
  const nextLine = () => new Promise((resolve) => lines.once('line', resolve));
  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'talvick-asana-'));
    peer = spawn(process.env.ASANA_PEER, [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
    lines = createInterface({ input: peer.stdout });
    info = JSON.parse(await nextLine());
    client.basePath = `${info.origin}/api/1.0`;
    client.authentications.token.accessToken = info.token;
    // Only the stand-in's CA is trusted.
    client.requestAgent = new https.Agent({ ca: readFileSync(join(folder, 'ca.pem')) });
    client.RETURN_COLLECTION = false;
  });
  after(() => {
    peer?.stdin.end();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('reads the user, the workspaces and the projects', async () => {
    const me = await new Asana.UsersApi().getUser('me', {});
    assert.deepEqual(me.data, { gid: info.me, name: 'Me' });
    const workspaces = await new Asana.WorkspacesApi().getWorkspaces({});
    assert.deepEqual(workspaces.data.map((w) => w.gid), [info.workspace]);
    const projects = await new Asana.ProjectsApi().getProjects({ workspace: info.workspace });
    assert.deepEqual(projects.data, [{ gid: info.project, name: 'Launch' }]);
  });

  it("pages the user's open tasks and reads one", async () => {
    const tasks = new Asana.TasksApi();
    const page = await tasks.getTasks({ assignee: 'me', workspace: info.workspace, completed_since: 'now', limit: 1 });
    assert.deepEqual(page.data.map((t) => t.gid), [info.task]);
    assert.equal(page.next_page, null);
    const task = await tasks.getTask(info.task, {});
    assert.equal(task.data.name, 'Write the launch notes');
    assert.deepEqual(task.data.assignee, { gid: info.me, name: 'Me' });
    assert.equal(task.data.memberships[0].project.gid, info.project);
    const listed = await tasks.getTasks({ project: info.project });
    assert.deepEqual(listed.data.map((t) => t.gid).sort(), ['4001', '4002']);
  });

  it('posts a comment as a story', async () => {
    const story = await new Asana.StoriesApi().createStoryForTask({ data: { text: 'Done on Friday' } }, info.task, {});
    assert.equal(story.data.resource_type, 'story');
    peer.stdin.write('stories\n');
    assert.deepEqual(JSON.parse(await nextLine()), [{ task: info.task, data: { text: 'Done on Friday' } }]);
  });

  it("answers the events feed's first read with 412 and a sync token that then works", async () => {
    const events = new Asana.EventsApi();
    const refused = await events.getEvents(info.project, {}).then(() => null, (e) => e);
    assert.equal(refused?.status, 412);
    const sync = refused.response.body.sync;
    assert.match(sync, /^e\d+$/);
    const read = await events.getEvents(info.project, { sync });
    assert.deepEqual(read.data, []);
    assert.equal(read.sync, sync);
  });

  it('refuses a wrong token with 401', async () => {
    client.authentications.token.accessToken = 'wrong';
    try {
      const refused = await new Asana.UsersApi().getUser('me', {}).then(() => null, (e) => e);
      assert.equal(refused?.status, 401);
      assert.equal(refused.response.body.errors[0].message, 'Not Authorized');
    } finally {
      client.authentications.token.accessToken = info.token;
    }
  });
});
