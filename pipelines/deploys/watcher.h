// The deploy watcher: what a platform reports of a service's revisions and failed deployments,
// the trigger's memory, which revision serves, what counts as a new, partial, failed or
// rolled-back deployment, the image filter, the event item and the one-off check of "Run now".
// Each platform brings one DeploySource; everything else is shared here.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::engine {
class PipelineHost;
}

namespace talvick::pipelines::deploys {

using core::Json;

struct Ctr {
  std::string name;
  std::string image;
  std::optional<std::string> digest;
  friend bool operator==(const Ctr&, const Ctr&) = default;
};

struct Rev {
  std::string id;
  std::string name;
  std::vector<Ctr> containers;
  std::optional<std::string> started_at;
  std::string link;
  std::optional<std::uint32_t> traffic;
  friend bool operator==(const Rev&, const Rev&) = default;
};

enum class DeployOutcome : std::uint8_t { Deployed = 0, Partial = 1, Failed = 2, RolledBack = 3 };
[[nodiscard]] std::string_view outcome_text(DeployOutcome outcome);

struct FailedDeploy {
  std::string id;
  std::string reason;
  Rev rev;
  DeployOutcome outcome = DeployOutcome::Failed;
};

struct RevisionFetch {
  std::vector<Rev> revisions;
  std::vector<FailedDeploy> failures;
};
// The service is in the middle of a change: no lists this time.
struct Unsettled {};
using FetchResult = std::variant<RevisionFetch, Unsettled, engine::ApiError>;
// What a platform's own fetch gives when it doesn't fail, and the watcher's form of its result.
using SettledFetch = std::variant<RevisionFetch, Unsettled>;
[[nodiscard]] FetchResult fetch_result(std::expected<SettledFetch, engine::ApiError> fetched);

struct DeploySource {
  std::string_view key;
  std::string_view platform;
  std::string_view cloud;
  std::function<FetchResult(engine::PipelineHost& host, const std::string& account, const Json& settings,
                            std::uint64_t now_ms, Json& scratch)>
      fetch_revisions;
  std::function<std::string(const Json&)> watch_key;
  std::function<std::string(const Json&)> service_name;
  std::function<std::string(const Json&)> service_where;
};

[[nodiscard]] Json containers_to_json(const std::vector<Ctr>& containers);
[[nodiscard]] Json rev_to_json(const Rev& rev);
[[nodiscard]] core::Result<Rev> rev_from_json(const Json& value);
// The compact text of a revision, its members in their fixed order, absent values as null.
[[nodiscard]] std::string rev_text(const Rev& rev);
// A member of a platform's answer; null when the answer is no object or lacks it.
[[nodiscard]] const Json& answer_member(const Json& object, std::string_view key);
// A "resource" setting of the form "{place}/{name}" split at its first "/": without one, the
// place is empty and all of it is the name.
struct PlacedName {
  std::string place;
  std::string name;
};
[[nodiscard]] PlacedName split_resource(std::string_view resource);
// One more traffic share onto a revision's sum, saturating (a platform may list a revision twice).
[[nodiscard]] std::uint32_t add_share(std::uint32_t sum, std::uint64_t share);

struct ImageRef {
  std::string repository;
  std::optional<std::string> tag;
  std::optional<std::string> digest;
  friend bool operator==(const ImageRef&, const ImageRef&) = default;
};
[[nodiscard]] ImageRef split_image_ref(std::string_view text);
[[nodiscard]] bool deploy_image_matches(const Json& settings, std::string_view image);
[[nodiscard]] std::string container_label(const Ctr& container);
[[nodiscard]] const Rev* pick_serving_revision(const std::vector<Rev>& revisions);

inline constexpr std::size_t kMostRememberedIds = 200;
inline constexpr std::size_t kMostDeployItems = 10;
void remember_id(std::vector<std::string>& list, const std::string& id);

struct DeployPos {
  std::string watch;
  bool started = false;
  std::optional<Rev> current;
  std::vector<std::string> past;
  std::vector<std::string> shared;
  std::vector<std::string> failed;
  Json scratch;
  friend bool operator==(const DeployPos&, const DeployPos&) = default;
};
[[nodiscard]] std::optional<DeployPos> read_deploy_pos(std::string_view text);
[[nodiscard]] std::string deploy_pos_text(const DeployPos& pos);

struct DeployEvent {
  Rev rev;
  std::optional<Rev> previous;
  std::optional<std::string> reason;
  bool earlier_version = false;
  DeployOutcome outcome = DeployOutcome::Deployed;
};
[[nodiscard]] Json deploy_event_item(const DeploySource& source, const Json& settings, const DeployEvent& event);

// The check state of one deployment trigger node.
class DeployWatch final : public engine::TriggerState {
 public:
  DeployWatch(const DeploySource& source, Json settings, const std::string& node_key,
              std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t now_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override;
  [[nodiscard]] const std::string& memory_key() const { return memory_key_; }

 private:
  const DeploySource& source_;
  Json settings_;
  std::string memory_key_;
  std::optional<std::string> account_;
  std::shared_ptr<engine::PipelineHost> host_;
  bool hold_ = false;
  std::uint64_t hold_until_ = 0;
  std::string hold_message_;
};

// The run function of the deployment triggers: the input passed on, else what serves now.
[[nodiscard]] registry::StepOutcome deploy_check_now(const registry::StepContext& context, const Json& settings,
                                                     const Json& input, const DeploySource& source);

}  // namespace talvick::pipelines::deploys
