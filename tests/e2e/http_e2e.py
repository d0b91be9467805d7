#!/usr/bin/python3
"""End-to-end run of an HTTP request step that asks first, in the real window of talvick-e2e.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 http_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

python3-httpbin answers on 127.0.0.1. In one run of the program:
  - "+ New" and the step picker's next-step path make "Schedule -> HTTP request"; the request's
    settings form is filled by clicks and typing: POST, httpbin's /anything address, a JSON body;
  - "Run now" runs it, and the run waits: the Approvals pane holds the request's card
    (saved as http-approval.png);
  - the card's body is edited and "Approve with edits" sends it: httpbin echoes exactly the edited
    body, which the run's HTTP step holds as its output.
"""

import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Editor, Failure, Keyring, Run, WebDriverError,  # noqa: E402
                               X11, answer, expect_equal, free_port, invoke, wait_for_port,
                               wait_until)

# The input or text area of the card field labelled arguments[0].
CARD_FIELD = """
for (const label of document.querySelectorAll('.approvals-pane .approval-card label.field')) {
  const head = label.firstChild;
  if (head && head.nodeType === Node.TEXT_NODE && head.textContent.trim() === arguments[0])
    return label.querySelector('input, textarea');
}
return null;
"""

BODY = '{"title": "{{firedAt}} draft", "count": 1}'
EDITED = '{"title": "Edited in Approvals", "count": 2}'


class Httpbin:
    def __init__(self):
        self.port = free_port()
        self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "httpbin.core", "--host", "127.0.0.1",
                                      "--port", str(self.port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        wait_for_port("httpbin", "127.0.0.1", self.port, self.proc)
        self.base = f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def main():
    probe = subprocess.run(["/usr/bin/python3", "-c", "import httpbin"], capture_output=True)
    if probe.returncode != 0:
        print("SKIPPED: python3-httpbin is not installed")
        return 77
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    peer = None
    # An unlocked keychain, as a signed-in user has: the run history keeps each step's data.
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        peer = Httpbin()
        driver = program.start(["--automation"])
        editor = Editor(driver, X11(), program.pid)
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}
        click = editor.click

        def type_into(css, text):
            field = driver.wait_for(css, css)
            driver.replace_text(field, text)

        def http_step():
            w = editor.listed(state["id"])
            return next((n for n in w["nodes"] if n["typeId"] == "web.http.request"), None) if w else None

        def build():
            before = {w["id"] for w in editor.pipelines()}
            click('.pipelines-list button[title="New pipeline"]')
            driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
            state["id"] = wait_until("the new pipeline", lambda: [
                w["id"] for w in editor.pipelines() if w["id"] not in before])[0]
            editor.pick("Schedule", "local.schedule.every")
            editor.done_picking()
            editor.next_step("Schedule", "HTTP request", "web.http.request")
            driver.wait_for("the request's settings", "#pl-field-method")
            click("#pl-field-method")
            click('#pl-field-method option[value="1"]', what="POST")
            type_into("#pl-field-url", peer.base + "/anything/orders")
            click("#pl-field-bodyKind")
            click('#pl-field-bodyKind option[value="1"]', what="JSON")
            type_into("#pl-field-body", BODY)

            def saved():
                node = http_step()
                config = node["config"] if node else {}
                return node if (config.get("method"), config.get("bodyKind"), config.get("body")) == (
                    "POST", "json", BODY) and config.get("url") == peer.base + "/anything/orders" else None

            wait_until("the request's settings in the back end", saved)
            expect_equal("edges", len(editor.listed(state["id"])["edges"]), 1)

        run.check("Schedule -> HTTP request (POST, JSON body) is built and filled in by clicks", build)

        def waits_in_approvals():
            editor.run_now()

            # The step waits at its approval while the run goes on running.
            def started():
                runs = answer(invoke(driver, "pipelines_runs", {"workflowId": state["id"]}), "runs")
                if runs and runs[0]["status"] not in ("running", "waiting"):
                    record = answer(invoke(driver, "pipelines_run", {"id": runs[0]["id"]}), "run")
                    raise Failure(f"the run ended {runs[0]['status']}: "
                                  f"{[(s['typeId'], s['status'], s.get('error')) for s in record['steps']]}")
                return runs

            state["run"] = wait_until("the run", started)[0]["id"]
            wait_until("the waiting count in the list", lambda: driver.execute(
                "return [...document.querySelectorAll('.approvals-row .approvals-button .count')]"
                ".map((e) => e.textContent.trim())") == ["1"])
            click(".approvals-row .approvals-button")
            card = driver.wait_for("the card in the Approvals pane", ".approvals-pane .approval-card")
            text = driver.execute("return arguments[0].textContent", card)
            if f"Send POST to 127.0.0.1?" not in text:
                raise Failure(f"the card's title: {text!r}")
            body = wait_until("the card's body field", lambda: driver.execute(CARD_FIELD, "body"))
            shown = driver.execute("return arguments[0].value", body)
            if '"title":"' not in shown or " draft" not in shown:
                raise Failure(f"the card's body: {shown!r}")
            driver.screenshot(os.path.join(shots, "http-approval.png"))

        run.check("Run now's request waits in the Approvals pane", waits_in_approvals)

        def edited_and_sent():
            body = driver.execute(CARD_FIELD, "body")
            driver.replace_text(body, EDITED)
            click(".approvals-pane .approval-card .card-actions button", "Approve with edits", exact=True)

            def over():
                record = answer(invoke(driver, "pipelines_run", {"id": state["run"]}), "run")
                return record if record["status"] not in ("running", "waiting") else None

            record = wait_until("the run to go on", over)
            steps = [(s["typeId"], s["status"], s.get("error")) for s in record["steps"]]
            expect_equal("run after approval", (record["status"], steps), ("succeeded", [
                ("local.schedule.every", "succeeded", None), ("web.http.request", "succeeded", None)]))
            output = record["steps"][1].get("output")
            if isinstance(output, str):
                output = json.loads(output)
            echo = output["body"]
            expect_equal("what httpbin received", (echo["method"], echo["url"], echo["json"], echo["data"]),
                         ("POST", peer.base + "/anything/orders", json.loads(EDITED),
                          json.dumps(json.loads(EDITED), separators=(",", ":"), sort_keys=True)))
            wait_until("the Approvals pane to empty", lambda: not driver.exists(".approvals-pane .approval-card"))

        run.check("the body edited on the card is what httpbin receives", edited_and_sent)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if peer:
            peer.stop()
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
