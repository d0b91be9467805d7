// The npm `ollama` client against the stand-in for Ollama: what the client reads of every answer
// the project's tests rely on (list, show, ps, chat one-shot and streamed, pull with progress,
// generate to unload, and the errors) comes back as it does from Ollama.
//   FAKE_OLLAMA=PATH/TO/talvick_fake_ollama node --test tests/npm/ollama_client.test.mjs
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Ollama } from 'ollama';
import { startFakeOllama } from './fake_ollama_peer.mjs';

describe('the npm ollama client against the stand-in', () => {
  let fake;
  let client;
  before(async () => {
    fake = await startFakeOllama({ FAKE_OLLAMA_LOADED: 'qwen3:0.6b', FAKE_OLLAMA_PULL_PAUSE_MS: '0' });
    client = new Ollama({ host: fake.host });
  });
  after(() => fake?.stop());

  it('reads the version, the installed models and their details', async () => {
    assert.deepEqual(await client.version(), { version: '0.9.6' });
    const { models } = await client.list();
    assert.deepEqual(
      models.map((m) => [m.name, m.model, m.size, m.details.parameter_size, m.details.quantization_level]),
      [['qwen3:0.6b', 'qwen3:0.6b', 523_000_000, '751.63M', 'Q4_K_M']],
    );
    assert.ok(models[0].modified_at instanceof Date || typeof models[0].modified_at === 'string');
    const shown = await client.show({ model: 'qwen3:0.6b' });
    assert.equal(shown.details.family, 'qwen3');
    assert.deepEqual(shown.capabilities, ['completion']);
    assert.equal(shown.template, '{{ .Prompt }}');
  });

  it('reads the models in memory and unloads one by a generate with keep_alive 0', async () => {
    const { models } = await client.ps();
    assert.deepEqual(
      models.map((m) => [m.name, m.size, m.size_vram]),
      [['qwen3:0.6b', 523_000_000, 0]],
    );
    const unloaded = await client.generate({ model: 'qwen3:0.6b', prompt: '', keep_alive: 0 });
    assert.equal(unloaded.done, true);
    assert.equal(unloaded.done_reason, 'unload');
    assert.deepEqual((await client.ps()).models, []);
  });

  it('chats one-shot and streamed', async () => {
    const messages = [{ role: 'user', content: 'Hi' }];
    const whole = await client.chat({ model: 'qwen3:0.6b', messages, stream: false });
    assert.equal(whole.message.role, 'assistant');
    assert.equal(whole.message.content, 'Hello there.');
    assert.equal(whole.done, true);
    assert.equal(whole.eval_count, 7);
    const parts = [];
    for await (const part of await client.chat({ model: 'qwen3:0.6b', messages, stream: true })) parts.push(part);
    assert.equal(parts.map((p) => p.message.content).join(''), 'Hello there.');
    assert.deepEqual(parts.map((p) => p.done), [false, false, false, true]);
    assert.equal(parts.at(-1).done_reason, 'stop');
  });

  it('follows a download to its end and lists the new model', async () => {
    const seen = [];
    for await (const p of await client.pull({ model: 'qwen3:1.7b', stream: true })) seen.push(p);
    assert.equal(seen[0].status, 'pulling manifest');
    assert.equal(seen.at(-1).status, 'success');
    const progress = seen.filter((p) => typeof p.completed === 'number');
    assert.ok(progress.length >= 2);
    assert.deepEqual(progress.map((p) => p.completed), [...progress.map((p) => p.completed)].sort((a, b) => a - b));
    assert.equal(progress.at(-1).completed, progress.at(-1).total);
    assert.ok((await client.list()).models.some((m) => m.name === 'qwen3:1.7b'));
  });

  it('raises the errors Ollama gives, with their texts', async () => {
    await assert.rejects(client.show({ model: 'nope' }), (e) => e.name === 'ResponseError' && e.status_code === 404 && e.message === "model 'nope' not found");
    await assert.rejects(
      client.chat({ model: 'nope', messages: [{ role: 'user', content: 'Hi' }], stream: false }),
      (e) => e.status_code === 404 && e.message === 'model "nope" not found, try pulling it first',
    );
    const pulling = async () => {
      for await (const _ of await client.pull({ model: 'missing:1b', stream: true })) {
        // the error line ends the stream
      }
    };
    await assert.rejects(pulling, (e) => e.message === 'pull model manifest: file does not exist');
  });
});
