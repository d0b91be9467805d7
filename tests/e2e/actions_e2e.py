#!/usr/bin/python3
"""Suggested actions and the kill flow in the real `talvick` window, by clicks and typing.

    tests/run_gui.sh /usr/bin/python3 actions_e2e.py PATH/TO/talvick PATH/TO/talvick_fake_ollama \
        PATH/TO/talvick_x_window_peer SCREENSHOT_FOLDER

Two test programs run under names of their own, both ignoring SIGTERM: one with a window on the
X display that ends when its window is asked to close, one without a window that keeps a core
busy. The test Ollama answers the Ask question, then picks quitting the first program, then
writes the kill check.
  - This computer → Ask: the question names the first program; under the answer a card
    "Quit …" shows (actions-card.png); Approve asks its window to close, so it ends, and the card shows
    "Done"; the Actions toggle shows the entry in the action log (actions-log.png);
  - the second program's box (or its row under "Other" on a busy machine) → "Kill process…":
    the sheet lists its process, shows the local AI's check (actions-kill-dialog.png), and
    "Kill 1 process" ends it by force with the row's progress shown (actions-kill-done.png);
    the log gets "Kill …".
"""

import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Failure, Keyring, Run, TestOllama,  # noqa: E402
                               wait_until)

ASK_ANSWER = "That is a small test program. I can quit it for you."
# Read both as an app description and as a kill review: the detail panel may ask for a
# description before the kill check asks for its review.
REVIEW = {"summary": "A test program that waits.", "activity": "It is waiting.", "known": True,
          "publisher": "The Talvick tests", "warning": "Whatever it was doing stops",
          "dependents": [], "restart": "no", "restartWhy": "", "preventSteps": []}


def start_stuck(folder, name):
    """A copy of the shell that ignores SIGTERM and keeps one core busy, so that the graph shows
    its box."""
    path = os.path.join(folder, name)
    shutil.copy("/bin/dash", path)
    os.chmod(path, 0o755)
    return subprocess.Popen([path, "-c", "trap '' TERM; while :; do :; done"])


def main():
    binary, fake_ollama, window_peer = sys.argv[1], sys.argv[2], sys.argv[3]
    shots = os.path.abspath(sys.argv[4])
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    folder = tempfile.mkdtemp(prefix="talvick-actions-e2e-")
    quitter = "talvick-quit-" + secrets.token_hex(3)
    stuck = "talvick-stuck-" + secrets.token_hex(3)
    quitter_file = os.path.join(folder, quitter)
    shutil.copy(window_peer, quitter_file)
    quit_proc = subprocess.Popen([quitter_file], stdout=subprocess.PIPE, text=True)
    if quit_proc.stdout.readline().strip() != "ready":
        raise Failure("the window test app did not show its window")
    stuck_proc = start_stuck(folder, stuck)
    script = os.path.join(folder, "chat-script.json")
    with open(script, "w") as f:
        json.dump([json.dumps({"actions": [{"target": f"quit:{quitter}",
                                            "reason": "You asked to quit it."}]}),
                   json.dumps(REVIEW), json.dumps(REVIEW), json.dumps(REVIEW)], f)
    ollama = TestOllama(fake_ollama, folder, ASK_ANSWER, env={"FAKE_OLLAMA_CHAT_SCRIPT": script})
    ollama.use_in_settings()
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        driver = program.start(["--automation"])
        wait_until("the page's first load", lambda: driver.execute(
            "return document.readyState === 'complete' && !!window.__TALVICK__"))
        click = driver.click_on

        text_of = driver.text_of

        def card_approved():
            click('[role="tablist"][aria-label="View"] [role="tab"]', "This computer", exact=True)
            # Ask answers about the machine from a sample: wait, as a user would, until This
            # computer shows one (a loaded machine can take a while for the first).
            wait_until("the first sample", lambda: driver.execute(
                "return !!document.querySelector('[aria-label=\"Processes layout\"]')"
                " && !document.querySelector('.collecting')"), timeout=120)
            click(".topbar .topbar-button", "Ask", exact=True)
            field = driver.wait_for("Ask's question field", "aside.ask-panel .ask-input textarea")
            driver.send_keys(field, f"Please quit {quitter}, I don't need it.")
            click("aside.ask-panel .ask-input button.primary", "Ask", exact=True)
            card = ".suggested-actions .action-card"
            try:
                driver.wait_for("the suggested card", card, f"Quit {quitter}")
            except Failure:
                driver.screenshot(os.path.join(shots, "actions-card-missing.png"))
                raise Failure(f"no card; Ask shows {text_of('aside.ask-panel')!r}; "
                              f"the test Ollama got {ollama.chats()}") from None
            text = text_of(card)
            for part in ("Medium risk", "You asked to quit it.", f"Talvick asks {quitter} to quit"):
                if part not in text:
                    raise Failure(f"the card lacks {part!r}: {text!r}")
            driver.screenshot(os.path.join(shots, "actions-card.png"))
            click(f"{card} button", "Approve", exact=True)
            driver.wait_for("the card's result", f"{card} .action-result", f"Done {quitter} quit.")
            wait_until("the window test app to end", lambda: quit_proc.poll() is not None or None)
            if quit_proc.returncode != 0:
                raise Failure(f"the window test app ended with {quit_proc.returncode}, not by its window")

        run.check("Ask suggests quitting the test program and Approve quits it", card_approved)

        def logged():
            click('button[title="Actions you approved, with undo"]')
            entry = ".action-log .action-log-entry"
            driver.wait_for("the log entry", entry, f"Quit {quitter}")
            if "Done" not in text_of(entry):
                raise Failure(f"the entry isn't done: {text_of(entry)!r}")
            driver.screenshot(os.path.join(shots, "actions-log.png"))
            click('button[title="Actions you approved, with undo"]')

        run.check("the action log shows the quit", logged)

        def killed():
            click('[aria-label="Processes layout"] [role="tab"]', "Tree", exact=True)
            driver.open_app_details(stuck)
            sheet = '[role="dialog"].kill-sheet'
            driver.click_until("the kill sheet",
                               lambda: click("aside.detail-panel .kill-section button", "Kill process…", exact=True),
                               lambda: driver.exists(sheet))
            driver.wait_for("the kill sheet's plan", f"{sheet} .kill-processes li", stuck)
            driver.wait_for("the local AI's check", f"{sheet} .kill-check", "Checked by qwen3:0.6b")
            text = text_of(sheet)
            for part in (f"Kill {stuck}?", "This ends 1 process at once.",
                         "Whatever it was doing stops."):
                if part not in text:
                    raise Failure(f"the sheet lacks {part!r}: {text!r}")
            driver.screenshot(os.path.join(shots, "actions-kill-dialog.png"))
            click(f"{sheet} button.warning", "Kill 1 process", exact=True)
            driver.wait_for("the running sheet", sheet, f"Killing {stuck}")
            driver.wait_for("the row's progress", f"{sheet} .kill-processes li", "Ended (forced)")
            driver.wait_for("the result", f"{sheet} .kill-summary", "Ended 1 process.")
            wait_until("the stuck program to end", lambda: stuck_proc.poll() is not None or None)
            if stuck_proc.returncode != -signal.SIGKILL:
                raise Failure(f"the stuck program ended with {stuck_proc.returncode}")
            driver.screenshot(os.path.join(shots, "actions-kill-done.png"))
            click(f"{sheet} button", "Close", exact=True)
            click('button[title="Actions you approved, with undo"]')
            driver.wait_for("the kill in the log", ".action-log .action-log-entry", f"Kill {stuck}")

        run.check("the kill sheet prepares, checks and runs the plan on a program that ignores SIGTERM", killed)
    finally:
        program.stop()
        ollama.stop()
        for p in (quit_proc, stuck_proc):
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(folder, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
