// The date forms of feeds and HTTP headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace talvick::pipelines::web {

// RFC 822/2822 dates ("Tue, 10 Jun 2003 04:00:00 GMT", "10 Jun 03 04:00 +0200", zone names of
// RFC 822 and the US zones): milliseconds since the Unix epoch, negative before 1970.
[[nodiscard]] std::optional<std::int64_t> parse_rfc822_date(std::string_view text);

// RFC 3339 / ISO 8601 date-times as feeds write them ("2024-05-01T09:30:00Z", with an offset,
// with fractions, with a space for the "T", or a date alone read as its midnight UTC).
[[nodiscard]] std::optional<std::int64_t> parse_rfc3339_date(std::string_view text);

}  // namespace talvick::pipelines::web
