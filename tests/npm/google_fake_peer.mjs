// Our Google fake (tests/fakes/google_fake.py) as a child process for Google's npm clients: a
// certificate made for the run (the only one the fetch trusts), free loopback ports, a token
// with the Google steps' scopes, and the fake's control port.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const FAKES = join(dirname(fileURLToPath(import.meta.url)), '..', 'fakes');
const TOKEN = 'ya29.npm-cross-check';
const SCOPES = ['gmail.modify', 'gmail.send', 'gmail.compose', 'calendar', 'drive.file'].map(
  (s) => 'https://www.googleapis.com/auth/' + s,
);

function freePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// fetch over node:https trusting only the run's certificate, for the clients' requests.
function fetchTrusting(ca) {
  return (url, init = {}) =>
    new Promise((resolve, reject) => {
      const headers = init.headers instanceof Headers ? Object.fromEntries(init.headers) : { ...init.headers };
      const body = init.body === undefined || init.body === null ? null : Buffer.from(init.body);
      // Sent with its length: the fake, as many servers, reads no chunked request bodies.
      if (body) headers['content-length'] = String(body.length);
      const request = https.request(String(url), { method: init.method ?? 'GET', headers, ca }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const answer = new Headers();
          for (const [k, v] of Object.entries(res.headers)) answer.set(k, Array.isArray(v) ? v.join(', ') : String(v));
          resolve(new Response(res.statusCode === 204 ? null : Buffer.concat(chunks), { status: res.statusCode, headers: answer }));
        });
      });
      request.on('error', reject);
      if (body) request.write(body);
      request.end();
    });
}

// Our Graph fake (tests/fakes/graph_fake.py) runs on the same base: `script`, `token` and
// `scopes` name it and its token.
export async function startGoogleFake({ script = 'google_fake.py', token = TOKEN, scopes = SCOPES } = {}) {
  const folder = mkdtempSync(join(tmpdir(), 'talvick-googleapis-'));
  const cert = join(folder, 'cert.pem');
  const key = join(folder, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
  { stdio: 'ignore' });
  const port = await freePort();
  const controlPort = await freePort();
  const child = spawn('/usr/bin/python3', [join(FAKES, script), String(port), String(controlPort), cert, key], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve));
  const stop = () => {
    child.kill();
    rmSync(folder, { recursive: true, force: true });
  };
  if (line !== 'ready') {
    stop();
    throw new Error(`the fake ${script} didn't start`);
  }
  const control = async (path, arg) => {
    const r = await fetch(`http://127.0.0.1:${controlPort}${path}`, { method: 'POST', body: arg === undefined ? '' : JSON.stringify(arg) });
    const text = await r.text();
    return text ? JSON.parse(text) : null;
  };
  await control('/tokens', { [token]: { scopes, expires: null } });
  return { origin: `https://127.0.0.1:${port}`, token, fetch: fetchTrusting(readFileSync(cert)), control, stop };
}
