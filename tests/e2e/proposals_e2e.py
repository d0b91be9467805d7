#!/usr/bin/python3
"""End-to-end: a proposed pipeline opened as a draft, and a proposed change, in the real window
of talvick-e2e.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 proposals_e2e.py PATH/TO/talvick-e2e PATH/TO/talvick_fake_ollama \
        SCREENSHOT_FOLDER

By clicks and typing:
  - a new pipeline, "+ Add node", a request planned by the test Ollama, "Open as a draft": the
    draft's set-up sheet asks for the settings still to type (proposal-draft.png); one is typed,
    "Add pipeline" stores the new pipeline off, and its switch turns it on through the review;
  - an AI app (the bridge standing in for it) proposes one more step: "Review changes" opens the
    change view beside the pipeline (proposal-change.png), "Accept" saves it off and the canvas
    shows the new step, "Undo" puts the pipeline back.
"""

import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               TestOllama, WebDriverError, X11, answer, expect_equal, invoke,
                               wait_until)

REQUEST = "When a file lands in my downloads, show a notification"
OUTLINE = json.dumps({"summary": "Tell me about new downloads", "steps": [
    {"type": "local.folder.watch", "purpose": "a new file"},
    {"type": "local.notify.desktop", "purpose": "tell me"}], "missing": []})
SETTINGS = json.dumps({"s1": {}, "s2": {"title": "New download", "body": "{{name}} arrived"},
                       "whole_pipeline_name": "New downloads"})
TYPED = "report"

STEPS = """
return [...document.querySelectorAll('.react-flow__node:not(.ghost) .step-name')].map((e) => e.textContent.trim());
"""


def main():
    binary = sys.argv[1]
    fake_ollama = sys.argv[2]
    shots = os.path.abspath(sys.argv[3])
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="talvick-proposals-e2e-")
    run = Run(binary)
    ollama = None
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        script = os.path.join(work, "chat-script.json")
        with open(script, "w") as f:
            json.dump([OUTLINE, SETTINGS], f)
        ollama = TestOllama(fake_ollama, work, "fine", {"FAKE_OLLAMA_CHAT_SCRIPT": script})
        ollama.use_in_settings()
        driver = program.start(["--automation"])
        editor = Editor(driver, X11(), program.pid)
        click = editor.click
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        ids = {}

        def draft():
            click('.pipelines-list button[title="New pipeline"]', what="New pipeline")
            empty = wait_until("the new pipeline", lambda: (lambda ws: ws[0] if len(ws) == 1 else None)(
                editor.pipelines()))
            click(".canvas-actions button", "+ Add node", exact=True)
            field = driver.wait_for("the picker's search", ".picker .picker-search")
            driver.click(field)
            driver.send_keys(field, REQUEST)
            driver.wait_for("the planning line", ".picker .picker-plan", "Plan it with the local AI")
            driver.send_keys(field, "\ue007")
            click('.plan-box[aria-label="Model too small"] button', "Try anyway", exact=True)
            driver.wait_for("the planned pipeline", '.plan-box[aria-label="Planned pipeline"]')
            click(".plan-box button", "Open as a draft", exact=True)
            driver.wait_for("the draft's set-up sheet", ".draft-sheet")
            first = wait_until("a setting still to type", lambda: driver.find(
                '.draft-sheet .slot-field input[type="text"]'))
            driver.screenshot(os.path.join(shots, "proposal-draft.png"))
            label = driver.execute("return arguments[0].closest('.slot-field').querySelector('label').textContent",
                                   first)
            driver.replace_text(first, TYPED)
            click(".draft-sheet button", "Add pipeline", exact=True)
            wait_until("the set-up sheet to close", lambda: not driver.exists(".draft-sheet"))
            added = wait_until("the draft stored", lambda: [
                w for w in editor.pipelines() if w["id"] != empty["id"]] or None)
            expect_equal("pipelines added", len(added), 1)
            w = added[0]
            ids["w"] = w["id"]
            expect_equal("switched on", w["enabled"], False)
            expect_equal("steps", sorted(n["typeId"] for n in w["nodes"]),
                         ["local.folder.watch", "local.notify.desktop"])
            if TYPED not in json.dumps([n["config"] for n in w["nodes"]]):
                raise Failure(f"the value typed for {label!r} wasn't stored: {json.dumps(w['nodes'])}")
            wait_until("the new pipeline open with its steps", lambda: len(driver.execute(STEPS)) == 2)
            # The planned folder isn't there yet: the header offers to make it.
            click(".pipeline-body button, .pipeline-header ~ * button, button", "Create ~/Downloads", exact=True)
            wait_until("the folder made", lambda: not driver.find("button", "Create ~/Downloads", exact=True))
            editor.switch_on(ids["w"], os.path.join(shots, "proposal-review.png"))

        run.check("a planned pipeline opens as a draft with its questions, is added and switched on", draft)

        def change():
            # The AI app reads the pipeline and sends it back with one more step.
            shared = answer(invoke(driver, "pipelines_change_share", {"workflowId": ids["w"]}), "share")
            doc = json.loads(shared["text"])
            last = doc["nodes"][-1]["id"]
            doc["nodes"].append({"id": "more", "typeId": "local.notify.desktop",
                                 "config": {"title": "Also this", "body": "Remember it"}})
            doc["edges"].append({"fromNode": last, "fromPort": "out", "toNode": "more", "toPort": "in"})
            answer(invoke(driver, "pipelines_change_propose",
                          {"handle": shared["handle"], "document": doc, "fromApp": "Claude"}), "propose")
            click(".changes-strip button", "Review changes", exact=True)
            driver.wait_for("the change view", ".change-view", "Claude suggests changes")
            driver.wait_for("the added step's row", ".change-view .change-row.added")
            driver.screenshot(os.path.join(shots, "proposal-change.png"))
            click(".change-view button", "Accept", exact=True)
            driver.wait_for("the saved banner", ".changed-banner", "Changes from Claude saved")
            w = wait_until("the change stored", lambda: (lambda w: w if len(w["nodes"]) == 3 else None)(
                editor.listed(ids["w"])))
            expect_equal("switched on after accepting", w["enabled"], False)
            wait_until("the new step on the canvas", lambda: len(driver.execute(STEPS)) == 3)
            driver.screenshot(os.path.join(shots, "proposal-accepted.png"))
            click(".changed-banner button", "Undo", exact=True)
            wait_until("the pipeline put back", lambda: len(editor.listed(ids["w"])["nodes"]) == 2)
            wait_until("the canvas put back", lambda: len(driver.execute(STEPS)) == 2)

        run.check("a proposed change opens beside the pipeline, is accepted, and undo puts it back", change)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if ollama:
            ollama.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
