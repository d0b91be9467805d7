// The option lists of step settings whose choices come from a connected service ("x-choices"):
// the checks of a request, the five-minute cache, and the hand-over to the service's loader.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

// Task-mode row: a loader waits for its service.
[[nodiscard]] Answer pipelines_cloud_options(Invocation& in);

}  // namespace talvick::app
