#!/usr/bin/python3
"""End-to-end: a custom code step in the real window of talvick-e2e, run in the real
talvick-sandbox, and "Write it with the local AI" against the test Ollama.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 custom_code_e2e.py PATH/TO/talvick-e2e PATH/TO/talvick_fake_ollama \
        SCREENSHOT_FOLDER

By clicks and typing only:
  - a new pipeline gets a Schedule trigger and, from its output port, a "Custom step (sandboxed)";
    its fields and its code are typed into the settings form (custom-step.png);
  - "Run now" runs it; the run history shows both steps ran (without naming the one way out of
    either), and the custom step's output holds the text fields of its input in capitals
    (custom-run.png);
  - "What it does" is typed, and "Write it with the local AI" writes the test model's module into
    the code, which the next run runs (custom-written.png).
"""

import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Editor, Failure, Keyring, Run,  # noqa: E402
                               TestOllama, X11, expect_equal, wait_until)

SCRIPT = ("export function run(input) {\n"
          "  const upper = {};\n"
          "  for (const [k, v] of Object.entries(input)) if (typeof v === 'string') upper[k] = v.toUpperCase();\n"
          "  log('fields', Object.keys(upper).length);\n"
          "  return { upper };\n"
          "}\n")
WRITTEN = "export function run(input) {\n  // Counts the fields it got.\n  return { upper: { count: String(Object.keys(input).length) } };\n}"
MODEL_ANSWER = "Here it is:\n```js\n" + WRITTEN + "\n```"

STEP_ROWS = """
const text = (e) => e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;
return [...document.querySelectorAll(arguments[0])].map((row) => ({
  status: text(row.querySelector('.status')), name: text(row.querySelector('.name')),
  error: text(row.querySelector('.error-line'))}));
"""
TEXTS = """
return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.replace(/\\s+/g, ' ').trim());
"""


def main():
    binary, fake_ollama, shots = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    os.makedirs(shots, exist_ok=True)
    sandbox = os.path.join(os.path.dirname(os.path.abspath(binary)), "talvick-sandbox")
    if not os.path.isfile(sandbox):
        print(f"SKIPPED: no talvick-sandbox beside {binary}", flush=True)
        return 77
    work = tempfile.mkdtemp(prefix="talvick-custom-code-e2e-")
    run = Run(binary)
    ollama = None
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        # Every chat of the test Ollama answers with the module in a fenced block.
        ollama = TestOllama(fake_ollama, work, MODEL_ANSWER)
        ollama.use_in_settings()
        driver = program.start(["--automation"])
        editor = Editor(driver, X11(), program.pid)
        click = editor.click
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}

        def shot(name):
            time.sleep(1)
            driver.screenshot(os.path.join(shots, f"{name}.png"))

        def custom_node():
            w = editor.listed(state["w"])
            if not w:
                return None
            return next((n for n in w["nodes"] if n["typeId"] == "custom.script"), None)

        def add_and_type():
            before = {w["id"] for w in editor.pipelines()}
            click('.pipelines-list button[title="New pipeline"]')
            driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
            state["w"] = wait_until("the new pipeline", lambda: next(
                (w["id"] for w in editor.pipelines() if w["id"] not in before), None))
            editor.pick("Schedule", "local.schedule.every")
            editor.done_picking()
            editor.next_step("Schedule", "Custom", "custom.script")
            driver.wait_for("the custom step's settings", "#pl-field-source")
            # Nothing it must be given: a Schedule passes on only its own fields.
            driver.replace_text(driver.wait_for("Fields it reads", "#pl-field-inputs"), " ")
            driver.replace_text(driver.wait_for("Fields it adds", "#pl-field-outputs"), "upper: object")
            driver.replace_text(driver.wait_for("Code", "#pl-field-source"), SCRIPT)
            def saved():
                n = custom_node()
                c = n["config"] if n else {}
                state["config"] = c
                return n if ("toUpperCase" in c.get("source", "") and c.get("outputs") == "upper: object"
                             and c.get("inputs", "").strip() == "") else None

            try:
                node = wait_until("the typed code saved", saved)
            except Failure:
                raise Failure(f"the saved settings: {state.get('config')!r}") from None
            state["node"] = node["id"]
            review = driver.execute("return document.querySelector('.custom-code-review').innerText")
            for part in ("What this step may do", "No access to files, network or clipboard",
                         "Reads: any field of its input", "Adds: upper: object", "Limits: 2 s, 32 MB"):
                if part not in review:
                    raise Failure(f"the review lacks {part!r}: {review}")
            shot("custom-step")

        run.check("a Custom code step is added from the picker and its code typed", add_and_type)

        def newest_run(count):
            click(".pipeline-header button", "History", exact=True)

            def ended():
                statuses = driver.execute(TEXTS, ".run-history .run-row .status")
                return len(statuses) >= count and statuses[0] not in ("Running", "Waiting") and statuses[0]

            status = wait_until("the run to end", ended, timeout=60)
            click(".run-history .run-row")
            steps = wait_until("the run's steps", lambda: driver.execute(STEP_ROWS, ".run-history .run-step"))
            return status, steps

        def output_of_custom_step():
            click(".run-history .run-step .step-head-button", "Custom step (sandboxed)")
            text = wait_until("the step's output", lambda: driver.execute(
                "const d = document.querySelector('.run-history .step-details');"
                "const p = d && d.querySelectorAll('pre.json');"
                "return p && p.length > 1 && p[1].textContent;"))
            return json.loads(text)

        def run_it():
            editor.run_now()
            status, steps = newest_run(1)
            expect_equal("the run", (status, [s["status"] for s in steps]), ("Succeeded", ["ran", "ran"]))
            # A step with one way out isn't said to have gone out of it.
            heads = driver.execute(TEXTS, ".run-history .run-step .step-head-button")
            if any("→" in h for h in heads):
                raise Failure(f"the steps' lines: {heads!r}")
            out = output_of_custom_step()
            upper = out.get("upper")
            if not isinstance(upper, dict) or not upper or any(v != v.upper() for v in upper.values()):
                raise Failure(f"the custom step's output: {out!r}")
            expect_equal("its log", out.get("scriptLog"), [f"fields {len(upper)}"])
            shot("custom-run")

        run.check("Run now runs the code in the sandbox and the run's steps show its output", run_it)

        def write_with_ai():
            # Back to the canvas and the step's settings.
            click(".pipeline-header button", "History", exact=True)
            wait_until("the history pane closed", lambda: not driver.exists(".run-history"))
            click(".react-flow__node .step-name", "Custom step (sandboxed)")
            box = driver.wait_for("What it does", "#pl-field-description")
            driver.click(box)
            driver.send_keys(box, "Count the fields of the input")
            click(".custom-code-review button", "Write it with the local AI", exact=True)
            try:
                driver.wait_for("the writer's answer", ".custom-code-review .custom-written",
                                "Written into the code above.")
            except Failure:
                shot("custom-written-failed")
                said = driver.execute("const e = document.querySelector('.custom-code-review');"
                                      "return e && e.innerText")
                raise Failure(f"the writer's block says: {said!r}") from None
            wait_until("the written code saved", lambda: (
                lambda n: n if n and n["config"].get("source") == WRITTEN + "\n" else None)(custom_node()))
            shot("custom-written")
            editor.run_now()
            status, steps = newest_run(2)
            expect_equal("the run of the written code", status, "Succeeded")
            out = output_of_custom_step()
            if not isinstance(out.get("upper"), dict) or "count" not in out["upper"]:
                raise Failure(f"the written code's output: {out!r}")

        run.check("Write it with the local AI writes a module that runs", write_with_ai)
    except Failure as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if ollama:
            ollama.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
