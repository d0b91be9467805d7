// A test app with one window on the X display: it ignores SIGTERM, so only its window's close
// request (WM_DELETE_WINDOW) ends it. Prints "ready" once the window is shown.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main() {
  ::signal(SIGTERM, SIG_IGN);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 40, 40, 240, 120, 1, 0, 0xffffff);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, w, &del, 1);
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XStoreName(d, w, "Talvick test window");
  XSelectInput(d, w, StructureNotifyMask);
  XMapWindow(d, w);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
    if (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == del) break;
  }
  XCloseDisplay(d);
  return 0;
}
