// The new issue, pull request and release triggers: one page of the repository's listing per
// check, sent with the last answer's ETag so an unchanged listing costs nothing, the highest key
// seen kept in the trigger memory, and GitHub's poll interval and slow-down asks honoured.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::github {

using core::Json;

enum class GitHubItemKind : std::uint8_t { Issue = 0, PullRequest = 1, Release = 2 };

[[nodiscard]] engine::ApiRequest github_items_request(GitHubItemKind kind, const std::string& repo);
// Whether the listing's element counts for the kind (the issue listing also lists pull requests;
// draft releases are left out).
[[nodiscard]] bool github_item_listed(GitHubItemKind kind, const Json& element);
[[nodiscard]] bool github_item_passes_settings(const Json& settings, const Json& element);
[[nodiscard]] Json github_item_record(GitHubItemKind kind, const Json& element, const std::string& repo);
[[nodiscard]] bool github_item_key_less(GitHubItemKind kind, const Json& a, const Json& b);

// What GitHub asked of a trigger's checks: a slow-down after a 429 (held 1 s to 24 h, 60 s when
// no time was named) and the quiet time of its poll-interval header. Both live in the watch only.
struct WatchPacing {
  bool slowed = false;
  std::int64_t slow_until = 0;
  std::string slow_text;
  std::optional<std::int64_t> quiet_until;
  // The answer of a check made now without calling GitHub: no items while quiet, the stored
  // message while slowed down; none when the check goes on (the slow-down then ends).
  [[nodiscard]] std::optional<engine::TriggerItems> before_check(std::int64_t now);
  // Holds the trigger after a refusal to wait and gives the check's failure.
  [[nodiscard]] engine::TriggerItems slow_down(std::int64_t now, const engine::ApiError& error);
  [[nodiscard]] std::optional<std::uint64_t> next_moment() const;
};
[[nodiscard]] std::int64_t clamp_now(std::uint64_t at_ms);

class GitHubItemWatch final : public engine::TriggerState {
 public:
  GitHubItemWatch(GitHubItemKind kind, Json settings, const std::string& trigger_key,
                  std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override;

 private:
  GitHubItemKind kind_;
  Json settings_;
  std::string memory_key_;
  std::optional<std::string> account_;
  std::shared_ptr<engine::PipelineHost> host_;
  WatchPacing pacing_;
};

[[nodiscard]] registry::StepOutcome run_github_item_trigger(GitHubItemKind kind,
                                                            const registry::StepContext& context,
                                                            const Json& settings, const Json& input);

// The first answer header of this name (compared without regard to ASCII case).
[[nodiscard]] std::optional<std::string> answer_header(const engine::ApiResponse& answer, std::string_view name);

}  // namespace talvick::pipelines::nodes::github
