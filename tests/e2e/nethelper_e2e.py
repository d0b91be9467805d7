#!/usr/bin/python3
"""The network helper and "Explain this connection" in the real window of talvick-e2e, by clicks.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders), as root:

    tests/run_gui.sh /usr/bin/python3 nethelper_e2e.py PATH/TO/talvick-e2e \
        PATH/TO/talvick-nethelper PATH/TO/netsvc_traffic PATH/TO/talvick_fake_ollama SCREENSHOTS

The test file puts the helper's files in a folder of the test's own and runs the helper as the
test elevation (the test is root, where a desktop asks pkexec). A copy of the traffic program
under a name of its own streams TCP to a peer on 127.0.0.2 (the test's stand-in for a server on
the internet). This computer → List → "Set it up in Internet" → "Enable per-app network…": the
status reads "running" (screenshot nethelper-panel) and the "Top 15 by network" table lists the
program with its traffic. Its panel's "Talking to" row for 127.0.0.2 shows the bytes moved;
"Explain this connection" shows the messages, "Send to local AI" the test Ollama's answer
(screenshot nethelper-explanation). "Remove helper…" leaves none of the helper's files behind.
"""

import json
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import DrivenProgram, Failure, Run, TestOllama, wait_until  # noqa: E402

ANSWER = {"who": "A test server on this computer", "why": "The tests measure its traffic.",
          "verdict": "expected"}


class Sink:
    """A TCP peer on 127.0.0.2 that reads whatever it is sent."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.2", 0))
        self.server.listen()
        self.port = self.server.getsockname()[1]
        self.received = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        conn, _ = self.server.accept()
        while True:
            data = conn.recv(65536)
            if not data:
                return
            self.received += len(data)


def files_under(root):
    return [os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs]


def main():
    binary, helper, traffic, fake_ollama, shots = sys.argv[1:6]
    shots = os.path.abspath(shots)
    os.makedirs(shots, exist_ok=True)
    if os.geteuid() != 0:
        print("SKIP the helper is installed as root; run the test as root", flush=True)
        return 77
    run = Run(binary)
    work = tempfile.mkdtemp(prefix="talvick-nethelper-e2e-")
    os.chmod(work, 0o755)
    root = os.path.join(work, "root")
    os.makedirs(root)
    name = "traffic-" + secrets.token_hex(3)
    program_file = os.path.join(work, name)
    shutil.copy(traffic, program_file)
    sink = Sink()
    streamer = subprocess.Popen([program_file, "tcp", "127.0.0.2", str(sink.port), "50000", "0", "stream"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if streamer.stdout.readline().strip() != "ready":
        raise Failure("the traffic program did not start")
    ollama = TestOllama(fake_ollama, work, json.dumps(ANSWER))
    ollama.use_in_settings()
    setup_file = os.path.join(work, "test-setup.json")
    with open(setup_file, "w") as f:
        json.dump({"publicAddresses": ["127.0.0.2"],
                   "netHelper": {"root": root, "program": os.path.realpath(helper), "countLoopback": True}}, f)
    program = DrivenProgram(binary)
    try:
        driver = program.start(["--automation", "--test-setup", setup_file])
        wait_until("the page's first load", lambda: driver.execute(
            "return document.readyState === 'complete' && !!window.__TALVICK__"))
        click = driver.click_on
        panel = 'aside[aria-label="Details"]'

        def installed():
            click('[role="tablist"][aria-label="View"] [role="tab"]', "This computer", exact=True)
            click('[aria-label="Processes layout"] [role="tab"]', "List", exact=True)
            click(".net-note button", "Set it up in Internet", exact=True)
            box = f"{panel} .helper-box"
            driver.wait_for("the helper box", box, "Status: not installed")
            click(f"{box} button", "Enable per-app network…", exact=True)
            driver.wait_for("the helper running", box, "Status: running", timeout=60)
            row = f'.top-table tr[data-app="{name}"]'
            driver.wait_for("the traffic program in the network table", row)
            rate = wait_until("its traffic in the table", lambda: (lambda t: t if re.search(r"[1-9][\d.]* ?[KM]B/s", t) else None)(
                driver.execute("return document.querySelector(arguments[0])?.textContent ?? ''", row)))
            if not os.path.exists(os.path.join(root, "etc/systemd/system/talvick-nethelper.service")):
                raise Failure("no unit file under the helper's root")
            # The row of the network table beside the panel in the picture.
            driver.execute("""
                const table = [...document.querySelectorAll('.top-table')]
                  .find((t) => t.querySelector('h3')?.textContent.includes('by network'));
                table?.querySelector(arguments[0])?.scrollIntoView({block: 'center'});""",
                           f'tr[data-app="{name}"]')
            time.sleep(1)
            driver.screenshot(os.path.join(shots, "nethelper-panel.png"))
            print(f"traffic row: {rate}", flush=True)

        if not run.check("the panel installs the helper and the program's row shows its traffic", installed):
            return run.summary()

        def explained():
            click('[aria-label="Processes layout"] [role="tab"]', "Tree", exact=True)
            driver.open_app_details(name)
            row = f'{panel} .talking-to tr[data-ip="127.0.0.2"]'
            driver.wait_for("its connection to 127.0.0.2", row)
            driver.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", row)
            click(f"{row} td")
            details = f"{panel} .talking-to tr.remote-details"
            sent = wait_until("the bytes it sent", lambda: (lambda t: t if re.search(r"Sent[1-9][\d.]* ?[KMG]B", t) else None)(
                driver.execute("return document.querySelector(arguments[0])?.textContent ?? ''", details)))
            print(f"details: {sent}", flush=True)
            driver.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", details)
            click(f"{details} button", "Explain this connection", exact=True)
            driver.wait_for("the preview", f"{details} .explain", "will get exactly this")
            preview = driver.execute("return [...document.querySelectorAll(arguments[0])].map(p => p.textContent)",
                                     f"{details} .explain-message pre")
            if len(preview) != 2 or '"remote_address": "127.0.0.2"' not in preview[1]:
                raise Failure(f"the preview isn't the connection's facts: {preview}")
            def asked():
                return [c for c in ollama.chats() if "Who is this app talking to" in json.dumps(c)]
            if asked():
                raise Failure("the question reached the model before Send")
            click(f"{details} button", "Send to local AI", exact=True)
            driver.wait_for("the explanation", f"{details} .explain-answer", ANSWER["who"])
            badge = driver.execute("return document.querySelector(arguments[0])?.textContent", f"{details} .badge-verdict")
            if badge != "EXPECTED":
                raise Failure(f"the verdict reads {badge!r}")
            chats = wait_until("the chat in the test Ollama's log", lambda: asked() or None)
            if chats[0]["messages"][1]["content"] != preview[1]:
                raise Failure("the model got other text than the preview showed")
            driver.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", f"{details} .explain-answer")
            time.sleep(1)
            driver.screenshot(os.path.join(shots, "nethelper-explanation.png"))

        run.check("Explain this connection shows the local model's explanation", explained)

        def removed():
            click('[aria-label="Processes layout"] [role="tab"]', "Tree", exact=True)
            click('[data-node="res:internet"]')
            box = f"{panel} .helper-box"
            driver.wait_for("the helper box", box)
            click(f"{box} button", "Remove helper…", exact=True)
            driver.wait_for("the helper gone", box, "Status: not installed", timeout=60)
            left = files_under(root)
            if left:
                raise Failure(f"files left behind: {left}")

        run.check("Remove helper… leaves none of its files", removed)
    finally:
        program.stop()
        ollama.stop()
        streamer.stdin.close()
        streamer.wait()
        # Whatever happened above, no helper keeps running.
        subprocess.run([helper, "uninstall"], env=dict(os.environ, TALVICK_NETHELPER_ROOT=root),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
