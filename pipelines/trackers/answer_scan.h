// Small readers of one value for the trackers' one-pass readers of their answers (core's
// JsonScanner), each on the value's first byte and passing it whole, as parse_json reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_scan.h"

namespace talvick::pipelines::trackers {

// A string's decoded text; none for any other value.
inline bool scan_text(core::JsonScanner& scan, std::optional<std::string>& out) {
  out.reset();
  if (scan.peek() != '"') return scan.skip();
  const std::size_t begin = scan.pos();
  std::optional<std::string_view> plain;
  if (!scan.string(&plain)) return false;
  if (plain) {
    out.emplace(*plain);
    return true;
  }
  // Escapes are rare: the string's own text is decoded by the reader.
  auto decoded = core::parse_json(scan.since(begin));
  if (!decoded || !decoded->is_string()) return false;
  out = std::move(decoded->get_ref<std::string&>());
  return true;
}

// Whether the value is the literal true (the only value whose text starts with 't').
inline bool scan_true(core::JsonScanner& scan, bool& out) {
  out = scan.peek() == 't';
  return scan.skip();
}

}  // namespace talvick::pipelines::trackers
