// A test peer for the GTK smoke test (shell/gtk/smoke_test.cpp): another program that takes the clipboard, as a password
// manager does ("secret": it offers the text with the x-kde-passwordManagerHint target saying
// "secret") or as a hung program would ("silent": it owns the clipboard and never answers).
// Prints "owned" once it owns the clipboard, then serves until it is killed.
//   clipboard_owner secret|silent TEXT
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const bool silent = std::strcmp(argv[1], "silent") == 0;
  const std::string text = argv[2];
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  Atom targets = XInternAtom(display, "TARGETS", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom hint = XInternAtom(display, "x-kde-passwordManagerHint", False);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  XSync(display, False);
  if (XGetSelectionOwner(display, clipboard) != window) return 1;
  std::printf("owned\n");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != SelectionRequest || silent) continue;
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = request.property == None ? request.target : request.property;
    if (request.target == targets) {
      Atom offered[] = {targets, utf8, XA_STRING, hint};
      XChangeProperty(display, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(offered), 4);
    } else if (request.target == utf8 || request.target == XA_STRING) {
      XChangeProperty(display, request.requestor, reply.property, request.target, 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
    } else if (request.target == hint) {
      static const char kSecret[] = "secret";
      XChangeProperty(display, request.requestor, reply.property, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(kSecret), 6);
    } else {
      reply.property = None;
    }
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
  }
}
