// Small text helpers many callers share: the percent-encoding of one URL path segment, and the
// texts of JSON values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace talvick::core {

// Copies the unreserved bytes of RFC 3986 (A-Z, a-z, 0-9, "-", ".", "_", "~") and writes every
// other byte as "%" and two upper-case hex digits, so the text stays one path segment.
[[nodiscard]] std::string encode_path_segment(std::string_view text);

// The text elements of a JSON array, borrowed and in order; other elements (and a value that is
// not an array) give nothing.
[[nodiscard]] std::vector<std::string_view> json_array_strings(const Json& array);

// The object's member; null when the value is no object or the member is missing.
[[nodiscard]] const Json& json_member(const Json& object, std::string_view name);

// The object's member as a text; the empty text when the value is no object, the member is
// missing or it is not a text.
[[nodiscard]] std::string json_text_member(const Json& object, std::string_view name);

// A stored whole number that is not negative; none for anything else (a negative number, a
// fraction, a text).
[[nodiscard]] std::optional<std::uint64_t> json_read_u64(const Json& value);

}  // namespace talvick::core
