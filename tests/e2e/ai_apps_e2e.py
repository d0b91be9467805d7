#!/usr/bin/python3
"""AI apps in the real `talvick` window, by clicks, with an AI app speaking MCP through the real
`talvick --mcp` bridge.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 ai_apps_e2e.py PATH/TO/talvick SCREENSHOT_FOLDER

- The AI app's first tool call brings up the pairing question over the window; a click on Allow
  pairs it and the call is answered (ai-apps-question).
- propose_pipeline shows its card; "Open in Pipelines" opens the pipeline as a draft and "Add
  pipeline" adds it, switched off; pipeline_status then says "added" (ai-apps-card).
- The pipeline is switched on with its switch. get_pipeline asks again and a click allows it;
  propose_change shows its card; "Open in Pipelines" shows the change view with the changed step,
  and Accept saves the pipeline switched off with the change; pipeline_status says "accepted"
  (ai-apps-change-view, ai-apps-accepted).
- Undo in the banner puts the pipeline's steps back and leaves it switched off, though it was on
  before the change; pipeline_status says "undone" (ai-apps-undone).
"""

import json
import os
import queue
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Failure, Keyring, Run, WebDriverError,  # noqa: E402
                               answer, expect_equal, invoke, wait_until)

OVERLAY = 'aside[aria-label="Requests from AI apps"]'


def command(driver, name, args=None):
    return answer(invoke(driver, name, args), name)


class AiApp:
    """An MCP client on the bridge's standard input and output, one JSON-RPC line each way."""

    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.answers = {}
        self.lock = threading.Condition()
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            if "id" in message:
                with self.lock:
                    self.answers[message["id"]] = message
                    self.lock.notify_all()

    def send(self, method, params):
        with self.lock:
            rid = self.next_id
            self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": rid, "method": method, "params": params}) + "\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        return rid

    def wait(self, rid, timeout=60):
        with self.lock:
            if not self.lock.wait_for(lambda: rid in self.answers, timeout):
                raise Failure(f"no answer to request {rid}")
            return self.answers[rid]

    def call(self, tool, args):
        return self.send("tools/call", {"name": tool, "arguments": args})

    def result_text(self, rid):
        answer = self.wait(rid)
        if "result" not in answer:
            raise Failure(f"request {rid} failed: {answer}")
        return answer["result"]["content"][0]["text"], answer["result"]["isError"]

    def stop(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()


def draft(name):
    return {"name": name,
            "nodes": [{"id": "every", "typeId": "local.schedule.every", "config": {}},
                      {"id": "tell", "typeId": "local.notify.desktop", "config": {"title": "Stand up"}}],
            "edges": [{"fromNode": "every", "fromPort": "out", "toNode": "tell", "toPort": "in"}]}


def main():
    binary, shots = sys.argv[1], os.path.abspath(sys.argv[2])
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    app = None
    try:
        driver = program.start(["--automation"])
        wait_until("the page's first load", lambda: driver.execute(
            "return document.readyState === 'complete' && !!window.__TALVICK__"))
        try:
            wait_until("the listener", lambda: command(driver, "ai_apps_status").get("listening"), timeout=30)
        except Failure:
            status = command(driver, "ai_apps_status")
            raise Failure(f"the listener isn't listening: {status.get('error')!r}, enabled {status.get('enabled')}")

        def click(css, text=None, exact=False):
            element = driver.wait_for(f"{css} {text or ''}".strip(), css, text, exact)
            try:
                driver.click(element)
            except WebDriverError as e:
                raise Failure(f"clicking {css} {text or ''}: {e}") from None

        app = AiApp(binary)
        init = app.wait(app.send("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                                "clientInfo": {"name": "Window Agent", "version": "1"}}))
        expect_equal("the server's name", init["result"]["serverInfo"]["name"], "Talvick")
        state = {}

        def pairing():
            rid = app.call("list_flows", {})
            driver.wait_for("the pairing question", f"{OVERLAY} .ai-request-card", "Window Agent")
            driver.screenshot(os.path.join(shots, "ai-apps-question.png"))
            click(f"{OVERLAY} .ai-request-card button", "Allow")
            text, error = app.result_text(rid)
            if error:
                raise Failure(f"list_flows after pairing: {text}")
            grants = command(driver, "ai_apps_status")["grants"]
            expect_equal("the paired app", [g["client"] for g in grants], ["Window Agent"])

        run.check("the pairing question appears and Allow pairs the app", pairing)

        def proposal():
            text, error = app.result_text(app.call("propose_pipeline", {"pipeline": draft("Stretch break")}))
            answer = json.loads(text)
            expect_equal("the proposal's status", answer.get("status"), "waiting_for_user")
            state["proposal"] = answer["id"]
            driver.wait_for("the suggestion's card", f"{OVERLAY} .ai-suggestion-card", "Stretch break")
            driver.screenshot(os.path.join(shots, "ai-apps-card.png"))
            click(f"{OVERLAY} .ai-suggestion-card button", "Open in Pipelines", exact=True)
            click(".draft-sheet button", "Add pipeline", exact=True)
            wait_until("the added pipeline", lambda: any(
                w["name"] == "Stretch break" for w in command(driver, "pipelines_list")), timeout=30)
            listed = [w for w in command(driver, "pipelines_list") if w["name"] == "Stretch break"][0]
            expect_equal("the added pipeline is off", listed["enabled"], False)
            state["workflow"] = listed["id"]
            status, _ = app.result_text(app.call("pipeline_status", {"id": state["proposal"]}))
            expect_equal("pipeline_status", json.loads(status)["status"], "added")

        run.check("the proposed pipeline opens from its card as a draft and is added", proposal)

        def titles_of(workflow_id):
            for w in command(driver, "pipelines_list"):
                if w["id"] == workflow_id:
                    return w, [n["config"].get("title") for n in w["nodes"] if n["typeId"] == "local.notify.desktop"]
            return None, None

        def header_switch():
            return driver.execute("return document.querySelector('.pipeline-header .switch-text').textContent")

        def switch_on():
            click(".pipeline-header label.switch")
            click(".review-sheet button", "Switch on", exact=True)
            wait_until("the pipeline switched on", lambda: titles_of(state["workflow"])[0]["enabled"], timeout=30)
            wait_until("the header's switch on", lambda: header_switch() == "On")
            state["title"] = titles_of(state["workflow"])[1]

        run.check("the added pipeline is switched on with its switch", switch_on)

        def change():
            rid = app.call("get_pipeline", {"name": "Stretch break"})
            driver.wait_for("the read question", f"{OVERLAY} .ai-request-card", "Stretch break")
            click(f"{OVERLAY} .ai-request-card button", "Allow")
            text, error = app.result_text(rid)
            if error:
                raise Failure(f"get_pipeline: {text}")
            shared = json.loads(text)
            for node in shared["nodes"]:
                if node["typeId"] == "local.notify.desktop":
                    node["config"]["title"] = "Walk around"
            text, error = app.result_text(app.call("propose_change", {"pipeline": shared["pipeline"], "change": shared}))
            if error:
                raise Failure(f"propose_change: {text}")
            state["change"] = json.loads(text)["id"]
            driver.wait_for("the change's card", f"{OVERLAY} .ai-suggestion-card", "Stretch break")
            click(f"{OVERLAY} .ai-suggestion-card button", "Open in Pipelines", exact=True)
            driver.wait_for("the change view", '.ai-change-view', "Walk around")
            driver.screenshot(os.path.join(shots, "ai-apps-change-view.png"))
            click('.ai-change-view button', "Accept", exact=True)

            def saved():
                w, titles = titles_of(state["workflow"])
                return w if titles == ["Walk around"] else None

            w = wait_until("the accepted change saved", saved, timeout=30)
            expect_equal("the changed pipeline is off", w["enabled"], False)
            driver.wait_for("the banner of the saved change", ".ai-changed-banner", "switched off")
            wait_until("the header's switch off", lambda: header_switch() == "Off")
            driver.screenshot(os.path.join(shots, "ai-apps-accepted.png"))
            status, _ = app.result_text(app.call("pipeline_status", {"id": state["change"]}))
            expect_equal("pipeline_status", json.loads(status)["status"], "accepted")

        run.check("the change view shows the change and Accept saves it switched off", change)

        def undo():
            click(".ai-changed-banner button", "Undo", exact=True)

            def restored():
                w, titles = titles_of(state["workflow"])
                return w if titles == state["title"] else None

            w = wait_until("the pipeline put back", restored, timeout=30)
            expect_equal("the pipeline after the undo is off", w["enabled"], False)
            wait_until("the banner gone", lambda: not driver.exists(".ai-changed-banner"))
            expect_equal("the header's switch", header_switch(), "Off")
            driver.screenshot(os.path.join(shots, "ai-apps-undone.png"))
            status, _ = app.result_text(app.call("pipeline_status", {"id": state["change"]}))
            expect_equal("pipeline_status", json.loads(status)["status"], "undone")

        run.check("Undo puts the pipeline back and leaves it switched off", undo)

    except Failure as e:
        run.setup_failed(e)
    finally:
        if app:
            app.stop()
        program.stop()
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
