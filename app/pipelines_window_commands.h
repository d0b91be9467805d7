// The pipelines commands of pipelines in windows of their own, and the ghost that follows a step dragged out of the main window.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] Answer pipelines_open_window(Invocation& in);
[[nodiscard]] Answer pipelines_ghost_show(Invocation& in);
[[nodiscard]] Answer pipelines_ghost_move(Invocation& in);
[[nodiscard]] Answer pipelines_ghost_hide(Invocation& in);
[[nodiscard]] Answer pipelines_ghost_ready(Invocation& in);

}  // namespace talvick::app
