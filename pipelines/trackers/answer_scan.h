// Small readers of one value for the trackers' one-pass readers of their answers (core's
// JsonScanner, whose text() reads a string's text), each on the value's first byte and passing it
// whole, as parse_json reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_scan.h"

namespace talvick::pipelines::trackers {

// Whether the value is the literal true (the only value whose text starts with 't').
inline bool scan_true(core::JsonScanner& scan, bool& out) {
  out = scan.peek() == 't';
  return scan.skip();
}

}  // namespace talvick::pipelines::trackers
