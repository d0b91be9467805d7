#include "pipelines/nodes/slack/status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"

namespace talvick::pipelines::nodes::slack {
namespace {

TEST(SlackStatusExpiration, MinutesAndTodayInBerlin) {
  test::ScopedEnv tz("TZ", "Europe/Berlin");
  // 2026-07-15 23:59:30 in Berlin (summer time, UTC+02:00).
  const std::int64_t summer_ms = 1784152770000;
  struct Case {
    std::string clear;
    bool empty;
    std::int64_t now_ms;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"30", false, summer_ms, 1784152770 + 1800},
      {"+30", false, summer_ms, 1784152770 + 1800},
      {"0", false, summer_ms, 0},
      {"", false, summer_ms, 0},
      {"-30", false, summer_ms, 0},
      {"30m", false, summer_ms, 0},
      {"+", false, summer_ms, 0},
      {"Today", false, summer_ms, 0},
      {"99999999999999999999", false, summer_ms, 0},
      {"60", true, summer_ms, 0},
      {"today", true, summer_ms, 0},
      // 30 seconds later it is midnight: 22:00 UTC of the same date.
      {"today", false, summer_ms, 1784152800},
      // 2026-03-28 12:00 CET: 00:00 CET of the 29th, 23:00 UTC of the 28th.
      {"today", false, 1774695600000, 1774738800},
      // 2026-03-29 01:30 CET, before the clocks go forward: the coming midnight is in summer
      // time, 22:00 UTC of the 29th (now's offset would have said 23:00).
      {"today", false, 1774744200000, 1774821600},
      // 2026-03-29 12:00 CEST: the next midnight is 22:00 UTC, with summer time's offset.
      {"today", false, 1774778400000, 1774821600},
  };
  for (const auto& c : cases)
    EXPECT_EQ(slack_status_expiration(c.clear, c.empty, c.now_ms), c.expected)
        << c.clear << " at " << c.now_ms;
}

}  // namespace
}  // namespace talvick::pipelines::nodes::slack
