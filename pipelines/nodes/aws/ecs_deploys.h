// The Amazon ECS source of the deployment trigger: the revision a service runs now (from its
// current deployment on a first look, then from the deployments listed since the last check)
// and the deployments that failed or were rolled back. Revisions are described once and kept in
// the watch's scratch memory; the deploy watcher owns the events.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "pipelines/deploys/watcher.h"
#include "pipelines/nodes/aws/logs.h"

namespace talvick::pipelines::nodes::aws {

inline constexpr std::size_t kMostCachedRevisions = 20;

[[nodiscard]] bool deployment_succeeded(const core::Json& deployment);
[[nodiscard]] std::int64_t deployment_finished_ms(const core::Json& deployment);
// Sorts by creation time; equal times keep the listing's order.
void sort_by_creation(std::vector<core::Json>& deployments);
// The failed and rolled-back deployments of a check (a stopped one only when it is the newest).
[[nodiscard]] std::vector<std::pair<core::Json, deploys::DeployOutcome>> problem_deployments(
    const std::vector<core::Json>& deployments, std::optional<std::int64_t> newest_ms);

struct EcsTarget {
  std::string region;
  std::string cluster;
  std::string service;
};
[[nodiscard]] std::vector<deploys::Ctr> revision_containers(const core::Json& revision);
// Describes the ARNs not cached yet, 20 at a time, into the cache.
[[nodiscard]] std::expected<void, engine::ApiError> describe_service_revisions(const AwsCallPath& path,
                                                                               const EcsTarget& target,
                                                                               const std::vector<std::string>& arns,
                                                                               core::Json& cache);
[[nodiscard]] std::optional<deploys::Rev> cached_rev(const core::Json& cache, const std::string& arn);
[[nodiscard]] std::vector<deploys::FailedDeploy> deploy_problem_events(
    const std::vector<std::pair<core::Json, deploys::DeployOutcome>>& problems, const core::Json& cache);
void trim_revision_cache(core::Json& cache, const std::string& current_id);

[[nodiscard]] std::expected<deploys::SettledFetch, engine::ApiError> ecs_check_deployments(
    engine::PipelineHost& host, const std::string& account_id, const core::Json& settings, std::uint64_t now_ms,
    core::Json& scratch);
[[nodiscard]] std::string ecs_watch_key(const core::Json& settings);
[[nodiscard]] std::string ecs_target_name(const core::Json& settings);
[[nodiscard]] std::string ecs_place(const core::Json& settings);

[[nodiscard]] const deploys::DeploySource& ecs_deploy_source();
[[nodiscard]] core::Json ecs_choice_setting(std::string_view title, std::string_view what,
                                            const std::vector<std::string_view>& after);
// "Choose a region", "Choose a service" for what is still empty.
[[nodiscard]] std::vector<std::string> ecs_deployed_settings_check(const core::Json& settings);

}  // namespace talvick::pipelines::nodes::aws
