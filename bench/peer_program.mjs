// What the benchmarks' npm sides share: packages from tests/npm, the short mode's burst and
// rounds, and a stand-in program of tests/ started in a folder of its own, its first line read
// (ports, tokens) and its control port driven.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const requireTestPackage = createRequire(
  join(dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'npm', 'package.json'));

const short = process.env.TALVICK_BENCH_SHORT === '1';
export const burst = { count: short ? 20 : 500, rounds: short ? 1 : 20 };

export async function startPeer(program, name) {
  const folder = mkdtempSync(join(tmpdir(), `${name}-`));
  const child = spawn(program, [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
  const info = JSON.parse(await new Promise((done) => createInterface({ input: child.stdout }).once('line', done)));
  return {
    info,
    ca: readFileSync(join(folder, 'ca.pem')),
    control: async (path, body) =>
      (await fetch(`http://127.0.0.1:${info.control}${path}`, body ? { method: 'POST', body: JSON.stringify(body) } : {})).json(),
    stop: () => {
      child.stdin.end();
      rmSync(folder, { recursive: true, force: true });
    },
  };
}
