#!/usr/bin/python3
"""The local AI in the real window of the talvick-e2e build, driven by clicks, with a stand-in for
the `ollama` program on the PATH.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 local_ai_e2e.py PATH/TO/talvick-e2e PATH/TO/talvick_fake_ollama \
        SCREENSHOT_FOLDER

The stand-in is copied as "ollama" into a folder only we can write, which leads the PATH, with
OLLAMA_HOST naming a free loopback port; it starts with its model in memory and sends a download's
progress slowly. In the window:
- start-up launches it: This computer's AI usage box says "Local · Ollama · free"; a click opens
  the Ollama panel, which lists the model in memory (screenshot ollama-panel);
- the GPU box opens the GPU and local AI panel; a model's "Download …" button shows the download
  box, whose progress bar moves up to the end, and the model is then listed as installed
  (screenshots gpu-download, gpu-downloaded);
- "Offline" in the Ollama panel asks first (ollama-offline-confirm); "Take Ollama offline" ends
  the server, whose port closes, and the panel says so (ollama-offline); "Online" and "Bring
  Ollama online" start it again.
"""

import os
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver_support import (DrivenProgram, Failure, Keyring, Run, answer,  # noqa: E402
                               free_port, invoke, stop_programs_run_from, wait_until)

TEXT = "return (document.querySelector(arguments[0]) || {}).textContent || null"
PANEL = "aside.detail-panel"


def port_open(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def main():
    binary, fake, shots = sys.argv[1], sys.argv[2], sys.argv[3]
    run = Run(binary)
    folder = tempfile.mkdtemp(prefix="talvick-ollama-path-")
    os.chmod(folder, 0o755)
    program_file = os.path.join(folder, "ollama")
    shutil.copy(fake, program_file)
    os.chmod(program_file, 0o755)
    port = free_port()
    os.environ["PATH"] = folder + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
    os.environ["OLLAMA_HOST"] = f"127.0.0.1:{port}"
    os.environ["FAKE_OLLAMA_PULL_PAUSE_MS"] = "600"
    os.environ["FAKE_OLLAMA_LOADED"] = "qwen3:0.6b"
    # An unlocked keychain, as a signed-in user has: the status asks it for the web-search key.
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        driver = program.start(["--automation"])
        wait_until("the page's first load", lambda: driver.execute(
            "return document.readyState === 'complete' && !!window.__TALVICK__"))

        click = driver.click_on

        def shot(name):
            # The window's picture follows its page a moment later.
            time.sleep(1)
            driver.screenshot(os.path.join(shots, f"{name}.png"))

        def panel_text():
            return " ".join((driver.execute(TEXT, PANEL) or "").split())

        def panel_says(what, text, timeout=60):
            return wait_until(what, lambda: text in panel_text() and panel_text(), timeout=timeout)

        def open_ollama_panel():
            click('button[title="Open the Ollama panel"]')
            panel_says("the Ollama panel", "Ollama · local AI")

        def launched():
            click('[role="tablist"][aria-label="View"] [role="tab"]', "This computer", exact=True)
            click('[aria-label="Processes layout"] [role="tab"]', "Tree", exact=True)
            wait_until("the AI usage box to see Ollama running", lambda: driver.execute(
                "const b = document.querySelector('button[title=\"Open the Ollama panel\"]');"
                "return b && b.textContent.includes('Local · Ollama · free')"))
            status = answer(invoke(driver, "ai_status"), "ai_status")
            launch = status.get("launch") or {}
            if launch.get("state") != "started" or launch.get("path") != program_file:
                raise Failure(f"the launch at start-up is {launch!r}")
            if not port_open(port):
                raise Failure("nothing listens on the Ollama port")
            open_ollama_panel()
            wait_until("the model in memory", lambda: driver.execute(
                "return [...document.querySelectorAll('.ai-models tbody tr td:first-child')]"
                ".map((td) => td.textContent).join(',') === 'qwen3:0.6b'"))
            text = panel_text()
            for part in ("Loaded models1", "Unload", "Models stay loaded for 5 minutes"):
                if part not in text:
                    raise Failure(f"the Ollama panel lacks {part!r}: {text}")
            shot("ollama-panel")

        run.check("start-up launches Ollama and its panel lists the model in memory", launched)

        def download():
            click('[data-node="res:gpu"]')
            panel_says("the advisor", "Models Talvick offers")
            model = wait_until("a model to download", lambda: driver.execute(
                "const b = [...document.querySelectorAll('aside.detail-panel button')]"
                ".find((x) => /^Download qwen3:/.test(x.textContent.trim()) && !x.disabled);"
                "return b ? b.textContent.trim().slice('Download '.length) : null"))
            click("aside.detail-panel button", f"Download {model}", exact=True)
            bar = '[role="progressbar"][aria-label="Downloading %s"]' % model
            seen = []

            def bar_value():
                """The bar's percentage (also noted in `seen`), or None once it is gone."""
                value = driver.execute(
                    "const b = document.querySelector(arguments[0]);"
                    "return b ? Number(b.getAttribute('aria-valuenow') ?? -1) : null", bar)
                if value is not None and value >= 0 and (not seen or seen[-1] != value):
                    seen.append(value)
                return value

            wait_until("the progress bar midway", lambda: 20 <= (bar_value() or 0) < 100, every=0.1)
            line = driver.execute(TEXT, ".download-line span")
            if not line or not line.startswith(f"Downloading {model}: "):
                raise Failure(f"the download line says {line!r}")
            driver.screenshot(os.path.join(shots, "gpu-download.png"))  # at once: it moves

            wait_until("the download to end", lambda: bar_value() is None, every=0.1)
            if seen != sorted(seen) or seen[-1] < 90:
                raise Failure(f"the progress bar went {seen}")
            wait_until("the model listed as installed", lambda: driver.execute(
                "const row = document.querySelector(`[data-model=\"${arguments[0]}\"]`)"
                " || document.querySelector('.advice-recommended');"
                "return row && row.textContent.includes('Installed')", model))
            names = [m["name"] for m in answer(invoke(driver, "ai_status"), "ai_status")["models"]]
            if model not in names:
                raise Failure(f"Ollama's models after the download are {names}")
            shot("gpu-downloaded")

        run.check("a download from the GPU panel shows its progress bar to the end", download)

        def offline():
            open_ollama_panel()
            click(f'{PANEL} [role="radiogroup"][aria-label="Status"] [role="radio"]', "Offline",
                  exact=True)
            wait_until("the offline confirmation's list", lambda: driver.execute(
                "const d = document.querySelector('[role=\"dialog\"][aria-label=\"Take Ollama offline\"]');"
                "return d && d.textContent.includes('No switched-on pipeline uses Ollama.')"))
            shot("ollama-offline-confirm")
            click(f"{PANEL} [role=\"dialog\"] button", "Take Ollama offline", exact=True)
            panel_says("the panel to say offline", "Ollama is offline: Talvick quit it")
            panel_says("the result", "No pipeline needed switching off.")
            wait_until("the Ollama server to end", lambda: not port_open(port))
            checked = driver.execute(
                "return document.querySelector('[aria-label=\"Status\"] [aria-checked=\"true\"]')"
                ".textContent")
            if checked != "Offline":
                raise Failure(f"the Status choice shows {checked!r}")
            shot("ollama-offline")

        run.check("Offline ends the Ollama server and the panel says so", offline)

        def online():
            click(f'{PANEL} [role="radiogroup"][aria-label="Status"] [role="radio"]', "Online",
                  exact=True)
            click(f"{PANEL} [role=\"dialog\"][aria-label=\"Bring Ollama online\"] button",
                  "Bring Ollama online", exact=True)
            panel_says("the online result", "Ollama is online again.")
            wait_until("the Ollama server to listen again", lambda: port_open(port))
            panel_says("the panel to see it running", "Loaded models")

        run.check("Online starts Ollama again", online)
    except Failure as e:
        run.setup_failed(e)
    finally:
        program.stop()
        stop_programs_run_from(program_file)
        shutil.rmtree(folder, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
