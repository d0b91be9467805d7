#!/usr/bin/python3
"""End-to-end run of the Accounts pane in the real window of the talvick-e2e build, against one
loopback TLS server of ours that plays GitHub's API, Telegram's bot API, AWS STS and Google's
token revocation, with certificates of a CA made for the run.

    tests/run_gui.sh /usr/bin/python3 accounts_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

The accounts the user connected earlier (a GitHub token, one GitHub token GitHub no longer
takes, a Telegram bot, an AWS access key and a Google sign-in) are the fixture: the set-up file
stores them. Then, as a user does it: the pipelines list's "Accounts" button opens the pane,
which lists each with its status (saved as accounts.png); "Check" on each card asks the test
server and shows "Connected!"; on the token GitHub refuses it shows GitHub's refusal, and the
card of a token refused earlier asks for a new one; "Sign out" and its confirmation on the
Google card revoke the sign-in at the test server and the card is gone.
"""

import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from updates_e2e import make_certificates  # noqa: E402
from json_services import TlsJsonServer  # noqa: E402
from webdriver_support import (DrivenProgram, Editor, Keyring, Failure, Run, WebDriverError,  # noqa: E402
                               answer, expect_equal, invoke, wait_until)

STS_HOST = "sts.us-east-1.amazonaws.com"
GONE = "GitHub no longer accepts its personal access token (deleted or expired). Paste a new one."


class Services(TlsJsonServer):
    """The loopback TLS server: records every request and answers as each service does."""

    def __init__(self, cert, key):
        super().__init__(cert, key, self.answer)

    def answer(self, method, host, path, query, headers, body):
        auth = headers.get("Authorization") or ""
        if host == STS_HOST and method == "POST":
            if auth.startswith("AWS4-HMAC-SHA256 Credential=AKIAE2E/"):
                return 200, {"GetCallerIdentityResponse": {"GetCallerIdentityResult": {
                    "Account": "123456789012", "Arn": "arn:aws:iam::123456789012:user/talvick"}}}, []
            return 403, {"__type": "InvalidClientTokenId", "message": "no"}, []
        if path == "/user":
            if auth == "Bearer gh-good":
                return 200, {"id": 7, "login": "annhub", "name": "Ann Hub", "email": "ann@hub.example"}, []
            return 401, {"message": "Bad credentials"}, []
        if path == "/bot123:tg-token/getMe":
            return 200, {"ok": True, "result": {"id": 123, "is_bot": True, "username": "talvick_test_bot"}}, []
        if path == "/revoke":
            return 200, {}, []
        return 404, {"message": "not here"}, []


def token(kind, access, **extra):
    record = {"clientId": kind, "accessToken": access, "refreshToken": None,
              "expiresAtMs": 18446744073709551615, "scope": "", "account": None,
              "refreshExpiresAtMs": None}
    record.update(extra)
    return json.dumps(record)


SEEDED = [
    {"id": "gh-ok", "provider": "github", "subject": "7", "displayName": "Ann Hub",
     "email": "ann@hub.example", "clientId": "personal-access-token", "scopes": ["repo"],
     "secret": token("personal-access-token", "gh-good")},
    {"id": "gh-old", "provider": "github", "subject": "8", "displayName": "Bob Hub",
     "email": "bob@hub.example", "clientId": "personal-access-token", "scopes": ["repo"],
     "secret": token("personal-access-token", "gh-refused")},
    {"id": "gh-gone", "provider": "github", "subject": "9", "displayName": "Cy Hub",
     "email": "cy@hub.example", "clientId": "personal-access-token", "scopes": ["repo"],
     "statusMessage": GONE},
    {"id": "tg", "provider": "telegram", "subject": "123", "displayName": "Talvick test bot",
     "email": "@talvick_test_bot", "clientId": "telegram-bot", "scopes": ["telegram:send"],
     "secret": token("telegram-bot", "123:tg-token", botId="123", username="talvick_test_bot")},
    {"id": "aws", "provider": "aws", "subject": "arn:aws:iam::123456789012:user/talvick",
     "displayName": "talvick", "email": "123456789012 · access key", "clientId": "aws-keys",
     "scopes": ["aws:read"],
     "secret": token("aws-keys", "", scope="default", account="123456789012", accountId="123456789012",
                     accessKeyId="AKIAE2E", secretAccessKey="e2e-secret", startUrl="", ssoRegion="",
                     oidcClientId="", oidcClientSecret="", oidcClientExpiresAtMs=0, roleName="",
                     session="")},
    {"id": "go", "provider": "google", "subject": "g-1", "displayName": "Ann Google",
     "email": "ann@gmail.example", "clientId": "e2e-client.apps.googleusercontent.com",
     "scopes": ["openid", "email"],
     "secret": token("e2e-client.apps.googleusercontent.com", "g-access", refreshToken="g-refresh",
                     expiresAtMs=4102444800000)},
]


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    if not shutil.which("openssl"):
        print("SKIPPED: openssl is not installed", flush=True)
        return 77
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    work = tempfile.mkdtemp(prefix="talvick-accounts-")
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    services = None
    try:
        ca, cert, key = make_certificates(work, [STS_HOST])
        services = Services(cert, key)
        origin = f"https://127.0.0.1:{services.port}"
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            json.dump({"extraCaFile": ca,
                       "endpoints": {"github_api": origin, "telegram_api": origin, "google_oauth2": origin},
                       "loopbackPorts": {STS_HOST: services.port},
                       "seedAccounts": SEEDED}, f)
        driver = program.start(["--automation", "--test-setup", setup_file])
        wait_until("the pipelines view",
                   lambda: driver.find('.pipelines-list button[title="New pipeline"]'))

        click = Editor(driver, None, program.pid).click

        def card(account_id):
            return f'.accounts-pane [data-account="{account_id}"]'

        def status_of(account_id):
            return driver.execute(
                "const d = document.querySelector(arguments[0] + ' .status-dot');"
                "return d ? d.textContent.trim() : null", card(account_id))

        def listed():
            click(".accounts-button")
            driver.wait_for("the pane", '.accounts-pane[aria-label="Accounts"]')
            for seed in SEEDED:
                # A Google sign-in is a row of its address's card, which carries the name.
                holder = (".accounts-pane .account-address" if seed["provider"] == "google" else card(seed["id"]))
                wait_until(f"the card of {seed['id']}",
                           lambda s=seed, h=holder: driver.exists(card(s["id"])) and driver.find(h, s["displayName"]))
            expect_equal("the statuses", {s["id"]: status_of(s["id"]) for s in SEEDED},
                         {s["id"]: "Sign in again" if "statusMessage" in s else "Connected" for s in SEEDED})
            driver.screenshot(os.path.join(shots, "accounts.png"))

        if not run.check("the pane lists every seeded account with its status", listed):
            return run.summary()

        def checked():
            for account_id in ("gh-ok", "tg", "aws"):
                click(card(account_id) + " .account-actions button", "Check", exact=True)
                wait_until(f"{account_id} checked", lambda a=account_id: driver.find(card(a) + " .ok", "Connected!"))
            expect_equal("GitHub asked with the token",
                         [r["authorization"] for r in services.requests("/user")], ["Bearer gh-good"])
            expect_equal("Telegram asked", len(services.requests("/bot123:tg-token/getMe")), 1)
            sts = [r for r in services.seen if r["host"] == STS_HOST]
            expect_equal("STS asked once, signed", [(r["method"], r["body"]) for r in sts],
                         [("POST", "Action=GetCallerIdentity&Version=2011-06-15")])

        run.check("Check asks each service and shows its answer", checked)

        def refused():
            click(card("gh-old") + " .account-actions button", "Check", exact=True)
            driver.wait_for("GitHub's refusal in the pane", ".accounts-pane [role=alert]",
                            "the profile request failed (HTTP 401)")
            expect_equal("the tokens GitHub was asked about",
                         [r["authorization"] for r in services.requests("/user")],
                         ["Bearer gh-good", "Bearer gh-refused"])
            # A token refused earlier (by a step's request): its card asks for a new sign-in.
            expect_equal("the refused account's status", status_of("gh-gone"), "Sign in again")
            driver.wait_for("the refusal on its card", card("gh-gone") + " .error-line", GONE)
            if driver.find(card("gh-gone") + " .account-actions button", "Check", exact=True):
                raise Failure("a token that needs replacing still offers Check")
            driver.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})",
                           card("gh-gone"))
            driver.screenshot(os.path.join(shots, "accounts-refused.png"))

        run.check("a refused token shows the sign-in-again state", refused)

        def removed():
            click(card("go") + " .account-actions button", "Sign out", exact=True)
            click(card("go") + ' .confirm button.danger', "Sign out")
            wait_until("the Google card gone", lambda: not driver.exists(card("go")))
            revoked = services.requests("/revoke")
            expect_equal("the revocation", len(revoked), 1)
            if "token=g-refresh" not in revoked[0]["body"]:
                raise Failure(f"the revocation carried {revoked[0]['body']!r}")
            accounts = answer(invoke(driver, "pipelines_accounts"), "accounts")
            expect_equal("the accounts left", sorted(a["id"] for a in accounts), ["aws", "gh-gone", "gh-ok", "gh-old", "tg"])

        run.check("Sign out revokes at the service and the account is gone", removed)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if services:
            services.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
