#!/usr/bin/python3
"""End-to-end run of the Notion steps in the real window of the talvick-e2e build, against a
loopback TLS server of ours that plays Notion's API (version 2025-09-03: the user, a database
with its data source, its pages and the data source query), with certificates of a CA made for
the run. The test file given with --test-setup points Notion's address at it and checks Notion
triggers every two seconds.

    tests/run_gui.sh /usr/bin/python3 notion_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

As a user does it: the Notion account is added with the token form of the Accounts pane; "New
database item (Notion)" -> "Set status (Notion)" is built with the step picker, the database
typed in both, the status property and the status chosen from the lists loaded from the account,
and the pipeline is switched on through its review. After the first check, a page someone adds
to the database starts a run; its "Move …?" card is approved in the Approvals pane
(notion-status.png) and the page holds the new status at Notion.
"""

import json
import os
import shutil
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from updates_e2e import make_certificates  # noqa: E402
from json_services import TlsJsonServer  # noqa: E402
from webdriver_support import (X11, DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               WebDriverError, answer, expect_equal, invoke, wait_until)

TOKEN = "ntn_e2e_token"
DATABASE = "8a3c2f1e9b7d4c5a8e6f0b1d2c3a4e5f"
SOURCE = "5d6e7f80-1a2b-4c3d-8e9f-a0b1c2d3e4f5"
STATUS_ID = "ZWpk"
CHECK_MS = 2000


def stamp(seconds):
    return datetime.fromtimestamp(seconds, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")


def parse_stamp(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


class Notion(TlsJsonServer):
    """Notion's API under /v1 for one person with one database of tasks (a Status property
    grouped To-do, In progress, Complete)."""

    OPTIONS = [{"id": "o-todo", "name": "Not started"}, {"id": "o-doing", "name": "In progress"},
               {"id": "o-done", "name": "Done"}]

    def __init__(self, cert, key):
        self.state = threading.Lock()
        self.pages = {}
        self.patches = []
        self.number = 0
        super().__init__(cert, key, self.answer)

    def schema(self):
        return {"object": "data_source", "id": SOURCE,
                "properties": {
                    "Name": {"id": "title", "type": "title", "title": {}},
                    "Status": {"id": STATUS_ID, "type": "status", "status": {
                        "options": self.OPTIONS,
                        "groups": [{"id": "g1", "name": "To-do", "option_ids": ["o-todo"]},
                                   {"id": "g2", "name": "In progress", "option_ids": ["o-doing"]},
                                   {"id": "g3", "name": "Complete", "option_ids": ["o-done"]}]}},
                    "Due": {"id": "due", "type": "date", "date": {}}}}

    def add_page(self, title):
        """Someone adds a page to the database, not started."""
        with self.state:
            self.number += 1
            pid = f"1a2b3c4d-5e6f-4a7b-8c9d-{self.number:012d}"
            now = stamp(time.time())
            self.pages[pid] = {
                "object": "page", "id": pid, "created_time": now, "last_edited_time": now,
                "in_trash": False, "archived": False,
                "parent": {"type": "data_source_id", "data_source_id": SOURCE},
                "url": f"https://www.notion.so/{title.replace(' ', '-')}-{pid.replace('-', '')}",
                "properties": {
                    "Name": {"id": "title", "type": "title",
                             "title": [{"type": "text", "text": {"content": title}, "plain_text": title}]},
                    "Status": {"id": STATUS_ID, "type": "status", "status": dict(self.OPTIONS[0])},
                    "Due": {"id": "due", "type": "date", "date": None}}}
            return pid

    def status_of(self, pid):
        with self.state:
            return self.pages[pid]["properties"]["Status"]["status"]["name"]

    def answer(self, method, host, path, query, headers, body):
        if headers.get("Authorization") != f"Bearer {TOKEN}":
            return 401, {"object": "error", "status": 401, "code": "unauthorized", "message": "API token is invalid."}, []
        if headers.get("Notion-Version") != "2025-09-03":
            return 400, {"object": "error", "status": 400, "code": "missing_version",
                         "message": "Notion-Version header failed validation."}, []
        # Ids are read with or without their dashes, as Notion reads them.
        parts = [p for p in path.split("/") if p][1:]  # after "v1"
        if len(parts) >= 2 and parts[1].replace("-", "") == DATABASE:
            parts[1] = DATABASE
        with self.state:
            if method == "GET" and parts == ["users", "me"]:
                return 200, {"object": "user", "id": "u-ann", "type": "person", "name": "Ann Notion",
                             "person": {"email": "ann@notion.example"}}, []
            if method == "GET" and parts == ["databases", DATABASE]:
                return 200, {"object": "database", "id": DATABASE, "data_sources": [{"id": SOURCE, "name": "Tasks"}]}, []
            if method == "GET" and parts == ["data_sources", SOURCE]:
                return 200, self.schema(), []
            if method == "POST" and parts == ["data_sources", SOURCE, "query"]:
                q = json.loads(body or "{}")
                since = q.get("filter", {}).get("created_time", {}).get("on_or_after")
                found = [p for p in self.pages.values()
                         if since is None or parse_stamp(p["created_time"]) >= parse_stamp(since)]
                found.sort(key=lambda p: p["created_time"])
                return 200, {"object": "list", "results": found, "has_more": False, "next_cursor": None}, []
            if len(parts) == 2 and parts[0] == "pages" and parts[1] in self.pages:
                page = self.pages[parts[1]]
                if method == "GET":
                    return 200, page, []
                if method == "PATCH":
                    change = json.loads(body)
                    self.patches.append((parts[1], change))
                    wanted = change["properties"]["Status"]["status"]["id"]
                    page["properties"]["Status"]["status"] = dict(next(o for o in self.OPTIONS if o["id"] == wanted))
                    page["last_edited_time"] = stamp(time.time())
                    return 200, page, []
        return 404, {"object": "error", "status": 404, "code": "object_not_found", "message": "Not found."}, []


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    if not shutil.which("openssl"):
        print("SKIPPED: openssl is not installed", flush=True)
        return 77
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    work = tempfile.mkdtemp(prefix="talvick-notion-")
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    notion = None
    try:
        ca, cert, key = make_certificates(work, [])
        notion = Notion(cert, key)
        origin = f"https://127.0.0.1:{notion.port}"
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            json.dump({"extraCaFile": ca, "endpoints": {"notion_api": origin},
                       "checkPeriodsMs": {"notion": CHECK_MS}}, f)
        driver = program.start(["--automation", "--test-setup", setup_file])
        editor = Editor(driver, X11(), program.pid)
        click = editor.click
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}

        def add_account():
            editor.add_token_account("notion", "Notion token", [("Personal access token", TOKEN)], "Ann Notion")
            accounts = answer(invoke(driver, "pipelines_accounts"), "accounts")
            expect_equal("the stored account", [a["provider"] for a in accounts], ["notion"])
            state["account"] = accounts[0]["id"]

        if not run.check("the Notion account is added with the token form", add_account):
            return run.summary()

        def saved_config(workflow_id, type_id, key, value):
            def saved():
                w = editor.listed(workflow_id)
                node = next((n for n in w["nodes"] if n["typeId"] == type_id), None) if w else None
                return node if node and node["config"].get(key) == value else None
            return wait_until(f"{key} of {type_id} in the back end", saved)

        def type_setting(workflow_id, type_id, k, v):
            css = f"#pl-field-{k}"
            driver.replace_text(driver.wait_for(css, css), v)
            saved_config(workflow_id, type_id, k, v)

        def choose(workflow_id, type_id, k, value, shown):
            # The list is loaded from the account: the option is there once Notion answered.
            option = f'#pl-field-{k} option[value="{value}"]'
            driver.wait_for(f"the {k} list", option, shown)
            click(option, what=f"the {shown} option")
            saved_config(workflow_id, type_id, k, value)

        def close_settings():
            click('.node-settings button.close[aria-label="Close"]', what="the settings pane's Close")
            wait_until("the settings pane to close", lambda: not driver.exists(".node-settings"))

        def build():
            before = {w["id"] for w in editor.pipelines()}
            click('.pipelines-list button[title="New pipeline"]')
            driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
            wid = wait_until("the new pipeline", lambda: [
                w["id"] for w in editor.pipelines() if w["id"] not in before])[0]
            state["wid"] = wid
            editor.pick("New database item", "notion.trigger.new_item")
            editor.done_picking()
            w = wait_until("the trigger and the steps before it", lambda: (
                lambda w: w if w and any(n["typeId"] == "notion.account" for n in w["nodes"]) else None)(
                editor.listed(wid)))
            expect_equal("steps", sorted(n["typeId"] for n in w["nodes"]),
                         ["notion.account", "notion.provider", "notion.trigger.new_item"])
            account = next(n for n in w["nodes"] if n["typeId"] == "notion.account")
            if not driver.exists(".account-field select"):
                click(f'.react-flow__node[data-id="{account["id"]}"] .step-name', what="the account step")
            driver.wait_for("the account chooser", ".account-field select")
            click(f'.account-field select option[value="{state["account"]}"]')
            wait_until("the account on the account step", lambda: next((
                n for n in editor.listed(wid)["nodes"]
                if n["typeId"] == "notion.account" and n.get("accountRef") == state["account"]), None))
            trigger = next(n for n in w["nodes"] if n["typeId"] == "notion.trigger.new_item")
            click(f'.react-flow__node[data-id="{trigger["id"]}"] .step-name', what="the trigger step")
            type_setting(wid, "notion.trigger.new_item", "database", DATABASE)
            close_settings()
            editor.next_step("New database item (Notion)", "Set status", "notion.action.set_status")
            t = "notion.action.set_status"
            type_setting(wid, t, "database", DATABASE)
            choose(wid, t, "statusProperty", STATUS_ID, "Status")
            choose(wid, t, "status", "o-doing", "In progress")
            w = wait_until("no problems left", lambda: (lambda w: w if w["problems"] == [] else None)(
                editor.listed(wid)))
            node = next(n for n in w["nodes"] if n["typeId"] == t)
            expect_equal("the chosen status", (node["config"].get("statusPropertyName"), node["config"].get("statusName"),
                                               node["config"].get("confirm")), ("Status", "In progress", True))

        if not run.check("New database item -> Set status is built by clicks, property and status from the lists",
                         build):
            return run.summary()

        def moves_a_new_page():
            wid = state["wid"]
            editor.switch_on(wid)
            wait_until("the first check", lambda: any(
                r["path"].endswith("/query") for r in notion.requests()), timeout=60)
            time.sleep(CHECK_MS / 1000)
            expect_equal("runs after the first check",
                         answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs"), [])
            pid = notion.add_page("Send the launch email")

            def waiting():
                return driver.execute(
                    "const c = document.querySelector('.approvals-row .approvals-button .count');"
                    "return c ? c.textContent.trim() : ''") == "1"

            wait_until("the move's card in the Approvals count", waiting, timeout=60)
            if not driver.exists(".approvals-pane"):
                click(".approvals-row .approvals-button")
            driver.wait_for("the card in the Approvals pane", ".approvals-pane .approval-card", "In progress")
            expect_equal("nothing moved before the approval", notion.status_of(pid), "Not started")
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "notion-status.png"))
            click(".approvals-pane .approval-card .card-actions button", "Approve", exact=True)
            wait_until("the page moved at Notion", lambda: notion.status_of(pid) == "In progress" or None, timeout=60)
            expect_equal("the change sent", notion.patches,
                         [(pid, {"properties": {"Status": {"status": {"id": "o-doing"}}}})])
            runs = wait_until("the run to end", lambda: (lambda r: r if r and r[0]["status"] not in (
                "running", "waiting", "queued") else None)(
                answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")), timeout=60)
            expect_equal("runs", [r["status"] for r in runs], ["succeeded"])
            # The next checks see the same page again (two minutes back) and start nothing.
            time.sleep(3 * CHECK_MS / 1000)
            expect_equal("runs after more checks",
                         len(answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")), 1)

        run.check("a page added to the database moves to In progress after approval", moves_a_new_page)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if notion:
            notion.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
