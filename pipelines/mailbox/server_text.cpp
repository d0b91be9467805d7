/*
 * Turns raw text into one short line of valid UTF-8: cut at the first LF, repaired, trimmed, then
 * copied one character at a time.
 */
#include "pipelines/mailbox/server_text.h"

#include "core/text.h"
#include "pipelines/engine/host_services.h"

namespace talvick::pipelines::mailbox {

std::string server_text(std::string_view text) {
  auto lf = text.find('\n');
  if (lf != std::string_view::npos) {
    text = text.substr(0, lf);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  std::string valid = core::valid_utf8(text);
  std::string_view trimmed = engine::trim_unicode_space(valid);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < trimmed.size() && chars < 200;) {
    auto [cp, len] = core::decode_utf8(trimmed, i);
    // A control character is skipped without using up the 200: "a", U+0007, "b" gives "ab" and
    // counts two.
    if (!(cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) {
      out.append(trimmed.substr(i, len));
      ++chars;
    }
    i += len;
  }
  return out;
}

}  // namespace talvick::pipelines::mailbox
