#!/usr/bin/python3
"""End-to-end run of the Outlook and To Do steps in the real window of the talvick-e2e build,
against our Graph fake (tests/fakes/graph_fake.py, TLS on loopback with a CA made for the run).
The test file given with --test-setup points Microsoft's addresses at it and checks Microsoft
triggers every two seconds.

    tests/run_gui.sh /usr/bin/python3 microsoft_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

As a user does it: the own Microsoft client is saved and a Microsoft account signed in from the
Accounts pane (the run's browser follows the fake's consent redirect); "New email (Outlook)" ->
"Reply to email (Outlook)", and "Move email (Outlook)" to "Receipts" after the trigger, is built
with the step picker and switched on through its review; an email that arrives in the fake's
inbox starts a run whose reply card is approved in the Approvals pane (microsoft-outlook.png);
the reply reaches the message and the email lands in Receipts. Then "Event starting soon (Outlook)"
-> "Create event (Outlook)" is built and switched on; a meeting about to begin in the fake's calendar
starts a run whose "Add this event?" card is approved (microsoft-calendar.png), and the new event is
in the fake's calendar. Then "New email (Outlook)" ->
"Create task (To Do)" is built and switched on; the next email becomes a task in the main list
(microsoft-todo.png). Last, "New or changed file (OneDrive)" on a folder -> "Download file
(OneDrive)" is built and switched on through its review; a file added to that folder at the fake
is saved in the test home's Downloads folder, fetched from the fake's storage host without the
token (microsoft-onedrive.png).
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

CLIENT_ID = "3f2b6c1e-8d4a-4b7e-9c21-5a6d7e8f9012"
CHECK_MS = 2000
DOWNLOAD_HOST = "dl.fake.1drv.com"
FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "graph_fake.py")


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class GraphFake:
    """Our Graph fake as a child process, steered through its control port."""

    def __init__(self, cert, key):
        self.port, self.control_port = free_port(), free_port()
        self.process = subprocess.Popen(["/usr/bin/python3", FAKE, str(self.port), str(self.control_port), cert, key],
                                        stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise Failure("the Graph fake didn't start")

    def control(self, path, arg=None):
        data = json.dumps(arg).encode() if arg is not None else b""
        request = urllib.request.Request(f"http://127.0.0.1:{self.control_port}{path}", data=data, method="POST")
        with urllib.request.urlopen(request, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def seed(self, subject):
        now = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
        return self.control("/seed", {"folder": "inbox", "message": {
            "subject": subject, "receivedDateTime": now, "isRead": False, "bodyPreview": "Friday?",
            "from": {"emailAddress": {"name": "Bo", "address": "bo@example.org"}},
            "toRecipients": [{"emailAddress": {"address": "ann@example.com"}}],
            "body": {"contentType": "text", "content": "Friday?"}}})["id"]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def utc(ms):
    """A Graph time in UTC, as the fake keeps them."""
    return {"dateTime": time.strftime("%Y-%m-%dT%H:%M:%S.0000000", time.gmtime(ms / 1000)), "timeZone": "UTC"}


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    work = tempfile.mkdtemp(prefix="talvick-microsoft-")
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    fake = None
    try:
        ca, cert, key = make_certificates(work, [DOWNLOAD_HOST])
        fake = GraphFake(cert, key)
        fake.control("/clock", int(time.time() * 1000))
        origin = f"https://127.0.0.1:{fake.port}"
        fake.control("/origin", origin)
        fake.control("/download-host", DOWNLOAD_HOST)
        fake.control("/folders", [{"id": "receipts-id", "displayName": "Receipts", "parent": None}])
        install_browser(ca, os.path.join(work, "browser.log"))
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            json.dump({"extraCaFile": ca,
                       "endpoints": {"microsoft_login": origin, "microsoft_graph": origin},
                       "loopbackPorts": {DOWNLOAD_HOST: fake.port},
                       "checkPeriodsMs": {"microsoft": CHECK_MS}}, f)
        driver = program.start(["--automation", "--test-setup", setup_file])
        editor = Editor(driver, X11(), program.pid)
        click = editor.click
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}
        section = '.accounts-pane section[data-provider="microsoft"]'

        def field(form, label):
            return wait_until(f"the field {label}", lambda: driver.execute(
                "const l = [...document.querySelectorAll(arguments[0] + ' label')]"
                ".find((x) => x.textContent.trim().startsWith(arguments[1]));"
                "return l ? l.querySelector('input') : null", form, label))

        def sign_in():
            click(".accounts-button")
            driver.wait_for("the pane", '.accounts-pane[aria-label="Accounts"]')
            head = section + " .section-head"
            driver.wait_for("the Microsoft section", head)
            if driver.execute("return document.querySelector(arguments[0]).getAttribute('aria-expanded')", head) != "true":
                click(head)
            client = section + ' form[aria-label="Microsoft OAuth client"]'
            if not driver.exists(client):
                click(section + " .own-client button.link", "Your own OAuth client", exact=True)
            driver.wait_for("the client form", client)
            driver.replace_text(field(client, "Client ID"), CLIENT_ID)
            click(client + ' button[type="submit"]', "Save")
            driver.wait_for("saved", client + " .ok", "Saved.")
            click(section + " .sign-in-button button", "Add a Microsoft account", exact=True)
            driver.wait_for("the Microsoft account card", section + " .account-card", "ann@example.com")
            accounts = [a for a in answer(invoke(driver, "pipelines_accounts"), "accounts") if a["provider"] == "microsoft"]
            expect_equal("the Microsoft account", [a["email"] for a in accounts], ["ann@example.com"])
            state["account"] = accounts[0]["id"]
            click(".accounts-button")

        if not run.check("the own Microsoft client is saved and an account signed in from the Accounts pane", sign_in):
            return run.summary()

        def type_into(css, text):
            driver.replace_text(driver.wait_for(css, css), text)

        def close_settings():
            if driver.exists(".node-settings"):
                click('.node-settings button.close[aria-label="Close"]', what="the settings pane's Close")
                wait_until("the settings pane to close", lambda: not driver.exists(".node-settings"))

        def settled(wid):
            """Waits for the saved pipeline to have no problems; access the sign-in didn't give is
            asked for with "Allow in Microsoft"."""
            def clean():
                w = editor.listed(wid)
                return w if w["problems"] == [] and w["missingAccess"] == [] else None
            try:
                wait_until("no problems left", clean, timeout=15)
                return
            except Failure:
                pass
            w = editor.listed(wid)
            if w["missingAccess"] and driver.find("button", "Allow in Microsoft"):
                driver.click(driver.find("button", "Allow in Microsoft"))
            try:
                wait_until("no problems left", clean, timeout=30)
            except Failure:
                w = editor.listed(wid)
                raise Failure(f"problems left: {w['problems']}, missing access: {w['missingAccess']}")

        def new_pipeline_with_trigger(search="New email (Outlook)", type_id="outlook.trigger.new_email"):
            before = {w["id"] for w in editor.pipelines()}
            click('.pipelines-list button[title="New pipeline"]')
            driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
            wid = wait_until("the new pipeline", lambda: [w["id"] for w in editor.pipelines() if w["id"] not in before])[0]
            editor.pick(search, type_id)
            editor.done_picking()
            w = wait_until("the trigger and the steps before it", lambda: (
                lambda w: w if w and any(n["typeId"] == "microsoft.account" for n in w["nodes"]) else None)(editor.listed(wid)))
            account = next(n for n in w["nodes"] if n["typeId"] == "microsoft.account")
            if not driver.exists(".account-field select"):
                click(f'.react-flow__node[data-id="{account["id"]}"] .step-name', what="the account step")
            driver.wait_for("the account chooser", ".account-field select")
            click(f'.account-field select option[value="{state["account"]}"]')
            wait_until("the account on the account step", lambda: next((
                n for n in editor.listed(wid)["nodes"]
                if n["typeId"] == "microsoft.account" and n.get("accountRef") == state["account"]), None))
            close_settings()
            return wid

        def build_outlook():
            wid = new_pipeline_with_trigger()
            state["wid"] = wid
            editor.next_step("New email (Outlook)", "Reply to email", "outlook.action.reply")
            type_into("#pl-field-body", "Thanks, {{fromName}}!")
            close_settings()
            editor.next_step("New email (Outlook)", "Move email", "outlook.action.move")
            type_into("#pl-field-folder", "Receipts")
            close_settings()
            settled(wid)

        if not run.check("New email (Outlook) -> Reply, and -> Move to Receipts, is built by clicks", build_outlook):
            return run.summary()

        def waiting_cards():
            return driver.execute(
                "const c = document.querySelector('.approvals-row .approvals-button .count');"
                "return c ? c.textContent.trim() : ''") == "1"

        def runs_on_new_mail():
            editor.switch_on(state["wid"])
            time.sleep(2 * CHECK_MS / 1000)  # the first check notes where the folder stands
            mid = fake.seed("Lunch?")
            wait_until("the reply's card in the Approvals count", waiting_cards, timeout=60)
            if not driver.exists(".approvals-pane"):
                click(".approvals-row .approvals-button")
            driver.wait_for("the card in the Approvals pane", ".approvals-pane .approval-card", "Send this reply?")
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "microsoft-outlook.png"))
            click(".approvals-pane .approval-card .card-actions button", "Approve", exact=True)
            sent = wait_until("the reply at Outlook", lambda: fake.control("/state")["sent"] or None, timeout=60)
            expect_equal("the reply", (sent[0]["action"], sent[0]["id"], sent[0]["body"]["comment"]),
                         ("reply", mid, "Thanks, Bo!"))
            wait_until("the email in Receipts", lambda: next((
                m for m in fake.control("/state")["messages"] if m["folder"] == "receipts-id"), None), timeout=60)

        if not run.check("a new email runs it: the reply is approved and sent in its conversation, the email filed",
                         runs_on_new_mail):
            return run.summary()

        def calendar():
            click(".pipeline-header label.switch", what="the header's switch")
            wait_until("the Outlook pipeline off", lambda: not editor.listed(state["wid"])["enabled"])
            wid = new_pipeline_with_trigger("Event starting soon", "outlook.calendar.trigger.starting_soon")
            editor.next_step("Event starting soon (Outlook)", "Create event", "outlook.calendar.action.create_event")
            type_into("#pl-field-title", "Notes: {{title}}")
            type_into("#pl-field-start", "{{end}}")
            close_settings()
            settled(wid)
            editor.switch_on(wid)
            time.sleep(2 * CHECK_MS / 1000)
            soon = int(time.time() * 1000) + 5 * 60_000
            fake.control("/event", {"subject": "Stand-up", "start": utc(soon), "end": utc(soon + 15 * 60_000)})
            wait_until("the event's card in the Approvals count", waiting_cards, timeout=60)
            if not driver.exists(".approvals-pane"):
                click(".approvals-row .approvals-button")
            driver.wait_for("the card in the Approvals pane", ".approvals-pane .approval-card", "Add this event?")
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "microsoft-calendar.png"))
            click(".approvals-pane .approval-card .card-actions button", "Approve", exact=True)
            made = wait_until("the new event in the calendar", lambda: next((
                e["event"] for e in fake.control("/state")["events"]
                if e["event"]["subject"] == "Notes: Stand-up"), None), timeout=60)
            expect_equal("the new event's times", (made["start"]["dateTime"][:16], made["end"]["dateTime"][:16]),
                         (utc(soon + 15 * 60_000)["dateTime"][:16], utc(soon + 45 * 60_000)["dateTime"][:16]))
            if driver.exists(".approvals-pane"):
                click(".approvals-row .approvals-button")

        run.check("an event about to begin runs Event starting soon (Outlook) -> Create event (Outlook), approved",
                  calendar)

        def todo():
            click(".pipeline-header label.switch", what="the header's switch")
            wait_until("the Outlook pipeline off", lambda: not editor.listed(state["wid"])["enabled"])
            wid = new_pipeline_with_trigger()
            editor.next_step("New email (Outlook)", "Create task", "todo.action.create_task")
            type_into("#pl-field-title", "Answer {{fromName}}: {{subject}}")
            close_settings()
            settled(wid)
            editor.switch_on(wid)
            time.sleep(2 * CHECK_MS / 1000)
            fake.seed("Invoice 7")
            tasks = wait_until("the task in To Do", lambda: fake.control("/state")["tasks"] or None, timeout=60)
            expect_equal("the task", (tasks[0]["list"], tasks[0]["task"]["title"]), ("L1", "Answer Bo: Invoice 7"))
            time.sleep(1)
            driver.screenshot(os.path.join(shots, "microsoft-todo.png"))

        if not run.check("a new email runs New email (Outlook) -> Create task (To Do)", todo):
            return run.summary()

        def onedrive():
            click(".pipeline-header label.switch", what="the header's switch")
            wait_until("the To Do pipeline off", lambda: not any(
                w["enabled"] for w in editor.pipelines() if w["id"] != state["wid"]))
            fake.control("/drive-file", {"path": "Scans/old.txt", "length": 3})  # the watched folder
            trigger = "New or changed file (OneDrive)"
            wid = new_pipeline_with_trigger(trigger, "onedrive.trigger.file")
            node = next(n for n in editor.listed(wid)["nodes"] if n["typeId"] == "onedrive.trigger.file")
            click(f'.react-flow__node[data-id="{node["id"]}"] .step-name', what="the trigger step")
            type_into("#pl-field-folder", "Scans")
            close_settings()
            editor.next_step(trigger, "Download file", "onedrive.action.download")
            close_settings()
            settled(wid)
            wait_until("the folder on the trigger", lambda: next((
                n for n in editor.listed(wid)["nodes"]
                if n["typeId"] == "onedrive.trigger.file" and n["config"].get("folder") == "Scans"), None))
            editor.switch_on(wid)
            time.sleep(2 * CHECK_MS / 1000)  # the first check notes where the drive stands
            fake.control("/clock", int(time.time() * 1000))
            fake.control("/drive-file", {"path": "Scans/report.pdf", "length": 4321})
            saved = os.path.join(os.environ["HOME"], "Downloads", "report.pdf")
            wait_until("the file in the home's Downloads",
                       lambda: os.path.exists(saved) and os.path.getsize(saved) == 4321, timeout=60)
            downloads = fake.control("/state")["downloads"]
            expect_equal("the storage host's requests", [(d["host"], d["authorization"]) for d in downloads],
                         [(DOWNLOAD_HOST, None)])
            time.sleep(1)
            driver.screenshot(os.path.join(shots, "microsoft-onedrive.png"))

        run.check("a file added to the OneDrive folder is downloaded to the home's Downloads", onedrive)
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
