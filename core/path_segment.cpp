/*
 * Percent-encodes text into a single URL path segment, and collects the strings of a JSON array as
 * views without copying them.
 */
#include "core/path_segment.h"

namespace talvick::core {

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that c >> 4 stays within 0..15 for bytes from 0x80 up: byte 0xC3 becomes %C3.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// The views point into `array`, which must outlive them unchanged; elements of other types are
// skipped.
std::vector<std::string_view> json_array_strings(const Json& array) {
  std::vector<std::string_view> out;
  if (!array.is_array()) return out;
  for (const auto& element : array)
    if (element.is_string()) out.emplace_back(element.get_ref<const std::string&>());
  return out;
}

}  // namespace talvick::core
