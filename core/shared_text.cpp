/*
 * Percent-encodes a URL path segment and reads values out of JSON, answering a missing or mistyped
 * value with an empty result instead of an error.
 */
#include "core/shared_text.h"

namespace talvick::core {

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that c >> 4 stays within 0 to 15: byte 0xC3 gives 12 and 3, written "%C3".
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

std::vector<std::string_view> json_array_strings(const Json& array) {
  std::vector<std::string_view> out;
  if (!array.is_array()) return out;
  // The views point into the array's own strings and hold only while it lives unchanged.
  for (const auto& element : array)
    if (element.is_string()) out.emplace_back(element.get_ref<const std::string&>());
  return out;
}

const Json& json_member(const Json& object, std::string_view name) {
  // Static, so the reference returned for a miss outlives the call.
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(name);
  return it == object.end() ? none : *it;
}

std::string json_text_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::uint64_t> json_read_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A positive number may be stored as signed: 5 passes here, -1 does not.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace talvick::core
