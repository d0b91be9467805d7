#!/usr/bin/python3
"""End-to-end run of the Discord steps in the real window of the talvick-e2e build, against the
Discord stand-in program (talvick_discord_peer: the REST API and the gateway over WSS, with
certificates of its own CA) under Discord's host names routed to loopback.

    tests/run_gui.sh /usr/bin/python3 discord_e2e.py PATH/TO/talvick-e2e PATH/TO/talvick_discord_peer SCREENSHOT_FOLDER

As a user does it: Accounts → Discord, the bot's token pasted; "Mention" → "Reply" with
"On it: {{text}}", switched on through its review. Someone mentions the bot in #general: the
message comes over the bot's gateway, the reply's card shows in the Approvals pane
(discord-reply.png), it is approved, and the stand-in holds the reply in #general with a
message_reference to the mention, sent with the bot's token.
"""

import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (X11, DrivenProgram, Editor, Failure, Keyring, Run, StandInProgram,  # noqa: E402
                               WebDriverError, answer, expect_equal, invoke, wait_until)

GENERAL = "1100000000000000001"


class Peer(StandInProgram):
    """The stand-in program, with its request log."""

    def calls(self, method, prefix):
        return [c for c in self.control("/log") if c["method"] == method and c["path"].startswith(prefix)]


def main():
    binary, peer_binary = sys.argv[1], sys.argv[2]
    shots = os.path.abspath(sys.argv[3])
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    work = tempfile.mkdtemp(prefix="talvick-discord-")
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    peer = None
    try:
        peer = Peer(peer_binary, work)
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            json.dump({"extraCaFile": peer.ca,
                       "endpoints": {"discord_api": peer.info["apiOrigin"]},
                       "loopbackPorts": peer.info["routes"]}, f)
        driver = program.start(["--automation", "--test-setup", setup_file])
        editor = Editor(driver, X11(), program.pid)
        click = editor.click
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}

        def add_account():
            editor.add_token_account("discord", "Discord bot", [("Bot token", peer.info["botToken"])])
            accounts = answer(invoke(driver, "pipelines_accounts"), "accounts")
            expect_equal("the stored account", [a["provider"] for a in accounts], ["discord"])
            state["account"] = accounts[0]["id"]

        if not run.check("the Discord bot is added with its token", add_account):
            return run.summary()

        def build():
            wid, _ = editor.new_pipeline("Mention", "discord.trigger.mention", family="discord")
            state["wid"] = wid
            editor.choose_account(wid, "discord", state["account"])
            if driver.exists(".node-settings"):
                click('.node-settings button.close[aria-label="Close"]', what="the settings pane's Close")
                wait_until("the settings pane to close", lambda: not driver.exists(".node-settings"))
            editor.next_step("Mention", "Reply", "discord.action.reply")
            css = "#pl-field-text"
            driver.replace_text(driver.wait_for(css, css), "On it: {{text}}")
            editor.saved_config(wid, "discord.action.reply", "text", "On it: {{text}}")
            try:
                wait_until("no problems left", lambda: editor.listed(wid)["problems"] == [] or None)
            except Failure:
                raise Failure(f"problems left: {editor.listed(wid)['problems']}")

        if not run.check("Mention -> Reply is built by clicks", build):
            return run.summary()

        def replies():
            wid = state["wid"]
            editor.switch_on(wid)
            # Live: the bot's gateway session is identified.
            wait_until("the gateway session", lambda: peer.control("/gateway")["identified"] > 0, timeout=60)
            time.sleep(1)
            mention = peer.control("/message", {"channel": GENERAL, "user": "900000000000000777",
                                                "text": f"<@{peer.info['botId']}> the build is red"})
            editor.approval_card("reply", "Reply in Discord?", why=lambda: json.dumps(answer(
                invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs"))[:800])
            wanted = "On it: @talvick_bot the build is red"
            try:
                driver.wait_for("the reply's text on the card", ".approvals-pane .approval-card", wanted)
            except Failure:
                driver.screenshot(os.path.join(shots, "discord-reply.png"))
                raise Failure("the card reads: " + driver.execute(
                    "return document.querySelector('.approvals-pane .approval-card').textContent"))
            link = f"https://discord.com/channels/1000000000000000001/{GENERAL}/{mention['id']}"
            listed = json.dumps(invoke(driver, "pipelines_approvals"))
            if json.dumps(link) not in listed:
                raise Failure(f"the card's link: {listed[:600]}")
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "discord-reply.png"))
            click(".approvals-pane .approval-card .card-actions button", "Approve", exact=True)
            posts = wait_until("the reply at Discord", lambda: peer.calls("POST", f"channels/{GENERAL}/messages"),
                               timeout=60)
            expect_equal("one reply sent with the bot's token", [p["auth"] for p in posts], ["bot"])
            body = json.loads(posts[0]["body"])
            expect_equal("the reply's reference", body.get("message_reference", {}).get("message_id"), mention["id"])
            runs = wait_until("the run to end", lambda: (lambda r: r if r and r[0]["status"] not in (
                "running", "waiting", "queued") else None)(
                answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")), timeout=60)
            expect_equal("runs", [r["status"] for r in runs], ["succeeded"])

        run.check("a mention of the bot runs it, the reply is approved and sent as a reply", replies)
    except (Failure, WebDriverError, OSError, ValueError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if peer:
            peer.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
