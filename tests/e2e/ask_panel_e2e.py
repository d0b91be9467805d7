#!/usr/bin/python3
"""The Ask panel as a new user meets it, in the real window of the talvick-e2e build: no Ollama on
the PATH or at its address, and a Claude API key pasted in Ask's settings, with the cloud tests'
loopback HTTPS server playing Anthropic's Messages API.

    tests/run_gui.sh /usr/bin/python3 ask_panel_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

By clicks and typing only:
  - on a fresh start, "Describe what you want" opens Ask with its setup card and the top Ask
    button pressed; that button closes it again (ask-first-open.png);
  - with a Claude key saved, the planner asked for says there that it needs the local AI, and a
    question typed in Ask goes to the cloud model through the preview: Send streams the answer
    (ask-cloud-answer.png), and the server got the question and the key in its one header;
  - "Create a pipeline" in Ask says the same (ask-cloud-planner.png);
  - "Ask AI" → "What does this pipeline do?" on a starter pipeline goes the same way, with that
    pipeline's picture in the request (ask-cloud-pipeline.png);
  - once closed, Ask stays closed through sidebar clicks, "+ New" and view switches
    (ask-stays-closed.png).
"""

import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cloud_e2e import ANSWER, KEY, AnthropicPeer  # noqa: E402
from updates_e2e import make_certificates  # noqa: E402
from webdriver_support import (DrivenProgram, Editor, Failure, Keyring, Run, WebDriverError,  # noqa: E402
                               X11, expect_equal, free_port, wait_until)

CPU = "High CPU for 5 minutes → notify me"
ESCAPE = "\ue00c"


def path_without_ollama():
    """The PATH with every folder that holds an `ollama` program left out."""
    kept = [d for d in os.environ.get("PATH", "/usr/bin:/bin").split(os.pathsep)
            if d and not os.path.exists(os.path.join(d, "ollama"))]
    return os.pathsep.join(kept)


def main():
    binary, shots = sys.argv[1], os.path.abspath(sys.argv[2])
    if not shutil.which("openssl"):
        print("SKIPPED: openssl is not installed", flush=True)
        return 77
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="talvick-ask-panel-")
    os.environ["PATH"] = path_without_ollama()
    # Nothing answers at Ollama's address either.
    os.environ["OLLAMA_HOST"] = f"127.0.0.1:{free_port()}"
    ca, cert, key = make_certificates(work)
    peer = AnthropicPeer(cert, key)
    setup_file = os.path.join(work, "test-setup.json")
    with open(setup_file, "w") as f:
        json.dump({"extraCaFile": ca, "endpoints": {"anthropic_api": f"https://127.0.0.1:{peer.port}"}}, f)
    run = Run(binary)
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        driver = program.start(["--automation", "--test-setup", setup_file])
        wait_until("the page's first load", lambda: driver.execute(
            "return document.readyState === 'complete' && !!window.__TALVICK__"))
        editor = Editor(driver, X11(), program.pid)
        click = editor.click

        def shot(name):
            time.sleep(1)
            driver.screenshot(os.path.join(shots, f"{name}.png"))

        def panel_text():
            return " ".join((driver.execute(
                "return (document.querySelector('aside.ask-panel') || {}).textContent || ''") or "").split())

        def ask_pressed():
            return driver.execute(
                "const b = [...document.querySelectorAll('.topbar .topbar-button')].find((e) => e.textContent === 'Ask');"
                "return b ? b.getAttribute('aria-pressed') : null")

        def panel_open():
            return driver.exists("aside.ask-panel")

        def first_open():
            driver.wait_for("the first page", ".first-run")
            click(".first-run button", "Describe what you want", exact=True)
            try:
                wait_until("the setup card in Ask", lambda: "Install Ollama to ask questions" in panel_text(), timeout=40)
            except Failure:
                shot("ask-first-open-failed")
                raise Failure(f"Ask shows: {panel_text()!r}") from None
            expect_equal("the Ask button while Ask is open", ask_pressed(), "true")
            shot("ask-first-open")
            click(".topbar .topbar-button", "Ask", exact=True)
            wait_until("Ask closed by its button", lambda: not panel_open())
            expect_equal("the Ask button while Ask is closed", ask_pressed(), "false")

        run.check("Describe what you want opens Ask with its setup card, and Ask closes it", first_open)

        def cloud_question():
            click(".topbar .topbar-button", "Ask", exact=True)
            click('button[title="AI settings"]')
            click(".cloud-card label", "Claude")
            field = driver.wait_for("the Claude key field", 'input[aria-label="Claude API key"]')
            driver.send_keys(field, KEY)
            click(".cloud-key button", "Save", exact=True)
            wait_until("the saved key", lambda: "key saved" in panel_text())
            click('button[title="AI settings"]')
            # "Describe what you want" asked for the planner, which needs the local AI: Ask says
            # so, and leads to the questions.
            driver.wait_for("the planner's note", "aside.ask-panel .planner-needs-local", "needs the local AI")
            click("aside.ask-panel .planner-needs-local button", "Ask a question instead", exact=True)
            question = driver.wait_for("the question box", 'aside.ask-panel textarea[aria-label="Your question"]', timeout=30)
            driver.send_keys(question, "What do my pipelines do?")
            click(".ask-input button.primary", "Ask", exact=True)
            driver.wait_for("the preview", ".cloud-preview", "Send to ")
            if KEY in driver.execute("return document.documentElement.outerHTML"):
                raise Failure("the key reached the page")
            click(".cloud-preview button.primary", "Send", exact=True)
            wait_until("the cloud answer", lambda: ANSWER[1] in panel_text(), timeout=60)
            driver.wait_for("its usage line", ".cloud-usage", "1,500 tokens sent · 42 received", timeout=30)
            shot("ask-cloud-answer")
            expect_equal("requests the server got", len(peer.seen), 1)
            if "What do my pipelines do?" not in peer.seen[0]["body"]:
                raise Failure("the question wasn't sent")
            keys = [(n.lower(), v) for n, v in peer.seen[0]["headers"] if n.lower() in ("x-api-key", "authorization")]
            expect_equal("the key headers", keys, [("x-api-key", KEY)])

        run.check("with a Claude key and no Ollama, a question in Ask goes to Claude after the preview", cloud_question)

        def planner():
            click("aside.ask-panel .ask-buttons button", "Create a pipeline", exact=True)
            driver.wait_for("the planner's note", "aside.ask-panel .planner-needs-local", "needs the local AI")
            shot("ask-cloud-planner")
            click("aside.ask-panel .planner-needs-local button", "Ask a question instead", exact=True)
            driver.wait_for("the questions again", 'aside.ask-panel textarea[aria-label="Your question"]')
            click("aside.ask-panel button.close")
            wait_until("Ask closed", lambda: not panel_open())

        run.check("Create with AI says in Ask that it needs the local AI", planner)

        def pipeline_question():
            click(".first-run .starter", CPU, what="the High CPU starter")
            driver.wait_for("the template's set-up sheet", ".draft-sheet")
            click(".draft-sheet button", "Add pipeline", exact=True)
            wait_until("the sheet to close", lambda: not driver.exists(".draft-sheet"))
            wait_until("the starter stored", lambda: [w for w in editor.pipelines() if w["name"] == CPU])
            click(".canvas-actions .ask-ai > button", "Ask AI", exact=True)
            click(".ask-ai-menu button", "What does this pipeline do?", exact=True)
            driver.wait_for("the scoped heading", ".ask-panel h3", "Ask about “")
            driver.wait_for("the preview", ".cloud-preview", "Send to ", timeout=30)
            click(".cloud-preview button.primary", "Send", exact=True)
            wait_until("the cloud answer about the pipeline", lambda: driver.find(".ask-turn.assistant", ANSWER[1]), timeout=60)
            shot("ask-cloud-pipeline")
            expect_equal("requests the server got", len(peer.seen), 2)
            body = json.loads(peer.seen[1]["body"])
            sent = json.dumps(body, ensure_ascii=False)
            if f"What does the “{CPU}” pipeline do?" not in sent:
                raise Failure("the question wasn't sent")
            system = json.dumps(body.get("system"), ensure_ascii=False)
            if "ONE automation pipeline" not in system or CPU not in system or "Desktop notification" not in system:
                raise Failure(f"the pipeline's picture wasn't sent: {system[:600]}")

        run.check("Ask AI → What does this pipeline do? goes to Claude after the preview", pipeline_question)

        def stays_closed():
            click("aside.ask-panel button.close")
            wait_until("Ask closed", lambda: not panel_open())

            def still_closed(after):
                time.sleep(1)
                if panel_open():
                    shot("ask-stays-closed-failed")
                    raise Failure(f"Ask opened again after {after}")

            click(".pipelines-list .list-head button", "+ New", exact=True)
            picker = driver.wait_for("the step picker", ".picker .picker-search")
            still_closed("+ New")
            driver.send_keys(picker, ESCAPE)
            wait_until("the picker closed", lambda: not driver.exists(".picker"))
            click(".pipelines-list .item-button", CPU)
            still_closed("a click on the starter in the sidebar")
            other = wait_until("the new pipeline stored", lambda: next(
                (w["name"] for w in editor.pipelines() if w["name"] != CPU), None))
            click(".pipelines-list .item-button", other)
            still_closed("a click on the new pipeline in the sidebar")
            click('[role="tablist"][aria-label="View"] [role="tab"]', "This computer", exact=True)
            still_closed("switching to This computer")
            click('[role="tablist"][aria-label="View"] [role="tab"]', "Pipelines", exact=True)
            driver.wait_for("the pipelines view", ".pipelines-list")
            still_closed("switching back to Pipelines")
            click(".pipelines-list .item-button", CPU)
            still_closed("another click in the sidebar")
            shot("ask-stays-closed")

        run.check("a closed Ask stays closed through sidebar clicks, + New and view switches", stays_closed)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        peer.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
