// The AWS steps as the catalog offers them: the provider, the account, the four triggers that
// watch logs, alarms and health, and "Read recent logs (AWS)", with the settings builders the
// AWS steps share.
#pragma once

#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::nodes::aws {

[[nodiscard]] core::Json aws_choice_property(std::string_view title, std::string_view what,
                                             const std::vector<std::string_view>& after);
[[nodiscard]] core::Json severity_property(const std::vector<std::string_view>& values,
                                           const std::vector<std::string_view>& labels);
[[nodiscard]] core::Json contains_property();
[[nodiscard]] core::Json every_property();
// The seven fields every cloud's read-logs action gives, then `extra`.
[[nodiscard]] std::vector<registry::OutputField> read_logs_output_fields(
    const std::vector<registry::OutputField>& extra);

[[nodiscard]] std::vector<registry::NodeType> aws_catalog();
// "ecs.trigger.deployed", which the palette lists with the container triggers after every cloud
// family.
[[nodiscard]] registry::NodeType ecs_deploy_trigger();

}  // namespace talvick::pipelines::nodes::aws

namespace talvick::pipelines::engine {
class TriggerWatchers;
}

namespace talvick::pipelines::nodes::aws {

// How the scheduler makes the states of the four AWS triggers.
void add_aws_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::aws
