// core's scanner checked against core's strict reader, for its test and its fuzz program: the
// scanner takes what the reader takes, and what a caller notes on the way (names, each value's
// text, integers, plain strings) rebuilds the tree the reader reads. None when they agree, else
// what differs.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_scan.h"

namespace talvick::test {

namespace json_scan_check {

using core::Json;

// The value at the scanner rebuilt from what the scanner notes; `why` says where a note went
// wrong (the scan itself then goes on).
inline bool rebuild(core::JsonScanner& scan, Json& out, std::string& why) {
  const std::size_t begin = scan.pos();
  switch (scan.peek()) {
    case '{':
      out = Json::object();
      return scan.object([&](std::string_view name) {
        Json member;
        if (!rebuild(scan, member, why)) return false;
        out[std::string(name)] = std::move(member);  // the later of two wins, as in the reader
        return true;
      });
    case '[':
      out = Json::array();
      return scan.array([&] {
        Json element;
        if (!rebuild(scan, element, why)) return false;
        out.push_back(std::move(element));
        return true;
      });
    case '"': {
      std::optional<std::string_view> plain;
      if (!scan.string(&plain)) return false;
      auto read = core::parse_json<Json>(scan.since(begin));
      if (!read || !read->is_string()) {
        why = "a string the reader refuses alone";
        return true;
      }
      const bool escaped = scan.since(begin).find('\\') != std::string_view::npos;
      if (plain.has_value() == escaped || (plain && *plain != read->get_ref<const std::string&>()))
        why = "a plain string noted otherwise";
      out = std::move(*read);
      return true;
    }
    case 'n':
    case 't':
    case 'f':
      if (!scan.skip()) return false;
      out = core::parse_json<Json>(scan.since(begin)).value_or(Json("unread"));
      return true;
    default: {
      std::optional<std::int64_t> integer = 7;  // reset unless an integer
      if (!scan.number(&integer)) return false;
      auto read = core::parse_json<Json>(scan.since(begin));
      if (!read || !read->is_number()) {
        why = "a number the reader refuses alone";
        return true;
      }
      std::optional<std::int64_t> expected;
      if (read->is_number_unsigned()) {
        if (read->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          expected = static_cast<std::int64_t>(read->get<std::uint64_t>());
      } else if (read->is_number_integer()) {
        expected = read->get<std::int64_t>();
      }
      if (integer != expected) why = "the integer of " + std::string(scan.since(begin)) + " noted otherwise";
      out = std::move(*read);
      return true;
    }
  }
}

}  // namespace json_scan_check

inline std::optional<std::string> json_scan_difference(std::string_view text, std::size_t depth_limit = 128) {
  using core::Json;
  core::JsonReadOptions options;
  options.depth_limit = depth_limit;
  auto reference = core::parse_json<Json>(text, options);
  core::JsonScanner scan(text, depth_limit);
  Json rebuilt;
  std::string why;
  const bool read = scan.document([&] { return json_scan_check::rebuild(scan, rebuilt, why); });
  // skip() alone, as callers pass what they don't look at.
  core::JsonScanner skipping(text, depth_limit);
  const bool skipped = skipping.document([&] { return skipping.skip(); });
  if (skipped != read) return std::string("skip() and the noting walk differ");
  if (read && !reference) return "the scanner took a text the reader refuses: " + reference.error().message;
  if (!read && reference) return std::string("the scanner refused a text the reader takes");
  if (!read) return std::nullopt;
  if (!why.empty()) return why;
  if (rebuilt != *reference) return std::string("the noted values rebuild another tree");
  return std::nullopt;
}

}  // namespace talvick::test
