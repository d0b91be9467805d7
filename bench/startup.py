#!/usr/bin/python3
"""Start-up time and resident memory of the real `talvick` program (a measurement, not a test).

Run it under a private X server and D-Bus, as the end-to-end tests run:

    tests/run_gui.sh /usr/bin/python3 bench/startup.py PATH/TO/talvick [RUNS]
    (or: ninja bench_startup, or scripts/bench with every other benchmark)

For each run the program is started through WebKitWebDriver (which the page's load time does not
wait for) from a small wrapper that notes the wall-clock time just before it becomes the program;
the start-up time is from that moment to the end of the main page's load event, as the page's own
performance timing reports it. The first run starts with empty data folders; the later ones find
the webview's cache of the earlier ones. The steps printed after it are the program's own marks,
then the page's: when its web process began fetching it, when its HTML had arrived and when its
scripts had run (DOMContentLoaded), from the same timing.

After the last run's page has loaded, the program idles 10 s with its window shown, then the window
is closed into the tray and the program idles another 10 s, and once more 10 s after the hidden
window has let its page go (a minute after it was hidden; not in the short mode); resident memory
(VmRSS) is read after each idle, for the program's own process and with its WebKit helper
processes, and private memory (pages no other process shares) for the program and for its web
process, with the part of it they wrote themselves (which, unlike library pages, doesn't depend on
what else runs on the machine); each figure is the median of five readings a second apart.

The floor is measured in the same run: bench/floor's webkit_floor, one window with one WebKit view
and a local page as large as the program's own, started the same way and as many times, with the
same WebKit rendering choices the program made for itself; its start-up is to the view's load
finishing, and its memory is read after the same idle.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import webdriver_support as e2e  # noqa: E402

# TALVICK_BENCH_SHORT=1 (scripts/bench --short) idles 1 s: it checks that the measurement works.
SHORT = os.environ.get("TALVICK_BENCH_SHORT", "0") not in ("", "0")
IDLE_SECONDS = 1 if SHORT else 10


def kib_fields(path, names):
    """The sum of the named "Name:  N kB" lines of a /proc file; 0 when it can't be read."""
    total = 0
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(names):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def rss_kib(pid):
    return kib_fields(f"/proc/{pid}/status", ("VmRSS:",))


def private_kib(pid):
    """Private_Clean + Private_Dirty: what the process alone holds in memory."""
    return kib_fields(f"/proc/{pid}/smaps_rollup", ("Private_Clean:", "Private_Dirty:"))


def dirty_kib(pid):
    """Private_Dirty alone: the pages the process wrote itself. Unlike the clean private pages
    (library code no other process happens to map just then) it does not change with what else
    runs on the machine, so it compares the program with the floor fairly."""
    return kib_fields(f"/proc/{pid}/smaps_rollup", ("Private_Dirty:",))


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def web_process(pid):
    return next((c for c in children(pid) if comm(c).startswith("WebKitWebProces")), None)


def rendering_choices(pid):
    """The WebKit rendering variables the program's web process was started with."""
    web = web_process(pid)
    chosen = {}
    if web is None:
        return chosen
    try:
        with open(f"/proc/{web}/environ", "rb") as f:
            for entry in f.read().split(b"\0"):
                name, _, value = entry.decode(errors="replace").partition("=")
                if name in ("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_DMABUF_RENDERER",
                            "GDK_GL"):
                    chosen[name] = value
    except OSError:
        pass
    return chosen


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().split(") ")[-1].split()[1]) == pid:
                    out.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return out


def memory(pid):
    own = rss_kib(pid)
    helpers = {c: rss_kib(c) for c in children(pid)}
    return own, own + sum(helpers.values()), len(helpers)


# Each memory figure is the median of this many readings a second apart, the first after the idle
# pause. The web process gives back what its start left behind at WebKit's first memory check, ten
# seconds after it started, which is where a single reading 10 s after the window showed lands:
# in one run it read 44.4 MiB written, and 38.9 and 37.2 MiB in the next two seconds.
READINGS = 5


def settled(pid):
    """The program's memory figures (KiB), each the median of READINGS readings a second apart."""
    readings = []
    for i in range(READINGS):
        if i:
            time.sleep(1)
        own, total, helpers = memory(pid)
        web = web_process(pid)
        readings.append({"own": own, "total": total, "helpers": helpers,
                         "own_private": private_kib(pid), "web_private": private_kib(web) if web else 0,
                         "own_written": dirty_kib(pid), "web_written": dirty_kib(web) if web else 0})
    return {k: statistics.median(r[k] for r in readings) for k in readings[0]}


def memory_text(name, m):
    return (f"{name} {m['own'] / 1024:.1f} MiB; with its {m['helpers']:.0f} WebKit processes "
            f"{m['total'] / 1024:.1f} MiB; private: itself {m['own_private'] / 1024:.1f} MiB, its web "
            f"process {m['web_private'] / 1024:.1f} MiB (written by it: {m['own_written'] / 1024:.1f} MiB, "
            f"{m['web_written'] / 1024:.1f} MiB)")


def floor_page(work):
    """A page as large as the program's own (its index page and every asset), in one file."""
    dist = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui", "dist")
    size = 0
    for folder, _dirs, files in os.walk(dist):
        size += sum(os.path.getsize(os.path.join(folder, name)) for name in files)
    page = os.path.join(work, "floor.html")
    with open(page, "w") as f:
        f.write("<!doctype html><html><head><meta charset=utf-8><title>Floor</title></head><body>"
                "<h1>Floor</h1><script>const text = '")
        f.write("x" * max(size, 1))
        f.write("'; document.body.append(String(text.length));</script></body></html>")
    return page


def measure_floor(floor, work, runs, env):
    page = floor_page(work)
    stamp = os.path.join(work, "floor-started")
    wrapper = os.path.join(work, "floor-timed")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\ndate +%s%N > "{stamp}"\nexec "{floor}" "$@"\n')
    os.chmod(wrapper, 0o755)
    times = []
    for i in range(runs):
        proc = subprocess.Popen([wrapper, page], stdout=subprocess.PIPE, text=True,
                                env=dict(os.environ, **env))
        try:
            line = proc.stdout.readline().strip()
            if not line.startswith("loaded "):
                raise SystemExit(f"the floor program said {line!r}")
            with open(stamp) as f:
                times.append((int(line.split()[1]) - int(f.read().strip())) / 1e6)
            if i + 1 == runs:
                time.sleep(IDLE_SECONDS)
                print(f"floor: resident memory after {IDLE_SECONDS} s idle, window shown: "
                      f"{memory_text('itself', settled(proc.pid))}")
        finally:
            proc.terminate()
            proc.wait(timeout=10)
    print(f"floor: start-up to the page's load: first run {times[0]:.0f} ms")
    if len(times) > 1:
        later = times[1:]
        print(f"  later runs: median {statistics.median(later):.0f} ms, "
              f"min {min(later):.0f} ms, max {max(later):.0f} ms ({len(later)} runs)")


def start(driver, wrapper, stamp, probe, steps):
    for path in (stamp, probe):
        if os.path.exists(path):
            os.remove(path)
    driver.new_session(wrapper, ["--automation"])
    loaded_ms = e2e.wait_until("the page's load event", lambda: driver.execute(
        "return performance.timing.loadEventEnd > 0 && performance.timing.loadEventEnd;"))
    with open(stamp) as f:
        started_ns = int(f.read().strip())
    # The program's own marks: the moment each start-up step ended, from the same start stamp.
    marks = []
    if os.path.exists(probe):
        with open(probe) as f:
            for line in f:
                name, _, ns = line.strip().rpartition(" ")
                if name and ns.isdigit():
                    marks.append((name, int(ns) / 1e6 - started_ns / 1e6))
    # The page's own steps, from its navigation timing (on the same wall clock): when its web
    # process began fetching it, when its HTML had arrived, and when its module scripts had run.
    timing = driver.execute(
        "const n = performance.getEntriesByType('navigation')[0];"
        "return n ? [performance.timeOrigin + n.fetchStart, performance.timeOrigin + n.responseEnd,"
        " performance.timeOrigin + n.domContentLoadedEventEnd] : null;")
    if timing:
        for name, ms in zip(("page fetch started", "page's HTML read", "page's scripts run"), timing):
            marks.append((name, ms - started_ns / 1e6))
    marks.append(("page loaded", loaded_ms - started_ns / 1e6))
    steps.append(marks)
    return loaded_ms - started_ns / 1e6


def print_steps(steps):
    """Median over the runs of when each start-up step ended, and what it took."""
    later = steps[1:] or steps
    names = [name for name, _ in later[0]]
    print("start-up steps (ms from start to the step's end, median of the later runs; the step's own ms):")
    previous = 0.0
    for name in names:
        ends = [dict(run).get(name) for run in later]
        ends = [e for e in ends if e is not None]
        if not ends:
            continue
        end = statistics.median(ends)
        print(f"  {name:<26} {end:7.0f} ms  ({end - previous:+.0f} ms)")
        previous = end


def main():
    binary = os.path.realpath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    work = tempfile.mkdtemp(prefix="talvick-bench-")
    stamp = os.path.join(work, "started")
    probe = os.path.join(work, "steps")
    wrapper = os.path.join(work, "talvick-timed")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\ndate +%s%N > "{stamp}"\n'
                f'TALVICK_STARTUP_PROBE="{probe}" exec "{binary}" "$@"\n')
    os.chmod(wrapper, 0o755)

    services = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(os.path.dirname(e2e.__file__), "desktop_services.py"),
         os.path.join(work, "notifications.log")], stdout=subprocess.PIPE, text=True)
    port = e2e.free_port()
    driver_proc = subprocess.Popen(["/usr/bin/WebKitWebDriver", f"--port={port}"],
                                   env=dict(os.environ, TALVICK_AUTOMATION="1"),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = e2e.WebDriver(port)
    try:
        if services.stdout.readline().strip() != "ready":
            raise SystemExit("the desktop services did not start")
        e2e.wait_until("WebKitWebDriver", driver.status)
        times = []
        steps = []
        for i in range(runs):
            times.append(start(driver, wrapper, stamp, probe, steps))
            if i + 1 < runs:
                pid = next(iter(e2e.program_pids(binary, driver_proc.pid)), None)
                driver.delete_session()
                e2e.wait_until("the program to end", lambda: not pid or not e2e.alive(pid))
        print(f"start-up to the main page's load: first run {times[0]:.0f} ms (empty folders)")
        if len(times) > 1:
            later = times[1:]
            print(f"  later runs: median {statistics.median(later):.0f} ms, "
                  f"min {min(later):.0f} ms, max {max(later):.0f} ms ({len(later)} runs)")
        print_steps(steps)

        # The program WebKitWebDriver started (another run of it may be on the machine), and its
        # window, which can be mapped only after the page's load event.
        pid = e2e.wait_until("the program's process", lambda: next(
            iter(e2e.program_pids(binary, driver_proc.pid)), None))
        x11 = e2e.X11()
        windows = e2e.wait_until("the program's window", lambda: x11.shown_windows(pid))
        time.sleep(IDLE_SECONDS)
        print(f"resident memory after {IDLE_SECONDS} s idle, window shown: "
              f"{memory_text('talvick', settled(pid))}")
        choices = rendering_choices(pid)
        # Closed as a user closes them: the main window goes to the tray.
        closing = x11.shown_windows(pid) or windows
        for window in closing:
            x11.close(window)
        e2e.wait_until("the window to hide", lambda: not any(x11.viewable(w) for w in closing))
        time.sleep(IDLE_SECONDS)
        print(f"resident memory after {IDLE_SECONDS} s idle, window hidden: "
              f"{memory_text('talvick', settled(pid))}")
        if not SHORT:
            # A window left hidden lets its page go after a minute: the figures once it has.
            web = web_process(pid)
            e2e.wait_until("the hidden window's page to go", lambda: web_process(pid) != web,
                           timeout=120, every=0.5)
            time.sleep(IDLE_SECONDS)
            print(f"resident memory with the window hidden and its page let go: "
                  f"{memory_text('talvick', settled(pid))}")
            # WebKitWebDriver ended its session with the page's process: the program is ended as
            # the session's end would have ended it.
            driver.session = None
            os.kill(pid, 15)
        if driver.session:
            driver.delete_session()
        e2e.wait_until("the program to end", lambda: not e2e.alive(pid))
        floor = os.path.join(os.path.dirname(os.path.dirname(binary)), "bench", "floor", "webkit_floor")
        print("floor rendering choices: " + (", ".join(f"{k}={v}" for k, v in choices.items()) or "none"))
        measure_floor(floor, work, runs, choices)
    finally:
        try:
            if driver.session:
                driver.delete_session()
        except (e2e.WebDriverError, OSError):
            pass
        for proc in (driver_proc, services):
            if proc.poll() is None:
                proc.terminate()
                proc.wait(timeout=10)


if __name__ == "__main__":
    main()
