// The Azure steps as the catalog offers them ("Azure" and its four triggers and one action),
// the Microsoft provider and account they hang off, and the watchers of the four triggers.
#pragma once

#include <vector>

#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::engine {
class TriggerWatchers;
}

namespace talvick::pipelines::nodes::azure {

// The Microsoft provider and account as this family's tests link against them; the program
// registers the Microsoft family's own entries.
[[nodiscard]] std::vector<registry::NodeType> microsoft_catalog();
[[nodiscard]] std::vector<registry::NodeType> azure_catalog();
// "aca.trigger.deployed", which the palette lists with the container triggers after every cloud
// family.
[[nodiscard]] registry::NodeType aca_deploy_trigger();
void add_azure_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::azure
