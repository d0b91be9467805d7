// The pipelines commands that the application answers itself: for now the node catalog that the
// pipelines view fetches when it opens.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

// `pipelines_registry`: no arguments; the node catalog {"categories", "types"}, built on first
// use. Answered at once: the catalog is fixed, and writing it never waits.
[[nodiscard]] Answer pipelines_registry(Invocation& in);

}  // namespace talvick::app
