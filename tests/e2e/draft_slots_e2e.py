#!/usr/bin/python3
"""End-to-end: a draft's MCP server slot filled from the set-up sheet itself, in the real window of
talvick.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 draft_slots_e2e.py PATH/TO/talvick SCREENSHOT_FOLDER

By clicks and typing:
  - "Import…" opens a shared pipeline file whose MCP tool step used a server this computer hasn't
    got: the set-up sheet's MCP server slot has nothing to choose and offers "Add an MCP server…";
    a click opens the add form in the sheet (draft-slot-mcp-form.png);
  - the settings block of @modelcontextprotocol/server-filesystem (from tests/npm) is pasted,
    "Read it", "Add it" and "Run it" add and start it there; once its tools are listed the slot
    chooses it (draft-slot-mcp-chosen.png), and "Add pipeline" stores the step bound to it.
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (X11, DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               WebDriverError, answer, answer_file_dialog, expect_equal,
                               filesystem_server_folders, filesystem_server_missing,
                               filesystem_server_settings, invoke, wait_until, write_pipeline_file)

SHEET = ".draft-sheet"
SLOT = f"{SHEET} .slot-field"

# The value of the slot's drop-down and the text of its chosen entry.
CHOSEN = """
const s = document.querySelector(arguments[0]);
return s ? [s.value, s.selectedOptions[0] ? s.selectedOptions[0].textContent : null] : null;
"""


def main():
    if filesystem_server_missing():
        return 77
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    os.makedirs(shots, exist_ok=True)
    work, files = filesystem_server_folders("talvick-draft-slots-e2e-")
    run = Run(binary)
    # An unlocked keyring, as a signed-in user has: a locked one would put its prompt over the
    # window and the open dialog.
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        driver = program.start(["--automation"])
        editor = Editor(driver, X11(), program.pid)
        wait_until("the pipelines view", lambda: driver.find(".pipelines-list"))
        state = {}

        def offer():
            path = os.path.join(os.environ["HOME"], "Downloads", "write-notes.json")
            write_pipeline_file(path, "Write notes", [
                {"id": "t", "typeId": "local.schedule.every", "kind": "trigger",
                 "position": {"x": 0, "y": 0}, "config": {"every": 1, "unit": "hours"}},
                {"id": "m", "typeId": "mcp.tool", "kind": "action", "position": {"x": 300, "y": 0},
                 "config": {"server": "", "serverName": "files", "tool": "write_file", "toolHash": "",
                            "arguments": {}}},
            ], [{"id": "e1", "fromNode": "t", "fromPort": "out", "toNode": "m", "toPort": "in"}],
                slots=[{"id": "mcp:elsewhere", "kind": "mcpServer", "serverName": "files",
                        "tools": ["write_file"], "nodes": ["m"], "steps": 1}])
            state["before"] = {w["id"] for w in editor.pipelines()}
            editor.click(".pipelines-list .list-head button", "Import…", exact=True)
            answer_file_dialog(editor.x11, program.pid, "Import pipeline", path)
            driver.wait_for("the slot of the server", f"{SLOT} label", "MCP server (was “files”) · used by 1 step")
            driver.wait_for("the tool the slot needs", f"{SLOT} .hint", "Needs the tool write_file.")
            editor.click(f"{SLOT} button", "Add an MCP server…", exact=True)
            form = driver.wait_for("the add form in the sheet", f'{SLOT} .slot-add-form [aria-label="Add an MCP server"]')
            driver.screenshot(os.path.join(shots, "draft-slot-mcp-form.png"))
            if not driver.exists(f"{SLOT} .slot-add-form .mcp-add textarea"):
                raise Failure(f"the form has no settings box: {driver.execute('return arguments[0].textContent', form)!r}")

        run.check("an MCP server slot with nothing to choose opens the add form from its button", offer)

        def add_and_choose():
            pasted = filesystem_server_settings(files)
            area = driver.wait_for("the settings box", f"{SLOT} .mcp-add textarea")
            driver.send_keys(area, pasted)
            editor.click(f"{SLOT} .mcp-add button", "Read it", exact=True)
            driver.wait_for("the server read", f"{SLOT} .mcp-read li", "files")
            editor.click(f"{SLOT} .mcp-add button", "Add it", exact=True)
            editor.click(f"{SLOT} .mcp-server .approval-box button", "Run it", exact=True)
            select = f"{SLOT} select"
            try:
                value, text = wait_until("the slot choosing the new server", lambda: (
                    lambda c: c if c and c[1] == "files" else None)(driver.execute(CHOSEN, select)), timeout=60)
            except Failure:
                driver.screenshot(os.path.join(shots, "draft-slot-mcp-failed.png"))
                raise
            servers = answer(invoke(driver, "pipelines_mcp_servers"), "pipelines_mcp_servers")
            expect_equal("the server the slot chose", value, servers[0]["id"])
            if driver.exists(f"{SLOT} .slot-add-form"):
                raise Failure("the add form stays after the slot has its server")
            driver.screenshot(os.path.join(shots, "draft-slot-mcp-chosen.png"))
            editor.click(f"{SHEET} button", "Add pipeline", exact=True)
            wait_until("the set-up sheet to close", lambda: not driver.exists(SHEET))
            added = wait_until("the imported pipeline", lambda: [
                w for w in editor.pipelines() if w["id"] not in state["before"]])
            step = next(n for n in added[0]["nodes"] if n["typeId"] == "mcp.tool")
            expect_equal("the step's server", step["config"]["server"], servers[0]["id"])

        run.check("the server added and run from the sheet fills the slot, and the pipeline uses it",
                  add_and_choose)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
