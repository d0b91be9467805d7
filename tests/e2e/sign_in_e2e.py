#!/usr/bin/python3
"""End-to-end sign-ins in the Accounts pane of the talvick-e2e build, by clicks and typing,
against one loopback TLS server of ours (certificates of a CA made for the run) that plays
Google's authorization, token and user-information servers, GitHub's API, Telegram's bot API and
Discord's webhooks.

    tests/run_gui.sh /usr/bin/python3 sign_in_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

As a user does it:
- GitHub: a token GitHub refuses shows the refusal under the field; the right one adds the
  account's card (sign-in-token.png).
- Telegram: a bot token adds the bot (sign-in-bot.png); Discord: a webhook address adds the
  webhook (sign-in-webhook.png).
- Google: the user's own OAuth client is typed into the set-up guide and saved, then "Add a
  Google account" opens the authorization page in the default browser of the run's private XDG
  folders (e2e_browser.py, started by the program's GIO opener), which follows the redirect to
  the program's loopback listener. The page hears "pipelines_signin" waiting, then done; the
  card shows the account; the token server saw the verifier of the challenge; gnome-keyring holds
  the sign-in (sign-in-google.png).
"""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from updates_e2e import make_certificates  # noqa: E402
from json_services import TlsJsonServer  # noqa: E402
from webdriver_support import (DrivenProgram, Editor, Keyring, Failure, Run, WebDriverError,  # noqa: E402
                               answer, expect_equal, invoke, wait_until)

CLIENT_ID = "123456789012-e2eclientabcdefghijklmnopqrstuv.apps.googleusercontent.com"
CLIENT_SECRET = "e2e-own-secret"
TELEGRAM_TOKEN = "123456:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
HOOK = "https://discord.com/api/webhooks/555/abcdefghijklmnopqrstuvwxyz_-0123"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Services(TlsJsonServer):
    """The loopback TLS server: records what it is asked and answers as each service does."""

    def __init__(self, cert, key):
        self.authorized = {}
        self.token_requests = []
        self.updates = []
        self.sent = []
        super().__init__(cert, key, self.answer)

    def answer(self, method, host, path, query, headers, body):
        auth = headers.get("Authorization") or ""
        if path == "/o/oauth2/v2/auth":
            q = dict(urllib.parse.parse_qsl(query))
            with self.lock:
                self.authorized = q
            if (q.get("client_id") != CLIENT_ID or q.get("response_type") != "code"
                    or q.get("code_challenge_method") != "S256" or not q.get("state")
                    or not q.get("redirect_uri", "").startswith("http://127.0.0.1:")):
                return 400, {"error": "invalid_request"}, []
            back = q["redirect_uri"] + "?" + urllib.parse.urlencode({"code": "code-1", "state": q["state"]})
            return 302, None, [("Location", back)]
        if path == "/token" and method == "POST":
            form = dict(urllib.parse.parse_qsl(body))
            with self.lock:
                challenge = self.authorized.get("code_challenge")
                matched = b64url(hashlib.sha256(form.get("code_verifier", "").encode()).digest()) == challenge
                self.token_requests.append({"verifier matches": matched, "form": form})
            if (not matched or form.get("code") != "code-1" or form.get("client_secret") != CLIENT_SECRET
                    or form.get("client_id") != CLIENT_ID):
                return 400, {"error": "invalid_grant"}, []
            claims = b64url(json.dumps({"sub": "g-ann", "email": "ann@example.com"}).encode())
            return 200, {"access_token": "g-at", "refresh_token": "g-rt", "expires_in": 3600,
                         "token_type": "Bearer", "scope": "openid email profile",
                         "id_token": b64url(b'{"alg":"none"}') + "." + claims + ".sig"}, []
        if path == "/v1/userinfo":
            return 200, {"sub": "g-ann", "email": "ann@example.com", "name": "Ann Example"}, []
        if path == "/user":
            if auth == "Bearer ghp_good":
                return 200, {"id": 7, "login": "annhub", "name": "Ann Hub", "email": "ann@hub.example"}, []
            return 401, {"message": "Bad credentials"}, []
        if path == f"/bot{TELEGRAM_TOKEN}/getMe":
            return 200, {"ok": True, "result": {"id": 123456, "is_bot": True, "first_name": "Helper",
                                                "username": "helper_bot"}}, []
        if path == f"/bot{TELEGRAM_TOKEN}/getUpdates":
            # A long poll that ends soon; once the phone link waits, the user's Start.
            time.sleep(0.2)
            with self.lock:
                updates = list(self.updates)
            offset = int(dict(urllib.parse.parse_qsl(query)).get("offset", "0"))
            return 200, {"ok": True, "result": [u for u in updates if u["update_id"] >= offset]}, []
        if path == f"/bot{TELEGRAM_TOKEN}/sendMessage":
            with self.lock:
                self.sent.append(json.loads(body))
            return 200, {"ok": True, "result": {"message_id": 9}}, []
        if path.startswith("/bot"):
            return 401, {"ok": False, "error_code": 401, "description": "Unauthorized"}, []
        if path == "/api/v10/webhooks/555/abcdefghijklmnopqrstuvwxyz_-0123":
            return 200, {"id": "555", "name": "Alerts", "channel_id": "c9"}, []
        return 404, {"message": "not here"}, []


def install_browser(ca, log):
    """Makes e2e_browser.py the default https handler of the private XDG folders."""
    apps = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    browser = os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e_browser.py")
    with open(os.path.join(apps, "talvick-e2e-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test browser\n"
                f"Exec=/usr/bin/python3 {browser} {ca} {log} %u\n"
                "MimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n")
    os.makedirs(os.environ["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=talvick-e2e-browser.desktop\n"
                "x-scheme-handler/http=talvick-e2e-browser.desktop\n")


def keyring_holds(entry):
    """Whether the Secret Service has an item for the program's keychain entry."""
    reply = subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
         "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
         "{'account': '" + entry + "'}"], capture_output=True, text=True, timeout=10)
    return reply.returncode == 0 and "/org/freedesktop/secrets/collection/" in reply.stdout


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    for tool in ("openssl", "gdbus"):
        if not shutil.which(tool):
            print(f"SKIPPED: {tool} is not installed", flush=True)
            return 77
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    work = tempfile.mkdtemp(prefix="talvick-sign-in-")
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    services = None
    try:
        ca, cert, key = make_certificates(work)
        services = Services(cert, key)
        browser_log = os.path.join(work, "browser.log")
        install_browser(ca, browser_log)
        origin = f"https://127.0.0.1:{services.port}"
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            json.dump({"extraCaFile": ca,
                       "endpoints": {name: origin for name in (
                           "google_accounts", "google_oauth2", "google_openid", "github_api",
                           "telegram_api", "discord_api", "discord_cdn")}}, f)
        driver = program.start(["--automation", "--test-setup", setup_file])
        wait_until("the pipelines view",
                   lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        click = Editor(driver, None, program.pid).click

        def section(provider):
            return f'.accounts-pane section[data-provider="{provider}"]'

        def open_section(provider):
            css = section(provider) + " .section-head"
            driver.wait_for(f"the {provider} section", css)
            if driver.execute("return document.querySelector(arguments[0]).getAttribute('aria-expanded')", css) != "true":
                click(css)

        def field(form, label):
            return wait_until(f"the field {label}", lambda: driver.execute(
                "const l = [...document.querySelectorAll(arguments[0] + ' label')]"
                ".find((x) => x.textContent.trim().startsWith(arguments[1]));"
                "return l ? l.querySelector('input') : null", form, label))

        def type_into(form, label, text):
            driver.replace_text(field(form, label), text)

        def shoot(form, name):
            driver.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", form)
            driver.screenshot(os.path.join(shots, name))

        def accounts():
            return answer(invoke(driver, "pipelines_accounts"), "accounts")

        click(".accounts-button")
        driver.wait_for("the pane", '.accounts-pane[aria-label="Accounts"]')

        def token():
            open_section("github")
            form = section("github") + ' form[aria-label="GitHub token"]'
            type_into(form, "Fine-grained personal access token", "ghp_bad")
            click(form + ' button[type="submit"]')
            driver.wait_for("the refusal under the field", form + " [role=alert]",
                            "GitHub didn't accept that token. Copy it again.")
            shoot(form, "sign-in-token-refused.png")
            type_into(form, "Fine-grained personal access token", "ghp_good")
            click(form + ' button[type="submit"]')
            driver.wait_for("the GitHub card", section("github") + " .account-card", "Ann Hub")
            driver.wait_for("the note", ".accounts-pane .ok", "ann@hub.example is connected.")
            if driver.exists(form + " [role=alert]"):
                raise Failure("the refusal stayed after the token was taken")
            expect_equal("the token field emptied", driver.execute("return arguments[0].value",
                                                                   field(form, "Fine-grained personal access token")), "")
            shoot(section("github"), "sign-in-token.png")

        run.check("a pasted token: refused under the field, then the account's card", token)

        def bot():
            open_section("telegram")
            form = section("telegram") + ' form[aria-label="Telegram bot"]'
            type_into(form, "Bot token", TELEGRAM_TOKEN)
            shoot(form, "sign-in-bot-form.png")
            click(form + ' button[type="submit"]')
            driver.wait_for("the bot's card", section("telegram") + " .account-card", "helper_bot")
            shoot(section("telegram"), "sign-in-bot.png")

            open_section("discord")
            hook = section("discord") + ' form[aria-label="Discord webhook"]'
            type_into(hook, "Webhook URL", HOOK)
            click(hook + ' button[type="submit"]')
            driver.wait_for("the webhook's card", section("discord") + " .account-card", "Alerts")
            shoot(section("discord"), "sign-in-webhook.png")
            expect_equal("the accounts' services", sorted(a["provider"] for a in accounts()),
                         ["discord", "github", "telegram"])

        run.check("a bot token and a webhook address add their accounts", bot)

        def phone():
            card = section("telegram") + " .account-card"
            click(card + " .phone-link button", "Link my phone", exact=True)
            driver.wait_for("the wait for Start", card + " .phone-link", "Waiting for Start (up to five minutes)…")
            shoot(card, "sign-in-phone-waiting.png")
            with services.lock:
                services.updates.append({"update_id": 501, "message": {
                    "message_id": 1, "text": "/start", "chat": {"id": 42, "type": "private"},
                    "from": {"id": 42, "is_bot": False, "first_name": "Ann", "last_name": "Smith", "username": "ann"}}})
            driver.wait_for("the question", card + " .phone-link", "Is this you? Ann Smith (@ann)")
            driver.wait_for("the warning of a Start without the code", card + " .phone-link .warn",
                            "This Start didn’t come through Talvick’s link")
            shoot(card, "sign-in-phone-found.png")
            click(card + " .phone-link button", "Yes, that’s me", exact=True)
            driver.wait_for("the linked line", card, "sends to Ann Smith")
            driver.wait_for("the note", ".accounts-pane .ok", "Linked. Your phone got a message from the bot.")
            with services.lock:
                expect_equal("the greeting", [m.get("chat_id") for m in services.sent], ["42"])
            shoot(card, "sign-in-phone-linked.png")

        run.check("Link my phone: a Start in the bot's chat, confirmed, greets that chat", phone)

        def google():
            open_section("google")
            client = section("google") + ' form[aria-label="Google OAuth client"]'
            driver.wait_for("the set-up guide", section("google") + ' [aria-label="Kind of Google account"]')
            click(section("google") + ' [aria-label="Kind of Google account"] label', "Personal Gmail")
            type_into(client, "Client ID", CLIENT_ID)
            type_into(client, "Client secret", CLIENT_SECRET)
            click(client + ' button[type="submit"]', "Save")
            driver.wait_for("saved", client + " .ok", "Saved.")
            shoot(section("google") + " .google-guide", "sign-in-google-client.png")
            driver.execute("window.__signIns = []; window.__TALVICK__.listen('pipelines_signin',"
                           " (e) => window.__signIns.push(e.payload.state))")
            click(section("google") + " .sign-in-button button", "Add a Google account", exact=True)
            driver.wait_for("the Google address card", section("google") + " .account-address", "ann@example.com")
            wait_until("the sign-in's end heard", lambda: "done" in (driver.execute("return window.__signIns") or []))
            expect_equal("the sign-in's states", driver.execute("return window.__signIns"), ["waiting", "done"])
            with open(browser_log) as f:
                opened = f.read()
            if "/o/oauth2/v2/auth -> 200 http://127.0.0.1:" not in opened:
                raise Failure(f"the browser's visit: {opened!r}")
            with services.lock:
                expect_equal("the token requests", [r["verifier matches"] for r in services.token_requests], [True])
            google_accounts = [a for a in accounts() if a["provider"] == "google"]
            expect_equal("the Google account", [(a["email"], a["ownClient"]) for a in google_accounts],
                         [("ann@example.com", True)])
            wait_until("the sign-in in gnome-keyring",
                       lambda: keyring_holds("pipelines-account-" + google_accounts[0]["id"]))
            shoot(section("google") + " .account-address", "sign-in-google.png")

        run.check("a browser sign-in through the own Google client, by the default browser", google)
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
