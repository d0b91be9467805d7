#!/usr/bin/python3
"""End-to-end: the Work Queue popover in the real window of talvick-e2e.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 work_queue_e2e.py PATH/TO/talvick-e2e PATH/TO/talvick_fake_ollama \
        SCREENSHOT_FOLDER

The test Ollama answers every chat slowly, so the first request holds the local AI while the
next ones wait. In one run of the program:
  - three pipelines, "Alpha", "Beta" and "Gamma", each "Schedule -> Summarize (local AI)", are
    built and named by clicks and typing, and each is started with "Run now", Alpha first;
  - the top bar's Work Queue opens the popover: Alpha's run is the one worked on, Beta's and
    Gamma's wait, in that order (work-queue.png);
  - "Move Gamma up" puts Gamma's run before Beta's, in the popover and in the order the back end
    keeps (work-queue-moved.png).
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

NAMES = ("Alpha", "Beta", "Gamma")
RUN_TITLES = """
return [...document.querySelectorAll('.wq-panel .wq-run .wq-run-title')].map((e) => e.textContent.trim());
"""


def main():
    binary = sys.argv[1]
    fake_ollama = sys.argv[2]
    shots = os.path.abspath(sys.argv[3])
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="talvick-work-queue-e2e-")
    run = Run(binary)
    ollama = None
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        # Every chat is answered two and a half minutes late, so that the first request holds
        # the local AI while the test looks at the queue.
        ollama = TestOllama(fake_ollama, work, json.dumps({"summary": "A schedule went off."}),
                            {"FAKE_OLLAMA_ANSWER_DELAY_MS": "150000"})
        ollama.use_in_settings()
        driver = program.start(["--automation"])
        editor = Editor(driver, X11(), program.pid)
        click = editor.click
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        ids = {}

        def queue():
            return answer(invoke(driver, "ai_queue"), "ai_queue")["runs"]

        def build_and_run(name):
            before = {w["id"] for w in editor.pipelines()}
            click('.pipelines-list button[title="New pipeline"]')
            driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
            ids[name] = wait_until("the new pipeline", lambda: [
                w["id"] for w in editor.pipelines() if w["id"] not in before])[0]
            editor.pick("Schedule", "local.schedule.every")
            editor.done_picking()
            editor.next_step("Schedule", "Summarize", "ai.summarize")
            field = driver.wait_for("the pipeline's name", ".pipeline-header .pipeline-name")
            driver.replace_text(field, name)

            def saved():
                w = editor.listed(ids[name])
                return w if w and w["name"] == name and len(w["edges"]) == 1 else None

            wait_until(f"{name} with its two steps in the back end", saved)
            editor.run_now()
            try:
                wait_until(f"{name}'s run in the Work Queue",
                           lambda: any(r["pipeline"] == name for r in queue()))
            except Failure as e:
                runs = answer(invoke(driver, "pipelines_runs", {"workflowId": ids[name]}), "runs")
                steps = [answer(invoke(driver, "pipelines_run", {"id": r["id"]}), "run") for r in runs]
                raise Failure(f"{e}; its runs: {json.dumps(steps)[:2000]}") from None

        def build_all():
            for name in NAMES:
                build_and_run(name)

        run.check("Alpha, Beta and Gamma (Schedule -> Summarize) are built, named and run by clicks",
                  build_all)

        def popover_lists_the_runs():
            click(".wq-button", what="the top bar's Work Queue")
            driver.wait_for("the Work Queue popover", '.wq-panel[aria-label="Work Queue"]')
            wanted = ["Working on Alpha", "Beta Waiting", "Gamma Waiting"]
            shown = wait_until("the three runs in the popover", lambda: (
                lambda t: t if t == wanted else None)(driver.execute(RUN_TITLES)))
            expect_equal("runs in the popover", shown, wanted)
            expect_equal("the Work Queue's order",
                         [(r["pipeline"], r["working"]) for r in queue()],
                         [("Alpha", True), ("Beta", False), ("Gamma", False)])
            driver.screenshot(os.path.join(shots, "work-queue.png"))

        run.check("the Work Queue popover lists Alpha worked on, then Beta and Gamma waiting",
                  popover_lists_the_runs)

        def moving_changes_the_order():
            click('.wq-panel button[aria-label="Move Gamma up"]', what="Move Gamma up")
            wanted = ["Working on Alpha", "Gamma Waiting", "Beta Waiting"]
            wait_until("Gamma before Beta in the popover", lambda: driver.execute(RUN_TITLES) == wanted)
            wait_until("Gamma before Beta in the Work Queue", lambda: [
                r["pipeline"] for r in queue()] == ["Alpha", "Gamma", "Beta"])
            driver.screenshot(os.path.join(shots, "work-queue-moved.png"))

        run.check("Move Gamma up puts Gamma's run before Beta's", moving_changes_the_order)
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
