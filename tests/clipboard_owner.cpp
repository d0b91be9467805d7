// A test peer for the GTK smoke test (shell/gtk/smoke_test.cpp): another program that takes the
// clipboard, as a password manager does ("secret": it offers the text with the
// x-kde-passwordManagerHint target saying "secret"), as a hung program would ("silent": it owns
// the clipboard and never answers), or with a large text ("plain": the text in one reply;
// "incr": in pieces of 64 KiB, as owners send what is too large for one request). The text is
// TEXT repeated COUNT times (once without COUNT).
// Prints "owned" once it owns the clipboard, then serves until it is killed.
//   clipboard_owner secret|silent|plain|incr TEXT [COUNT]
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr std::size_t kPiece = 64 * 1024;

// An incremental transfer under way: the next offset of the text for one requestor's property.
struct Transfer {
  Atom property;
  Atom type;
  std::size_t offset;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const bool silent = std::strcmp(argv[1], "silent") == 0;
  const bool incremental = std::strcmp(argv[1], "incr") == 0;
  const bool secret = std::strcmp(argv[1], "secret") == 0;
  std::string text;
  const long count = argc > 3 ? std::atol(argv[3]) : 1;
  for (long i = 0; i < count; ++i) text += argv[2];
  std::map<Window, Transfer> transfers;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  Atom targets = XInternAtom(display, "TARGETS", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom hint = XInternAtom(display, "x-kde-passwordManagerHint", False);
  Atom incr = XInternAtom(display, "INCR", False);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  XSync(display, False);
  if (XGetSelectionOwner(display, clipboard) != window) return 1;
  std::printf("owned\n");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
      // The requestor took a piece: the next one, then an empty one to end.
      auto it = transfers.find(event.xproperty.window);
      if (it == transfers.end() || it->second.property != event.xproperty.atom) continue;
      Transfer& t = it->second;
      const std::size_t n = std::min(kPiece, text.size() - t.offset);
      XChangeProperty(display, it->first, t.property, t.type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data() + t.offset),
                      static_cast<int>(n));
      t.offset += n;
      if (n == 0) {
        XSelectInput(display, it->first, NoEventMask);
        transfers.erase(it);
      }
      XFlush(display);
      continue;
    }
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
                      reinterpret_cast<unsigned char*>(offered), secret ? 4 : 3);
    } else if (incremental && (request.target == utf8 || request.target == XA_STRING)) {
      long size = static_cast<long>(text.size());
      XSelectInput(display, request.requestor, PropertyChangeMask);
      transfers[request.requestor] = Transfer{reply.property, request.target, 0};
      XChangeProperty(display, request.requestor, reply.property, incr, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
    } else if (request.target == utf8 || request.target == XA_STRING) {
      XChangeProperty(display, request.requestor, reply.property, request.target, 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
    } else if (request.target == hint && secret) {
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
