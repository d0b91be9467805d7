#!/usr/bin/python3
"""End-to-end run of the main window's Settings dialog and About sheet in the real `talvick`
window, driven as a user drives it.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 settings_e2e.py PATH/TO/talvick SCREENSHOT_FOLDER

  - the window, made as small as 640 × 480 the way a window manager resizes it, stays 800 × 600
    with every top-bar button whole (smallest-window.png);
  - the top bar's "Settings" opens the dialog; in Sounds, "Mute Talvick's sounds" is ticked, and in
    Background "Pause This computer while it isn't on screen" is clicked (it starts ticked)
    (saved as settings-dialog.png);
  - the program is ended and started again: the dialog shows both as they were left;
  - the version button opens the About sheet with the version line and the open-source notices;
    the filter finds @xyflow/react, whose entry opens on its licence text (about.png);
  - Settings → About shows the version and its "About Talvick" opens the same sheet, whose filter
    finds the Unicode data entry and hides the Data group when nothing in it matches
    (settings-about.png, about-data-filter.png).
Commands are called only to check what the clicks did.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Keyring, Editor, Failure, Run, WebDriverError,  # noqa: E402
                               X11, alive, answer, expect_equal, invoke, wait_until, xdotool)

# The checkbox inside the label that holds the text, in the dialog's shown section.
BOX = """
for (const label of document.querySelectorAll('.settings-dialog label.check')) {
  if (label.textContent.replace(/\\s+/g, ' ').trim() === arguments[0])
    return label.querySelector('input');
}
return null;
"""

MUTE = "Mute Talvick's sounds"
PAUSE = "Pause This computer while it isn't on screen"


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    run = Run(binary)
    # An unlocked keychain, as a signed-in user has: a locked or missing one puts its prompt over
    # the window whenever the program asks it again.
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        driver = program.start(["--automation"])
        wait_until("the main window", lambda: driver.find(".topbar .topbar-button"))
        editor = Editor(driver, X11(), program.pid)

        state = {}

        def box(text):
            return wait_until(f"the checkbox “{text}”", lambda: driver.execute(BOX, text))

        def section(name):
            editor.click('.settings-dialog [aria-label="Settings section"] [role="tab"]', name,
                         exact=True)

        def change_settings():
            editor.click(".topbar .topbar-button", "Settings", exact=True)
            driver.wait_for("the Settings dialog", '.settings-dialog[aria-label="Settings"]')
            section("Sounds")
            driver.click(box(MUTE))
            wait_until("the mute kept", lambda: answer(
                invoke(driver, "pipelines_sounds"), "sounds")["muted"])
            section("Background")
            # On unless the user turned it off: the click turns it the other way.
            state["pause"] = not driver.execute("return arguments[0].checked", box(PAUSE))
            driver.click(box(PAUSE))
            wait_until("the pause kept", lambda: answer(
                invoke(driver, "background_settings"), "background")["pauseThisComputer"]
                == state["pause"])
            expect_equal("the box", driver.execute("return arguments[0].checked", box(PAUSE)),
                         state["pause"])
            driver.screenshot(os.path.join(shots, "settings-dialog.png"))
            editor.click(".settings-dialog .modal-foot button", "Close", exact=True)
            wait_until("the dialog to close", lambda: not driver.exists(".settings-dialog"))

        def smallest_size():
            x11 = X11()
            window = wait_until("the main window's X window",
                                lambda: x11.window_titled(program.pid, "Talvick"))
            # As a window manager resizes it when the user drags its corner inwards.
            xdotool("windowsize", str(window), "640", "480")
            time.sleep(1.5)
            size = driver.execute("return [innerWidth, innerHeight]")
            if size[0] < 800 or size[1] < 600:
                raise Failure(f"the window became {size[0]} × {size[1]}")
            # A label cut off, past the window's edge, or broken over two lines.
            misfits = (
                "const bar = document.querySelector('.topbar');"
                "const lines = (b) => { const r = document.createRange(); r.selectNodeContents(b);"
                " return new Set([...r.getClientRects()].filter((x) => x.width > 0)"
                ".map((x) => Math.round(x.top))).size; };"
                "return [...bar.querySelectorAll('button')].filter((b) =>"
                " b.scrollWidth > b.clientWidth + 1 || b.getBoundingClientRect().right > innerWidth"
                " || b.getBoundingClientRect().right > b.parentElement.getBoundingClientRect().right + 1"
                " || lines(b) > 1).map((b) => b.textContent)")
            clipped = driver.execute(misfits)
            if clipped:
                driver.screenshot(os.path.join(shots, "smallest-window-clipped.png"))
                raise Failure(f"top bar buttons clipped or wrapped: {clipped!r}")
            driver.screenshot(os.path.join(shots, "smallest-window.png"))
            # This computer shows the live indicator beside the version as well.
            editor.click(".segmented button", "This computer")
            wait_until("This computer to show", lambda: driver.exists(".workspace-processes"))
            clipped = driver.execute(misfits)
            if clipped:
                raise Failure(f"top bar buttons on This computer clipped or wrapped: {clipped!r}")
            driver.screenshot(os.path.join(shots, "smallest-window-computer.png"))
            editor.click(".segmented button", "Pipelines")
            wait_until("Pipelines to show", lambda: driver.exists(".workspace-pipelines"))
            xdotool("windowsize", str(window), "1280", "800")
            time.sleep(1)

        run.check("the window keeps a smallest size at which the top bar fits", smallest_size)

        run.check("Mute and Pause are changed in the Settings dialog", change_settings)

        def kept_after_restart():
            nonlocal driver, editor
            pid = program.pid
            program.stop()
            wait_until("the program to end", lambda: not alive(pid))
            time.sleep(0.5)
            driver = program.start(["--automation"])
            editor = Editor(driver, X11(), program.pid)
            wait_until("the main window", lambda: driver.find(".topbar .topbar-button"))
            editor.click(".topbar .topbar-button", "Settings", exact=True)
            section("Sounds")
            expect_equal("mute after a restart",
                         driver.execute("return arguments[0].checked", box(MUTE)), True)
            section("Background")
            expect_equal("pause after a restart",
                         driver.execute("return arguments[0].checked", box(PAUSE)), state["pause"])
            editor.click(".settings-dialog .modal-foot button", "Close", exact=True)

        run.check("both are kept after the program started again", kept_after_restart)

        def about():
            info = answer(invoke(driver, "app_info"), "app_info")
            editor.click(".topbar .version-button", what="the version button")
            driver.wait_for("the About sheet", '.about-sheet[aria-label="About Talvick"]')
            wait_until("the version line", lambda: driver.execute(
                "return document.querySelector('.about-sheet .about-version').textContent")
                == f"Version {info['version']} · Linux ({info['arch']})")
            find = driver.wait_for("the notices' filter", '.about-sheet input[type="search"]')
            count = driver.execute(
                "return document.querySelector('.about-sheet .notices-find h4').textContent")
            if not count.startswith("Software ("):
                raise Failure(f"the software heading: {count!r}")
            driver.click(find)
            driver.send_keys(find, "xyflow")
            editor.click(".about-sheet .notice-head", "@xyflow/react",
                         what="the @xyflow/react entry")
            body = wait_until("the entry's licence text", lambda: driver.execute(
                "const b = document.querySelector('.about-sheet .notice-body .licence-text');"
                "return b && b.textContent"))
            if "Permission is hereby granted" not in body:
                raise Failure(f"the licence text: {body[:200]!r}")
            driver.screenshot(os.path.join(shots, "about.png"))
            editor.click(".about-sheet .modal-foot button", "Close", exact=True)
            wait_until("the sheet to close", lambda: not driver.exists(".about-sheet"))

        run.check("the version button opens About with the notices, filtered and opened", about)

        def about_from_settings():
            info = answer(invoke(driver, "app_info"), "app_info")
            editor.click(".topbar .topbar-button", "Settings", exact=True)
            driver.wait_for("the Settings dialog", '.settings-dialog[aria-label="Settings"]')
            section("About")
            wait_until("the About section's version", lambda: driver.execute(
                "const s = document.querySelector('.settings-dialog [aria-label=\"About\"]');"
                "return s && s.textContent.includes(arguments[0])",
                f"Version {info['version']} · Linux ({info['arch']})"))
            driver.screenshot(os.path.join(shots, "settings-about.png"))
            editor.click(".settings-dialog [aria-label=\"About\"] button", "About Talvick",
                         exact=True)
            wait_until("Settings to close", lambda: not driver.exists(".settings-dialog"))
            find = driver.wait_for("the notices' filter", '.about-sheet input[type="search"]')
            driver.click(find)
            driver.send_keys(find, "unicode")
            data = wait_until("the Data entry found by the filter", lambda: driver.execute(
                "return [...document.querySelectorAll('.about-sheet [aria-label=\"Data\"]"
                " .notice-head')].map((h) => h.textContent)"))
            if not any("Unicode Character Database" in t for t in data):
                raise Failure(f"the Data entries shown: {data!r}")
            driver.send_keys(find, "zzzq")
            wait_until("the Data group hidden when nothing in it matches", lambda: driver.execute(
                "return document.querySelectorAll('.about-sheet [aria-label=\"Data\"]').length")
                == 0)
            driver.screenshot(os.path.join(shots, "about-data-filter.png"))
            editor.click(".about-sheet .modal-foot button", "Close", exact=True)

        run.check("Settings → About opens the sheet, whose filter covers the Data entries",
                  about_from_settings)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()

    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
