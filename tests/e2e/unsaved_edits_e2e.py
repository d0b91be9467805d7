#!/usr/bin/python3
"""End-to-end: an edit typed just before the program goes is saved all the same.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 unsaved_edits_e2e.py PATH/TO/talvick [SCREENSHOTS]

The user has chosen "Don't run in the background" (its settings file is written before the start),
so closing the main window quits the program. A pipeline is imported with
"Import…" and opened in a window of its own with "New window"; its name is typed over there (real
X input) and that window's close button is clicked at once, well within the editor's autosave
pause: the back end has the name typed once the window is gone. Then its name is typed over in
the main window's header and the main window's close button is clicked at once. The program ends;
started again, it lists the pipeline under the name typed last.
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (X11, DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               WebDriverError, alive, answer, distinct_colours, expect_equal,
                               invoke, wait_until, write_pipeline_file, write_png, xdotool)

TYPED_NAME = "Renamed right before quitting"
WINDOW_NAME = "Renamed in its window"
# Where the name field of a pipeline's window is, from the window's top-left corner.
NAME_FIELD = (120, 24)


def main():
    binary = sys.argv[1]
    shots = sys.argv[2] if len(sys.argv) > 2 else None
    if shots:
        os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    state = {}
    x11 = X11()
    # Set before the start, as Settings → Background leaves it: closing the window quits.
    data = os.path.join(os.environ["APPDATA"], "app.talvick")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "background.json"), "w") as f:
        json.dump({"dontRunInBackground": True}, f)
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

        def edit_in_window_and_close():
            editor.click(".pipeline-header button", "New window", exact=True)
            window = wait_until("the pipeline's window", lambda: (
                lambda w: w if w and x11.viewable(w) else None)(
                    x11.window_titled(program.pid, "Before the edit \u00b7 Talvick")))
            # Drawn: its name field is there to click.
            wait_until("the window's page", lambda: (
                lambda shot: shot and distinct_colours(shot[2]) > 3)(x11.capture(window)))
            time.sleep(0.5)
            if shots:
                picture = x11.capture(window)
                write_png(os.path.join(shots, "unsaved-edits-window.png"), *picture)
            xdotool("windowfocus", "--sync", str(window))
            xdotool("mousemove", "--window", str(window), str(NAME_FIELD[0]), str(NAME_FIELD[1]))
            xdotool("click", "1")
            xdotool("key", "--clearmodifiers", "ctrl+a")
            xdotool("type", "--delay", "15", WINDOW_NAME)
            # At once, as a user closes the window right after typing.
            x11.close(window)
            wait_until("the window to go", lambda: not x11.window_titled(
                program.pid, WINDOW_NAME + " \u00b7 Talvick") and not x11.window_titled(
                    program.pid, "Before the edit \u00b7 Talvick"), timeout=30)
            expect_equal("the name saved from the closed window",
                         editor.listed(state["id"])["name"], WINDOW_NAME)

        run.check("closing a pipeline's window right after typing in it keeps the edit",
                  edit_in_window_and_close)

        def type_and_quit():
            # The main window shows what the other window saved before the user types over it.
            wait_until("the main window to show the saved name", lambda: driver.execute(
                "const n = document.querySelector('.pipeline-header .pipeline-name');"
                "return n && n.value === arguments[0]", WINDOW_NAME))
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
