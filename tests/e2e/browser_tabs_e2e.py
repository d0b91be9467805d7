#!/usr/bin/python3
"""Browser tabs in the real `talvick` window, by clicks, with a real headless Chromium.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 browser_tabs_e2e.py PATH/TO/talvick SCREENSHOT_FOLDER

Chromium runs with the program's extension loaded unpacked, its user-data folder in the run's
Chromium settings folder and three pages of a loopback server open. In the window:
- This computer → Tree shows Chromium's box; a click opens its panel, whose Tabs section offers
  "Connect Chrome" (browser-tabs-setup); a click registers the native-messaging host;
- the extension connects by itself: the section says "✓ Connected", the three tabs' titles
  and site are listed (browser-tabs-connected);
- the graph shows a Tabs group beside Chromium's box; a click opens its panel, which lists the
  three tabs (browser-tabs-graph-group); a click on the box of "Tab two" opens that tab's panel
  with its site and state (browser-tabs-graph-tab).
"""

import os
import shutil
import subprocess
import sys
import socket
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Failure, Keyring, Run, WebDriverError,  # noqa: E402
                               wait_until)

TITLES = ["Tab one", "Tab two", "Tab three"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def main():
    binary, shots = sys.argv[1], sys.argv[2]
    if not shutil.which("chromium"):
        print("SKIPPED: Debian's chromium is not installed")
        return 77
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    extension = os.path.join(os.path.dirname(os.path.realpath(binary)), "browser-extension", "chrome")
    # The pages come from a server process of their own, so that nothing this script waits for
    # holds them up.
    site = tempfile.mkdtemp(prefix="talvick-tabs-site-")
    for name in ("one", "two", "three"):
        with open(os.path.join(site, name + ".html"), "w", encoding="utf-8") as f:
            f.write(f"<!doctype html><title>Tab {name}</title><p>{name}")
    port = free_port()
    server = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                               "--directory", site, str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    origin = f"http://127.0.0.1:{port}"
    wait_until("the pages' server", lambda: port_open(port))
    # The browser's settings folder where Chromium on Linux keeps it: registering finds it there.
    profile = os.path.join(os.environ["XDG_CONFIG_HOME"], "chromium")
    os.makedirs(profile, exist_ok=True)
    args = ["chromium", "--headless=new", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-quic", "--remote-debugging-port=0", f"--user-data-dir={profile}",
            # Chromium's cookie key would come from the run's keychain, which waits for a prompt.
            "--password-store=basic",
            "--disable-features=DisableLoadExtensionCommandLineSwitch",
            f"--load-extension={extension}", f"{origin}/one.html"]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    # Headless: no display; it loads no page while it sees the run's X server.
    browser_env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "GDK_BACKEND")}
    browser = subprocess.Popen(args, env=browser_env, stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(shots, "browser-tabs-chromium.log"), "w"))
    # An unlocked keychain, as a signed-in user has: a locked one puts its prompt over the window.
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        wait_until("Chromium's DevTools port", lambda: os.path.exists(port_file)
                   and open(port_file, encoding="utf-8").readline().strip() or None)
        devtools = int(open(port_file, encoding="utf-8").readline())
        for page in ("two", "three"):
            # Headless Chromium opens one address at its start; the others as new tabs.
            urllib.request.urlopen(urllib.request.Request(
                f"http://127.0.0.1:{devtools}/json/new?{origin}/{page}.html", method="PUT"), timeout=10).read()

        driver = program.start(["--automation"])
        wait_until("the page's first load", lambda: driver.execute(
            "return document.readyState === 'complete' && !!window.__TALVICK__"))

        def click(css, text=None, exact=False):
            element = driver.wait_for(f"{css} {text or ''}".strip(), css, text, exact)
            try:
                driver.click(element)
            except WebDriverError as e:
                raise Failure(f"clicking {css} {text or ''}: {e}") from None

        section = 'aside[aria-label="Details"] section[aria-label="Tabs"]'
        panel = 'aside[aria-label="Details"]'
        found = {}

        def setup():
            click('[role="tablist"][aria-label="View"] [role="tab"]', "This computer", exact=True)
            click('[aria-label="Processes layout"] [role="tab"]', "Tree", exact=True)
            box = wait_until("Chromium's box on the graph", lambda: driver.execute(
                "const b = [...document.querySelectorAll('[data-node^=\"app:\"]')]"
                ".find(e => /^app:[^/]*chromium[^/]*$/i.test(e.dataset.node));"
                "return b ? b.dataset.node : null"), timeout=60)
            found["box"] = box
            click(f'[data-node="{box}"]')
            try:
                driver.wait_for("the Tabs section's set-up", f"{section} button", "Connect Chrome", exact=True)
            except Failure:
                driver.screenshot(os.path.join(shots, "browser-tabs-failed.png"))
                raise Failure(f"{box}'s panel reads " + repr(driver.execute(
                    "return (document.querySelector('aside[aria-label=\"Details\"]') || {}).textContent")))
            time.sleep(2)
            driver.screenshot(os.path.join(shots, "browser-tabs-setup.png"))
            click(f"{section} button", "Connect Chrome", exact=True)
            manifest = os.path.join(profile, "NativeMessagingHosts", "app.talvick.tabs.json")
            wait_until("the host's manifest", lambda: os.path.exists(manifest))

        run.check("Chromium's panel offers to connect it, and a click registers the host", setup)

        def connected():
            driver.wait_for("the connected line", section, "✓ Connected", timeout=60)
            read = "return (document.querySelector(arguments[0]) || {}).textContent || ''"
            try:
                # The count comes from the status, which the section polls every 5 s.
                listed = wait_until("the three tabs listed", lambda: (lambda t: t if all(
                    x in t for x in TITLES + ["Chromium · 3 tabs"]) else None)(
                        driver.execute(read, section)), timeout=30)
            except Failure:
                driver.screenshot(os.path.join(shots, "browser-tabs-failed.png"))
                snap = urllib.request.urlopen(f"http://127.0.0.1:{devtools}/json/list", timeout=10).read()[:1500]
                raise Failure(f"the Tabs section reads {driver.execute(read, section)!r} {snap}")
            if "127.0.0.1 · " not in listed:
                raise Failure(f"the Tabs section reads {listed!r}")
            driver.execute("document.querySelector(arguments[0]).scrollIntoView()", section)
            time.sleep(2)
            driver.screenshot(os.path.join(shots, "browser-tabs-connected.png"))

        run.check("the extension connects and the panel lists the tabs", connected)

        read_panel = "return (document.querySelector(arguments[0]) || {}).textContent || ''"

        def graph_tabs():
            box = found["box"]
            # The selected browser is open on the graph: its Tabs group stands beside it.
            group = f'[data-node="{box}/tabs:all"]'
            driver.wait_for("the Tabs group on the graph", group, "Tabs", timeout=30)
            click(group)
            driver.wait_for("the Tabs group's panel", f"{panel} h3", "Tabs ×3", exact=True)
            rows = wait_until("the group's table of tabs", lambda: (lambda t: t if len(t) == 3 else None)(
                driver.execute("return [...document.querySelectorAll(arguments[0])].map(r => r.cells[0].textContent)",
                               f"{panel} .tabs-table tbody tr")))
            text = driver.execute(read_panel, panel)
            if sorted(rows) != sorted(TITLES) or "run these tabs. Chrome's shared parts" not in text:
                raise Failure(f"the Tabs group's panel reads {text!r}")
            time.sleep(1)
            driver.screenshot(os.path.join(shots, "browser-tabs-graph-group.png"))

            # The group is open now: one box per tab.
            tab = f'[data-node^="{box}/tabs:all/tab:"]'
            driver.wait_for("the box of Tab two", tab, "Tab two")
            click(tab, "Tab two")
            driver.wait_for("the tab's panel", f"{panel} h3", "Tab two", exact=True)
            facts = driver.execute(
                "return [...document.querySelectorAll(arguments[0])].map(d => d.textContent)",
                f"{panel} .tab-summary dt, {panel} .tab-summary dd")
            if facts[:4] != ["Site", "127.0.0.1", "State", facts[3]] or not facts[3]:
                raise Failure(f"the tab's panel reads {driver.execute(read_panel, panel)!r}")
            # The tab's box is selected (and so, as its parent, the group's).
            selected = driver.execute("return [...document.querySelectorAll(arguments[0])]"
                                      ".filter(b => b.classList.contains('selected')).map(b => b.textContent)",
                                      tab)
            if len(selected) != 1 or "Tab two" not in selected[0]:
                raise Failure(f"the selected tab boxes read {selected!r}")
            time.sleep(1)
            driver.screenshot(os.path.join(shots, "browser-tabs-graph-tab.png"))

        run.check("the graph shows the Tabs group and a tab box, each opening its panel", graph_tabs)
    except Failure as e:
        run.setup_failed(e)
    finally:
        program.stop()
        browser.terminate()
        try:
            browser.wait(10)
        except subprocess.TimeoutExpired:
            browser.kill()
        server.terminate()
        server.wait(10)
        shutil.rmtree(site, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
