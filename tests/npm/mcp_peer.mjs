// The application side of the MCP server tests: a data folder of its own and talvick_mcp_peer
// (the AI-apps registry and the listener the `talvick --mcp` bridge relays to) on it.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const program = process.env.TALVICK_PROGRAM;
const peerProgram = process.env.TALVICK_MCP_PEER;

export function folders() {
  const root = mkdtempSync(join(tmpdir(), 'talvick-mcp-'));
  const run = join(root, 'run');
  mkdirSync(run, { mode: 0o700 });
  chmodSync(run, 0o700);
  const env = {
    ...process.env,
    XDG_RUNTIME_DIR: run,
    LOCALAPPDATA: join(root, 'local'),
    APPDATA: join(root, 'data'),
    HOME: root,
  };
  return { root, env };
}

// The application side: lines out, commands in.
export function startPeer(root, env) {
  const child = spawn(peerProgram, [join(root, 'data'), program], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  const seen = [];
  // Set once the user is to allow every question as it comes: the ids already answered.
  let allowed = null;
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (allowed && line.startsWith('pending ')) {
      for (const { id } of JSON.parse(line.slice('pending '.length))) {
        if (!allowed.has(id)) { allowed.add(id); send(`decide ${id} allow`); }
      }
      return;
    }
    seen.push(line);
    for (const w of [...waiting]) if (w.match(line)) { waiting.splice(waiting.indexOf(w), 1); w.resolve(line); }
  });
  const next = (match, ms = 20000) => new Promise((resolve, reject) => {
    const found = seen.find(match);
    if (found) { seen.splice(seen.indexOf(found), 1); return resolve(found); }
    const w = { match: (l) => { if (match(l)) { seen.splice(seen.indexOf(l), 1); return true; } return false; }, resolve };
    waiting.push(w);
    setTimeout(() => reject(new Error('no line matching in time')), ms).unref();
  });
  const send = (line) => child.stdin.write(line + '\n');
  const questions = async () => {
    const line = await next((l) => l.startsWith('pending ') && l !== 'pending []');
    return JSON.parse(line.slice('pending '.length));
  };
  const allowEveryQuestion = () => { allowed ??= new Set(); };
  const stop = () => new Promise((resolve) => { child.on('exit', resolve); child.stdin.end(); });
  // A command of the window, as the AI-apps panel and the pipelines' canvas call them.
  const command = async (name, args = {}) => {
    send(`command ${name} ${JSON.stringify(args)}`);
    const line = await next((l) => l.startsWith('answer ') || l.startsWith('failed '));
    if (line.startsWith('failed ')) throw new Error(`${name}: ${line.slice('failed '.length)}`);
    return JSON.parse(line.slice('answer '.length));
  };
  return { child, next, send, questions, allowEveryQuestion, stop, command };
}
