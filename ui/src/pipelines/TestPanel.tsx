// "Test this node": runs one step on an input the user can edit and shows its output.

import { jsonText, parseJsonText, chosenPortName, stepStatusLabel, countsAsFailed, isObject } from '../model';
import type { JsonValue, NodeType } from '../model';
import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { inputMarks, markedLines, marksText, outputMarks, type Marks } from './madeUp';

const notes: Record<string, string> = {
  history: 'Input from the last time this node ran.',
  sample: 'Sample input: a dry run of the nodes before this one.',
  example: 'Example values, made up: nothing real was read.',
  trigger:
    "A trigger reads its own sample, such as the newest item, file or message, or the current clipboard. Where it can't read one, example values stand in.",
};

const resets: Record<string, string> = {
  history: 'Reset to last run',
  sample: 'Reset to the steps before',
  example: 'Reset to example',
};

function withStop(text: string): string {
  return /[.!?)]$/.test(text) ? text : `${text}.`;
}

export function TestPanel({
  pipelineId,
  nodeId,
  type,
  store = pipelinesStore,
}: {
  pipelineId: string;
  nodeId: string;
  type: NodeType;
  store?: PipelinesViewStore;
}) {
  const test = useStore(store, (s) => (s.test?.nodeId === nodeId ? s.test : null));
  const blocked = typeof type.testable === 'object' ? type.testable.no : null;
  if (!test) {
    return (
      <div className="test-panel">
        <button type="button" disabled={blocked !== null} onClick={() => void store.startTest(pipelineId, nodeId)}>
          Test this node
        </button>
        <p className="hint">
          {blocked ?? (type.typeId === 'local.notify.sound' ? 'Plays the sound, as a run does.' : 'A dry run: it shows what would happen without doing it.')}
        </p>
      </div>
    );
  }
  const isTrigger = test.source === 'trigger' || type.kind === 'trigger';
  const parsed = parseJsonText(test.input);
  const result = isObject(test.result) ? test.result : null;
  const status = typeof result?.status === 'string' ? result.status : null;
  const example = isObject(result?.example) ? result.example : null;
  const used = Array.isArray(result?.usedExamples) ? (result.usedExamples as JsonValue[]).map(String) : [];
  const output = result?.output;
  const chosen = chosenPortName(type, result?.port);
  const inMarks = parsed.ok && !isTrigger ? inputMarks(parsed.value, test.source === 'example', test.example) : null;
  const inText = marksText(inMarks);
  const outMarks = outputMarks(output, parsed.ok ? parsed.value : undefined, inMarks, {
    described: example?.described === true,
    example: example !== null,
    usedExamples: used,
  });
  const run = (input: JsonValue, options?: { readForReal?: boolean; exampleAnswer?: boolean }) =>
    void store.runTest(pipelineId, input, options);
  const showTabs = !isTrigger && (test.hasHistory || test.canSample);
  const tab = (id: 'history' | 'sample' | 'example', label: string) => {
    const available = id === 'history' ? test.hasHistory : test.canSample;
    return (
      <button
        key={id}
        type="button"
        aria-pressed={test.chosen === id}
        disabled={test.busy || !available}
        title={available ? undefined : id === 'history' ? "It hasn't run yet." : 'Nothing leads to it yet.'}
        onClick={() => void store.startTest(pipelineId, nodeId, id)}
      >
        {label}
      </button>
    );
  };
  return (
    <div className="test-panel open">
      <div className="row">
        <strong>Test this node</strong>
        <button type="button" className="link" onClick={store.closeTest}>
          Close
        </button>
      </div>
      {showTabs && (
        <div className="row tabs" role="group" aria-label="Input from">
          <span>Input from</span>
          {tab('history', 'Last run')}
          {tab('sample', 'From the steps before')}
          {tab('example', 'Example values')}
        </div>
      )}
      <p className="hint">{test.note ?? notes[test.source] ?? ''}</p>
      {!isTrigger && (
        <>
          <label htmlFor="pl-test-input">Input (JSON)</label>
          <textarea
            id="pl-test-input"
            className="mono"
            rows={6}
            spellCheck={false}
            value={test.input}
            onChange={(e) => store.setTestInput(e.target.value)}
          />
          {test.input !== test.loaded && test.chosen && (
            <button type="button" className="link" onClick={() => store.setTestInput(test.loaded)}>
              {resets[test.chosen]}
            </button>
          )}
          {!parsed.ok && <p className="error-line">Not valid JSON: {parsed.error}</p>}
          {inText && (
            <p className="hint made-up-note">
              <span className="example-badge">example</span> {inText}
            </p>
          )}
        </>
      )}
      <button
        type="button"
        disabled={test.busy || (!isTrigger && !parsed.ok)}
        onClick={() => run(isTrigger ? null : parsed.ok ? parsed.value : null)}
      >
        {test.busy ? 'Testing…' : test.result !== null ? 'Test again' : 'Run test'}
      </button>
      {test.error && <p className="error-line">{test.error}</p>}
      {result && status && (
        <div className="test-result">
          <p className={countsAsFailed(status) ? 'bad' : undefined}>
            {stepStatusLabel(status)}
            {chosen !== null ? ` went out of ${chosen}` : ''}
            {isObject(output) && 'dryRun' in output ? ' · dry run, nothing was done' : ''}
          </p>
          {typeof result.error === 'string' && result.error !== '' && <p className="error-line">{result.error}</p>}
          {example && typeof example.why === 'string' && (
            <p>
              {withStop(example.why)}{' '}
              {example.described ? 'So it only says what it would do, from its settings.' : 'So these are example values, made up: nothing real was read.'}
            </p>
          )}
          {used.length > 0 && <p>Used examples for: {used.join(', ')} (this test only; your settings are unchanged).</p>}
          {example?.billed === true && (
            <button type="button" onClick={() => run(parsed.ok ? parsed.value : null, { readForReal: true })}>
              Read for real (may cost <span className="cost-sign">$</span>)
            </button>
          )}
          {result.offerExample === true && (
            <button type="button" onClick={() => run(parsed.ok ? parsed.value : null, { exampleAnswer: true })}>
              Use an example answer
            </button>
          )}
          {typeof result.testNote === 'string' && <p className="hint">{result.testNote}</p>}
          {status !== 'failed' && (
            <>
              <h5>Output</h5>
              <OutputView output={output} marks={outMarks} />
            </>
          )}
        </div>
      )}
    </div>
  );
}

// The output as JSON, its made-up keys drawn as such with an "example" badge.
function OutputView({ output, marks }: { output: JsonValue | undefined; marks: Marks | null }) {
  const text = marksText(marks);
  if (output === undefined || !marks || !text) return <pre className="json">{jsonText(output)}</pre>;
  if (text === 'Every field is made up.' || text === "Every branch's input is made up.") {
    return (
      <>
        <p className="hint made-up-note">
          <span className="example-badge">example</span> {text}
        </p>
        <pre className="json made-up">{jsonText(output)}</pre>
      </>
    );
  }
  return (
    <pre className="json">
      {markedLines(output, marks).map((l, i) => (
        <span key={i} className={l.madeUp ? 'made-up' : undefined}>
          {l.text}
          {l.badge && <span className="example-badge">example</span>}
          {'\n'}
        </span>
      ))}
    </pre>
  );
}
