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
    saved = os.path.join(os.environ["HOME"], "Downloads", "receipt.pdf")
    try:
        ca, cert, key = make_certificates(work, [])
        bot = BotApi(cert, key)
        graph = GraphApi(cert, key)
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            json.dump({"extraCaFile": ca, "endpoints": {"telegram_api": f"https://127.0.0.1:{bot.port}",
                                                        "facebook_graph": f"https://127.0.0.1:{graph.port}"}}, f)
        driver = program.start(["--automation", "--test-setup", setup_file])
        editor = Editor(driver, X11(), program.pid)
        click = editor.click
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}
        section = '.accounts-pane section[data-provider="telegram"]'

        def add_and_link():
            editor.add_token_account("telegram", "Telegram bot", [("Bot token", TOKEN)], "helper_bot")
            accounts = answer(invoke(driver, "pipelines_accounts"), "accounts")
            expect_equal("the stored account", [a["provider"] for a in accounts], ["telegram"])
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
            before = {w["id"] for w in editor.pipelines()}
            click('.pipelines-list button[title="New pipeline"]')
            driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
            wid = wait_until("the new pipeline", lambda: [
                w["id"] for w in editor.pipelines() if w["id"] not in before])[0]
            state["wid"] = wid
            editor.pick("New message to the bot", "telegram.trigger.message")
            editor.done_picking()
            w = wait_until("the account step in the back end", lambda: (
                lambda w: w if w and any(n["typeId"] == "telegram.account" for n in w["nodes"]) else None)(
                    editor.listed(wid)))
            account = next(n for n in w["nodes"] if n["typeId"] == "telegram.account")
            if not driver.exists(".account-field select"):
                click(f'.react-flow__node[data-id="{account["id"]}"] .step-name', what="the account step")
            driver.wait_for("the account chooser", ".account-field select")
            click(f'.account-field select option[value="{state["account"]}"]')
            wait_until("the bot on the account step", lambda: next((
                n for n in editor.listed(wid)["nodes"]
                if n["typeId"] == "telegram.account" and n.get("accountRef") == state["account"]), None))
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

        def whatsapp_text():
            editor.add_token_account("whatsapp", "WhatsApp token",
                                     [("System user access token", WA_TOKEN), ("Phone number ID", WA_PHONE_ID)],
                                     "Acme Support")
            number = next(a for a in answer(invoke(driver, "pipelines_accounts"), "accounts")
                          if a["provider"] == "whatsapp")
            before = {w["id"] for w in editor.pipelines()}
            click('.pipelines-list button[title="New pipeline"]')
            driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
            wid = wait_until("the new pipeline", lambda: [
                w["id"] for w in editor.pipelines() if w["id"] not in before])[0]
            editor.pick("Schedule", "local.schedule.every")
            editor.done_picking()
            close_settings()
            editor.next_step("Schedule", "Send text", "whatsapp.action.text")
            w = wait_until("the WhatsApp steps in the back end", lambda: (
                lambda w: w if w and any(n["typeId"] == "whatsapp.action.text" for n in w["nodes"]) else None)(
                    editor.listed(wid)))
            account = next((n for n in w["nodes"] if n["typeId"] == "whatsapp.account"), None)
            if account and not driver.exists(".account-field select"):
                click(f'.react-flow__node[data-id="{account["id"]}"] .step-name', what="the account step")
            driver.wait_for("the account chooser", ".account-field select")
            click(f'.account-field select option[value="{number["id"]}"]', what="the business number")
            close_settings()
            send = next(n for n in editor.listed(wid)["nodes"] if n["typeId"] == "whatsapp.action.text")
            click(f'.react-flow__node[data-id="{send["id"]}"] .step-name', what="the send step")
            for key, value in (("to", "+1 202 555 0143"), ("text", "Your order 2291 is ready for pickup.")):
                driver.replace_text(driver.wait_for(f"the {key} field", f"#pl-field-{key}"), value)
                wait_until(f"{key} saved", lambda: next((
                    n for n in editor.listed(wid)["nodes"]
                    if n["typeId"] == "whatsapp.action.text" and n["config"].get(key) == value), None))
            close_settings()
            wait_until("no problems left", lambda: editor.listed(wid)["problems"] == [] or None)
            editor.run_now()

            def waiting():
                return driver.execute(
                    "const c = document.querySelector('.approvals-row .approvals-button .count');"
                    "return c ? c.textContent.trim() : ''") == "1"

            wait_until("the send's card in the Approvals count", waiting, timeout=60)
            if not driver.exists(".approvals-pane"):
                click(".approvals-row .approvals-button")
            driver.wait_for("the card in the Approvals pane", ".approvals-pane .approval-card",
                            "Send this WhatsApp message?")
            with graph.lock:
                expect_equal("messages before the approval", graph.messages, [])
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "whatsapp-text.png"))
            click(".approvals-pane .approval-card .card-actions button", "Approve", exact=True)
            wait_until("the message at WhatsApp", lambda: graph.messages, timeout=60)
            with graph.lock:
                expect_equal("the message", graph.messages, [{
                    "messaging_product": "whatsapp", "recipient_type": "individual", "to": "+12025550143",
                    "type": "text", "text": {"body": "Your order 2291 is ready for pickup.", "preview_url": False}}])
            runs = wait_until("the run to end", lambda: (lambda r: r if r and r[0]["status"] not in (
                "running", "waiting", "queued") else None)(
                answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")), timeout=60)
            expect_equal("runs", [r["status"] for r in runs], ["succeeded"])

        run.check("a WhatsApp text is sent after its card is approved", whatsapp_text)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if bot:
            bot.stop()
        if graph:
            graph.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
