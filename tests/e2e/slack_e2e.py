#!/usr/bin/python3
"""End-to-end run of the Slack steps in the real window of the talvick-e2e build, against the
Slack stand-in program (talvick_slack_peer: the Web API, the file host and Socket Mode over WSS,
with certificates of its own CA) under Slack's host names routed to loopback.

    tests/run_gui.sh /usr/bin/python3 slack_e2e.py PATH/TO/talvick-e2e PATH/TO/talvick_slack_peer SCREENSHOT_FOLDER

As a user does it: Accounts → Slack, the three tokens pasted; "New message in channel" with
#general chosen from the channel list the window loads (slack-channel.png) → "Reply in thread"
with "Got it: {{text}}", switched on through its review. Someone writes in #general: the message
arrives over the live connection, the reply's card shows in the Approvals pane with the
message's thread (slack-approval.png), it is approved, and the stand-in holds a chat.postMessage
in that thread with the text, after an acknowledgement for every envelope it sent.
"""

import json
import os
import shutil
import sys
import tempfile
import time

CARD_FIELD = """
for (const label of document.querySelectorAll('.approvals-pane .approval-card label.field')) {
  const head = label.firstChild;
  if (head && head.nodeType === Node.TEXT_NODE && head.textContent.trim() === arguments[0])
    return label.querySelector('input, textarea');
}
return null;
"""

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (X11, DrivenProgram, Editor, Failure, Keyring, Run, StandInProgram,  # noqa: E402
                               WebDriverError, answer, expect_equal, invoke, wait_until)


class Peer(StandInProgram):
    """The stand-in program, with its request log."""

    def calls(self, method):
        return [c for c in self.control("/log") if c["method"] == method]


def main():
    binary, peer_binary = sys.argv[1], sys.argv[2]
    shots = os.path.abspath(sys.argv[3])
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    work = tempfile.mkdtemp(prefix="talvick-slack-")
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    peer = None
    try:
        peer = Peer(peer_binary, work)
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            json.dump({"extraCaFile": peer.ca,
                       "endpoints": {"slack_api": peer.info["apiOrigin"], "slack_files": peer.info["filesOrigin"]},
                       "loopbackPorts": peer.info["routes"]}, f)
        driver = program.start(["--automation", "--test-setup", setup_file])
        editor = Editor(driver, X11(), program.pid)
        click = editor.click
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}

        def add_account():
            tokens = peer.info["tokens"]
            editor.add_token_account("slack", "Slack app tokens", [
                ("Bot User OAuth Token", tokens["bot"]), ("User OAuth Token", tokens["user"]),
                ("App-level token", tokens["app"])])
            accounts = answer(invoke(driver, "pipelines_accounts"), "accounts")
            expect_equal("the stored account", [a["provider"] for a in accounts], ["slack"])
            state["account"] = accounts[0]["id"]

        if not run.check("the Slack account is added with its three tokens", add_account):
            return run.summary()

        def saved_config(workflow_id, type_id, key, value):
            def saved():
                w = editor.listed(workflow_id)
                node = next((n for n in w["nodes"] if n["typeId"] == type_id), None) if w else None
                return node if node and node["config"].get(key) == value else None
            return wait_until(f"{key} of {type_id} in the back end", saved)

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
            editor.pick("New message in channel", "slack.trigger.message")
            editor.done_picking()
            w = wait_until("the trigger and the steps before it", lambda: (
                lambda w: w if w and any(n["typeId"] == "slack.account" for n in w["nodes"]) else None)(
                editor.listed(wid)))
            account = next(n for n in w["nodes"] if n["typeId"] == "slack.account")
            if not driver.exists(".account-field select"):
                click(f'.react-flow__node[data-id="{account["id"]}"] .step-name', what="the account step")
            driver.wait_for("the account chooser", ".account-field select")
            click(f'.account-field select option[value="{state["account"]}"]')
            wait_until("the account on the account step", lambda: next((
                n for n in editor.listed(wid)["nodes"]
                if n["typeId"] == "slack.account" and n.get("accountRef") == state["account"]), None))
            if driver.exists(".node-settings"):
                close_settings()
            trigger = next(n for n in editor.listed(wid)["nodes"] if n["typeId"] == "slack.trigger.message")
            click(f'.react-flow__node[data-id="{trigger["id"]}"] .step-name', what="the trigger step")
            # The channel list is read from Slack through the account.
            driver.wait_for("#general in the channel list", '#pl-field-channel option[value="C0GENERAL"]')
            click('#pl-field-channel option[value="C0GENERAL"]')
            node = saved_config(wid, "slack.trigger.message", "channel", "C0GENERAL")
            expect_equal("the channel's name beside it", node["config"].get("channelName"), "general")
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "slack-channel.png"))
            close_settings()
            editor.next_step("New message in channel", "Reply in thread", "slack.action.reply")
            css = "#pl-field-text"
            driver.replace_text(driver.wait_for(css, css), "Got it: {{text}}")
            saved_config(wid, "slack.action.reply", "text", "Got it: {{text}}")
            try:
                wait_until("no problems left", lambda: editor.listed(wid)["problems"] == [] or None)
            except Failure:
                raise Failure(f"problems left: {editor.listed(wid)['problems']}")

        if not run.check("New message in channel (#general from the list) -> Reply in thread is built by clicks",
                         build):
            return run.summary()

        def replies():
            wid = state["wid"]
            editor.switch_on(wid)
            # Live: the session is open and the first catch-up has set where the trigger starts.
            wait_until("the Socket Mode session", lambda: peer.calls("apps.connections.open") and any(
                c["fields"].get("limit") == "1" for c in peer.calls("conversations.history")), timeout=60)
            time.sleep(1)
            message = peer.control("/message", {"channel": "C0GENERAL", "text": "the build is red"})

            def waiting():
                return driver.execute(
                    "const c = document.querySelector('.approvals-row .approvals-button .count');"
                    "return c ? c.textContent.trim() : ''") == "1"

            wait_until("the reply's card in the Approvals count", waiting, timeout=60)
            if not driver.exists(".approvals-pane"):
                click(".approvals-row .approvals-button")
            driver.wait_for("the card in the Approvals pane", ".approvals-pane .approval-card", "Reply in Slack?")
            driver.wait_for("the card's sentence", ".approvals-pane .approval-card",
                            "As the Talvick app, reply in C0GENERAL: \u201cGot it: the build is red\u201d")
            # The card opens the message the reply answers (the thread's first message).
            link = "https://talvick-test.slack.com/archives/C0GENERAL/p" + message["ts"].replace(".", "")
            listed = json.dumps(invoke(driver, "pipelines_approvals"))
            if json.dumps(link) not in listed:
                raise Failure(f"the card's link: {listed[:600]}")
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "slack-approval.png"))
            text = wait_until("the card's text field", lambda: driver.execute(CARD_FIELD, "text"))
            driver.replace_text(text, "Got it, looking now")
            click(".approvals-pane .approval-card .card-actions button", "Approve with edits", exact=True)
            posts = wait_until("the reply at Slack", lambda: peer.calls("chat.postMessage"), timeout=60)
            expect_equal("the reply", [(p["tokenKind"], p["fields"].get("channel"), p["fields"].get("thread_ts"),
                                        p["fields"].get("text")) for p in posts],
                         [("bot", "C0GENERAL", message["ts"], "Got it, looking now")])
            acks = peer.control("/acks")
            expect_equal("every envelope acknowledged exactly", [a["exact"] for a in acks], [True] * len(acks))
            runs = wait_until("the run to end", lambda: (lambda r: r if r and r[0]["status"] not in (
                "running", "waiting", "queued") else None)(
                answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")), timeout=60)
            expect_equal("runs", [r["status"] for r in runs], ["succeeded"])

        if not run.check("a message in #general runs it, the reply is approved and posted in its thread", replies):
            return run.summary()

        def slash_command():
            # The first pipeline is switched off, so that only this one runs.
            click(".pipeline-header label.switch", what="the header's switch")
            wait_until("the first pipeline off", lambda: not editor.listed(state["wid"])["enabled"])
            before = {w["id"] for w in editor.pipelines()}
            click('.pipelines-list button[title="New pipeline"]')
            driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
            wid = wait_until("the new pipeline", lambda: [
                w["id"] for w in editor.pipelines() if w["id"] not in before])[0]
            editor.pick("Slash command", "slack.trigger.slash")
            editor.done_picking()
            w = wait_until("the trigger and the steps before it", lambda: (
                lambda w: w if w and any(n["typeId"] == "slack.account" for n in w["nodes"]) else None)(
                editor.listed(wid)))
            account = next(n for n in w["nodes"] if n["typeId"] == "slack.account")
            if not driver.exists(".account-field select"):
                click(f'.react-flow__node[data-id="{account["id"]}"] .step-name', what="the account step")
            driver.wait_for("the account chooser", ".account-field select")
            click(f'.account-field select option[value="{state["account"]}"]')
            wait_until("the account on the account step", lambda: next((
                n for n in editor.listed(wid)["nodes"]
                if n["typeId"] == "slack.account" and n.get("accountRef") == state["account"]), None))
            if driver.exists(".node-settings"):
                close_settings()
            trigger = next(n for n in editor.listed(wid)["nodes"] if n["typeId"] == "slack.trigger.slash")
            click(f'.react-flow__node[data-id="{trigger["id"]}"] .step-name', what="the trigger step")
            driver.replace_text(driver.wait_for("#pl-field-startsWith", "#pl-field-startsWith"), "todo")
            saved_config(wid, "slack.trigger.slash", "startsWith", "todo")
            close_settings()
            editor.next_step("Slash command", "Send a direct message (Slack)", "slack.action.dm")
            driver.replace_text(driver.wait_for("#pl-field-text", "#pl-field-text"), "To do: {{text}}")
            saved_config(wid, "slack.action.dm", "text", "To do: {{text}}")
            wait_until("no problems left", lambda: editor.listed(wid)["problems"] == [] or None)
            opened = len(peer.calls("apps.connections.open"))
            editor.switch_on(wid)
            wait_until("the trigger's first check", lambda: answer(
                invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs") == [] or None, timeout=30)
            time.sleep(2)
            peer.control("/slash", {"text": "todo buy milk"})
            try:
                wait_until("the direct message's card in the Approvals count", lambda: driver.execute(
                    "const c = document.querySelector('.approvals-row .approvals-button .count');"
                    "return c ? c.textContent.trim() : ''") == "1", timeout=60)
            except Failure:
                raise Failure("no card; runs " + json.dumps(answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs"))[:800]
                              + " acks " + json.dumps(peer.control("/acks"))[:400])
            if not driver.exists(".approvals-pane"):
                click(".approvals-row .approvals-button")
            driver.wait_for("the direct message's card", ".approvals-pane .approval-card",
                            "The Talvick app messages you: \u201cTo do: buy milk\u201d")
            runs = answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")
            expect_equal("one run", len(runs), 1)
            acks = [a for a in peer.control("/acks")]
            expect_equal("the command acknowledged with its answer", acks[-1]["text"],
                         json.dumps({"envelope_id": acks[-1]["envelopeId"], "payload": {"text": "Talvick got it."}},
                                    separators=(",", ":")))
            expect_equal("every envelope acknowledged exactly", [a["exact"] for a in acks], [True] * len(acks))
            expect_equal("one Socket Mode session for the account", len(peer.calls("apps.connections.open")), opened)

        run.check("\"/talvick todo buy milk\" in Slack starts a run with the text after the word", slash_command)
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
