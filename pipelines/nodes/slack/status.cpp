/*
 * Works out the absolute second at which a status should clear, treating 0 as the one answer for
 * every input that gives no usable time.
 */
#include "pipelines/nodes/slack/status.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "core/local_time.h"

namespace talvick::pipelines::nodes::slack {

std::int64_t slack_status_expiration(std::string_view clear, bool status_empty,
                                     std::int64_t now_ms) {
  if (status_empty || clear.empty()) return 0;
  if (clear == "today") {
    core::ZonedFields now = core::local_datetime_from_ms(now_ms);
    // Adding one to a day number carries over month and year ends: 31 December plus one becomes 1
    // January with no special case.
    const std::int64_t tomorrow =
        core::days_from_civil(now.fields.year, now.fields.month, now.fields.day) + 1;
    core::LocalDateTime midnight = core::civil_from_days(tomorrow);
    midnight.hour = midnight.minute = midnight.second = 0;
    const std::int64_t seconds = core::local_to_utc_ms(midnight) / 1000;
    return std::max<std::int64_t>(0, seconds);
  }
  std::string_view digits = clear;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  std::uint64_t minutes = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), minutes);
  // Twenty nines pass the digit test but overflow 64 bits, which from_chars reports through ec.
  if (ec != std::errc() || p != digits.data() + digits.size() || minutes == 0) return 0;
  // Counts that would pass the year 292 billion are no expiration either.
  if (minutes > static_cast<std::uint64_t>(INT64_MAX / 60 - now_ms / 1000)) return 0;
  // The bound above leaves room for the product and the sum: "30" at 1784152770 gives 1784154570.
  return now_ms / 1000 + static_cast<std::int64_t>(minutes) * 60;
}

}  // namespace talvick::pipelines::nodes::slack
