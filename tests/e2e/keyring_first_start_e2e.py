#!/usr/bin/python3
"""End-to-end: a first start whose keyring doesn't give the run-history key in time, in the real
`talvick` window.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 keyring_first_start_e2e.py PATH/TO/talvick SCREENSHOT_FOLDER

The private bus starts gnome-keyring when the program asks for the Secret Service, with no
keyring yet: storing the new run-history key asks for a new keyring's password, and nobody
answers, as on a desktop's first start while the user looks elsewhere. Then, as a user does it:
  - a pipeline "schedule -> write a file" is imported and "Run now" runs it; the run history says
    that this run's step data wasn't kept, and its steps say "Not kept" in place of their values
    (keyring-kept-out.png);
  - the keyring gets its password (an unlocked login keyring replaces the waiting one); a minute
    after the key was last asked for, the next "Run now" asks again, and that run's steps keep
    their values (keyring-kept.png). The first run stays as it was kept.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (X11, DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               answer, expect_equal, invoke, start_unlocked_keyring, wait_until,
                               write_pipeline_file)

KEPT_OUT = "The system keyring wasn’t available, so this run’s step data wasn’t kept."
# The least time between two readings of a keyring that couldn't be read.
ASK_GAP_S = 60

RUN_VIEW = """
const open = document.querySelector('.run-history .run-row[aria-expanded="true"]');
const run = open && open.closest('.run');
if (!run) return null;
const text = (e) => e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;
const details = run.querySelector('.step-details');
return {warn: text(run.querySelector('p.warn')), steps: run.querySelectorAll('.run-step').length,
        details: text(details), values: details ? details.querySelectorAll('pre.json').length : 0};
"""


def step(node_id, type_id, kind, x, config):
    return {"id": node_id, "typeId": type_id, "kind": kind, "position": {"x": x, "y": 0},
            "config": config}


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    os.makedirs(shots, exist_ok=True)
    errors_log = os.path.join(os.environ["XDG_RUNTIME_DIR"], "program-errors.log")
    run = Run(binary)
    program = DrivenProgram(binary, keyring=Keyring.ABSENT, errors_log=errors_log)
    keyring_pid = None
    try:
        started = time.monotonic()
        driver = program.start(["--automation"])
        wait_until("the pipelines view", lambda: driver.find(".pipelines-list"))
        editor = Editor(driver, X11(), program.pid)
        state = {}

        def said():
            with open(errors_log, encoding="utf-8", errors="replace") as f:
                return f.read()

        def shot(name):
            time.sleep(1)
            driver.screenshot(os.path.join(shots, f"{name}.png"))

        def newest_run_opened(count):
            """Runs the pipeline, waits for the count-th run to end and opens it in History."""
            editor.run_now()
            wait_until("the run to end", lambda: (lambda runs: len(runs) >= count and runs[0]["status"] not in (
                "running", "waiting") and runs[0])(answer(invoke(
                    driver, "pipelines_runs", {"workflowId": state["w"]}), "runs")), timeout=90)
            if not driver.exists(".run-history"):
                editor.click(".pipeline-header button", "History", exact=True)
            rows = wait_until("the runs listed", lambda: (lambda n: n >= count and n)(
                driver.execute("return document.querySelectorAll('.run-history .run-row').length")))
            if driver.execute("return document.querySelector('.run-history .run-row[aria-expanded=\"true\"]')"):
                editor.click('.run-history .run-row[aria-expanded="true"]', what="the open run")
            editor.click(".run-history .run-row", what="the newest run")
            wait_until("its steps", lambda: (lambda v: v and v["steps"] == 2 and v)(driver.execute(RUN_VIEW)))
            editor.click(".run-history .run-row[aria-expanded=\"true\"] ~ ol .step-head-button",
                         "Write text file", what="the file step")
            return wait_until("the step's details", lambda: (lambda v: v and v["details"] and v)(
                driver.execute(RUN_VIEW)))

        def kept_out():
            # The keyring waited for a password nobody gave: the key's first reading gave up.
            wait_until("the key's first reading to give up", lambda: "run history key unavailable" in said(),
                       timeout=60)
            path = os.path.join(os.environ["HOME"], "Downloads", "Note the time.json")
            write_pipeline_file(path, "Note the time", [
                step("t", "local.schedule.every", "trigger", 0, {"every": 1, "unit": "hours"}),
                step("w", "local.file.write", "action", 300,
                     {"folder": "~/Documents", "name": "fired", "text": "Fired at {{firedAt}}",
                      "createFolder": True}),
            ], [{"id": "e1", "fromNode": "t", "fromPort": "out", "toNode": "w", "toPort": "in"}])
            state["w"] = editor.import_file(path)
            view = newest_run_opened(1)
            expect_equal("the run's note", view["warn"], KEPT_OUT)
            expect_equal("the step's values", (view["values"], "Not kept: the system keyring wasn’t available." in
                                               view["details"]), (0, True))
            shot("keyring-kept-out")

        run.check("a run while the keyring waits for its password says its step data wasn't kept", kept_out)

        def kept_once_it_answers():
            nonlocal keyring_pid
            # The user gives the keyring its password: an unlocked login keyring takes its place.
            keyring_pid = start_unlocked_keyring(replace=True)
            # The keyring is asked again no sooner than a minute after it was last asked.
            time.sleep(max(0.0, started + ASK_GAP_S + 25 - time.monotonic()))
            view = newest_run_opened(2)
            expect_equal("the second run's note", view["warn"], None)
            if view["values"] != 2 or "\"firedAt\"" not in view["details"]:
                raise Failure(f"the second run's step shows: {view['details']!r}")
            shot("keyring-kept")
            # The first run's data stays lost.
            editor.click(".run-history .run-row", what="the newest run, closing it")
            editor.click(".run-history .run:nth-child(2) .run-row", what="the first run")
            first = wait_until("the first run", lambda: (lambda v: v and v["steps"] == 2 and v)(driver.execute(RUN_VIEW)))
            expect_equal("the first run's note", first["warn"], KEPT_OUT)

        run.check("once the keyring answers, the next run's step data is kept", kept_once_it_answers)
    except Failure as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if keyring_pid:
            try:
                os.kill(keyring_pid, 15)
            except OSError:
                pass
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
