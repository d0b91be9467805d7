/*
 * Finds the visible main windows of a process on the X11 display and asks them to close. Each
 * entry point opens its own connection, installs an error handler that swallows failures, walks
 * the window tree for a matching _NET_WM_PID, and puts the old handler back before the connection
 * closes. Without a display both return false.
 */
#include "platform/app_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace talvick::platform {

namespace {

struct Display_ {
  Display* d = nullptr;
  Display_() {
    // An unset or empty DISPLAY leaves d null, which the callers take as no windows.
    const char* name = std::getenv("DISPLAY");
    if (name && *name) d = XOpenDisplay(nullptr);
  }
  ~Display_() {
    if (d) XCloseDisplay(d);
  }
};

// A failed request on a window that went away meanwhile is not the program's failure.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::optional<std::uint32_t> window_pid(Display* d, Window w, Atom pid_atom) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::uint32_t> pid;
  // Xlib returns format-32 items as unsigned long, even where that is 64 bits wide, so the value
  // is read at that width and then narrowed.
  if (data && type == XA_CARDINAL && format == 32 && count == 1)
    pid = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// Top-level windows and, under a window manager's frames, their client windows.
void collect(Display* d, Window w, int depth, Atom pid_atom, std::uint32_t pid, std::vector<Window>& out) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) {
    const Window c = children[i];
    if (auto p = window_pid(d, c, pid_atom)) {
      // Only windows without a readable pid are searched further; one that names a process is
      // judged here and its children are skipped.
      if (*p != pid) continue;
      XWindowAttributes attrs;
      Window owner = 0;
      if (XGetWindowAttributes(d, c, &attrs) && attrs.map_state == IsViewable &&
          !XGetTransientForHint(d, c, &owner))
        out.push_back(c);
    } else if (depth < 2) {
      // The root is depth 0, so windows up to three levels below it are looked at.
      collect(d, c, depth + 1, pid_atom, pid, out);
    }
  }
  if (children) XFree(children);
}

std::vector<Window> windows_of(Display* d, std::uint32_t pid) {
  std::vector<Window> out;
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  collect(d, DefaultRootWindow(d), 0, pid_atom, pid, out);
  return out;
}

}  // namespace

bool process_has_window(std::uint32_t pid) {
  Display_ display;
  if (!display.d) return false;
  auto old = XSetErrorHandler(ignore_errors);
  const bool any = !windows_of(display.d, pid).empty();
  XSetErrorHandler(old);
  return any;
}

// True means at least one request was sent, not that a window closed. Windows that don't list
// WM_DELETE_WINDOW are passed over.
bool request_process_windows_close(std::uint32_t pid) {
  Display_ display;
  if (!display.d) return false;
  auto old = XSetErrorHandler(ignore_errors);
  const Atom protocols = XInternAtom(display.d, "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(display.d, "WM_DELETE_WINDOW", False);
  bool asked = false;
  for (Window w : windows_of(display.d, pid)) {
    Atom* list = nullptr;
    int count = 0;
    bool supports = false;
    if (XGetWMProtocols(display.d, w, &list, &count)) {
      for (int i = 0; i < count; ++i) supports = supports || list[i] == del;
      XFree(list);
    }
    if (!supports) continue;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(del);
    e.xclient.data.l[1] = CurrentTime;
    if (XSendEvent(display.d, w, False, NoEventMask, &e)) asked = true;
  }
  // XSendEvent only queues the request; the sync brings in errors about vanished windows while
  // ignore_errors is still installed.
  XSync(display.d, False);
  XSetErrorHandler(old);
  return asked;
}

}  // namespace talvick::platform
