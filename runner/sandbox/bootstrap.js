// Set up before each run's module, in the run's own fresh engine: the globals a script may use,
// and the one function the runner calls with the module's namespace and the input's JSON text.
// It answers JSON text: {"ok": …} or {"error": …, "kind": …}.
(function (host, withFiles) {
  'use strict';
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hostLog = host.log;
  const hostRandom = host.random;
  const hostRead = host.read;
  const toText = (value) => {
    if (typeof value === 'string') return value;
    try {
      const text = stringify(value);
      return text === undefined ? String(value) : text;
    } catch (e) {
      return String(value);
    }
  };
  Object.defineProperty(globalThis, 'log', {
    value: function log(...values) { hostLog(values.map(toText).join(' ')); },
    writable: true, configurable: true,
  });
  Math.random = function random() { return hostRandom(); };
  if (withFiles) {
    Object.defineProperty(globalThis, 'files', {
      value: Object.freeze({
        read(input) {
          const handle = input !== null && typeof input === 'object' ? input.handle : undefined;
          if (typeof handle !== 'string')
            throw new Error('files.read needs a file from the step before (its handle)');
          const answer = hostRead(handle);
          if (answer[0] !== '1') throw new Error(answer.slice(1));
          return answer.slice(1);
        },
      }),
      writable: false, configurable: false,
    });
  }
  const kindOf = (text) => {
    if (/stack overflow|too much recursion|Maximum call stack size exceeded/.test(text)) return 'stack';
    if (/out of memory/.test(text)) return 'memory';
    return 'script';
  };
  const describe = (e) => {
    try { return String(e); } catch (inner) { return 'it threw something that has no text'; }
  };
  return function call(ns, inputText) {
    if (typeof ns.run !== 'function')
      return stringify({ error: 'the code must export a run function: export function run(input) { … }', kind: 'script' });
    let result;
    try {
      result = ns.run(parse(inputText));
    } catch (e) {
      const text = describe(e);
      return stringify({ error: text, kind: kindOf(text) });
    }
    if (result === null || typeof result !== 'object')
      return stringify({ error: 'run() must return an object, such as { total: 3 }', kind: 'output' });
    let text;
    try {
      text = stringify(result);
    } catch (e) {
      const why = describe(e);
      if (kindOf(why) !== 'script') return stringify({ error: why, kind: kindOf(why) });
      return stringify({ error: 'run() must return an object that JSON can hold: ' + why, kind: 'output' });
    }
    return '{"ok":' + text + '}';
  };
})
