#!/usr/bin/python3
"""End-to-end run of the update flow in the real window of the talvick-e2e build, driven as a
user drives it, against an update feed on loopback.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 updates_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

The feed is Python's http.server behind TLS (a CA made for the run with openssl) serving a release
manifest and a new program: the talvick-e2e file with bytes of its own appended, signed by the
minisign program with a key made for the run. The program runs from a copy in a folder of the
run, so that the install can replace it; the test file gives it the feed, the key, the CA and
update loop turns of 3 s.

  - the consent dialog shows on the first start and stays on Escape; "Check once a day" saves
    the consent (consent.png);
  - the loop's next turn finds 0.2.0: Settings → Updates shows this version, the last check and
    the release, and "Check now" asks the feed again (settings-updates.png);
  - the banner: "Install…" asks once more (banner-install.png); "Install and restart"
    downloads, checks and installs it: the same process then runs the served bytes with its
    arguments, the old copy is gone once it has set up (restarted.png, read from the X server), and
    a second start hands over to it and exits 0.
Commands are called only to check what the clicks did.
"""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (TIMEOUT, DrivenProgram, Keyring, Editor, Failure, Run,  # noqa: E402
                               WebDriverError, X11, alive, answer, expect_equal, invoke,
                               wait_until, write_png)

VERSION = "0.2.0"
ESCAPE = "\ue00c"  # the WebDriver key value of Escape

FEED = r"""
import http.server, json, os, ssl, sys
folder, cert, key, log = sys.argv[1:5]
class Feed(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args): pass
    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        super().do_GET()
os.chdir(folder)
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Feed)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
print(httpd.server_address[1], flush=True)
httpd.serve_forever()
"""


def run_tool(*args, stdin=None):
    try:
        subprocess.run(args, check=True, capture_output=True, input=stdin, timeout=TIMEOUT)
    except (OSError, subprocess.SubprocessError) as e:
        detail = getattr(e, "stderr", b"") or b""
        raise Failure(f"{args[0]}: {e} {detail.decode(errors='replace')}") from None


def make_certificates(folder, dns_names=()):
    """A CA of the run and a certificate for 127.0.0.1 (and the given host names) signed by it."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    run_tool("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", ca_key, "-out", ca, "-days", "1", "-subj", "/CN=Talvick test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run_tool("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        names = "".join(f",DNS:{n}" for n in dns_names)
        f.write(f"basicConstraints=critical,CA:FALSE\nsubjectAltName=IP:127.0.0.1{names}\n"
                "extendedKeyUsage=serverAuth\n")
    run_tool("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
             "-CAcreateserial", "-out", cert, "-days", "1", "-extfile", ext)
    return ca, cert, key


def b64_file(path):
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


class Feed:
    """The release, its minisign signature and manifest, served over TLS."""

    def __init__(self, work, program):
        self.served = os.path.join(work, "served")
        os.makedirs(self.served)
        with open(program, "rb") as f:
            self.release = f.read() + b"\n# Talvick " + VERSION.encode() + b", as served\n"
        name = os.path.basename(program)
        release = os.path.join(self.served, name)
        with open(release, "wb") as f:
            f.write(self.release)
        public, secret = os.path.join(work, "update.pub"), os.path.join(work, "update.key")
        run_tool("minisign", "-G", "-W", "-p", public, "-s", secret)
        run_tool("minisign", "-S", "-s", secret, "-m", release, "-x", release + ".minisig",
                 "-t", f"timestamp:{int(time.time())}\tversion:{VERSION}")
        self.key = b64_file(public)
        self.ca, cert, key = make_certificates(work)
        self.log = os.path.join(work, "feed.log")
        with open(os.path.join(work, "feed.py"), "w") as f:
            f.write(FEED)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(work, "feed.py"), self.served, cert, key, self.log],
            stdout=subprocess.PIPE, text=True)
        port = self.proc.stdout.readline().strip()
        if not port.isdigit():
            raise Failure("the update feed did not start")
        self.origin = f"https://127.0.0.1:{port}"
        os.makedirs(os.path.join(self.served, "updates"))
        with open(os.path.join(self.served, "updates", "latest.json"), "w") as f:
            json.dump({"version": VERSION, "notes": "Signed by the minisign program.",
                       "pub_date": "2026-03-04T12:00:00Z",
                       "platforms": {"linux-x86_64": {
                           "url": f"{self.origin}/{name}",
                           "signature": b64_file(release + ".minisig")}}}, f)

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    for tool in ("minisign", "openssl"):
        if not shutil.which(tool):
            print(f"SKIPPED: {tool} is not installed")
            return 77
    binary = os.path.realpath(sys.argv[1])
    shots = os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="talvick-updates-e2e-")
    # The program runs from a folder of its own, which the install may change.
    program_file = os.path.join(work, "bin", os.path.basename(binary))
    os.makedirs(os.path.dirname(program_file))
    shutil.copy2(binary, program_file)
    # As a release ships: without debug information (a test build's is larger than the largest
    # download the updater takes).
    subprocess.run(["objcopy", "--strip-debug", program_file], check=True)
    run = Run(program_file)
    feed = None
    # An unlocked keychain, as a signed-in user has: a locked or missing one puts its prompt over
    # the window whenever the program asks it again.
    program = DrivenProgram(program_file, keyring=Keyring.UNLOCKED)
    try:
        feed = Feed(work, program_file)
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            json.dump({"endpoints": {"talvick_updates": feed.origin}, "extraCaFile": feed.ca,
                       "updateKey": feed.key,
                       "updateTimes": {"firstTurnMs": 3000, "turnMs": 3000}}, f)
        args = ["--automation", "--test-setup", setup_file]
        driver = program.start(args)
        pid = program.pid
        editor = Editor(driver, X11(), pid)
        wait_until("the main window", lambda: driver.find(".topbar .topbar-button"))

        def status():
            return answer(invoke(driver, "updates_status"), "updates_status")

        def consent():
            sheet = driver.wait_for("the consent dialog", '[role="dialog"][aria-label="Update checks"]')
            if "Check for new versions?" not in sheet_text(sheet):
                raise Failure(f"the consent dialog says: {sheet_text(sheet)!r}")
            code = driver.execute("return arguments[0].querySelector('code').textContent", sheet)
            expect_equal("the address a check reads", code, feed.origin + "/updates/latest.json")
            driver.perform([{"type": "key", "id": "keyboard", "actions": [
                {"type": "keyDown", "value": ESCAPE}, {"type": "keyUp", "value": ESCAPE}]}])
            time.sleep(0.3)
            if not driver.exists('[role="dialog"][aria-label="Update checks"]'):
                raise Failure("Escape closed the consent dialog")
            driver.screenshot(os.path.join(shots, "consent.png"))
            editor.click('[aria-label="Update checks"] button', "Check once a day", exact=True)
            wait_until("the dialog to close",
                       lambda: not driver.exists('[role="dialog"][aria-label="Update checks"]'))
            expect_equal("the consent", status()["consent"], True)
            data = os.environ.get("APPDATA") or os.environ["XDG_DATA_HOME"]
            with open(os.path.join(data, "app.talvick", "updates.json")) as f:
                expect_equal("updates.json's consent", json.load(f)["consent"], True)

        def sheet_text(element):
            return driver.execute("return arguments[0].textContent", element)

        run.check("the consent dialog stays on Escape; Check once a day saves the consent", consent)

        def settings():
            # The loop's next turn checks, now that the user said yes.
            wait_until("the automatic check", lambda: (status()["found"] or {}).get("version")
                       == VERSION)
            expect_equal("the feed's requests", feed.requests(), ["/updates/latest.json"])
            editor.click(".topbar .topbar-button", "Settings", exact=True)
            driver.wait_for("the Settings dialog", '.settings-dialog[aria-label="Settings"]')
            selected = driver.find('.settings-dialog [role="tab"][aria-selected="true"]')
            expect_equal("the first section", sheet_text(selected), "Updates")
            box = driver.wait_for("the consent box", '[aria-label="Updates"] input[type="checkbox"]')
            expect_equal("the box", driver.execute("return arguments[0].checked", box), True)

            def facts():
                return driver.execute(
                    "return [...document.querySelectorAll('[aria-label=\"Updates\"] dd')]"
                    ".map((d) => d.textContent)")
            shown = wait_until("the facts", facts)
            expect_equal("this version", shown[0], status()["currentVersion"])
            if shown[1] == "—":
                raise Failure("no last check shown")
            if not shown[2].startswith(f"Talvick {VERSION}, released "):
                raise Failure(f"the found fact: {shown[2]!r}")
            editor.click('[aria-label="Updates"] button', "Check now", exact=True)
            wait_until("the second look at the feed", lambda: len(feed.requests()) == 2)
            wait_until("the check to end", lambda: driver.exists(
                '[aria-label="Updates"] button:not([disabled])'))
            expect_equal("the last error", status()["lastError"], None)
            driver.screenshot(os.path.join(shots, "settings-updates.png"))
            editor.click(".settings-dialog .modal-foot button", "Close", exact=True)
            wait_until("the dialog to close", lambda: not driver.exists(".settings-dialog"))

        run.check("Settings → Updates shows the facts and checks again by hand", settings)

        def install():
            banner = driver.wait_for("the banner", ".update-banner")
            if f"Talvick {VERSION} is available." not in sheet_text(banner):
                raise Failure(f"the banner says: {sheet_text(banner)!r}")
            editor.click(".update-banner button", "Install…", exact=True)
            wait_until("the question", lambda: "Install it now?" in sheet_text(
                driver.find(".update-banner")))
            driver.screenshot(os.path.join(shots, "banner-install.png"))
            old = sha256(program_file)
            editor.click(".update-banner button", "Install and restart", exact=True)

            # The program replaces its file and starts it in the same process.
            def runs_served_bytes():
                try:
                    exe = os.readlink(f"/proc/{pid}/exe")
                    with open(f"/proc/{pid}/exe", "rb") as f:
                        return exe == program_file and f.read() == feed.release
                except OSError:
                    return False
            wait_until("the same process to run the served program", runs_served_bytes,
                       timeout=120)
            if old == sha256(program_file):
                raise Failure("the program file is unchanged")
            # The kernel shows the new file before the new arguments: for a moment after the
            # switch the arguments read empty.
            def arguments():
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    return f.read().split(b"\0")[1:-1]
            wait_until("the arguments to be set", lambda: arguments() != [], timeout=30)
            expect_equal("the arguments", arguments(), [a.encode() for a in args])
            # The restarted program removes the old copy once it has set up.
            wait_until("the old copy to go",
                       lambda: not os.path.exists(program_file + ".previous"), timeout=120)
            expect_equal("the program's folder", sorted(os.listdir(os.path.dirname(program_file))),
                         [os.path.basename(program_file)])
            expect_equal("the download", feed.requests()[-1], "/" + os.path.basename(program_file))
            x11 = X11()
            window = wait_until("the restarted program's window", lambda: (
                lambda w: w if w and x11.viewable(w) else None)(x11.main_window(pid)),
                timeout=120)
            time.sleep(2)  # its page painted
            shot = x11.capture(window)
            if shot:
                write_png(os.path.join(shots, "restarted.png"), *shot)
            if not alive(pid):
                raise Failure("the restarted program ended")
            second = subprocess.run([program_file, "--test-setup", setup_file],
                                    capture_output=True, timeout=TIMEOUT)
            expect_equal("a second start's exit code", second.returncode, 0)
            if not alive(pid):
                raise Failure("the second start ended the restarted program")

        run.check("the banner installs the release and the same process restarts into it",
                  install)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if feed:
            feed.stop()
        shutil.rmtree(work, ignore_errors=True)

    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
