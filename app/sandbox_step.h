// The sandbox of custom code steps: the host over talvick-sandbox beside the program, in the
// pipelines' host's sandbox slot.
#pragma once

#include "pipelines/engine/pipelines_state.h"

namespace talvick::app {

// False when the pipelines have no host or the slot was filled before.
bool connect_sandbox(pipelines::engine::Pipelines& pipelines);

}  // namespace talvick::app
