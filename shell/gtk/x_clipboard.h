// The clipboard's text read through an X connection of the reader's own, on the reading thread:
// the window thread never waits for another program's answer, and no more than a set number of
// bytes is ever taken in, however much the owner offers (a single reply is asked for only that
// many bytes; an incremental transfer is left once it has given them).
#pragma once

#include <gdk/gdk.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"

namespace talvick::shell::gtk {

class XClipboardReader {
 public:
  // `display_name` as the window's own connection was opened (":99").
  explicit XClipboardReader(std::string display_name);
  // A reader for GDK's display when it is an X11 one; none otherwise (Wayland).
  [[nodiscard]] static std::unique_ptr<XClipboardReader> for_display(GdkDisplay* display);
  ~XClipboardReader();
  XClipboardReader(const XClipboardReader&) = delete;
  XClipboardReader& operator=(const XClipboardReader&) = delete;

  // The text (UTF-8; text offered only as STRING is converted from Latin-1), cut to at most
  // `most_bytes` at a character boundary; none when nothing is on the clipboard, it holds no
  // text, or a password manager marked it secret. An owner that gives no answer within
  // `first_answer` is "The clipboard is busy." (ErrorKind::Busy); a transfer that doesn't end
  // within `whole_read` gives what arrived by then.
  [[nodiscard]] core::Result<std::optional<std::string>> read_text(
      std::size_t most_bytes, std::chrono::milliseconds first_answer,
      std::chrono::milliseconds whole_read);

 private:
  struct Connection;
  std::mutex mutex_;
  std::string display_name_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace talvick::shell::gtk
