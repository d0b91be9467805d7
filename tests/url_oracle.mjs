// Node's URL and URLSearchParams as the oracle of the URL differential test.
//   node tests/url_oracle.mjs <corpus.json> <answers.json>
// The corpus is {"cases": [{"input", "base"?}...], "forms": [[[name, value]...]...]}; the answers
// are {"node": version, "cases": [{"ok": false} | {"ok": true, href, protocol, username,
// password, hostname, port, pathname, search, hash, params}...], "forms": [text...]} in order.
import { readFileSync, writeFileSync } from 'node:fs';

const [corpusPath, answersPath] = process.argv.slice(2);
const corpus = JSON.parse(readFileSync(corpusPath, 'utf8'));

const cases = corpus.cases.map(({ input, base }) => {
  let url;
  try {
    url = base === undefined ? new URL(input) : new URL(input, base);
  } catch {
    return { ok: false };
  }
  return {
    ok: true,
    href: url.href,
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
    search: url.search,
    hash: url.hash,
    params: [...url.searchParams],
  };
});

const forms = (corpus.forms ?? []).map((pairs) => new URLSearchParams(pairs).toString());

writeFileSync(answersPath, JSON.stringify({ node: process.version, cases, forms }));
