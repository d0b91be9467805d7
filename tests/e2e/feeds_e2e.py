#!/usr/bin/python3
"""End-to-end run of a feed window in the real `talvick` window, driven as a user drives it.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 feeds_e2e.py PATH/TO/talvick SCREENSHOT_FOLDER

In one run of the program, with the window shown:
  - a pipeline "Schedule -> Show in a feed window" is made with the list's "+ New" and the step
    picker's next-step path;
  - "Run now" runs it, and the feed window "Schedule · Talvick" opens with the entry; it is read
    from the X server and saved as feed-window.png (the feed window is not a WebDriver browsing
    context: the shell hands automation only the main window's view);
  - the feed list the back end keeps holds the entry (read through the page's bridge);
  - "Delete" and its confirmation in the pipeline's header delete the pipeline, and the feed
    window closes with it.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (X11, DrivenProgram, Editor, Keyring, Failure, Run,  # noqa: E402
                               WebDriverError, answer, capture_when_drawn, expect_equal, invoke,
                               wait_until, write_png)

FEED_TITLE = "Schedule \u00b7 Talvick"


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    # An unlocked keychain, as a signed-in user has: a locked or missing one puts its prompt over
    # the window whenever the program asks it again.
    program = DrivenProgram(binary, os.path.join(os.environ["XDG_RUNTIME_DIR"], "notifications.log"),
                            Keyring.UNLOCKED)
    try:
        driver = program.start(["--automation"])
        x11 = X11()
        editor = Editor(driver, x11, program.pid)
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}

        def click(css, text=None, exact=False, what=None):
            what = what or f"{css} {text or ''}".strip()
            try:
                driver.click(driver.wait_for(what, css, text, exact))
            except WebDriverError as e:
                raise Failure(f"clicking {what}: {e}") from None

        def listed():
            return answer(invoke(driver, "pipelines_list"), "pipelines_list")

        def build():
            before = {w["id"] for w in listed()}
            click('.pipelines-list button[title="New pipeline"]')
            driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
            made = wait_until("the new pipeline", lambda: [w["id"] for w in listed() if w["id"] not in before])
            state["id"] = made[0]
            editor.pick("Schedule", "local.schedule.every")
            editor.done_picking()
            editor.next_step("Schedule", "feed window", "local.notify.feed")

            def saved():
                w = next((w for w in listed() if w["id"] == state["id"]), None)
                return w if w and len(w["edges"]) == 1 else None

            w = wait_until("the two steps in the back end", saved)
            expect_equal("steps", sorted(n["typeId"] for n in w["nodes"]),
                         ["local.notify.feed", "local.schedule.every"])

        run.check("Schedule -> Show in a feed window is built by clicks", build)

        def feed_window_opens():
            click(".pipeline-header button", "Run now", exact=True)
            window = wait_until("the feed window", lambda: (
                lambda w: w if w and x11.viewable(w) else None)(x11.window_titled(program.pid, FEED_TITLE)))
            state["window"] = window
            x11.raise_window(window)
            width, height, rows = capture_when_drawn(x11, window, "the feed window to draw its entry")
            write_png(os.path.join(shots, "feed-window.png"), width, height, rows)
            feeds = answer(invoke(driver, "pipelines_feeds"), "feeds")
            expect_equal("feed list", [(f["title"], f["total"], f["key"]["workflowId"]) for f in feeds],
                         [("Schedule", 1, state["id"])])

        run.check("Run now opens the feed window titled “Schedule · Talvick” with the entry", feed_window_opens)

        def deleting_closes_it():
            click(".pipeline-header button", "Delete", exact=True)
            click(".pipeline-header button.danger")
            wait_until("the feed window to close", lambda: x11.window_titled(program.pid, FEED_TITLE) is None
                       or not x11.viewable(state["window"]))
            expect_equal("feed list after deleting", answer(invoke(driver, "pipelines_feeds"), "feeds"), [])

        run.check("deleting the pipeline closes its feed window", deleting_closes_it)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
