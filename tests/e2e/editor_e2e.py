#!/usr/bin/python3
"""End-to-end run of the pipelines editor in the real `talvick` window, driven as a user drives it.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 editor_e2e.py PATH/TO/talvick SCREENSHOT_FOLDER

In one run of the program, with the window shown and a notification server on the private bus:
  - a pipeline is made with the list's "+ New": a "Schedule" trigger and a "Desktop notification"
    step are added from the step picker and wired on the canvas by dragging from the trigger's
    output port to the step's input port; the notification's title is changed in the settings
    form, and the autosave is read back from the back end (pipelines_list through the page's
    bridge);
  - "Run now" runs it: the run history pane shows it succeeded, step by step, the console pane
    shows its lines, and the notification server was sent the changed title;
  - a second pipeline, schedule → "Ask me to approve" → notification, is built through the
    picker's "next step" path (which wires each new step to the one before); the pipelines view
    showing it is saved as pipelines-view.png;
  - the header's switch opens the switch-on review (saved as review-dialog.png), whose
    "Switch on" switches it on; the switch turns it off again;
  - "Export…" saves it through the native save dialog (typed into with real X input), and
    "Import…" opens that file through the open dialog as a draft (import-draft.png) that "Add
    pipeline" adds as a new pipeline with the same steps and settings;
  - run, it waits for approval; the approvals window opened from the list's approvals menu is
    captured from the X server as approvals-window.png with the waiting card; the card is then
    approved in the editor's Approvals pane and the run goes on to succeed;
  - "New window" opens the pipeline in a window of its own, whose title follows a rename typed
    in the main window's header.
The approvals window is not a WebDriver browsing context (the shell hands automation only the
main window's view), so it is read from the screen and decided from the main window.
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (X11, DrivenProgram, Failure, Keyring, Run,  # noqa: E402
                               WebDriverError, answer, answer_file_dialog, capture_when_drawn,
                               expect_equal, invoke, steady, wait_until, write_png)

NOTICE_TITLE = "Backup finished"
APPROVAL_NAME = "Check with me first"

# The centre of an element inside the canvas step whose name is arguments[0], in viewport
# coordinates, with the step's id; null while there is no such step.
STEP_PART = """
const [name, css] = arguments;
for (const n of document.querySelectorAll('.react-flow__node')) {
  const title = n.querySelector('.step-name');
  if (!title || title.textContent.trim() !== name) continue;
  const part = css === null ? n : n.querySelector(css);
  if (!part) return null;
  const r = part.getBoundingClientRect();
  return {id: n.getAttribute('data-id'), x: r.left + r.width / 2, y: r.top + r.height / 2};
}
return null;
"""

# Where each step is drawn, once every step is measured and shown; null before.
STEP_BOXES = """
const nodes = [...document.querySelectorAll('.react-flow__node')];
if (!nodes.every((n) => getComputedStyle(n).visibility === 'visible')) return null;
return nodes.map((n) => {
  const r = n.getBoundingClientRect();
  return [r.left, r.top, r.width, r.height];
});
"""

# Status, name and failure of each step row of the open run in the run history pane.
STEP_ROWS = """
const text = (e) => e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;
return [...document.querySelectorAll(arguments[0])].map((row) => ({
  status: text(row.querySelector('.status')), name: text(row.querySelector('.name')),
  error: text(row.querySelector('.error-line'))}));
"""

# The text of every element matching arguments[0].
TEXTS = """
return [...document.querySelectorAll(arguments[0])].map(
  (e) => e.textContent.replace(/\\s+/g, ' ').trim());
"""


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    for tool in ("gnome-keyring-daemon", "dbus-send"):
        if not shutil.which(tool):
            print(f"SKIPPED: {tool} is not installed", flush=True)
            return 77
    run = Run(binary)
    notices_log = os.path.join(os.environ["XDG_RUNTIME_DIR"], "notifications.log")
    # An unlocked keychain, as on a signed-in desktop: the run history keeps each step's data.
    program = DrivenProgram(binary, notices_log, Keyring.UNLOCKED)
    try:
        # Shown, not in the tray: the canvas needs a laid-out window for the pointer.
        driver = program.start(["--automation"])
        x11 = X11()
        wait_until("the pipelines view",
                   lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}

        def click(css, text=None, exact=False, what=None):
            what = what or f"{css} {text or ''}".strip()
            try:
                driver.click(driver.wait_for(what, css, text, exact))
            except WebDriverError as e:
                raise Failure(f"clicking {what}: {e}") from None

        def type_into(css, text, replace=False):
            field = driver.wait_for(css, css)
            if replace:
                driver.replace_text(field, text)
            else:
                driver.click(field)
                driver.send_keys(field, text)

        def done_picking():
            # A step with suggestions for what comes next keeps the picker open on them; a
            # step without closes it and opens its settings.
            done = wait_until("the picker to finish", lambda: driver.find(
                ".picker button", "Done, edit settings") or (
                    not driver.exists(".picker") and {"closed": True}))
            if done != {"closed": True}:
                driver.click(done)

        def step(name, css=None):
            return driver.execute(STEP_PART, name, css)

        def listed(workflow_id):
            items = answer(invoke(driver, "pipelines_list"), "pipelines_list")
            return next((w for w in items if w["id"] == workflow_id), None)

        def pick(search, type_id):
            type_into(".picker .picker-search", search)
            click(f'.picker .picker-entry[data-type="{type_id}"]', what=f"the picker's {type_id}")

        def new_pipeline():
            """Makes a pipeline with the list's "+ New" and gives its id once the back end has it;
            the step picker opens on its canvas."""
            before = {w["id"] for w in answer(invoke(driver, "pipelines_list"), "pipelines_list")}
            click('.pipelines-list button[title="New pipeline"]')
            driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
            made = wait_until("the new pipeline in the back end", lambda: [
                w["id"] for w in answer(invoke(driver, "pipelines_list"), "pipelines_list")
                if w["id"] not in before])
            expect_equal("new pipelines", len(made), 1)
            return made[0]

        # ---- One pipeline built on the canvas ------------------------------------------------

        def build_on_canvas():
            state["first"] = new_pipeline()
            pick("Schedule", "local.schedule.every")
            # The picker then offers what could follow; this pipeline is wired by hand instead.
            done_picking()
            wait_until("the Schedule step", lambda: step("Schedule"))
            click('.canvas-actions button[title="Add a node (N)"]')
            pick("Desktop notification", "local.notify.desktop")
            done_picking()
            wait_until("the notification step", lambda: step("Desktop notification"))
            expect_equal("pipes before wiring", driver.execute(
                "return document.querySelectorAll('.react-flow__edge').length"), 0)

        run.check("a Schedule trigger and a Desktop notification are added from the step picker",
                  build_on_canvas)

        def wire_by_dragging():
            # React Flow takes a port as a drop target once it has measured its step: wait
            # until the steps are shown and hold still.
            wait_until("the steps to be laid out", lambda: steady(driver, STEP_BOXES))
            out = step("Schedule", ".react-flow__handle.source")
            into = step("Desktop notification", ".react-flow__handle.target")
            if not out or not into:
                raise Failure(f"ports not found: {out!r} {into!r}")
            state["trigger"], state["notify"] = out["id"], into["id"]
            driver.drag((out["x"], out["y"]), (into["x"], into["y"]))

            def wired():
                if driver.find(".picker"):
                    raise Failure("the drop missed the input port: the step picker opened")
                return driver.execute(
                    "return document.querySelectorAll('.react-flow__edge').length === 1")

            wait_until("the pipe on the canvas", wired)

        run.check("dragging from the trigger's output port to the step's input port wires them",
                  wire_by_dragging)

        def change_setting():
            # Placing the notification left its settings form open.
            driver.wait_for("the notification's settings", "#pl-field-title")
            type_into("#pl-field-title", NOTICE_TITLE, replace=True)

            def saved():
                w = listed(state["first"])
                if not w:
                    return None
                notify = next((n for n in w["nodes"] if n["id"] == state["notify"]), None)
                edges = [(e["fromNode"], e["toNode"]) for e in w["edges"]]
                if notify and notify["config"].get("title") == NOTICE_TITLE and edges:
                    return w
                return None

            w = wait_until("the autosave to reach the back end", saved)
            expect_equal("saved steps", sorted(n["typeId"] for n in w["nodes"]),
                         ["local.notify.desktop", "local.schedule.every"])
            expect_equal("saved pipes", [(e["fromNode"], e["fromPort"], e["toNode"], e["toPort"])
                                         for e in w["edges"]],
                         [(state["trigger"], "out", state["notify"], "in")])
            expect_equal("problems", w["problems"], [])

        run.check("a change in the settings form is autosaved to the back end", change_setting)

        def run_and_follow():
            click(".pipeline-header button", "Run now", exact=True)
            click(".pipeline-header button", "History", exact=True)

            # The newest run first; it is over once its status is no longer "Running".
            def ended():
                statuses = driver.execute(TEXTS, ".run-history .run-row .status")
                return statuses and statuses[0] != "Running" and statuses[0]

            status = wait_until("the run in the history pane", ended)
            click(".run-history .run-row")
            steps = wait_until("the run's steps", lambda: driver.execute(
                STEP_ROWS, ".run-history .run-step"))
            expect_equal("the run in the history pane", (status, steps), ("Succeeded", [
                {"status": "ran", "name": "Schedule", "error": None},
                {"status": "ran", "name": "Desktop notification", "error": None}]))
            # A step opens into its input and output (kept, as the keychain is unlocked).
            click(".run-history .run-step .step-head-button", "Desktop notification")
            output = wait_until("the step's output", lambda: driver.execute(
                "const d = document.querySelector('.run-history .step-details');"
                "return d && d.querySelectorAll('pre.json')[1].textContent;"))
            if '"shownAt"' not in output:
                raise Failure(f"the notification step's output: {output!r}")

        run.check("Run now's run shows in the run history pane, succeeded step by step",
                  run_and_follow)

        def console_lines():
            click(".canvas-actions button", "Console", exact=True)

            def told():
                lines = driver.execute(TEXTS, ".console .console-line .text")
                return lines if "Run now: starting Schedule once" in lines else None

            lines = wait_until("the run's lines in the console", told)
            if len(lines) < 2:
                raise Failure(f"console lines: {lines!r}")

        run.check("the console pane shows the run's lines", console_lines)

        def notified():
            shown = [n for n in program.notices() if n["summary"] == NOTICE_TITLE]
            expect_equal("notifications with the changed title",
                         [n["body"] for n in shown], ["Your pipeline ran."])

        run.check("the notification server was sent the changed title", notified)

        # ---- Switching on through the review, export and import -------------------------------

        def switch_on_through_review():
            name = listed(state["first"])["name"]
            click(".pipeline-header label.switch", what="the header's switch")
            sheet = driver.wait_for("the switch-on review", ".review-sheet")
            expect_equal("the review's heading", driver.execute(
                "return arguments[0].querySelector('h2').textContent", sheet), f"Switch on {name}?")
            lines = driver.execute(TEXTS, ".review-sheet .permission-line")
            if not lines:
                raise Failure("the review lists nothing the pipeline does")
            # Nothing was switched on yet: the review only asks.
            expect_equal("enabled while the review is open", listed(state["first"])["enabled"],
                         False)
            driver.screenshot(os.path.join(shots, "review-dialog.png"))
            click(".review-sheet button", "Switch on", exact=True)
            wait_until("the pipeline switched on", lambda: listed(state["first"])["enabled"])
            wait_until("the review to close", lambda: not driver.exists(".review-sheet"))
            expect_equal("the header's switch", driver.execute(
                "return document.querySelector('.pipeline-header .switch-text').textContent"), "On")
            # Off again, by the same switch: switching off asks nothing.
            click(".pipeline-header label.switch", what="the header's switch")
            wait_until("the pipeline switched off", lambda: not listed(state["first"])["enabled"])
            if driver.exists(".review-sheet"):
                raise Failure("switching off opened the review")

        run.check("the switch opens the review; \u201cSwitch on\u201d switches it on, and off "
                  "again", switch_on_through_review)

        exported = os.path.join(os.environ["HOME"], "Shared", "backup-notice.json")

        def export_to_file():
            os.makedirs(os.path.dirname(exported), exist_ok=True)
            click(".pipeline-header button", "Export…", exact=True)
            driver.wait_for("the export sheet", ".export-sheet h2", "Export \u201c")
            kept = driver.execute(TEXTS, ".export-sheet .kept-value")
            if not any(NOTICE_TITLE in k for k in kept):
                raise Failure(f"the kept settings: {kept!r}")
            click(".export-sheet button", "Save…", exact=True)
            answer_file_dialog(x11, program.pid, "Export pipeline", exported, saving=True,
                               picture=os.path.join(shots, "export-dialog.png"))
            driver.wait_for("the saved note", ".export-sheet .saved-to", f"Saved to {exported}")
            with open(exported, encoding="utf-8") as f:
                text = f.read()
            if NOTICE_TITLE not in text or '"talvick.pipeline"' not in text:
                raise Failure(f"the exported file: {text[:400]!r}")
            click(".export-sheet button", "Done", exact=True)
            wait_until("the export sheet to close", lambda: not driver.exists(".export-sheet"))

        run.check("Export… saves the pipeline to a file through the save dialog", export_to_file)

        def import_from_file():
            before = {w["id"] for w in answer(invoke(driver, "pipelines_list"), "pipelines_list")}
            click(".pipelines-list .list-head button", "Import…", exact=True)
            answer_file_dialog(x11, program.pid, "Import pipeline", exported,
                               picture=os.path.join(shots, "import-dialog.png"))
            sheet = driver.wait_for("the draft's set-up sheet", ".draft-sheet")
            expect_equal("the sheet's heading", driver.execute(
                "return arguments[0].querySelector('h2').textContent", sheet),
                listed(state["first"])["name"])
            driver.screenshot(os.path.join(shots, "import-draft.png"))
            click(".draft-sheet button", "Add pipeline", exact=True)
            wait_until("the sheet to close", lambda: not driver.exists(".draft-sheet"))
            added = wait_until("the imported pipeline in the back end", lambda: [
                w for w in answer(invoke(driver, "pipelines_list"), "pipelines_list")
                if w["id"] not in before])
            expect_equal("imported pipelines", len(added), 1)
            w = added[0]
            expect_equal("imported steps", sorted(n["typeId"] for n in w["nodes"]),
                         ["local.notify.desktop", "local.schedule.every"])
            notify = next(n for n in w["nodes"] if n["typeId"] == "local.notify.desktop")
            expect_equal("the kept title", notify["config"].get("title"), NOTICE_TITLE)
            expect_equal("imported switched off", w["enabled"], False)
            expect_equal("the pipes", len(w["edges"]), 1)
            # The window shows it: it is the open pipeline.
            wait_until("the imported pipeline open", lambda: driver.execute(
                "return document.querySelector('.pipeline-header .pipeline-name').value")
                == w["name"])

        run.check("Import… opens the file as a draft that \u201cAdd pipeline\u201d adds",
                  import_from_file)

        # ---- Three steps through the picker's next-step path ----------------------------------

        def build_three():
            state["second"] = new_pipeline()
            type_into(".pipeline-header .pipeline-name", APPROVAL_NAME, replace=True)
            driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
            pick("Schedule", "local.schedule.every")
            done_picking()
            # A port takes clicks once its step is measured and shown.
            wait_until("the Schedule step to be laid out", lambda: steady(driver, STEP_BOXES))
            out = step("Schedule", ".react-flow__handle.source")
            # A click on an output port asks for the step after it, wired to it when placed.
            handle = driver.execute(
                "return document.querySelector('.react-flow__node[data-id=\"' + arguments[0] +"
                " '\"] .react-flow__handle.source')", out["id"])
            try:
                driver.click(handle)
            except WebDriverError as e:
                raise Failure(f"clicking the Schedule's output port: {e}") from None
            driver.wait_for("the next-step picker", ".picker h3", "Next step after Schedule")
            pick("approve", "logic.approval")
            driver.wait_for("the suggestions", ".picker h3", "Ask me to approve added. What next?")
            click('.picker .picker-entry[data-type="local.notify.desktop"]')
            done_picking()
            wait_until("the two pipes on the canvas", lambda: driver.execute(
                "return document.querySelectorAll('.react-flow__edge').length === 2"))
            wait_until("the steps to be laid out", lambda: steady(driver, STEP_BOXES))
            click(".react-flow__controls-fitview")
            wait_until("the view to fit", lambda: steady(driver, STEP_BOXES))

            def saved():
                w = listed(state["second"])
                return w if w and w["name"] == APPROVAL_NAME and len(w["edges"]) == 2 else None

            w = wait_until("the three steps in the back end", saved)
            by_id = {n["id"]: n["typeId"] for n in w["nodes"]}
            expect_equal("the chain", sorted((by_id[e["fromNode"]], by_id[e["toNode"]])
                                             for e in w["edges"]),
                         [("local.schedule.every", "logic.approval"),
                          ("logic.approval", "local.notify.desktop")])
            driver.screenshot(os.path.join(shots, "pipelines-view.png"))

        run.check("a 3-step pipeline is built through the picker's next-step path", build_three)

        def waits_for_approval():
            click(".pipeline-header button", "Run now", exact=True)

            def waiting():
                runs = answer(invoke(driver, "pipelines_runs", {"workflowId": state["second"]}),
                              "runs")
                return runs if runs and runs[0]["status"] == "waiting" else None

            state["run"] = wait_until("the run to wait for approval", waiting)[0]["id"]
            wait_until("the waiting count in the list", lambda: driver.execute(
                TEXTS, ".approvals-row .approvals-button .count") == ["1"])

        run.check("run, it waits for approval", waits_for_approval)

        def approvals_window():
            click('.approvals-row button[aria-label="Approvals settings"]')
            click('.approvals-row [role="menu"] button', "Open the approvals window")
            window = wait_until("the approvals window", lambda: (
                lambda w: w if w and x11.viewable(w) else None)(
                x11.window_titled(program.pid, "Approvals \u00b7 Talvick")))
            x11.raise_window(window)

            width, height, rows = capture_when_drawn(x11, window,
                                                     "the approvals window to draw its card")
            write_png(os.path.join(shots, "approvals-window.png"), width, height, rows)

        run.check("the approvals window opens with the waiting card", approvals_window)

        def approve():
            click(".approvals-row .approvals-button")
            driver.wait_for("the card in the Approvals pane", ".approvals-pane .approval-card")
            click(".approvals-pane .approval-card .card-actions button", "Approve", exact=True)

            def over():
                record = answer(invoke(driver, "pipelines_run", {"id": state["run"]}), "run")
                return record if record["status"] not in ("running", "waiting") else None

            record = wait_until("the run to go on", over)
            expect_equal("run after approval", (record["status"], [
                (s["typeId"], s["status"], s.get("error")) for s in record["steps"]]),
                ("succeeded", [("local.schedule.every", "succeeded", None),
                               ("logic.approval", "succeeded", None),
                               ("local.notify.desktop", "succeeded", None)]))
            wait_until("the Approvals pane to empty", lambda: driver.find(
                ".approvals-pane .approval-card") is None)

        run.check("approving the card lets the run go on to succeed", approve)

        def window_title_follows_rename():
            click(".pipeline-header button", "New window", exact=True)
            old = f"{APPROVAL_NAME} \u00b7 Talvick"
            wait_until("the pipeline's own window", lambda: (
                lambda w: w if w and x11.viewable(w) else None)(
                    x11.window_titled(program.pid, old)))
            type_into(".pipeline-header .pipeline-name", "Ask me first", replace=True)
            wait_until("its window titled by the new name", lambda: x11.window_titled(
                program.pid, "Ask me first \u00b7 Talvick"))
            if x11.window_titled(program.pid, old):
                raise Failure("a window still has the old name")

        run.check("renaming in the main window retitles the pipeline's own window",
                  window_title_follows_rename)

        # ---- The local AI's part on the canvas ------------------------------------------------

        def uses_ollama_tag():
            state["ai"] = new_pipeline()
            pick("Schedule", "local.schedule.every")
            done_picking()
            wait_until("the Schedule step", lambda: step("Schedule"))
            for after, search, type_id, name in (
                    ("Schedule", "Summarize", "ai.summarize", "Summarize (local AI)"),
                    ("Summarize (local AI)", "Desktop notification", "local.notify.desktop",
                     "Desktop notification")):
                # The settings pane of the step just placed covers the canvas's right edge.
                if driver.exists(".node-settings"):
                    click('.node-settings button.close[aria-label="Close"]', what="the settings pane's Close")
                wait_until(f"the {after} step to be laid out", lambda: steady(driver, STEP_BOXES))
                out = wait_until(f"the {after}'s output port",
                                 lambda a=after: step(a, ".react-flow__handle.source"))
                handle = driver.execute(
                    "return document.querySelector('.react-flow__node[data-id=\"' + arguments[0] +"
                    " '\"] .react-flow__handle.source')", out["id"])
                try:
                    driver.click(handle)
                except WebDriverError as e:
                    raise Failure(f"clicking the {after}'s output port: {e}") from None
                driver.wait_for("the next-step picker", ".picker h3", f"Next step after {after}")
                pick(search, type_id)
                done_picking()
                wait_until(f"the {name} step", lambda n=name: step(n))
            if not driver.exists("#pl-field-title"):
                click('.react-flow__node .step-name', "Desktop notification", exact=True)
            # The notification's title uses the summary.
            type_into("#pl-field-title", "{{summary}}", replace=True)
            wait_until("the title in the back end", lambda: any(
                n["config"].get("title") == "{{summary}}" for n in listed(state["ai"])["nodes"]))
            click('.node-settings button.close[aria-label="Close"]', what="the settings pane's Close")
            tag = wait_until("the Summarize step's tag", lambda: step("Summarize (local AI)", ".ollama-tag-button"))
            driver.click(driver.execute("return document.elementFromPoint(arguments[0], arguments[1])", tag["x"], tag["y"]))
            lines = wait_until("the note", lambda: driver.execute(TEXTS, ".ollama-note .ollama-line"))
            if not (lines[0].startswith("When this step runs, Talvick asks Ollama (")
                    and lines[0].endswith("to summarize what reaches this step in one sentence. Its answer "
                                          "is added as {{summary}} for the next steps.")):
                raise Failure(f"the Summarize step's note: {lines!r}")
            if not lines[-1].startswith("Ollama runs on this computer, so nothing is sent anywhere."):
                raise Failure(f"the Summarize step's note ends {lines[-1]!r}")
            driver.screenshot(os.path.join(shots, "uses-ollama.png"))
            # The pointer leaving the note closes it.
            box = driver.execute("const r = document.querySelector('.ollama-note').getBoundingClientRect();"
                                 "return [r.right, r.bottom];")
            driver.perform([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                             "actions": [{"type": "pointerMove", "duration": 0, "origin": "viewport",
                                          "x": int(box[0]) - 10, "y": int(box[1]) - 5},
                                         {"type": "pointerMove", "duration": 100, "origin": "viewport",
                                          "x": int(box[0]) + 60, "y": int(box[1]) + 60}]}])
            driver.release_actions()
            wait_until("the note to close", lambda: not driver.exists(".ollama-note"))
            tag = step("Desktop notification", ".ollama-tag-button")
            if not tag:
                raise Failure("the notification that uses the summary has no Uses Ollama tag")
            driver.click(driver.execute("return document.elementFromPoint(arguments[0], arguments[1])", tag["x"], tag["y"]))
            expect_equal("the notification's note", wait_until("its note", lambda: driver.execute(
                TEXTS, ".ollama-note .ollama-line")), [
                "Title uses {{summary}}, written by Ollama in “Summarize (local AI)”.",
                "This step doesn't start Ollama itself; the earlier step does, when a run reaches it."])
            if step("Schedule", ".ollama-tag-button"):
                raise Failure("the Schedule step has a Uses Ollama tag")

        run.check("the “Uses Ollama” tag on the canvas says why a step uses the local AI",
                  uses_ollama_tag)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()

    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
