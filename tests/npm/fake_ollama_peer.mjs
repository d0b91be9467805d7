// Starts the stand-in "ollama" program (tests/fake_ollama.cpp) on a free loopback port, for the
// npm clients that check it answers as Ollama does.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The program's path: FAKE_OLLAMA, else the command line's argument that names it.
export function fakeProgram() {
  const path = process.env.FAKE_OLLAMA ?? process.argv.slice(2).find((a) => a.includes('fake_ollama'));
  if (!path || !path.includes('fake_ollama')) throw new Error('the stand-in ollama program is not named (FAKE_OLLAMA)');
  return path;
}

// Resolves to { host, stop } once the program says it listens.
export async function startFakeOllama(extraEnv = {}) {
  const port = await freePort();
  const child = spawn(fakeProgram(), ['serve'], {
    env: { ...process.env, ...extraEnv, OLLAMA_HOST: `127.0.0.1:${port}` },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  await new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error('the stand-in ollama did not start')), 10_000);
    child.on('exit', (code) => reject(new Error(`the stand-in ollama ended with ${code}`)));
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      if (seen.includes('fake ollama: listening on')) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  child.stdout.resume();
  return {
    host: `http://127.0.0.1:${port}`,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.removeAllListeners('exit');
        child.on('exit', () => resolve());
        child.kill('SIGTERM');
      }),
  };
}
