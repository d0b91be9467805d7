#!/usr/bin/env python3
"""The shell's automation switch, driven through WebKitWebDriver.

Starts WebKitWebDriver, opens a session on the smoke program (started by the driver with
TALVICK_AUTOMATION=1 and --automation), runs a script in the "main" window's page that calls a
command through window.__TALVICK__, and ends the session. Exits 77 (skipped) without the driver.

    automation_test.py SMOKE_PROGRAM
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as answer:
            return json.loads(answer.read() or b"{}")
    except urllib.error.HTTPError as e:
        return {"http_error": e.code, "body": json.loads(e.read() or b"{}")}


def main():
    if len(sys.argv) != 2:
        print("usage: automation_test.py SMOKE_PROGRAM")
        return 2
    program = sys.argv[1]
    driver = shutil.which("WebKitWebDriver")
    if not driver:
        print("SKIPPED: WebKitWebDriver is not installed (apt-get install webkit2gtk-driver)")
        return 77
    env = dict(os.environ, TALVICK_AUTOMATION="1")
    port = free_port()
    proc = subprocess.Popen([driver, f"--port={port}", "--host=127.0.0.1"], env=env)
    failures = []
    try:
        for _ in range(100):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    break
            except OSError:
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": program, "args": ["--automation", "--driven"]}}}}
        session = request(port, "POST", "/session", caps, timeout=120)
        value = session.get("value", {})
        sid = value.get("sessionId")
        if not sid:
            print("automation: no session:", json.dumps(session))
            return 1
        browser = value.get("capabilities", {}).get("browserName")
        if browser != "Talvick":
            failures.append(f"browserName {browser!r}, want 'Talvick'")

        url = request(port, "GET", f"/session/{sid}/url").get("value")
        if not str(url).startswith("talvick://localhost/"):
            failures.append(f"the driven page is {url!r}")

        script = ("const done = arguments[arguments.length - 1];"
                  "window.__TALVICK__.invoke('smoke_echo', {from: 'driver'})"
                  ".then((r) => done({ok: r}), (e) => done({error: String(e)}));")
        result = request(port, "POST", f"/session/{sid}/execute/async",
                         {"script": script, "args": []}).get("value")
        want = {"ok": {"args": {"from": "driver"}, "window": "main"}}
        if result != want:
            failures.append(f"invoke through the driver gave {result!r}, want {want!r}")

        refused = ("const done = arguments[arguments.length - 1];"
                   "window.__TALVICK__.invoke('plugin:window|close', {})"
                   ".then(() => done('ran'), (e) => done(String(e)));")
        result = request(port, "POST", f"/session/{sid}/execute/async",
                         {"script": refused, "args": []}).get("value")
        if result != "Command plugin:window|close not allowed by ACL":
            failures.append(f"a window operation from the page gave {result!r}")

        ended = request(port, "DELETE", f"/session/{sid}")
        if "http_error" in ended:
            failures.append(f"ending the session failed: {ended!r}")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for f in failures:
        print("automation: FAILED:", f)
    if failures:
        return 1
    print("automation: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
