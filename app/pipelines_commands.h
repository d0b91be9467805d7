// The pipelines commands that the application answers itself: for now the node catalog that the
// pipelines view fetches when it opens.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

// `pipelines_registry`: no arguments; the node catalog {"categories", "types"}, built on first
// use. Answered at once: the catalog is fixed, and writing it never waits.
[[nodiscard]] Answer pipelines_registry(Invocation& in);

// `pipelines_fields_in` {workflow, nodeId}: the fields the settings form of that step offers,
// {"before", "trigger", "own"}, for the pipeline as the editor holds it. Answered at once: it
// reads only the catalog and the document it is given.
[[nodiscard]] Answer pipelines_fields_in(Invocation& in);

}  // namespace talvick::app
