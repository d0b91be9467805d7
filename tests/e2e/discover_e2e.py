#!/usr/bin/python3
"""End-to-end run of site discovery and web credentials in the real window of talvick-e2e.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 discover_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

A site of feeds and an API description is served by nginx on 127.0.0.2, which the run's test
set-up counts as the public web (127.0.0.1 stays this computer's). In one run of the program:
  - "+ New" opens the step picker; Websites → "Discover what a site offers…", typing the site's
    address and Enter show what the site offers, with robots.txt read first (nginx's log);
  - the local AI isn't running, so the report says why it has no plain-words summary;
  - "Add 1 node" puts the feed's trigger on the canvas with the feed's address (a version whose
    catalog lacks the feed trigger shows the proposal but doesn't let it be ticked);
  - the Accounts button and "Add a web credential" open the form; an ftp address is refused under
    its buttons, which stay in view (web-credential-refused.png); the form's fields save a
    credential for the
    site, which the back end lists without its key;
  - an HTTP request step after the feed's trigger, its address typed and that credential chosen
    in its settings, reads the site's private API with "Find fields": nginx answers only when the
    key arrives as the credential's bearer token, and the step lists the answer's fields (saved
    as find-fields.png).
"""

import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Editor, Failure, Keyring, NginxSite, Run,  # noqa: E402
                               WebDriverError, X11, answer, expect_equal, invoke, wait_until)

SITE_FILES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pipelines", "web",
                          "testdata", "site")
ENTER = "\ue007"
KEY = "s3cret-key"
# The site's private API answers only a request that carries the credential's key.
PRIVATE_API = """location = /api/garden.json {
      default_type application/json;
      if ($http_authorization != "Bearer %s") { return 401 '{"error": "no key"}'; }
      return 200 '{"gardener": "Ann", "beds": 3}';
    }""" % KEY


def main():
    if not os.path.exists("/usr/sbin/nginx"):
        print("SKIPPED: nginx is not installed")
        return 77
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="talvick-discover-e2e-")
    run = Run(binary)
    site = None
    # An unlocked keychain, as a signed-in user has: the credential's key goes there.
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        site = NginxSite(work, SITE_FILES, locations=PRIVATE_API)
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            json.dump({"publicAddresses": ["127.0.0.2"]}, f)
        driver = program.start(["--automation", "--test-setup", setup_file])
        editor = Editor(driver, X11(), program.pid)
        wait_until("the pipelines view", lambda: driver.find('.pipelines-list button[title="New pipeline"]'))
        state = {}

        def text_of(css):
            return driver.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", css)

        def discover():
            before = {w["id"] for w in editor.pipelines()}
            editor.click('.pipelines-list button[title="New pipeline"]')
            made = wait_until("the new pipeline", lambda: [w["id"] for w in editor.pipelines() if w["id"] not in before])
            state["id"] = made[0]
            editor.click('.picker [data-category="websites"]', what="the Websites folder")
            editor.click(".picker [data-discover]", what="Discover what a site offers…")
            dialog = '[role="dialog"][aria-label="Discover a site"]'
            field = driver.wait_for("the site's address field", f'{dialog} input[aria-label="Website"]')
            driver.send_keys(field, site.origin + "/" + ENTER)
            wait_until("the report", lambda: "Garden Weather · robots.txt: rules found" in (text_of(dialog) or ""))
            wait_until("the explanation to end", lambda: "Asking the local AI to explain" not in text_of(dialog))
            said = text_of(dialog)
            if "No plain-words summary: " not in said:
                raise Failure(f"no reason for the missing summary: {said!r}")
            if "API: Weather 1 · 1 operations" not in said:
                raise Failure(f"the API description isn't listed: {said!r}")
            editor.click(f"{dialog} details summary", what="What Talvick looked at")
            driver.wait_for("the checks", f"{dialog} .discover-check", "Found")
            driver.screenshot(os.path.join(shots, "discover.png"))
            requests = [line.split('"')[1] for line in site.log("access.log").splitlines() if '"' in line]
            expect_equal("the first request", requests[0].split(" ")[1] if requests else None, "/robots.txt")
            feed_row = f"{dialog} [data-proposal=\"feed-0\"] input"
            types = {t["typeId"] for t in answer(invoke(driver, "pipelines_registry"), "pipelines_registry")["types"]}
            if "web.feed.new_item" not in types:
                # A version without the feed trigger offers the proposal but can't add it.
                expect_equal("the feed proposal can be ticked", driver.execute(
                    "return !document.querySelector(arguments[0]).disabled", feed_row), False)
                return
            expect_equal("the feed proposal is ticked", driver.execute(
                "return document.querySelector(arguments[0]).checked", feed_row), True)
            editor.click(f"{dialog} button", "Add 1 node", exact=True)
            wait_until("the picker to close", lambda: not driver.exists(dialog))

            def saved():
                w = editor.listed(state["id"])
                return w if w and w["nodes"] else None

            w = wait_until("the feed trigger in the back end", saved)
            expect_equal("steps", [(n["typeId"], n["config"].get("url")) for n in w["nodes"]],
                         [("web.feed.new_item", site.origin + "/feed.xml")])

        run.check("discovering a site by its address proposes its feed, which becomes a step", discover)

        def credential_with_key():
            editor.click(".accounts-button", what="the Accounts button")
            editor.click(".web-credentials button", "Add a web credential", exact=True)
            form = ".web-credentials .credential-form"
            wait_until("the form", lambda: driver.exists(form))
            fields = driver.execute(f"return [...document.querySelectorAll('{form} input')]")
            driver.send_keys(fields[0], "Garden API")
            key = driver.execute(f"return document.querySelector('{form} input[type=\"password\"]')")
            driver.send_keys(key, KEY)
            # A site Talvick can't send a key to is refused under the buttons, which stay in view.
            driver.send_keys(fields[1], "ftp://garden.example/")
            editor.click(f"{form} button", "Add credential", exact=True)
            driver.wait_for("the refusal", f"{form} .error-line", "isn't an http or https address")
            placed = driver.execute(
                "const f = document.querySelector(arguments[0]);"
                "const add = [...f.querySelectorAll('button')].find((b) => b.textContent === 'Add credential');"
                "const err = f.querySelector('.error-line');"
                "const pane = f.closest('.side-pane').getBoundingClientRect();"
                "const a = add.getBoundingClientRect(), e = err.getBoundingClientRect();"
                "return [e.top >= a.bottom, a.bottom <= pane.bottom && a.top >= pane.top]", form)
            if placed != [True, True]:
                driver.screenshot(os.path.join(shots, "web-credential-refused-failed.png"))
                raise Failure(f"the refusal under the buttons, the buttons in view: {placed!r}")
            driver.screenshot(os.path.join(shots, "web-credential-refused.png"))
            driver.replace_text(fields[1], site.origin + "/api/")
            editor.click(f"{form} button", "Add credential", exact=True)
            wait_until("the credential in the list", lambda: driver.find(".web-credentials .credential-row strong", "Garden API"))
            driver.screenshot(os.path.join(shots, "web-credentials.png"))
            listed = answer(invoke(driver, "pipelines_web_credentials"), "pipelines_web_credentials")
            expect_equal("credentials", [(c["label"], c["origin"], c["kind"]) for c in listed],
                         [("Garden API", site.origin, "bearer")])
            if KEY in json.dumps(listed) or KEY in (text_of(".web-credentials") or ""):
                raise Failure("the key came back to the page")
            state["credential"] = listed[0]["id"]

        run.check("a web credential is added from the Accounts pane, and its key stays in the keychain",
                  credential_with_key)

        def credential_sent():
            if "credential" not in state or "id" not in state:
                raise Failure("no credential or pipeline from the checks before")
            editor.click('.accounts-pane button[aria-label="Close"]', what="the Accounts pane's Close")
            wait_until("the Accounts pane to close", lambda: not driver.exists(".accounts-pane"))
            editor.next_step("New item in a feed", "HTTP request", "web.http.request")
            url = site.origin + "/api/garden.json"
            field = driver.wait_for("the request's address", "#pl-field-url")
            driver.click(field)
            driver.send_keys(field, url)
            editor.click(f'#pl-field-credential option[value="{state["credential"]}"]', what="the credential")

            def saved():
                w = editor.listed(state["id"])
                step = next((n for n in w["nodes"] if n["typeId"] == "web.http.request"), None) if w else None
                return step if step and step["config"].get("url") == url and step["config"].get(
                    "credential") == state["credential"] else None

            wait_until("the request's settings in the back end", saved)
            editor.click(".node-settings .find-fields button", "Find fields", exact=True)
            said = wait_until("the fields found", lambda: (lambda t: t if t and (
                "Found" in t or "answered 401" in t) else None)(text_of(".node-settings .find-fields")))
            driver.screenshot(os.path.join(shots, "find-fields.png"))
            if "Found 2 fields (the site answered 200)" not in said:
                raise Failure(f"Find fields said {said!r}")
            for field_name in ("{{body.gardener}} · e.g. Ann", "{{body.beds}} · e.g. 3"):
                if field_name not in said:
                    raise Failure(f"{field_name!r} isn't listed: {said!r}")
            asked = [line for line in site.log("access.log").splitlines() if "/api/garden.json" in line]
            expect_equal("nginx's answers to the private API", [line.split('" ')[1].split(" ")[0] for line in asked], ["200"])
            # The found fields reach the back end with the editor's next autosave.
            step = wait_until("the found fields in the back end", lambda: (
                lambda st: st if st and st["config"].get("foundFields") else None)(saved()))
            expect_equal("the found fields kept on the step", step["config"].get("foundFields"),
                         [{"name": "body.beds", "kind": "number"}, {"name": "body.gardener", "kind": "text"}])

        run.check("the saved credential goes with the HTTP request step's Find fields to its own "
                  "site, which answers only with the key", credential_sent)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if site:
            site.stop()
        time.sleep(0.1)
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
