#!/usr/bin/python3
"""This computer in the real `talvick` window, driven by clicks, with a spinner running.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 computer_e2e.py PATH/TO/talvick PATH/TO/talvick_monitor_peer \
        SCREENSHOT_FOLDER

A copy of the test program under a name of its own keeps one core busy. In the window:
- This computer → List shows it in "Top 15 by CPU" (screenshot computer-list); a right-click on
  its row opens its pipeline menu, and "When {name} quits" makes that pipeline and shows it in the
  Pipelines view;
- Tree shows its box (computer-graph); a click on it opens the detail panel, whose process table
  lists its process as "PID {pid}" (computer-detail); "Zoom out" and a drag on the empty canvas
  move the graph (computer-graph-moved), "Fit view" puts it back; the spinner's box dragged to
  another place stays there, locked (computer-graph); the panel's Show "Disk" hides and shows
  its Disk column; its "Look up server names" switch turns on and off;
- once history has recorded it, the timeline draws CPU; dragging the slider back shows the past
  moment (" · 10 s average") at the slider's time, with the spinner's box (computer-history);
  "Live" returns;
- after the program is started again, the spinner's box is where it was dragged.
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
                               alive, answer, expect_equal, invoke, wait_until)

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

        def pipeline_menu():
            row = f'.top-table:first-child tr[data-app="{name}"] .app-name'
            r = driver.rect(driver.wait_for("the spinner's row", row))
            x, y = int(r["x"] + 10), int(r["y"] + r["height"] / 2)
            driver.perform([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                             "actions": [{"type": "pointerMove", "duration": 0, "origin": "viewport",
                                          "x": x, "y": y},
                                         {"type": "pointerDown", "button": 2},
                                         {"type": "pointerUp", "button": 2}]}])
            driver.release_actions()
            menu = f'.pipeline-menu[aria-label="{name}: pipelines"]'
            driver.wait_for("the spinner's pipeline menu", menu)
            labels = wait_until("the menu's choices", lambda: driver.execute(
                "const m = document.querySelector(arguments[0]);"
                "return m && m.style.visibility !== 'hidden' ?"
                " [...m.querySelectorAll('button')].map(b => b.textContent) : null", menu))
            expect_equal("the menu's choices", labels,
                         [f"When {name} is busy", f"When {name} quits", f"When {name} opens",
                          f"When {name} talks to somewhere new"])
            time.sleep(1)
            driver.screenshot(os.path.join(shots, "computer-pipeline-menu.png"))
            click(f"{menu} button", f"When {name} quits", exact=True)
            wait_until("the Pipelines view", lambda: driver.execute(
                "return [...document.querySelectorAll('[aria-label=\"View\"] [role=tab]')]"
                ".find(t => t.getAttribute('aria-selected') === 'true')?.textContent === 'Pipelines'"
                " || null"))
            made = [w for w in answer(invoke(driver, "pipelines_list"), "pipelines_list")
                    if w.get("name") == f"When {name} quits"]
            if len(made) != 1:
                raise Failure(f"the pipeline made from the menu: {made}")
            driver.wait_for("the new pipeline in the list", ".pipelines-list", f"When {name} quits")

        run.check("a right-click on the spinner's row makes a pipeline from its menu", pipeline_menu)

        def tree_and_panel():
            click('[role="tablist"][aria-label="View"] [role="tab"]', "This computer", exact=True)
            click('[aria-label="Processes layout"] [role="tab"]', "Tree", exact=True)
            # The box itself, which the next steps expand and drag.
            driver.open_app_details(name, from_other=False)
            row = f'aside[aria-label="Details"] tr[title^="PID {spinner.pid}"]'
            driver.wait_for("the spinner's process in the panel", row)
            driver.wait_for("its process box", f'[data-node="app:{name}/pid:{spinner.pid}"]')
            time.sleep(3)
            driver.screenshot(os.path.join(shots, "computer-detail.png"))

        run.check("Tree: the spinner's box opens the panel with its process", tree_and_panel)

        def pan_and_zoom():
            transform = "return document.querySelector('.graph-inner').style.transform"
            # The fitted view, as "Fit view" makes it (fitted, then moved clear of the controls).
            click('.graph-controls button[aria-label="Fit view"]')
            seen = []

            def steady():
                seen.append(driver.execute(transform))
                return seen[-1] if len(seen) >= 5 and len(set(seen[-5:])) == 1 else None

            fitted = wait_until("the fitted view to settle", steady, every=0.4)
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
            try:
                wait_until("the graph fitted again", lambda: driver.execute(transform) == fitted)
            except Failure:
                raise Failure(f"fitted again at {driver.execute(transform)}, first at {fitted}") from None

        run.check("the graph pans by a drag, zooms out and fits again", pan_and_zoom)

        box_at = ("const b = document.querySelector(arguments[0]);"
                  "return b ? [parseFloat(b.style.left), parseFloat(b.style.top)] : null")

        def drag_box():
            box = f'[data-node="app:{name}"]'
            before = driver.execute(box_at, box)
            r = driver.rect(driver.find(f"{box} .box-stats"))
            x, y = r["x"] + r["width"] / 2, r["y"] + r["height"] / 2
            canvas = driver.rect(driver.find(".graph-canvas"))
            # Towards the middle of the canvas, so that the box stays in sight.
            dy = 150 if y < canvas["y"] + canvas["height"] / 2 else -150
            driver.drag((x, y), (x + 60, y + dy), steps=12)
            after = wait_until("the box to move with the drag", lambda: (
                lambda p: p if p and abs(p[1] - before[1]) > 20 else None)(driver.execute(box_at, box)))
            if abs(after[0] - before[0]) < 10:
                raise Failure(f"the box moved from {before} to {after} only")
            state["box"] = after
            driver.wait_for("its lock mark", f'{box} [aria-label="Locked"]')
            # The drag's end selected nothing new: the spinner's panel is still open.
            driver.wait_for("the spinner's panel", f'aside[aria-label="Details"] tr[title^="PID {spinner.pid}"]')
            time.sleep(3)
            driver.screenshot(os.path.join(shots, "computer-graph.png"))

        run.check("the spinner's box dragged to another place stays there, locked", drag_box)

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

        def reverse_dns_switch():
            switch = 'aside[aria-label="Details"] .reverse-dns input[type="checkbox"]'
            driver.wait_for("the server-name switch", switch)
            if driver.execute("return document.querySelector(arguments[0]).checked", switch):
                raise Failure("server names are looked up before the switch is turned on")
            click('aside[aria-label="Details"] .reverse-dns label', "Look up server names")
            # The next sample carries the switch as the back end applied it.
            wait_until("the switch to show on", lambda: driver.execute(
                "const b = document.querySelector(arguments[0]); return b && b.checked && !b.disabled || null",
                switch))
            click('aside[aria-label="Details"] .reverse-dns label', "Look up server names")
            wait_until("the switch to show off", lambda: driver.execute(
                "const b = document.querySelector(arguments[0]); return b && !b.checked && !b.disabled || null",
                switch))

        run.check("the panel's server-name switch turns on and off", reverse_dns_switch)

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
            # The badge names the moment the slider is at, as the slider itself says it.
            at = driver.execute(
                "return document.querySelector('input[aria-label=\"Time\"]').getAttribute('aria-valuetext')")
            if not badge.startswith(at + " · "):
                driver.screenshot(os.path.join(shots, "computer-history-failed.png"))
                raise Failure(f"the badge says {badge!r} while the slider is at {at!r}")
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

        def after_restart():
            nonlocal driver
            if "box" not in state:
                raise Failure("no box was dragged")
            # The page keeps its storage on disk a moment after it changes.
            time.sleep(2)
            program.stop()
            wait_until("the program to end", lambda: not alive(program.pid) or None)
            driver = program.start(["--automation"])
            wait_until("the page's load", lambda: driver.execute(
                "return document.readyState === 'complete' && !!window.__TALVICK__"))
            click('[role="tablist"][aria-label="View"] [role="tab"]', "This computer", exact=True)
            box = f'[data-node="app:{name}"]'
            driver.wait_for("the spinner's box after the restart", box)
            at = driver.execute(box_at, box)
            if abs(at[0] - state["box"][0]) > 0.5 or abs(at[1] - state["box"][1]) > 0.5:
                raise Failure(f"the box is at {at}, dragged to {state['box']}")
            driver.wait_for("its lock mark", f'{box} [aria-label="Locked"]')
            time.sleep(2)
            driver.screenshot(os.path.join(shots, "computer-graph-restarted.png"))

        run.check("after a restart the spinner's box is where it was dragged", after_restart)
    finally:
        program.stop()
        spinner.kill()
        spinner.wait()
        shutil.rmtree(folder, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
