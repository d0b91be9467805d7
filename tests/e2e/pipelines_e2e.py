#!/usr/bin/python3
"""End-to-end run of the pipelines commands in the real `talvick` window.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 pipelines_e2e.py PATH/TO/talvick

In one run of the program, from a script in the main window's page: a pipeline is created, saved
with a schedule trigger followed by an If, switched on and run by hand; its run is read back from
the run history with the status "succeeded", and its console tells of the run.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Failure, Run, WebDriverError,  # noqa: E402
                               answer, expect_equal, invoke, wait_until)


def main():
    binary = sys.argv[1]
    run = Run(binary)
    program = DrivenProgram(binary)
    try:
        driver = program.start(["--automation", "--background"])
        wait_until("the page's first load", lambda: driver.execute(
            "return document.readyState === 'complete' && !!window.__TALVICK__"))

        state = {}

        def create_and_save():
            created = answer(invoke(driver, "pipelines_create", {"name": "Every hour"}), "create")
            state["id"] = created["id"]
            workflow = dict(created)
            workflow["nodes"] = [
                {"id": "t", "typeId": "local.schedule.every", "kind": "trigger",
                 "position": {"x": 0, "y": 0}, "config": {"every": 1, "unit": "hours"}},
                {"id": "if", "typeId": "logic.if", "kind": "logic",
                 "position": {"x": 300, "y": 0}, "config": None},
            ]
            workflow["edges"] = [{"id": "e1", "fromNode": "t", "fromPort": "out",
                                  "toNode": "if", "toPort": "in"}]
            for key in ("problems", "missingAccess", "nodeAccounts"):
                workflow.pop(key, None)
            saved = answer(invoke(driver, "pipelines_save", {"workflow": workflow}), "save")
            expect_equal("saved steps", [n["typeId"] for n in saved["nodes"]],
                         ["local.schedule.every", "logic.if"])
            expect_equal("problems", saved["problems"], [])

        run.check("a pipeline with a schedule trigger is saved", create_and_save)

        def switch_on():
            item = answer(invoke(driver, "pipelines_set_enabled",
                                 {"id": state["id"], "enabled": True}), "switch on")
            expect_equal("enabled", item["enabled"], True)
            listed = answer(invoke(driver, "pipelines_list"), "list")
            expect_equal("listed", [(p["id"], p["enabled"]) for p in listed],
                         [(state["id"], True)])

        run.check("the pipeline is switched on", switch_on)

        def run_now():
            expect_equal("run now", invoke(driver, "pipelines_run_now", {"id": state["id"]}),
                         {"ok": None})

            def succeeded():
                runs = answer(invoke(driver, "pipelines_runs", {"workflowId": state["id"]}), "runs")
                return runs if runs and runs[0]["status"] == "succeeded" else None

            runs = wait_until("a succeeded run", succeeded)
            expect_equal("steps of the run", runs[0]["stepCount"], 2)
            record = answer(invoke(driver, "pipelines_run", {"id": runs[0]["id"]}), "run")
            expect_equal("run steps", [s["status"] for s in record["steps"]],
                         ["succeeded", "succeeded"])

        run.check("running it now gives a succeeded run in its history", run_now)

        def console():
            lines = answer(invoke(driver, "pipelines_console", {"workflowId": state["id"]}),
                           "console")
            texts = [line["text"] for line in lines]
            if "Run now: starting Schedule once" not in texts:
                raise Failure(f"console lines: {texts!r}")

        run.check("its console tells of the run", console)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()

    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
