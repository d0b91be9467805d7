#!/usr/bin/python3
"""End-to-end run of the Email lists pane in the real `talvick` window, driven as a user drives it.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 email_lists_e2e.py PATH/TO/talvick SCREENSHOT_FOLDER

In one run of the program, with the window shown:
  - the pipelines list's "Email lists" button opens the pane; "New email list" opens the editor,
    where a name is typed and two people are pasted; the editor says what it understood;
  - "Import from a .csv or .txt file…" opens the desktop's file dialog, where the CSV file's path
    is typed (real X key presses through xdotool, as a user types into the dialog); the file's
    person is appended to the people;
  - "Add list" saves it: the row shows three people, not used yet;
  - a pipeline that sends to the list, made by the user earlier, is stored while the program is
    closed (no step of this build offers the list field yet); after a new start the pane shows
    the list used by 1 pipeline; the pane is saved as email-lists.png;
  - "Edit" renames the list; "Delete" asks again with the pipeline that will stop sending, and the
    list is gone, in the pane and in the back end.
"""

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (X11, DrivenProgram, Keyring, Failure, Run, WebDriverError,  # noqa: E402
                               alive, answer, expect_equal, invoke, wait_until, write_png)

# The program's data folder under APPDATA (run_gui.sh sets it).
APP_FOLDER = "app.talvick"

ROWS = """
const text = (e) => e ? e.innerText.replace(/\\s+/g, ' ').trim() : null;
return [...document.querySelectorAll('.lists-pane .list-row')].map(
  (row) => text(row.querySelector('.list-name')) + ' | ' + text(row.querySelector('.muted')));
"""


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    if not shutil.which("xdotool"):
        print("SKIPPED: xdotool is not installed", flush=True)
        return 77
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    # An unlocked keychain, as a signed-in user has: a locked or missing one puts its prompt over
    # the window whenever the program asks it again.
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    csv_path = os.path.join(os.environ["HOME"], "people.csv")
    with open(csv_path, "w", encoding="utf-8") as f:
        f.write("First Name,Last Name,E-mail Address\nCarl,Jones,carl@example.com\n")
    try:
        driver = program.start(["--automation"])
        wait_until("the pipelines view",
                   lambda: driver.find('.pipelines-list button[title="New pipeline"]'))

        def click(css, text=None, exact=False, what=None):
            what = what or f"{css} {text or ''}".strip()
            for attempt in range(3):
                try:
                    driver.click(driver.wait_for(what, css, text, exact))
                    return
                except WebDriverError as e:
                    # The pane may draw itself again between finding and clicking.
                    if "stale" not in str(e) or attempt == 2:
                        raise Failure(f"clicking {what}: {e}") from None
                    time.sleep(0.2)

        def rows():
            return driver.execute(ROWS)

        def wait_rows(what, wanted):
            try:
                wait_until(what, lambda: rows() == wanted or None)
            except Failure:
                pane = driver.execute(
                    "const p = document.querySelector('.lists-pane'); return p ? p.innerText : null")
                raise Failure(f"{what}: the rows read {rows()}, not {wanted} (the pane: {pane!r})") from None

        def lists():
            return answer(invoke(driver, "pipelines_email_lists"), "pipelines_email_lists")

        def make_a_list():
            click(".pipelines-list .list-pane-button", "Email lists")
            driver.wait_for("the pane", '.lists-pane[aria-label="Email lists"]')
            click(".lists-pane button", "New email list")
            name = driver.wait_for("the name field", ".list-editor input[placeholder='Release']")
            driver.click(name)
            driver.send_keys(name, "Release")
            people = driver.wait_for("the people field", ".list-editor textarea")
            driver.click(people)
            driver.send_keys(people, "Ann Lee <ann@example.com>, bob@example.com")
            wait_until("the editor's reading", lambda: driver.find(
                ".list-editor .status", "2 people understood"))

            click(".list-editor button.link", "Import from a .csv or .txt file…")
            window = wait_until("the file dialog", lambda: subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--name", "Import email addresses"],
                capture_output=True, text=True).stdout.split())
            # In the dialog: "Home" in its side bar, then a double click on the file, with the
            # real pointer (the dialog ignores sent events).
            time.sleep(1)
            if os.environ.get("TALVICK_E2E_DEBUG"):
                shot = X11().capture(int(window[-1]))
                if shot:
                    write_png(os.path.join(shots, "import-dialog.png"), *shot)
            geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window[-1]],
                                      capture_output=True, text=True).stdout
            g = dict(line.split("=") for line in geometry.split())
            subprocess.run(["xdotool", "mousemove", str(int(g["X"]) + 57), str(int(g["Y"]) + 59),
                            "click", "1"], check=True)
            time.sleep(1)
            subprocess.run(["xdotool", "mousemove", str(int(g["X"]) + 223), str(int(g["Y"]) + 83),
                            "click", "--repeat", "2", "--delay", "120", "1"], check=True)
            try:
                wait_until("the imported person", lambda: "Carl Jones <carl@example.com>" in (
                    driver.execute("return document.querySelector('.list-editor textarea').value")
                    or ""))
            except Failure:
                note = driver.execute(
                    "const n = document.querySelector('.list-editor .note');"
                    "return n ? n.textContent : null")
                dialog = subprocess.run(["xdotool", "search", "--name", "Import email addresses"],
                                        capture_output=True, text=True).stdout.split()
                if dialog and os.environ.get("TALVICK_E2E_DEBUG"):
                    x = X11()
                    for i, w in enumerate(x.toplevels()):
                        shot = X11().capture(int(w))
                        if shot:
                            write_png(os.path.join(shots, f"import-dialog-after-{i}.png"), *shot)
                raise Failure(f"no imported person (note: {note}; dialog open: {bool(dialog)})")
            wait_until("the new reading", lambda: driver.find(
                ".list-editor .status", "3 people understood"))
            click(".list-editor button[type=submit]", "Add list")
            wait_rows("the saved row", ["Release | 3 people · not used yet"])
            saved = lists()
            expect_equal("the saved members", saved[0]["addresses"], [
                {"email": "ann@example.com", "name": "Ann Lee"}, {"email": "bob@example.com"},
                {"email": "carl@example.com", "name": "Carl Jones"}])

        if not run.check("a list made by pasting and importing a CSV file", make_a_list):
            return run.summary()

        def used_and_renamed():
            nonlocal driver
            list_id = lists()[0]["id"]
            # A pipeline the user made earlier that sends to the list, stored as the program keeps
            # it (no step of this build offers the list field yet): written while the program is
            # closed, then the program is started again on the same data.
            program.stop()
            wait_until("the program to end", lambda: not alive(program.pid) or None)
            data = os.path.join(os.environ["APPDATA"], APP_FOLDER)
            graph = {"nodes": [{"id": "n", "typeId": "local.notify.desktop", "kind": "action",
                                "position": {"x": 0, "y": 0},
                                "config": {"title": "Out", "sendTo": "list", "list": list_id}}],
                     "edges": []}
            db = sqlite3.connect(os.path.join(data, "pipelines.sqlite3"))
            with db:
                db.execute("INSERT INTO workflows (id, name, enabled, graph, created_ms, updated_ms) "
                           "VALUES ('w-release', 'Release notes', 0, ?, 1, 1)", (json.dumps(graph),))
            db.close()
            driver = program.start(["--automation"])
            wait_until("the pipelines view",
                       lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
            click(".pipelines-list .list-pane-button", "Email lists")
            wait_rows("the use of the list", ["Release | 3 people · used by 1 pipeline"])
            expect_equal("its title", driver.execute(
                "return document.querySelector('.lists-pane .list-row span[title]').title"),
                "Release notes")
            click(".lists-pane .list-row button", "Edit", exact=True)
            # The pane draws itself again while the program's first loads come in after the
            # restart: the field is found afresh until one holds still long enough to type into.
            for attempt in range(15):
                try:
                    name = driver.wait_for("the name field", ".list-editor input[placeholder='Release']")
                    driver.replace_text(name, "Release team")
                    break
                except WebDriverError as e:
                    if "stale" not in str(e) or attempt == 14:
                        raise
                    time.sleep(0.3)
            wait_until("the typed name", lambda: driver.execute(
                "return document.querySelector('.list-editor input').value") == "Release team")
            # The editor's reading of the people comes in after a moment and moves Save down;
            # the user clicks Save once the form has settled.
            wait_until("the editor's reading", lambda: driver.find(
                ".list-editor .status", "3 people understood"))
            click(".list-editor button[type=submit]", "Save", exact=True)
            try:
                wait_until("the editor to close", lambda: not driver.exists(".list-editor"))
            except Failure:
                driver.screenshot(os.path.join(shots, "email-lists-editor-open.png"))
                editor = driver.execute(
                    "const e = document.querySelector('.list-editor'); return e ? e.innerText : null")
                raise Failure(f"the editor didn't close after Save (it reads {editor!r})") from None
            wait_rows("the renamed row", ["Release team | 3 people · used by 1 pipeline"])
            expect_equal("the saved name", lists()[0]["name"], "Release team")
            time.sleep(1)  # the window draws the closed editor before it is captured
            driver.screenshot(os.path.join(shots, "email-lists.png"))

        run.check("the pane shows which pipelines use a list; Edit renames it", used_and_renamed)

        def deleted():
            click(".lists-pane .list-row button", "Delete", exact=True)
            click(".lists-pane .list-row button.danger", "Delete (1 pipeline will stop sending)")
            wait_rows("the row to go", [])
            expect_equal("the lists", lists(), [])

        run.check("Delete asks again, naming the pipelines that stop sending", deleted)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()

    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
