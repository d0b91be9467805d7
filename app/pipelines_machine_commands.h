// The pipelines commands of triggers made from what the computer does, and the suggested pipelines.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] Answer pipelines_machine_trigger(Invocation& in);
[[nodiscard]] Answer pipelines_from_machine(Invocation& in);
[[nodiscard]] Answer pipelines_watched_apps(Invocation& in);
[[nodiscard]] Answer pipelines_running_apps(Invocation& in);
[[nodiscard]] Answer pipelines_suggestions(Invocation& in);
[[nodiscard]] Answer pipelines_set_suggestions(Invocation& in);
[[nodiscard]] Answer pipelines_suggestions_on(Invocation& in);

}  // namespace talvick::app
