// ASCII-only helpers for names that the web's formats compare without regard to letter case.
#pragma once

#include <string>
#include <string_view>

#include "core/text.h"

namespace talvick::pipelines::web {

[[nodiscard]] constexpr char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}
[[nodiscard]] inline std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}
[[nodiscard]] constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text made from what a site sent, fit for a message: valid UTF-8 with every control
// character (C0, DEL, C1) taken out but the line feeds that separate its lines; a tab or a
// carriage return reads as a space.
[[nodiscard]] inline std::string without_controls(std::string_view text) {
  const std::string valid = core::valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<unsigned char>(valid[i]);
    if (b == '\n') {
      out.push_back('\n');
    } else if (b == '\t' || b == '\r') {
      out.push_back(' ');
    } else if (b < 0x20 || b == 0x7f) {
      continue;
    } else if (b == 0xc2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      ++i;  // U+0080 to U+009F
    } else {
      out.push_back(valid[i]);
    }
  }
  return out;
}

}  // namespace talvick::pipelines::web
