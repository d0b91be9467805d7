#!/usr/bin/python3
"""End-to-end run of the pipelines commands in the real `talvick` window.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 pipelines_e2e.py PATH/TO/talvick

In one run of the program, in the main window as a user works it: a shared pipeline file with a
schedule trigger followed by an If is imported with "Import…" (the open dialog is typed into with
real X input) and added from its set-up sheet, switched on with its switch (through the switch-on
review when one opens) and run with "Run now"; its run is read back from the run history with the
status "succeeded", and its console tells of the run.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (X11, DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               WebDriverError, answer, expect_equal, invoke, wait_until,
                               write_pipeline_file)


def main():
    binary = sys.argv[1]
    run = Run(binary)
    # An unlocked keychain, as a signed-in user has: a locked one would put its unlock prompt
    # over the window (and over the file dialogs the test types into) whenever it is asked.
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        # Shown, not in the tray: the user works in the window.
        driver = program.start(["--automation"])
        wait_until("the pipelines view", lambda: driver.find(".pipelines-list"))
        editor = Editor(driver, X11(), program.pid)

        state = {}

        def import_and_add():
            path = os.path.join(os.environ["HOME"], "Downloads", "every-hour.json")
            write_pipeline_file(path, "Every hour", [
                {"id": "t", "typeId": "local.schedule.every", "kind": "trigger",
                 "position": {"x": 0, "y": 0}, "config": {"every": 1, "unit": "hours"}},
                {"id": "if", "typeId": "logic.if", "kind": "logic",
                 "position": {"x": 300, "y": 0}, "config": None},
            ], [{"id": "e1", "fromNode": "t", "fromPort": "out", "toNode": "if", "toPort": "in"}])
            state["id"] = editor.import_file(path)
            saved = editor.listed(state["id"])
            expect_equal("saved steps", sorted(n["typeId"] for n in saved["nodes"]),
                         ["local.schedule.every", "logic.if"])
            expect_equal("problems", saved["problems"], [])

        run.check("a pipeline file with a schedule trigger is imported and added", import_and_add)

        def switch_on():
            editor.switch_on(state["id"])
            listed = answer(invoke(driver, "pipelines_list"), "list")
            expect_equal("listed", [(p["id"], p["enabled"]) for p in listed],
                         [(state["id"], True)])

        run.check("the pipeline is switched on with its switch", switch_on)

        def run_now():
            editor.run_now()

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
