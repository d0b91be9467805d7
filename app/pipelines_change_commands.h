// The pipelines commands of proposals: a pipeline proposed by the planner or an AI app opened as
// a draft, and changes proposed to a stored pipeline (sharing it, proposing, the list, the
// change view, accepting, dismissing and undoing).
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] Answer pipelines_propose_draft(Invocation& in);
[[nodiscard]] Answer pipelines_change_share(Invocation& in);
[[nodiscard]] Answer pipelines_change_propose(Invocation& in);
[[nodiscard]] Answer pipelines_changes(Invocation& in);
[[nodiscard]] Answer pipelines_change_open(Invocation& in);
[[nodiscard]] Answer pipelines_change_dismiss(Invocation& in);
// Task-mode rows: each waits for the store.
[[nodiscard]] Answer pipelines_change_accept(Invocation& in);
[[nodiscard]] Answer pipelines_change_undo(Invocation& in);

}  // namespace talvick::app
