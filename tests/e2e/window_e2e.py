#!/usr/bin/python3
"""End-to-end: the main window of the real `talvick` program on a desktop like a virtual machine's
(software OpenGL only, no tray host), driven through WebKitWebDriver.

    tests/run_gui.sh /usr/bin/python3 window_e2e.py PATH/TO/talvick SCREENSHOT_FOLDER

What it checks:
  - with only Mesa's software OpenGL (Xvfb has no GPU), the program and its page processes run
    with WebKit's CPU renderer;
  - a page whose process dies (killed as a crash would end it) loads again by itself and draws,
    and draws again after the window is resized (WebKitWebDriver ends its session when a page
    dies, so these are read from the X server);
  - with no tray host, closing the window (as the window manager does when the close button is
    clicked) ends the program: nothing could bring a hidden window back;
  - started again on a desktop with a tray host, the switched-on pipeline is still on; closing
    the window then hides it, keeps the program and the pipeline running and says so once, and a
    second start of the program shows the window again.
Screenshots: window-before-crash.png, window-reloaded.png, window-resized-1000.png,
window-resized-1180.png, window-with-tray.png, window-shown-again.png.
"""

import ctypes
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (TIMEOUT, X11, DrivenProgram, Editor, Failure, Keyring,  # noqa: E402
                               Run, WebDriverError, alive, answer, distinct_colours, expect_equal,
                               invoke, parent_pid, wait_until, write_pipeline_file, write_png)

def environ(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            pairs = f.read().split(b"\0")
    except OSError:
        return {}
    return dict(p.decode(errors="replace").split("=", 1) for p in pairs if b"=" in p)


def descendants(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        p = int(entry)
        up = parent_pid(p)
        while up and up > 1:
            if up == pid:
                found.append(p)
                break
            up = parent_pid(up)
    return found


def web_processes(pid):
    out = []
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/comm", encoding="utf-8") as f:
                if f.read().strip().startswith("WebKitWebProces"):
                    out.append(p)
        except OSError:
            pass
    return out


def fully_drawn(shot):
    """The shot when the page covers the whole window: its header (the top rows) holds text and
    no corner is left unpainted (black); else None."""
    if not shot:
        return None
    width, height, rows = shot
    header = {rows[y][x:x + 3] for y in range(8, min(48, height), 2)
              for x in range(0, width * 3, 3 * 4)}
    corners = [rows[y][3 * x:3 * x + 3] for y in (height - 2, height // 2)
               for x in (width - 2, width // 2)]
    if len(header) < 4 or any(c == b"\0\0\0" for c in corners):
        return None
    return shot


def save_capture(x11, window, path):
    shot = wait_until("the window's pixels", lambda: x11.capture(window))
    write_png(path, *shot)
    return shot


def first_load(driver, x11, pid):
    """The program's main window once its page has loaded."""
    wait_until("the page's first load", lambda: driver.execute(
        "return document.readyState === 'complete' && "
        "document.getElementById('root') && "
        "document.getElementById('root').childElementCount > 0"))
    return wait_until("the main window", lambda: x11.main_window(pid))


def main():
    binary, shots = sys.argv[1], sys.argv[2]
    run = Run(binary)
    runtime = os.environ["XDG_RUNTIME_DIR"]
    home = os.environ["HOME"]
    notices_log = os.path.join(runtime, "notifications.log")
    program = DrivenProgram(binary, notices_log, keyring=Keyring.UNLOCKED, tray=False)
    try:
        driver = program.start(["--automation"])
        pid = program.pid
        x11 = X11()
        editor = Editor(driver, x11, pid)
        window = first_load(driver, x11, pid)

        def cpu_rendering():
            pages = wait_until("a page process", lambda: web_processes(pid))
            # The program sets it for itself before WebKit starts (its /proc environ shows only
            # what it was started with); the processes WebKit starts inherit it.
            for p in pages:
                got = environ(p).get("WEBKIT_SKIA_ENABLE_CPU_RENDERING")
                if got != "1":
                    raise Failure(f"a page process runs without WebKit's CPU renderer ({got!r})")

        run.check("with software OpenGL only, the page draws on the CPU", cpu_rendering)

        # The user's pipeline, imported through the Pipelines pane and switched on.
        path = os.path.join(home, "Every hour.json")
        write_pipeline_file(path, "Every hour", [
            {"id": "t", "typeId": "local.schedule.every", "kind": "trigger",
             "position": {"x": 0, "y": 0}, "config": {"every": 1, "unit": "hours"}},
            {"id": "if", "typeId": "logic.if", "kind": "logic",
             "position": {"x": 300, "y": 0}, "config": None},
        ], [{"id": "e1", "fromNode": "t", "fromPort": "out", "toNode": "if", "toPort": "in"}])
        workflow_id = editor.import_file(path)
        editor.switch_on(workflow_id)

        def page_comes_back():
            before = web_processes(pid)
            if not before:
                raise Failure("no page process to end")
            driver.screenshot(os.path.join(shots, "window-before-crash.png"))
            # WebKitWebDriver ends its session when the page dies: from here on the test sees
            # the window as the user does, through the X server.
            for p in before:
                os.kill(p, signal.SIGKILL)
            wait_until("a new page process", lambda: [p for p in web_processes(pid)
                                                      if p not in before])
            time.sleep(2)

            def drawn():
                shot = fully_drawn(x11.capture(window))
                return shot if shot and distinct_colours(shot[2]) >= 16 else None

            shot = wait_until("the page drawn again", drawn)
            write_png(os.path.join(shots, "window-reloaded.png"), *shot)
            if not alive(pid):
                raise Failure("the program ended with its page")

        run.check("a page whose process ended loads again and draws", page_comes_back)

        def draws_after_resize():
            x11.x.XResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint,
                                            ctypes.c_uint]
            for width, height in ((1000, 660), (1180, 820)):
                x11.x.XResizeWindow(x11.d, window, width, height)
                x11.x.XSync(x11.d, 0)

                def drawn_at_size(w=width, h=height):
                    shot = fully_drawn(x11.capture(window))
                    if not shot or (shot[0], shot[1]) != (w, h):
                        return None
                    # Drawn and settled: a second look a moment later sees nearly the same pixels
                    # (a small part may animate).
                    time.sleep(0.3)
                    again = x11.capture(window)
                    if not again or (again[0], again[1]) != (w, h):
                        return None
                    changed = sum(1 for a, b in zip(shot[2], again[2]) if a != b)
                    return shot if changed <= h // 20 else None

                try:
                    shot = wait_until(f"the page drawn at {width} × {height}", drawn_at_size)
                except Failure:
                    last = x11.capture(window)
                    if last:
                        write_png(os.path.join(shots, f"window-resized-{width}-failed.png"), *last)
                    raise
                write_png(os.path.join(shots, f"window-resized-{width}.png"), *shot)

        run.check("after the reload the page draws again when the window is resized",
                  draws_after_resize)

        def close_without_tray():
            if not alive(pid):
                raise Failure("the program ended before its window was closed")
            x11.close(window)
            wait_until("the program to end", lambda: not alive(pid))

        run.check("closing the window without a tray ends the program", close_without_tray)
        program.stop()

        # The same user on a desktop with a tray host.
        program = DrivenProgram(binary, notices_log, keyring=Keyring.UNLOCKED, tray=True)
        driver = program.start(["--automation"])
        pid = program.pid
        window = first_load(driver, x11, pid)

        def pipeline_on():
            listed = answer(invoke(driver, "pipelines_list"), "pipelines_list")
            if not [p for p in listed if p.get("id") == workflow_id and p.get("enabled")]:
                raise Failure(f"the pipeline is no longer switched on: {listed}")

        def close_with_tray():
            pipeline_on()
            save_capture(x11, window, os.path.join(shots, "window-with-tray.png"))
            x11.close(window)
            wait_until("the window to hide", lambda: not x11.viewable(window))
            notices = wait_until("the close-to-tray notice", lambda: program.notices())
            expect_equal("notice", [(n["summary"], n["body"]) for n in notices], [(
                "Talvick", "Talvick is still running in the system tray. Pipelines keep working.")])
            if not alive(pid):
                raise Failure("closing the window with a tray ended the program")
            pipeline_on()
            with open(os.path.join(os.environ["APPDATA"], "app.talvick", "background.json"),
                      encoding="utf-8") as f:
                expect_equal("hideNoticeShown", json.load(f)["hideNoticeShown"], True)

        run.check("closing the window with a tray hides it and keeps the pipeline running",
                  close_with_tray)

        def second_start_shows():
            second = subprocess.run([run.binary], env=dict(os.environ), capture_output=True,
                                    text=True, timeout=TIMEOUT)
            expect_equal("second start's exit code", second.returncode, 0)
            wait_until("the window to show again", lambda: x11.viewable(window))
            shot = wait_until("the page drawn again", lambda: fully_drawn(x11.capture(window)))
            write_png(os.path.join(shots, "window-shown-again.png"), *shot)
            # Closed a second time, it hides without a second notice.
            x11.close(window)
            wait_until("the window to hide again", lambda: not x11.viewable(window))
            time.sleep(1)
            expect_equal("notices", len(program.notices()), 1)
            if not alive(pid):
                raise Failure("the program ended")

        run.check("a second start shows the hidden window again", second_start_shows)

    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
