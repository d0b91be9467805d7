// The Container Apps source of the deployment trigger: which revisions of a container app get
// traffic (each read once and then kept in the watch's scratch memory) and whether the app's
// latest revision failed to provision. The deploy watcher owns the events; this only reads.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pipelines/deploys/watcher.h"
#include "pipelines/nodes/azure/arm.h"

namespace talvick::pipelines::nodes::azure {

using deploys::Ctr;
using deploys::FailedDeploy;
using deploys::Rev;
using deploys::RevisionFetch;
using deploys::SettledFetch;
using deploys::Unsettled;

[[nodiscard]] bool is_container_app_id(std::string_view text);
[[nodiscard]] bool is_revision_name(std::string_view text);
[[nodiscard]] std::expected<SettledFetch, ApiError> aca_fetch_state(engine::PipelineHost& host,
                                                                  const std::string& account_id,
                                                                  const Json& settings, Json& scratch);
[[nodiscard]] std::string aca_target_key(const Json& settings);
[[nodiscard]] std::string aca_display_name(const Json& settings);
[[nodiscard]] std::string aca_place_text(const Json& settings);

// The Container Apps platform of the deploy watcher.
[[nodiscard]] const deploys::DeploySource& aca_deploy_source();
// One option-list setting of the trigger: the subscription, or the app after it.
[[nodiscard]] Json aca_choice_field(std::string_view title, std::string_view what, std::optional<std::string_view> after);
// "Choose a subscription", "Choose a container app" for what is still empty.
[[nodiscard]] std::vector<std::string> check_aca_settings(const Json& settings);

}  // namespace talvick::pipelines::nodes::azure
