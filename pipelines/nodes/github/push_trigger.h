// The "New push" trigger: its node type, the check that finds new pushes in the repository's
// activity (or, when the token can't read the activity, from the watched branch's head), the
// routing of a push's commits to the tasks their messages link, and the run function.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/github/items.h"
#include "pipelines/nodes/github/push_parts.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::github {

[[nodiscard]] registry::NodeType push_trigger_type();

// The (id, link) pairs of the tasks one commit message links, in the order first met.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> task_links_of_message(std::string_view message,
                                                                                     const PushSettings& settings);
// One item per linked task (and the unlinked commits), or the record itself when routing is off.
[[nodiscard]] std::expected<std::vector<Json>, engine::ApiError> split_push_by_task_links(
    engine::PipelineHost& host, const std::string& account, const PushSettings& settings, const Json& record);

// A check of the trigger: new run items, or the failure. `quiet_until` is set from GitHub's
// poll interval.
struct PushCheck {
  std::string memory_key;
  Json settings;
  std::shared_ptr<engine::PipelineHost> host;
  std::string account;
  std::optional<std::int64_t>* quiet_until = nullptr;
  // Failed descriptions in a row at the same last activity id.
  std::optional<std::uint64_t> failing_at;
  int failures = 0;
};
[[nodiscard]] std::expected<std::vector<Json>, engine::ApiError> find_new_pushes(PushCheck& check, std::int64_t now);

// A 403 or 404 about a repository, explained by what kind of token the account has.
[[nodiscard]] engine::ApiError explain_repo_access(engine::PipelineHost& host, const std::string& account,
                                                   engine::ApiError error, const std::string& repo);

class PushWatch final : public engine::TriggerState {
 public:
  PushWatch(Json settings, const std::string& trigger_key, std::optional<std::string> account,
            std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override;

 private:
  PushCheck check_;
  std::optional<std::string> account_;
  WatchPacing pacing_;
};

[[nodiscard]] registry::StepOutcome run_push_trigger(const registry::StepContext& context, const Json& settings,
                                                     const Json& input);

}  // namespace talvick::pipelines::nodes::github
