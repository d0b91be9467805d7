#!/usr/bin/python3
"""End-to-end run of the Linear steps in the real window of the talvick-e2e build, against the
Linear GraphQL stand-in of tests/npm (Node with npm `graphql` executing a schema of Linear's types
over a state model, served over TLS with a certificate of a CA made for the run). The test file
given with --test-setup points Linear's address at it and checks Linear triggers every two
seconds.

    tests/run_gui.sh /usr/bin/python3 linear_jira_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER \
        PATH/TO/talvick_jira_peer

As a user does it: the Linear account is added with the token form of the Accounts pane; "No
update for a while (Linear)" on a team chosen from the list loaded from the account -> "Add
comment (Linear)" mentioning the assignee is built with the step picker and switched on through
its review. The issue nobody touched for ten days starts a run, its comment card is approved in
the Approvals pane (linear-quiet.png), the comment with the assignee's mention reaches Linear, and
the next checks stay quiet (the pipeline's own comment is no update).

Then Jira, whose steps stay off the palette, against the Jira stand-in (tests/support/jira_peer.h
as a program) served as acme.atlassian.net: the Accounts pane lists Jira only once a Jira account
exists, so the set-up gives one (site, email and API token) and the pane shows it
(jira-account.png); an "Issue done (Jira)" -> "Add comment (Jira)" file is imported and its
account chosen (jira-import.png) and it is switched on through its review. The issue closed at the
stand-in starts a run, its comment card is approved (jira-approval.png) and the stand-in holds the
comment as an Atlassian document.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from updates_e2e import make_certificates  # noqa: E402
from webdriver_support import (X11, DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               WebDriverError, answer, expect_equal, invoke, wait_until,
                               write_pipeline_file)

HERE = os.path.dirname(os.path.abspath(__file__))
NPM = os.path.join(os.path.dirname(HERE), "npm")
LINEAR_KEY = "lin_api_e2e_key"
CHECK_MS = 2000
COMMENT = "Any news on {{title}}?"
JIRA_ACCOUNT = "jira-ann"
JIRA_CLOUD = "5f2e7a10-3c4b-4d5e-8f90-0a1b2c3d4e5f"


def stamp(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S.000Z")


class ChildPeer:
    """A stand-in run as a child process: its first line says where it listens, each control line
    on its standard input gets one line back, and it serves until its standard input closes."""

    def __init__(self, argv):
        self.lock = threading.Lock()
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.first_line = self.process.stdout.readline().strip()

    def ask_line(self, line):
        with self.lock:
            self.process.stdin.write(line + "\n")
            self.process.stdin.flush()
            return self.process.stdout.readline().strip()

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Linear(ChildPeer):
    """tests/npm/linear_graphql_peer.mjs, driven by its control lines."""

    def __init__(self, cert, key):
        super().__init__(["node", os.path.join(NPM, "linear_graphql_peer.mjs"), cert, key])
        if not self.first_line.startswith("PORT "):
            raise Failure(f"the Linear stand-in didn't start: {self.first_line!r}")
        self.port = int(self.first_line[5:])

    def ask(self, message):
        return self.ask_line(json.dumps(message))

    def load(self, model):
        expect_equal("the model loaded", self.ask({"op": "load", "model": model}), "OK")

    def model(self):
        return json.loads(self.ask({"op": "model"}))

    def log(self):
        return json.loads(self.ask({"op": "log"}))


class Jira(ChildPeer):
    """talvick_jira_peer, driven by its control lines."""

    def __init__(self, program, folder):
        super().__init__([program, folder])
        if not self.first_line.startswith("{"):
            raise Failure(f"the Jira stand-in didn't start: {self.first_line!r}")
        self.info = json.loads(self.first_line)
        self.ca = os.path.join(folder, "ca.pem")


def linear_model():
    now = datetime.now(timezone.utc)
    return {
        "key": LINEAR_KEY, "urlKey": "acme", "viewer": "u-ann",
        "users": [{"id": "u-ann", "name": "Ann Linear"}, {"id": "u-zir", "name": "zir", "displayName": "Zir Ruru"}],
        "teams": [{"id": "t-eng", "key": "ENG", "name": "Engineering",
                   "states": [{"id": "s-todo", "name": "Todo", "type": "unstarted", "position": 1},
                              {"id": "s-done", "name": "Done", "type": "completed", "position": 3}]},
                  {"id": "t-ops", "key": "OPS", "name": "Operations", "states": []}],
        "issues": [
            # Nobody touched it for ten days: the quiet one.
            {"id": "i-quiet", "identifier": "ENG-1", "title": "Fix the login page", "teamId": "t-eng",
             "stateId": "s-todo", "assigneeId": "u-zir", "createdAt": stamp(now - timedelta(days=10))},
            # Commented on an hour ago.
            {"id": "i-busy", "identifier": "ENG-2", "title": "Write the launch notes", "teamId": "t-eng",
             "stateId": "s-todo", "assigneeId": "u-zir", "createdAt": stamp(now - timedelta(days=10))},
            # Another team's.
            {"id": "i-ops", "identifier": "OPS-1", "title": "Renew the certificate", "teamId": "t-ops",
             "stateId": "s-todo", "createdAt": stamp(now - timedelta(days=10))},
        ],
        "comments": [{"id": "c-busy", "issueId": "i-busy", "body": "On it", "userId": "u-zir",
                      "createdAt": stamp(now - timedelta(hours=1))}],
    }


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    jira_program = sys.argv[3]
    for tool in ("openssl", "node"):
        if not shutil.which(tool):
            print(f"SKIPPED: {tool} is not installed", flush=True)
            return 77
    if not os.path.exists(os.path.join(NPM, "node_modules", "graphql", "package.json")):
        print("SKIPPED: tests/npm's packages are missing (npm ci in tests/npm)", flush=True)
        return 77
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    work = tempfile.mkdtemp(prefix="talvick-linear-jira-")
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    linear = None
    jira = None
    try:
        ca, cert, key = make_certificates(work, [])
        linear = Linear(cert, key)
        linear.load(linear_model())
        origin = f"https://127.0.0.1:{linear.port}"
        jira_folder = os.path.join(work, "jira")
        os.makedirs(jira_folder)
        jira = Jira(jira_program, jira_folder)
        both_cas = os.path.join(work, "cas.pem")
        with open(both_cas, "w") as out:
            for pem in (ca, jira.ca):
                with open(pem) as f:
                    out.write(f.read().strip() + "\n")
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            # The site and Atlassian's gateway are the stand-in (the gateway knows no classic token).
            json.dump({"extraCaFile": both_cas, "endpoints": {"linear_api": origin},
                       "loopbackPorts": {"acme.atlassian.net": jira.info["port"],
                                         "api.atlassian.com": jira.info["port"]},
                       "seedAccounts": [{
                           "id": JIRA_ACCOUNT, "provider": "jira", "subject": "acc-ann@" + JIRA_CLOUD,
                           "displayName": "Ann (acme.atlassian.net)", "email": jira.info["email"],
                           "clientId": "personal-access-token", "scopes": ["jira:api"],
                           "secret": json.dumps({"clientId": "personal-access-token",
                                                 "accessToken": f'{jira.info["email"]}:{jira.info["token"]}',
                                                 "host": jira.info["site"], "cloudId": JIRA_CLOUD,
                                                 "gateway": False})}],
                       "checkPeriodsMs": {"linear": CHECK_MS, "jira": CHECK_MS}}, f)
        driver = program.start(["--automation", "--test-setup", setup_file])
        editor = Editor(driver, X11(), program.pid)
        click = editor.click
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}

        def add_account():
            editor.add_token_account("linear", "Linear token", [("Personal API key", LINEAR_KEY)], "Ann Linear")
            accounts = [a for a in answer(invoke(driver, "pipelines_accounts"), "accounts") if a["id"] != JIRA_ACCOUNT]
            expect_equal("the stored account", [a["provider"] for a in accounts], ["linear"])
            state["account"] = accounts[0]["id"]

        if not run.check("the Linear account is added with the token form", add_account):
            return run.summary()

        def close_settings():
            click('.node-settings button.close[aria-label="Close"]', what="the settings pane's Close")
            wait_until("the settings pane to close", lambda: not driver.exists(".node-settings"))

        def new_pipeline(search, type_id, family):
            wid, w = editor.new_pipeline(search, type_id, family)
            editor.choose_account(wid, family, state["account"])
            trigger = next(n for n in w["nodes"] if n["typeId"] == type_id)
            click(f'.react-flow__node[data-id="{trigger["id"]}"] .step-name', what="the trigger step")
            return wid

        def build():
            t = "linear.trigger.quiet"
            wid = new_pipeline("No update for a while", t, "linear")
            state["wid"] = wid
            editor.choose_listed(wid, t, "team", "t-eng", "Engineering")
            close_settings()
            editor.next_step("No update for a while (Linear)", "Add comment", "linear.action.comment")
            c = "linear.action.comment"
            driver.replace_text(driver.wait_for("the Comment field", "#pl-field-text"), COMMENT)
            editor.saved_config(wid, c, "text", COMMENT)
            # A fixed list's options are its places: "Yes, the first person" is the second.
            driver.wait_for("the mention list", '#pl-field-mention option[value="1"]', "Yes, the first person")
            click('#pl-field-mention option[value="1"]', what="the Yes, the first person option")
            editor.saved_config(wid, c, "mention", "first")
            w = wait_until("no problems left", lambda: (lambda w: w if w["problems"] == [] else None)(
                editor.listed(wid)))
            expect_equal("steps", sorted(n["typeId"] for n in w["nodes"]),
                         ["linear.account", "linear.action.comment", "linear.provider", t])
            node = next(n for n in w["nodes"] if n["typeId"] == c)
            expect_equal("the comment's settings", (node["config"].get("mention"), node["config"].get("confirm")),
                         ("first", True))
            # Linear gives no e-mail: the steps name the account by its name.
            shown = {n["typeId"]: driver.execute(
                "return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())",
                f'.react-flow__node[data-id="{n["id"]}"] .step-summary') for n in w["nodes"]}
            expect_equal("the trigger's account line", shown[t][-1], "In Ann Linear (Acme)")
            expect_equal("the comment's account line", shown[c][-1], "As Ann Linear (Acme)")

        if not run.check("No update for a while on a listed team -> Add comment mentioning the assignee is "
                         "built by clicks", build):
            return run.summary()

        def why_no_card(wid, asked):
            def why():
                runs = answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")
                shown = {k: v for k, v in editor.listed(wid).items() if k not in ("nodes", "edges")}
                return (f"runs: {[(r['status'], r.get('problem')) for r in runs]}; "
                        f"the service's last requests: {asked()[-4:]}; the pipeline: {shown}")
            return why

        def comments_on(issue):
            return [c for c in linear.model()["comments"] if c["issueId"] == issue]

        def comments_the_quiet_issue():
            wid = state["wid"]
            editor.switch_on(wid)
            editor.approval_card("comment", why=why_no_card(wid, linear.log))
            expect_equal("nothing posted before the approval", comments_on("i-quiet"), [])
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "linear-quiet.png"))
            click(".approvals-pane .approval-card .card-actions button", "Approve", exact=True)
            posted = wait_until("the comment at Linear", lambda: comments_on("i-quiet") or None, timeout=60)
            expect_equal("comments posted", len(posted), 1)
            expect_equal("posted as the account's user", posted[0]["userId"], "u-ann")
            expect_equal("the comment", posted[0]["body"],
                         "https://linear.app/acme/profiles/zir Any news on Fix the login page?")
            expect_equal("the other issues", (len(comments_on("i-busy")), comments_on("i-ops")), (1, []))
            runs = wait_until("the run to end", lambda: (lambda r: r if r and r[0]["status"] not in (
                "running", "waiting", "queued") else None)(
                answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")), timeout=60)
            expect_equal("runs", [r["status"] for r in runs], ["succeeded"])
            # The pipeline's own comment is no update: later checks start nothing.
            checks = len(linear.log())
            wait_until("two more checks", lambda: len(linear.log()) >= checks + 2 or None, timeout=30)
            time.sleep(CHECK_MS / 1000)
            expect_equal("runs after more checks",
                         len(answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")), 1)
            expect_equal("comments after more checks", len(comments_on("i-quiet")), 1)

        if not run.check("the quiet issue gets the approved comment, and the next checks stay quiet",
                         comments_the_quiet_issue):
            return run.summary()

        def jira_account_listed():
            # The Accounts pane lists Jira, whose steps are off the palette, only once a Jira
            # account exists: the set-up gave this one (site, email and API token).
            click(".accounts-button")
            section = '.accounts-pane section[data-provider="jira"]'
            driver.wait_for("the Jira section", section + " .section-head")
            driver.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", section)
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "jira-account.png"))
            click(".accounts-button")
            accounts = answer(invoke(driver, "pipelines_accounts"), "accounts")
            expect_equal("the Jira account", [a["id"] for a in accounts if a["provider"] == "jira"], [JIRA_ACCOUNT])
            state["jira"] = JIRA_ACCOUNT

        if not run.check("the Jira account is listed in the Accounts pane", jira_account_listed):
            return run.summary()

        def import_done_to_comment():
            # The same shape as the Linear pipeline, with Jira's steps: what a shared file holds.
            linear_pipeline = editor.listed(state["wid"])
            types = {"linear.provider": "jira.provider", "linear.account": "jira.account",
                     "linear.trigger.quiet": "jira.trigger.done", "linear.action.comment": "jira.action.comment"}
            configs = {"jira.trigger.done": {"project": "ABC", "every": "60"},
                       "jira.action.comment": {"issue": "", "text": "Closed: {{title}}", "mention": "none",
                                               "confirm": True}}
            nodes = [{"id": n["id"], "typeId": types[n["typeId"]], "kind": n["kind"], "position": n["position"],
                      "config": configs.get(types[n["typeId"]], n.get("config"))}
                     for n in linear_pipeline["nodes"]]
            edges = [{k: e[k] for k in ("id", "fromNode", "fromPort", "toNode", "toPort")}
                     for e in linear_pipeline["edges"]]
            path = os.path.join(os.environ["HOME"], "Downloads", "jira-done-comment.json")
            write_pipeline_file(path, "Comment on closed issues", nodes, edges)
            wid = editor.import_file(path)
            state["jira_wid"] = wid
            editor.choose_account(wid, "jira", state["jira"])
            try:
                w = wait_until("no problems left", lambda: (lambda w: w if w["problems"] == [] else None)(
                    editor.listed(wid)), timeout=20)
            except Failure:
                raise Failure(f"problems left: {editor.listed(wid)['problems']}")
            expect_equal("steps", sorted(n["typeId"] for n in w["nodes"]),
                         ["jira.account", "jira.action.comment", "jira.provider", "jira.trigger.done"])
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "jira-import.png"))

        if not run.check("an Issue done (Jira) -> Add comment (Jira) file is imported", import_done_to_comment):
            return run.summary()

        def jira_searches():
            return [line for line in json.loads(jira.ask_line("log")) if "/rest/api/3/search/jql" in line]

        def closing_comments():
            wid = state["jira_wid"]
            editor.switch_on(wid)
            # The first check only notes the time; the next one asks Jira what was closed since.
            wait_until("a done check at Jira", lambda: jira_searches() or None, timeout=30)
            expect_equal("the stand-in closes the issue", json.loads(jira.ask_line("done ABC-1")), {"ok": True})
            editor.approval_card("comment", "Post this comment on ABC-1 in Jira?",
                                 why_no_card(wid, lambda: json.loads(jira.ask_line("log"))))
            expect_equal("nothing posted before the approval", json.loads(jira.ask_line("comments ABC-1")), [])
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "jira-approval.png"))
            click(".approvals-pane .approval-card .card-actions button", "Approve", exact=True)
            posted = wait_until("the comment at Jira", lambda: json.loads(jira.ask_line("comments ABC-1")) or None,
                                timeout=60)
            expect_equal("comments posted", len(posted), 1)
            body = posted[0]["body"]
            expect_equal("an Atlassian document", (body.get("type"), body.get("version")), ("doc", 1))
            expect_equal("the comment's text", json.dumps(body).count("Closed: Ship the release notes"), 1)
            expect_equal("the open issue", json.loads(jira.ask_line("comments ABC-2")), [])
            runs = wait_until("the run to end", lambda: (lambda r: r if r and r[0]["status"] not in (
                "running", "waiting", "queued") else None)(
                answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")), timeout=60)
            expect_equal("runs", [r["status"] for r in runs], ["succeeded"])

        run.check("closing an issue at Jira posts the approved comment on it", closing_comments)

    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if linear:
            linear.stop()
        if jira:
            jira.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
