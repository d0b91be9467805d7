// X's steps: the length and link rules a post is checked by (and priced by), the post and reply
// actions (a reply at most once per post), the mention and posts triggers, and the catalog.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/registry.h"

namespace talvick::pipelines::nodes::x {

using core::Json;

inline constexpr std::size_t kPostLimit = 280;
inline constexpr std::size_t kLinkWeight = 23;
inline constexpr std::string_view kPlainPrice = "$0.015";
inline constexpr std::string_view kLinkPrice = "$0.200";
inline constexpr std::string_view kRepliedKey = "x-replied";
inline constexpr std::size_t kMostRemembered = 500;

// Whether one word (no white space in it) reads as a web address to X.
[[nodiscard]] bool looks_like_web_address(std::string_view word);
// X's weighted length: links 23, most characters from U+1100 on 2; at most 280.
[[nodiscard]] std::expected<void, registry::StepError> check_x_post_length(std::string_view text);
[[nodiscard]] std::string_view x_post_price(std::string_view text);

[[nodiscard]] registry::StepOutcome x_post_run(const registry::StepContext& context,
                                               const Json& settings, const Json& input);
[[nodiscard]] registry::StepOutcome x_reply_run(const registry::StepContext& context,
                                                const Json& settings, const Json& input);

enum class XTriggerKind { Mentions, Posts };

// One X trigger's checks: what it asked X last lives in the cursor store; a 429 pauses it.
class XTriggerPoller final : public engine::TriggerState {
 public:
  XTriggerPoller(Json settings, const std::string& trigger_key, std::optional<std::string> account,
                 std::shared_ptr<engine::PipelineHost> host, XTriggerKind kind);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override;

 private:
  engine::SlowDownPause pause_;
  std::string cursor_key_;
  std::optional<std::string> account_;
  Json settings_;
  std::shared_ptr<engine::PipelineHost> host_;
  XTriggerKind kind_;
};

[[nodiscard]] Json x_sample_item(std::int64_t now_ms, std::string_view change,
                                 std::string_view text);

[[nodiscard]] std::vector<registry::NodeType> x_catalog();
void add_x_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::x
