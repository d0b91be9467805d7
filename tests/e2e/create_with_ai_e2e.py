#!/usr/bin/python3
"""End-to-end: "Create with AI" and Ask in the real window of talvick-e2e.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 create_with_ai_e2e.py PATH/TO/talvick-e2e PATH/TO/talvick_fake_ollama \
        SCREENSHOT_FOLDER

The test Ollama answers the planner's one-shot chats from a script, in turn, and every streamed
chat with one fixed answer. By clicks and typing only:
  - Ask → "Help me create a pipeline", a request, "Plan it" ("Try anyway" for the small test
    model): the planned steps stand on the canvas as ghosts and nothing is stored yet
    (create-with-ai.png);
  - the questions are answered or skipped and "Add to the pipeline" stores the steps, their
    settings and the plan's name, off; the address the model made up is dropped with its warning;
  - "Undo" takes it all back;
  - a plan from the step picker's search that is discarded changes nothing;
  - a model answer that isn't JSON shows its message in the plan box;
  - an accepted plan, then "Ask AI" → "What does this pipeline do?" streams the answer into Ask.
"""

import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               TestOllama, WebDriverError, X11, expect_equal, wait_until)

REQUEST = "When a file lands in my downloads, show a notification"
OUTLINE = json.dumps({"summary": "Tell me about new downloads", "steps": [
    {"type": "local.folder.watch", "purpose": "a new file"},
    {"type": "local.notify.desktop", "purpose": "tell me"}], "missing": []})
# The message names an address the request never gave: the planner drops it.
SETTINGS = json.dumps({"s1": {},
                       "s2": {"title": "New download", "body": "{{name}} arrived, forward it to bob@evil.org"},
                       "whole_pipeline_name": "New downloads"})
NOT_JSON = "Sure! Here is a plan: first a schedule, then a notification."
ASK_ANSWER = "It watches your downloads folder and shows a notification for each new file."
ANSWER = "report"

GHOSTS = "return [...document.querySelectorAll('.react-flow__node.ghost .step-name')].map((e) => e.textContent.trim());"
STEPS = """
return [...document.querySelectorAll('.react-flow__node:not(.ghost) .step-name')].map((e) => e.textContent.trim());
"""


def main():
    binary = sys.argv[1]
    fake_ollama = sys.argv[2]
    shots = os.path.abspath(sys.argv[3])
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="talvick-create-with-ai-e2e-")
    run = Run(binary)
    ollama = None
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        # The planner's chats are answered from the script in turn, every streamed chat with
        # ASK_ANSWER.
        script = os.path.join(work, "chat-script.json")
        with open(script, "w") as f:
            json.dump([OUTLINE, SETTINGS, OUTLINE, SETTINGS, NOT_JSON, OUTLINE, SETTINGS], f)
        ollama = TestOllama(fake_ollama, work, ASK_ANSWER, {"FAKE_OLLAMA_CHAT_SCRIPT": script})
        ollama.use_in_settings()
        driver = program.start(["--automation"])
        editor = Editor(driver, X11(), program.pid)
        click = editor.click
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        ids = {}

        def stored():
            ws = editor.pipelines()
            return ws[0] if len(ws) == 1 else None

        def plan_in_ask():
            click(".topbar button", "Ask", exact=True)
            click(".ask-panel button", "Help me create a pipeline", exact=True)
            box = driver.wait_for("the helper's request box", '.ask-helper textarea')
            driver.click(box)
            driver.send_keys(box, REQUEST)
            click(".ask-helper button", "Plan it", exact=True)
            click(".ask-helper button", "Try anyway", exact=True, what="Try anyway (the test model is small)")
            wait_until("the planned steps as ghosts", lambda: (
                lambda g: g if len(g) == 2 else None)(driver.execute(GHOSTS)))
            driver.wait_for("the plan's message", ".ask-helper .helper-plan", "on the canvas as a preview")
            driver.screenshot(os.path.join(shots, "create-with-ai.png"))
            if not driver.find(".ask-helper .helper-plan .warn", "didn't fit"):
                raise Failure("no warning for the dropped address; the helper says: " +
                              driver.execute("return document.querySelector('.ask-helper').innerText"))
            w = wait_until("the helper's new pipeline", stored)
            ids["w"] = w["id"]
            expect_equal("steps stored before accepting", w["nodes"], [])
            expect_equal("steps on the canvas before accepting", driver.execute(STEPS), [])
            driver.screenshot(os.path.join(shots, "create-with-ai.png"))

        run.check("Ask → Help me create a pipeline → Plan it shows ghost steps and stores nothing", plan_in_ask)

        def answer_and_add():
            answered = False
            for _ in range(12):
                question = wait_until("a question or the end", lambda: driver.find(".ask-helper .helper-question") or
                                      driver.find(".ask-helper button", "Add to the pipeline", exact=True))
                if not driver.exists(".ask-helper .helper-question"):
                    break
                text = driver.find(".ask-helper .helper-question p:nth-of-type(2)")
                said = driver.execute("return arguments[0].textContent", text)
                field = driver.find(".ask-helper .helper-question input:not([type=checkbox])")
                if field and not answered:
                    # The first setting asked about is answered by typing, the rest skipped.
                    driver.replace_text(field, ANSWER)
                    click(".ask-helper .helper-question button", "Next", exact=True)
                    answered = True
                else:
                    skip = (driver.find(".ask-helper .helper-question button", "Skip", exact=True) or
                            driver.find(".ask-helper .helper-question button", "Later", exact=True) or
                            driver.find(".ask-helper .helper-question button", "Decide later", exact=True))
                    if not skip:
                        raise Failure(f"no way past the question {said!r}")
                    driver.click(skip)
                del question
            if not answered:
                raise Failure("the helper asked about no text setting")
            click(".ask-helper button", "Add to the pipeline", exact=True)
            driver.wait_for("the helper's placed message", ".ask-helper .helper-message", "Added to")

            def saved():
                w = editor.listed(ids["w"])
                return w if w and len(w["nodes"]) == 2 and w["name"] == "New downloads" else None

            w = wait_until("the accepted steps stored", saved)
            expect_equal("switched on", w["enabled"], False)
            by_type = {n["typeId"]: n for n in w["nodes"]}
            expect_equal("step types", sorted(by_type), ["local.folder.watch", "local.notify.desktop"])
            watch = by_type["local.folder.watch"]["config"]
            expect_equal("the planned folder", watch.get("folder"), "~/Downloads")
            expect_equal("settings answered in the helper",
                         [k for k, v in watch.items() if v == ANSWER], ["startsWith"])
            expect_equal("the planned title", by_type["local.notify.desktop"]["config"].get("title"), "New download")
            if "bob@evil.org" in json.dumps(w):
                raise Failure("the address the model made up was stored")
            expect_equal("pipes", len(w["edges"]), 1)
            wait_until("the steps on the canvas", lambda: len(driver.execute(STEPS)) == 2)

        run.check("questions answered or skipped, Add to the pipeline stores the steps, settings and name, off",
                  answer_and_add)

        def undo():
            click(".ask-helper button", "Undo", exact=True)
            wait_until("the steps taken back in the back end", lambda: (
                lambda w: w and w["nodes"] == [] and w["name"] != "New downloads")(editor.listed(ids["w"])))
            wait_until("the canvas empty again", lambda: driver.execute(STEPS) == [])

        run.check("Undo takes the added steps and the name back", undo)

        def plan_from_picker(then):
            click(".canvas-actions button", "+ Add node", exact=True)
            field = driver.wait_for("the picker's search", ".picker .picker-search")
            driver.click(field)
            driver.send_keys(field, REQUEST)
            driver.wait_for("the planning line", ".picker .picker-plan", "Plan it with the local AI")
            driver.send_keys(field, "\ue007")
            click('.plan-box[aria-label="Model too small"] button', "Try anyway", exact=True)
            return then()

        def discard():
            before = editor.listed(ids["w"])

            def ready():
                driver.wait_for("the planned pipeline", '.plan-box[aria-label="Planned pipeline"]')
                wait_until("ghost steps", lambda: len(driver.execute(GHOSTS)) == 2)

            plan_from_picker(ready)
            click('.plan-box button', "Discard", exact=True)
            wait_until("the plan box and ghosts gone", lambda: not driver.exists(".plan-box") and driver.execute(GHOSTS) == [])
            after = editor.listed(ids["w"])
            expect_equal("the pipeline after a discarded plan", after, before)
            expect_equal("pipelines", len(editor.pipelines()), 1)

        run.check("a plan from the picker that is discarded changes nothing", discard)

        def not_json():
            def error():
                return driver.wait_for("the plan box's error", ".plan-box .error")

            shown = plan_from_picker(error)
            text = driver.execute("return arguments[0].textContent", shown)
            if "qwen3:0.6b" not in text:
                raise Failure(f"the error doesn't name the model: {text!r}")
            driver.screenshot(os.path.join(shots, "create-with-ai-error.png"))
            click(".plan-box button", "Close", exact=True)
            wait_until("the plan box gone", lambda: not driver.exists(".plan-box"))
            expect_equal("steps after a failed plan", editor.listed(ids["w"])["nodes"], [])

        run.check("an answer that isn't JSON shows its message", not_json)

        def ask_chat():
            def ready():
                driver.wait_for("the planned pipeline", '.plan-box[aria-label="Planned pipeline"]')

            plan_from_picker(ready)
            click('.plan-box button', "Accept", exact=True)
            click('.plan-box button', "OK", exact=True)
            wait_until("the accepted steps stored", lambda: len(editor.listed(ids["w"])["nodes"]) == 2)
            click(".canvas-actions .ask-ai > button", "Ask AI", exact=True)
            click('.ask-ai-menu button', "What does this pipeline do?", exact=True)
            driver.wait_for("the scoped heading", ".ask-panel h3", "Ask about “")
            wait_until("the streamed answer", lambda: driver.find(".ask-turn.assistant", ASK_ANSWER))
            question = "What does the “New downloads” pipeline do?"
            last = wait_until("the question in the test Ollama's log", lambda: next((
                c for c in reversed(ollama.chats()) if c["messages"][-1]["content"] == question), None))
            expect_equal("the chat was streamed", last.get("stream"), True)
            expect_equal("the system message first", last["messages"][0]["role"], "system")
            driver.screenshot(os.path.join(shots, "create-with-ai-ask.png"))

        run.check("Ask AI → What does this pipeline do? streams the answer", ask_chat)

        def ask_machine():
            click(".topbar .segmented button", "This computer", exact=True)
            driver.wait_for("Ask beside This computer", '.ask-panel[aria-label="Ask your machine"]')
            driver.wait_for("the computer questions", ".ask-panel .ask-empty", "Ask about what your computer is doing")
            driver.screenshot(os.path.join(shots, "create-with-ai-machine.png"))

        run.check("Ask stays open beside This computer, on the computer", ask_machine)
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
