// Set up before each run's module, in the run's own fresh engine: the globals a script may use,
// and the one function the runner calls with the module's namespace and the input's JSON text.
// It answers JSON text: {"ok": …} or {"error": …, "kind": …}.
(function (host, withFiles) {
  'use strict';
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const indexOf = String.prototype.indexOf;
  const charAt = String.prototype.charAt;
  const slice = String.prototype.slice;
  const PromiseCtor = Promise;
  const promiseThen = Promise.prototype.then;
  // JSON.stringify writes half of a surrogate pair (a text cut inside an emoji) as an escape that
  // names no character, which no UTF-8 reader takes: such a half becomes U+FFFD, as in the log.
  // Escapes are walked one by one, so an escaped backslash followed by "ud800" is left alone;
  // whole pairs are written as they are, never escaped.
  const wellFormed = (text) => {
    let out = '';
    let done = 0;
    for (let at = indexOf.call(text, '\\'); at !== -1; at = indexOf.call(text, '\\', at + 2)) {
      if (at + 5 < text.length && charAt.call(text, at + 1) === 'u' && charAt.call(text, at + 2) === 'd' &&
          indexOf.call('89abcdef', charAt.call(text, at + 3)) !== -1) {
        out += slice.call(text, done, at) + '\ufffd';
        done = at + 6;
      }
    }
    return done === 0 ? text : out + slice.call(text, done);
  };
  const json = (value) => {
    const text = stringify(value);
    return text === undefined ? text : wellFormed(text);
  };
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
  // Whether an error came of the memory or stack limit is known outside, from what the run used
  // and was refused; an error's words say nothing of it.
  const describe = (e) => {
    try { return String(e); } catch (inner) { return 'it threw something that has no text'; }
  };
  const failed = (e) => {
    const text = describe(e);
    return json({ error: text, kind: 'script' });
  };
  const finish = (result) => {
    if (result === null || typeof result !== 'object')
      return json({ error: 'run() must return an object, such as { total: 3 }', kind: 'output' });
    let text;
    try {
      text = json(result);
    } catch (e) {
      return json({ error: 'run() must return an object that JSON can hold: ' + describe(e), kind: 'output' });
    }
    return '{"ok":' + text + '}';
  };
  // The answer's JSON text; for an async run(), a promise of it, which the runner settles.
  return function call(ns, inputText) {
    if (typeof ns.run !== 'function')
      return json({ error: 'the code must export a run function: export function run(input) { … }', kind: 'script' });
    let result;
    try {
      result = ns.run(parse(inputText));
    } catch (e) {
      return failed(e);
    }
    if (result instanceof PromiseCtor) {
      try {
        return promiseThen.call(result, finish, failed);
      } catch (e) {
        // Not a promise after all: its own instanceof said so.
      }
    }
    return finish(result);
  };
})
