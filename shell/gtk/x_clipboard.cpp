/*
 * Reads the CLIPBOARD selection by talking to its owner through the X server, on a private
 * connection opened at the first read and kept for later ones. A read asks in turn for the list of
 * targets, a password manager's hint if listed, and the text, which comes as one property or as a
 * series of pieces. All answers land in the same property of one hidden window, so reads are
 * serialised by a mutex. Whenever an answer is late or a transfer is left early, that window is
 * replaced, and what still arrives for the old one can't be taken for a later answer.
 */
#include "shell/gtk/x_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace talvick::shell::gtk {

namespace {

using Clock = std::chrono::steady_clock;

core::Error busy() { return core::Error(core::ErrorKind::Busy, "The clipboard is busy."); }

// The longest prefix of `text` that doesn't end inside a UTF-8 sequence.
void cut_at_character(std::string& text) {
  std::size_t end = text.size();
  std::size_t back = 0;
  // Steps back over continuation bytes (10xxxxxx) to the byte that should lead the last character.
  while (back < 4 && back < end &&
         (static_cast<unsigned char>(text[end - 1 - back]) & 0xC0) == 0x80)
    ++back;
  // Empty text, or text of nothing but continuation bytes, has no lead byte to judge by and stays
  // as it is.
  if (back == end) return;
  const auto lead = static_cast<unsigned char>(text[end - 1 - back]);
  std::size_t need = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
  // The last character goes only when bytes are missing. E2 82, the start of a three-byte
  // character, gives back = 1 and need = 3, so both bytes are dropped; with AC after them, back is
  // 2 and the text stays whole.
  if (back + 1 < need) text.resize(end - 1 - back);
}

// Latin-1 codes equal the first 256 Unicode code points, so each byte from 0x80 up becomes two:
// 0xE9 (é) turns into 0xC3 0xA9. The result can be twice as long as the input.
std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

struct XClipboardReader::Connection {
  Display* display = nullptr;
  Window window = 0;
  Atom clipboard = 0, targets = 0, utf8 = 0, incr = 0, hint = 0, property = 0;

  ~Connection() {
    if (!display) return;
    if (window) XDestroyWindow(display, window);
    XCloseDisplay(display);
  }

  bool open(const std::string& name) {
    // A null name makes Xlib use the DISPLAY environment variable.
    display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) return false;
    clipboard = XInternAtom(display, "CLIPBOARD", False);
    targets = XInternAtom(display, "TARGETS", False);
    utf8 = XInternAtom(display, "UTF8_STRING", False);
    incr = XInternAtom(display, "INCR", False);
    hint = XInternAtom(display, "x-kde-passwordManagerHint", False);
    property = XInternAtom(display, "TALVICK_CLIPBOARD", False);
    return new_window();
  }

  // A fresh window: an incremental transfer left unfinished stays with the old one.
  bool new_window() {
    if (window) XDestroyWindow(display, window);
    XSetWindowAttributes attrs{};
    // Without this mask no PropertyNotify would arrive, and an incremental transfer would never be
    // seen to go on.
    attrs.event_mask = PropertyChangeMask;
    window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, InputOnly,
                           CopyFromParent, CWEventMask, &attrs);
    XSync(display, False);
    return window != 0;
  }

  // Waits until an event of `type` for our window arrives or `deadline` passes.
  bool wait_for(int type, XEvent& event, Clock::time_point deadline,
                const std::function<bool(const XEvent&)>& wanted) {
    for (;;) {
      // Xlib may already have read events into its own queue, where poll can't see them, so the
      // queue is emptied before waiting. Events that aren't wanted are dropped.
      while (XPending(display) > 0) {
        XNextEvent(display, &event);
        if (event.type == type && wanted(event)) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(display), POLLIN, 0};
      // A signal that interrupts poll isn't a failure: the loop works out the time left and waits
      // again.
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
  }

  // Asks the owner for `target`; the property that holds the answer, or none when it refused.
  // False: no answer in time.
  bool convert(Atom target, Clock::time_point deadline, bool& refused) {
    // Clears what an earlier answer may have left, so that only the new one can be read.
    XDeleteProperty(display, window, property);
    XConvertSelection(display, clipboard, target, property, window, CurrentTime);
    XFlush(display);
    XEvent event;
    if (!wait_for(SelectionNotify, event, deadline, [&](const XEvent& e) {
          return e.xselection.requestor == window && e.xselection.selection == clipboard &&
                 e.xselection.target == target;
        }))
      return false;
    // A refusal is still an answer: the owner replies with no property, and the function returns
    // true.
    refused = event.xselection.property == None;
    return true;
  }

  // Up to `most` bytes of the property; its type, and whether more was there.
  std::string take(std::size_t most, Atom& type, bool& more, int& format) {
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    type = None;
    format = 0;
    // Xlib counts the length in units of four bytes, rounded up here: 10 bytes ask for 3 units,
    // and the 12 that may come are cut to 10 below.
    const long longs = static_cast<long>((most + 3) / 4);
    // With delete set to True the server removes the property once it has been read to its end. In
    // an incremental transfer that removal asks the owner for the next piece.
    if (XGetWindowProperty(display, window, property, 0, longs, True, AnyPropertyType, &type,
                           &format, &items, &after, &data) != Success) {
      more = false;
      return {};
    }
    std::string out;
    if (data) {
      // Xlib hands over 32-bit items as C longs, which take eight bytes each on 64-bit Linux.
      const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? 2 : 1;
      out.assign(reinterpret_cast<const char*>(data), items * unit);
      XFree(data);
    }
    more = after > 0;
    if (out.size() > most) {
      out.resize(most);
      more = true;
    }
    return out;
  }
};

XClipboardReader::XClipboardReader(std::string display_name)
    : display_name_(std::move(display_name)) {}

// Defined here because Connection is a complete type only in this file, and the unique_ptr needs
// that to delete it.
XClipboardReader::~XClipboardReader() = default;

std::unique_ptr<XClipboardReader> XClipboardReader::for_display(GdkDisplay* display) {
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return std::make_unique<XClipboardReader>(gdk_display_get_name(display));
}

core::Result<std::optional<std::string>> XClipboardReader::read_text(
    std::size_t most_bytes, std::chrono::milliseconds first_answer,
    std::chrono::milliseconds whole_read) {
  std::lock_guard lock(mutex_);
  if (!connection_) {
    auto c = std::make_unique<Connection>();
    if (!c->open(display_name_))
      return core::fail(core::ErrorKind::Unavailable, "the clipboard can't be reached");
    connection_ = std::move(c);
  }
  Connection& c = *connection_;
  if (XGetSelectionOwner(c.display, c.clipboard) == None) return std::optional<std::string>();
  const auto start = Clock::now();

  // The targets first: a password manager's secret is no text to read.
  bool refused = false;
  // The conversions share one time limit counted from `start`: with 500 ms allowed and 300 spent
  // on the targets, 200 are left for the hint and the text together.
  if (!c.convert(c.targets, start + first_answer, refused)) {
    c.new_window();
    return std::unexpected(busy());
  }
  std::vector<Atom> offered;
  if (!refused) {
    Atom type;
    bool more;
    int format;
    // Room for 4096 atoms, measured in longs as Xlib returns them; a longer list is cut there.
    std::string raw = c.take(4096 * sizeof(long), type, more, format);
    if (type == XA_ATOM && format == 32)
      for (std::size_t i = 0; i + sizeof(long) <= raw.size(); i += sizeof(long)) {
        unsigned long atom;
        std::memcpy(&atom, raw.data() + i, sizeof atom);
        offered.push_back(static_cast<Atom>(atom));
      }
  }
  auto offers = [&](Atom a) {
    return std::find(offered.begin(), offered.end(), a) != offered.end();
  };
  if (offers(c.hint)) {
    if (!c.convert(c.hint, start + first_answer, refused)) {
      c.new_window();
      return std::unexpected(busy());
    }
    if (!refused) {
      Atom type;
      bool more;
      int format;
      std::string hint = c.take(64, type, more, format);
      while (!hint.empty() && hint.back() == '\0') hint.pop_back();
      if (hint == "secret") return std::optional<std::string>();
    }
  }
  // An owner that lists no targets may still give text.
  const Atom target = offers(c.utf8) || offered.empty() ? c.utf8
                      : offers(XA_STRING)               ? XA_STRING
                                                        : None;
  // Reached when a list came but names neither text type, as for a copied image. An empty list
  // tries UTF8_STRING instead.
  if (target == None) return std::optional<std::string>();
  if (!c.convert(target, start + first_answer, refused)) {
    c.new_window();
    return std::unexpected(busy());
  }
  if (refused) return std::optional<std::string>();

  Atom type;
  bool more = false;
  int format = 0;
  std::string text;
  {
    // The size first, without taking the value: an incremental transfer announces itself.
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // A length of zero and no deletion give the type while the value stays in place for take().
    XGetWindowProperty(c.display, c.window, c.property, 0, 0, False, AnyPropertyType, &type,
                       &format, &items, &after, &data);
    if (data) XFree(data);
  }
  if (type == c.incr) {
    // Deleting the property starts the transfer; each new value is one piece, an empty one ends.
    XDeleteProperty(c.display, c.window, c.property);
    XFlush(c.display);
    const auto deadline = start + whole_read;
    bool ended = false;
    while (text.size() < most_bytes) {
      XEvent event;
      if (!c.wait_for(PropertyNotify, event, deadline, [&](const XEvent& e) {
            // Our own deletions raise PropertyNotify too, with another state, and must not count
            // as pieces.
            return e.xproperty.window == c.window && e.xproperty.atom == c.property &&
                   e.xproperty.state == PropertyNewValue;
          }))
        break;
      Atom piece_type;
      bool piece_more;
      int piece_format;
      // Asks only for the room left: with a limit of 10 and 7 bytes held, at most 3 more.
      std::string piece = c.take(most_bytes - text.size(), piece_type, piece_more, piece_format);
      if (piece.empty() && !piece_more) {
        ended = true;
        break;
      }
      // The pieces carry the real type in place of INCR, and the Latin-1 conversion below depends
      // on it.
      type = piece_type;
      text += piece;
      XFlush(c.display);
    }
    // A transfer left unfinished is abandoned with its window.
    if (!ended) c.new_window();
  } else {
    text = c.take(most_bytes, type, more, format);
  }
  // Conversion comes before the cuts: it can lengthen the text past the limit, and the character
  // cut expects UTF-8.
  if (type == XA_STRING) text = latin1_to_utf8(text);
  if (text.size() > most_bytes) text.resize(most_bytes);
  cut_at_character(text);
  return std::optional<std::string>(std::move(text));
}

}  // namespace talvick::shell::gtk
