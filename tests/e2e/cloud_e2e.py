#!/usr/bin/python3
"""Cloud models in the real window of the talvick-e2e build, driven by clicks, with a stand-in for
the `ollama` program on the PATH and a loopback HTTPS server of ours playing Anthropic's Messages
API (its stream of server-sent events).

    tests/run_gui.sh /usr/bin/python3 cloud_e2e.py PATH/TO/talvick-e2e PATH/TO/talvick_fake_ollama \
        SCREENSHOT_FOLDER

In the window: This computer → Ask; a question answered by the local AI; Settings → Cloud models:
OpenRouter by its browser sign-in (the run's default browser follows the sign-in page back to the
program's loopback listener); for Claude an API key pasted and saved, another model picked; "Ask a smarter model" shows the preview with
the key masked (screenshot cloud-preview); Send streams the answer and its usage line (screenshot
cloud-answer); the graph's cloud box beside Talvick's own box and its Cloud AI panel list the send
(screenshot cloud-box). The server got the key in its one header and the body the preview showed.
"""

import http.server
import json
import os
import shutil
import ssl
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from updates_e2e import make_certificates  # noqa: E402
from sign_in_e2e import install_browser  # noqa: E402
from webdriver_support import (DrivenProgram, Failure, Keyring, free_port,  # noqa: E402
                               stop_programs_run_from, wait_until)

KEY = "sk-ant-e2e-canary-5521"
ANSWER = ["The cloud model says: ", "nothing unusual is running."]


class AnthropicPeer:
    def __init__(self, cert, key):
        self.seen = []
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                # OpenRouter's sign-in page: the user approves and is sent back with a code.
                path, _, query = self.path.partition("?")
                args = urllib.parse.parse_qs(query)
                if path != "/auth" or "callback_url" not in args:
                    self.send_error(404)
                    return
                back = args["callback_url"][0] + "?" + urllib.parse.urlencode(
                    {"code": "or-code-1", "state": args.get("state", [""])[0]})
                self.send_response(302)
                self.send_header("Location", back)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode()
                if self.path == "/api/v1/auth/keys":
                    data = json.dumps({"key": "sk-or-e2e-signed-in"}).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                peer.seen.append({"path": self.path, "headers": list(self.headers.items()), "body": body})
                events = [("message_start", {"type": "message_start", "message": {"usage": {"input_tokens": 1500, "output_tokens": 1}}})]
                for piece in ANSWER:
                    events.append(("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                           "delta": {"type": "text_delta", "text": piece}}))
                events.append(("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                                                 "usage": {"output_tokens": 42}}))
                events.append(("message_stop", {"type": "message_stop"}))
                data = "".join(f"event: {n}\ndata: {json.dumps(d)}\n\n" for n, d in events).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.port = free_port()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def main():
    binary, fake, shots = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    if not shutil.which("openssl"):
        print("SKIPPED: openssl is not installed", flush=True)
        return 77
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="talvick-cloud-")
    folder = os.path.join(work, "bin")
    os.makedirs(folder)
    shutil.copy(fake, os.path.join(folder, "ollama"))
    os.chmod(os.path.join(folder, "ollama"), 0o755)
    os.environ["PATH"] = folder + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
    os.environ["OLLAMA_HOST"] = f"127.0.0.1:{free_port()}"
    os.environ["FAKE_OLLAMA_LOADED"] = "qwen3:0.6b"
    os.environ["FAKE_OLLAMA_CHAT"] = "Your computer is mostly idle."
    ca, cert, key = make_certificates(work)
    peer = AnthropicPeer(cert, key)
    setup_file = os.path.join(work, "test-setup.json")
    with open(setup_file, "w") as f:
        origin = f"https://127.0.0.1:{peer.port}"
        json.dump({"extraCaFile": ca, "endpoints": {"anthropic_api": origin, "openrouter_api": origin}}, f)
    install_browser(ca, os.path.join(work, "browser.log"))
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        driver = program.start(["--automation", "--test-setup", setup_file])
        wait_until("the page's first load", lambda: driver.execute(
            "return document.readyState === 'complete' && !!window.__TALVICK__"))
        click = driver.click_on

        def shot(name):
            time.sleep(1)
            driver.screenshot(os.path.join(shots, f"{name}.png"))

        def ask_text():
            return " ".join((driver.execute(
                "return (document.querySelector('aside.ask-panel') || {}).textContent || ''") or "").split())

        click('[role="tablist"][aria-label="View"] [role="tab"]', "This computer", exact=True)
        # The machine topic answers from a sample: wait, as a user would, until This computer
        # shows one (a loaded machine can take a while for the first).
        wait_until("the first sample", lambda: driver.execute(
            "return !!document.querySelector('[aria-label=\"Processes layout\"]')"
            " && !document.querySelector('.collecting')"), timeout=120)
        click("button.topbar-button", "Ask", exact=True)
        question = driver.wait_for("the question box", 'textarea[aria-label="Your question"]', timeout=90)
        driver.send_keys(question, "Is anything busy?")
        click(".ask-input button.primary", "Ask", exact=True)
        try:
            wait_until("the local answer", lambda: "Your computer is mostly idle." in ask_text(), timeout=120)
        except Failure:
            shot("cloud-failed")
            print(ask_text(), flush=True)
            raise

        click('button[title="AI settings"]')
        # OpenRouter by its browser sign-in: the run's browser follows the sign-in page back to the
        # program, which trades the code for a key.
        click('.cloud-card label', "OpenRouter")
        click(".cloud-card.chosen .cloud-signin button", "Sign in with OpenRouter", exact=True)
        wait_until("the OpenRouter sign-in", lambda: "Connected to OpenRouter (key in the keyring)." in ask_text(), timeout=60)
        click('.cloud-card label', "Claude")
        field = driver.wait_for("the Claude key field", 'input[aria-label="Claude API key"]')
        driver.send_keys(field, KEY)
        click(".cloud-key button", "Save", exact=True)
        wait_until("the saved key", lambda: "key saved" in ask_text())
        # The model is picked as a user does: the select's options by keyboard.
        select = driver.find(".cloud-card.chosen select")
        driver.send_keys(select, "\ue015")  # arrow down
        wait_until("the new model saved", lambda: driver.execute(
            "const s = document.querySelector('.cloud-card.chosen select'); return s && s.selectedIndex === 1"))
        model_label = driver.execute(
            "const s = document.querySelector('.cloud-card.chosen select'); return s.options[s.selectedIndex].textContent.split(' · ')[0]")
        click('button[title="AI settings"]')

        click("button.ask-smarter", "Ask a smarter model (Claude)")
        driver.wait_for("the preview", ".cloud-preview")
        text = ask_text()
        for wanted in [f"Send to {model_label} (Anthropic)?", "x-api-key: •••••••• (your key, from the keyring)",
                       "Request (", "Don't show this again until Talvick restarts"]:
            if wanted not in text:
                raise Failure(f"the preview lacks {wanted!r}: {text}")
        if KEY in driver.execute("return document.documentElement.outerHTML"):
            raise Failure("the key reached the page")
        shot("cloud-preview")

        click(".cloud-preview button.primary", "Send", exact=True)
        wait_until("the cloud answer", lambda: "nothing unusual is running." in ask_text(), timeout=60)
        wait_until("its usage line", lambda: driver.find(".cloud-usage", "1,500 tokens sent · 42 received"), timeout=30)
        shot("cloud-answer")

        # The graph shows what this session sent, in a box beside Talvick's own; its panel lists it.
        click("aside.ask-panel button.close")
        click('[role="tablist"][aria-label="Processes layout"] [role="tab"]', "Tree", exact=True)
        driver.wait_for("the cloud box", '[data-node="ai:cloud"]', "Claude", timeout=30)
        # The graph re-fits itself for a moment after a new box; a click during it may miss.
        time.sleep(2)
        for attempt in range(3):
            click('[data-node="ai:cloud"]')
            try:
                driver.wait_for("the Cloud AI panel", 'aside.detail-panel', "Cloud AI", timeout=5)
                break
            except Failure:
                if attempt == 2:
                    shot("cloud-box-failed")
                    raise
        wait_until("the session's usage in the panel", lambda: " ".join((driver.execute(
            "return (document.querySelector('aside.detail-panel tbody') || {}).textContent || ''") or "").split()).startswith("Claude1"),
            timeout=30)
        shot("cloud-box")

        if len(peer.seen) != 1:
            raise Failure(f"the server got {len(peer.seen)} requests")
        got = peer.seen[0]
        keys = [(n.lower(), v) for n, v in got["headers"] if n.lower() in ("x-api-key", "authorization")]
        if keys != [("x-api-key", KEY)]:
            raise Failure(f"the key headers were {keys}")
        if "Is anything busy?" not in got["body"]:
            raise Failure("the question wasn't sent")
        print("cloud e2e: ok", flush=True)
        return 0
    finally:
        program.stop()
        peer.stop()
        stop_programs_run_from(os.path.join(folder, "ollama"))
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
