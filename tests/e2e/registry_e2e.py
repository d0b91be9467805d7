#!/usr/bin/python3
"""End-to-end run of the OCI registry trigger in the real window of talvick-e2e.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 registry_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

A docker-registry of the run's own on 127.0.0.1 (its own configuration and storage) takes only
htpasswd Basic sign-ins. In one run of the program:
  - the Accounts button and "Add a web credential" save a Basic credential (username and
    password) for the registry's address, which the back end lists without its password;
  - a pipeline "Tag moved to a new image (OCI registry)" → "Desktop notification" is imported,
    the credential chosen in the trigger's settings by a click, and the pipeline switched on
    through the review; the first check only notes where "prod" points;
  - an image pushed under "prod" with the v2 upload API shows its digest in the desktop
    notification the program sends (registry-tag.png).
"""

import base64
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Editor, Failure, Keyring, Run, WebDriverError,  # noqa: E402
                               X11, answer, expect_equal, free_port, invoke, wait_until,
                               write_pipeline_file)

REGISTRY = "/usr/bin/docker-registry"
USER, PASSWORD = "alice", "s3cret-pass"
PERIOD_MS = 3000
TRIGGER = "Tag moved to a new image (OCI registry)"


class Registry:
    """docker-registry with htpasswd Basic sign-ins; pushes go through its v2 upload API."""

    def __init__(self, work):
        self.dir = os.path.join(work, "registry")
        os.makedirs(os.path.join(self.dir, "storage"))
        self.port = free_port()
        self.origin = f"http://127.0.0.1:{self.port}"
        line = subprocess.run(["htpasswd", "-Bbn", USER, PASSWORD], check=True, capture_output=True,
                              text=True).stdout.strip()
        with open(os.path.join(self.dir, "htpasswd"), "w") as f:
            f.write(line + "\n")
        config = os.path.join(self.dir, "config.yml")
        with open(config, "w") as f:
            f.write(f"""version: 0.1
log:
  level: info
  formatter: text
storage:
  filesystem:
    rootdirectory: {self.dir}/storage
http:
  addr: 127.0.0.1:{self.port}
  secret: talvick-e2e-secret
auth:
  htpasswd:
    realm: Talvick test registry
    path: {self.dir}/htpasswd
""")
        self.log_path = os.path.join(self.dir, "registry.log")
        self.log_file = open(self.log_path, "w")
        self.proc = subprocess.Popen([REGISTRY, "serve", config], stdout=self.log_file, stderr=subprocess.STDOUT)
        wait_until("docker-registry", self.up)

    def up(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def send(self, method, path, body=b"", content_type=None, absolute=None):
        auth = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        headers = {"Authorization": "Basic " + auth}
        if content_type:
            headers["Content-Type"] = content_type
        req = urllib.request.Request(absolute or self.origin + path, data=body if method != "GET" else None,
                                     method=method, headers=headers)
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, dict(r.headers), r.read()

    def blob(self, repository, data):
        digest = "sha256:" + hashlib.sha256(data).hexdigest()
        _, headers, _ = self.send("POST", f"/v2/{repository}/blobs/uploads/")
        location = headers["Location"]
        if location.startswith("/"):
            location = self.origin + location
        location += ("&" if "?" in location else "?") + "digest=" + digest
        self.send("PUT", "", data, "application/octet-stream", absolute=location)
        return digest, len(data)

    def push(self, repository, tag, variant):
        """An image manifest with a config and a layer under the tag; its digest."""
        config = json.dumps({"architecture": "amd64", "os": "linux", "variant": variant}).encode()
        layer = f"layer {variant}".encode()
        c, cs = self.blob(repository, config)
        l, ls = self.blob(repository, layer)
        manifest = json.dumps({
            "schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
            "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": c, "size": cs},
            "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar", "digest": l, "size": ls}]}).encode()
        status, _, _ = self.send("PUT", f"/v2/{repository}/manifests/{tag}", manifest,
                                 "application/vnd.oci.image.manifest.v1+json")
        expect_equal("the manifest put", status, 201)
        return "sha256:" + hashlib.sha256(manifest).hexdigest()

    def heads(self, path):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        return text.count(f'"HEAD {path} ')

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log_file.close()


def main():
    for tool in (REGISTRY, "/usr/bin/htpasswd"):
        if not os.path.exists(tool):
            print(f"SKIPPED: {tool} is not installed")
            return 77
    binary, shots = sys.argv[1], os.path.abspath(sys.argv[2])
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="talvick-registry-e2e-")
    run = Run(binary)
    registry = None
    program = DrivenProgram(binary, os.path.join(os.environ["XDG_RUNTIME_DIR"], "notifications.log"),
                            Keyring.UNLOCKED)
    try:
        registry = Registry(work)
        first = registry.push("acme/api", "prod", "one")
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            json.dump({"checkPeriodsMs": {"containers": PERIOD_MS}}, f)
        driver = program.start(["--automation", "--test-setup", setup_file])
        editor = Editor(driver, X11(), program.pid)
        wait_until("the pipelines view", lambda: driver.find(".pipelines-list"))
        state = {}

        def basic_credential():
            editor.click(".accounts-button", what="the Accounts button")
            editor.click(".web-credentials button", "Add a web credential", exact=True)
            form = ".web-credentials .credential-form"
            wait_until("the form", lambda: driver.exists(form))
            fields = driver.execute(f"return [...document.querySelectorAll('{form} input')]")
            driver.send_keys(fields[0], "Team registry")
            driver.send_keys(fields[1], registry.origin + "/")
            editor.click(f'{form} select option[value="basic"]', what="the Basic kind")
            username = editor.account_field(form, "Username")
            driver.send_keys(username, USER)
            secret = driver.execute(f"return document.querySelector('{form} input[type=\"password\"]')")
            driver.send_keys(secret, PASSWORD)
            editor.click(f"{form} button", "Add credential", exact=True)
            wait_until("the credential in the list",
                       lambda: driver.find(".web-credentials .credential-row strong", "Team registry"))
            listed = answer(invoke(driver, "pipelines_web_credentials"), "pipelines_web_credentials")
            expect_equal("credentials", [(c["label"], c["origin"], c["kind"], c["username"]) for c in listed],
                         [("Team registry", registry.origin, "basic", USER)])
            if PASSWORD in json.dumps(listed):
                raise Failure("the password came back to the page")
            state["credential"] = listed[0]["id"]
            editor.click('.accounts-pane button[aria-label="Close"]', what="the Accounts pane's Close")
            wait_until("the Accounts pane to close", lambda: not driver.exists(".accounts-pane"))

        run.check("a Basic web credential for the registry is saved in the web credentials pane", basic_credential)

        def watch_prod():
            if "credential" not in state:
                raise Failure("no credential from the check before")
            path = os.path.join(os.environ["HOME"], "prod-tag.json")
            write_pipeline_file(path, "Prod tag", [
                {"id": "t", "typeId": "oci.trigger.tag_moved", "kind": "trigger", "position": {"x": 0, "y": 0},
                 "config": {"registry": registry.origin, "repository": "acme/api", "credential": "",
                            "tag": "prod", "every": "1"}},
                {"id": "tell", "typeId": "local.notify.desktop", "kind": "action", "position": {"x": 320, "y": 0},
                 "config": {"title": "Prod moved", "body": "{{text}} {{digest}}"}},
            ], [{"id": "e1", "fromNode": "t", "fromPort": "out", "toNode": "tell", "toPort": "in"}])
            workflow_id = editor.import_file(path)
            state["id"] = workflow_id
            # The trigger's settings: a click on its step, then the credential chosen.
            step = wait_until("the trigger on the canvas", lambda: driver.execute(
                "for (const n of document.querySelectorAll('.react-flow__node')) {"
                "  const t = n.querySelector('.step-name');"
                "  if (t && t.textContent.trim() === arguments[0]) return n; }"
                "return null;", TRIGGER))
            driver.click(step)
            editor.click(f'#pl-field-credential option[value="{state["credential"]}"]', what="the credential")

            def saved():
                w = editor.listed(workflow_id)
                node = next((n for n in w["nodes"] if n["typeId"] == "oci.trigger.tag_moved"), None) if w else None
                return node if node and node["config"].get("credential") == state["credential"] else None

            try:
                wait_until("the credential in the trigger's settings in the back end", saved)
            except Failure:
                driver.screenshot(os.path.join(shots, "registry-tag-failed.png"))
                w = editor.listed(workflow_id)
                raise Failure(f"the trigger's settings in the back end: {[n['config'] for n in w['nodes']] if w else None}")
            editor.switch_on(workflow_id)
            wait_until("the first check of prod", lambda: registry.heads("/v2/acme/api/manifests/prod") >= 1,
                       timeout=30)

        run.check("the tag-moved trigger with the credential is switched on and notes where prod points",
                  watch_prod)

        def pushed_digest_notified():
            if "id" not in state:
                raise Failure("no pipeline from the check before")
            if program.notices():
                raise Failure(f"the baseline notified: {program.notices()!r}")
            second = registry.push("acme/api", "prod", "two")
            notice = wait_until("the notification with the new digest", lambda: next(
                (n for n in program.notices() if second in n.get("body", "")), None), timeout=60)
            expect_equal("the notification's title", notice["summary"], "Prod moved")
            short_new, short_old = second.split(":")[1][:12], first.split(":")[1][:12]
            if f"127.0.0.1:{registry.port}/acme/api:prod → {short_new} (was {short_old})" not in notice["body"]:
                raise Failure(f"the notification says {notice['body']!r}")
            editor.click(".pipelines-list .item-button", "Prod tag", exact=False)
            driver.screenshot(os.path.join(shots, "registry-tag.png"))

        run.check("an image pushed under prod shows its digest in the desktop notification", pushed_digest_notified)
    except (Failure, WebDriverError, OSError, urllib.error.URLError, subprocess.CalledProcessError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if registry:
            registry.stop()
        time.sleep(0.1)
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
