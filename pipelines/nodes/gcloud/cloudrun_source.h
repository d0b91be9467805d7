// The Cloud Run source of the deployment trigger: which revisions of a Cloud Run service get
// traffic (each read once from the regional API and then kept in the watch's scratch memory) and
// whether the service's latest revision failed. The deploy watcher owns the events.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "pipelines/deploys/watcher.h"
#include "pipelines/registry/choices.h"

namespace talvick::pipelines::nodes::gcloud {

inline constexpr std::size_t kMostRememberedRevisions = 20;

// 1 to 63 of a-z, 0-9 and "-".
[[nodiscard]] bool is_cloud_run_name(std::string_view text);
// The readers of Cloud Run's answers: the (revision, share) list of a service, in the order the
// revisions first appear; one revision as a `Rev`, its serving container first; the service's
// latest revision when it failed.
[[nodiscard]] std::vector<std::pair<std::string, std::uint32_t>> cloudrun_traffic(const core::Json& service);
[[nodiscard]] deploys::Rev cloudrun_revision(const core::Json& answer, const std::string& name,
                                             const core::Json& settings);
[[nodiscard]] std::optional<deploys::FailedDeploy> cloudrun_failure(const core::Json& service,
                                                                    const core::Json& settings);
// Keeps at most 20 remembered revisions, never one in the traffic list; the oldest go first.
void trim_revision_memory(core::Json& cache, const std::vector<std::pair<std::string, std::uint32_t>>& traffic);
[[nodiscard]] std::expected<deploys::SettledFetch, engine::ApiError> cloudrun_fetch_state(
    engine::PipelineHost& host, const std::string& account_id, const core::Json& settings, core::Json& scratch);
[[nodiscard]] std::string cloudrun_target_key(const core::Json& settings);
[[nodiscard]] std::string cloudrun_display_name(const core::Json& settings);
[[nodiscard]] std::string cloudrun_place_text(const core::Json& settings);
// "Choose a project", "Choose a service" for what is still empty.
[[nodiscard]] std::vector<std::string> cloudrun_check_settings(const core::Json& settings);
[[nodiscard]] core::Json cloudrun_setting_schema(std::string_view title, std::string_view what,
                                                 std::optional<std::string_view> after);

[[nodiscard]] const deploys::DeploySource& cloudrun_deploy_source();

// The trigger's lists: the account's projects, and the project's services in every region as
// "{region}/{service}" (at most 5 pages of 500).
[[nodiscard]] std::expected<std::vector<registry::CloudOption>, engine::ApiError> cloudrun_service_options(
    engine::PipelineHost& host, const std::string& account_id, const std::string& project);
[[nodiscard]] core::Result<std::vector<registry::CloudOption>> load_cloudrun_options(
    engine::PipelineHost& host, const registry::OptionListRequest& request);
[[nodiscard]] registry::OptionSource cloudrun_option_source(std::shared_ptr<engine::PipelineHost> host);

}  // namespace talvick::pipelines::nodes::gcloud
