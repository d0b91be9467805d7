#!/usr/bin/python3
"""End-to-end run of the MCP servers section in the real window of talvick-e2e.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 mcp_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

In one run of the program, by clicks and typing in the Accounts pane:
  - "Add an MCP server", the settings block of @modelcontextprotocol/server-filesystem (from
    tests/npm) rooted in a temporary folder typed into "Server settings", "Read it" and "Add it"
    add the server untrusted: nothing runs, and the card shows the exact command line and the
    review warning of a package run without a version (mcp-review.png);
  - "Run it" approves the shown run hash, starts the server and lists its tools: the card says
    it is connected and lists “Write File” (write_file) among them (mcp-tools.png); the back end
    holds the same.
"""

import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Editor, Failure, Keyring, Run, WebDriverError, X11,  # noqa: E402
                               answer, expect_equal, invoke, wait_until)

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SERVER = os.path.join(ROOT, "tests", "npm", "node_modules", "@modelcontextprotocol", "server-filesystem",
                      "dist", "index.js")


def main():
    if not os.path.exists(SERVER) or not shutil.which("node"):
        print("SKIPPED: node or tests/npm's server-filesystem is missing (scripts/setup installs them)")
        return 77
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="talvick-mcp-e2e-")
    files = os.path.join(work, "files")
    os.makedirs(files)
    run = Run(binary)
    # An unlocked keychain, as a signed-in user has.
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        driver = program.start(["--automation"])
        editor = Editor(driver, X11(), program.pid)
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        pasted = json.dumps({"mcpServers": {"files": {"command": "node", "args": [SERVER, files]}}})

        def text_of(css):
            return driver.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : ''", css)

        def paste_and_review():
            editor.click(".accounts-button", what="the Accounts button")
            editor.click(".mcp-servers button", "Add an MCP server", exact=True)
            area = driver.wait_for("the settings box", ".mcp-add textarea")
            driver.send_keys(area, pasted)
            editor.click(".mcp-add button", "Read it", exact=True)
            driver.wait_for("the server read", ".mcp-read li", "files")
            editor.click(".mcp-add button", "Add it", exact=True)
            driver.wait_for("the approval box", ".mcp-server .approval-box")
            said = text_of(".mcp-server")
            for part in ("Talvick will run this program on your computer.", "node " + SERVER + " " + files,
                         "On this computer · not running · 0 tools"):
                if part not in said:
                    driver.screenshot(os.path.join(shots, "mcp-review-failed.png"))
                    raise Failure(f"{part!r} isn't on the card: {said!r}")
            driver.screenshot(os.path.join(shots, "mcp-review.png"))
            listed = answer(invoke(driver, "pipelines_mcp_servers"), "pipelines_mcp_servers")
            expect_equal("servers, trusted", [(s["name"], s["trusted"], s["connected"]) for s in listed],
                         [("files", False, False)])

        run.check("pasted settings add a server that runs nothing until it is approved", paste_and_review)

        def approve():
            editor.click(".mcp-server .approval-box button", "Run it", exact=True)
            try:
                driver.wait_for("the tools", ".mcp-tools li", "Write File")
            except (Failure, WebDriverError):
                driver.screenshot(os.path.join(shots, "mcp-tools-failed.png"))
                log = answer(invoke(driver, "pipelines_mcp_log", {"id": answer(invoke(driver, "pipelines_mcp_servers"), "pipelines_mcp_servers")[0]["id"]}), "pipelines_mcp_log")
                raise Failure(f"no tools; the card says {text_of('.mcp-server')!r}, the log {log!r}")
            wait_until("the card to say connected", lambda: " · connected" in text_of(".mcp-server"))
            driver.screenshot(os.path.join(shots, "mcp-tools.png"))
            listed = answer(invoke(driver, "pipelines_mcp_servers"), "pipelines_mcp_servers")
            expect_equal("trusted and connected", (listed[0]["trusted"], listed[0]["connected"]), (True, True))
            names = [t["name"] for t in listed[0]["tools"]]
            if "write_file" not in names:
                raise Failure(f"write_file isn't saved: {names!r}")

        run.check("Run it approves the server, starts it and lists its tools", approve)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        time.sleep(0.1)
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
