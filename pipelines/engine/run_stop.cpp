/*
 * Builds the check a waiting step polls; shutdown is asked first, so it wins over a cancel, and
 * other answers mean carry on.
 */
#include "pipelines/engine/run_stop.h"

#include "pipelines/engine/host.h"

namespace talvick::pipelines::engine {

RunStopCheck run_stop_check(AppHost& host, std::string run_id) {
  return [&host, run_id = std::move(run_id)]() -> std::optional<RunStop> {
    if (host.shutting_down()) return RunStop::ShuttingDown;
    if (host.run_wanted(run_id) == RunAnswer::Cancelled) return RunStop::Cancelled;
    return std::nullopt;
  };
}

}  // namespace talvick::pipelines::engine
