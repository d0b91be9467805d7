// "Page changed" and "New item in a feed": their pollers (one per trigger node, made when the
// scheduler builds its entries), their cursors kept through the host, their run functions (which
// pass a trigger's item on, or fetch once for "Test this node") and their settings checks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/web/pacing.h"
#include "pipelines/registry/step.h"
#include "pipelines/web/feed.h"

namespace talvick::pipelines::nodes::web {

using registry::StepContext;
using registry::StepOutcome;

// "page/{trigger key}/{sha256_hex of the trimmed url, a line feed and the trimmed selector}".
[[nodiscard]] std::string page_cursor_key(const std::string& trigger_key, const Json& settings);
// "feed/{trigger key}/{sha256_hex of the url as stored}".
[[nodiscard]] std::string feed_cursor_key(const std::string& trigger_key, const Json& settings);

struct PageCursor {
  std::string hash;
  std::string text;
  Validators validators;
};
[[nodiscard]] std::optional<PageCursor> read_page_cursor(const std::optional<std::string>& text);
[[nodiscard]] std::string page_cursor_text(const PageCursor& cursor);

struct FeedCursor {
  bool started = false;
  std::vector<std::string> seen;
  Validators validators;
};
[[nodiscard]] FeedCursor read_feed_cursor(const std::optional<std::string>& text);
[[nodiscard]] std::string feed_cursor_text(const FeedCursor& cursor);

inline constexpr std::size_t kMostFeedItemsPerCheck = 20;
// Ids of entries no longer in the feed that the cursor keeps; those still in it are all kept.
inline constexpr std::size_t kMostSeenIds = 2000;
inline constexpr std::uint64_t kSkipWaitMs = 3'600'000;

// What the pollers of both web triggers hold: the node's settings, the key of the stored cursor,
// the host, the pacing record and the random bits of its spread.
class WebPoller : public engine::TriggerState {
 public:
  std::optional<std::uint64_t> retry_at() override;
  // The one-minute tick fetches only from here on.
  std::optional<std::uint64_t> next_check_at() override;
  // Run now fetches at once (a site's requested wait still holds), sharing the saved position.
  bool prepare_check_now(std::uint64_t now_ms) override;
  [[nodiscard]] const WebPollState& pacing() const { return state_; }
  [[nodiscard]] const std::string& cursor_key() const { return key_; }

 protected:
  WebPoller(Json settings, std::string cursor_key, std::shared_ptr<engine::PipelineHost> host,
            SpreadRandom random);
  // The pacing after a failed or unchanged check, and the tick's answer; none for a good answer.
  [[nodiscard]] std::optional<engine::TriggerItems> settle_unless_good(
      const registry::StepError* error, bool not_modified, std::uint64_t interval_ms,
      std::uint64_t now_ms);
  Json settings_;
  std::string key_;
  std::shared_ptr<engine::PipelineHost> host_;
  SpreadRandom random_;
  WebPollState state_;
  // Run now readied the next poll: on a trigger's very first check it shows what is there (the
  // newest item, the page) once, where a scheduled first check only notes it.
  bool demanded_ = false;
};

class PagePoller final : public WebPoller {
 public:
  PagePoller(Json settings, const std::string& trigger_key,
             std::shared_ptr<engine::PipelineHost> host, SpreadRandom random = os_random_u16);
  engine::TriggerItems poll(std::uint64_t now_ms) override;
};

class FeedPoller final : public WebPoller {
 public:
  FeedPoller(Json settings, const std::string& trigger_key,
             std::shared_ptr<engine::PipelineHost> host, SpreadRandom random = os_random_u16);
  engine::TriggerItems poll(std::uint64_t now_ms) override;

 private:
  // The skip hours and days of the last good answer, in memory only.
  struct FeedFacts {
    std::vector<std::uint32_t> skip_hours;
    std::vector<std::string> skip_days;
  };
  std::optional<FeedFacts> facts_;
};

// Whether the moment (UTC) falls in one of the feed's skip hours or days.
[[nodiscard]] bool in_skipped_time(std::uint64_t now_ms, const std::vector<std::uint32_t>& hours,
                                   const std::vector<std::string>& days);

[[nodiscard]] StepOutcome page_trigger_run(const StepContext& context, const Json& settings,
                                           const Json& input);
[[nodiscard]] StepOutcome feed_trigger_run(const StepContext& context, const Json& settings,
                                           const Json& input);
[[nodiscard]] std::vector<std::string> page_settings_check(const Json& settings);
[[nodiscard]] std::vector<std::string> feed_settings_check(const Json& settings);

// The pollers of both web triggers, for the scheduler.
void add_web_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::web
