#!/usr/bin/python3
"""End-to-end runs of This-computer pipelines in the real `talvick` window.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 local_e2e.py PATH/TO/talvick

In one run of the program, from a script in the main window's page:
- a pipeline "schedule -> If -> write a text file" is run by hand; the If lets the item through
  and the file appears in the private home with the trigger's time filled in; undoing the step
  from the run history moves the file to the Trash;
- a pipeline "folder watcher -> desktop notification" is switched on; a file dropped into the
  watched folder makes the scheduler start a run, and the notification server on the private bus
  records the notification with the file's name.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Failure, Run, WebDriverError,  # noqa: E402
                               answer, expect_equal, invoke, wait_until)


def save_pipeline(driver, name, nodes, edges):
    created = answer(invoke(driver, "pipelines_create", {"name": name}), "create")
    workflow = dict(created)
    workflow["nodes"] = nodes
    workflow["edges"] = edges
    for key in ("problems", "missingAccess", "nodeAccounts"):
        workflow.pop(key, None)
    saved = answer(invoke(driver, "pipelines_save", {"workflow": workflow}), "save")
    expect_equal(f"problems of {name}", saved["problems"], [])
    return saved["id"]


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
    home = os.environ["HOME"]
    run = Run(binary)
    program = DrivenProgram(binary, os.path.join(os.environ["XDG_RUNTIME_DIR"],
                                                 "notifications.log"))
    try:
        driver = program.start(["--automation", "--background"])
        wait_until("the page's first load", lambda: driver.execute(
            "return document.readyState === 'complete' && !!window.__TALVICK__"))

        def schedule_if_write():
            notes = os.path.join(home, "Documents", "E2E notes")
            workflow_id = save_pipeline(driver, "Write a note", [
                step("t", "local.schedule.every", "trigger", 0, {"every": 1, "unit": "hours"}),
                step("if", "logic.if", "logic", 300,
                     {"field": "firedAt", "op": "greater", "value": "0", "matchCase": False}),
                step("w", "local.file.write", "action", 600,
                     {"folder": "~/Documents/E2E notes", "name": "fired",
                      "text": "Fired at {{firedAt}}", "createFolder": True}),
            ], [link("e1", "t", "if"), link("e2", "if", "w", "true")])
            expect_equal("run now", invoke(driver, "pipelines_run_now", {"id": workflow_id}),
                         {"ok": None})
            done = wait_until("a finished run", lambda: latest_run(driver, workflow_id, "succeeded")
                              or latest_run(driver, workflow_id, "failed"))
            record = answer(invoke(driver, "pipelines_run", {"id": done["id"]}), "run")
            expect_equal("step statuses", [(s["nodeId"], s["status"]) for s in record["steps"]],
                         [("t", "succeeded"), ("if", "succeeded"), ("w", "succeeded")])
            path = os.path.join(notes, "fired.txt")
            with open(path, encoding="utf-8") as f:
                text = f.read()
            if not text.startswith("Fired at ") or not text[len("Fired at "):].isdigit():
                raise Failure(f"the file holds {text!r}")

            # Undo in the run history moves the unchanged file to the Trash.
            offers = answer(invoke(driver, "pipelines_undo_list", {"runId": done["id"]}), "offers")
            expect_equal("undo offers", [o["nodeId"] for o in offers], ["w"])
            expect_equal("undo", invoke(driver, "pipelines_undo",
                                        {"runId": done["id"], "nodeId": "w"}),
                         {"ok": "Moved fired.txt to the Trash."})
            if os.path.exists(path):
                raise Failure("the written file is still there after the undo")
            trashed = os.path.join(os.environ["XDG_DATA_HOME"], "Trash", "files", "fired.txt")
            with open(trashed, encoding="utf-8") as f:
                expect_equal("the trashed copy", f.read(), text)

        run.check("schedule -> If -> write a file writes the file; undo moves it to the Trash",
                  schedule_if_write)

        def folder_to_notification():
            inbox = os.path.join(home, "E2E inbox")
            os.makedirs(inbox, exist_ok=True)
            workflow_id = save_pipeline(driver, "Tell me of new files", [
                step("w", "local.folder.watch", "trigger", 0,
                     {"folder": "~/E2E inbox", "events": "new", "every": 2}),
                step("n", "local.notify.desktop", "action", 300,
                     {"title": "New file", "body": "{{name}} arrived"}),
            ], [link("e1", "w", "n")])
            # Reading a folder is a new permission: switching on asks for it to be accepted.
            refused = invoke(driver, "pipelines_set_enabled", {"id": workflow_id, "enabled": True})
            expect_equal("first switch on", refused,
                         {"error": "Review what this pipeline may do first."})
            item = answer(invoke(driver, "pipelines_set_enabled",
                                 {"id": workflow_id, "enabled": True, "accept": True}),
                          "switch on")
            expect_equal("enabled", item["enabled"], True)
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
