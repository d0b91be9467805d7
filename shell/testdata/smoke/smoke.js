// The page side of the GTK smoke test: it drives the bridge and reports what it saw.
const t = window.__TALVICK__;

async function failure(promise) {
  try {
    await promise;
    return null;
  } catch (e) {
    return e;
  }
}

async function mainChecks() {
  const r = {};
  r.label = t.label;
  r.secure = window.isSecureContext;
  r.inlineStored = window.__inlineRan === true;
  const s = document.createElement('script');
  s.textContent = 'window.__dynamicRan = true;';
  document.head.appendChild(s);
  r.dynamicBlocked = window.__dynamicRan !== true;
  try {
    (0, eval)('window.__evalRan = true');
  } catch (e) {
    // refused by the policy
  }
  r.evalBlocked = window.__evalRan !== true;
  r.style = getComputedStyle(document.documentElement).getPropertyValue('--smoke-ok').trim();
  r.frozen = Object.isFrozen(t);
  r.echo = await t.invoke('smoke_echo', { text: 'hé “quoted” \u2028', n: 5, nested: { a: [1, 2] } });
  r.raw = await t.invoke('smoke_raw', new Uint8Array([0, 1, 2, 255]));
  r.later = await t.invoke('smoke_later', {});
  r.failed = await failure(t.invoke('smoke_fail', {}));
  r.refused = await failure(t.invoke('not_granted', {}));
  r.notFound = await failure(t.invoke('smoke_unhandled', {}));

  const seen = [];
  const unlisten = await t.listen('smoke_event', (e) => seen.push(e.payload));
  let onceCount = 0;
  await t.once('smoke_once', () => {
    onceCount += 1;
  });
  const after = new Promise((resolve) => {
    t.listen('smoke_after', (e) => resolve(e.payload));
  });
  await t.invoke('smoke_emit', {});
  await after;
  r.events = seen;
  r.onceCount = onceCount;
  unlisten();

  // Large events: the program keeps nothing of them once they are delivered.
  let heavyCount = 0;
  const unheavy = await t.listen('smoke_heavy', () => {
    heavyCount += 1;
  });
  const heavyEnd = new Promise((resolve) => {
    t.listen('smoke_heavy_end', () => resolve());
  });
  await t.invoke('smoke_heavy', {});
  await heavyEnd;
  unheavy();
  await t.invoke('smoke_heavy_check', { count: heavyCount });

  const pong = new Promise((resolve) => {
    t.listen('smoke_pong', (e) => resolve(e.payload));
  });
  r.opened = await t.invoke('smoke_open_feed', {});
  r.pong = await pong;
  await t.invoke('smoke_report', r);
}

async function feedChecks() {
  const r = { label: t.label };
  r.refused = await failure(t.invoke('smoke_echo', {}));
  await t.listen('smoke_ping', (e) => {
    t.emitTo('main', 'smoke_pong', { from: t.label, ping: e.payload });
  });
  await t.invoke('smoke_feed_ready', r);
}

async function start() {
  if (!t) return;
  // The style sheet may still be loading when the module runs.
  if (document.readyState !== 'complete') {
    await new Promise((resolve) => window.addEventListener('load', resolve, { once: true }));
  }
  if (t.label === 'main') await mainChecks();
  else if (t.label.startsWith('feed-')) await feedChecks();
}

start().catch((e) => {
  if (t) t.invoke('smoke_report', { crashed: String((e && e.message) || e) });
});
