// The triggers on how this computer and its apps are doing: computer or app use, High CPU, an
// app opened or quit, and an app talking to a new country or network owner.
#pragma once

#include <vector>

#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::nodes::local {

// Sets the run functions and checks of this family's entries in `types` (found by type id).
void attach_machine_steps(std::vector<registry::NodeType>& types);
// Adds the watchers of this family's scheduled triggers.
void add_machine_watchers(engine::TriggerWatchers& watchers);

}  // namespace talvick::pipelines::nodes::local
