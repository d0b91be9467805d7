#!/usr/bin/python3
"""An app's description from the local AI in the real `talvick` window, driven by clicks.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 app_description_e2e.py PATH/TO/talvick \
        PATH/TO/talvick_monitor_peer PATH/TO/talvick_fake_ollama SCREENSHOT_FOLDER

A copy of the test program under a name of its own keeps one core busy, and the test Ollama
answers every chat with one description. This computer → Tree → a click on the spinner's box
opens its panel, whose "What is this?" section shows the test Ollama's summary and publisher
(screenshot app-description); the test Ollama got one chat with the description's answer schema
and the spinner's facts. "Refresh" asks again and the new answer replaces the old.
"""

import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Failure, Keyring, Run, TestOllama,  # noqa: E402
                               wait_until)

SUMMARY = "A small test program that keeps one processor core busy."
ANSWER = {"summary": SUMMARY, "activity": "It is spinning right now.", "known": True,
          "publisher": "The Talvick tests"}


def main():
    binary, peer, fake_ollama, shots = sys.argv[1], sys.argv[2], sys.argv[3], os.path.abspath(sys.argv[4])
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    folder = tempfile.mkdtemp(prefix="talvick-describe-e2e-")
    name = "spinner-" + secrets.token_hex(3)
    spinner_file = os.path.join(folder, name)
    shutil.copy(peer, spinner_file)
    spinner = subprocess.Popen([spinner_file, "spin"], stdout=subprocess.PIPE, text=True)
    if spinner.stdout.readline().strip() != "ready":
        raise Failure("the spinner did not start")
    ollama = TestOllama(fake_ollama, folder, json.dumps(ANSWER))
    ollama.use_in_settings()
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        driver = program.start(["--automation"])
        wait_until("the page's first load", lambda: driver.execute(
            "return document.readyState === 'complete' && !!window.__TALVICK__"))

        click = driver.click_on
        section = 'aside[aria-label="Details"] .what-is-this'

        def described():
            click('[role="tablist"][aria-label="View"] [role="tab"]', "This computer", exact=True)
            click('[aria-label="Processes layout"] [role="tab"]', "Tree", exact=True)
            driver.open_app_details(name)
            driver.wait_for("the description's summary", f"{section} .describe-summary", SUMMARY)
            text = driver.execute("return document.querySelector(arguments[0]).textContent", section)
            for part in ("What is this?", "Publisher, according to the AI: The Talvick tests",
                         "Written by qwen3:0.6b at", "AI descriptions can be wrong."):
                if part not in text:
                    raise Failure(f"the section lacks {part!r}: {text!r}")
            # The test Ollama writes its log of requests a moment after answering.
            chats = wait_until("the test Ollama's chat in its log", lambda: ollama.chats() or None)
            time.sleep(1)
            chats = ollama.chats()
            if len(chats) != 1:
                raise Failure(f"the test Ollama got {len(chats)} chats")
            chat = chats[0]
            if chat.get("stream") is not False or chat["format"]["required"] != ["summary", "activity", "known", "publisher"]:
                raise Failure(f"the chat wasn't a description request: {chat}")
            user = chat["messages"][1]["content"]
            facts = json.loads(user[len("Facts (JSON):\n"):])
            if facts["kind"] != "app" or facts["name"] != name or facts["app"] != name:
                raise Failure(f"the facts name another subject: {facts}")
            time.sleep(3)
            driver.screenshot(os.path.join(shots, "app-description.png"))

        run.check("the spinner's panel shows its description from the local AI", described)

        def refreshed():
            click(f"{section} button", "Refresh", exact=True)
            wait_until("a second chat", lambda: len(ollama.chats()) == 2 or None)
            driver.wait_for("the description again", f"{section} .describe-summary", SUMMARY)
            text = driver.execute("return document.querySelector(arguments[0]).textContent", section)
            if "(saved earlier)" in text:
                raise Failure("a refreshed description says it was saved earlier")

        run.check("Refresh asks the local AI again", refreshed)
    finally:
        program.stop()
        ollama.stop()
        spinner.kill()
        spinner.wait()
        shutil.rmtree(folder, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
