#!/usr/bin/python3
"""End-to-end: the main window's page is let go while the window is hidden and comes back as it was.

    tests/run_gui.sh /usr/bin/python3 page_drop_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

talvick-e2e's test file shortens the wait before a hidden window's page goes to 1.5 s. What it
checks, in one run of the program:
  - with two pipelines made with "+ New", the second one opened from the list and the Accounts pane
    open, and then the Settings dialog open: closing the window (as the window manager does) keeps
    the page while the dialog is open, and a second start shows the same page with the dialog;
  - with the dialog closed, closing the window hides it and, after the wait, its page's web
    process ends while the program keeps running; a second start brings the window back, as the
    user brings it back, and it shows the same view: the same pipeline open in the editor and the
    Accounts pane open, drawn as before (WebKitWebDriver ends its session with the page's process,
    so this is read from the X server, last);
  - after the page went once more, the tray menu's Settings (clicked through the menu the tray
    icon exports, as the tray host does) shows the window and its page, loading again, opens the
    Settings dialog.
Screenshots: page-before-drop.png, page-after-drop.png, page-tray-settings.png.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (TIMEOUT, X11, DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               WebDriverError, alive, expect_equal, wait_until, write_png, xdotool)

DROP_MS = 1500


def web_processes(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/comm", encoding="utf-8") as f:
                name = f.read().strip()
        except (OSError, ValueError, IndexError):
            continue
        if parent == pid and name.startswith("WebKitWebProces"):
            out.append(int(entry))
    return out


def tray_item_clicked(label):
    """Clicks the tray menu's item `label` as the tray host does when the user picks it: through
    the menu the program's tray icon exports (com.canonical.dbusmenu)."""
    from gi.repository import Gio, GLib

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(name, path, iface, method, args, reply):
        return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply),
                             Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def get(name, path, iface, prop):
        return call(name, path, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", (iface, prop)), "(v)")[0]

    items = get("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
    if not items:
        raise Failure("no tray item is registered")
    item = items[-1]
    at = item.find("/")
    name, path = (item[:at], item[at:]) if at > 0 else (item, "/StatusNotifierItem")
    menu = get(name, path, "org.kde.StatusNotifierItem", "Menu")
    _, layout = call(name, menu, "com.canonical.dbusmenu", "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")

    def find(node):
        ident, props, children = node
        if props.get("label", "").replace("_", "") == label:
            return ident
        for child in children:
            found = find(child)
            if found is not None:
                return found
        return None

    ident = find(layout)
    if ident is None:
        raise Failure(f"the tray menu has no item {label}")
    call(name, menu, "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)), "()")


def main():
    binary, shots = sys.argv[1], sys.argv[2]
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    work = tempfile.mkdtemp(prefix="talvick-page-drop-")
    setup = os.path.join(work, "setup.json")
    with open(setup, "w", encoding="utf-8") as f:
        json.dump({"hiddenPageDropMs": DROP_MS}, f)
    program = DrivenProgram(binary, os.path.join(work, "notifications.log"), Keyring.UNLOCKED)
    try:
        driver = program.start(["--automation", "--test-setup", setup])
        pid = program.pid
        x11 = X11()
        editor = Editor(driver, x11, pid)
        driver.wait_for("the pipelines list", ".pipelines-list")
        window = wait_until("the main window shown", lambda: x11.main_window(pid))

        def open_name():
            return driver.execute("const n = document.querySelector('.pipeline-header .pipeline-name');"
                                  "return n ? n.value : null")

        def second_start():
            second = subprocess.run([run.binary, "--test-setup", setup], env=dict(os.environ),
                                    capture_output=True, text=True, timeout=TIMEOUT)
            expect_equal("second start's exit code", second.returncode, 0)
            wait_until("the main window to show", lambda: x11.viewable(x11.main_window(pid) or 0))

        def close_window():
            x11.close(window)
            wait_until("the main window to hide", lambda: not x11.viewable(window))

        def hide_until_page_goes():
            before = web_processes(pid)
            if not before:
                raise Failure("the page has no web process to let go")
            close_window()
            wait_until("the hidden window's page process to end",
                       lambda: not any(p in web_processes(pid) for p in before), timeout=30)
            if not alive(pid):
                raise Failure("the program ended with its page")

        names = []
        shown_before = []

        def set_up_view():
            for _ in range(2):
                editor.click(".pipelines-list .list-head button", "+ New", exact=True)
                # "+ New" opens the step picker on the canvas; the user closes it.
                time.sleep(0.5)
                xdotool("key", "Escape")
            names[:] = wait_until("two pipelines listed", lambda: (lambda n: n if len(n) == 2 else None)(
                driver.execute("return [...document.querySelectorAll('.pipelines-list .item-name')]"
                               ".map((e) => e.textContent)")))
            # The second one, which a page loaded afresh would not open (it opens the first).
            editor.click(".pipelines-list .item-button", names[0], exact=False)
            wait_until("the first pipeline open", lambda: open_name() == names[0])
            editor.click(".pipelines-list .item-button", names[1], exact=False)
            wait_until("the second pipeline open", lambda: open_name() == names[1])
            editor.click(".accounts-button")
            driver.wait_for("the Accounts pane", '.accounts-pane[aria-label="Accounts"]')

        run.check("two pipelines, the second open, the Accounts pane open", set_up_view)

        def dialog_keeps_page():
            driver.execute("window.__e2e_same_page = true")
            editor.click('button.topbar-button[title^="Settings"]', what="the Settings button")
            driver.wait_for("the Settings dialog", '[role="dialog"]')
            before = web_processes(pid)
            close_window()
            time.sleep(DROP_MS / 1000 * 3)
            expect_equal("the page's process", web_processes(pid), before)
            second_start()
            expect_equal("the same page", driver.execute("return window.__e2e_same_page === true"), True)
            driver.wait_for("the Settings dialog still open", '[role="dialog"]')
            xdotool("key", "Escape")
            wait_until("the Settings dialog to close", lambda: not driver.exists('[role="dialog"]'))

        run.check("a page with an open dialog stays while the window is hidden", dialog_keeps_page)

        def settled():
            shot = x11.capture(window)
            if not shot or len({shot[2][y][x:x + 3] for y in range(8, 48, 2) for x in range(0, shot[0] * 3, 12)}) < 4:
                return None
            time.sleep(0.5)
            again = x11.capture(window)
            if not again or again[:2] != shot[:2]:
                return None
            return again if sum(1 for a, b in zip(shot[2], again[2]) if a != b) <= shot[1] // 50 else None

        def drop_and_come_back():
            # The autosave of the new pipelines has run and the view is still.
            time.sleep(2)
            driver.screenshot(os.path.join(shots, "page-before-drop.png"))
            shown = wait_until("the view drawn and still", settled)
            hide_until_page_goes()
            # WebKitWebDriver ends its session with the page's process: from here on the test sees
            # the window as the user does, through the X server.
            second_start()
            wait_until("a page process again", lambda: web_processes(pid))
            time.sleep(1)

            def same_view():
                now = settled()
                if not now or now[:2] != shown[:2]:
                    return None
                changed = sum(1 for a, b in zip(shown[2], now[2]) if a != b)
                return now if changed <= shown[1] // 20 else None

            try:
                again = wait_until("the same view drawn again", same_view)
            except Failure:
                last = x11.capture(window)
                if last:
                    write_png(os.path.join(shots, "page-after-drop-failed.png"), *last)
                write_png(os.path.join(shots, "page-before-drop-x.png"), *shown)
                raise
            write_png(os.path.join(shots, "page-after-drop.png"), *again)
            shown_before[:] = [again]
            if not alive(pid):
                raise Failure("the program ended")

        run.check("a hidden window's page goes and comes back with the same pipeline and pane",
                  drop_and_come_back)

        def tray_settings_after_drop():
            # The view is as the last check left it; its page goes once more while hidden.
            hide_until_page_goes()
            # The tray's Settings shows the window and asks its page to open the Settings dialog,
            # which the page, loading again, hears once it listens.
            tray_item_clicked("Settings")
            wait_until("the main window to show", lambda: x11.viewable(window))
            wait_until("a page process again", lambda: web_processes(pid))
            time.sleep(1)
            try:
                shot = wait_until("the Settings dialog drawn over the view", lambda: (
                    lambda now: now if now and sum(1 for a, b in zip(shown_before[0][2], now[2])
                                                   if a != b) > now[1] // 4 else None)(settled()))
            except Failure:
                last = x11.capture(window)
                if last:
                    write_png(os.path.join(shots, "page-tray-settings-failed.png"), *last)
                raise
            write_png(os.path.join(shots, "page-tray-settings.png"), *shot)

        run.check("the tray's Settings opens the Settings dialog in a page that loads again",
                  tray_settings_after_drop)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
