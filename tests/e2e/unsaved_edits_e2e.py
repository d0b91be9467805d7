#!/usr/bin/python3
"""End-to-end: an edit typed just before the program goes is saved all the same.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 unsaved_edits_e2e.py PATH/TO/talvick [SCREENSHOTS]

No tray host runs, so closing the main window quits the program. A pipeline is imported with
"Import…"; its name is typed over in the editor's header and the window's close button is clicked
at once, well within the editor's autosave pause. The program ends; started again, it lists the
pipeline under the name typed.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (X11, DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               WebDriverError, alive, answer, expect_equal, invoke, wait_until,
                               write_pipeline_file)

TYPED_NAME = "Renamed right before quitting"


def main():
    binary = sys.argv[1]
    shots = sys.argv[2] if len(sys.argv) > 2 else None
    if shots:
        os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    state = {}
    x11 = X11()
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        driver = program.start(["--automation"])
        wait_until("the pipelines view", lambda: driver.find(".pipelines-list"))
        editor = Editor(driver, x11, program.pid)

        def import_one():
            path = os.path.join(os.environ["HOME"], "Downloads", "to-rename.json")
            write_pipeline_file(path, "Before the edit", [
                {"id": "t", "typeId": "local.schedule.every", "kind": "trigger",
                 "position": {"x": 0, "y": 0}, "config": {"every": 1, "unit": "hours"}},
            ], [])
            state["id"] = editor.import_file(path)

        run.check("a pipeline is imported", import_one)

        def type_and_quit():
            field = driver.wait_for("the name field", ".pipeline-header .pipeline-name")
            driver.replace_text(field, TYPED_NAME)
            window = x11.main_window(program.pid)
            if not window:
                raise Failure("the main window isn't there")
            # At once: the autosave pause after the last key has not passed.
            x11.close(window)
            wait_until("the program to end", lambda: not alive(program.pid), timeout=30)

        run.check("closing the window right after typing quits the program", type_and_quit)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()

    again = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        driver = again.start(["--automation"])
        wait_until("the pipelines view", lambda: driver.find(".pipelines-list"))

        def name_kept():
            listed = answer(invoke(driver, "pipelines_list"), "pipelines_list")
            expect_equal("the pipeline's name after the restart",
                         [w["name"] for w in listed if w["id"] == state.get("id")], [TYPED_NAME])
            wait_until("the name in the list", lambda: driver.find(".pipelines-list", TYPED_NAME))
            if shots:
                time.sleep(0.3)
                driver.screenshot(os.path.join(shots, "unsaved-edits-after-restart.png"))

        run.check("started again, the pipeline has the name typed before quitting", name_kept)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        again.stop()

    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
