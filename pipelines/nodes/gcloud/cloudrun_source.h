// The Cloud Run source of the deployment trigger: which revisions of a Cloud Run service get
// traffic (each read once from the regional API and then kept in the watch's scratch memory) and
// whether the service's latest revision failed. The deploy watcher owns the events.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/deploys/watcher.h"

namespace talvick::pipelines::nodes::gcloud {

inline constexpr std::size_t kMostRememberedRevisions = 20;

// 1 to 63 of a-z, 0-9 and "-".
[[nodiscard]] bool is_cloud_run_name(std::string_view text);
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

}  // namespace talvick::pipelines::nodes::gcloud
