#!/usr/bin/python3
"""End-to-end run of the real `talvick` program, driven through WebKitWebDriver.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 app_e2e.py PATH/TO/talvick

What it checks, in one run of the program started hidden in the tray ("--background"):
  - the main window loads the embedded page;
  - a script in the page invokes `app_info` and gets its answer;
  - `app_inf`, a name no command has, is refused before any handler with the ACL text (a window's
    permission set grants only names of commands; "Command … not found" is what a granted name
    without a handler gets, which the headless shell tests cover);
  - a command outside the main window's permission set is answered with the ACL text;
  - an event the back end emits reaches the page's listener;
  - a second start of the program exits 0 and the first one shows its window;
  - closing the main window (as the window manager does) hides it, keeps the program running and
    shows the close-to-tray notice once;
  - ending the WebDriver session ends the program, and GTK reported no misuse while it ran and
    ended (its tray menu, replaced at start and dropped at the end, included).
The W3C WebDriver protocol is spoken with the standard library alone; nothing leaves loopback.
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (TIMEOUT, X11, DrivenProgram, Failure, Run,  # noqa: E402
                               WebDriverError, alive, expect_equal, invoke, wait_until)


def main():
    binary = sys.argv[1]
    run = Run(binary)
    runtime = os.environ["XDG_RUNTIME_DIR"]
    data_dir = os.path.join(os.environ["APPDATA"], "app.talvick")
    notices_log = os.path.join(runtime, "notifications.log")

    errors_log = os.path.join(runtime, "errors.log")
    program = DrivenProgram(binary, notices_log, errors_log=errors_log)
    try:
        driver = program.start(["--automation", "--background"])
        pid = program.pid
        x11 = X11()

        def first_load():
            expect_equal("page address", driver.url(), "talvick://localhost/index.html")
            state = wait_until("the page's first load", lambda: driver.execute(
                "return document.readyState === 'complete' && "
                "document.getElementById('root') && "
                "document.getElementById('root').childElementCount > 0 && "
                "{title: document.title, bridge: typeof window.__TALVICK__, "
                " secure: window.isSecureContext}"))
            expect_equal("page", state, {"title": "Talvick", "bridge": "object", "secure": True})

        run.check("the main window loads the embedded page", first_load)

        def hidden_at_start():
            # The page has loaded, so setup has run: a window it kept hidden was never mapped.
            window = x11.main_window(pid)
            if window and x11.viewable(window):
                raise Failure("the main window is shown although the start asked for the tray")

        run.check("a start with --background stays in the tray", hidden_at_start)

        run.check("app_info answers", lambda: expect_equal(
            "app_info", invoke(driver, "app_info"),
            {"ok": {"arch": "x86_64", "os": "linux", "version": "0.1.1"}}))
        run.check("app_inf is refused", lambda: expect_equal(
            "app_inf", invoke(driver, "app_inf"), {"error": "Command app_inf not allowed by ACL"}))
        run.check("a command outside the window's permission set is refused", lambda: expect_equal(
            "plugin:window|set_title", invoke(driver, "plugin:window|set_title", {"title": "x"}),
            {"error": "Command plugin:window|set_title not allowed by ACL"}))

        def second_start():
            driver.execute_async("""
                const done = arguments[arguments.length - 1];
                window.__e2e_events = [];
                window.__TALVICK__.listen('background_shown',
                    (e) => window.__e2e_events.push(e)).then(() => done(true));""")
            second = subprocess.run([run.binary], env=dict(os.environ), capture_output=True,
                                    text=True, timeout=TIMEOUT)
            expect_equal("second start's exit code", second.returncode, 0)
            expect_equal("second start's standard error", second.stderr, "")
            events = wait_until("background_shown in the page",
                                lambda: driver.execute("return window.__e2e_events.length > 0 "
                                                       "&& window.__e2e_events;"))
            expect_equal("event", [e.get("event") for e in events], ["background_shown"])
            expect_equal("payload", events[0].get("payload"), None)
            wait_until("the main window to show",
                       lambda: x11.viewable(x11.main_window(pid) or 0))
            if not alive(pid):
                raise Failure("the first copy ended")

        run.check("a second start hands over and the back end's event reaches the page",
                  second_start)

        def close_keeps_running():
            window = x11.main_window(pid)
            x11.close(window)
            wait_until("the main window to hide", lambda: not x11.viewable(window))
            if not alive(pid):
                raise Failure("closing the main window ended the program")
            expect_equal("the page still answers", invoke(driver, "background_settings")["ok"]
                         ["dontRunInBackground"], False)
            notices = wait_until("the close-to-tray notice", lambda: os.path.exists(notices_log)
                                 and open(notices_log, encoding="utf-8").read().splitlines())
            # Not installed with a desktop entry, the notice comes from the program by its file name.
            expect_equal("notice", [json.loads(n) for n in notices], [{
                "app": os.path.basename(binary), "summary": "Talvick",
                "body": "Talvick is still running in the system tray. Pipelines keep working."}])
            with open(os.path.join(data_dir, "background.json"), encoding="utf-8") as f:
                expect_equal("hideNoticeShown", json.load(f)["hideNoticeShown"], True)

        run.check("closing the main window keeps the program running in the tray",
                  close_keeps_running)

        def session_end_quits():
            driver.delete_session()
            wait_until("the program to end", lambda: not alive(pid))
            with open(errors_log, encoding="utf-8", errors="replace") as f:
                misuse = [line for line in f.read().splitlines() if "-CRITICAL **" in line]
            expect_equal("GTK's critical warnings", misuse, [])

        run.check("ending the session ends the program", session_end_quits)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()

    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
