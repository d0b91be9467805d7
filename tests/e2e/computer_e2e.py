#!/usr/bin/python3
"""This computer in the real `talvick` window, driven by clicks, with a spinner running.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 computer_e2e.py PATH/TO/talvick PATH/TO/talvick_monitor_peer \
        SCREENSHOT_FOLDER

A copy of the test program under a name of its own keeps one core busy. In the window:
- This computer → List shows it in "Top 15 by CPU" (screenshot computer-list);
- Tree shows its box (computer-graph); a click on it opens the detail panel, whose process table
  lists its process as "PID {pid}" (computer-detail); "Zoom out" and a drag on the empty canvas
  move the graph (computer-graph-moved), "Fit view" puts it back; the panel's Show "Disk"
  hides and shows its Disk column;
- once history has recorded it, the timeline draws CPU; dragging the slider back shows the past
  moment (" · 10 s average") with the spinner's box (computer-history); "Live" returns.
"""

import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Keyring, Failure, Run, WebDriverError,  # noqa: E402
                               wait_until)

TEXT = "return (document.querySelector(arguments[0]) || {}).textContent || null"


def main():
    binary, peer, shots = sys.argv[1], sys.argv[2], sys.argv[3]
    run = Run(binary)
    folder = tempfile.mkdtemp(prefix="talvick-computer-e2e-")
    name = "spinner-" + secrets.token_hex(3)
    spinner_file = os.path.join(folder, name)
    shutil.copy(peer, spinner_file)
    spinner = subprocess.Popen([spinner_file, "spin"], stdout=subprocess.PIPE, text=True)
    if spinner.stdout.readline().strip() != "ready":
        raise Failure("the spinner did not start")
    # An unlocked keychain, as a signed-in user has: a locked or missing one puts its prompt over
    # the window whenever the program asks it again.
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    state = {}
    try:
        driver = program.start(["--automation"])
        wait_until("the page's first load", lambda: driver.execute(
            "return document.readyState === 'complete' && !!window.__TALVICK__"))

        def click(css, text=None, exact=False):
            element = driver.wait_for(f"{css} {text or ''}".strip(), css, text, exact)
            try:
                driver.click(element)
            except WebDriverError as e:
                raise Failure(f"clicking {css} {text or ''}: {e}") from None

        def list_view():
            click('[role="tablist"][aria-label="View"] [role="tab"]', "This computer", exact=True)
            click('[aria-label="Processes layout"] [role="tab"]', "List", exact=True)
            row = f'.top-table:first-child tr[data-app="{name}"]'
            driver.wait_for("the spinner among the top apps", row)
            heading = driver.execute(
                "return document.querySelector(arguments[0]).closest('.top-table')"
                ".querySelector('h3').textContent", row)
            if heading != "Top 15 by CPU":
                raise Failure(f"the spinner's table is {heading!r}")
            wait_until("the list to be drawn", lambda: driver.execute(
                "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                "return r.height > 0 && r.top < window.innerHeight ? [r.top, r.height] : null", row))
            # The window's picture follows its page a moment later.
            time.sleep(3)
            driver.screenshot(os.path.join(shots, "computer-list.png"))

        run.check("List shows the spinner in Top 15 by CPU", list_view)

        def tree_and_panel():
            click('[aria-label="Processes layout"] [role="tab"]', "Tree", exact=True)
            box = f'[data-node="app:{name}"]'
            driver.wait_for("the spinner's box on the graph", box)
            time.sleep(3)
            driver.screenshot(os.path.join(shots, "computer-graph.png"))
            click(box)
            row = f'aside[aria-label="Details"] tr[title^="PID {spinner.pid}"]'
            driver.wait_for("the spinner's process in the panel", row)
            driver.wait_for("its process box", f'[data-node="app:{name}/pid:{spinner.pid}"]')
            time.sleep(3)
            driver.screenshot(os.path.join(shots, "computer-detail.png"))

        run.check("Tree: the spinner's box opens the panel with its process", tree_and_panel)

        def pan_and_zoom():
            transform = "return document.querySelector('.graph-inner').style.transform"
            fitted = driver.execute(transform)
            click('.graph-controls button[aria-label="Zoom out"]')
            zoomed = wait_until("the graph to zoom out", lambda: (
                lambda t: t if t != fitted else None)(driver.execute(transform)))
            canvas = driver.rect(driver.find(".graph-canvas"))
            # An empty spot near the canvas's bottom right corner, dragged up and to the left.
            x = canvas["x"] + canvas["width"] - 40
            y = canvas["y"] + canvas["height"] - 60
            driver.drag((x, y), (x - 120, y - 80), steps=10)
            wait_until("the graph to move with the drag", lambda: (
                lambda t: t if t != zoomed else None)(driver.execute(transform)))
            driver.wait_for("the spinner's box still shown", f'[data-node="app:{name}"]')
            time.sleep(3)
            driver.screenshot(os.path.join(shots, "computer-graph-moved.png"))
            click('.graph-controls button[aria-label="Fit view"]')
            wait_until("the graph fitted again", lambda: driver.execute(transform) == fitted)

        run.check("the graph pans by a drag, zooms out and fits again", pan_and_zoom)

        def show_filters():
            columns = ("return [...document.querySelectorAll('aside[aria-label=\"Details\"] th')]"
                       ".map(t => t.textContent)")
            if "Disk" not in driver.execute(columns):
                raise Failure(f"the process table has no Disk column: {driver.execute(columns)}")
            click('[aria-label="Show in panel"] label', "Disk")
            wait_until("the Disk column to go", lambda: "Disk" not in driver.execute(columns))
            click('[aria-label="Show in panel"] label', "Disk")
            wait_until("the Disk column back", lambda: "Disk" in driver.execute(columns))

        run.check("Show in panel hides and shows the Disk column", show_filters)

        def history():
            click('[aria-label="Timeline range"] [role="tab"]', "15 min", exact=True)
            # Some ten recorded moments (10 s each) before the slider goes back, so that the
            # moment it lands on lies within what was recorded even when a busy page takes the
            # drag further than its 30 s.
            wait_until("the timeline to draw CPU", lambda: driver.execute(
                "const d = document.querySelector('.cpu-area')?.getAttribute('d') || '';"
                "return (d.match(/L/g) || []).length >= 10 ? d : null"), timeout=240)
            slider = driver.find('input[type="range"][aria-label="Time"]')
            r = driver.rect(slider)
            # The right end is now; 30 s back of 15 minutes is a thirtieth of the width.
            y = r["y"] + r["height"] / 2
            end_x = r["x"] + r["width"] - 4
            back_x = end_x - r["width"] * 30 / 900
            driver.drag((end_x, y), (back_x, y), steps=12)
            try:
                badge = wait_until("the past moment's badge", lambda: driver.execute(
                    "const t = document.querySelector('.past-badge')?.textContent || '';"
                    "return t.includes(' · 10 s average') ? t : null"))
            except Failure:
                driver.screenshot(os.path.join(shots, "computer-history-failed.png"))
                said = driver.execute("return document.querySelector('.past-badge')?.textContent ?? null")
                value = driver.execute("return document.querySelector('input[aria-label=\"Time\"]')?.value ?? null")
                raise Failure(f"the past moment's badge says {said!r} (the slider at {value!r})") from None
            state["badge"] = badge
            driver.wait_for("the spinner in the past graph", f'[data-node="app:{name}"]')
            live = driver.find(".live-text")
            if not live or driver.execute(TEXT, ".live-text") != "history":
                raise Failure("the live indicator doesn't say history")
            time.sleep(2)
            driver.screenshot(os.path.join(shots, "computer-history.png"))
            click(".live-button")
            wait_until("back to live", lambda: driver.execute(
                "return !document.querySelector('.past-badge') &&"
                " document.querySelector('.live-button').disabled"))
            if driver.execute(TEXT, ".live-text") != "live":
                raise Failure("the live indicator doesn't say live again")

        run.check("the timeline draws CPU, the slider shows a past moment, Live returns", history)
    finally:
        program.stop()
        spinner.kill()
        spinner.wait()
        shutil.rmtree(folder, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
