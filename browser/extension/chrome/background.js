// Talvick's browser extension: reports this browser's tabs to Talvick on this computer through
// the native-messaging host "app.talvick.tabs". It sends the whole list again whenever a tab
// changes (debounced) and whenever Talvick asks with {"type":"refresh"}.
"use strict";

const HOST = "app.talvick.tabs";
// Changes closer together than this are sent as one report.
const DEBOUNCE_MS = 50;
// After the host has gone (Talvick's program ended or was replaced), try again this often.
const RECONNECT_MS = 5000;

let port = null;
let pending = null;
let reconnect = null;

// The site a tab shows: the address's host name, or its scheme for pages without one.
function siteOf(url) {
  if (!url) return "";
  try {
    const u = new URL(url);
    return u.hostname || u.protocol.replace(/:$/, "");
  } catch (e) {
    return "";
  }
}

function browserName() {
  const brands = (navigator.userAgentData && navigator.userAgentData.brands) || [];
  const named = brands.map((b) => b.brand).filter((b) => !/not.?a.?brand/i.test(b));
  return named.find((b) => b !== "Chromium") || named[0] || "Chrome";
}

// The browser's own ids of the processes that serve the tab, where the browser gives them (the
// processes API is not in every channel).
async function processIdsOf(tabId) {
  if (!chrome.processes || !chrome.processes.getProcessIdForTab) return [];
  try {
    const id = await chrome.processes.getProcessIdForTab(tabId);
    return Number.isInteger(id) && id > 0 ? [id] : [];
  } catch (e) {
    return [];
  }
}

async function report() {
  pending = null;
  if (!port) return;
  const tabs = await chrome.tabs.query({});
  const out = [];
  for (const t of tabs) {
    if (t.id === undefined || t.id === chrome.tabs.TAB_ID_NONE) continue;
    out.push({
      id: t.id,
      windowId: t.windowId,
      title: t.title || "",
      site: siteOf(t.url || t.pendingUrl),
      active: !!t.active,
      audible: !!t.audible,
      muted: !!(t.mutedInfo && t.mutedInfo.muted),
      discarded: !!t.discarded,
      frozen: !!t.frozen,
      pinned: !!t.pinned,
      loading: t.status === "loading",
      processIds: await processIdsOf(t.id),
    });
  }
  if (port) port.postMessage({ type: "tabs", browser: browserName(), tabs: out });
}

function schedule() {
  if (pending === null) pending = setTimeout(report, DEBOUNCE_MS);
}

function connect() {
  reconnect = null;
  try {
    port = chrome.runtime.connectNative(HOST);
  } catch (e) {
    port = null;
    reconnect = setTimeout(connect, RECONNECT_MS);
    return;
  }
  port.onMessage.addListener((message) => {
    if (message && message.type === "refresh") schedule();
    // "status" tells whether Talvick itself is reachable; the host keeps trying on its own.
  });
  port.onDisconnect.addListener(() => {
    void chrome.runtime.lastError;
    port = null;
    if (reconnect === null) reconnect = setTimeout(connect, RECONNECT_MS);
  });
}

chrome.tabs.onCreated.addListener(schedule);
chrome.tabs.onRemoved.addListener(schedule);
chrome.tabs.onActivated.addListener(schedule);
chrome.tabs.onReplaced.addListener(schedule);
chrome.tabs.onAttached.addListener(schedule);
chrome.tabs.onDetached.addListener(schedule);
chrome.tabs.onUpdated.addListener((tabId, change) => {
  if ("title" in change || "url" in change || "status" in change || "audible" in change ||
      "mutedInfo" in change || "discarded" in change || "frozen" in change || "pinned" in change)
    schedule();
});
chrome.runtime.onStartup.addListener(() => {});
connect();
