#!/usr/bin/python3
"""End-to-end: a feed trigger and a page trigger of the real window (talvick-e2e, its web check
period shortened by the test file's "checkPeriodsMs") against nginx on loopback, as a user meets
them: Run now, the scheduled checks after it, and a restart.

    tests/run_gui.sh /usr/bin/python3 web_checks_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

What it checks:
  - a trigger's console names its real period and says "nothing new" only after a fetch the
    site saw (the scheduler's finer tick fetches nothing and says nothing);
  - a new feed item that Run now delivers is not delivered again by the next scheduled check;
  - a page change that Run now delivers is delivered once: not by a second Run now, not by the
    next scheduled check;
  - after a restart the first checks deliver neither again.
Each delivery is one run of the pipeline, read from its history. Screenshots:
web-checks-feed.png, web-checks-page.png, web-checks-console.png.
"""

import json
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (X11, DrivenProgram, Editor, Failure, Keyring,  # noqa: E402
                               NginxSite, Run, WebDriverError, alive, answer, invoke, wait_until,
                               write_pipeline_file)

PERIOD_MS = 6000


def feed_xml(items):
    entries = "".join(
        f"<item><title>{t}</title><link>https://example.org/{t}</link><guid>urn:e2e:{t}</guid>"
        "</item>" for t in items)
    return ('<?xml version="1.0"?><rss version="2.0"><channel><title>Garden news</title>'
            f"<link>https://example.org/</link><description>e2e</description>{entries}"
            "</channel></rss>")


def page_html(price):
    return f"<html><body><h1>Seeds</h1><p id=\"price\">Price: {price}</p></body></html>"


def main():
    binary, shots = sys.argv[1], os.path.abspath(sys.argv[2])
    run = Run(binary)
    work = tempfile.mkdtemp(prefix="talvick-webchecks-")
    files = os.path.join(work, "site")
    os.makedirs(files)
    with open(os.path.join(files, "feed.xml"), "w") as f:
        f.write(feed_xml(["first"]))
    with open(os.path.join(files, "page.html"), "w") as f:
        f.write(page_html(10))
    site = NginxSite(work, files)
    root = os.path.join(site.dir, "root")
    setup_file = os.path.join(work, "test-setup.json")
    with open(setup_file, "w") as f:
        json.dump({"publicAddresses": ["127.0.0.2"], "checkPeriodsMs": {"web": PERIOD_MS}}, f)

    def write_site(name, text):
        tmp = os.path.join(root, name + ".tmp")
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, os.path.join(root, name))

    def fetches(name):
        return len(re.findall(rf'"GET /{re.escape(name)} ', site.log("access.log")))

    program = DrivenProgram(binary, os.path.join(os.environ["XDG_RUNTIME_DIR"], "notifications.log"),
                            Keyring.UNLOCKED)
    state = {}
    try:
        driver = program.start(["--automation", "--test-setup", setup_file])
        editor = Editor(driver, X11(), program.pid)
        wait_until("the pipelines view", lambda: driver.find(".pipelines-list"))

        def runs(workflow_id):
            return answer(invoke(driver, "pipelines_runs", {"workflowId": workflow_id}), "runs")

        def console(workflow_id):
            lines = answer(invoke(driver, "pipelines_console", {"workflowId": workflow_id}),
                           "console")
            return [line["text"] for line in lines]

        def open_pipeline(name):
            editor.click(".pipelines-list .item-button", name, exact=False)
            wait_until(f"{name} open", lambda: driver.execute(
                "const n = document.querySelector('.pipeline-header .pipeline-name');"
                "return n && n.value === arguments[0]", name))

        def make(name, trigger_type, config):
            path = os.path.join(os.environ["HOME"], f"{name}.json")
            write_pipeline_file(path, name, [
                {"id": "t", "typeId": trigger_type, "kind": "trigger",
                 "position": {"x": 0, "y": 0}, "config": config},
                {"id": "show", "typeId": "local.notify.feed", "kind": "action",
                 "position": {"x": 320, "y": 0}, "config": {}},
            ], [{"id": "e1", "fromNode": "t", "fromPort": "out", "toNode": "show",
                 "toPort": "in"}])
            workflow_id = editor.import_file(path)
            editor.switch_on(workflow_id)
            return workflow_id

        def both_on():
            state["feed"] = make("Garden feed", "web.feed.new_item",
                                 {"url": f"{site.origin}/feed.xml", "every": "30"})
            state["page"] = make("Seed price", "web.page.changed",
                                 {"url": f"{site.origin}/page.html", "selector": "#price",
                                  "every": "30"})
            wait_until("the first checks", lambda: fetches("feed.xml") >= 1
                       and fetches("page.html") >= 1)

        run.check("a feed and a page pipeline are imported and switched on", both_on)

        def honest_console():
            # Several of the scheduler's ticks pass within one period.
            time.sleep(PERIOD_MS / 1000 * 0.8)
            for key, name, title in (("feed", "feed.xml", "New item in a feed"),
                                     ("page", "page.html", "Page changed")):
                texts = console(state[key])
                if f"{title} checks every 6 s" not in texts:
                    raise Failure(f"{title}: no line with the real period: {texts!r}")
                said = sum(1 for t in texts if t.startswith(f"{title}: nothing new"))
                if said > fetches(name):
                    raise Failure(f"{title}: {said} × nothing new for {fetches(name)} fetches: "
                                  f"{texts!r}")
                if not any(t.startswith("Waiting ") and "until the next check" in t
                           for t in texts):
                    raise Failure(f"{title}: no wait until the next fetch: {texts!r}")

        run.check("the console names the real period and says nothing new only after a fetch",
                  honest_console)

        def feed_run_now_once():
            write_site("feed.xml", feed_xml(["second", "first"]))
            open_pipeline("Garden feed")
            editor.run_now()
            wait_until("the Run now delivery", lambda: len(runs(state["feed"])) >= 1)
            seen = fetches("feed.xml")
            wait_until("two scheduled checks after it", lambda: fetches("feed.xml") >= seen + 2,
                       timeout=4 * PERIOD_MS / 1000 + 30)
            time.sleep(1)
            got = runs(state["feed"])
            if len(got) != 1:
                raise Failure(f"the new feed item was delivered {len(got)} times: "
                              f"{console(state['feed'])!r}")
            driver.screenshot(os.path.join(shots, "web-checks-feed.png"))

        run.check("a feed item Run now delivered is not delivered again by the next check",
                  feed_run_now_once)

        def page_run_now_once():
            write_site("page.html", page_html(11))
            open_pipeline("Seed price")
            editor.run_now()
            wait_until("the Run now delivery", lambda: len(runs(state["page"])) >= 1)
            seen = fetches("page.html")
            editor.run_now()
            wait_until("the second Run now's fetch", lambda: fetches("page.html") > seen)
            seen = fetches("page.html")
            wait_until("a scheduled check after it", lambda: fetches("page.html") > seen,
                       timeout=4 * PERIOD_MS / 1000 + 30)
            time.sleep(1)
            got = runs(state["page"])
            if len(got) != 1:
                raise Failure(f"the page change was delivered {len(got)} times: "
                              f"{console(state['page'])!r}")
            driver.screenshot(os.path.join(shots, "web-checks-page.png"))
            # The console as the user opens it: the real period, and one delivery.
            editor.click("button", "Console", exact=True)
            driver.wait_for("the console", "*", "checks every 6 s")
            driver.screenshot(os.path.join(shots, "web-checks-console.png"))

        run.check("a page change Run now delivered is delivered once", page_run_now_once)

        def restart_delivers_nothing_again():
            program.stop()
            ended = program.pid
            wait_until("the program to end", lambda: not alive(ended))
            seen = (fetches("feed.xml"), fetches("page.html"))
            nonlocal_driver = program.start(["--automation", "--test-setup", setup_file])
            state["driver"] = nonlocal_driver
            wait_until("the first checks after the restart",
                       lambda: fetches("feed.xml") > seen[0] and fetches("page.html") > seen[1],
                       timeout=4 * PERIOD_MS / 1000 + 30)
            time.sleep(2)
            for key in ("feed", "page"):
                got = answer(invoke(nonlocal_driver, "pipelines_runs",
                                    {"workflowId": state[key]}), "runs")
                if len(got) != 1:
                    raise Failure(f"{key}: {len(got)} deliveries after the restart")

        run.check("after a restart the first checks deliver neither again",
                  restart_delivers_nothing_again)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        site.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
