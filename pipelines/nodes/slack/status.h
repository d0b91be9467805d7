// When Slack takes a status off by itself: the "Clear after" setting read at the moment of
// approval.
#pragma once

#include <cstdint>
#include <string_view>

namespace talvick::pipelines::nodes::slack {

// Seconds since 1970 for Slack's "status_expiration", 0 for never: "today" is this computer's
// next local midnight (with the zone's offset at that midnight, so a night the clocks change
// still ends at 00:00); otherwise "+"? and decimal minutes counted from now. Anything else, or
// an empty status, never clears.
[[nodiscard]] std::int64_t slack_status_expiration(std::string_view clear, bool status_empty,
                                                   std::int64_t now_ms);

}  // namespace talvick::pipelines::nodes::slack
