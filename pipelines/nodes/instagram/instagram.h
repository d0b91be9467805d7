// Instagram's steps for a professional account: new direct messages and new comments found by
// checks that stay within a small request budget, and the three ways to answer them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/registry.h"

namespace talvick::pipelines::nodes::instagram {

using core::Json;

inline constexpr std::size_t kMostRequests = 12;
inline constexpr std::size_t kMostItems = 25;
inline constexpr std::size_t kMostSeen = 500;
inline constexpr std::size_t kMostPartBytes = 1000;

// Seconds (a number or digits), or a time text ("+0000" zones read too), in Unix ms; 0 if none.
[[nodiscard]] std::int64_t instagram_time_ms(const Json& value);
[[nodiscard]] bool contains_filter_matches(std::string_view text, std::string_view filter);
// Parts of at most 1,000 bytes, cut after a line feed or a space past the middle when there is one.
[[nodiscard]] std::vector<std::string> split_instagram_message(std::string_view text);

enum class InstagramKind { Messages, Comments };

class InstagramTriggerPoller final : public engine::TriggerState {
 public:
  InstagramTriggerPoller(Json settings, const std::string& trigger_key,
                         std::optional<std::string> account,
                         std::shared_ptr<engine::PipelineHost> host, InstagramKind kind);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override;
  [[nodiscard]] const std::string& memory_key() const { return memory_key_; }

 private:
  [[nodiscard]] std::expected<std::vector<Json>, engine::ApiError> check(std::int64_t now);

  engine::SlowDownPause pause_;
  std::string memory_key_;
  std::optional<std::string> account_;
  std::optional<std::pair<std::string, std::string>> own_;  // user id, user name
  Json settings_;
  std::shared_ptr<engine::PipelineHost> host_;
  InstagramKind kind_;
};

[[nodiscard]] registry::StepOutcome instagram_reply_run(const registry::StepContext& context,
                                                        const Json& settings, const Json& input);
[[nodiscard]] registry::StepOutcome instagram_private_reply_run(
    const registry::StepContext& context, const Json& settings, const Json& input);
[[nodiscard]] registry::StepOutcome instagram_reply_comment_run(
    const registry::StepContext& context, const Json& settings, const Json& input);
[[nodiscard]] registry::StepError instagram_send_error(engine::ApiError error);

[[nodiscard]] registry::NodeType instagram_action_type(std::string_view type_id,
                                                       std::string_view name,
                                                       std::string_view description,
                                                       std::string_view icon, Json schema,
                                                       Json defaults);
[[nodiscard]] std::vector<registry::NodeType> instagram_catalog();
void add_instagram_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::instagram
