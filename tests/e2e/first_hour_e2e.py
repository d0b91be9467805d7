#!/usr/bin/python3
"""End-to-end: what a new user meets in the first hour, by clicks and typing in the real window.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 first_hour_e2e.py PATH/TO/talvick SCREENSHOT_FOLDER

On a fresh start, in the window's default size (1280 × 800), with no web browser set up and no
Ollama on the PATH:
  - "+ New" makes a pipeline; "Run now" without a trigger is refused, and the header says why
    once (first-hour-run-now.png);
  - the palette's "fetch" lists "HTTP request" first; placed, and an "If / Filter" placed after it
    from its output port, the If checks a field the HTTP answer has, not a file's name;
  - while an HTTP request's address is typed and the header's note about it goes, the canvas
    does not move;
  - Ask opened beside the editor leaves the canvas at least 420 px wide (first-hour-ask.png);
  - "Download Ollama" says nothing opened and shows the download address (first-hour-download.png);
  - on This computer, the Other apps list has its Freeze order switch and holds its order while
    the pointer is over it (first-hour-other-apps.png).
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (X11, DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               WebDriverError, expect_equal, wait_until)

STAGE = """
const s = document.querySelector('.pipeline-body > .stage');
if (!s) return null;
const r = s.getBoundingClientRect();
return {top: Math.round(r.top), left: Math.round(r.left), width: Math.round(r.width)};
"""

TEXTS = """
return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.replace(/\\s+/g, ' ').trim());
"""


def path_without_ollama():
    kept = [d for d in os.environ.get("PATH", "/usr/bin:/bin").split(os.pathsep)
            if d and not os.path.exists(os.path.join(d, "ollama"))]
    return os.pathsep.join(kept)


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    os.makedirs(shots, exist_ok=True)
    os.environ["PATH"] = path_without_ollama()
    # Nothing listens at Ollama's address.
    os.environ["OLLAMA_HOST"] = "127.0.0.1:9"
    run = Run(binary)
    state = {}
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        driver = program.start(["--automation"])
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        editor = Editor(driver, X11(), program.pid)
        click = editor.click

        def shot(name):
            time.sleep(0.5)
            driver.screenshot(os.path.join(shots, f"{name}.png"))

        def texts(css):
            return driver.execute(TEXTS, css)

        def run_now_without_trigger():
            click('.pipelines-list button[title="New pipeline"]')
            search = driver.wait_for("the step picker's search", ".picker .picker-search")
            driver.send_keys(search, "\ue00c")  # Escape
            wait_until("the picker to close", lambda: not driver.exists(".picker"))
            click(".pipeline-header button", "Run now", exact=True)
            driver.wait_for("the header's note said again", ".pipeline-header .note.repeated")
            said = [t for t in texts(".pipeline-header p") if "trigger" in t.lower()]
            shot("first-hour-run-now")
            expect_equal("header lines about the missing trigger", len(said), 1)

        run.check("Run now without a trigger says why once", run_now_without_trigger)

        def fetch_then_if():
            click('.canvas-actions button[title="Add a node (N)"]')
            search = driver.wait_for("the picker's search", ".picker .picker-search")
            driver.click(search)
            driver.send_keys(search, "fetch")
            first = wait_until("the results", lambda: driver.execute(
                "const e = document.querySelector('.picker .picker-entry[data-type]');"
                "return e ? e.getAttribute('data-type') : null"))
            expect_equal("the first result for fetch", first, "web.http.request")
            state["stage"] = driver.execute(STAGE)
            click('.picker .picker-entry[data-type="web.http.request"]')
            # The step's output port: a click picks what comes next.
            click('.react-flow__node .react-flow__handle.source', what="the HTTP request's output port")
            search = driver.wait_for("the picker's search", ".picker .picker-search")
            driver.send_keys(search, "If")
            click('.picker .picker-entry[data-type="logic.if"]', what="If / Filter")
            if driver.exists('.picker[aria-label="Suggested next nodes"]'):
                click('.picker button', "Done, edit settings", exact=True)
            field = driver.wait_for("the If's field setting", "#pl-field-field")
            value = driver.execute("return arguments[0].value", field)
            expect_equal("the field the If checks after an HTTP request", value, "status")

        run.check("fetch finds HTTP request first, and an If after it checks the answer's field",
                  fetch_then_if)

        def canvas_holds_still():
            # A scheduled HTTP request: its empty address is the header's one note, and typing the
            # address takes the note away.
            click('.pipelines-list button[title="New pipeline"]')
            search = driver.wait_for("the picker's search", ".picker .picker-search")
            driver.send_keys(search, "Schedule")
            click('.picker .picker-entry[data-type="local.schedule.every"]')
            if driver.exists('.picker[aria-label="Suggested next nodes"]'):
                click('.picker button', "Done, edit settings", exact=True)
            click('.react-flow__node .react-flow__handle.source', what="the Schedule's output port")
            search = driver.wait_for("the picker's search", ".picker .picker-search")
            driver.send_keys(search, "HTTP request")
            click('.picker .picker-entry[data-type="web.http.request"]')
            if driver.exists('.picker[aria-label="Suggested next nodes"]'):
                click('.picker button', "Done, edit settings", exact=True)
            url = driver.wait_for("the address field", "#pl-field-url")
            driver.wait_for("the header's note", ".pipeline-header .note.warn", "Address is required")
            tops = [driver.execute(STAGE)["top"]]
            driver.click(url)
            for part in ("https://", "127.0.0.1", "/status"):
                driver.send_keys(url, part)
                time.sleep(0.8)
                tops.append(driver.execute(STAGE)["top"])
            wait_until("the note to go", lambda: not driver.exists(".pipeline-header .note.warn"))
            tops.append(driver.execute(STAGE)["top"])
            shot("first-hour-typing")
            expect_equal("the canvas top while the address is typed", set(tops), {tops[0]})

        run.check("the canvas holds still while the header's notes change", canvas_holds_still)

        def ask_leaves_room():
            width = driver.execute("return window.innerWidth")
            click(".topbar .topbar-button", "Ask", exact=True)
            driver.wait_for("the Ask panel", "aside.ask-panel")
            time.sleep(0.5)
            stage = driver.execute(STAGE)
            shot("first-hour-ask")
            print(f"window {width} px, canvas {stage['width']} px with Ask open", flush=True)
            if stage["width"] < 420:
                raise Failure(f"the canvas is {stage['width']} px wide beside Ask in a {width} px window")

        run.check("Ask beside the editor leaves the canvas room", ask_leaves_room)

        def download_without_browser():
            button = wait_until("Download Ollama", lambda: driver.find("aside.ask-panel button", "Download Ollama"),
                                timeout=30)
            driver.click(button)
            note = driver.wait_for("what happened", "aside.ask-panel .open-failed")
            text = " ".join(driver.execute("return arguments[0].textContent", note).split())
            shot("first-hour-download")
            if not text.startswith("Nothing opened: no web browser is set up on this computer"):
                raise Failure(f"the note reads {text!r}")
            copy = driver.execute("const b = arguments[0].querySelector('button.copy'); return b ? b.textContent : null", note)
            if not copy or not copy.startswith("https://"):
                raise Failure(f"no address to copy in {text!r}")

        run.check("Download Ollama without a browser says so and shows the address", download_without_browser)

        def other_apps_hold():
            click(".topbar .topbar-button", "Ask", exact=True)
            click(".topbar button", "This computer", exact=True)
            other = '[data-node="bucket:other"]'
            wait_until("the Other box", lambda: driver.find(other), timeout=60)
            driver.click_until("the Other apps panel", lambda: driver.click_on(other),
                               lambda: driver.text_of('aside[aria-label="Details"] h3') == "Other apps")
            table = driver.wait_for("the Other apps table", 'aside[aria-label="Details"] table.other-apps')
            heads = texts('aside[aria-label="Details"] table.other-apps thead th')
            if heads[:3] != ["App", "CPU", "Memory"]:
                raise Failure(f"columns {heads}")
            if not driver.exists('aside[aria-label="Details"] h4 input[type="checkbox"]'):
                raise Failure("no Freeze order beside Heaviest first")
            rect = driver.rect(table)
            driver.perform([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
                {"type": "pointerMove", "duration": 0, "x": int(rect["x"] + 40), "y": int(rect["y"] + 30)}]}])
            rows = texts('aside[aria-label="Details"] table.other-apps tbody td:first-child')
            time.sleep(6)
            shot("first-hour-other-apps")
            # Apps that ended or took a box of their own leave; the others keep their places.
            later = texts('aside[aria-label="Details"] table.other-apps tbody td:first-child')
            kept = [name for name in rows if name in later]
            expect_equal("the Other apps under the pointer after three samples", later, kept)

        run.check("the Other apps hold their order under the pointer", other_apps_hold)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
