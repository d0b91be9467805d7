// The clipboard steps, desktop notifications, talking, sounds and the feed-window step.
#pragma once

#include <vector>

#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::nodes::local {

// Sets the run functions and checks of this family's entries in `types` (found by type id).
void attach_desktop_steps(std::vector<registry::NodeType>& types);
// Adds the watchers of this family's scheduled triggers.
void add_clipboard_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::local
