#!/usr/bin/python3
"""End-to-end run of the Trello and Asana steps in the real window of the talvick-e2e build,
against a loopback TLS server of ours that plays Trello's REST API (boards, lists, cards and the
board's action log) and Asana's (the user's open tasks, stories), with certificates of a CA made
for the run. The test file given with --test-setup points both services' addresses at it and
checks their triggers every two seconds.

    tests/run_gui.sh /usr/bin/python3 trackers_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

As a user does it: the Trello account is added with the token form of the Accounts pane (API key
and token); "New or changed card (Trello)" -> "Comment on card (Trello)" is built with the step
picker, the board typed in its settings, and switched on through its review
(trello-pipeline.png); after the first check, a card someone adds on the board starts a run whose
comment card is approved in the Approvals pane, and the server holds the comment. Then, with the
Trello pipeline off, the Asana account is added with its token form, "Task assigned to me" ->
"Add comment" is built and switched on, and a task assigned to the user in Asana starts a run
whose approved comment reaches Asana (asana-approval.png). Last, with the Asana pipeline off, the
Todoist account is added with its token form, "New or completed task (Todoist)" -> "Set status
(Todoist)" is built with the project and the section chosen from the lists loaded from the account
and switched on through its review; a task added in Todoist starts a run whose move card is
approved (todoist-status.png), and the server holds the task in that section.
"""

import json
import os
import shutil
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone
from urllib.parse import parse_qs

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from updates_e2e import make_certificates  # noqa: E402
from json_services import TlsJsonServer  # noqa: E402
from webdriver_support import (X11, DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               WebDriverError, answer, expect_equal, invoke, wait_until)

KEY = "e2e-key"
TOKEN = "e2e-token"
BOARD = "5e2e00000000000000000b01"
CHECK_MS = 2000


ASANA_TOKEN = "e2e-asana-token"
TODOIST_TOKEN = "e2e-todoist-token"


class Trello(TlsJsonServer):
    """Trello's REST API, version 1, for one member with one board; Asana's REST API 1.0 (under
    /api/1.0) for one user with one workspace; and Todoist's API v1 (under /api/v1) for one user
    with one project of two sections, whose Sync log gives the tasks changed since a token."""

    def __init__(self, cert, key):
        self.state = threading.Lock()
        self.asana_tasks = {}
        self.stories = []
        self.lists = [{"id": "5e2e00000000000000000l01", "name": "To do", "pos": 1},
                      {"id": "5e2e00000000000000000l02", "name": "Done", "pos": 2}]
        self.cards = {}
        self.actions = []  # newest first
        self.comments = []
        self.number = 0
        self.todoist_tasks = {}
        self.todoist_changes = []  # task ids, one per change, in order
        self.todoist_sections = [{"id": "s-next", "project_id": "p-home", "name": "Next", "section_order": 1},
                                 {"id": "s-doing", "project_id": "p-home", "name": "Doing", "section_order": 2}]
        super().__init__(cert, key, self.answer)

    def next_id(self, prefix):
        self.number += 1
        return f"{prefix}{self.number:020d}"

    def add_card(self, name):
        """Someone adds a card to To do (a createCard action on the board)."""
        with self.state:
            card = {"id": self.next_id("5e2ec"), "name": name, "desc": "", "due": None, "dueComplete": False,
                    "idList": self.lists[0]["id"], "idMembers": [], "shortUrl": "https://trello.com/c/E2eCard1"}
            self.cards[card["id"]] = card
            self.actions.insert(0, {"id": self.next_id("5e2ea"), "type": "createCard",
                                    "date": "2026-12-27T10:00:00.000Z", "idMemberCreator": "m-other",
                                    "data": {"card": {"id": card["id"], "name": name},
                                             "list": {"id": self.lists[0]["id"], "name": "To do"}}})
            return card

    def assign(self, name):
        """Someone assigns a task to the user."""
        with self.state:
            gid = str(1208000000000000 + len(self.asana_tasks) + 1)
            self.asana_tasks[gid] = {"gid": gid, "name": name, "notes": "", "completed": False,
                                     "assignee": {"gid": "1100", "name": "Ann Asana"},
                                     "permalink_url": f"https://app.asana.com/0/0/{gid}",
                                     "memberships": [], "workspace": {"name": "Acme"},
                                     "created_at": "2026-12-27T10:00:00.000Z"}
            return gid

    def add_todoist_task(self, content):
        """Someone adds a task to the project, in no section yet."""
        with self.state:
            task = {"id": f"6X{len(self.todoist_tasks) + 1:014d}", "content": content, "description": "",
                    "project_id": "p-home", "section_id": None, "checked": False, "is_deleted": False,
                    "priority": 1, "labels": [], "due": None, "responsible_uid": None, "completed_at": None,
                    "added_at": datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")}
            self.todoist_tasks[task["id"]] = task
            self.todoist_changes.append(task["id"])
            return dict(task)

    def todoist_task(self, task_id):
        with self.state:
            return dict(self.todoist_tasks[task_id])

    def todoist(self, method, parts, q, body):
        if method == "GET" and parts == ["user"]:
            return 200, {"id": "u-todo", "full_name": "Ann Todoist", "email": "ann@todoist.example"}, []
        if method == "GET" and parts == ["projects"]:
            return 200, {"results": [{"id": "p-home", "name": "Home"}], "next_cursor": None}, []
        if method == "GET" and parts == ["sections"]:
            return 200, {"results": [x for x in self.todoist_sections if x["project_id"] == q.get("project_id")],
                         "next_cursor": None}, []
        if method == "POST" and parts == ["sync"]:
            token = parse_qs(body).get("sync_token", ["*"])[0]
            since = 0 if token == "*" else int(token[1:])
            ids = self.todoist_changes[since:] if token != "*" else list(self.todoist_tasks)
            return 200, {"sync_token": f"t{len(self.todoist_changes)}", "full_sync": token == "*",
                         "items": [self.todoist_tasks[i] for i in dict.fromkeys(ids)]}, []
        if len(parts) >= 2 and parts[0] == "tasks" and parts[1] in self.todoist_tasks:
            task = self.todoist_tasks[parts[1]]
            if method == "GET" and len(parts) == 2:
                return 200, task, []
            if method == "POST" and parts[2:] == ["move"]:
                task["section_id"] = json.loads(body)["section_id"]
                self.todoist_changes.append(task["id"])
                return 204, None, []
        return 404, {"error": "Not found"}, []

    def asana(self, method, parts, q, body):
        if method == "GET" and parts == ["users", "me"]:
            return 200, {"data": {"gid": "1100", "name": "Ann Asana", "email": "ann@asana.example"}}, []
        if method == "GET" and parts == ["workspaces"]:
            return 200, {"data": [{"gid": "1000", "name": "Acme"}]}, []
        if method == "GET" and parts == ["tasks"]:
            return 200, {"data": list(self.asana_tasks.values()), "next_page": None}, []
        if len(parts) >= 2 and parts[0] == "tasks" and parts[1] in self.asana_tasks:
            if method == "GET" and len(parts) == 2:
                return 200, {"data": self.asana_tasks[parts[1]]}, []
            if method == "POST" and parts[2:] == ["stories"]:
                self.stories.append((parts[1], json.loads(body)["data"]))
                return 201, {"data": {"gid": str(9000 + len(self.stories))}}, []
        return 404, {"errors": [{"message": "Not found"}]}, []

    def answer(self, method, host, path, query, headers, body):
        auth = headers.get("Authorization") or ""
        if path.startswith("/api/v1/"):
            if auth != f"Bearer {TODOIST_TOKEN}":
                return 401, {"error": "Unauthorized"}, []
            with self.state:
                return self.todoist(method, [p for p in path.split("/") if p][2:],
                                    {k: v[0] for k, v in parse_qs(query).items()}, body)
        if path.startswith("/api/1.0/"):
            if auth != f"Bearer {ASANA_TOKEN}":
                return 401, {"errors": [{"message": "Not Authorized"}]}, []
            with self.state:
                return self.asana(method, [p for p in path.split("/") if p][2:],
                                  {k: v[0] for k, v in parse_qs(query).items()}, body)
        if auth != f'OAuth oauth_consumer_key="{KEY}", oauth_token="{TOKEN}"':
            return 401, None, []
        q = {k: v[0] for k, v in parse_qs(query).items()}
        parts = [p for p in path.split("/") if p][1:]  # after "1"
        with self.state:
            if method == "GET" and parts == ["members", "me"]:
                return 200, {"id": "m-me", "fullName": "Ann Trello", "username": "anntrello",
                             "email": None, "avatarUrl": None}, []
            if method == "GET" and parts == ["members", "me", "boards"]:
                return 200, [{"id": BOARD, "name": "Website"}], []
            if method == "GET" and parts == ["boards", BOARD, "lists"]:
                return 200, self.lists, []
            if method == "GET" and parts == ["boards", BOARD, "actions"]:
                kinds = q.get("filter", "").split(",")
                out = []
                for a in self.actions:
                    if a["id"] == q.get("since"):
                        break
                    if a["type"] in kinds:
                        out.append(a)
                return 200, out[: int(q.get("limit", "50"))], []
            if len(parts) >= 2 and parts[0] == "cards":
                card = self.cards.get(parts[1])
                if card is None:
                    return 404, None, []
                if method == "GET" and len(parts) == 2:
                    return 200, card, []
                if method == "GET" and parts[2:] == ["members"]:
                    return 200, [], []
                if method == "POST" and parts[2:] == ["actions", "comments"]:
                    text = json.loads(body)["text"]
                    self.comments.append((card["id"], text))
                    action = {"id": self.next_id("5e2ek"), "type": "commentCard",
                              "date": "2026-12-27T10:01:00.000Z", "idMemberCreator": "m-me",
                              "data": {"card": {"id": card["id"]}, "text": text}}
                    self.actions.insert(0, action)
                    return 200, action, []
        return 404, None, []


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    if not shutil.which("openssl"):
        print("SKIPPED: openssl is not installed", flush=True)
        return 77
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    work = tempfile.mkdtemp(prefix="talvick-trackers-")
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    trello = None
    try:
        ca, cert, key = make_certificates(work, [])
        trello = Trello(cert, key)
        origin = f"https://127.0.0.1:{trello.port}"
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            json.dump({"extraCaFile": ca, "endpoints": {"trello_api": origin, "asana": origin, "todoist_api": origin},
                       "checkPeriodsMs": {"trello": CHECK_MS, "asana": CHECK_MS, "todoist": CHECK_MS}}, f)
        driver = program.start(["--automation", "--test-setup", setup_file])
        editor = Editor(driver, X11(), program.pid)
        click = editor.click
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}

        def add_account():
            editor.add_token_account("trello", "Trello token", [("API key", KEY), ("Token", TOKEN)], "Ann Trello")
            accounts = answer(invoke(driver, "pipelines_accounts"), "accounts")
            expect_equal("the stored account", [a["provider"] for a in accounts], ["trello"])
            state["account"] = accounts[0]["id"]

        if not run.check("the Trello account is added with the token form", add_account):
            return run.summary()

        def type_into(css, text):
            driver.replace_text(driver.wait_for(css, css), text)

        def fill(workflow_id, type_id, values):
            for k, v in values:
                type_into(f"#pl-field-{k}", v)
                editor.saved_config(workflow_id, type_id, k, v)

        def close_settings():
            click('.node-settings button.close[aria-label="Close"]', what="the settings pane's Close")
            wait_until("the settings pane to close", lambda: not driver.exists(".node-settings"))

        def next_pipeline(search, type_id, family, account_id):
            """Switches the open pipeline off, so that only the next one runs, and starts the next
            one with the trigger found by `search`, its account step given the account."""
            on = [w["id"] for w in editor.pipelines() if w["enabled"]]
            click(".pipeline-header label.switch", what="the header's switch")
            wait_until("the open pipeline off", lambda: not any(editor.listed(x)["enabled"] for x in on))
            wid, _ = editor.new_pipeline(search, type_id, family)
            editor.choose_account(wid, family, account_id)
            if driver.exists(".node-settings"):
                close_settings()
            return wid

        def build():
            wid = editor.new_pipeline("New or changed card", "trello.trigger.card")
            state["wid"] = wid
            # Placing the trigger put the Trello and Trello account steps before it, and opened
            # the account step's settings: its chooser takes the account.
            w = wait_until("the three steps in the back end", lambda: (
                lambda w: w if w and len(w["nodes"]) == 3 else None)(editor.listed(wid)))
            expect_equal("steps", sorted(n["typeId"] for n in w["nodes"]),
                         ["trello.account", "trello.provider", "trello.trigger.card"])
            driver.wait_for("the account chooser", ".account-field select")
            click(f'.account-field select option[value="{state["account"]}"]')
            wait_until("the account on the account step", lambda: next((
                n for n in editor.listed(wid)["nodes"]
                if n["typeId"] == "trello.account" and n.get("accountRef") == state["account"]), None))
            trigger = next(n for n in w["nodes"] if n["typeId"] == "trello.trigger.card")
            click(f'.react-flow__node[data-id="{trigger["id"]}"] .step-name', what="the trigger step")
            fill(wid, "trello.trigger.card", [("board", "Website")])
            close_settings()
            editor.next_step("New or changed card (Trello)", "Comment on card", "trello.action.comment")
            fill(wid, "trello.action.comment", [("text", "Seen: {{name}}")])
            w = wait_until("no problems left", lambda: (lambda w: w if w["problems"] == [] else None)(
                editor.listed(wid)))
            expect_equal("the comment asks first", next(
                n for n in w["nodes"] if n["typeId"] == "trello.action.comment")["config"].get("confirm"), True)

        if not run.check("New or changed card -> Comment on card is built by clicks", build):
            return run.summary()

        def runs_on_a_new_card():
            wid = state["wid"]
            editor.switch_on(wid, screenshot=os.path.join(shots, "trello-pipeline.png"))
            wait_until("the first check", lambda: any(
                "limit=1" in r["path"] for r in trello.requests() if "/actions" in r["path"]), timeout=60)
            time.sleep(CHECK_MS / 1000)
            expect_equal("runs after the first check",
                         answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs"), [])
            card = trello.add_card("Fix the login page")
            editor.approval_card("comment")
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "trello-approval.png"))
            click(".approvals-pane .approval-card .card-actions button", "Approve", exact=True)
            wait_until("the comment at Trello", lambda: trello.comments, timeout=60)
            expect_equal("the comment", trello.comments, [(card["id"], "Seen: Fix the login page")])
            runs = wait_until("the run to end", lambda: (lambda r: r if r and r[0]["status"] not in (
                "running", "waiting", "queued") else None)(
                answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")), timeout=60)
            expect_equal("runs", [r["status"] for r in runs], ["succeeded"])

        run.check("a card added on the board runs it, the comment is approved and posted", runs_on_a_new_card)

        def add_asana_account():
            editor.add_token_account("asana", "Asana token", [("Personal access token", ASANA_TOKEN)], "Ann Asana")
            accounts = answer(invoke(driver, "pipelines_accounts"), "accounts")
            state["asana"] = next(a["id"] for a in accounts if a["provider"] == "asana")

        if not run.check("the Asana account is added with the token form", add_asana_account):
            return run.summary()

        def asana_pipeline():
            # The Trello pipeline is switched off first, so that only this one runs.
            wid = next_pipeline("Task assigned to me", "asana.trigger.assigned_to_me", "asana", state["asana"])
            expect_equal("the Trello pipeline", editor.listed(state["wid"])["enabled"], False)
            editor.next_step("Task assigned to me (Asana)", "Add comment", "asana.action.add_comment")
            fill(wid, "asana.action.add_comment", [("text", "On it: {{name}}")])
            wait_until("no problems left", lambda: editor.listed(wid)["problems"] == [] or None)
            editor.switch_on(wid)
            wait_until("the first check", lambda: any(
                r["path"].startswith("/api/1.0/tasks?") for r in trello.requests()), timeout=60)
            time.sleep(CHECK_MS / 1000)
            gid = trello.assign("Review the launch plan")
            editor.approval_card("comment", "Post this comment in Asana?")
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "asana-approval.png"))
            click(".approvals-pane .approval-card .card-actions button", "Approve", exact=True)
            wait_until("the comment at Asana", lambda: trello.stories, timeout=60)
            expect_equal("the story", trello.stories, [(gid, {"text": "On it: Review the launch plan"})])

        if not run.check("Task assigned to me -> Add comment: a task assigned in Asana runs it and the approved "
                         "comment is posted", asana_pipeline):
            return run.summary()

        def add_todoist_account():
            editor.add_token_account("todoist", "Todoist token", [("API token", TODOIST_TOKEN)], "Ann Todoist")
            accounts = answer(invoke(driver, "pipelines_accounts"), "accounts")
            state["todoist"] = next(a["id"] for a in accounts if a["provider"] == "todoist")

        if not run.check("the Todoist account is added with the token form", add_todoist_account):
            return run.summary()

        def todoist_pipeline():
            # The Asana pipeline (the open one) is switched off first, so that only this one runs.
            wid = next_pipeline("New or completed task", "todoist.trigger.task", "todoist", state["todoist"])
            expect_equal("pipelines on", [w["id"] for w in editor.pipelines() if w["enabled"]], [])
            editor.next_step("New or completed task (Todoist)", "Set status", "todoist.action.set_status")
            t = "todoist.action.set_status"
            editor.choose_listed(wid, t, "project", "p-home", "Home")
            editor.choose_listed(wid, t, "status", "s-doing", "Doing")
            w = wait_until("no problems left", lambda: (lambda w: w if w["problems"] == [] else None)(
                editor.listed(wid)))
            node = next(n for n in w["nodes"] if n["typeId"] == t)
            expect_equal("the move asks first, forward only",
                         (node["config"].get("confirm"), node["config"].get("onlyForward")), (True, True))
            editor.switch_on(wid)

            def asked():
                return [(r["method"], r["path"], r["body"]) for r in trello.requests() if r["path"].startswith("/api/v1/")]

            try:
                wait_until("the first check", lambda: any(
                    path == "/api/v1/sync" and parse_qs(body).get("sync_token") == ["*"] for _, path, body in asked()),
                    timeout=30)
            except Failure:
                raise Failure(f"no first check; Todoist's requests: {asked()[-4:]}; the pipeline: "
                              f"{ {k: v for k, v in editor.listed(wid).items() if k not in ('nodes', 'edges')} }")
            time.sleep(CHECK_MS / 1000)
            expect_equal("runs after the first check",
                         answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs"), [])
            task = trello.add_todoist_task("Water the plants")

            def why():
                runs = answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")
                return (f"runs: {[(r['status'], r.get('problem')) for r in runs]}; "
                        f"Todoist's last requests: {asked()[-4:]}")

            editor.approval_card("move", f"Move {task['id']} from No section to Doing?", why)
            expect_equal("nothing moved before the approval", trello.todoist_task(task["id"])["section_id"], None)
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "todoist-status.png"))
            click(".approvals-pane .approval-card .card-actions button", "Approve", exact=True)
            wait_until("the task in Doing at Todoist",
                       lambda: trello.todoist_task(task["id"])["section_id"] == "s-doing" or None, timeout=60)
            runs = wait_until("the run to end", lambda: (lambda r: r if r and r[0]["status"] not in (
                "running", "waiting", "queued") else None)(
                answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")), timeout=60)
            expect_equal("runs", [r["status"] for r in runs], ["succeeded"])
            moves = [r for r in trello.requests() if r["method"] == "POST" and r["path"].endswith("/move")]
            expect_equal("moves sent", [(r["path"], json.loads(r["body"])) for r in moves],
                         [(f"/api/v1/tasks/{task['id']}/move", {"section_id": "s-doing"})])

        run.check("New or completed task -> Set status: a task added in Todoist runs it and the approved "
                  "move reaches Todoist", todoist_pipeline)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if trello:
            trello.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
