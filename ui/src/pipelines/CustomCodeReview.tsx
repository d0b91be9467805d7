// "What this step may do" for a custom code step, and its writer: the local model writes the
// module from the step's description and fields, tried once in the sandbox before it is kept.
import { useState } from 'react';
import type { Settings } from '../model';
import { errorText, type PipelinesViewStore } from '../stores/pipelines';

function fieldNames(value: unknown): string {
  if (typeof value !== 'string') return '';
  return value
    .split(/[,\n]/)
    .map((part) => part.trim())
    .filter((part) => part !== '')
    .join(', ');
}

type Written = { kind: 'good' } | { kind: 'problem'; problem: string; attempt: string } | { kind: 'failed'; text: string };

export function CustomCodeReview({
  pipelineId,
  nodeId,
  settings,
  store,
}: {
  pipelineId: string;
  nodeId: string;
  settings: Settings;
  store: PipelinesViewStore;
}) {
  const [busy, setBusy] = useState(false);
  const [written, setWritten] = useState<Written | null>(null);
  const readFiles = settings.readFiles === true;
  const reads = fieldNames(settings.inputs);
  const adds = fieldNames(settings.outputs);
  const seconds = typeof settings.timeLimit === 'number' ? settings.timeLimit : 2;
  const megabytes = typeof settings.memoryMb === 'number' ? settings.memoryMb : 32;
  const described = typeof settings.description === 'string' && settings.description.trim() !== '';
  const canWrite = described && adds !== '';
  const write = async () => {
    setBusy(true);
    setWritten(null);
    try {
      const answer = await store.writeCustomCode(pipelineId, nodeId);
      if (answer.problem) setWritten({ kind: 'problem', problem: answer.problem, attempt: answer.source });
      else setWritten({ kind: 'good' });
    } catch (e) {
      setWritten({ kind: 'failed', text: errorText(e) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="custom-code-review" aria-label="What this step may do">
      <h4>What this step may do</h4>
      <p className="risk">
        {readFiles
          ? 'It can read the file the step before passes on, and nothing else: no network, no other files, no clipboard.'
          : 'No access to files, network or clipboard: it can only compute its fields from its input.'}
      </p>
      <ul className="facts">
        <li>
          Reads: {reads || 'any field of its input'}
          {readFiles ? ', plus the incoming file' : ''}
        </li>
        <li>Adds: {adds || 'nothing yet (list the fields it adds)'}</li>
        <li>
          Limits: {seconds} s, {megabytes} MB, 256 KB of output. It runs in Talvick’s sandbox (WebAssembly, in a
          separate process the system locks down).
        </li>
        <li>
          Its output keeps what its input couldn’t share: if copied text or someone’s Discord message went in, no
          cloud model gets what comes out.
        </li>
      </ul>
      <button
        type="button"
        className="custom-write"
        disabled={!canWrite || busy}
        title={canWrite ? undefined : 'Describe what it does and list the fields it adds first'}
        onClick={() => void write()}
      >
        {busy ? 'Writing…' : 'Write it with the local AI'}
      </button>
      <p className="hint">From “What it does” and the fields. Nothing is sent anywhere; the local model writes it.</p>
      {written?.kind === 'good' && (
        <p className="custom-written" role="status">
          Written into the code above. Read it, then Test this node. Undo brings the old code back.
        </p>
      )}
      {written?.kind === 'problem' && (
        <div className="custom-written" role="status">
          <p>
            The local AI's code didn't load ({written.problem}), so your code is unchanged. Try again, or describe the
            step differently.
          </p>
          <details>
            <summary>Show what it wrote</summary>
            <pre className="code-attempt" style={{ maxHeight: 200, overflow: 'auto' }}>
              {written.attempt}
            </pre>
          </details>
        </div>
      )}
      {written?.kind === 'failed' && (
        <p className="custom-written error" role="alert">
          {written.text}
        </p>
      )}
    </section>
  );
}
