#!/usr/bin/python3
"""End-to-end run of the real `talvick` program, driven through WebKitWebDriver.

Run it through tests/run_gui.sh (private X server, private D-Bus, private folders):

    tests/run_gui.sh /usr/bin/python3 app_e2e.py PATH/TO/talvick

What it checks, in one run of the program started hidden in the tray ("--background"):
  - the main window loads the embedded page;
  - a script in the page invokes `app_info` and gets its answer;
  - `app_inf`, a name no command has, is refused before any handler with the ACL text (a window's
    permission set grants only names of commands; "Command … not found" is what a granted name
    without a handler gets, which the headless shell tests cover);
  - a command outside the main window's permission set is answered with the ACL text;
  - an event the back end emits reaches the page's listener;
  - a second start of the program exits 0 and the first one shows its window;
  - closing the main window (as the window manager does) hides it, keeps the program running and
    shows the close-to-tray notice once;
  - ending the WebDriver session ends the program.
The W3C WebDriver protocol is spoken with the standard library alone; nothing leaves loopback.
"""

import ctypes
import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

TIMEOUT = 60  # seconds for any one wait; only a guard against a hang


class Failure(Exception):
    pass


def wait_until(what, check, timeout=TIMEOUT, every=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(every)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ------------------------------------------------------------------------------------------------
# WebDriver


class WebDriverError(Exception):
    pass


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=TIMEOUT):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read().decode() or "{}").get("value")
        except urllib.error.HTTPError as e:
            text = e.read().decode(errors="replace")
            try:
                value = json.loads(text).get("value", {})
                raise WebDriverError(f"{value.get('error')}: {value.get('message')}") from None
            except ValueError:
                raise WebDriverError(f"HTTP {e.code}: {text}") from None

    def status(self):
        try:
            return self.request("GET", "/status", timeout=2)
        except (OSError, WebDriverError):
            return None

    def new_session(self, binary, args):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        value = self.request("POST", "/session", caps, timeout=120)
        self.session = value["sessionId"]

    def s(self, path):
        return f"/session/{self.session}{path}"

    def url(self):
        return self.request("GET", self.s("/url"))

    def execute(self, script, *args):
        return self.request("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.request("POST", self.s("/execute/async"),
                            {"script": script, "args": list(args)})

    def delete_session(self):
        if self.session:
            self.request("DELETE", self.s(""), timeout=30)
            self.session = None


# A call through the page's bridge, answered as {"ok": value} or {"error": sentence}.
INVOKE = """
const done = arguments[arguments.length - 1];
window.__TALVICK__.invoke(arguments[0], arguments[1]).then(
  (value) => done({ok: value === undefined ? null : value}),
  (reason) => done({error: typeof reason === 'string' ? reason : String(reason && reason.message || reason)}));
"""


def invoke(driver, command, args=None):
    return driver.execute_async(INVOKE, command, args or {})


# ------------------------------------------------------------------------------------------------
# The X server's view of the program's windows (libX11 through ctypes)


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


IS_VIEWABLE = 2
CLIENT_MESSAGE = 33


class X11:
    def __init__(self):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                      ctypes.POINTER(ctypes.c_ulong),
                                      ctypes.POINTER(ctypes.c_ulong),
                                      ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                      ctypes.POINTER(ctypes.c_uint)]
        self.x.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
            ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        self.x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                                ctypes.POINTER(XWindowAttributes)]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                      ctypes.c_long, ctypes.POINTER(XEvent)]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.d = self.x.XOpenDisplay(None)
        if not self.d:
            raise Failure("can't open the X display")
        self.root = self.x.XDefaultRootWindow(self.d)

    def atom(self, name):
        return self.x.XInternAtom(self.d, name.encode(), 0)

    def prop(self, window, name, kind):
        actual = ctypes.c_ulong()
        fmt = ctypes.c_int()
        n = ctypes.c_ulong()
        after = ctypes.c_ulong()
        data = ctypes.c_void_p()
        rc = self.x.XGetWindowProperty(self.d, window, self.atom(name), 0, 1024, 0,
                                       self.atom(kind), ctypes.byref(actual), ctypes.byref(fmt),
                                       ctypes.byref(n), ctypes.byref(after), ctypes.byref(data))
        if rc != 0 or not data.value:
            return None
        try:
            if kind == "CARDINAL" and fmt.value == 32 and n.value >= 1:
                return ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0]
            if fmt.value == 8:
                return ctypes.string_at(data, n.value).decode(errors="replace")
            return None
        finally:
            self.x.XFree(data)

    def toplevels(self):
        root_ret = ctypes.c_ulong()
        parent = ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        n = ctypes.c_uint()
        self.x.XSync(self.d, 0)
        if not self.x.XQueryTree(self.d, self.root, ctypes.byref(root_ret), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(n)):
            return []
        out = [children[i] for i in range(n.value)]
        if children:
            self.x.XFree(children)
        return out

    def main_window(self, pid):
        """The program's top-level window titled "Talvick", or None."""
        for w in self.toplevels():
            if self.prop(w, "_NET_WM_PID", "CARDINAL") != pid:
                continue
            if self.prop(w, "_NET_WM_NAME", "UTF8_STRING") == "Talvick":
                return w
        return None

    def viewable(self, window):
        attrs = XWindowAttributes()
        if not self.x.XGetWindowAttributes(self.d, window, ctypes.byref(attrs)):
            return False
        return attrs.map_state == IS_VIEWABLE

    def close(self, window):
        """What a window manager does when the user clicks the close button."""
        ev = XEvent()
        ev.xclient.type = CLIENT_MESSAGE
        ev.xclient.window = window
        ev.xclient.message_type = self.atom("WM_PROTOCOLS")
        ev.xclient.format = 32
        ev.xclient.data[0] = self.atom("WM_DELETE_WINDOW")
        ev.xclient.data[1] = 0  # CurrentTime
        self.x.XSendEvent(self.d, window, 0, 0, ctypes.byref(ev))
        self.x.XFlush(self.d)


# ------------------------------------------------------------------------------------------------


def program_pids(binary):
    real = os.path.realpath(binary)
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == real:
                pids.append(int(entry))
        except OSError:
            pass
    return pids


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1].split()[0] != "Z"
    except OSError:
        return False


class Run:
    def __init__(self, binary):
        self.binary = os.path.realpath(binary)
        self.failures = []
        self.passed = 0

    def check(self, name, fn):
        try:
            fn()
            self.passed += 1
            print(f"PASS {name}", flush=True)
        except (Failure, WebDriverError, AssertionError, OSError) as e:
            self.failures.append(name)
            print(f"FAIL {name}: {e}", flush=True)


def expect_equal(what, got, wanted):
    if got != wanted:
        raise Failure(f"{what}: got {got!r}, wanted {wanted!r}")


def main():
    binary = sys.argv[1]
    run = Run(binary)
    runtime = os.environ["XDG_RUNTIME_DIR"]
    data_dir = os.path.join(os.environ["APPDATA"], "app.talvick")
    notices_log = os.path.join(runtime, "notifications.log")

    services = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__),
                                                                  "desktop_services.py"),
                                 notices_log], stdout=subprocess.PIPE, text=True)
    driver_proc = None
    driver = None
    pid = None
    try:
        if services.stdout.readline().strip() != "ready":
            raise Failure("the desktop services did not start")

        port = free_port()
        env = dict(os.environ, TALVICK_AUTOMATION="1")
        driver_proc = subprocess.Popen(["/usr/bin/WebKitWebDriver", f"--port={port}"], env=env,
                                       stdout=subprocess.DEVNULL)
        driver = WebDriver(port)
        wait_until("WebKitWebDriver", driver.status)
        driver.new_session(run.binary, ["--automation", "--background"])
        pid = wait_until("the program's process", lambda: next(iter(program_pids(binary)), None))
        x11 = X11()

        def first_load():
            expect_equal("page address", driver.url(), "talvick://localhost/index.html")
            state = wait_until("the page's first load", lambda: driver.execute(
                "return document.readyState === 'complete' && "
                "document.getElementById('root') && "
                "document.getElementById('root').childElementCount > 0 && "
                "{title: document.title, bridge: typeof window.__TALVICK__, "
                " secure: window.isSecureContext}"))
            expect_equal("page", state, {"title": "Talvick", "bridge": "object", "secure": True})

        run.check("the main window loads the embedded page", first_load)

        def hidden_at_start():
            # The page has loaded, so setup has run: a window it kept hidden was never mapped.
            window = x11.main_window(pid)
            if window and x11.viewable(window):
                raise Failure("the main window is shown although the start asked for the tray")

        run.check("a start with --background stays in the tray", hidden_at_start)

        run.check("app_info answers", lambda: expect_equal(
            "app_info", invoke(driver, "app_info"),
            {"ok": {"arch": "x86_64", "os": "linux", "version": "0.1.1"}}))
        run.check("app_inf is refused", lambda: expect_equal(
            "app_inf", invoke(driver, "app_inf"), {"error": "Command app_inf not allowed by ACL"}))
        run.check("a command outside the window's permission set is refused", lambda: expect_equal(
            "plugin:window|set_title", invoke(driver, "plugin:window|set_title", {"title": "x"}),
            {"error": "Command plugin:window|set_title not allowed by ACL"}))

        def second_start():
            driver.execute_async("""
                const done = arguments[arguments.length - 1];
                window.__e2e_events = [];
                window.__TALVICK__.listen('background_shown',
                    (e) => window.__e2e_events.push(e)).then(() => done(true));""")
            second = subprocess.run([run.binary], env=dict(os.environ), capture_output=True,
                                    text=True, timeout=TIMEOUT)
            expect_equal("second start's exit code", second.returncode, 0)
            expect_equal("second start's standard error", second.stderr, "")
            events = wait_until("background_shown in the page",
                                lambda: driver.execute("return window.__e2e_events.length > 0 "
                                                       "&& window.__e2e_events;"))
            expect_equal("event", [e.get("event") for e in events], ["background_shown"])
            expect_equal("payload", events[0].get("payload"), None)
            wait_until("the main window to show",
                       lambda: x11.viewable(x11.main_window(pid) or 0))
            if not alive(pid):
                raise Failure("the first copy ended")

        run.check("a second start hands over and the back end's event reaches the page",
                  second_start)

        def close_keeps_running():
            window = x11.main_window(pid)
            x11.close(window)
            wait_until("the main window to hide", lambda: not x11.viewable(window))
            if not alive(pid):
                raise Failure("closing the main window ended the program")
            expect_equal("the page still answers", invoke(driver, "background_settings")["ok"]
                         ["dontRunInBackground"], False)
            notices = wait_until("the close-to-tray notice", lambda: os.path.exists(notices_log)
                                 and open(notices_log, encoding="utf-8").read().splitlines())
            # Not installed with a desktop entry, the notice comes from the program by its file name.
            expect_equal("notice", [json.loads(n) for n in notices], [{
                "app": os.path.basename(binary), "summary": "Talvick",
                "body": "Talvick is still running in the hidden icons. Pipelines keep working."}])
            with open(os.path.join(data_dir, "background.json"), encoding="utf-8") as f:
                expect_equal("hideNoticeShown", json.load(f)["hideNoticeShown"], True)

        run.check("closing the main window keeps the program running in the tray",
                  close_keeps_running)

        def session_end_quits():
            driver.delete_session()
            wait_until("the program to end", lambda: not alive(pid))

        run.check("ending the session ends the program", session_end_quits)
    except (Failure, WebDriverError, OSError) as e:
        run.failures.append("setup")
        print(f"FAIL setup: {e}", flush=True)
    finally:
        if driver and driver.session:
            try:
                driver.delete_session()
            except (WebDriverError, OSError):
                pass
        for proc in (driver_proc, services):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
        if pid and alive(pid):
            os.kill(pid, 15)

    print(f"{run.passed} passed, {len(run.failures)} failed", flush=True)
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
