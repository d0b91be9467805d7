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
    holds the same;
  - "+ New", Schedule, and from its output port "MCP tool", its server, tool (Write File), path
    and content typed in its settings, which quote the server's description of the tool and mark
    the needed arguments (mcp-step.png); "Run now" waits in Approvals with a card whose "Edit as JSON"
    shows the arguments (mcp-approval.png), and nothing is written until "Approve"; then the file
    exists with the rendered content;
  - "An address" adds a remote server (tests/npm/mcp_oauth_peer.mjs: Streamable HTTP behind a
    Bearer challenge, with the SDK's OAuth router as its sign-in server on loopback); "Use this
    server" meets the challenge and the card asks for a sign-in; "Sign in" opens the authorize
    page in the run's test browser (e2e_browser.py as the default handler), which follows the
    redirect back to the program's loopback listener; the card then lists the server's tools
    (mcp-remote.png) and the back end holds the OAuth sign-in;
  - a server whose stored settings can't be read (written while the program is closed) is listed
    after the restart with the reason (mcp-damaged.png), and its "Remove" takes it away.
"""

import os
import shutil
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (FILESYSTEM_SERVER, DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               WebDriverError, X11, alive, answer, expect_equal, filesystem_server_folders,
                               filesystem_server_missing, filesystem_server_settings, invoke,
                               wait_until)
from sign_in_e2e import install_browser  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
OAUTH_PEER = os.path.join(ROOT, "tests", "npm", "mcp_oauth_peer.mjs")
SYSTEM_CA = "/etc/ssl/certs/ca-certificates.crt"
# The program's data folder under APPDATA (run_gui.sh sets it).
APP_FOLDER = "app.talvick"


def main():
    if filesystem_server_missing():
        return 77
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    os.makedirs(shots, exist_ok=True)
    work, files = filesystem_server_folders("talvick-mcp-e2e-")
    run = Run(binary)
    browser_log = os.path.join(work, "browser.log")
    install_browser(SYSTEM_CA, browser_log)
    # The remote server and its sign-in server; it ends when its standard input closes.
    peer = subprocess.Popen(["node", OAUTH_PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            cwd=os.path.join(ROOT, "tests", "npm"))
    said = peer.stdout.readline().split()
    if len(said) != 2 or said[0] != "PORT":
        peer.kill()
        print(f"SKIPPED: tests/npm/mcp_oauth_peer.mjs didn't start ({said!r}); scripts/setup installs its packages")
        return 77
    remote_url = "http://127.0.0.1:" + said[1] + "/mcp"
    # An unlocked keychain, as a signed-in user has.
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        driver = program.start(["--automation"])
        editor = Editor(driver, X11(), program.pid)
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        pasted = filesystem_server_settings(files)

        text_of = driver.text_of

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
            for part in ("Talvick will run this program on your computer.", "node " + FILESYSTEM_SERVER + " " + files,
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
        state = {}

        def mcp_step():
            w = editor.listed(state["id"])
            return next((n for n in w["nodes"] if n["typeId"] == "mcp.tool"), None) if w else None

        def build():
            editor.click('.accounts-pane button[aria-label="Close"]', what="the Accounts pane's Close")
            before = {w["id"] for w in editor.pipelines()}
            editor.click('.pipelines-list button[title="New pipeline"]')
            driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
            state["id"] = wait_until("the new pipeline", lambda: [
                w["id"] for w in editor.pipelines() if w["id"] not in before])[0]
            editor.pick("Schedule", "local.schedule.every")
            editor.done_picking()
            # From the Schedule's output port, the picker's entry of the server's Write File tool.
            wait_until("the Schedule step to be laid out", lambda: editor.steady(editor.STEP_BOXES))
            handle = wait_until("the Schedule's output port", lambda: driver.execute(editor.STEP_HANDLE, "Schedule"))
            driver.click(handle)
            driver.wait_for("the next-step picker", ".picker h3", "Next step after Schedule")
            field = driver.wait_for("the picker's search", ".picker .picker-search")
            driver.click(field)
            driver.send_keys(field, "Write File")
            try:
                editor.click('.picker .picker-entry[data-type="mcp.tool"]', "Write File (files)", what="Write File (files)")
                editor.done_picking()
            except Failure:
                driver.screenshot(os.path.join(shots, "mcp-step-failed.png"))
                raise
            server_id = answer(invoke(driver, "pipelines_mcp_servers"), "pipelines_mcp_servers")[0]["id"]
            driver.replace_text(driver.wait_for("the path field", "#pl-mcp-arg-path"), TARGET)
            driver.replace_text(driver.wait_for("the content field", "#pl-mcp-arg-content"), "Written by {{firedAt}}")

            def saved():
                node = mcp_step()
                config = node["config"] if node else {}
                return node if (config.get("server"), config.get("tool"), config.get("arguments", {}).get("path")) == (
                    server_id, "write_file", TARGET) and config.get("toolHash") else None

            wait_until("the step's settings in the back end", saved)
            # The settings show the server's own words about the tool and mark the needed arguments.
            driver.wait_for("the tool's description", ".node-settings .mcp-tool-about", "From the server: “")
            driver.wait_for("the path's label", 'label[for="pl-mcp-arg-path"]', "(needed)")
            driver.screenshot(os.path.join(shots, "mcp-step.png"))

        TARGET = os.path.join(files, "note.txt")
        run.check("Schedule -> MCP tool (Write File) is built and filled in by clicks", build)

        def approved_and_written():
            editor.run_now()
            wait_until("the waiting count in the list", lambda: driver.execute(
                "return [...document.querySelectorAll('.approvals-row .approvals-button .count')]"
                ".map((e) => e.textContent.trim())") == ["1"])
            if os.path.exists(TARGET):
                raise Failure("the file was written before the approval")
            editor.click(".approvals-row .approvals-button")
            card = driver.wait_for("the card in the Approvals pane", ".approvals-pane .approval-card")
            # The tool's arguments are an object: the card shows them as JSON.
            editor.click(".approvals-pane .approval-card button", "Edit as JSON", exact=True)
            text = driver.execute(
                "const c = arguments[0]; return c.textContent + [...c.querySelectorAll('textarea')].map((t) => t.value).join(' ')",
                card)
            for part in ("Run this tool?", "files: write_file", TARGET, "Written by "):
                if part not in text:
                    driver.screenshot(os.path.join(shots, "mcp-approval-failed.png"))
                    raise Failure(f"{part!r} isn't on the card: {text!r}")
            driver.screenshot(os.path.join(shots, "mcp-approval.png"))
            # Shown as JSON, the card offers its data as edited; it is approved as it stands.
            editor.click(".approvals-pane .approval-card .card-actions button", "Approve", what="Approve")
            wait_until("the file", lambda: os.path.exists(TARGET))
            with open(TARGET) as f:
                written = f.read()
            if not written.startswith("Written by "):
                raise Failure(f"the file holds {written!r}")

        run.check("Run now waits for the card with the tool's arguments; Approve writes the file",
                  approved_and_written)

        def remote_sign_in():
            editor.click(".accounts-button", what="the Accounts button")
            editor.click(".mcp-servers button", "Add an MCP server", exact=True)
            editor.click(".mcp-add button", "An address", exact=True)
            driver.send_keys(driver.wait_for("the name field", "#mcp-add-name"), "docs")
            driver.send_keys(driver.wait_for("the address field", "#mcp-add-url"), remote_url)
            editor.click(".mcp-add button", "Add", exact=True)
            card = '.mcp-server[aria-label="docs"]'
            driver.wait_for("the remote server's approval box", card + " .approval-box")
            if "Talvick will send this server what its steps give it:" not in text_of(card):
                raise Failure(f"the remote card says {text_of(card)!r}")
            editor.click(card + " .approval-box button", "Use this server", exact=True)
            driver.wait_for("the sign-in box", card + " .sign-in-box")
            if "This server wants you to sign in, in your browser." not in text_of(card):
                raise Failure(f"the remote card says {text_of(card)!r}")
            editor.click(card + " .sign-in-box button", "Sign in", exact=True)
            try:
                driver.wait_for("the remote server's tools", card + " .mcp-tools li", "echo")
            except (Failure, WebDriverError):
                driver.screenshot(os.path.join(shots, "mcp-remote-failed.png"))
                said = open(browser_log).read() if os.path.exists(browser_log) else "(no browser log)"
                raise Failure(f"no tools after the sign-in; the card says {text_of(card)!r}, the browser {said!r}")
            wait_until("the card to say connected", lambda: " · connected" in text_of(card))
            driver.screenshot(os.path.join(shots, "mcp-remote.png"))
            listed = answer(invoke(driver, "pipelines_mcp_servers"), "pipelines_mcp_servers")
            docs = next(s for s in listed if s["name"] == "docs")
            if "oAuth" not in docs["transport"]["auth"]:
                raise Failure(f"the server's sign-in isn't stored: {docs['transport']!r}")
            expect_equal("needs a sign-in", docs["needsSignIn"], False)

        run.check("An address, Use this server and Sign in through the browser list a remote server's tools",
                  remote_sign_in)

        def damaged_listed_and_removed():
            nonlocal driver, editor, text_of
            program.stop()
            wait_until("the program to end", lambda: not alive(program.pid) or None)
            db = sqlite3.connect(os.path.join(os.environ["APPDATA"], APP_FOLDER, "pipelines.sqlite3"))
            with db:
                db.execute("INSERT INTO mcp_servers (id, config, updated_ms) VALUES ('broken', '{\"name\":\"old\"', 1)")
            db.close()
            driver = program.start(["--automation"])
            editor = Editor(driver, X11(), program.pid)
            text_of = driver.text_of
            wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
            editor.click(".accounts-button", what="the Accounts button")
            card = '.mcp-server[aria-label="An MCP server"]'
            driver.wait_for("the damaged server's card", card)
            said = text_of(card)
            if "This MCP server's settings can't be read (they aren't JSON" not in said or "Remove it and add it again." not in said:
                driver.screenshot(os.path.join(shots, "mcp-damaged-failed.png"))
                raise Failure(f"the damaged card says {said!r}")
            driver.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", card)
            driver.screenshot(os.path.join(shots, "mcp-damaged.png"))
            editor.click(card + " button", "Remove", exact=True)
            wait_until("the damaged card to go", lambda: not driver.exists(card) or None)
            listed = answer(invoke(driver, "pipelines_mcp_servers"), "pipelines_mcp_servers")
            expect_equal("servers after the removal", sorted(s["name"] for s in listed), ["docs", "files"])

        run.check("A server whose settings can't be read is listed with the reason and Remove takes it away",
                  damaged_listed_and_removed)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        peer.stdin.close()
        peer.wait(timeout=10)
        time.sleep(0.1)
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
