/*
 * Decides when a web trigger may fetch again and what a tick answers in between. At a tick
 * `poll_gate` reads a `WebPollState`; when it returns nothing the caller is to fetch and then
 * report through one of the three `after_` functions, which store the next moment by way of
 * `spread_next_check`. The interval comes from the settings, unless a process-wide test period
 * overrides it, and a failure count, a site's requested wait or a caching hint can lengthen it.
 * Malformed numbers and missing headers count as absent, not as errors.
 */
#include "pipelines/nodes/web/pacing.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "core/random.h"
#include "core/text.h"
#include "pipelines/web/address.h"
#include "pipelines/web/ascii.h"

namespace talvick::pipelines::nodes::web {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Zero means that no test period is set. It is atomic because the setter and the functions that
// read it may run on different threads.
std::atomic<std::uint64_t> test_period_ms{0};

const std::string* first_header(const engine::Pairs& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (core::iequals_ascii(n, name)) return &v;
  return nullptr;
}

// Digits with one optional leading "+", no overflow.
std::optional<std::uint64_t> plain_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // The bound is tested before multiplying, since unsigned arithmetic wraps silently: n * 10 + d
    // fits exactly when n is at most (kMax - d) / 10.
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string text_member(const Json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string> check_web_address_setting(const Json& settings, std::string_view label) {
  const std::string url = text_member(settings, "url");
  const std::string_view trimmed = core::trim(url);
  if (trimmed.empty()) return {std::string(label) + " is required"};
  if (!pipelines::web::validate_web_url(trimmed)) return {std::string(label) + " isn't a web address"};
  return {};
}

Validators validators_from_headers(const engine::Pairs& headers) {
  Validators v;
  if (const auto* etag = first_header(headers, "etag")) v.etag = *etag;
  if (const auto* modified = first_header(headers, "last-modified")) v.last_modified = *modified;
  return v;
}

Json validators_json(const Validators& validators) {
  return Json{{"etag", validators.etag}, {"lastModified", validators.last_modified}};
}

Validators read_validators(const Json& value) {
  return Validators{text_member(value, "etag"), text_member(value, "lastModified")};
}

std::optional<std::uint64_t> max_age_seconds(std::string_view part) {
  part = core::trim(part);
  constexpr std::string_view kPrefix = "max-age=";
  if (part.size() < kPrefix.size() || part.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return plain_number(core::trim(part.substr(kPrefix.size())));
}

std::uint64_t cache_max_age_ms(const engine::Pairs& headers) {
  const auto* value = first_header(headers, "cache-control");
  if (!value) return 0;
  std::string_view rest = *value;
  // Walks the comma-separated parts until one parses: "public, max-age=36000" fails on "public",
  // then gives 36,000,000 ms. Without a comma `substr` takes the whole rest, so the last part is
  // tried before the loop gives up.
  while (true) {
    const auto comma = rest.find(',');
    if (auto seconds = max_age_seconds(rest.substr(0, comma))) {
      return *seconds > kMax / 1000 ? kMax : *seconds * 1000;
    }
    if (comma == std::string_view::npos) return 0;
    rest.remove_prefix(comma + 1);
  }
}

// A test period of 2,000 ms gives a tick of 500 ms and one of 200 ms gives the floor of 100; a
// long one still ticks at least once a minute.
std::optional<std::uint64_t> web_trigger_schedule(const Json& settings) {
  if (core::trim(text_member(settings, "url")).empty()) return std::nullopt;
  // A shortened test period keeps a few ticks within it, as the minute does within 15.
  if (const std::uint64_t test = test_period_ms.load()) return std::min(kWebTickMs, std::max<std::uint64_t>(test / 4, 100));
  return kWebTickMs;
}

std::optional<std::uint64_t> web_trigger_period(const Json& settings, std::uint64_t default_minutes) {
  if (core::trim(text_member(settings, "url")).empty()) return std::nullopt;
  return web_check_interval_ms(settings, default_minutes);
}

void set_web_check_period_for_tests(std::uint64_t period_ms) { test_period_ms.store(period_ms); }

std::uint64_t web_check_interval_ms(const Json& settings, std::uint64_t default_minutes) {
  if (const std::uint64_t test = test_period_ms.load()) return test;
  std::uint64_t minutes = default_minutes;
  if (settings.is_object()) {
    auto it = settings.find("every");
    if (it != settings.end() && it->is_string()) {
      if (auto n = plain_number(it->get_ref<const std::string&>())) minutes = *n;
    }
  }
  // The clamp also covers the caller's default. "5" becomes 15 minutes, while "soon" or a JSON
  // number isn't read and leaves the default in place.
  minutes = std::clamp(minutes, kShortestIntervalMinutes, kLongestIntervalMinutes);
  return minutes * 60'000;
}

std::uint16_t os_random_u16() {
  // The bytes go through unsigned char because a negative char would be sign-extended and set the
  // upper bits of the result.
  const std::string bytes = core::random_bytes(2);
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                    static_cast<unsigned char>(bytes[1]));
}

std::optional<engine::TriggerItems> poll_gate(const WebPollState& state, std::uint64_t now_ms) {
  // The requested wait is tested first, so it holds whatever `next_check_at` says. A fresh state
  // has `next_check_at` 0 and therefore passes at its first tick.
  if (state.waiting && now_ms < state.wait_until) {
    return engine::TriggerItems(
        core::fail(state.last_message.value_or("The site asked Talvick to wait.")));
  }
  if (now_ms >= state.next_check_at) return std::nullopt;
  if (state.last_message) return engine::TriggerItems(core::fail(*state.last_message));
  return engine::TriggerItems(std::vector<Json>{});
}

std::uint64_t spread_next_check(std::uint64_t now_ms, std::uint64_t wait_ms, std::uint16_t random) {
  const std::uint64_t w = std::min(wait_ms, kLongestWaitMs);
  // Thirty minutes give 27 with random 0 and 33 with 65,535. Capping the wait at one day first
  // keeps the product with the random bits far inside 64 bits.
  return now_ms + (w * 9) / 10 + ((w / 5) * random) / 65535;
}

void after_failed_check(WebPollState& state, std::uint64_t interval_ms, std::uint64_t now_ms,
                        const registry::StepError& error, std::uint16_t random) {
  // Counted before the exponent is taken, so the first failure already doubles the interval: 60
  // minutes become 2, 4, 8 and 16 hours, then stay at the one-day cap. The count stops at its
  // maximum because wrapping to 0 would end the back-off.
  if (state.failures < std::numeric_limits<std::uint32_t>::max()) ++state.failures;
  const std::uint32_t exponent = std::min(state.failures, kBackoffExponentCap);
  // Saturates well before the one-day cap: the interval is at most a day and 2^10 fits.
  const std::uint64_t factor = std::uint64_t{1} << exponent;
  const std::uint64_t w = interval_ms > kMax / factor ? kMax : interval_ms * factor;
  state.next_check_at = spread_next_check(now_ms, std::min(w, kLongestWaitMs), random);
  if (error.wait_ms) {
    state.wait_until = now_ms + std::min(*error.wait_ms, kLongestWaitMs);
    // The later of the two moments wins, so a short requested wait can't cut the back-off short
    // and a long one isn't broken by it.
    state.next_check_at = std::max(state.next_check_at, state.wait_until);
    state.waiting = true;
  } else {
    state.waiting = false;
  }
  state.last_message = error.message;
}

void after_not_modified(WebPollState& state, std::uint64_t interval_ms, std::uint64_t now_ms,
                        std::uint16_t random) {
  state.failures = 0;
  state.waiting = false;
  state.last_message.reset();
  state.next_check_at = spread_next_check(now_ms, interval_ms, random);
}

void after_good_answer(WebPollState& state, std::uint64_t interval_ms, std::uint64_t hint_ms,
                       std::uint64_t now_ms, std::uint16_t random) {
  state.failures = 0;
  state.waiting = false;
  state.last_message.reset();
  // A hint can lengthen the interval but not shorten it: 30 minutes with a ten-hour hint wait
  // about ten hours, with a five-minute hint still 30 minutes.
  const std::uint64_t w = std::max(interval_ms, std::min(hint_ms, kLongestWaitMs));
  state.next_check_at = spread_next_check(now_ms, w, random);
}

Json check_interval_choice(std::initializer_list<std::string_view> minutes) {
  Json values = Json::array();
  Json labels = Json::array();
  for (std::string_view value : minutes) {
    values.push_back(std::string(value));
    std::string label;
    if (value == "1440") {
      label = "1 day";
    } else if (value == "60") {
      label = "1 hour";
    } else {
      auto n = plain_number(value);
      label = !n || *n < 60 ? std::string(value) + " minutes" : std::to_string(*n / 60) + " hours";
    }
    labels.push_back(std::move(label));
  }
  return Json{{"type", "string"}, {"title", "Check every"}, {"enum", values}, {"enumLabels", labels}};
}

}  // namespace talvick::pipelines::nodes::web
