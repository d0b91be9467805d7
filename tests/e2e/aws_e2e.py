#!/usr/bin/python3
"""End-to-end run of the AWS section of the Accounts pane in the real window of the talvick-e2e
build, against a loopback AWS STS of ours under its real host name (the run's CA), which checks
every request's Signature Version 4 with the project's independent verifier and refuses a wrong
one with 403 SignatureDoesNotMatch.

    tests/run_gui.sh /usr/bin/python3 aws_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

As a user does it: Accounts → AWS, the access portal address and "Sign in with IAM Identity
Center": the form shows the device code while the run's default browser (e2e_browser.py) opens
the verification address, which approves it at the loopback IAM Identity Center; the role list
comes (aws-sso.png), "prod · ReadOnly", "Use this role", and the account's card appears. Then
"Or paste an access key instead", "Show the read-only policy"; paste the account's root keys,
which come back with the warning (saved as aws-root-warning.png), "I’ll make an IAM user
instead"; then paste an IAM user's key, whose account card appears (aws-key-added.png). Then a
new pipeline: "New errors in logs (AWS)" on the key account, its region and log group picked from
the lists the account loads (EC2's regions in XML, CloudWatch Logs' groups), "Read recent logs
(AWS)" after it the same way; switched on through its review (aws-pipeline.png), an error line
at the loopback CloudWatch Logs starts a run whose read step passes on the recent lines
(aws-run.png).
"""

import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))

from updates_e2e import make_certificates  # noqa: E402
from json_services import TlsJsonServer  # noqa: E402
from sign_in_e2e import install_browser  # noqa: E402
from webdriver_support import (DrivenProgram, Editor, Keyring, Failure, Run, WebDriverError,  # noqa: E402
                               answer, expect_equal, invoke, wait_until)
import aws_sigv4_verify  # noqa: E402

STS_HOST = "sts.us-east-1.amazonaws.com"
OIDC_HOST = "oidc.us-east-1.amazonaws.com"
PORTAL_HOST = "portal.sso.us-east-1.amazonaws.com"
PORTAL = "https://d-9067e2e000.awsapps.com/start"
SSO_TOKEN = "sso-access-e2e"
EC2_HOST = "ec2.us-east-1.amazonaws.com"
LOGS_HOST = "logs.eu-west-1.amazonaws.com"
GROUP = "/aws/lambda/checkout"
CHECK_MS = 1500
USERS = {
    "AKIAROOTE2EEXAMPLE00": ("rootSecretE2E0123456789abcdefABCDEFghij", "arn:aws:iam::123456789012:root"),
    "AKIAUSERE2EEXAMPLE00": ("user+secret/e2e=0123456789abcdefABCDEF", "arn:aws:iam::123456789012:user/ops/talvick"),
}


class Sts(TlsJsonServer):
    """STS GetCallerIdentity for the two keys, every signature checked before it answers; and
    IAM Identity Center: OIDC's device sign-in, approved once the browser opens the verification
    page (served here on 127.0.0.1), and the access portal's accounts, roles and role keys."""

    def __init__(self, cert, key):
        self.verdicts = []
        self.approved = False
        self.token_polls = 0
        self.lines = []  # (ms, message, event id) of the log group
        super().__init__(cert, key, self.answer)

    def sso(self, method, host, path, query, headers, body):
        if host == "127.0.0.1" and path == "/device":
            with self.lock:
                self.approved = "user_code=WXYZ-E2E1" in query
            return 200, {"page": "Allow Talvick?"}, []
        if host == OIDC_HOST and path == "/client/register":
            return 200, {"clientId": "cid-e2e", "clientSecret": "csecret-e2e", "clientSecretExpiresAt": 1900000000}, []
        if host == OIDC_HOST and path == "/device_authorization":
            return 200, {"deviceCode": "dev-e2e", "userCode": "WXYZ-E2E1",
                         "verificationUri": f"https://127.0.0.1:{self.port}/device",
                         "verificationUriComplete": f"https://127.0.0.1:{self.port}/device?user_code=WXYZ-E2E1",
                         "expiresIn": 600, "interval": 1}, []
        if host == OIDC_HOST and path == "/token":
            with self.lock:
                self.token_polls += 1
                # A few polls pending whatever the browser did, so that the code stays in sight.
                ready = self.approved and self.token_polls > 2
            if not ready:
                return 400, {"error": "authorization_pending", "error_description": "Not yet"}, []
            return 200, {"accessToken": SSO_TOKEN, "refreshToken": "rt-e2e", "expiresIn": 28800, "tokenType": "Bearer"}, []
        if host == PORTAL_HOST:
            if headers.get("x-amz-sso_bearer_token") != SSO_TOKEN:
                return 401, {"message": "Session token not found or invalid"}, [("x-amzn-ErrorType", "UnauthorizedException")]
            if path == "/assignment/accounts":
                return 200, {"accountList": [{"accountId": "123456789012", "accountName": "prod",
                                              "emailAddress": "ops@example.com"}]}, []
            if path == "/assignment/roles":
                return 200, {"roleList": [{"roleName": "ReadOnly", "accountId": "123456789012"},
                                          {"roleName": "Admin", "accountId": "123456789012"}]}, []
            if path == "/federation/credentials" and "role_name=ReadOnly" in query:
                return 200, {"roleCredentials": {"accessKeyId": "ASIAE2EROLE", "secretAccessKey": "role-secret",
                                                 "sessionToken": "role-session", "expiration": 4102444800000}}, []
        return None

    def verify(self, method, host, path, query, headers, body):
        """None when the request's signature is good; else the 403 to answer."""
        authorization = headers.get("Authorization") or ""
        key_id = authorization.partition("Credential=")[2].partition("/")[0]
        if key_id not in USERS:
            return 403, {"__type": "UnrecognizedClientException", "message": "The security token included in the request is invalid."}, []
        seen = {"method": method, "host": host, "target": path + ("?" + query if query else ""),
                "headers": [[n.lower(), v] for n, v in headers.items() if n.lower() != "host"],
                "body": body, "secretAccessKey": USERS[key_id][0], "accessKeyId": key_id, "signedOnly": True}
        verdict = aws_sigv4_verify.check(seen)
        with self.lock:
            self.verdicts.append(verdict)
        if not verdict.startswith("ok"):
            return 403, {"__type": "SignatureDoesNotMatch", "message": "The request signature we calculated does not match."}, []
        return None

    def services(self, host, headers, body):
        """EC2's regions (query protocol, XML) and CloudWatch Logs (JSON 1.1) for the steps."""
        if host == EC2_HOST and "Action=DescribeRegions" in body:
            return 200, ('<DescribeRegionsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/"><requestId>e2e'
                         '</requestId><regionInfo><item><regionName>eu-west-1</regionName><regionEndpoint>'
                         'ec2.eu-west-1.amazonaws.com</regionEndpoint><optInStatus>opt-in-not-required</optInStatus>'
                         '</item></regionInfo></DescribeRegionsResponse>'), []
        if host != LOGS_HOST:
            return None
        target = headers.get("x-amz-target") or ""
        asked = json.loads(body or "{}")
        if target == "Logs_20140328.DescribeLogGroups":
            return 200, {"logGroups": [{"logGroupName": GROUP, "storedBytes": 0}, {"logGroupName": "/aws/ecs/web"}]}, []
        if target == "Logs_20140328.FilterLogEvents":
            if "startFromHead" in asked:
                return 400, {"__type": "InvalidParameterException", "message": "startFromHead"}, []
            start, end = asked.get("startTime", 0), asked.get("endTime", 2 ** 62)
            with self.lock:
                lines = [x for x in self.lines if start <= x[0] <= end and asked.get("logGroupName") == GROUP]
            return 200, {"events": [{"logStreamName": "2026/12/27/[$LATEST]e2e", "timestamp": ms, "message": text,
                                     "ingestionTime": ms + 30, "eventId": eid} for ms, text, eid in lines],
                         "searchedLogStreams": []}, []
        return None

    def answer(self, method, host, path, query, headers, body):
        played = self.sso(method, host, path, query, headers, body)
        if played:
            return played
        if host in (EC2_HOST, LOGS_HOST):
            verdict = self.verify(method, host, path, query, headers, body)
            if verdict:
                return verdict
            return self.services(host, headers, body) or (404, {"message": "not here"}, [])
        if host != STS_HOST or method != "POST":
            return 404, {"message": "not here"}, []
        authorization = headers.get("Authorization") or ""
        key_id = authorization.partition("Credential=")[2].partition("/")[0]
        if key_id not in USERS:
            return 403, {"Error": {"Code": "InvalidClientTokenId", "Message": "The security token included in the request is invalid."}}, []
        secret, arn = USERS[key_id]
        seen = {"method": method, "host": host, "target": path + ("?" + query if query else ""),
                "headers": [[n.lower(), v] for n, v in headers.items() if n.lower() != "host"],
                "body": body, "secretAccessKey": secret, "accessKeyId": key_id, "signedOnly": True}
        verdict = aws_sigv4_verify.check(seen)
        with self.lock:
            self.verdicts.append(verdict)
        if not verdict.startswith("ok"):
            return 403, {"Error": {"Code": "SignatureDoesNotMatch", "Message": "The request signature we calculated does not match."}}, []
        return 200, {"GetCallerIdentityResponse": {"GetCallerIdentityResult": {
            "Account": "123456789012", "Arn": arn, "UserId": "AIDAE2E"}}}, []


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    if not shutil.which("openssl"):
        print("SKIPPED: openssl is not installed", flush=True)
        return 77
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    work = tempfile.mkdtemp(prefix="talvick-aws-")
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    sts = None
    try:
        hosts = (STS_HOST, OIDC_HOST, PORTAL_HOST, EC2_HOST, LOGS_HOST)
        ca, cert, key = make_certificates(work, list(hosts))
        sts = Sts(cert, key)
        browser_log = os.path.join(work, "browser.log")
        install_browser(ca, browser_log)
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            json.dump({"extraCaFile": ca, "loopbackPorts": {h: sts.port for h in hosts},
                       "checkPeriodsMs": {"aws": CHECK_MS}}, f)
        driver = program.start(["--automation", "--test-setup", setup_file])
        wait_until("the pipelines view",
                   lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        editor = Editor(driver, None, program.pid)
        click = editor.click
        section = '.accounts-pane section[data-provider="aws"]'
        form = section + ' form[aria-label="AWS access key"]'

        def field(label):
            return wait_until(f"the field {label}", lambda: driver.execute(
                "const l = [...document.querySelectorAll(arguments[0] + ' label')]"
                ".find((x) => x.textContent.trim().startsWith(arguments[1]));"
                "return l ? l.querySelector('input, textarea') : null", form, label))

        def type_into(label, text):
            driver.replace_text(field(label), text)

        def shoot(css, name):
            driver.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", css)
            driver.screenshot(os.path.join(shots, name))

        click(".accounts-button")
        driver.wait_for("the pane", '.accounts-pane[aria-label="Accounts"]')
        driver.wait_for("the AWS section", section + " .section-head")
        if driver.execute("return document.querySelector(arguments[0]).getAttribute('aria-expanded')",
                          section + " .section-head") != "true":
            click(section + " .section-head")

        sso_form = section + ' form[aria-label="IAM Identity Center"]'

        def sso():
            portal = wait_until("the portal field", lambda: driver.execute(
                "const l = [...document.querySelectorAll(arguments[0] + ' label')]"
                ".find((x) => x.textContent.trim().startsWith('AWS access portal URL'));"
                "return l ? l.querySelector('input') : null", sso_form))
            driver.replace_text(portal, PORTAL)
            click(sso_form + ' button[type="submit"]', "Sign in with IAM Identity Center", exact=True)
            driver.wait_for("the device code", sso_form + " .user-code", "WXYZ-E2E1", exact=True)
            driver.wait_for("the wait", sso_form, "Waiting for you to allow it (up to 10 minutes)…")
            driver.wait_for("the role list", sso_form + " legend", "Which account and role should Talvick use?")
            with open(browser_log) as f:
                opened = f.read()
            if "/device -> 200" not in opened:
                raise Failure(f"the browser's visit: {opened!r}")
            shoot(sso_form, "aws-sso.png")
            click(sso_form + " label.choice", "prod · ReadOnly")
            click(sso_form + " button", "Use this role", exact=True)
            driver.wait_for("the role's card", section + " .account-card", "prod (ReadOnly)")
            # The form then lists the portal as still signed in, a moment after the card: what
            # comes below it moves down, so the next click waits for it.
            driver.wait_for("the portal still signed in", sso_form + " .sso-sessions button",
                            "Add another role from")
            accounts = answer(invoke(driver, "pipelines_accounts"), "accounts")
            expect_equal("the stored account", [(a["provider"], a["displayName"], a["email"]) for a in accounts],
                         [("aws", "prod (ReadOnly)", "123456789012 · ReadOnly")])
            roles = [r for r in sts.requests() if r["host"] == PORTAL_HOST and r["path"].startswith("/federation/")]
            expect_equal("role keys asked for the chosen role", len(roles), 1)

        run.check("IAM Identity Center sign-in: the browser approves the code, the chosen role is added", sso)

        def policy():
            click(section + " button", "Or paste an access key instead", exact=True)
            click(form + " button", "Show the read-only policy", exact=True)
            text = wait_until("the policy", lambda: driver.execute("return arguments[0].value", field("Read-only IAM policy")))
            document = json.loads(text)
            expect_equal("the policy's actions", len(document["Statement"][0]["Action"]), 19)

        run.check("the read-only policy shows in the form", policy)

        def root_keys():
            type_into("Access key ID", "AKIAROOTE2EEXAMPLE00")
            type_into("Secret access key", USERS["AKIAROOTE2EEXAMPLE00"][0])
            click(form + ' button[type="submit"]')
            driver.wait_for("the root-keys warning", form + " .warning-line",
                            "These are your AWS account's root user keys.")
            if driver.find(form + " .warning-line", "AWS_ROOT_KEYS"):
                raise Failure("the warning shows the marker")
            driver.wait_for("its way out", form + " .warning-line button", "Use the root keys anyway")
            shoot(form, "aws-root-warning.png")
            click(form + " .warning-line button", "I’ll make an IAM user instead", exact=True)
            wait_until("the warning gone", lambda: not driver.exists(form + " .warning-line"))
            expect_equal("no key account yet", [a["displayName"] for a in answer(invoke(driver, "pipelines_accounts"), "accounts")],
                         ["prod (ReadOnly)"])

        run.check("root keys are refused with the warning until the user insists", root_keys)

        def user_key():
            type_into("Access key ID", "AKIAUSERE2EEXAMPLE00")
            type_into("Secret access key", USERS["AKIAUSERE2EEXAMPLE00"][0])
            click(form + ' button[type="submit"]')
            driver.wait_for("the account's card", section + " .account-card", "talvick")
            driver.wait_for("the note", ".accounts-pane .ok", "talvick is connected.")
            expect_equal("the key field emptied", driver.execute("return arguments[0].value", field("Access key ID")), "")
            shoot(section, "aws-key-added.png")
            accounts = answer(invoke(driver, "pipelines_accounts"), "accounts")
            expect_equal("the stored accounts", sorted((a["provider"], a["displayName"], a["email"]) for a in accounts),
                         [("aws", "prod (ReadOnly)", "123456789012 · ReadOnly"), ("aws", "talvick", "123456789012 · access key")])
            with sts.lock:
                verdicts = list(sts.verdicts)
            expect_equal("STS was asked twice, each signature good",
                         [v.startswith("ok") for v in verdicts], [True, True])
            state["key_account"] = next(a["id"] for a in accounts if a["displayName"] == "talvick")

        state = {}
        if not run.check("an IAM user's key adds the account", user_key):
            return run.summary()

        def choose(css, value):
            driver.wait_for(f"the option {value}", f'{css} option[value="{value}"]')
            click(f'{css} option[value="{value}"]', what=f"the option {value}")

        def saved(wid, type_id, key, value):
            return wait_until(f"{key} of {type_id} in the back end", lambda: next((
                n for n in editor.listed(wid)["nodes"] if n["typeId"] == type_id and n["config"].get(key) == value), None))

        def pick_option(wid, type_id, key, value):
            # A list that was still loading can take the click before it settles: the user picks
            # again until the setting holds.
            for _ in range(5):
                choose(f"#pl-field-{key}", value)
                try:
                    return wait_until(f"{key} of {type_id} in the back end", lambda: next((
                        n for n in editor.listed(wid)["nodes"]
                        if n["typeId"] == type_id and n["config"].get(key) == value), None), timeout=3)
                except Failure:
                    continue
            return saved(wid, type_id, key, value)

        def where(wid, type_id):
            # The region and the log group from the lists the account loads.
            pick_option(wid, type_id, "region", "eu-west-1")
            pick_option(wid, type_id, "logGroup", GROUP)

        def build():
            click(".accounts-button")
            before = {w["id"] for w in editor.pipelines()}
            click('.pipelines-list button[title="New pipeline"]')
            driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
            wid = wait_until("the new pipeline", lambda: [w["id"] for w in editor.pipelines() if w["id"] not in before])[0]
            state["wid"] = wid
            editor.pick("New errors in logs", "aws.trigger.log_errors")
            editor.done_picking()
            w = wait_until("the three steps in the back end", lambda: (
                lambda w: w if w and len(w["nodes"]) == 3 else None)(editor.listed(wid)))
            expect_equal("steps", sorted(n["typeId"] for n in w["nodes"]),
                         ["aws.account", "aws.provider", "aws.trigger.log_errors"])
            driver.wait_for("the account chooser", ".account-field select")
            click(f'.account-field select option[value="{state["key_account"]}"]', what="the key account")
            wait_until("the account on the account step", lambda: next((
                n for n in editor.listed(wid)["nodes"]
                if n["typeId"] == "aws.account" and n.get("accountRef") == state["key_account"]), None))
            trigger = next(n for n in w["nodes"] if n["typeId"] == "aws.trigger.log_errors")
            click(f'.react-flow__node[data-id="{trigger["id"]}"] .step-name', what="the trigger step")
            where(wid, "aws.trigger.log_errors")
            click('.node-settings button.close[aria-label="Close"]', what="the settings pane's Close")
            wait_until("the settings pane to close", lambda: not driver.exists(".node-settings"))
            editor.next_step("New errors in logs (AWS)", "Read recent logs", "aws.action.read_logs")
            where(wid, "aws.action.read_logs")
            wait_until("no problems left", lambda: editor.listed(wid)["problems"] == [] or None)

        if not run.check("New errors in logs (AWS) -> Read recent logs (AWS) is built from the loaded lists", build):
            return run.summary()

        def runs_on_new_lines():
            wid = state["wid"]
            editor.switch_on(wid, screenshot=os.path.join(shots, "aws-pipeline.png"))
            # The first check only notes where the log is; the lines after it start a run.
            time.sleep(CHECK_MS * 2 / 1000)
            expect_equal("runs after the first check", answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs"), [])
            now = int(time.time() * 1000)
            with sts.lock:
                sts.lines += [(now - 2000, "INFO cart loaded", "e1"),
                              (now - 1000, "ERROR TypeError: cannot read 'id' of undefined", "e2")]
            runs = wait_until("the run to end", lambda: (lambda r: r if r and r[0]["status"] not in (
                "running", "waiting", "queued") else None)(
                answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")), timeout=60)
            expect_equal("runs", [r["status"] for r in runs], ["succeeded"])
            # The trigger's item is the error line; the read passes on both lines. Server logs are
            # private by default: the run keeps their texts hidden.
            detail = answer(invoke(driver, "pipelines_run", {"id": runs[0]["id"]}), "the run")
            outputs = {step["typeId"]: step.get("output") or {} for step in detail["steps"]}
            expect_equal("the trigger's item", (outputs["aws.trigger.log_errors"].get("eventId"),
                                                outputs["aws.trigger.log_errors"].get("count")), ("e2", 1))
            expect_equal("the lines read", outputs["aws.action.read_logs"].get("count"), 2)
            if "TypeError" in json.dumps(detail):
                raise Failure("a private log line shows in the run's data")
            reads = [r for r in sts.requests() if r["host"] == LOGS_HOST and '"endTime"' in r["body"]]
            if not reads:
                raise Failure("Read recent logs asked nothing")
            with sts.lock:
                bad = [v for v in sts.verdicts if not v.startswith("ok")]
            expect_equal("every signature good", bad, [])
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "aws-run.png"))

        run.check("error lines at CloudWatch Logs start a run that reads the recent lines", runs_on_new_lines)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if sts:
            sts.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
