// The GitHub family's node types and the watchers of its triggers.
#pragma once

#include <vector>

#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/github/items.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::nodes::github {

[[nodiscard]] std::vector<registry::NodeType> github_catalog();
[[nodiscard]] registry::NodeType github_item_trigger_types(GitHubItemKind kind);
void add_github_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::github
