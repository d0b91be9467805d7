#!/usr/bin/python3
"""End-to-end run of the email-account steps in the real window of the talvick-e2e build, against
a Dovecot (IMAP over TLS, with a Sent folder) and an aiosmtpd submission server on loopback, with
certificates of a CA made for the run. The test file given with --test-setup trusts that CA and
shortens every mail trigger's check period to a few seconds.

    tests/run_gui.sh /usr/bin/python3 mail_nodes_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

As a user does it:
  - the account is added with the mail sign-in form of the Accounts pane;
  - "New email → Desktop notification" is built with the step picker (placing the trigger puts
    the Mailbox and Email account steps before it), the account is checked on the Mailbox step,
    and the pipeline is switched on through its review (mail-trigger-review.png); after the first
    check, an email put in INBOX with doveadm starts a run at the next check, and the recording
    notification server shows its subject;
  - "Schedule → Send email" is built the same way with To, Cc and Bcc, its Send from field shows
    the account (mail-send-settings.png); Run now raises the card, whose subject is edited in the
    editor's Approvals pane (mail-send-card.png) and approved: aiosmtpd receives it for all three
    recipients without a Bcc line, and Dovecot's Sent holds the copy with its Bcc line and \\Seen;
  - a second run's card is rejected, and nothing more is sent.
The approvals window is not a WebDriver browsing context (the shell hands automation only the
main window's view), so cards are decided in the main window's Approvals pane, the same cards.
"""

import base64
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from mail_account_e2e import (FORM, PASSWORD, SECTION, USER, fill_mail_form,  # noqa: E402
                               start_dovecot, start_sink)
from updates_e2e import make_certificates  # noqa: E402
from webdriver_support import (X11, DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               WebDriverError, answer, expect_equal, invoke, stop_process,
                               wait_until)

TO, CC, BCC = "tom@example.org", "carl@example.org", "hidden@example.org"
CHECK_MS = 3000
NEW_SUBJECT = "Invoice 4411 is ready"


def sent_folder(conf):
    """The messages of the Sent folder as Dovecot holds them: (flags, text) of each."""
    out = subprocess.run(["doveadm", "-c", conf, "fetch", "-u", USER, "flags text", "mailbox", "Sent"],
                         capture_output=True, text=True, check=True).stdout
    messages = []
    for block in out.split("\f"):
        if "flags:" not in block:
            continue
        head, _, text = block.partition("text:")
        flags = head.split("flags:", 1)[1].strip()
        messages.append((flags, text))
    return messages


def sink_lines(folder, prefix):
    path = os.path.join(folder, "events.txt")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.strip() for line in f if line.startswith(prefix)]


def deliver(conf, subject):
    """Puts an email in INBOX the way a delivery agent does."""
    message = (f"From: Billing <billing@shop.example>\r\nTo: {USER}\r\nSubject: {subject}\r\n"
               "Message-ID: <inv-4411@shop.example>\r\nDate: Sat, 19 Dec 2026 10:00:00 +0000\r\n"
               "\r\nYour invoice is attached in spirit.\r\n")
    subprocess.run(["doveadm", "-c", conf, "save", "-u", USER, "-m", "INBOX"], input=message.encode(),
                   check=True, capture_output=True)


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    for tool in ("/usr/sbin/dovecot", "openssl", "doveadm"):
        if not shutil.which(tool):
            print(f"SKIPPED: {tool} is not installed", flush=True)
            return 77
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    work = tempfile.mkdtemp(prefix="talvick-mn-", dir="/tmp")
    os.chmod(work, 0o755)
    peers = []
    program = DrivenProgram(binary, notices_log=os.path.join(work, "notices.jsonl"),
                            keyring=Keyring.UNLOCKED)
    try:
        ca, cert, key = make_certificates(work)
        dovecot, imap_port = start_dovecot(os.path.join(work, "dovecot"), cert, key, sent_folder=True)
        conf = os.path.join(work, "dovecot", "dovecot.conf")
        peers.append(dovecot)
        smtp_dir = os.path.join(work, "smtp")
        sink, smtp_port = start_sink(smtp_dir, cert, key)
        peers.append(sink)
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            f.write('{"extraCaFile": "%s", "mailCheckMs": %d}' % (ca, CHECK_MS))
        driver = program.start(["--automation", "--test-setup", setup_file])
        editor = Editor(driver, X11(), program.pid)
        click = editor.click
        wait_until("the pipelines view",
                   lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}

        def type_into(css, text):
            driver.replace_text(driver.wait_for(css, css), text)

        section, form = SECTION, FORM

        def add_account():
            fill_mail_form(driver, click, imap_port, smtp_port)
            type_into(f"{form} input[type=password]", PASSWORD)
            click(f"{form} button[type=submit]", "Add email account")
            wait_until("the account's card", lambda: driver.find(f"{section} [data-account]", USER))
            accounts = answer(invoke(driver, "pipelines_accounts"), "accounts")
            expect_equal("the stored account", [(a["provider"], a["email"]) for a in accounts],
                         [("mail", USER)])
            state["account"] = accounts[0]["id"]
            click(".accounts-button")

        if not run.check("the account is added with the mail sign-in form", add_account):
            return run.summary()

        def new_pipeline(search, type_id):
            before = {w["id"] for w in editor.pipelines()}
            click('.pipelines-list button[title="New pipeline"]')
            driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
            made = wait_until("the new pipeline", lambda: [
                w["id"] for w in editor.pipelines() if w["id"] not in before])[0]
            editor.pick(search, type_id)
            editor.done_picking()
            return made

        def saved_config(workflow_id, type_id, key, value):
            def saved():
                w = editor.listed(workflow_id)
                node = next((n for n in w["nodes"] if n["typeId"] == type_id), None) if w else None
                return node if node and node["config"].get(key) == value else None
            return wait_until(f"{key} of {type_id} in the back end", saved)

        def fill(workflow_id, type_id, values):
            for key, value in values:
                type_into(f"#pl-field-{key}", value)
                saved_config(workflow_id, type_id, key, value)

        def close_settings():
            click('.node-settings button.close[aria-label="Close"]', what="the settings pane's Close")
            wait_until("the settings pane to close", lambda: not driver.exists(".node-settings"))

        def select_step(node_id, what):
            click(f'.react-flow__node[data-id="{node_id}"] .step-name', what=what)

        def build_trigger():
            state["trigger"] = wid = new_pipeline("New email", "mail.trigger.new_email")
            # The settings pane covers the canvas's right edge, where the trigger's port is.
            close_settings()
            editor.next_step("New email (email account)", "desktop notification", "local.notify.desktop")
            fill(wid, "local.notify.desktop", [("title", "New email"), ("body", "{{subject}}")])
            w = wait_until("the four steps in the back end", lambda: (
                lambda w: w if w and len(w["edges"]) == 3 else None)(editor.listed(wid)))
            expect_equal("steps", sorted(n["typeId"] for n in w["nodes"]),
                         ["local.notify.desktop", "mail.account", "mail.provider", "mail.trigger.new_email"])
            # The Mailbox step placed before the trigger (named on the canvas by its account): its
            # account chooser holds the account.
            mailbox = next(n for n in w["nodes"] if n["typeId"] == "mail.account")
            select_step(mailbox["id"], "the Mailbox step")
            expect_equal("the settings pane's title", driver.execute(
                "return document.querySelector('.node-settings h3').textContent.trim()"), "Mailbox")
            chooser = driver.wait_for("the Mailbox step's account", ".account-field select")
            if driver.execute("return arguments[0].value", chooser) != state["account"]:
                click(f'.account-field select option[value="{state["account"]}"]')
            mailbox = wait_until("the account on the Mailbox step", lambda: next((
                n for n in editor.listed(wid)["nodes"]
                if n["typeId"] == "mail.account" and n.get("accountRef") == state["account"]), None))
            expect_equal("the Mailbox step's account", mailbox["accountRef"], state["account"])
            expect_equal("the problems of the pipeline", editor.listed(wid)["problems"], [])

        if not run.check("New email -> Desktop notification is built by clicks, the account on its Mailbox",
                         build_trigger):
            return run.summary()

        def trigger_runs():
            wid = state["trigger"]
            editor.switch_on(wid, screenshot=os.path.join(shots, "mail-trigger-review.png"))

            def console_texts():
                return [line["text"] for line in answer(
                    invoke(driver, "pipelines_console", {"workflowId": wid}), "console")]

            wait_until("the first check", lambda: any(
                t.startswith("New email (email account): nothing new") for t in console_texts()),
                timeout=60)
            expect_equal("runs after the first check",
                         answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs"), [])
            deliver(conf, NEW_SUBJECT)
            shown = wait_until("the notification", lambda: [
                n for n in program.notices() if n.get("summary") == "New email"], timeout=60)
            expect_equal("the notification's text", shown[0].get("body"), NEW_SUBJECT)
            runs = answer(invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")
            expect_equal("runs", [r["status"] for r in runs], ["succeeded"])
            time.sleep(2 * CHECK_MS / 1000)
            expect_equal("runs two checks later", len(answer(
                invoke(driver, "pipelines_runs", {"workflowId": wid}), "runs")), 1)
            # Off again, so that it stays quiet while the next pipeline is built.
            click(".pipeline-header label.switch", what="the header's switch")
            wait_until("the pipeline off", lambda: not editor.listed(wid)["enabled"])

        run.check("after the first check, an email put in INBOX runs it and the notification shows "
                  "its subject", trigger_runs)

        def build_send():
            state["send"] = wid = new_pipeline("Schedule", "local.schedule.every")
            editor.next_step("Schedule", "Send email", "mail.action.send")
            fill(wid, "mail.action.send", [("to", TO), ("cc", CC), ("bcc", BCC),
                                           ("subject", "Weekly report"),
                                           ("body", "The report is attached in spirit.")])
            # Placing the send step put a Mailbox, bound to the one account, on top of it (its
            # "via" link); the Send from field names that account.
            field = driver.wait_for("the Send from field", ".account-field select")
            label = driver.execute("return document.querySelector('.account-field label').textContent")
            expect_equal("the account field's label", label, "Send from")
            if driver.execute("return arguments[0].value", field) != state["account"]:
                click(f'.account-field select option[value="{state["account"]}"]')
            wait_until("the Send from field to name the account", lambda: driver.execute(
                "return arguments[0].value", field) == state["account"])
            w = editor.listed(wid)
            node = next(n for n in w["nodes"] if n["typeId"] == "mail.action.send")
            mailbox = next(n for n in w["nodes"] if n["typeId"] == "mail.account")
            expect_equal("the Mailbox's account", mailbox.get("accountRef"), state["account"])
            expect_equal("links into the send step", sorted(
                (e["fromNode"] == mailbox["id"], e["toPort"]) for e in w["edges"] if e["toNode"] == node["id"]),
                [(False, "in"), (True, "via")])
            expect_equal("the problems of the pipeline", w["problems"], [])
            expect_equal("ask before sending", node["config"].get("confirm"), True)
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "mail-send-settings.png"))

        if not run.check("Schedule -> Send email with To, Cc and Bcc is built by clicks, Send from the account",
                         build_send):
            return run.summary()

        def card_for_run():
            earlier = state.get("run")
            editor.run_now()

            def waiting():
                runs = answer(invoke(driver, "pipelines_runs", {"workflowId": state["send"]}), "runs")
                if not runs or runs[0]["id"] == earlier:
                    return None
                if runs[0]["status"] not in ("running", "waiting", "queued"):
                    raise Failure(f"the run ended without a card: {runs[0]}")
                count = driver.execute(
                    "const c = document.querySelector('.approvals-row .approvals-button .count');"
                    "return c ? c.textContent.trim() : ''")
                return runs[0]["id"] if count == "1" else None

            state["run"] = wait_until("the card in the list's Approvals count", waiting, timeout=60)
            if not driver.exists(".approvals-pane"):
                click(".approvals-row .approvals-button")
            return driver.wait_for("the card in the Approvals pane", ".approvals-pane .approval-card")

        SUBJECT_FIELD = """
for (const l of document.querySelectorAll('.approvals-pane .approval-card label.field')) {
  if (l.firstChild && l.firstChild.textContent.trim() === 'subject') return l.querySelector('input,textarea');
}
return null;"""

        def approve_edited():
            card_for_run()
            field = wait_until("the card's subject field", lambda: driver.execute(SUBJECT_FIELD))
            driver.replace_text(field, "Weekly report (checked)")
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "mail-send-card.png"))
            click(".approvals-pane .approval-card .card-actions button", "Approve with edits", exact=True)
            wait_until("the message at the SMTP server", lambda: sink_lines(smtp_dir, "DATA "), timeout=60)
            expect_equal("the envelope", sink_lines(smtp_dir, "RCPT "),
                         [f"RCPT {TO}", f"RCPT {CC}", f"RCPT {BCC}"])
            wire = base64.b64decode(sink_lines(smtp_dir, "DATA ")[-1][5:]).decode()
            if "\r\nBcc:" in wire or wire.startswith("Bcc:"):
                raise Failure("the submitted message carries a Bcc line")
            for line in (f"To: {TO}\r\n", f"Cc: {CC}\r\n", "Subject: Weekly report (checked)\r\n"):
                if line not in wire:
                    raise Failure(f"{line.strip()!r} isn't in the message: {wire[:400]!r}")
            sent = wait_until("the copy in Sent", lambda: sent_folder(conf) or None, timeout=30)
            expect_equal("copies in Sent", len(sent), 1)
            flags, text = sent[0]
            if "\\Seen" not in flags:
                raise Failure(f"the Sent copy isn't marked seen: {flags!r}")
            if f"Bcc: {BCC}" not in text:
                raise Failure("the Sent copy has no Bcc line")
            record = wait_until("the run to end", lambda: (
                lambda r: r if r["status"] not in ("running", "waiting") else None)(
                answer(invoke(driver, "pipelines_run", {"id": state["run"]}), "run")))
            expect_equal("the run", record["status"], "succeeded")

        run.check("the approved card with an edited subject goes to To, Cc and Bcc, Bcc kept in Sent",
                  approve_edited)

        def refused():
            before = len(sink_lines(smtp_dir, "RCPT "))
            card_for_run()
            click(".approvals-pane .approval-card .card-actions button", "Reject", exact=True)
            record = wait_until("the refused run to end", lambda: (
                lambda r: r if r["status"] not in ("running", "waiting") else None)(
                answer(invoke(driver, "pipelines_run", {"id": state["run"]}), "run")))
            expect_equal("the refused run", record["status"], "rejected")
            time.sleep(2)
            expect_equal("recipients after the refusal", len(sink_lines(smtp_dir, "RCPT ")), before)
            expect_equal("copies in Sent after the refusal", len(sent_folder(conf)), 1)

        run.check("a refused card sends nothing", refused)

        def mailbox_signs_out():
            w = editor.listed(state["trigger"])
            click(".pipelines-list .item-name", w["name"], exact=True)
            mailbox = next(n for n in w["nodes"] if n["typeId"] == "mail.account")
            box = f'.react-flow__node[data-id="{mailbox["id"]}"]'
            driver.wait_for("the Mailbox step's account state", f"{box} .step-account .status-dot", "Connected")
            shown = driver.execute("return document.querySelector(arguments[0]).textContent", box)
            if USER not in shown or not driver.exists(f"{box} .step-account .avatar"):
                raise Failure(f"the Mailbox step shows {shown!r}")
            driver.screenshot(os.path.join(shots, "mailbox-step-account.png"))
            click(f"{box} .step-account button", "Sign out", exact=True)
            click(f"{box} .step-account button", "Sign out everywhere", exact=True)
            wait_until("the account gone", lambda: answer(invoke(driver, "pipelines_accounts"), "accounts") == [])
            driver.wait_for("the signed-out line", f"{box} .warn", "Signed out. Choose an account.")

        run.check("“Sign out” and “Sign out everywhere” on the Mailbox step sign the account out",
                  mailbox_signs_out)
    except (Failure, WebDriverError, OSError, subprocess.CalledProcessError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        for p in peers:
            stop_process(p)
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
