#!/usr/bin/python3
"""End-to-end run of the chat services' steps in the real window of the talvick-e2e build, against
loopback TLS servers of ours with certificates of a CA made for the run: one plays Telegram's Bot
API (getMe, getUpdates answering from a queue of updates, sendMessage, getFile and the file
address), one Meta's Graph API for a WhatsApp business number (the number's profile, messages).

    tests/run_gui.sh /usr/bin/python3 chat_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

As a user does it:
- Telegram: the bot is added with its token in the Accounts pane and linked to the phone (a Start
  in the bot's chat, confirmed); "New message to the bot" -> "Save file from message" is built with
  the step picker and switched on through its review; a document sent to the bot from the linked
  chat starts a run that saves it into the test home's Downloads (telegram-download.png), and the
  server saw the bot's token only in the addresses it was asked.
- WhatsApp: the business number is added with its token and phone number id; Schedule -> "Send
  text (WhatsApp)" to +1 202 555 0143 is built and run now; the card is approved in the Approvals
  pane (whatsapp-text.png) and the server holds the text, sent to +12025550143.
- Instagram: the professional account is added with its token; "New Instagram message" -> "Reply
  to message (Instagram)" is built and switched on through its review; a message arriving after
  the first check starts a run whose card is approved (instagram-reply.png), and the server holds
  the reply to its writer.
- X: with an X account given by the set-up file (X signs in only through the user's own developer
  app in a browser), Schedule -> "Post (X)" is built and run now; its card states the price,
  $0.015 (x-post.png), and once approved the X API server holds the post.
"""

import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from updates_e2e import make_certificates  # noqa: E402
from json_services import TlsJsonServer  # noqa: E402
from webdriver_support import (X11, DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               WebDriverError, answer, expect_equal, invoke, wait_until)

TOKEN = "123456:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
RECEIPT = "%PDF-1.4 receipt of order 2291\n"
X_ACCOUNT = {"id": "x-1", "provider": "x", "subject": "1001", "displayName": "Zir", "email": "@zir_codes",
             "clientId": "own-x-client", "scopes": ["tweet.read", "users.read", "tweet.write"],
             "secret": json.dumps({"clientId": "own-x-client", "accessToken": "x-e2e-at", "refreshToken": None,
                                   "expiresAtMs": 18446744073709551615, "scope": "tweet.read users.read tweet.write",
                                   "account": None, "refreshExpiresAtMs": None})}
IG_TOKEN = "IGQVJe2etoken"
WA_TOKEN = "EAAGwhatsappe2etoken"
WA_PHONE_ID = "555"
ANN = {"id": 42, "is_bot": False, "first_name": "Ann", "last_name": "Smith", "username": "ann"}


class BotApi(TlsJsonServer):
    """Telegram's Bot API for one bot: updates are queued by the test and handed out from the
    asked offset on; one document can be fetched."""

    def __init__(self, cert, key):
        self.updates = []
        self.sent = []
        self.asked_files = []
        super().__init__(cert, key, self.answer)

    def add_update(self, message):
        with self.lock:
            self.updates.append({"update_id": 500 + len(self.updates), "message": message})

    def answer(self, method, host, path, query, headers, body):
        mine = f"/bot{TOKEN}/"
        if path == mine + "getMe":
            return 200, {"ok": True, "result": {"id": 123456, "is_bot": True, "first_name": "Helper",
                                                "username": "helper_bot"}}, []
        if path == mine + "getUpdates":
            asked = json.loads(body) if body else {}
            offset = int(asked.get("offset") or 0)
            # A long poll that ends soon, or as soon as something is queued.
            for _ in range(10):
                with self.lock:
                    waiting = [u for u in self.updates if u["update_id"] >= offset]
                if waiting:
                    return 200, {"ok": True, "result": waiting}, []
                time.sleep(0.1)
            return 200, {"ok": True, "result": []}, []
        if path == mine + "sendMessage":
            with self.lock:
                self.sent.append(json.loads(body))
            return 200, {"ok": True, "result": {"message_id": 9}}, []
        if path == mine + "getFile":
            with self.lock:
                self.asked_files.append(json.loads(body))
            return 200, {"ok": True, "result": {"file_id": "BQAC-receipt", "file_size": len(RECEIPT),
                                                "file_path": "documents/file_7.pdf"}}, []
        if path == f"/file/bot{TOKEN}/documents/file_7.pdf":
            return 200, RECEIPT, []
        if path.startswith("/bot") or path.startswith("/file/"):
            return 404, {"ok": False, "error_code": 404, "description": "Not Found"}, []
        return 404, {"message": "not here"}, []


class GraphApi(TlsJsonServer):
    """Meta's Graph API for one WhatsApp business number."""

    def __init__(self, cert, key):
        self.messages = []
        super().__init__(cert, key, self.answer)

    def answer(self, method, host, path, query, headers, body):
        if (headers.get("Authorization") or "") != f"Bearer {WA_TOKEN}":
            return 401, {"error": {"message": "Invalid OAuth access token.", "code": 190}}, []
        if method == "GET" and path == f"/v25.0/{WA_PHONE_ID}":
            return 200, {"id": WA_PHONE_ID, "display_phone_number": "+1 555-0100", "verified_name": "Acme Support"}, []
        if method == "POST" and path == f"/v25.0/{WA_PHONE_ID}/messages":
            sent = json.loads(body)
            with self.lock:
                self.messages.append(sent)
            return 200, {"messaging_product": "whatsapp", "contacts": [{"input": sent.get("to"), "wa_id": "12025550143"}],
                         "messages": [{"id": "wamid.e2e1"}]}, []
        return 404, {"error": {"message": "Unknown path"}}, []


class InstagramApi(TlsJsonServer):
    """Instagram's Graph API for one professional account: conversations, their messages, and the
    replies sent."""

    def __init__(self, cert, key):
        self.updated = "2025-12-29T09:00:00+0000"
        self.messages = []  # newest first, as Instagram lists them
        self.replies = []
        super().__init__(cert, key, self.answer)

    def add_message(self, mid, text):
        now = time.strftime("%Y-%m-%dT%H:%M:%S+0000", time.gmtime())
        with self.lock:
            self.updated = now
            self.messages.insert(0, {"id": mid, "created_time": now, "text": text})

    def answer(self, method, host, path, query, headers, body):
        if (headers.get("Authorization") or "") != f"Bearer {IG_TOKEN}":
            return 401, {"error": {"message": "Invalid OAuth access token.", "code": 190}}, []
        with self.lock:
            if path == "/v25.0/me" and method == "GET":
                return 200, {"user_id": "17841400000000009", "username": "shop", "name": "The Shop",
                             "account_type": "BUSINESS"}, []
            if path == "/v25.0/me/conversations":
                return 200, {"data": [{"id": "c1", "updated_time": self.updated}]}, []
            if path == "/v25.0/c1":
                return 200, {"messages": {"data": [{"id": m["id"], "created_time": m["created_time"]}
                                                   for m in self.messages]}, "id": "c1"}, []
            found = next((m for m in self.messages if path == "/v25.0/" + m["id"]), None)
            if found:
                return 200, {"id": found["id"], "created_time": found["created_time"], "message": found["text"],
                             "from": {"id": "1784", "username": "zir.ruru"}, "to": {"data": [{"id": "17841400000000009"}]}}, []
            if path == "/v25.0/me/messages" and method == "POST":
                self.replies.append(json.loads(body))
                return 200, {"recipient_id": "1784", "message_id": "m_reply_1"}, []
        return 400, {"error": {"message": "Unsupported get request.", "code": 100}}, []


class XApi(TlsJsonServer):
    """X's API for one signed-in account: posts are kept."""

    def __init__(self, cert, key):
        self.posts = []
        super().__init__(cert, key, self.answer)

    def answer(self, method, host, path, query, headers, body):
        if (headers.get("Authorization") or "") != "Bearer x-e2e-at":
            return 401, {"title": "Unauthorized", "status": 401}, []
        if method == "POST" and path == "/2/tweets":
            with self.lock:
                self.posts.append(json.loads(body))
                n = len(self.posts)
            return 201, {"data": {"id": str(1850000000000000000 + n), "text": json.loads(body)["text"]}}, []
        return 404, {"title": "Not Found Error"}, []


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    if not shutil.which("openssl"):
        print("SKIPPED: openssl is not installed", flush=True)
        return 77
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    work = tempfile.mkdtemp(prefix="talvick-telegram-")
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    bot = None
    graph = None
    x_api = None
    instagram = None
    saved = os.path.join(os.environ["HOME"], "Downloads", "receipt.pdf")
    try:
        ca, cert, key = make_certificates(work, [])
        bot = BotApi(cert, key)
        graph = GraphApi(cert, key)
        x_api = XApi(cert, key)
        instagram = InstagramApi(cert, key)
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            json.dump({"extraCaFile": ca, "endpoints": {"telegram_api": f"https://127.0.0.1:{bot.port}",
                                                        "facebook_graph": f"https://127.0.0.1:{graph.port}",
                                                        "x_api": f"https://127.0.0.1:{x_api.port}",
                                                        "instagram_graph": f"https://127.0.0.1:{instagram.port}"},
                       "checkPeriodsMs": {"social": 2000},
                       "seedAccounts": [X_ACCOUNT]}, f)
        driver = program.start(["--automation", "--test-setup", setup_file])
        editor = Editor(driver, X11(), program.pid)
        click = editor.click
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}
        section = '.accounts-pane section[data-provider="telegram"]'

        def add_and_link():
            editor.add_token_account("telegram", "Telegram bot", [("Bot token", TOKEN)], "helper_bot")
            accounts = [a for a in answer(invoke(driver, "pipelines_accounts"), "accounts")
                        if a["provider"] == "telegram"]
            expect_equal("the stored bot", len(accounts), 1)
            state["account"] = accounts[0]["id"]
            click(".accounts-button")
            driver.wait_for("the pane", '.accounts-pane[aria-label="Accounts"]')
            card = section + " .account-card"
            click(card + " .phone-link button", "Link my phone", exact=True)
            driver.wait_for("the wait for Start", card + " .phone-link", "Waiting for Start (up to five minutes)…")
            bot.add_update({"message_id": 1, "text": "/start", "chat": {"id": 42, "type": "private"}, "from": ANN,
                            "date": int(time.time())})
            driver.wait_for("the question", card + " .phone-link", "Is this you? Ann Smith (@ann)")
            click(card + " .phone-link button", "Yes, that’s me", exact=True)
            driver.wait_for("the linked line", card, "sends to Ann Smith")
            click(".accounts-button")

        if not run.check("the bot is added by its token and linked to the phone", add_and_link):
            return run.summary()

        def close_settings():
            if driver.exists(".node-settings"):
                click('.node-settings button.close[aria-label="Close"]', what="the settings pane's Close")
                wait_until("the settings pane to close", lambda: not driver.exists(".node-settings"))

        def build():
            wid, _ = editor.new_pipeline("New message to the bot", "telegram.trigger.message", "telegram")
            state["wid"] = wid
            editor.choose_account(wid, "telegram", state["account"])
            close_settings()
            editor.next_step("New message to the bot", "Save file from message", "telegram.action.download")
            w = wait_until("no problems left", lambda: (lambda w: w if w["problems"] == [] else None)(
                editor.listed(wid)))
            download = next(n for n in w["nodes"] if n["typeId"] == "telegram.action.download")
            expect_equal("the download's folder", download["config"].get("folder"), "~/Downloads")
            close_settings()

        if not run.check("New message to the bot -> Save file from message is built by clicks", build):
            return run.summary()

        def saves_a_sent_document():
            wid = state["wid"]
            editor.switch_on(wid)
            time.sleep(1)
            bot.add_update({"message_id": 2, "chat": {"id": 42, "type": "private", "first_name": "Ann"},
                            "from": ANN, "date": int(time.time()), "caption": "the receipt",
                            "document": {"file_id": "BQAC-receipt", "file_unique_id": "u7",
                                         "file_name": "receipt.pdf", "mime_type": "application/pdf",
                                         "file_size": len(RECEIPT)}})
            wait_until("the document in Downloads", lambda: os.path.exists(saved), timeout=60)
            runs = wait_until("the run to end", lambda: (lambda r: r if r and r[0]["status"] not in (
                "running", "waiting", "queued") else None)(
                answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")), timeout=60)
            expect_equal("runs", [r["status"] for r in runs], ["succeeded"])
            with open(saved) as f:
                expect_equal("the saved bytes", f.read(), RECEIPT)
            with bot.lock:
                expect_equal("the file asked for", bot.asked_files, [{"file_id": "BQAC-receipt"}])
            # The token travels only in the address; no request carried it anywhere else.
            for r in bot.requests():
                if TOKEN in r["body"] or TOKEN in r["authorization"]:
                    raise Failure(f"the token was sent outside the address: {r['path']}")
            click(".pipeline-header button", "History", exact=True)
            click(".run-history .run-row", what="the run in the History pane")
            click(".run-history .run-step .step-head-button", "Save file from message",
                  what="the download step of the run")
            shown = wait_until("the download step's output", lambda: driver.execute(
                "return [...document.querySelectorAll('.run-history .step-details pre.json')]"
                ".map((e) => e.textContent).join('\\n')") or None)
            for part in ("receipt.pdf", '"change": "downloaded"', f'"size": {len(RECEIPT)}'):
                if part not in shown:
                    raise Failure(f"{part} isn't in the step's output in the History pane: {shown!r}")
            time.sleep(0.3)
            # No check failed along the way (the first look after switching on comes before the
            # bot's poll has read the linked chat).
            console = driver.execute("const c = document.querySelector('.console'); return c ? c.textContent : ''")
            if "ERROR" in console:
                raise Failure(f"the console holds an error: {console!r}")
            driver.screenshot(os.path.join(shots, "telegram-download.png"))

        run.check("a document sent from the linked chat is saved into Downloads", saves_a_sent_document)

        def scheduled_send(search, type_id, family, account_id, fields):
            """A new pipeline: Schedule -> the send, its account chosen and its fields typed; run now."""
            wid = editor.new_pipeline("Schedule", "local.schedule.every")
            close_settings()
            editor.next_step("Schedule", search, type_id)
            wait_until("the send in the back end", lambda: (
                lambda w: w if w and any(n["typeId"] == type_id for n in w["nodes"]) else None)(editor.listed(wid)))
            editor.choose_account(wid, family, account_id)
            close_settings()
            send = next(n for n in editor.listed(wid)["nodes"] if n["typeId"] == type_id)
            click(f'.react-flow__node[data-id="{send["id"]}"] .step-name', what="the send step")
            for key, value in fields:
                driver.replace_text(driver.wait_for(f"the {key} field", f"#pl-field-{key}"), value)
                editor.saved_config(wid, type_id, key, value)
            close_settings()
            wait_until("no problems left", lambda: editor.listed(wid)["problems"] == [] or None)
            editor.run_now()
            return wid

        def approve_the_card(title, screenshot):
            """Waits for the one card, opens the Approvals pane, shoots it and approves."""
            editor.approval_card("send", title)
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, screenshot))
            click(".approvals-pane .approval-card .card-actions button", "Approve", exact=True)

        def ended(wid):
            seen = {}

            def done():
                runs = answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")
                seen["runs"] = [r["status"] for r in runs]
                return runs if runs and runs[0]["status"] not in ("running", "waiting", "queued") else None

            try:
                return wait_until("the run to end", done, timeout=60)
            except Failure:
                raise Failure(f"the run didn't end: {seen.get('runs')}") from None

        def whatsapp_text():
            editor.add_token_account("whatsapp", "WhatsApp token",
                                     [("System user access token", WA_TOKEN), ("Phone number ID", WA_PHONE_ID)],
                                     "Acme Support")
            number = next(a for a in answer(invoke(driver, "pipelines_accounts"), "accounts")
                          if a["provider"] == "whatsapp")
            wid = scheduled_send("Send text", "whatsapp.action.text", "whatsapp", number["id"],
                                 [("to", "+1 202 555 0143"), ("text", "Your order 2291 is ready for pickup.")])

            with graph.lock:
                expect_equal("messages before the approval", graph.messages, [])
            approve_the_card("Send this WhatsApp message?", "whatsapp-text.png")
            wait_until("the message at WhatsApp", lambda: graph.messages, timeout=60)
            with graph.lock:
                expect_equal("the message", graph.messages, [{
                    "messaging_product": "whatsapp", "recipient_type": "individual", "to": "+12025550143",
                    "type": "text", "text": {"body": "Your order 2291 is ready for pickup.", "preview_url": False}}])
            expect_equal("runs", [r["status"] for r in ended(wid)], ["succeeded"])

        run.check("a WhatsApp text is sent after its card is approved", whatsapp_text)

        def instagram_reply():
            editor.add_token_account("instagram", "Instagram token", [("Instagram access token", IG_TOKEN)], "The Shop")
            ig = next(a for a in answer(invoke(driver, "pipelines_accounts"), "accounts") if a["provider"] == "instagram")
            wid, _ = editor.new_pipeline("New Instagram message", "instagram.trigger.message", "instagram")
            editor.choose_account(wid, "instagram", ig["id"])
            close_settings()
            editor.next_step("New Instagram message", "Reply to message", "instagram.action.reply")
            driver.replace_text(driver.wait_for("the text field", "#pl-field-text"), "Thanks, {{fromName}}!")
            editor.saved_config(wid, "instagram.action.reply", "text", "Thanks, {{fromName}}!")
            close_settings()
            wait_until("no problems left", lambda: editor.listed(wid)["problems"] == [] or None)
            editor.switch_on(wid)
            wait_until("the first check", lambda: [
                r for r in instagram.requests() if r["path"].startswith("/v25.0/me/conversations")], timeout=60)
            time.sleep(1)
            instagram.add_message("m_1", "Is the blue one still available?")
            approve_the_card("Send this Instagram message?", "instagram-reply.png")
            wait_until("the reply at Instagram", lambda: instagram.replies, timeout=60)
            with instagram.lock:
                expect_equal("the reply", instagram.replies,
                             [{"recipient": {"id": "1784"}, "message": {"text": "Thanks, @zir.ruru!"}}])
            expect_equal("runs", [r["status"] for r in ended(wid)], ["succeeded"])

        run.check("an Instagram message is answered after its card is approved", instagram_reply)

        def x_post():
            wid = scheduled_send("Post", "x.action.post", "x", X_ACCOUNT["id"],
                                 [("text", "Shipping v2 today!")])
            approve_the_card("Post this on X? It costs $0.015 from your X credits.", "x-post.png")
            wait_until("the post at X", lambda: x_api.posts, timeout=60)
            with x_api.lock:
                expect_equal("the post", x_api.posts, [{"text": "Shipping v2 today!"}])
            expect_equal("runs", [r["status"] for r in ended(wid)], ["succeeded"])

        run.check("an X post's card states its price and the approved post reaches X", x_post)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if bot:
            bot.stop()
        if graph:
            graph.stop()
        if x_api:
            x_api.stop()
        if instagram:
            instagram.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
