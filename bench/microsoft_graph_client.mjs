// @microsoft/microsoft-graph-client's PageIterator over the delta pages our Graph fake serves,
// with the Prefer header the Outlook check sends: ms per walk of the same pages.
//   node microsoft_graph_client.mjs DELTA_LINK TOKEN RUNS EXPECTED
// It fails when a walk doesn't see the EXPECTED messages (the fake's pages as Graph's client reads them).
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../tests/npm/package.json"));
const { Client, PageIterator } = require("@microsoft/microsoft-graph-client");

const [link, token, runsText, expectedText] = process.argv.slice(2);
const runs = Number(runsText || "10");
const prefer = 'odata.maxpagesize=50, outlook.body-content-type="text"';
// The fake's host counts as a Graph host, so the client sends its token there.
const url = new URL(link);
const client = Client.init({ authProvider: (done) => done(null, token),
                             customHosts: new Set([url.host, url.hostname]) });

async function walk() {
  let count = 0;
  const first = await client.api(link).header("Prefer", prefer).get();
  const iterator = new PageIterator(client, first, () => { count += 1; return true; },
                                    { headers: { Prefer: prefer } });
  await iterator.iterate();
  return count;
}

let items = 0;
items = await walk();  // warm the connection
const started = process.hrtime.bigint();
for (let i = 0; i < runs; i += 1) items = await walk();
const ms = Number(process.hrtime.bigint() - started) / 1e6 / runs;
console.log(`microsoft-graph-client PageIterator: ${ms.toFixed(2)} ms per walk of ${items} messages`);
if (expectedText && items !== Number(expectedText)) {
  console.error(`microsoft-graph-client PageIterator saw ${items} messages, not ${expectedText}`);
  process.exit(1);
}
