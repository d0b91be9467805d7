#!/usr/bin/python3
"""End-to-end run of the Azure and Google Cloud steps in the real window of the talvick-e2e build,
against a loopback Azure (Microsoft identity, Microsoft Graph and Resource Manager on one TLS
server with the run's CA, Log Analytics on another) and a loopback Google Cloud (Google sign-in,
Resource Manager, Cloud Run, Compute Engine, GKE and Cloud Logging on a third). The test file
given with --test-setup points Microsoft's, Azure's and Google's addresses at them and checks
Azure and Google Cloud triggers every two seconds.

    tests/run_gui.sh /usr/bin/python3 azure_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

As a user does it: the own Microsoft client is saved and a Microsoft account signed in from the
Accounts pane (the run's browser follows the fake's redirect); "New errors in logs (Azure)" ->
"Read recent logs (Azure)" is built with the step picker from the lists the account loads and
switched on through its review; error rows that arrive at Log Analytics start a run showing the
item and the lines read (azure-logs.png). Every request the fakes get is checked for the
directory header left out and the bearer of its own directory and resource.

Then the Google Cloud half in the same window: the own Google client is saved and a Google
account signed in from the Accounts pane; "Crashed or unhealthy (Google Cloud)" -> "Read recent
logs (Google Cloud)" is built from the lists the account loads (projects, services, Cloud Run
services) and switched on through its review; the Cloud Run service turning not ready starts a
run showing the status item and the lines read (gcloud-health.png).
"""

import json
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import urllib.parse
from datetime import datetime, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from json_services import TlsJsonServer  # noqa: E402
from sign_in_e2e import b64url, install_browser  # noqa: E402
from updates_e2e import make_certificates  # noqa: E402
from webdriver_support import (DrivenProgram, Editor, Failure, Keyring, Run, WebDriverError,  # noqa: E402
                               answer, expect_equal, invoke, wait_until)

CLIENT_ID = "0e2e0000-1111-2222-3333-444455556666"
CHECK_MS = 2000
DIRECTORY = "contoso.example"
SUB = "8f2c0000-1111-2222-3333-44444444b1d0"
GROUP = "prod-rg"
APP = f"/subscriptions/{SUB}/resourceGroups/{GROUP}/providers/Microsoft.Web/sites/orders-api"
WORKSPACE = f"/subscriptions/{SUB}/resourceGroups/{GROUP}/providers/Microsoft.OperationalInsights/workspaces/prod-logs"
CUSTOMER = "cid-e2e-0001"
LOG_RESOURCE = "https://api.loganalytics.io"
COLUMNS = ["TkTime", "TkArrived", "TkId", "TkResource", "TkName", "TkTable", "TkLevel", "TkText", "TkGroup"]


def iso(ms):
    return datetime.fromtimestamp(ms / 1000, tz=timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + f"{ms % 1000:03d}Z"


def ms_of(text):
    return int(datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp() * 1000)


class Azure:
    """Identity, Graph and Resource Manager on one server; Log Analytics on another."""

    def __init__(self, cert, key):
        self.lock = threading.Lock()
        self.problems = []
        self.authorized = {}
        self.rows = []
        self.arm = TlsJsonServer(cert, key, self.answer_arm)
        self.logs = TlsJsonServer(cert, key, self.answer_logs)
        self.arm_origin = f"https://127.0.0.1:{self.arm.port}"
        self.logs_origin = f"https://127.0.0.1:{self.logs.port}"

    def problem(self, text):
        with self.lock:
            self.problems.append(text)

    def bearer(self, headers, directory, resource, what):
        want = f"Bearer at|{directory}|{resource}/.default"
        if (headers.get("Authorization") or "") != want:
            self.problem(f"{what} was sent with {headers.get('Authorization')!r}, not {want!r}")
        if headers.get("x-talvick-tenant"):
            self.problem(f"x-talvick-tenant reached {what}")

    def answer_arm(self, method, host, path, query, headers, body):
        q = dict(urllib.parse.parse_qsl(query))
        if path == "/common/oauth2/v2.0/authorize":
            with self.lock:
                self.authorized = q
            if q.get("client_id") != CLIENT_ID or not q.get("redirect_uri", "").startswith("http://127.0.0.1:"):
                return 400, {"error": "invalid_request"}, []
            back = q["redirect_uri"] + "?" + urllib.parse.urlencode({"code": "code-1", "state": q["state"]})
            return 302, None, [("Location", back)]
        token = re.fullmatch(r"/([^/]+)/oauth2/v2\.0/token", path)
        if token and method == "POST":
            form = dict(urllib.parse.parse_qsl(body))
            if form.get("grant_type") == "authorization_code":
                claims = b64url(json.dumps({"sub": "ms-ann", "email": "ann@contoso.example"}).encode())
                return 200, {"access_token": "graph-at", "refresh_token": "ms-rt", "expires_in": 3600,
                             "token_type": "Bearer", "scope": form.get("scope", "openid email profile User.Read"),
                             "id_token": b64url(b'{"alg":"none"}') + "." + claims + ".sig"}, []
            scope = form.get("scope", "").split(" ")[0]
            return 200, {"access_token": f"at|{token.group(1)}|{scope}", "refresh_token": "ms-rt",
                         "expires_in": 3600, "token_type": "Bearer"}, []
        if path == "/oidc/userinfo":
            return 200, {"sub": "ms-ann", "email": "ann@contoso.example", "name": "Ann Example"}, []
        if path == "/tenants":
            self.bearer(headers, "organizations", self.arm_origin, path)
            return 200, {"value": [{"tenantId": DIRECTORY, "displayName": "Contoso"}]}, []
        self.bearer(headers, DIRECTORY, self.arm_origin, path)
        lower = path.lower()
        if path == "/subscriptions":
            return 200, {"value": [{"subscriptionId": SUB, "displayName": "acme-prod", "state": "Enabled"}]}, []
        if lower == f"/subscriptions/{SUB}/resourcegroups":
            return 200, {"value": [{"name": GROUP, "location": "westeurope"}]}, []
        if lower in (f"/subscriptions/{SUB}/resources", f"/subscriptions/{SUB}/resourcegroups/{GROUP}/resources"):
            if q.get("$filter") != "resourceType eq 'Microsoft.Web/sites'":
                return 200, {"value": []}, []
            return 200, {"value": [{"id": APP, "name": "orders-api", "location": "westeurope"}]}, []
        if lower == f"/subscriptions/{SUB}/providers/microsoft.operationalinsights/workspaces":
            return 200, {"value": [{"id": WORKSPACE, "name": "prod-logs", "location": "westeurope"}]}, []
        if path == WORKSPACE:
            return 200, {"id": WORKSPACE, "properties": {"customerId": CUSTOMER}}, []
        if path.startswith(WORKSPACE + "/tables/"):
            if path.endswith("/AppTraces"):
                return 200, {"properties": {"plan": "Analytics"}}, []
            return 404, {"error": {"code": "ResourceNotFound", "message": "No such table."}}, []
        return 404, {"error": {"code": "NotFound", "message": "not here"}}, []

    def answer_logs(self, method, host, path, query, headers, body):
        if method != "POST" or path != f"/v1/workspaces/{CUSTOMER}/query":
            return 404, {"error": {"code": "NotFound", "message": "not here"}}, []
        self.bearer(headers, DIRECTORY, LOG_RESOURCE, path)
        text = json.loads(body or "{}").get("query", "")
        since = re.search(r"TimeGenerated >= datetime\(([^)]+)\)", text)
        arrived = re.search(r"ingestion_time\(\) >= datetime\(([^)]+)\)", text)
        take = re.search(r"\n\| take (\d+)$", text)
        if not text.startswith("union isfuzzy=true (AppTraces | where ") or not since or not take:
            return 400, {"error": {"code": "BadArgumentError", "message": "The request had some invalid properties"}}, []
        levels = re.search(r"\n\| where TkLevel in \(([^)]*)\)", text)
        allowed = set(re.findall(r"'([A-Z]+)'", levels.group(1))) if levels else None
        with self.lock:
            rows = [r for r in self.rows
                    if ms_of(r["TkTime"]) >= ms_of(since.group(1))
                    and (not arrived or ms_of(r["TkArrived"]) >= ms_of(arrived.group(1)))
                    and (allowed is None or r["TkLevel"] in allowed)]
        if "| order by TkTime desc" in text:
            rows.sort(key=lambda r: r["TkTime"], reverse=True)
        else:
            rows.sort(key=lambda r: (r["TkArrived"], r["TkId"]))
        rows = rows[:int(take.group(1))]
        return 200, {"tables": [{"name": "PrimaryResult", "columns": [{"name": c, "type": "string"} for c in COLUMNS],
                                 "rows": [[r[c] for c in COLUMNS] for r in rows]}]}, []

    def add_row(self, row_id, level, text, ago_ms):
        now = int(time.time() * 1000)
        with self.lock:
            self.rows.append({"TkTime": iso(now - ago_ms), "TkArrived": iso(now - ago_ms), "TkId": row_id,
                              "TkResource": APP, "TkName": "orders-api", "TkTable": "AppTraces",
                              "TkLevel": level, "TkText": text, "TkGroup": ""})

    def stop(self):
        self.arm.stop()
        self.logs.stop()


G_CLIENT_ID = "123456789012-e2ecloudabcdefghijklmnopqrstuv.apps.googleusercontent.com"
G_CLIENT_SECRET = "e2e-cloud-secret"
G_PROJECT = "acme-prod"
G_TOKEN = "ya29.e2e-cloud"


class GoogleCloud:
    """Google's sign-in and the Google Cloud services the health and log steps read, on one
    server: Resource Manager's projects, Cloud Run's services (Knative v1), Compute Engine's and
    GKE's lists, and Cloud Logging's entries."""

    def __init__(self, cert, key):
        self.lock = threading.Lock()
        self.problems = []
        self.scopes = ""
        self.ready = "True"
        self.entries = []
        self.server = TlsJsonServer(cert, key, self.answer)
        self.origin = f"https://127.0.0.1:{self.server.port}"

    def problem(self, text):
        with self.lock:
            self.problems.append(text)

    def answer(self, method, host, path, query, headers, body):
        q = dict(urllib.parse.parse_qsl(query))
        if path == "/o/oauth2/v2/auth":
            if q.get("client_id") != G_CLIENT_ID or not q.get("redirect_uri", "").startswith("http://127.0.0.1:"):
                return 400, {"error": "invalid_request"}, []
            with self.lock:
                self.scopes = " ".join(sorted(set(self.scopes.split()) | set(q.get("scope", "").split())))
            back = q["redirect_uri"] + "?" + urllib.parse.urlencode({"code": "g-code", "state": q["state"]})
            return 302, None, [("Location", back)]
        if path == "/token" and method == "POST":
            form = dict(urllib.parse.parse_qsl(body))
            if form.get("client_secret") != G_CLIENT_SECRET:
                return 401, {"error": "invalid_client"}, []
            with self.lock:
                scopes = self.scopes
            return 200, {"access_token": G_TOKEN, "refresh_token": "g-rt", "expires_in": 3599,
                         "token_type": "Bearer", "scope": scopes}, []
        if headers.get("Authorization") != "Bearer " + G_TOKEN:
            self.problem(f"{path} was sent with {headers.get('Authorization')!r}")
            return 401, {"error": {"code": 401, "message": "Request had invalid authentication credentials."}}, []
        if path == "/v1/userinfo":
            return 200, {"sub": "g-bo", "email": "bo@example.com", "email_verified": True, "name": "Bo"}, []
        if path == "/v3/projects:search":
            return 200, {"projects": [{"projectId": G_PROJECT, "displayName": "Acme production", "state": "ACTIVE"}]}, []
        if path == f"/apis/serving.knative.dev/v1/namespaces/{G_PROJECT}/services":
            with self.lock:
                ready = self.ready
            condition = {"type": "Ready", "status": ready}
            if ready == "False":
                condition["message"] = "Revision checkout-00002 is not ready"
            return 200, {"items": [{"metadata": {"name": "checkout",
                                                 "labels": {"cloud.googleapis.com/location": "europe-west1"}},
                                    "status": {"conditions": [condition]}}]}, []
        if path == "/v2/entries:list" and method == "POST":
            asked = json.loads(body or "{}")
            since = re.search(r'timestamp>="([^"]+)"', asked.get("filter", ""))
            if "varlog%2Fsystem" in asked.get("filter", ""):
                return 200, {"entries": []}, []  # no crash lines: the service's own log is quiet
            with self.lock:
                entries = [e for e in self.entries if not since or ms_of(e["timestamp"]) >= ms_of(since.group(1))]
            entries.sort(key=lambda e: e["timestamp"], reverse=asked.get("orderBy") == "timestamp desc")
            return 200, {"entries": entries[:int(asked.get("pageSize", 50))]}, []
        return 404, {"error": {"code": 404, "message": "not here"}}, []

    def add_line(self, insert_id, text, ago_ms):
        now = int(time.time() * 1000)
        with self.lock:
            self.entries.append({"insertId": insert_id, "timestamp": iso(now - ago_ms), "severity": "ERROR",
                                 "textPayload": text, "logName": f"projects/{G_PROJECT}/logs/run.googleapis.com%2Fstderr",
                                 "resource": {"type": "cloud_run_revision",
                                              "labels": {"service_name": "checkout", "location": "europe-west1"}}})

    def stop(self):
        self.server.stop()


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    if not shutil.which("openssl"):
        print("SKIPPED: openssl is not installed", flush=True)
        return 77
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    work = tempfile.mkdtemp(prefix="talvick-azure-")
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    azure = None
    google = None
    try:
        ca, cert, key = make_certificates(work, [])
        azure = Azure(cert, key)
        google = GoogleCloud(cert, key)
        install_browser(ca, os.path.join(work, "browser.log"))
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            json.dump({"extraCaFile": ca,
                       "endpoints": {"microsoft_login": azure.arm_origin, "microsoft_graph": azure.arm_origin,
                                     "azure_management": azure.arm_origin, "azure_portal": azure.arm_origin,
                                     "azure_log_analytics": azure.logs_origin,
                                     **{name: google.origin for name in (
                                         "google_accounts", "google_oauth2", "google_openid", "google_resource_manager",
                                         "google_logging", "google_run", "google_compute", "google_container",
                                         "google_monitoring", "google_cloud_console")}},
                       "checkPeriodsMs": {"azure": CHECK_MS, "gcloud": CHECK_MS}}, f)
        driver = program.start(["--automation", "--test-setup", setup_file])
        editor = Editor(driver, None, program.pid)
        click = editor.click
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}
        section = '.accounts-pane section[data-provider="microsoft"]'

        def field(form, label):
            return wait_until(f"the field {label}", lambda: driver.execute(
                "const l = [...document.querySelectorAll(arguments[0] + ' label')]"
                ".find((x) => x.textContent.trim().startsWith(arguments[1]));"
                "return l ? l.querySelector('input') : null", form, label))

        def open_section(css):
            """The Accounts pane opened and the provider's section in it expanded."""
            click(".accounts-button")
            driver.wait_for("the pane", '.accounts-pane[aria-label="Accounts"]')
            head = css + " .section-head"
            driver.wait_for("the provider's section", head)
            if driver.execute("return document.querySelector(arguments[0]).getAttribute('aria-expanded')", head) != "true":
                click(head)

        def sign_in():
            open_section(section)
            client = section + ' form[aria-label="Microsoft OAuth client"]'
            if not driver.exists(client):
                click(section + " .own-client button.link", "Your own OAuth client", exact=True)
            driver.replace_text(field(client, "Client ID"), CLIENT_ID)
            click(client + ' button[type="submit"]', "Save")
            driver.wait_for("saved", client + " .ok", "Saved.")
            click(section + " .sign-in-button button", "Add a Microsoft account", exact=True)
            try:
                driver.wait_for("the Microsoft account card", section + " .account-card", "ann@contoso.example")
            except Failure:
                driver.screenshot(os.path.join(shots, "azure-sign-in-failed.png"))
                with open(os.path.join(work, "browser.log")) as f:
                    opened = f.read()
                raise Failure(f"no account card; the browser's visits: {opened!r}; the section: "
                              f"{driver.execute('return document.querySelector(arguments[0]).innerText', section)!r}")
            accounts = [a for a in answer(invoke(driver, "pipelines_accounts"), "accounts") if a["provider"] == "microsoft"]
            expect_equal("the Microsoft account", [a["email"] for a in accounts], ["ann@contoso.example"])
            state["account"] = accounts[0]["id"]
            click(".accounts-button")

        if not run.check("the own Microsoft client is saved and an account signed in from the Accounts pane", sign_in):
            return run.summary()

        def close_settings():
            if driver.exists(".node-settings"):
                click('.node-settings button.close[aria-label="Close"]', what="the settings pane's Close")
                wait_until("the settings pane to close", lambda: not driver.exists(".node-settings"))

        def pick_option(wid, type_id, key, value):
            # A list that was still loading can take the click before it settles: the user picks
            # again until the setting holds.
            for _ in range(5):
                css = f'#pl-field-{key} option[value="{value}"]'
                driver.wait_for(f"the option {value}", css)
                try:
                    click(css, what=f"the option {value}")
                except Failure:
                    driver.screenshot(os.path.join(shots, "azure-option-refused.png"))
                    raise
                try:
                    return wait_until(f"{key} of {type_id} in the back end", lambda: next((
                        n for n in editor.listed(wid)["nodes"]
                        if n["typeId"] == type_id and n["config"].get(key) == value), None), timeout=3)
                except Failure:
                    continue
            raise Failure(f"{key} of {type_id} didn't take {value}")

        def where(wid, type_id):
            pick_option(wid, type_id, "subscription", f"{DIRECTORY}/{SUB}")
            pick_option(wid, type_id, "resourceGroup", GROUP)
            pick_option(wid, type_id, "service", "web")
            pick_option(wid, type_id, "resource", APP)
            pick_option(wid, type_id, "workspace", WORKSPACE)

        def settled(wid, allow="Allow in Microsoft"):
            """Waits for the saved pipeline to have no problems; the access the first sign-in
            didn't give is asked for with "Allow in Microsoft" (or Google)."""
            def clean():
                w = editor.listed(wid)
                return w if w["problems"] == [] and w["missingAccess"] == [] else None
            try:
                wait_until("no problems left", clean, timeout=10)
                return
            except Failure:
                pass
            if editor.listed(wid)["missingAccess"] and driver.find("button", allow):
                driver.click(driver.find("button", allow))
            try:
                wait_until("no problems left", clean, timeout=30)
            except Failure:
                w = editor.listed(wid)
                raise Failure(f"problems left: {w['problems']}, missing access: {w['missingAccess']}")

        def build_pair(key, trigger, action, boxes, account_type, account_id, place, allow):
            """A new pipeline of trigger -> action (each a (name, type id) pair) from the step
            picker, with the account chosen on its account step and `place` filling both steps'
            settings from the loaded lists."""
            before = {w["id"] for w in editor.pipelines()}
            click('.pipelines-list button[title="New pipeline"]')
            driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
            wid = wait_until("the new pipeline", lambda: [w["id"] for w in editor.pipelines() if w["id"] not in before])[0]
            state[key] = wid
            editor.pick(*trigger)
            editor.done_picking()
            w = wait_until("the trigger and the steps before it", lambda: (
                lambda w: w if w and any(n["typeId"] == account_type for n in w["nodes"]) else None)(editor.listed(wid)))
            expect_equal("steps", sorted(n["typeId"] for n in w["nodes"]), sorted([trigger[1], *boxes]))
            account = next(n for n in w["nodes"] if n["typeId"] == account_type)
            if not driver.exists(".account-field select"):
                click(f'.react-flow__node[data-id="{account["id"]}"] .step-name', what="the account step")
            driver.wait_for("the account chooser", ".account-field select")
            click(f'.account-field select option[value="{account_id}"]', what="the account")
            wait_until("the account on the account step", lambda: next((
                n for n in editor.listed(wid)["nodes"]
                if n["typeId"] == account_type and n.get("accountRef") == account_id), None))
            close_settings()
            node = next(n for n in w["nodes"] if n["typeId"] == trigger[1])
            click(f'.react-flow__node[data-id="{node["id"]}"] .step-name', what="the trigger step")
            place(wid, trigger[1])
            close_settings()
            editor.next_step(trigger[0], *action)
            place(wid, action[1])
            close_settings()
            settled(wid, allow)

        def build():
            build_pair("wid", ("New errors in logs (Azure)", "azure.trigger.log_errors"),
                       ("Read recent logs (Azure)", "azure.action.read_logs"),
                       ["microsoft.account", "microsoft.azure", "microsoft.provider"], "microsoft.account",
                       state["account"], where, "Allow in Microsoft")

        if not run.check("New errors in logs (Azure) -> Read recent logs (Azure) is built from the loaded lists", build):
            return run.summary()

        def finished_run(wid):
            """The pipeline's one run once it has ended successfully, and its steps' outputs."""
            runs = wait_until("the run to end", lambda: (lambda r: r if r and r[0]["status"] not in (
                "running", "waiting", "queued") else None)(
                answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")), timeout=60)
            expect_equal("runs", [r["status"] for r in runs], ["succeeded"])
            detail = answer(invoke(driver, "pipelines_run", {"id": runs[0]["id"]}), "the run")
            return detail, {step["typeId"]: step.get("output") or {} for step in detail["steps"]}

        def shown_in_history(step, parts, screenshot):
            """The History pane, as the user opens it: the run, then what the step passed on."""
            click(".pipeline-header button", "History", exact=True)
            click(".run-history .run-row", what="the run in the History pane")
            click(".run-history .run-step .step-head-button", step, what=f"the {step} step of the run")
            shown = wait_until("the step's output", lambda: driver.execute(
                "return [...document.querySelectorAll('.run-history .step-details pre.json')]"
                ".map((e) => e.textContent).join('\\n')") or None)
            for part in parts:
                if part not in shown:
                    raise Failure(f"{part} isn't in the step's output in the History pane: {shown!r}")
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, screenshot))

        def runs_on_new_rows():
            wid = state["wid"]
            editor.switch_on(wid, screenshot=os.path.join(shots, "azure-review.png"))
            # The first check only notes where the logs are (its query reaches the fake); the rows
            # after it start a run.
            wait_until("the first check's query", lambda: azure.logs.requests(f"/v1/workspaces/{CUSTOMER}/query") or None,
                       timeout=60)
            time.sleep(CHECK_MS / 1000)
            expect_equal("runs after the first check", answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs"), [])
            azure.add_row("row-1", "INFO", "cart loaded", 2000)
            azure.add_row("row-2", "ERROR", "TypeError: cannot read 'id' of undefined", 1000)
            detail, outputs = finished_run(wid)
            expect_equal("the trigger's item", (outputs["azure.trigger.log_errors"].get("itemId"),
                                                outputs["azure.trigger.log_errors"].get("count")), ("row-2", 1))
            expect_equal("the lines read", outputs["azure.action.read_logs"].get("count"), 2)
            if "TypeError" in json.dumps(detail):
                raise Failure("a private log line shows in the run's data")
            with azure.lock:
                problems = list(azure.problems)
            expect_equal("every request with its own directory's bearer and no directory header", problems, [])
            shown_in_history("Read recent logs (Azure)", ('"count": 2', "row-2", "orders-api"), "azure-logs.png")

        run.check("error rows at Log Analytics start a run with the item and the lines read", runs_on_new_rows)

        # The Google Cloud half, in the same window.
        g_section = '.accounts-pane section[data-provider="google"]'

        def google_sign_in():
            open_section(g_section)
            client = g_section + ' form[aria-label="Google OAuth client"]'
            driver.wait_for("the set-up guide", g_section + ' [aria-label="Kind of Google account"]')
            click(g_section + ' [aria-label="Kind of Google account"] label', "Personal Gmail")
            driver.replace_text(field(client, "Client ID"), G_CLIENT_ID)
            driver.replace_text(field(client, "Client secret"), G_CLIENT_SECRET)
            click(client + ' button[type="submit"]', "Save")
            driver.wait_for("saved", client + " .ok", "Saved.")
            click(g_section + " .sign-in-button button", "Add a Google account", exact=True)
            try:
                driver.wait_for("the Google address card", g_section + " .account-address", "bo@example.com")
            except Failure:
                driver.screenshot(os.path.join(shots, "gcloud-sign-in-failed.png"))
                raise
            accounts = [a for a in answer(invoke(driver, "pipelines_accounts"), "accounts") if a["provider"] == "google"]
            expect_equal("the Google account", [a["email"] for a in accounts], ["bo@example.com"])
            state["google"] = accounts[0]["id"]
            click(".accounts-button")

        if not run.check("the own Google client is saved and a Google account signed in from the Accounts pane",
                         google_sign_in):
            return run.summary()

        def google_where(wid, type_id):
            pick_option(wid, type_id, "project", G_PROJECT)
            pick_option(wid, type_id, "service", "run")
            pick_option(wid, type_id, "resource", "europe-west1/checkout")

        def google_build():
            build_pair("gwid", ("Crashed or unhealthy (Google Cloud)", "gcloud.trigger.health"),
                       ("Read recent logs (Google Cloud)", "gcloud.action.read_logs"),
                       ["google.account", "google.cloud", "google.provider"], "google.account", state["google"],
                       google_where, "Allow in Google")

        if not run.check("Crashed or unhealthy (Google Cloud) -> Read recent logs (Google Cloud) is built from the "
                         "loaded lists", google_build):
            return run.summary()

        def runs_when_not_ready():
            wid = state["gwid"]
            services = f"/apis/serving.knative.dev/v1/namespaces/{G_PROJECT}/services?limit=500"
            editor.switch_on(wid, screenshot=os.path.join(shots, "gcloud-review.png"))
            # The first check only notes how the service is; its turning not ready starts a run.
            wait_until("the first check's listing", lambda: google.server.requests(services) or None, timeout=60)
            time.sleep(CHECK_MS / 1000)
            expect_equal("runs after the first check", answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs"), [])
            google.add_line("g-1", "checkout: upstream connect error", 3000)
            google.add_line("g-2", "checkout: container exited with code 1", 2000)
            with google.lock:
                google.ready = "False"
            detail, outputs = finished_run(wid)
            item = outputs["gcloud.trigger.health"]
            expect_equal("the trigger's item", (item.get("name"), item.get("state"), item.get("location")),
                         ("Cloud Run service checkout is unhealthy", "firing", "europe-west1"))
            expect_equal("the lines read", outputs["gcloud.action.read_logs"].get("count"), 2)
            with google.lock:
                problems = list(google.problems)
            expect_equal("every request with the account's bearer", problems, [])
            shown_in_history("Read recent logs (Google Cloud)", ('"count": 2', "g-2", "Cloud Run service"),
                             "gcloud-health.png")

        run.check("a Cloud Run service turning not ready starts a run with the item and the lines read",
                  runs_when_not_ready)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if azure:
            azure.stop()
        if google:
            google.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
