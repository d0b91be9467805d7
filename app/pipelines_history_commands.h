// The pipelines commands of the run history of a pipeline: pages of runs, the newest run of each pipeline, one run with its steps, clearing and running again.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] Answer pipelines_runs(Invocation& in);
[[nodiscard]] Answer pipelines_latest_runs(Invocation& in);
[[nodiscard]] Answer pipelines_run(Invocation& in);
[[nodiscard]] Answer pipelines_clear_runs(Invocation& in);
[[nodiscard]] Answer pipelines_run_again(Invocation& in);

}  // namespace talvick::app
