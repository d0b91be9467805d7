#!/usr/bin/python3
"""End-to-end run of a local-AI step in the real window of talvick-e2e.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 ai_e2e.py PATH/TO/talvick-e2e PATH/TO/talvick_fake_ollama \
        SCREENSHOT_FOLDER

A feed is served by nginx on 127.0.0.2 (counted as the public web by the run's test set-up), and
the test Ollama answers every chat with a fixed summary; the AI settings point the program at it.
In one run of the program:
  - "+ New" and the step picker's next-step path make "New item in a feed -> Summarize (local AI)
    -> Show in a feed window", the feed's address typed into the trigger's form;
  - "Run now" runs it: the History pane's run opens into its steps, and the Summarize step's
    output shows the test Ollama's summary (saved as ai-run-history.png); the test Ollama got one
    chat with the summary's schema and the feed's item as material;
  - the feed list the back end keeps holds the entry (read through the page's bridge);
  - the console's "Check issues with AI" opens the Ask panel on the pipeline and asks the test
    Ollama to check its console and runs (saved as console-check-issues.png);
  - a Translate step after Summarize lists the languages of the test Ollama's model with their
    count, and French is chosen from the list (saved as translate-languages.png).
"""

import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Editor, Failure, Keyring, NginxSite, Run,  # noqa: E402
                               TestOllama, WebDriverError, X11, answer, expect_equal, invoke,
                               wait_until)

SITE_FILES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pipelines", "web",
                          "testdata", "site")
SUMMARY = "Frost is due tonight, says Garden news."
CHECK_QUESTION = ("Check this pipeline's console and recent runs for problems: what went wrong or looks "
                  "slow, why, and how do I fix it?")


def main():
    if not os.path.exists("/usr/sbin/nginx"):
        print("SKIPPED: nginx is not installed")
        return 77
    binary = sys.argv[1]
    fake_ollama = sys.argv[2]
    shots = os.path.abspath(sys.argv[3])
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="talvick-ai-e2e-")
    run = Run(binary)
    site = ollama = None
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        site = NginxSite(work, SITE_FILES)
        ollama = TestOllama(fake_ollama, work, json.dumps({"summary": SUMMARY}))
        ollama.use_in_settings()
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            json.dump({"publicAddresses": ["127.0.0.2"]}, f)
        driver = program.start(["--automation", "--test-setup", setup_file])

        def ollama_model():
            return answer(invoke(driver, "pipelines_translate_languages"), "languages")["model"]

        editor = Editor(driver, X11(), program.pid)
        click = editor.click
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}

        def build():
            before = {w["id"] for w in editor.pipelines()}
            click('.pipelines-list button[title="New pipeline"]')
            driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
            state["id"] = wait_until("the new pipeline", lambda: [
                w["id"] for w in editor.pipelines() if w["id"] not in before])[0]
            editor.pick("New item in a feed", "web.feed.new_item")
            editor.done_picking()
            field = driver.wait_for("the feed's address field", "#pl-field-url")
            driver.replace_text(field, site.origin + "/feed.xml")

            def address_saved():
                w = editor.listed(state["id"])
                node = next((n for n in w["nodes"] if n["typeId"] == "web.feed.new_item"), None) if w else None
                return node if node and node["config"].get("url") == site.origin + "/feed.xml" else None

            wait_until("the feed's address in the back end", address_saved)
            editor.next_step("New item in a feed", "Summarize", "ai.summarize")
            editor.next_step("Summarize (local AI)", "feed window", "local.notify.feed")

            def saved():
                w = editor.listed(state["id"])
                return w if w and len(w["edges"]) == 2 else None

            w = wait_until("the three steps in the back end", saved)
            expect_equal("steps", sorted(n["typeId"] for n in w["nodes"]),
                         ["ai.summarize", "local.notify.feed", "web.feed.new_item"])

        run.check("New item in a feed -> Summarize (local AI) -> Show in a feed window is built by clicks",
                  build)

        def run_shows_the_summary():
            editor.run_now()

            def over():
                runs = answer(invoke(driver, "pipelines_runs", {"workflowId": state["id"]}), "runs")
                return runs if runs and runs[0]["status"] not in ("running", "waiting") else None

            runs = wait_until("the run to end", over)
            record = answer(invoke(driver, "pipelines_run", {"id": runs[0]["id"]}), "run")
            steps = [(s["typeId"], s["status"], s.get("error")) for s in record["steps"]]
            expect_equal("the run", (record["status"], steps), ("succeeded", [
                ("web.feed.new_item", "succeeded", None), ("ai.summarize", "succeeded", None),
                ("local.notify.feed", "succeeded", None)]))

            # The History pane, as the user opens it: the run, then the Summarize step's output.
            click(".pipeline-header button", "History", exact=True)
            click(".run-history .run-row", what="the run in the History pane")
            click(".run-history .run-step .step-head-button", "Summarize (local AI)",
                  what="the Summarize step of the run")
            shown = wait_until("the Summarize step's output", lambda: driver.execute(
                "return [...document.querySelectorAll('.run-history .step-details pre.json')]"
                ".map((e) => e.textContent).join('\\n')") or None)
            if SUMMARY not in shown or "Frost tonight" not in shown:
                raise Failure(f"the step's input and output in the History pane: {shown!r}")
            # The output's end, where the summary is, in view for the picture.
            driver.execute("const p = [...document.querySelectorAll('.run-history .step-details pre.json')];"
                           "p[p.length - 1].scrollIntoView({block: 'end'})")
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "ai-run-history.png"))

            chats = ollama.chats()
            expect_equal("chats the test Ollama got", len(chats), 1)
            expect_equal("the answer's schema", chats[0]["format"], {
                "type": "object", "properties": {"summary": {"type": "string"}}, "required": ["summary"]})
            user = chats[0]["messages"][1]["content"]
            if not user.startswith("Summarize this in one sentence.\n\n<material>\n") or "Frost tonight" not in user:
                raise Failure(f"what the step asked: {user!r}")

        run.check("Run now: the History pane shows the test Ollama's summary", run_shows_the_summary)

        def feed_holds_the_entry():
            feeds = wait_until("the feed entry", lambda: answer(invoke(driver, "pipelines_feeds"), "feeds") or None)
            expect_equal("feed list", [(f["total"], f["key"]["workflowId"]) for f in feeds], [(1, state["id"])])

        run.check("the feed list counts the entry", feed_holds_the_entry)

        def check_issues_with_ai():
            click(".canvas-actions button", "Console", exact=True)
            driver.wait_for("the run's lines in the console", ".console .console-line")
            click(".console .console-head button", "Check issues with AI", exact=True)
            driver.wait_for("the Ask panel", ".ask-panel")
            asked = wait_until("the question in the Ask panel", lambda: driver.execute(
                "return [...document.querySelectorAll('.ask-panel .ask-turn.user')]"
                ".map((e) => e.textContent.trim())") or None)
            expect_equal("the question in the Ask panel", asked, [CHECK_QUESTION])

            def at_ollama():
                return [c for c in ollama.chats() if any(
                    m.get("role") == "user" and m.get("content") == CHECK_QUESTION for m in c.get("messages", []))]

            wait_until("the question at the test Ollama", at_ollama)
            wait_until("the answer in the Ask panel", lambda: driver.execute(
                "const a = document.querySelector('.ask-panel .ask-turn.assistant');"
                "return a && a.textContent.trim() !== ''"))
            driver.screenshot(os.path.join(shots, "console-check-issues.png"))

        run.check("“Check issues with AI” in the console asks the local AI about the pipeline",
                  check_issues_with_ai)

        def translate_languages():
            click('.ask-panel button.close[aria-label="Close"]', what="the Ask panel's Close")
            click(".console .console-head button[aria-label=\"Close\"]", what="the console's Close")
            if driver.exists(".run-history"):
                click('.run-history button[aria-label="Close"]', what="the History pane's Close")
            editor.next_step("Summarize (local AI)", "Translate", "ai.translate")
            driver.wait_for("the language list", "#pl-field-language")
            hint = wait_until("the language list's hint", lambda: driver.execute(
                "const h = [...document.querySelectorAll('.node-settings .field .hint')]"
                ".map((e) => e.textContent).find((t) => t.includes('languages') || t.includes('every language'));"
                "return h || null"))
            shown = driver.execute("return [...document.querySelectorAll('#pl-field-language option')]"
                                   ".filter((o) => !o.hidden).length")
            # The test Ollama's model is of the qwen3 family, made for every listed language.
            expect_equal("the hint", hint, f"The {shown} languages {ollama_model()} is made for.")
            click('#pl-field-language option[value="fr"]', what="French")

            def chosen():
                w = editor.listed(state["id"])
                step = next((n for n in w["nodes"] if n["typeId"] == "ai.translate"), None) if w else None
                return step if step and step["config"].get("language") == "fr" else None

            wait_until("French in the back end", chosen)
            driver.screenshot(os.path.join(shots, "translate-languages.png"))

        run.check("the Translate step lists the languages of the local model, and one is chosen",
                  translate_languages)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        for peer in (site, ollama):
            if peer:
                peer.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
