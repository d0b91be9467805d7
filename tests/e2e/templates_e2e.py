#!/usr/bin/python3
"""End-to-end run of the template gallery in the real `talvick` window, driven as a user drives it.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 templates_e2e.py PATH/TO/talvick SCREENSHOT_FOLDER

  - with no pipeline, the first page offers the starter templates (first-run.png); clicking
    "High CPU for 5 minutes → notify me" opens its set-up sheet (template-draft.png), and
    "Add pipeline" adds it switched off, open in the header;
  - "+ New" opens an empty pipeline with the step picker; its "Templates" folder lists the gallery
    under its headings (template-folder.png); "PDFs in Downloads → a folder → notify me" fills
    that empty pipeline with its three steps;
  - the list's "From a template" shows the gallery, and "Memory running low → notify me" adds a
    third pipeline;
  - at 800×600, "Run now" and "Console" show the run's lines with the first one whole under a
    one-line console head (console-800x600.png).
Commands are called only to check what the clicks did.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Keyring, Editor, Failure, Run, WebDriverError,  # noqa: E402
                               X11, expect_equal, wait_until)

CPU = "High CPU for 5 minutes → notify me"
PDFS = "PDFs in Downloads → a folder → notify me"
MEMORY = "Memory running low → notify me"


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        driver = program.start(["--automation"])
        wait_until("the main window", lambda: driver.find(".topbar .topbar-button"))
        editor = Editor(driver, X11(), program.pid)

        def open_name():
            return driver.execute(
                "const n = document.querySelector('.pipeline-header .pipeline-name');"
                "return n && n.value")

        def add_from_sheet(name):
            sheet = driver.wait_for("the template's set-up sheet", ".draft-sheet")
            expect_equal("the sheet's heading", driver.execute(
                "return arguments[0].querySelector('h2').textContent", sheet), name)
            return sheet

        def finish(before, name):
            editor.click(".draft-sheet button", "Add pipeline", exact=True)
            wait_until("the sheet to close", lambda: not driver.exists(".draft-sheet"))
            added = wait_until(f"“{name}” in the back end", lambda: [
                w for w in editor.pipelines() if w["name"] == name and w["id"] not in before])
            wait_until(f"“{name}” open", lambda: open_name() == name)
            return added[0]

        def starter():
            driver.wait_for("the first page", ".first-run")
            driver.wait_for("the starters", ".first-run .starter .entry-name", CPU, exact=True)
            names = driver.execute(
                "return [...document.querySelectorAll('.first-run .starter .entry-name')]"
                ".map((e) => e.textContent)")
            expect_equal("the starters", names, [CPU, MEMORY, PDFS])
            driver.screenshot(os.path.join(shots, "first-run.png"))
            editor.click(".first-run .starter", CPU, what="the High CPU starter")
            add_from_sheet(CPU)
            driver.screenshot(os.path.join(shots, "template-draft.png"))
            w = finish(set(), CPU)
            expect_equal("switched off", w["enabled"], False)
            expect_equal("its steps", [n["typeId"] for n in w["nodes"]],
                         ["local.cpu.high", "local.notify.desktop"])
            expect_equal("its settings", (w["nodes"][0]["config"]["percent"],
                                          w["nodes"][0]["config"]["minutes"]), (80, 5))
            expect_equal("its pipe", len(w["edges"]), 1)

        run.check("a starter on the first page becomes a pipeline", starter)

        def picker_folder():
            before = {w["id"] for w in editor.pipelines()}
            editor.click(".pipelines-list .list-head button", "+ New", exact=True)
            blank = wait_until("the new pipeline", lambda: [
                w for w in editor.pipelines() if w["id"] not in before])[0]
            editor.click('.picker .picker-folder[data-category="@templates"]',
                         what="the picker's Templates folder")
            driver.wait_for("the gallery's headings", ".picker .template-groups h4",
                            "This computer", exact=True)
            driver.screenshot(os.path.join(shots, "template-folder.png"))
            editor.click('.picker [data-template="downloads-pdfs-to-folder"]', what="the PDFs template")
            add_from_sheet(PDFS)
            editor.click(".draft-sheet button", "Add pipeline", exact=True)
            wait_until("the sheet to close", lambda: not driver.exists(".draft-sheet"))
            # The empty pipeline was filled, not a new one added.
            filled = wait_until("the blank pipeline filled", lambda: (
                lambda w: w if w and len(w["nodes"]) == 3 else None)(editor.listed(blank["id"])))
            expect_equal("pipelines", len(editor.pipelines()), 2)
            expect_equal("its steps", [n["typeId"] for n in filled["nodes"]],
                         ["local.folder.watch", "local.file.move", "local.notify.desktop"])
            expect_equal("the watched folder", filled["nodes"][0]["config"]["folder"], "~/Downloads")
            wait_until("three steps on the canvas",
                       lambda: driver.execute("return document.querySelectorAll('.react-flow .step').length") == 3)
            # This home has no Downloads folder: the head says so and offers to make it.
            downloads = os.path.join(os.environ["HOME"], "Downloads")
            if os.path.exists(downloads):
                raise Failure("the test home already has a Downloads folder")
            driver.wait_for("the missing folder's note", ".pipeline-header .note.warn",
                            "~/Downloads isn't a folder on this computer")
            driver.screenshot(os.path.join(shots, "template-folder-missing.png"))
            editor.click(".pipeline-header .make-folders button", "Create ~/Downloads", exact=True)
            wait_until("the folder made", lambda: os.path.isdir(downloads))
            wait_until("the note gone", lambda: not driver.exists(".pipeline-header .make-folders"))
            driver.screenshot(os.path.join(shots, "template-folder-made.png"))
            still = driver.execute(
                "return [...document.querySelectorAll('.pipeline-header .note.warn')].map((e) => e.textContent)")
            if any("isn't a folder" in line for line in still):
                raise Failure(f"the head still says the folder is missing: {still!r}")

        run.check("the picker's Templates folder fills the empty pipeline", picker_folder)

        def list_toggle():
            before = {w["id"] for w in editor.pipelines()}
            editor.click(".pipelines-list .list-templates", "From a template", exact=True)
            editor.click('.pipelines-list [data-template="memory-low-notify"]', what="the memory template")
            if driver.exists(".pipelines-list .template-groups"):
                raise Failure("the gallery stayed open after the pick")
            add_from_sheet(MEMORY)
            w = finish(before, MEMORY)
            expect_equal("its trigger", w["nodes"][0]["typeId"], "local.machine.use")
            expect_equal("pipelines", len(editor.pipelines()), 3)

        run.check("the list's From a template adds a pipeline", list_toggle)

        def console_at_800_by_600():
            driver.request("POST", driver.s("/window/rect"), {"width": 800, "height": 600})
            wait_until("the page at 800×600", lambda: driver.execute(
                "return innerWidth === 800 && innerHeight === 600"))
            editor.run_now()
            editor.click(".work-area button, .canvas-wrap button, button", "Console", exact=True)
            wait_until("the run's lines in the console", lambda: driver.execute(
                "return document.querySelectorAll('.console-body .console-line').length") >= 2)
            boxes = driver.execute(
                "const r = (e) => e.getBoundingClientRect();"
                "const b = document.querySelector('.console-body');"
                "const f = b.querySelector('.console-line');"
                "const h = document.querySelector('.console-head');"
                "const s = h.querySelector('strong');"
                "return {body: r(b).top, first: r(f).top, firstBottom: r(f).bottom,"
                " bodyBottom: r(b).bottom, head: r(h).height, line: r(s).height};")
            driver.screenshot(os.path.join(shots, "console-800x600.png"))
            if boxes["first"] < boxes["body"] or boxes["firstBottom"] > boxes["bodyBottom"]:
                raise Failure(f"the console's first line is cut: {boxes}")
            # The head is one line: its buttons' height, not two or three rows of text.
            if boxes["head"] > 2 * boxes["line"] + 16:
                raise Failure(f"the console's head wraps: {boxes}")

        run.check("at 800×600 the console's first line and one-line head show whole",
                  console_at_800_by_600)

        def create_with_ai():
            # Without Ollama on this machine the Ask panel opens on what the planner needs
            # first (e2e.create_with_ai follows the planner itself with a stand-in Ollama).
            editor.click(".pipelines-list .list-templates", "Create with AI", exact=True)
            driver.wait_for("the Ask panel", 'aside.ask-panel[aria-label="Ask about pipelines"]')
            driver.screenshot(os.path.join(shots, "create-with-ai.png"))
            editor.click('aside.ask-panel button[aria-label="Close"]', what="the Ask panel's ×")
            wait_until("the Ask panel to close", lambda: not driver.exists("aside.ask-panel"))

        run.check("the list's Create with AI opens the Ask panel", create_with_ai)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()

    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
