#!/usr/bin/python3
"""End-to-end runs of This-computer pipelines in the real `talvick` window.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 local_e2e.py PATH/TO/talvick

In one run of the program, in the main window as a user works it (each pipeline comes as a shared
pipeline file, imported with "Import…" through the open dialog and added from its set-up sheet):
- a pipeline "schedule -> If -> write a text file" is run with "Run now"; the If lets the item
  through and the file appears in the private home with the trigger's time filled in; the step's
  "Undo" in the History pane moves the file to the Trash;
- a pipeline "folder watcher -> desktop notification" is switched on with its switch, which opens
  the switch-on review first (reading a folder is new) that is accepted; a file dropped into the
  watched folder makes the scheduler start a run, and the notification server on the private bus
  records the notification with the file's name.
"""

import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (X11, DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               WebDriverError, answer, expect_equal, invoke, wait_until,
                               write_pipeline_file)


def add_pipeline(editor, name, nodes, edges):
    """Imports the pipeline as a shared file and adds it; gives its id."""
    path = os.path.join(os.environ["HOME"], "Downloads", f"{name}.json")
    write_pipeline_file(path, name, nodes, edges)
    workflow_id = editor.import_file(path)
    expect_equal(f"problems of {name}", editor.listed(workflow_id)["problems"], [])
    return workflow_id


def link(edge_id, from_node, to_node, from_port="out"):
    return {"id": edge_id, "fromNode": from_node, "fromPort": from_port, "toNode": to_node,
            "toPort": "in"}


def step(node_id, type_id, kind, x, config):
    return {"id": node_id, "typeId": type_id, "kind": kind, "position": {"x": x, "y": 0},
            "config": config}


def latest_run(driver, workflow_id, status):
    runs = answer(invoke(driver, "pipelines_runs", {"workflowId": workflow_id}), "runs")
    return runs[0] if runs and runs[0]["status"] == status else None


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    os.makedirs(shots, exist_ok=True)
    home = os.environ["HOME"]
    run = Run(binary)
    # An unlocked keychain, as a signed-in user has: a locked one would put its unlock prompt
    # over the window (and over the file dialogs the test types into) whenever it is asked.
    program = DrivenProgram(binary, os.path.join(os.environ["XDG_RUNTIME_DIR"],
                                                 "notifications.log"), Keyring.UNLOCKED)
    try:
        # Shown, not in the tray: the user works in the window.
        driver = program.start(["--automation"])
        wait_until("the pipelines view", lambda: driver.find(".pipelines-list"))
        editor = Editor(driver, X11(), program.pid)

        def schedule_if_write():
            notes = os.path.join(home, "Documents", "E2E notes")
            workflow_id = add_pipeline(editor, "Write a note", [
                step("t", "local.schedule.every", "trigger", 0, {"every": 1, "unit": "hours"}),
                step("if", "logic.if", "logic", 300,
                     {"field": "firedAt", "op": "greater", "value": "0", "matchCase": False}),
                step("w", "local.file.write", "action", 600,
                     {"folder": "~/Documents/E2E notes", "name": "fired",
                      "text": "Fired at {{firedAt}}", "createFolder": True}),
            ], [link("e1", "t", "if"), link("e2", "if", "w", "true")])
            editor.run_now()
            done = wait_until("a finished run", lambda: latest_run(driver, workflow_id, "succeeded")
                              or latest_run(driver, workflow_id, "failed"))
            record = answer(invoke(driver, "pipelines_run", {"id": done["id"]}), "run")
            expect_equal("step statuses", [(s["typeId"], s["status"]) for s in record["steps"]],
                         [("local.schedule.every", "succeeded"), ("logic.if", "succeeded"),
                          ("local.file.write", "succeeded")])
            # An imported pipeline's steps get ids of their own.
            writer = next(s["nodeId"] for s in record["steps"] if s["typeId"] == "local.file.write")
            path = os.path.join(notes, "fired.txt")
            with open(path, encoding="utf-8") as f:
                text = f.read()
            if not text.startswith("Fired at ") or not text[len("Fired at "):].isdigit():
                raise Failure(f"the file holds {text!r}")

            # Undo in the run history moves the unchanged file to the Trash.
            offers = answer(invoke(driver, "pipelines_undo_list", {"runId": done["id"]}), "offers")
            expect_equal("undo offers", [o["nodeId"] for o in offers], [writer])
            # The user opens the run in the History pane and clicks the step's Undo.
            editor.click(".pipeline-header button", "History", exact=True)
            editor.click(".run-history .run-row", what="the run in the History pane")
            # The written file is one click from the file manager.
            editor.click(".run-history .run-step button", "Show in folder", exact=True)
            wait_until("the file manager asked to show the file",
                       lambda: "file://" + urllib.parse.quote(path) in program.shown_files())
            driver.screenshot(os.path.join(shots, "run-step-file.png"))
            editor.click(".run-history .run-step button", "Undo: ", what="the step's Undo")
            told = wait_until("the undo's answer", lambda: driver.execute(
                "const p = document.querySelector('.run-history .run-step p.ok, "
                ".run-history .run-step p.error-line'); return p && p.textContent"))
            expect_equal("undo", told, "Moved fired.txt to the Trash.")
            if os.path.exists(path):
                raise Failure("the written file is still there after the undo")
            trashed = os.path.join(os.environ["XDG_DATA_HOME"], "Trash", "files", "fired.txt")
            with open(trashed, encoding="utf-8") as f:
                expect_equal("the trashed copy", f.read(), text)
            # Once it is gone, the folder button says so instead of opening some folder.
            editor.click(".run-history .run-step button", "Show in folder", exact=True)
            gone = wait_until("the missing file's note", lambda: driver.execute(
                "const ps = [...document.querySelectorAll('.run-history .run-step p.error-line')];"
                " const p = ps.find((e) => e.textContent.includes('there any more'));"
                " return p && p.textContent"))
            expect_equal("the missing file's note", gone, f"“{path}” isn't there any more.")

        run.check("schedule -> If -> write a file writes the file; undo moves it to the Trash",
                  schedule_if_write)

        def folder_to_notification():
            inbox = os.path.join(home, "E2E inbox")
            os.makedirs(inbox, exist_ok=True)
            workflow_id = add_pipeline(editor, "Tell me of new files", [
                step("w", "local.folder.watch", "trigger", 0,
                     {"folder": "~/E2E inbox", "events": "new", "every": 2}),
                step("n", "local.notify.desktop", "action", 300,
                     {"title": "New file", "body": "{{name}} arrived"}),
            ], [link("e1", "w", "n")])
            # Reading a folder is a new permission: the back end refuses to switch it on unasked,
            # and the switch opens the review, whose "Switch on" accepts it.
            refused = invoke(driver, "pipelines_set_enabled", {"id": workflow_id, "enabled": True})
            expect_equal("switching on unasked", refused,
                         {"error": "Review what this pipeline may do first."})
            editor.click(".pipeline-header label.switch", what="the header's switch")
            driver.wait_for("the switch-on review", ".review-sheet")
            editor.click(".review-sheet button", "Switch on", exact=True)
            wait_until("the pipeline switched on", lambda: editor.listed(workflow_id)["enabled"])
            # The watcher's first look learns what is there; a file that comes after it is new.
            time.sleep(5)
            with open(os.path.join(inbox, "report.pdf"), "w", encoding="utf-8") as f:
                f.write("a report")
            wait_until("the watcher's run", lambda: latest_run(driver, workflow_id, "succeeded"),
                       timeout=60)
            shown = wait_until("the recorded notification", lambda: [
                n for n in program.notices() if n.get("summary") == "New file"])
            expect_equal("notification body", shown[0].get("body"), "report.pdf arrived")

        run.check("folder watcher -> notification tells of a new file", folder_to_notification)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()

    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
