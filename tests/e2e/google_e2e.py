#!/usr/bin/python3
"""End-to-end run of the Google steps in the real window of the talvick-e2e build, against our
Google fake (tests/fakes/google_fake.py, TLS on loopback with a CA made for the run). The test
file given with --test-setup points Google's addresses at it and checks Google triggers every
two seconds.

    tests/run_gui.sh /usr/bin/python3 google_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

As a user does it: the own Google client is saved and a Google account signed in from the
Accounts pane (the run's browser follows the fake's consent redirect); "New email (Gmail)" ->
"Reply to email (Gmail)", and "Archive email" after the trigger, is built with the step picker and switched on through
its review; an email that arrives in the fake's mailbox starts a run whose reply card is edited
and approved in the Approvals pane (google-gmail.png); Python's email package reads the reply's
threading headers, and the email leaves the Inbox. Then "Event starting soon (Calendar)" ->
"Create event (Calendar)" is built and switched on; an event put in the calendar five minutes
ahead runs it, and the approved event reaches the calendar (google-calendar.png). A comment on a
doc chosen with "Choose files in Google…" runs "Reply to comment" (google-drive-pick.png), and our own
reply starts no run. Last "New or changed row (Google Sheets)" -> "Create doc from template" ->
"Add text to a doc" is built with the spreadsheet, the template and the log doc each chosen in
Google's picker; a row added to the sheet makes a filled copy of the template, and the approved
text lands at the end of the log (google-sheets.png).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from updates_e2e import make_certificates  # noqa: E402
from sign_in_e2e import install_browser  # noqa: E402
from webdriver_support import (X11, DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               WebDriverError, answer, expect_equal, invoke, wait_until)

CLIENT_ID = "123456789012-e2eclientabcdefghijklmnopqrstuv.apps.googleusercontent.com"
CLIENT_SECRET = "e2e-own-secret"
CHECK_MS = 2000
FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "google_fake.py")


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class GoogleFake:
    """Our Google fake as a child process, steered through its control port."""

    def __init__(self, cert, key):
        self.port, self.control_port = free_port(), free_port()
        self.process = subprocess.Popen(["/usr/bin/python3", FAKE, str(self.port), str(self.control_port), cert, key],
                                        stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise Failure("the Google fake didn't start")

    def control(self, path, arg=None):
        data = json.dumps(arg).encode() if arg is not None else b""
        request = urllib.request.Request(f"http://127.0.0.1:{self.control_port}{path}", data=data, method="POST")
        with urllib.request.urlopen(request, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    work = tempfile.mkdtemp(prefix="talvick-google-")
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    fake = None
    try:
        ca, cert, key = make_certificates(work, [])
        fake = GoogleFake(cert, key)
        fake.control("/clock", int(time.time() * 1000))  # comments are judged by the program's clock
        origin = f"https://127.0.0.1:{fake.port}"
        install_browser(ca, os.path.join(work, "browser.log"))
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            json.dump({"extraCaFile": ca,
                       "endpoints": {name: origin for name in ("google_accounts", "google_oauth2", "google_openid",
                                                               "gmail_api", "google_apis", "google_sheets", "google_docs")},
                       "checkPeriodsMs": {"google": CHECK_MS}}, f)
        driver = program.start(["--automation", "--test-setup", setup_file])
        editor = Editor(driver, X11(), program.pid)
        click = editor.click
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}

        def section(provider):
            return f'.accounts-pane section[data-provider="{provider}"]'

        def field(form, label):
            return wait_until(f"the field {label}", lambda: driver.execute(
                "const l = [...document.querySelectorAll(arguments[0] + ' label')]"
                ".find((x) => x.textContent.trim().startsWith(arguments[1]));"
                "return l ? l.querySelector('input') : null", form, label))

        def sign_in():
            click(".accounts-button")
            driver.wait_for("the pane", '.accounts-pane[aria-label="Accounts"]')
            head = section("google") + " .section-head"
            driver.wait_for("the Google section", head)
            if driver.execute("return document.querySelector(arguments[0]).getAttribute('aria-expanded')", head) != "true":
                click(head)
            client = section("google") + ' form[aria-label="Google OAuth client"]'
            driver.wait_for("the set-up guide", section("google") + ' [aria-label="Kind of Google account"]')
            click(section("google") + ' [aria-label="Kind of Google account"] label', "Personal Gmail")
            driver.replace_text(field(client, "Client ID"), CLIENT_ID)
            driver.replace_text(field(client, "Client secret"), CLIENT_SECRET)
            click(client + ' button[type="submit"]', "Save")
            driver.wait_for("saved", client + " .ok", "Saved.")
            click(section("google") + " .sign-in-button button", "Add a Google account", exact=True)
            driver.wait_for("the Google address card", section("google") + " .account-address", "ann@example.com")
            accounts = [a for a in answer(invoke(driver, "pipelines_accounts"), "accounts") if a["provider"] == "google"]
            expect_equal("the Google account", [a["email"] for a in accounts], ["ann@example.com"])
            state["account"] = accounts[0]["id"]
            click(".accounts-button")

        if not run.check("the own Google client is saved and an account signed in from the Accounts pane", sign_in):
            return run.summary()

        def type_into(css, text):
            driver.replace_text(driver.wait_for(css, css), text)

        def close_settings():
            if driver.exists(".node-settings"):
                click('.node-settings button.close[aria-label="Close"]', what="the settings pane's Close")
                wait_until("the settings pane to close", lambda: not driver.exists(".node-settings"))

        def settled(wid):
            """Waits for the saved pipeline to have no problems; access the sign-in didn't give is
            asked for with "Allow in Google"."""
            def clean():
                w = editor.listed(wid)
                return w if w["problems"] == [] and w["missingAccess"] == [] else None
            try:
                wait_until("no problems left", clean, timeout=15)
                return
            except Failure:
                pass
            w = editor.listed(wid)
            if w["missingAccess"] and driver.find("button", "Allow in Google"):
                driver.click(driver.find("button", "Allow in Google"))
            try:
                wait_until("no problems left", clean, timeout=30)
            except Failure:
                w = editor.listed(wid)
                raise Failure(f"problems left: {w['problems']}, missing access: {w['missingAccess']}")

        def new_pipeline(search, type_id):
            """A new pipeline with the trigger picked and the signed-in account chosen on its
            account step; gives its id."""
            before = {w["id"] for w in editor.pipelines()}
            click('.pipelines-list button[title="New pipeline"]')
            driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
            wid = wait_until("the new pipeline", lambda: [w["id"] for w in editor.pipelines() if w["id"] not in before])[0]
            editor.pick(search, type_id)
            editor.done_picking()
            w = wait_until("the trigger and the steps before it", lambda: (
                lambda w: w if w and any(n["typeId"] == "google.account" for n in w["nodes"]) else None)(editor.listed(wid)))
            account = next(n for n in w["nodes"] if n["typeId"] == "google.account")
            if not driver.exists(".account-field select"):
                click(f'.react-flow__node[data-id="{account["id"]}"] .step-name', what="the account step")
            driver.wait_for("the account chooser", ".account-field select")
            click(f'.account-field select option[value="{state["account"]}"]')
            wait_until("the account on the account step", lambda: next((
                n for n in editor.listed(wid)["nodes"]
                if n["typeId"] == "google.account" and n.get("accountRef") == state["account"]), None))
            close_settings()
            return wid

        def approval_card(title):
            """Waits for one card in the Approvals count, opens the pane and gives the card titled `title`."""
            wait_until(f"the card \u201c{title}\u201d in the Approvals count", lambda: driver.execute(
                "const c = document.querySelector('.approvals-row .approvals-button .count');"
                "return c ? c.textContent.trim() : ''") == "1", timeout=60)
            if not driver.exists(".approvals-pane"):
                click(".approvals-row .approvals-button")
            return driver.wait_for("the card in the Approvals pane", ".approvals-pane .approval-card", title)

        def pick_file(wid, type_id, file_id, name):
            """Chooses the fake's file `file_id` for the step of `type_id` with its settings' Google
            picker button (the fake's consent page answers that file as picked)."""
            fake.control("/oauth", {"pickedIds": [file_id]})
            step = wait_until(f"the {type_id} step", lambda: next(
                (n for n in editor.listed(wid)["nodes"] if n["typeId"] == type_id), None))
            if not driver.exists(".node-settings .drive-files"):
                click(f'.react-flow__node[data-id="{step["id"]}"] .step-name', what=f"the {type_id} step")
            click(".node-settings .drive-files button.drive-pick", what=f"{type_id}'s Google picker button")
            driver.wait_for(f"{name} picked", ".node-settings .drive-files .drive-file-list", name)
            wait_until(f"{name} on the step in the back end", lambda: next((
                n for n in editor.listed(wid)["nodes"] if n["typeId"] == type_id
                and [f.get("id") for f in n["config"].get("files", [])] == [file_id]), None))

        def build_gmail():
            wid = new_pipeline("New email (Gmail)", "gmail.trigger.new_email")
            state["wid"] = wid
            editor.next_step("New email (Gmail)", "Reply to email", "gmail.action.reply")
            type_into("#pl-field-body", "Thanks, {{fromName}}!")
            close_settings()
            # The reply hands on what it sent, not the email: the archive follows the trigger.
            editor.next_step("New email (Gmail)", "Archive email", "gmail.action.archive")
            close_settings()
            settled(wid)

        if not run.check("New email -> Reply, and -> Archive, is built by clicks", build_gmail):
            return run.summary()

        def runs_on_new_mail():
            wid = state["wid"]
            editor.switch_on(wid)
            time.sleep(2 * CHECK_MS / 1000)  # the first check notes where the mailbox stands
            mid = fake.control("/seed", {"raw": "From: Bo <bo@example.org>\r\nTo: ann@example.com\r\nSubject: Lunch?\r\n"
                                                "Message-ID: <lunch@example.org>\r\n\r\nFriday?\r\n",
                                         "labels": ["INBOX", "UNREAD"]})["id"]
            card = approval_card("Send this reply?")
            area = wait_until("the card's body field", lambda: driver.execute(
                "const l = [...document.querySelectorAll('.approvals-pane .approval-card label')]"
                ".find((x) => x.textContent.trim() === 'body');"
                "if (!l) return null;"
                "return l.querySelector('input, textarea') || (l.htmlFor && document.getElementById(l.htmlFor))"
                " || l.parentElement.querySelector('input, textarea');"))
            driver.replace_text(area, "Friday works, Bo.")
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "google-gmail.png"))
            click(".approvals-pane .approval-card .card-actions button", "Approve with edits", exact=True)
            sent = wait_until("the reply at Gmail", lambda: fake.control("/state")["sent"] or None, timeout=60)
            expect_equal("the reply's threading", (sent[0]["headers"]["in-reply-to"], sent[0]["headers"]["subject"]),
                         (["<lunch@example.org>"], ["Re: Lunch?"]))
            expect_equal("the edited text", sent[0]["text"].strip(), "Friday works, Bo.")
            wait_until("the email archived", lambda: "INBOX" not in fake.control("/state")["messages"][mid]["labelIds"] or None,
                       timeout=60)

        if not run.check("a new email runs it: the edited reply is approved and sent in its thread, the email archived",
                         runs_on_new_mail):
            return run.summary()

        def calendar():
            # The Gmail pipeline is switched off first, so that only this one runs.
            click(".pipeline-header label.switch", what="the header's switch")
            wait_until("the Gmail pipeline off", lambda: not editor.listed(state["wid"])["enabled"])
            wid = new_pipeline("Event starting soon", "calendar.trigger.starting_soon")
            editor.next_step("Event starting soon (Calendar)", "Create event", "calendar.action.create_event")
            type_into("#pl-field-title", "Notes: {{title}}")
            type_into("#pl-field-start", "{{end}}")
            close_settings()
            settled(wid)
            editor.switch_on(wid)
            start = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 300))
            end = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 1200))
            fake.control("/event", {"event": {"summary": "Standup", "start": {"dateTime": start}, "end": {"dateTime": end}}})
            approval_card("Add this event?")
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "google-calendar.png"))
            click(".approvals-pane .approval-card .card-actions button", "Approve", exact=True)
            made = wait_until("the event at Google", lambda: fake.control("/state")["eventsCreated"] or None, timeout=60)
            expect_equal("the new event", (made[0]["body"]["summary"], made[0]["body"]["start"]["dateTime"][:16]),
                         ("Notes: Standup", end[:16]))

        if not run.check("an event starting soon runs Event starting soon -> Create event, approved in the Approvals pane",
                         calendar):
            return run.summary()

        def drive():
            click(".pipeline-header label.switch", what="the header's switch")
            wait_until("the Calendar pipeline off", lambda: not any(w["enabled"] for w in editor.pipelines()))
            fake.control("/drive-file", {"id": "doc_1", "name": "Q4 plan", "mimeType": "application/vnd.google-apps.document"})
            fake.control("/oauth", {"pickedIds": ["doc_1"]})
            wid = new_pipeline("New comment (Google Docs)", "drive.trigger.comment_docs")
            time.sleep(2)
            if editor.listed(wid)["missingAccess"] and driver.find("button", "Allow in Google"):
                driver.click(driver.find("button", "Allow in Google"))
                wait_until("Drive access granted", lambda: not editor.listed(wid)["missingAccess"] or None, timeout=30)
            trigger = next(n for n in editor.listed(wid)["nodes"] if n["typeId"] == "drive.trigger.comment_docs")
            click(f'.react-flow__node[data-id="{trigger["id"]}"] .step-name', what="the trigger step")
            click(".drive-files button.drive-pick", "Choose files in Google…", exact=True)
            driver.wait_for("the picked file", ".drive-files .drive-file-list", "Q4 plan")
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "google-drive-pick.png"))
            wait_until("the file in the back end", lambda: next((
                n for n in editor.listed(wid)["nodes"] if n["typeId"] == "drive.trigger.comment_docs"
                and [f.get("id") for f in n["config"].get("files", [])] == ["doc_1"]), None))
            close_settings()
            editor.next_step("New comment (Google Docs)", "Reply to comment", "drive.action.reply_comment")
            type_into("#pl-field-text", "Thanks, {{author}}")
            close_settings()
            settled(wid)
            editor.switch_on(wid)
            time.sleep(2 * CHECK_MS / 1000)  # the first check notes where the comments stand
            fake.control("/clock", int(time.time() * 1000))
            fake.control("/comment", {"file": "doc_1", "content": "Can we move this to Friday?", "author": "Bo"})
            approval_card("Post this reply?")
            fake.control("/clock", int(time.time() * 1000))  # our reply's time
            click(".approvals-pane .approval-card .card-actions button", "Approve", exact=True)
            replies = wait_until("the reply on the doc", lambda: fake.control("/state")["driveFiles"]["doc_1"]["comments"][0]["replies"] or None,
                                 timeout=60)
            expect_equal("the reply", [r["content"] for r in replies], ["Thanks, Bo"])
            time.sleep(3 * CHECK_MS / 1000)  # checks after our own reply
            runs = answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")
            expect_equal("runs: our own reply started none", len(runs), 1)

        if not run.check("a comment on a doc chosen with \u201cChoose files in Google\u2026\u201d runs the reply; "
                         "the reply starts no run", drive):
            return run.summary()

        def sheets():
            click(".pipeline-header label.switch", what="the header's switch")
            wait_until("the Drive pipeline off", lambda: not any(w["enabled"] for w in editor.pipelines()))
            rows = [["Name", "Amount"], ["Vuv", "120"]]
            fake.control("/drive-file", {"id": "sheet_1", "name": "Orders", "mimeType": "application/vnd.google-apps.spreadsheet"})
            fake.control("/sheet", {"id": "sheet_1", "tabs": {"Orders": rows}})
            for fid, title, text in (("tpl_1", "Order template", "Order for {{Name}}\nAmount: {{ Amount }} EUR\n"),
                                     ("log_1", "Order log", "Orders\n")):
                fake.control("/drive-file", {"id": fid, "name": title, "mimeType": "application/vnd.google-apps.document"})
                fake.control("/doc", {"id": fid, "title": title, "text": text})
            wid = new_pipeline("New or changed row", "sheets.trigger.row")
            pick_file(wid, "sheets.trigger.row", "sheet_1", "Orders")
            close_settings()
            editor.next_step("New or changed row (Google Sheets)", "Create doc from template", "docs.action.from_template")
            pick_file(wid, "docs.action.from_template", "tpl_1", "Order template")
            type_into("#pl-field-name", "Order {{Name}}")
            close_settings()
            editor.next_step("Create doc from template (Google Docs)", "Add text to a doc", "docs.action.append")
            pick_file(wid, "docs.action.append", "log_1", "Order log")
            type_into("#pl-field-text", "{{name}}: {{url}}")
            close_settings()
            settled(wid)
            editor.switch_on(wid)
            time.sleep(2 * CHECK_MS / 1000)  # the first check notes the rows there
            fake.control("/sheet", {"id": "sheet_1", "tabs": {"Orders": rows + [["Zir", "75"]]}})
            approval_card("Add this to the doc?")
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "google-sheets.png"))
            docs = fake.control("/state")["docs"]
            made = [d for fid, d in docs.items() if fid not in ("tpl_1", "log_1", "doc_1")]
            expect_equal("the doc made from the template", [(d["title"], d["text"]) for d in made],
                         [("Order Zir", "Order for Zir\nAmount: 75 EUR\n")])
            expect_equal("the template", docs["tpl_1"]["text"], "Order for {{Name}}\nAmount: {{ Amount }} EUR\n")
            expect_equal("the log before the approval", docs["log_1"]["text"], "Orders\n")
            click(".approvals-pane .approval-card .card-actions button", "Approve", exact=True)
            copy = next(fid for fid in docs if fid not in ("tpl_1", "log_1", "doc_1"))
            logged = wait_until("the text added to the log", lambda: (
                lambda t: t if t != "Orders\n" else None)(fake.control("/state")["docs"]["log_1"]["text"]), timeout=60)
            expect_equal("the log", logged,
                         f"Orders\n\nOrder Zir: https://docs.google.com/document/d/{copy}/edit?usp=drivesdk")
            time.sleep(2 * CHECK_MS / 1000)  # later checks: the row is not new any more
            runs = answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")
            expect_equal("runs: one for the one new row", len(runs), 1)

        run.check("a new Sheets row runs New row -> Create doc from template -> Add text, approved in the Approvals pane",
                  sheets)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if fake:
            fake.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
