// The folder watcher trigger: the files that appear in, change in or leave a folder.
#pragma once

#include <vector>

#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::nodes::local {

// Sets the run functions and checks of this family's entries in `types` (found by type id).
void attach_folder_watch(std::vector<registry::NodeType>& types);
// Adds the watchers of this family's scheduled triggers.
void add_folder_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::local
