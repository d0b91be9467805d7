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
  - a click on the entry's "Open" button (real X input: the feed window is not a WebDriver
    browsing context) opens the link typed into the feed step's "Open link" setting with the
    desktop's default browser, which in the private XDG folders is a recorder of what it was
    asked to open;
  - "Delete" and its confirmation in the pipeline's header delete the pipeline, and the feed
    window closes with it.
"""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (X11, DrivenProgram, Editor, Keyring, Failure, Run,  # noqa: E402
                               WebDriverError, answer, capture_when_drawn, expect_equal, invoke,
                               wait_until, write_png, xdotool)

FEED_TITLE = "Schedule \u00b7 Talvick"
# Never fetched: the test's browser only writes down what it was asked to open.
LINK = "https://127.0.0.1:9/garden/frost-warning"


def install_recording_browser(log):
    """Makes a recorder the default http and https handler of the private XDG folders: it
    appends each address it is asked to open to `log`."""
    script = os.path.join(os.path.dirname(log), "browser.sh")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{log}'\n")
    os.chmod(script, 0o755)
    apps = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "talvick-e2e-recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recording browser\n"
                f"Exec={script} %u\n"
                "MimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n")
    os.makedirs(os.environ["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=talvick-e2e-recorder.desktop\n"
                "x-scheme-handler/http=talvick-e2e-recorder.desktop\n")


def opened_links(log):
    try:
        with open(log, encoding="utf-8") as f:
            return f.read().splitlines()
    except OSError:
        return []


def button_boxes(width, height, rows):
    """The buttons of a window's picture, as boxes (left, top, right, bottom) from the top row of
    buttons to the bottom one and left to right in a row. A button is drawn filled with one
    colour: the colour of most long horizontal runs other than the page's background."""
    px = [[tuple(r[3 * x:3 * x + 3]) for x in range(width)] for r in rows]
    background = px[height - 1][width - 1]
    runs = {}
    for line in px:
        x = 0
        while x < width:
            end = x
            while end < width and line[end] == line[x]:
                end += 1
            if end - x >= 12 and line[x] != background:
                runs[line[x]] = runs.get(line[x], 0) + end - x
            x = end
    if not runs:
        return []
    fill = max(runs, key=runs.get)
    # Bands of rows holding the fill colour, then columns of each band split at gaps.
    boxes = []
    y = 0
    while y < height:
        if fill not in px[y]:
            y += 1
            continue
        top = y
        while y < height and fill in px[y]:
            y += 1
        columns = [any(px[yy][x] == fill for yy in range(top, y)) for x in range(width)]
        x = 0
        while x < width:
            if not columns[x]:
                x += 1
                continue
            left = x
            while x < width and (columns[x] or any(columns[x:x + 3])):
                x += 1
            if x - left >= 16 and y - top >= 12:
                boxes.append((left, top, x, y))
    return boxes


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    # An unlocked keychain, as a signed-in user has: a locked or missing one puts its prompt over
    # the window whenever the program asks it again.
    program = DrivenProgram(binary, os.path.join(os.environ["XDG_RUNTIME_DIR"], "notifications.log"),
                            Keyring.UNLOCKED)
    browser_log = os.path.join(tempfile.mkdtemp(prefix="talvick-feeds-"), "opened.log")
    install_recording_browser(browser_log)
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
            # The feed step's settings are open: what each entry's Open button opens.
            driver.replace_text(driver.wait_for("the feed step's Open link", "#pl-field-open"), LINK)

            def saved():
                w = next((w for w in listed() if w["id"] == state["id"]), None)
                feed = next((n for n in w["nodes"] if n["typeId"] == "local.notify.feed"), None) if w else None
                return w if w and len(w["edges"]) == 1 and feed and feed["config"].get("open") == LINK else None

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
            state["shot"] = (width, height, rows)
            feeds = answer(invoke(driver, "pipelines_feeds"), "feeds")
            expect_equal("feed list", [(f["title"], f["total"], f["key"]["workflowId"]) for f in feeds],
                         [("Schedule", 1, state["id"])])

        run.check("Run now opens the feed window titled “Schedule · Talvick” with the entry", feed_window_opens)

        def open_button_opens_the_link():
            if "shot" not in state:
                raise Failure("no picture of the feed window from the check before")
            width, height, rows = state["shot"]
            boxes = button_boxes(width, height, rows)
            # The entry's row is the last one with buttons: "Open", then "Clear".
            entry_row = [b for b in boxes if b[1] == boxes[-1][1]] if boxes else []
            if len(entry_row) != 2:
                raise Failure(f"the entry's buttons in the picture: {entry_row!r} of {boxes!r}")
            left, top, right, bottom = entry_row[0]
            x11.raise_window(state["window"])
            xdotool("mousemove", "--window", str(state["window"]), str((left + right) // 2),
                    str((top + bottom) // 2))
            xdotool("click", "1")
            wait_until("the browser asked to open the link", lambda: opened_links(browser_log))
            expect_equal("links opened", opened_links(browser_log), [LINK])

        run.check("the entry's Open button opens its link in the default browser",
                  open_button_opens_the_link)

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
        shutil.rmtree(os.path.dirname(browser_log), ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
