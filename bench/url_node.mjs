// Node's URL on the corpus bench/url_bench writes: addresses parsed per second, best of a few
// passes after a warm-up pass, printed as one line beside the C++ parser's figure.
//   node bench/url_node.mjs <corpus.json> [passes]
import { readFileSync } from 'node:fs';

const [corpusPath, passesText] = process.argv.slice(2);
const cases = JSON.parse(readFileSync(corpusPath, 'utf8')).cases;
const passes = Math.max(1, Number(passesText ?? 5));

function pass() {
  let read = 0;
  for (const { input, base } of cases) {
    try {
      const url = base === undefined ? new URL(input) : new URL(input, base);
      if (url.href.length > 0) read += 1;
    } catch {
      // refused, as the C++ side refuses it
    }
  }
  return read;
}

pass();
let best = Infinity;
let read = 0;
for (let i = 0; i < passes; i += 1) {
  const start = process.hrtime.bigint();
  read = pass();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  best = Math.min(best, seconds);
}
console.log(
  `Node ${process.version} URL: ${Math.round(cases.length / best)} addresses/s ` +
    `(${cases.length} addresses, ${read} read, best of ${passes} passes)`,
);
