// What the two web triggers share: the check of their address setting, the cache validators they
// keep and send back, and the pacing of their checks (a one-minute tick, the "every" interval,
// servers' caching hints, the back-off after failures and a site's requested wait).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/trigger_health.h"
#include "pipelines/registry/step.h"
#include "pipelines/web/page.h"

namespace talvick::pipelines::nodes::web {

using core::Json;
using pipelines::web::Validators;

inline constexpr std::uint64_t kWebTickMs = 60'000;
inline constexpr std::uint64_t kShortestIntervalMinutes = 15;
// "every" is capped at one day, so minutes × 60,000 stays far inside 64 bits.
inline constexpr std::uint64_t kLongestIntervalMinutes = 1440;
inline constexpr std::uint64_t kLongestWaitMs = 86'400'000;
inline constexpr std::uint32_t kBackoffExponentCap = 10;
// "every" when the setting is missing.
inline constexpr std::uint64_t kPageCheckDefaultMinutes = 60;
inline constexpr std::uint64_t kFeedCheckDefaultMinutes = 30;

// ["{label} is required"] or ["{label} isn't a web address"] for the "url" setting; empty when fine.
[[nodiscard]] std::vector<std::string> check_web_address_setting(const Json& settings,
                                                                 std::string_view label);

[[nodiscard]] Validators validators_from_headers(const engine::Pairs& headers);
[[nodiscard]] Json validators_json(const Validators& validators);
// Lenient: missing members (or a value that isn't an object) read as empty.
[[nodiscard]] Validators read_validators(const Json& value);

// One comma-separated part of a Cache-Control value: its max-age in seconds, if it is one.
[[nodiscard]] std::optional<std::uint64_t> max_age_seconds(std::string_view part);
// The first Cache-Control header's max-age in ms (saturating), 0 without one.
[[nodiscard]] std::uint64_t cache_max_age_ms(const engine::Pairs& headers);

// The schedule of both web triggers: a one-minute tick while "url" is not blank.
[[nodiscard]] std::optional<std::uint64_t> web_trigger_schedule(const Json& settings);
// The "every" setting (minutes as digits) between 15 minutes and one day, in ms.
[[nodiscard]] std::uint64_t web_check_interval_ms(const Json& settings,
                                                  std::uint64_t default_minutes);
// The period the user set, as the console shows it, while "url" is not blank.
[[nodiscard]] std::optional<std::uint64_t> web_trigger_period(const Json& settings,
                                                              std::uint64_t default_minutes);

// Test builds only: every web trigger's period, whatever its "every" says (the tick shrinks to
// match); 0 goes back to the settings.
void set_web_check_period_for_tests(std::uint64_t period_ms);

// The pacing record of one trigger, in memory only.
struct WebPollState {
  bool waiting = false;
  std::uint64_t wait_until = 0;
  std::optional<std::string> last_message;
  std::uint64_t next_check_at = 0;
  std::uint32_t failures = 0;
};

// 16 random bits for the spread of the next check; the operating system's by default.
using SpreadRandom = std::function<std::uint16_t()>;
[[nodiscard]] std::uint16_t os_random_u16();

// Run at every tick before anything else: none means check now; otherwise the tick's answer (no
// items, or the repeated failure).
[[nodiscard]] std::optional<engine::TriggerItems> poll_gate(const WebPollState& state,
                                                            std::uint64_t now_ms);
// now + a wait between 0.9 and 1.1 times `wait_ms` (at most one day) by the random bits.
[[nodiscard]] std::uint64_t spread_next_check(std::uint64_t now_ms, std::uint64_t wait_ms,
                                              std::uint16_t random);

// The three pacing updates after a check.
void after_failed_check(WebPollState& state, std::uint64_t interval_ms, std::uint64_t now_ms,
                        const registry::StepError& error, std::uint16_t random);
void after_not_modified(WebPollState& state, std::uint64_t interval_ms, std::uint64_t now_ms,
                        std::uint16_t random);
void after_good_answer(WebPollState& state, std::uint64_t interval_ms, std::uint64_t hint_ms,
                       std::uint64_t now_ms, std::uint16_t random);

// The choice list of a trigger's "Check every" setting: minute values and their labels.
[[nodiscard]] Json check_interval_choice(std::initializer_list<std::string_view> minutes);

}  // namespace talvick::pipelines::nodes::web
