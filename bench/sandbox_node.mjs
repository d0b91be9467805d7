// Beside bench/sandbox_bench: the same QuickJS-ng wasm file from the same npm package, run by
// Node 20's WebAssembly (JIT-compiled), through the package's own glue and its raw exports.
//   node bench/sandbox_node.mjs RUNS
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

const require = createRequire(new URL('../runner/sandbox/guests/package.json', import.meta.url));
const runs = Number(process.argv[2] || 20);

const started = performance.now();
const loaded = await import(require.resolve('@jitl/quickjs-ng-wasmfile-release-sync'));
const variant = loaded.default.default ?? loaded.default;
const mod = await variant.importModuleLoader().then((load) => load());
const QuickJSFFI = await variant.importFFI();
const ffi = new QuickJSFFI(mod);
const cold = performance.now() - started;

function text(s) {
  const n = mod.lengthBytesUTF8(s) + 1;
  const at = mod._malloc(n);
  mod.stringToUTF8(s, at, n);
  return [at, n - 1];
}
// One run as the sandbox makes it: a fresh runtime and context, the module, its run().
function once(source) {
  const rt = ffi.QTS_NewRuntime();
  const ctx = ffi.QTS_NewContext(rt, 0);
  const [code, len] = text(source + '\nglobalThis.__out = JSON.stringify(run({ text: "hello" }));');
  const result = ffi.QTS_Eval(ctx, code, len, 'step.js', 0, 0);
  const failure = ffi.QTS_ResolveException(ctx, result);
  if (failure) throw new Error('the script failed in Node');
  mod._free(code);
  ffi.QTS_FreeValuePointer(ctx, result);
  ffi.QTS_FreeContext(ctx);
  ffi.QTS_FreeRuntime(rt);
}
const trivial = 'function run(input) { return { text: input.text.toUpperCase() }; }';
const loop = 'function run() { let n = 0; for (let i = 0; i < 1000000; i++) n += i; return { n }; }';
once(trivial);
let best = Infinity;
for (let i = 0; i < runs; i++) {
  const t = performance.now();
  once(trivial);
  best = Math.min(best, performance.now() - t);
}
let loopBest = Infinity;
for (let i = 0; i < Math.max(1, Math.min(runs, 5)); i++) {
  const t = performance.now();
  once(loop);
  loopBest = Math.min(loopBest, performance.now() - t);
}
console.log(`Node 20 WebAssembly, cold start to a loaded engine: ${cold.toFixed(1)} ms`);
console.log(`Node 20 WebAssembly, one warm run of a trivial script: ${best.toFixed(3)} ms (best of ${runs})`);
console.log(`Node 20 WebAssembly, a 1,000,000-iteration loop: ${(loopBest / 1000).toFixed(3)} s`);
