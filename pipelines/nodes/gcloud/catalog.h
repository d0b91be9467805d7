// The Google Cloud steps as the catalog offers them: the service node, the two log triggers and
// "Read recent logs (Google Cloud)", with the settings builders they share.
#pragma once

#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::engine {
class TriggerWatchers;
}

namespace talvick::pipelines::nodes::gcloud {

[[nodiscard]] core::Json gcloud_choice_setting(std::string_view title, std::string_view what,
                                               const std::vector<std::string_view>& after);
[[nodiscard]] core::Json gcloud_resource_setting();
[[nodiscard]] core::Json gcloud_severity_setting(const std::vector<std::string_view>& values,
                                                 const std::vector<std::string_view>& labels);
[[nodiscard]] core::Json gcloud_contains_setting();
[[nodiscard]] core::Json gcloud_every_setting();

[[nodiscard]] std::vector<registry::NodeType> gcloud_catalog();
// "cloudrun.trigger.deployed", which the palette lists with the container triggers after every
// cloud family.
[[nodiscard]] registry::NodeType cloudrun_deploy_trigger();
// How the scheduler makes the states of the Google Cloud triggers.
void add_gcloud_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::gcloud
