// The file steps: read a text file, write one, move or rename one, and the guard that keeps
// steps out of hidden and system folders.
#pragma once

#include <vector>

#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::nodes::local {

// Sets the run functions and checks of this family's entries in `types` (found by type id).
void attach_file_steps(std::vector<registry::NodeType>& types);

}  // namespace talvick::pipelines::nodes::local
