#!/usr/bin/python3
"""End-to-end run of the GitHub steps in the real window of the talvick-e2e build, against a
loopback TLS server of ours that plays GitHub's REST API (the token's user, one repository's
issues with ETags, comments), with certificates of a CA made for the run. The test file given with
--test-setup points GitHub's API address at it and checks GitHub's triggers every two seconds.

    tests/run_gui.sh /usr/bin/python3 github_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

As a user does it: the GitHub account is added with the token form of the Accounts pane; "New
issue (GitHub)" -> "Comment (GitHub)" is built with the step picker, the repository typed in the
trigger's settings, and switched on through its review; after the first check, an issue opened
in the repository starts a run whose comment card is approved in the Approvals pane
(github-issue.png), and the server holds the comment.
"""

import hashlib
import json
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from updates_e2e import make_certificates  # noqa: E402
from json_services import TlsJsonServer  # noqa: E402
from webdriver_support import (X11, DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               WebDriverError, answer, expect_equal, invoke, wait_until)

TOKEN = "github_pat_e2e"
REPO = "acme/web"
CHECK_MS = 2000


class GitHub(TlsJsonServer):
    """GitHub's REST API for one user and one repository."""

    def __init__(self, cert, key):
        self.state = threading.Lock()
        self.issues = []  # oldest first
        self.comments = []
        self.not_modified = 0
        super().__init__(cert, key, self.answer)

    def open_issue(self, title):
        with self.state:
            number = len(self.issues) + 1
            issue = {"id": 2600000000 + number, "number": number, "title": title, "body": "It happens on Firefox.",
                     "user": {"login": "bo"}, "state": "open", "labels": [],
                     "html_url": f"https://github.com/{REPO}/issues/{number}",
                     "created_at": "2026-12-27T10:00:00Z"}
            self.issues.append(issue)
            return issue

    def answer(self, method, host, path, query, headers, body):
        if (headers.get("Authorization") or "") not in (f"Bearer {TOKEN}", f"token {TOKEN}"):
            return 401, {"message": "Bad credentials"}, []
        with self.state:
            if method == "GET" and path == "/user":
                return 200, {"login": "zir", "id": 1, "name": "Zir GitHub"}, [("X-OAuth-Scopes", "")]
            if method == "GET" and path == f"/repos/{REPO}/issues":
                listed = list(reversed(self.issues))[:30]
                etag = 'W/"' + hashlib.sha1(json.dumps(listed).encode()).hexdigest() + '"'
                if headers.get("If-None-Match") == etag:
                    self.not_modified += 1
                    return 304, None, []
                return 200, listed, [("ETag", etag)]
            parts = [p for p in path.split("/") if p]
            if method == "POST" and parts[:4] == ["repos", "acme", "web", "issues"] and parts[5:] == ["comments"]:
                number = int(parts[4])
                text = json.loads(body)["body"]
                self.comments.append((number, text))
                n = len(self.comments)
                return 201, {"id": n, "body": text,
                             "html_url": f"https://github.com/{REPO}/issues/{number}#issuecomment-{n}"}, []
        return 404, {"message": "Not Found"}, []


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    if not shutil.which("openssl"):
        print("SKIPPED: openssl is not installed", flush=True)
        return 77
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    work = tempfile.mkdtemp(prefix="talvick-github-")
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    github = None
    try:
        ca, cert, key = make_certificates(work, [])
        github = GitHub(cert, key)
        origin = f"https://127.0.0.1:{github.port}"
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            json.dump({"extraCaFile": ca, "endpoints": {"github_api": origin},
                       "checkPeriodsMs": {"github": CHECK_MS}}, f)
        driver = program.start(["--automation", "--test-setup", setup_file])
        editor = Editor(driver, X11(), program.pid)
        click = editor.click
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}

        def add_account():
            editor.add_token_account("github", "GitHub token", [("Fine-grained personal access token", TOKEN)])
            accounts = answer(invoke(driver, "pipelines_accounts"), "accounts")
            expect_equal("the stored account", [a["provider"] for a in accounts], ["github"])
            state["account"] = accounts[0]["id"]
            expect_equal("the token check", [r["path"] for r in github.requests()], ["/user"])

        if not run.check("the GitHub account is added with the token form", add_account):
            return run.summary()

        def type_into(css, text):
            driver.replace_text(driver.wait_for(css, css), text)

        def saved_config(workflow_id, type_id, key, value):
            def saved():
                w = editor.listed(workflow_id)
                node = next((n for n in w["nodes"] if n["typeId"] == type_id), None) if w else None
                return node if node and node["config"].get(key) == value else None
            return wait_until(f"{key} of {type_id} in the back end", saved)

        def fill(workflow_id, type_id, values):
            for k, v in values:
                type_into(f"#pl-field-{k}", v)
                saved_config(workflow_id, type_id, k, v)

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
            editor.pick("New issue", "github.trigger.new_issue")
            editor.done_picking()
            # Placing the trigger put the GitHub and GitHub account steps before it.
            w = wait_until("the three steps in the back end", lambda: (
                lambda w: w if w and len(w["nodes"]) == 3 else None)(editor.listed(wid)))
            expect_equal("steps", sorted(n["typeId"] for n in w["nodes"]),
                         ["github.account", "github.provider", "github.trigger.new_issue"])
            account = next(n for n in w["nodes"] if n["typeId"] == "github.account")
            if not driver.exists(".account-field select"):
                click(f'.react-flow__node[data-id="{account["id"]}"] .step-name', what="the account step")
            driver.wait_for("the account chooser", ".account-field select")
            click(f'.account-field select option[value="{state["account"]}"]')
            wait_until("the account on the account step", lambda: next((
                n for n in editor.listed(wid)["nodes"]
                if n["typeId"] == "github.account" and n.get("accountRef") == state["account"]), None))
            if driver.exists(".node-settings"):
                close_settings()
            trigger = next(n for n in w["nodes"] if n["typeId"] == "github.trigger.new_issue")
            click(f'.react-flow__node[data-id="{trigger["id"]}"] .step-name', what="the trigger step")
            fill(wid, "github.trigger.new_issue", [("repo", REPO)])
            close_settings()
            editor.next_step("New issue (GitHub)", "Comment", "github.action.comment")
            fill(wid, "github.action.comment", [("body", "Thanks for reporting “{{title}}”, {{author}}.")])
            w = wait_until("no problems left", lambda: (lambda w: w if w["problems"] == [] else None)(
                editor.listed(wid)))
            expect_equal("the comment asks first", next(
                n for n in w["nodes"] if n["typeId"] == "github.action.comment")["config"].get("confirm"), True)

        if not run.check("New issue -> Comment is built by clicks", build):
            return run.summary()

        def runs_on_a_new_issue():
            wid = state["wid"]
            github.open_issue("An old issue")
            editor.switch_on(wid)
            wait_until("the first check", lambda: any(
                r["path"].startswith(f"/repos/{REPO}/issues?") for r in github.requests()), timeout=60)
            wait_until("a check answered from its ETag", lambda: github.not_modified > 0, timeout=60)
            expect_equal("runs after the first checks",
                         answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs"), [])
            github.open_issue("Login form loses the email")

            def waiting():
                return driver.execute(
                    "const c = document.querySelector('.approvals-row .approvals-button .count');"
                    "return c ? c.textContent.trim() : ''") == "1"

            wait_until("the comment's card in the Approvals count", waiting, timeout=60)
            if not driver.exists(".approvals-pane"):
                click(".approvals-row .approvals-button")
            driver.wait_for("the card in the Approvals pane", ".approvals-pane .approval-card", "Post this comment?")
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "github-issue.png"))
            click(".approvals-pane .approval-card .card-actions button", "Approve", exact=True)
            wait_until("the comment at GitHub", lambda: github.comments, timeout=60)
            expect_equal("the comment", github.comments,
                         [(2, "Thanks for reporting “Login form loses the email”, bo.")])
            runs = wait_until("the run to end", lambda: (lambda r: r if r and r[0]["status"] not in (
                "running", "waiting", "queued") else None)(
                answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")), timeout=60)
            expect_equal("runs", [r["status"] for r in runs], ["succeeded"])

        run.check("an issue opened in the repository runs it, the comment is approved and posted",
                  runs_on_a_new_issue)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if github:
            github.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
