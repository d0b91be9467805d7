#!/usr/bin/python3
"""What the end-to-end tests share: the W3C WebDriver protocol spoken to WebKitWebDriver with the
standard library alone, calls through the page's own bridge, the X server's view of the program's
windows (libX11 through ctypes), the program and its driver started and stopped, and the small
pass/fail bookkeeping of a run. Nothing leaves loopback.
"""

import base64
import ctypes
import enum
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import zlib

TIMEOUT = 60  # seconds for any one wait; only a guard against a hang
HERE = os.path.dirname(os.path.abspath(__file__))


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


def expect_equal(what, got, wanted):
    if got != wanted:
        raise Failure(f"{what}: got {got!r}, wanted {wanted!r}")


# ------------------------------------------------------------------------------------------------
# WebDriver

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"  # the W3C key of a web element reference
CONTROL = "\ue009"  # the WebDriver key value of the Control key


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

    # Elements are found by a script in the page so that a visible text can pick among the
    # matches of a selector; the script hands back a web element reference.
    FIND = """
    const [css, text, exact] = arguments;
    const norm = (s) => s.replace(/\\s+/g, ' ').trim();
    for (const el of document.querySelectorAll(css)) {
      if (text === null) return el;
      const t = norm(el.textContent || '');
      if (exact ? t === text : t.includes(text)) return el;
    }
    return null;
    """

    def find(self, css, text=None, exact=False):
        """The first element matching `css` (and holding `text`, when given), or None; also None
        when the page drew the element again while its reference was being made (a later look
        finds the new one). Whether something is gone is asked with `exists`."""
        try:
            return self.execute(self.FIND, css, text, exact)
        except WebDriverError as e:
            if "stale element" in str(e):
                return None
            raise

    def exists(self, css):
        """Whether an element matches `css` now (no element reference, which could go stale)."""
        return self.execute("return document.querySelector(arguments[0]) !== null", css)

    def wait_for(self, what, css, text=None, exact=False, timeout=TIMEOUT):
        return wait_until(what, lambda: self.find(css, text, exact), timeout)

    @staticmethod
    def element_id(element):
        return element[ELEMENT]

    def click(self, element):
        try:
            self.request("POST", self.s(f"/element/{self.element_id(element)}/click"), {})
        except WebDriverError as e:
            # Scrolled out of sight inside a panel (under its sticky head, say): the user scrolls
            # to it first, then clicks.
            if "not interactable" not in str(e):
                raise
            # An option is not laid out itself: its list is what comes into sight.
            self.execute("(arguments[0].closest('select') || arguments[0])"
                         ".scrollIntoView({block: 'center'})", element)
            self.request("POST", self.s(f"/element/{self.element_id(element)}/click"), {})

    def click_on(self, css, text=None, exact=False):
        """Waits for the element of `css` (holding `text`, when given) and clicks it; a refused
        click is a Failure."""
        element = self.wait_for(f"{css} {text or ''}".strip(), css, text, exact)
        try:
            self.click(element)
        except WebDriverError as e:
            raise Failure(f"clicking {css} {text or ''}: {e}") from None

    def click_until(self, what, click_once, shown):
        """Clicks as a user does whose click may miss: on a busy machine a box or a panel's
        button can move between the look and the click (a panel still filling in, a graph row
        taken by another app). Each click is followed by a look, and the user clicks again only
        if nothing came of it, since a second click on a graph box closes its panel."""
        def attempt():
            if shown():
                return True
            try:
                click_once()
                wait_until(what, shown, timeout=3)
            except (Failure, WebDriverError):
                return False
            return True

        wait_until(what, attempt)

    def text_of(self, css):
        """The text of the first element matching `css`, or "" when there is none."""
        return self.execute(
            "const e = document.querySelector(arguments[0]); return e ? e.textContent : ''", css)

    def open_app_details(self, name, from_other=True):
        """Opens an app's details on This computer's graph by a click on its box, or, when the
        graph has folded it into "Other" on a busy machine, from that box's list (unless
        `from_other` is False: a test that goes on with the box itself waits for it)."""
        box, other = f'[data-node="app:{name}"]', '[data-node="bucket:other"]'
        title = 'aside[aria-label="Details"] h3'

        def click_once():
            if self.exists(box):
                self.click_on(box)
            elif from_other and self.exists(other):
                if self.text_of(title) != "Other apps":
                    self.click_on(other)
                cell = wait_until("the row under Other", lambda: self.find(
                    'aside[aria-label="Details"] .proc-table td', name, exact=True), timeout=5)
                self.click(cell)

        self.click_until(f"the details of {name}", click_once, lambda: name in self.text_of(title))

    def send_keys(self, element, text):
        self.request("POST", self.s(f"/element/{self.element_id(element)}/value"), {"text": text})

    def select_all(self, element):
        """Clicks into a text field and selects all its text with Control+A (held through the
        actions API: element send keys would keep Control down for every later key)."""
        self.click(element)
        self.perform([{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": CONTROL}, {"type": "keyDown", "value": "a"},
            {"type": "keyUp", "value": "a"}, {"type": "keyUp", "value": CONTROL}]}])
        self.release_actions()

    def replace_text(self, element, text):
        """Types `text` over everything in a text field, as a user who selects all and types."""
        self.select_all(element)
        self.send_keys(element, text)

    def rect(self, element):
        return self.request("GET", self.s(f"/element/{self.element_id(element)}/rect"))

    def perform(self, actions):
        self.request("POST", self.s("/actions"), {"actions": actions})

    def release_actions(self):
        self.request("DELETE", self.s("/actions"))

    def drag(self, start, end, steps=8):
        """Presses the left button at `start`, moves to `end` in a few steps and lets go (page
        coordinates of the viewport), as a user's mouse does."""
        moves = [{"type": "pointerMove", "duration": 0, "origin": "viewport",
                  "x": int(start[0]), "y": int(start[1])},
                 {"type": "pointerDown", "button": 0}]
        for i in range(1, steps + 1):
            moves.append({"type": "pointerMove", "duration": 30, "origin": "viewport",
                          "x": int(start[0] + (end[0] - start[0]) * i / steps),
                          "y": int(start[1] + (end[1] - start[1]) * i / steps)})
        # A user rests on the target before letting go; a busy page gets the time to take the
        # last move in.
        moves.append({"type": "pause", "duration": 200})
        moves.append({"type": "pointerUp", "button": 0})
        self.perform([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                       "actions": moves}])
        self.release_actions()

    def painted(self):
        """Returns once the page has drawn two more frames: what it had started (a timer due, a
        view still gliding) has moved on by then."""
        self.execute_async("const done = arguments[arguments.length - 1];"
                           "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")

    def screenshot(self, path):
        """Saves the page of the driven window as a PNG, once what the page last changed has
        been painted."""
        self.painted()
        time.sleep(0.2)
        png = base64.b64decode(self.request("GET", self.s("/screenshot")))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)
        return png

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


def answer(result, what):
    """The value of an invoke() answer; its failure sentence raised as a Failure."""
    if "error" in result:
        raise Failure(f"{what}: {result['error']}")
    return result["ok"]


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


class XImage(ctypes.Structure):
    # The leading members of Xlib's XImage; the function table after them is not read.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


IS_VIEWABLE = 2
CLIENT_MESSAGE = 33
Z_PIXMAP = 2
ALL_PLANES = 0xFFFFFFFF

# An X error (a window gone between two calls, say) must not end the test: Xlib's default
# handler exits the process. The handler is kept alive for the life of the module.
_X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
    lambda _display, _event: 0)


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
        self.x.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        self.x.XSetErrorHandler.argtypes = [ctypes.c_void_p]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.d = self.x.XOpenDisplay(None)
        if not self.d:
            raise Failure("can't open the X display")
        self.x.XSetErrorHandler(ctypes.cast(_X_ERROR_HANDLER, ctypes.c_void_p))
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

    def window_titled(self, pid, title):
        """The program's top-level window with this title, or None."""
        for w in self.toplevels():
            if self.prop(w, "_NET_WM_PID", "CARDINAL") != pid:
                continue
            if self.prop(w, "_NET_WM_NAME", "UTF8_STRING") == title:
                return w
        return None

    def main_window(self, pid):
        """The program's top-level window titled "Talvick", or None."""
        return self.window_titled(pid, "Talvick")

    def viewable(self, window):
        attrs = XWindowAttributes()
        if not self.x.XGetWindowAttributes(self.d, window, ctypes.byref(attrs)):
            return False
        return attrs.map_state == IS_VIEWABLE

    def shown_windows(self, pid):
        """The program's top-level windows that are shown, the main window first."""
        shown = [w for w in self.toplevels()
                 if self.prop(w, "_NET_WM_PID", "CARDINAL") == pid and self.viewable(w)]
        main = [w for w in shown if self.prop(w, "_NET_WM_NAME", "UTF8_STRING") == "Talvick"]
        return main + [w for w in shown if w not in main]

    def close(self, window):
        """What a window manager does when the user clicks the close button."""
        if not window:
            # Sent to window 0 (None), the message goes nowhere and the caller waits in vain.
            raise Failure("no window to close")
        ev = XEvent()
        ev.xclient.type = CLIENT_MESSAGE
        ev.xclient.window = window
        ev.xclient.message_type = self.atom("WM_PROTOCOLS")
        ev.xclient.format = 32
        ev.xclient.data[0] = self.atom("WM_DELETE_WINDOW")
        ev.xclient.data[1] = 0  # CurrentTime
        self.x.XSendEvent(self.d, window, 0, 0, ctypes.byref(ev))
        self.x.XFlush(self.d)

    def raise_window(self, window):
        # No window manager runs under the test's X server, so the request acts at once.
        self.x.XRaiseWindow(self.d, window)
        self.x.XSync(self.d, 0)

    def capture(self, window):
        """The window's pixels as (width, height, rows of RGB bytes), or None when it can't be
        read (not mapped, gone)."""
        attrs = XWindowAttributes()
        if not self.x.XGetWindowAttributes(self.d, window, ctypes.byref(attrs)):
            return None
        if attrs.map_state != IS_VIEWABLE or attrs.width <= 0 or attrs.height <= 0:
            return None
        image = self.x.XGetImage(self.d, window, 0, 0, attrs.width, attrs.height, ALL_PLANES,
                                 Z_PIXMAP)
        if not image:
            return None
        try:
            img = image.contents
            if img.bits_per_pixel != 32:
                raise Failure(f"unexpected X image format: {img.bits_per_pixel} bits a pixel")
            raw = ctypes.string_at(img.data, img.bytes_per_line * img.height)
            shifts = [(mask & -mask).bit_length() - 1
                      for mask in (img.red_mask, img.green_mask, img.blue_mask)]
            rows = []
            for y in range(img.height):
                line = raw[y * img.bytes_per_line:y * img.bytes_per_line + img.width * 4]
                pixels = memoryview(line).cast("I")
                row = bytearray(img.width * 3)
                for x, p in enumerate(pixels):
                    row[3 * x] = (p >> shifts[0]) & 0xFF
                    row[3 * x + 1] = (p >> shifts[1]) & 0xFF
                    row[3 * x + 2] = (p >> shifts[2]) & 0xFF
                rows.append(bytes(row))
            return img.width, img.height, rows
        finally:
            self.x.XDestroyImage(image)


def xdotool(*args):
    """Real X input through XTest, as a user's keyboard gives it."""
    try:
        subprocess.run(["xdotool", *args], check=True, capture_output=True, timeout=TIMEOUT)
    except (OSError, subprocess.SubprocessError) as e:
        raise Failure(f"xdotool {' '.join(args)}: {e}") from None


def answer_file_dialog(x11, pid, title, path, saving=False, picture=None):
    """Answers the program's file dialog titled `title` as a user does: types `path` into it and
    presses Enter, then waits for the dialog to go. Control+L opens an open dialog's location
    field; a save dialog's name field is selected with Control+A and takes a whole path over the
    suggested name. A dialog that stays open is saved to `picture`, when given, to show why."""
    window = wait_until(f"the “{title}” dialog", lambda: (
        lambda w: w if w and x11.viewable(w) else None)(x11.window_titled(pid, title)))

    def still_open():
        return (lambda w: w and x11.viewable(w))(x11.window_titled(pid, title))

    # A busy machine can take the first keys before the dialog is ready for them; as a user
    # would, the path is typed again (over whatever the field took) while the dialog stays.
    for attempt in range(3):
        x11.raise_window(window)
        # No window manager runs under the test's X server: the focus is given as one would give it.
        xdotool("windowfocus", "--sync", str(window))
        time.sleep(0.5 + attempt)
        if not saving:
            xdotool("key", "--clearmodifiers", "ctrl+l")
            time.sleep(0.2 + attempt)
        xdotool("key", "--clearmodifiers", "ctrl+a")
        time.sleep(0.2)
        xdotool("type", "--delay", "15", path)
        time.sleep(0.3 + attempt)
        xdotool("key", "Return")
        try:
            wait_until(f"the “{title}” dialog to close", lambda: not still_open(), timeout=8)
            return
        except Failure:
            if attempt < 2 and still_open():
                continue
            shot = x11.capture(window) if picture else None
            if shot:
                write_png(picture, *shot)
            raise


def distinct_colours(rows, most=64):
    """How many different colours the pixels hold, counted up to `most`: a window that has drawn
    its page holds many, one still blank only its background."""
    seen = set()
    for row in rows[::8]:
        for x in range(0, len(row), 3 * 8):
            seen.add(row[x:x + 3])
            if len(seen) >= most:
                return most
    return len(seen)


def write_png(path, width, height, rows):
    """Writes 8-bit RGB rows as a PNG file."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in rows)
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(png)


# ------------------------------------------------------------------------------------------------
# Processes


def parent_pid(pid):
    """The parent of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            # The name in parentheses may hold spaces: the fields after its last ")" are fixed.
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def steady(driver, script, *args):
    """The script's answer once it is shown and two reads a moment apart agree, else None.
    Frames are drawn between the reads: on a busy machine a view about to glide to a new step
    (its fit waits for a timer, then for frames) would otherwise look still."""
    first = driver.execute(script, *args)
    driver.painted()
    time.sleep(0.2)
    driver.painted()
    return first if first and driver.execute(script, *args) == first else None


def program_pids(binary, parent=None):
    """The processes running `binary`; with `parent`, only that process's children (another
    test may be running the same program beside this one)."""
    real = os.path.realpath(binary)
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") != real:
                continue
        except OSError:
            continue
        if parent is None or parent_pid(entry) == parent:
            pids.append(int(entry))
    return pids


def describe_stuck_start(binary, driver_pid):
    """Prints the driver's children with their states, and every thread's stack of the program's
    processes among them (by gdb, when it is installed), for a session that didn't start; gives
    the program's processes."""
    pids = program_pids(binary, driver_pid)
    children = subprocess.run(["ps", "--ppid", str(driver_pid), "-o", "pid=,stat=,args="],
                              capture_output=True, text=True, check=False).stdout.strip()
    print(f"the driver {driver_pid} has {len(pids)} program process(es); its children: {children or 'none'}",
          flush=True)
    for pid in pids:
        if shutil.which("gdb"):
            try:
                stacks = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt 30"],
                                        capture_output=True, text=True, timeout=90)
                print(stacks.stdout[-20000:], flush=True)
            except (OSError, subprocess.SubprocessError) as e:
                print(f"gdb couldn't read {pid}: {e}", flush=True)
    return pids


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1].split()[0] != "Z"
    except OSError:
        return False


def stop_process(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()


def stop_programs_run_from(path):
    """Ends every process started from the program file `path`: an Ollama that Talvick started
    keeps running after Talvick quits, as a real one would."""
    subprocess.run(["pkill", "-KILL", "-f", path], check=False)


class StandInProgram:
    """A stand-in program of tests/ (talvick_slack_peer, talvick_discord_peer): started with the
    run's folder, it writes its CA there and prints one JSON line of its ports; its control port
    takes GET and POST requests; it runs until its standard input closes."""

    def __init__(self, binary, folder):
        self.process = subprocess.Popen([binary, folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.info = json.loads(self.process.stdout.readline())
        self.ca = os.path.join(folder, "ca.pem")

    def control(self, path, body=None):
        url = f"http://127.0.0.1:{self.info['control']}{path}"
        data = None if body is None else json.dumps(body).encode()
        with urllib.request.urlopen(urllib.request.Request(url, data=data, method="GET" if body is None else "POST"),
                                    timeout=10) as r:
            return json.loads(r.read())

    def stop(self):
        if self.process.stdin:
            self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Keyring(enum.Enum):
    ABSENT = "absent"  # a Secret Service is activated only if the program asks for one
    UNLOCKED = "unlocked"  # an unlocked gnome-keyring serves it from the start


def start_unlocked_keyring(replace=False):
    """Starts gnome-keyring's Secret Service on the session bus with its login keyring unlocked,
    so that the program's keychain answers at once (with `replace`, in place of the one that
    serves it now); gives the daemon's process id."""
    try:
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"]
                       + (["--replace"] if replace else []),
                       input="test-password", text=True, capture_output=True, check=True,
                       timeout=TIMEOUT)
    except (OSError, subprocess.SubprocessError) as e:
        raise Failure(f"gnome-keyring-daemon didn't start: {e}") from None

    # The daemon detached itself; the bus knows its process.
    def owner():
        reply = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
             "string:org.freedesktop.secrets"], capture_output=True, text=True, timeout=TIMEOUT)
        at = reply.stdout.find("uint32 ")
        return int(reply.stdout[at + 7:].split()[0]) if reply.returncode == 0 and at >= 0 else None

    return wait_until("the Secret Service on the bus", owner)


class DrivenProgram:
    """The talvick program started by WebKitWebDriver, with the desktop services of
    desktop_services.py (a tray host and a notification server that logs what it is sent) on the
    private session bus when `notices_log` is given (without the tray host when `tray` is
    False)."""

    def __init__(self, binary, notices_log=None, keyring=Keyring.ABSENT, tray=True, errors_log=None):
        self.binary = os.path.realpath(binary)
        # Where the driver's error output goes, and with it the program's (it inherits it).
        self.errors_log = errors_log
        self.notices_log = notices_log
        self.tray = tray
        self.keyring = keyring
        self.keyring_pid = None
        self.services = None
        self.driver_proc = None
        self.driver = None
        self.pid = None

    def start(self, args):
        if self.keyring == Keyring.UNLOCKED:
            self.keyring_pid = start_unlocked_keyring()
        if self.notices_log is not None:
            self.services = subprocess.Popen(
                ["/usr/bin/python3", os.path.join(HERE, "desktop_services.py"), self.notices_log]
                + ([] if self.tray else ["--no-tray"]),
                stdout=subprocess.PIPE, text=True)
            if self.services.stdout.readline().strip() != "ready":
                raise Failure("the desktop services did not start")
        env = dict(os.environ, TALVICK_AUTOMATION="1")
        for attempt in (1, 2):
            port = free_port()
            errors = open(self.errors_log, "ab") if self.errors_log else None
            try:
                self.driver_proc = subprocess.Popen(["/usr/bin/WebKitWebDriver", f"--port={port}"],
                                                    env=env, stdout=subprocess.DEVNULL, stderr=errors)
            finally:
                if errors:
                    errors.close()
            self.driver = WebDriver(port)
            wait_until("WebKitWebDriver", self.driver.status)
            try:
                self.driver.new_session(self.binary, args)
                break
            except TimeoutError:
                # Rare, and only ever seen in full runs: what the program was doing is printed, so
                # that a start that hangs can be told from a driver that never got its answer.
                running = describe_stuck_start(self.binary, self.driver_proc.pid)
                # A program that runs and doesn't answer fails the test at once. When no program
                # runs under the driver (it never started one, or the one it started is gone), a
                # new driver gets one more try; a second time fails the test.
                if running or attempt == 2:
                    raise Failure("the window's session didn't start within 120 s") from None
                print("no program runs under the driver: trying once more with a new driver", flush=True)
                stop_process(self.driver_proc)
        self.pid = wait_until("the program's process",
                              lambda: next(iter(program_pids(self.binary,
                                                             self.driver_proc.pid)), None))
        return self.driver

    def _desktop_log(self):
        if not self.notices_log or not os.path.exists(self.notices_log):
            return []
        with open(self.notices_log, encoding="utf-8") as f:
            return [json.loads(line) for line in f.read().splitlines()]

    def notices(self):
        """The notifications the program has sent so far, oldest first."""
        return [entry for entry in self._desktop_log() if "summary" in entry]

    def shown_files(self):
        """The file addresses the program asked the file manager to show, oldest first."""
        return [uri for entry in self._desktop_log() for uri in entry.get("showItems", [])]

    def stop(self):
        if self.driver and self.driver.session:
            try:
                self.driver.delete_session()
            except (WebDriverError, OSError):
                pass
        stop_process(self.driver_proc)
        stop_process(self.services)
        for pid in (self.pid, self.keyring_pid):
            if pid and alive(pid):
                os.kill(pid, 15)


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
            return True
        except Exception as e:  # noqa: BLE001 - one check's fault must not stop the others
            self.failures.append(name)
            print(f"FAIL {name}: {type(e).__name__ + ': ' if not isinstance(e, Failure) else ''}"
                  f"{e}", flush=True)
            return False

    def setup_failed(self, e):
        self.failures.append("setup")
        print(f"FAIL setup: {e}", flush=True)

    def summary(self):
        print(f"{self.passed} passed, {len(self.failures)} failed", flush=True)
        return 1 if self.failures else 0


# ------------------------------------------------------------------------------------------------
# The pipelines editor, as a user works it


# @modelcontextprotocol/server-filesystem from tests/npm: a real local MCP server for the tests.
FILESYSTEM_SERVER = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "npm", "node_modules",
                                                 "@modelcontextprotocol", "server-filesystem", "dist", "index.js"))


def filesystem_server_missing():
    """Whether the filesystem server can't run here; says so as a skipped test does."""
    if os.path.exists(FILESYSTEM_SERVER) and shutil.which("node"):
        return False
    print("SKIPPED: node or tests/npm's server-filesystem is missing (scripts/setup installs them)")
    return True


def filesystem_server_folders(prefix):
    """A temporary work folder, and in it the folder the filesystem server is rooted in."""
    work = tempfile.mkdtemp(prefix=prefix)
    files = os.path.join(work, "files")
    os.makedirs(files)
    return work, files


def filesystem_server_settings(root):
    """The settings block a user pastes for the filesystem server rooted in `root`."""
    return json.dumps({"mcpServers": {"files": {"command": "node", "args": [FILESYSTEM_SERVER, root]}}})


def write_pipeline_file(path, name, nodes, edges, slots=None):
    """A pipeline file as someone would share it (what Export… writes), with the slots its steps
    leave for whoever opens it."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"format": "talvick.pipeline", "version": 1, "name": name, "nodes": nodes,
                   "edges": edges, "slots": slots or []}, f, indent=2)


class Editor:
    """Clicks and typing in the main window's pipelines view. Commands only read what the back
    end holds, to check what the user's actions did."""

    def __init__(self, driver, x11, pid):
        self.driver = driver
        self.x11 = x11
        self.pid = pid

    def click(self, css, text=None, exact=False, what=None):
        what = what or f"{css} {text or ''}".strip()
        for attempt in range(3):
            try:
                self.driver.click(self.driver.wait_for(what, css, text, exact))
                return
            except WebDriverError as e:
                # Drawn again between finding and clicking it: found once more.
                if "stale element" in str(e) and attempt < 2:
                    continue
                raise Failure(f"clicking {what}: {e}") from None

    def pipelines(self):
        return answer(invoke(self.driver, "pipelines_list"), "pipelines_list")

    def listed(self, workflow_id):
        return next((w for w in self.pipelines() if w["id"] == workflow_id), None)

    def new_pipeline(self, search, type_id, family=None):
        """Starts a pipeline with "New pipeline" and places the trigger found by `search` with the
        step picker; gives its id. With `family`, waits for the family's account step placed
        before the trigger and gives the pipeline too."""
        before = {w["id"] for w in self.pipelines()}
        self.click('.pipelines-list button[title="New pipeline"]')
        self.driver.wait_for("the step picker", '.picker[aria-label="Pick a node"]')
        wid = wait_until("the new pipeline", lambda: [
            w["id"] for w in self.pipelines() if w["id"] not in before])[0]
        self.pick(search, type_id)
        self.done_picking()
        if family is None:
            return wid
        return wid, wait_until("the trigger and the steps before it", lambda: (
            lambda w: w if w and any(n["typeId"] == f"{family}.account" for n in w["nodes"]) else None)(
            self.listed(wid)))

    def saved_config(self, workflow_id, type_id, key, value):
        """Waits until the back end holds `value` as `key` of the pipeline's step of that type."""
        def saved():
            w = self.listed(workflow_id)
            node = next((n for n in w["nodes"] if n["typeId"] == type_id), None) if w else None
            return node if node and node["config"].get(key) == value else None
        return wait_until(f"{key} of {type_id} in the back end", saved)

    def choose_listed(self, workflow_id, type_id, key, value, shown):
        """Clicks the option `shown` of the open settings' list `key`, which a list loaded from
        the account has once the service answered, and waits for the back end to hold it."""
        option = f'#pl-field-{key} option[value="{value}"]'
        self.driver.wait_for(f"the {key} list", option, shown)
        self.click(option, what=f"the {shown} option")
        self.saved_config(workflow_id, type_id, key, value)

    def choose_account(self, workflow_id, family, account_id):
        """Gives the pipeline's `{family}.account` step the account with its chooser, opening the
        step's settings first when they aren't open."""
        w = self.listed(workflow_id)
        account = next(n for n in w["nodes"] if n["typeId"] == f"{family}.account")
        if not self.driver.exists(".account-field select"):
            self.click(f'.react-flow__node[data-id="{account["id"]}"] .step-name', what="the account step")
        self.driver.wait_for("the account chooser", ".account-field select")
        self.click(f'.account-field select option[value="{account_id}"]')
        wait_until("the account on the account step", lambda: next((
            n for n in self.listed(workflow_id)["nodes"]
            if n["typeId"] == f"{family}.account" and n.get("accountRef") == account_id), None))

    def approval_card(self, what, text=None, why=None):
        """Waits for one card in the Approvals count and opens the pane on it; `why` says what
        went on instead when none comes."""
        def waiting():
            return self.driver.execute(
                "const c = document.querySelector('.approvals-row .approvals-button .count');"
                "return c ? c.textContent.trim() : ''") == "1"

        try:
            wait_until(f"the {what}'s card in the Approvals count", waiting, timeout=60)
        except Failure:
            if why is None:
                raise
            raise Failure(f"no card came; {why()}") from None
        if not self.driver.exists(".approvals-pane"):
            self.click(".approvals-row .approvals-button")
        self.driver.wait_for("the card in the Approvals pane", ".approvals-pane .approval-card", text)

    def account_field(self, form, label):
        """The input of the form's field whose label starts with `label`."""
        return wait_until(f"the field {label}", lambda: self.driver.execute(
            "const l = [...document.querySelectorAll(arguments[0] + ' label')]"
            ".find((x) => x.textContent.trim().startsWith(arguments[1]));"
            "return l ? l.querySelector('input') : null", form, label))

    def add_token_account(self, provider, form_label, fields, card_text=None):
        """Adds an account as the user does in the Accounts pane: opens the pane and the
        provider's section, types each (label, value) into the form named `form_label`, sends it,
        waits for the account's card (with `card_text` in it, when given) and closes the pane."""
        driver = self.driver
        section = f'.accounts-pane section[data-provider="{provider}"]'
        self.click(".accounts-button")
        driver.wait_for("the pane", '.accounts-pane[aria-label="Accounts"]')
        head = section + " .section-head"
        driver.wait_for(f"the {provider} section", head)
        if driver.execute("return document.querySelector(arguments[0]).getAttribute('aria-expanded')",
                          head) != "true":
            self.click(head)
        form = f'{section} form[aria-label="{form_label}"]'
        for label, value in fields:
            driver.replace_text(self.account_field(form, label), value)
        self.click(form + ' button[type="submit"]')
        if card_text is None:
            driver.wait_for(f"the {provider} account's card", section + " .account-card")
        else:
            driver.wait_for(f"the {provider} account's card", section + " .account-card", card_text)
        self.click(".accounts-button")

    def import_file(self, path):
        """Imports the file with "Import…" and the open dialog, adds it with the set-up sheet's
        "Add pipeline" and gives the new pipeline's id once it is the open one."""
        before = {w["id"] for w in self.pipelines()}
        self.click(".pipelines-list .list-head button", "Import…", exact=True)
        answer_file_dialog(self.x11, self.pid, "Import pipeline", path)
        self.driver.wait_for("the draft's set-up sheet", ".draft-sheet")
        self.click(".draft-sheet button", "Add pipeline", exact=True)
        wait_until("the set-up sheet to close", lambda: not self.driver.exists(".draft-sheet"))
        added = wait_until("the imported pipeline in the back end", lambda: [
            w for w in self.pipelines() if w["id"] not in before])
        expect_equal("imported pipelines", len(added), 1)
        wait_until("the imported pipeline open", lambda: self.driver.execute(
            "const n = document.querySelector('.pipeline-header .pipeline-name');"
            "return n && n.value === arguments[0]", added[0]["name"]))
        return added[0]["id"]

    def switch_on(self, workflow_id, screenshot=None):
        """Switches the open pipeline on with its header's switch, accepting the review when one
        opens."""
        self.click(".pipeline-header label.switch", what="the header's switch")

        def settled():
            if self.driver.exists(".review-sheet"):
                return "review"
            w = self.listed(workflow_id)
            return "on" if w and w["enabled"] else None

        if wait_until("the review or the pipeline on", settled) == "review":
            if screenshot:
                self.driver.screenshot(screenshot)
            self.click(".review-sheet button", "Switch on", exact=True)
            wait_until("the pipeline switched on", lambda: self.listed(workflow_id)["enabled"])
        wait_until("the review to close", lambda: not self.driver.exists(".review-sheet"))

    def run_now(self):
        self.click(".pipeline-header button", "Run now", exact=True)

    # The step picker and the canvas, as a user builds a pipeline step after step.
    STEP_HANDLE = """
for (const n of document.querySelectorAll('.react-flow__node')) {
  const title = n.querySelector('.step-name');
  if (title && title.textContent.trim() === arguments[0])
    return n.querySelector('.react-flow__handle.source');
}
return null;
"""
    STEP_BOXES = """
const nodes = [...document.querySelectorAll('.react-flow__node')];
if (!nodes.every((n) => getComputedStyle(n).visibility === 'visible')) return null;
return nodes.map((n) => { const r = n.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; });
"""

    def steady(self, script, *args):
        return steady(self.driver, script, *args)

    def pick(self, search, type_id):
        """Types into the open picker's search and clicks the entry of the type."""
        field = self.driver.wait_for("the picker's search", ".picker .picker-search")
        self.driver.click(field)
        self.driver.send_keys(field, search)
        self.click(f'.picker .picker-entry[data-type="{type_id}"]', what=f"the picker's {type_id}")

    def done_picking(self):
        done = wait_until("the picker to finish", lambda: self.driver.find(
            ".picker button", "Done, edit settings") or (
                not self.driver.exists(".picker") and {"closed": True}))
        if done != {"closed": True}:
            self.driver.click(done)

    def next_step(self, after, search, type_id):
        """Clicks the output port of the step titled `after` and picks the next step there."""
        wait_until(f"the {after} step to be laid out", lambda: self.steady(self.STEP_BOXES))
        handle = wait_until(f"the {after}'s output port", lambda: self.driver.execute(self.STEP_HANDLE, after))
        try:
            self.driver.click(handle)
        except WebDriverError as e:
            raise Failure(f"clicking the {after}'s output port: {e}") from None
        self.driver.wait_for("the next-step picker", ".picker h3", f"Next step after {after}")
        self.pick(search, type_id)
        self.done_picking()


class NginxSite:
    """nginx in the foreground on `host` with a copy of the folder `files` as its root; `origin`
    is its address, `log(name)` one of its logs ("access.log", "error.log"). A site's API catalog
    at /.well-known/api-catalog goes out as a linkset; `locations` adds nginx location blocks of
    the test's own to the server."""

    def __init__(self, work, files, host="127.0.0.2", locations=""):
        self.port = free_port()
        self.dir = os.path.join(work, "nginx")
        root = os.path.join(self.dir, "root")
        shutil.copytree(files, root)
        os.makedirs(os.path.join(self.dir, "logs"))
        d = self.dir
        conf = f"""daemon off; master_process off; worker_processes 1; pid {d}/nginx.pid;
error_log {d}/logs/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log {d}/logs/access.log;
  client_body_temp_path {d}/tmp-body; proxy_temp_path {d}/tmp-proxy; fastcgi_temp_path {d}/tmp-fcgi;
  uwsgi_temp_path {d}/tmp-uwsgi; scgi_temp_path {d}/tmp-scgi;
  types {{ text/html html; application/rss+xml xml; application/json json; text/plain txt; }}
  default_type application/octet-stream;
  server {{
    listen {host}:{self.port};
    root {root};
    index index.html;
    location = /.well-known/api-catalog {{ default_type application/linkset+json; }}
    {locations}
  }}
}}
"""
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-p", d, "-c", os.path.join(d, "nginx.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(f"nginx on {host}", host, self.port, self.proc)
        except Failure as e:
            raise Failure(f"{e}: {self.log('error.log')}") from None
        self.origin = f"http://{host}:{self.port}"

    def log(self, name):
        try:
            with open(os.path.join(self.dir, "logs", name)) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        stop_process(self.proc)


def wait_for_port(what, host, port, proc):
    """Waits until something listens on the port, failing when `proc` ends first."""
    def up():
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return True
        except OSError:
            return proc.poll() is not None and {"exited": True}
    if wait_until(what, up) != True:  # noqa: E712
        raise Failure(f"{what} didn't start")


def capture_when_drawn(x11, window, what):
    """The window's pixels once it holds more than its background and two looks a moment apart
    agree, as (width, height, rows)."""
    last = [None]

    def drawn():
        shot = x11.capture(window)
        if not shot or distinct_colours(shot[2]) < 16:
            return None
        settled = last[0] is not None and last[0][2] == shot[2]
        last[0] = shot
        if not settled:
            time.sleep(0.3)
        return shot if settled else None

    return wait_until(what, drawn)


class TestOllama:
    """The test Ollama program on 127.0.0.1, answering every chat with `chat` (the answer's
    text), with further scripting variables in `env` (FAKE_OLLAMA_CHAT_SCRIPT,
    FAKE_OLLAMA_ANSWER_DELAY_MS, …); what it was sent is read from its log of requests, which it
    writes a moment after answering."""

    def __init__(self, program, work, chat, env=None):
        self.port = free_port()
        self.log = os.path.join(work, "ollama-requests.log")
        env = dict(os.environ, OLLAMA_HOST=f"127.0.0.1:{self.port}", FAKE_OLLAMA_CHAT=chat,
                   FAKE_OLLAMA_REQUESTS=self.log, **(env or {}))
        self.proc = subprocess.Popen([program, "serve"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for_port("the test Ollama", "127.0.0.1", self.port, self.proc)
        self.base = f"http://127.0.0.1:{self.port}"

    def use_in_settings(self):
        """The AI settings as the user leaves them after pointing Talvick at this Ollama."""
        config = os.path.join(os.environ["APPDATA"], "app.talvick")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "settings.json"), "w") as f:
            json.dump({"ollamaUrl": self.base, "model": "qwen3:0.6b", "ollamaAutostart": False}, f)

    def chats(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                lines = [json.loads(line) for line in f.read().splitlines() if line]
        except OSError:
            return []
        return [json.loads(r["body"]) for r in lines if r["target"] == "/api/chat"]

    def stop(self):
        stop_process(self.proc)
