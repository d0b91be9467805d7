// The pipelines commands that keep the stored pipelines: the node catalog and the fields a step
// offers, the list, creating, saving, duplicating, reordering and deleting, switching on and
// running by hand, the permissions to accept, consoles and trigger health, and approval
// decisions.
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

[[nodiscard]] Answer pipelines_list(Invocation& in);
[[nodiscard]] Answer pipelines_create(Invocation& in);
[[nodiscard]] Answer pipelines_duplicate(Invocation& in);
[[nodiscard]] Answer pipelines_save(Invocation& in);
[[nodiscard]] Answer pipelines_reorder(Invocation& in);
[[nodiscard]] Answer pipelines_delete(Invocation& in);
[[nodiscard]] Answer pipelines_run_now(Invocation& in);
[[nodiscard]] Answer pipelines_set_enabled(Invocation& in);
[[nodiscard]] Answer pipelines_console(Invocation& in);
[[nodiscard]] Answer pipelines_console_clear(Invocation& in);
[[nodiscard]] Answer pipelines_console_copy(Invocation& in);
[[nodiscard]] Answer pipelines_trigger_health(Invocation& in);
[[nodiscard]] Answer pipelines_approvals(Invocation& in);
[[nodiscard]] Answer pipelines_decide(Invocation& in);

}  // namespace talvick::app
