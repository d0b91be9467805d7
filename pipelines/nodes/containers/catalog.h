// The container registries as the catalog offers them: the two image-watch triggers of each
// registry whose source is here, and the watchers the scheduler makes for them.
#pragma once

#include <vector>

#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::engine {
class TriggerWatchers;
}

namespace talvick::pipelines::nodes::containers {

[[nodiscard]] std::vector<registry::NodeType> containers_catalog();
void add_container_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::containers
