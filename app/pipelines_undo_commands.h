// The pipelines commands of taking back what a run's steps changed: the clipboard text they replaced, the files they wrote.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] Answer pipelines_undo_list(Invocation& in);
[[nodiscard]] Answer pipelines_undo(Invocation& in);

}  // namespace talvick::app
