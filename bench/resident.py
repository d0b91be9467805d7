#!/usr/bin/python3
"""Whether the resident `talvick` grows: its memory at idle, after This computer has been live for
a while, and after many pipeline runs (a measurement, not a test).

Run it under a private X server and D-Bus, as the end-to-end tests run:

    tests/run_gui.sh /usr/bin/python3 bench/resident.py PATH/TO/talvick [LIVE_MINUTES] [RUNS]

The defaults are an hour of This computer and 1,000 runs; TALVICK_BENCH_SHORT=1 (scripts/bench
--short) takes 15 s and 20 runs, which only checks that the measurement works.

The program is started through WebKitWebDriver with empty data folders. After 10 s idle with the
main window shown the idle figures are read: private memory (pages no other process shares) of the
program and of its web process, and resident memory of the program with its WebKit processes.
Then This computer is opened by a click and left live; its figures after the first minute are the
view's own, and those read every ten minutes and at the end are shown against them; then a small pipeline (a schedule trigger, a condition, a note written to a file) is
imported as a user imports it and run the given number of times, one after the other, and after
another 10 s idle the figures are read once more, against the idle ones and against those after
the first 10 runs, each read after the same idle pause (what the engine loads once for every run
is no growth). The runs also pause the same way after every 100: in one pause the web process's
written pages land anywhere in a band some 10 % wide (where WebKit's allocators and its last
memory release left them), so growth is also given as the median of the last three pauses against
that of the first three (the first 10 runs, 100 and 200).
TALVICK_RESIDENT_EVERY_S sets how often the live figures are read (ten minutes by default).
Each figure is the median of five readings a second apart.
"""

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import webdriver_support as e2e  # noqa: E402
from startup import settled, web_process  # noqa: E402

SHORT = os.environ.get("TALVICK_BENCH_SHORT", "0") not in ("", "0")
IDLE_SECONDS = 2 if SHORT else 10
# The runs that warm the engine up before growth is counted.
WARM_RUNS = 10
# The runs pause and the figures are read after every this many.
PAUSE_EVERY = 100
# How often the live figures are read (TALVICK_RESIDENT_EVERY_S, ten minutes unless set).
EVERY_SECONDS = float(os.environ.get("TALVICK_RESIDENT_EVERY_S", "600"))


def figures(pid):
    """The program's figures in MiB, each the median of five readings a second apart (a reading
    now and then lands while WebKit holds a frame's shared buffers, some 4 MiB of the web
    process's written pages that are gone a moment later, which in one reading alone looks like
    growth)."""
    m = settled(pid)
    return {"own": m["own_private"] / 1024, "web": m["web_private"] / 1024, "whole": m["total"] / 1024,
            "own_written": m["own_written"] / 1024, "web_written": m["web_written"] / 1024}


def cpu_seconds(pid):
    """The CPU time (user and system) the process has used so far; 0 when it can't be read."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().split(") ")[-1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return 0.0


def cpu(pid):
    web = web_process(pid)
    return cpu_seconds(pid), cpu_seconds(web) if web else 0.0


def line(what, now, idle=None, against="idle"):
    text = (f"{what}: private itself {now['own']:.1f} MiB, its web process {now['web']:.1f} MiB;"
            f" resident with its WebKit processes {now['whole']:.1f} MiB")
    if idle:
        change = [f"{(now[k] - idle[k]) / idle[k] * 100:+.1f} %" if idle[k] else "n/a"
                  for k in ("own", "web", "whole")]
        text += f" (against {against}: {', '.join(change)})"
    # The pages each process wrote itself: unlike the private figure, they don't move when another
    # process that shared library pages with this one ends.
    text += f"; written by itself {now['own_written']:.1f} MiB, by its web process {now['web_written']:.1f} MiB"
    if idle:
        change = [f"{(now[k] - idle[k]) / idle[k] * 100:+.1f} %" if idle[k] else "n/a"
                  for k in ("own_written", "web_written")]
        text += f" (against {against}: {', '.join(change)})"
    print(text, flush=True)


def main():
    binary = os.path.realpath(sys.argv[1])
    live_minutes = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    if SHORT:
        live_minutes, runs = 0.25, 20
    work = tempfile.mkdtemp(prefix="talvick-resident-")
    program = e2e.DrivenProgram(binary, os.path.join(work, "notifications.log"), e2e.Keyring.UNLOCKED)
    try:
        driver = program.start(["--automation"])
        pid = program.pid
        e2e.wait_until("the pipelines view", lambda: driver.find(".pipelines-list"))
        editor = e2e.Editor(driver, e2e.X11(), pid)
        time.sleep(IDLE_SECONDS)
        idle = figures(pid)
        line(f"idle, {IDLE_SECONDS} s after start, window shown", idle)

        # This computer, live, as the user leaves it open.
        editor.click('[role="tablist"][aria-label="View"] [role="tab"]', "This computer", exact=True)
        started = time.monotonic()
        # The view's own cost (its graph, its tables, the page's garbage collector settling) is
        # what it holds after its first minute; growth is measured from there.
        time.sleep(min(60.0, live_minutes * 60))
        opened = figures(pid)
        line("This computer open 1 min", opened, idle)
        end = started + live_minutes * 60
        next_report = started + EVERY_SECONDS
        while time.monotonic() < end:
            time.sleep(min(5.0, max(0.0, end - time.monotonic())))
            if time.monotonic() >= next_report:
                line(f"This computer live {(time.monotonic() - started) / 60:.1f} min", figures(pid), opened,
                     "its first minute")
                next_report += EVERY_SECONDS
        line(f"This computer live {live_minutes:g} min", figures(pid), opened, "its first minute")

        # Runs of a small pipeline, one after the other.
        editor.click('[role="tablist"][aria-label="View"] [role="tab"]', "Pipelines", exact=True)
        folder = os.path.join(os.environ["HOME"], "Documents", "Resident runs")
        path = os.path.join(os.environ["HOME"], "Downloads", "Resident runs.json")
        e2e.write_pipeline_file(path, "Resident runs", [
            {"id": "t", "typeId": "local.schedule.every", "kind": "trigger",
             "position": {"x": 0, "y": 0}, "config": {"every": 1, "unit": "hours"}},
            {"id": "if", "typeId": "logic.if", "kind": "logic", "position": {"x": 300, "y": 0},
             "config": {"field": "firedAt", "op": "greater", "value": "0", "matchCase": False}},
            {"id": "w", "typeId": "local.file.write", "kind": "action", "position": {"x": 600, "y": 0},
             "config": {"folder": folder, "name": "fired", "text": "Fired at {{firedAt}}",
                        "createFolder": True, "confirm": False}},
        ], [{"id": "e1", "fromNode": "t", "fromPort": "out", "toNode": "if", "toPort": "in"},
            {"id": "e2", "fromNode": "if", "fromPort": "true", "toNode": "w", "toPort": "in"}])
        workflow_id = editor.import_file(path)
        began = time.monotonic()
        finished = 0
        # The CPU the runs after the first ones cost, the program's and its web process's.
        cpu_warm = None
        # Each run writes one more note into the folder: the bench waits for it there, then asks
        # the page once for the newest run (its record ends just after), so the page does little
        # for the bench. (Asking for the run list, up to 50 runs, a few times a run had the page
        # build and parse those lists, and that garbage counted as the program's growth.)
        def newest():
            return e2e.answer(e2e.invoke(driver, "pipelines_runs",
                                         {"workflowId": workflow_id, "limit": 1}), "runs")[:1]

        def notes():
            return len(os.listdir(folder)) if os.path.isdir(folder) else 0

        # The figures of every pause of the runs, the first 10 runs' first, and the time and CPU
        # the pauses took, which are not the runs'.
        pauses = []
        paused_s = 0.0
        paused_cpu = [0.0, 0.0]

        def pause():
            nonlocal paused_s
            started_pause, cpu_before = time.monotonic(), cpu(pid)
            time.sleep(IDLE_SECONDS)
            now = figures(pid)
            pauses.append(now)
            paused_s += time.monotonic() - started_pause
            for k, (a, b) in enumerate(zip(cpu_before, cpu(pid))):
                paused_cpu[k] += b - a
            return now
        for i in range(runs):
            written = notes()
            e2e.answer(e2e.invoke(driver, "pipelines_run_now", {"id": workflow_id}), "run now")
            e2e.wait_until(f"run {i + 1}'s note", lambda: notes() > written, timeout=60, every=0.01)
            done = e2e.wait_until(f"run {i + 1} to end", lambda: [
                r for r in newest() if r["status"] not in ("running", "queued", "waiting")], timeout=60)
            finished += len(done[:1])
            if i + 1 == WARM_RUNS and runs > WARM_RUNS:
                # The first runs load what every later one uses (the engine's code and caches):
                # growth is what the later runs add to this. Both figures are read after the same
                # idle pause: during runs the page's heap climbs between collections, so a figure
                # read at once lands anywhere in that climb.
                warm = pause()
                line(f"after the first {WARM_RUNS} runs and {IDLE_SECONDS} s idle", warm, idle)
                cpu_warm = cpu(pid)
                paused_cpu[:] = [0.0, 0.0]
            elif (i + 1) % PAUSE_EVERY == 0 and i + 1 < runs and cpu_warm is not None:
                line(f"after {i + 1} runs and {IDLE_SECONDS} s idle", pause(), warm,
                     f"the first {WARM_RUNS} runs")
        print(f"{finished} runs in {time.monotonic() - began - paused_s:.0f} s", flush=True)
        if cpu_warm is not None:
            own, web = (b - a - p for a, b, p in zip(cpu_warm, cpu(pid), paused_cpu))
            later = runs - WARM_RUNS
            print(f"CPU of the {later} runs after the first {WARM_RUNS}: itself {own:.1f} s, its web"
                  f" process {web:.1f} s ({own / later * 1000:.1f} ms and {web / later * 1000:.1f} ms"
                  " a run)", flush=True)
        time.sleep(IDLE_SECONDS)
        after = figures(pid)
        pauses.append(after)
        line(f"after {runs} runs and {IDLE_SECONDS} s idle", after, idle, "the idle start")
        if runs > WARM_RUNS:
            line(f"after {runs} runs", after, warm, f"the first {WARM_RUNS} runs")
        if len(pauses) >= 6:
            first, last = ({k: statistics.median(p[k] for p in part) for k in part[0]}
                           for part in (pauses[:3], pauses[-3:]))
            line("the last three pauses (median)", last, first, "the first three")
    finally:
        program.stop()


if __name__ == "__main__":
    main()
