// The run history as the editor sees it: pages of a pipeline's runs, one run with its steps,
// clearing a pipeline's runs, and running a pipeline again with the event an earlier run started
// with. Each operation takes the store lock of the `Pipelines` state for one query at a time
// ("pipelines store poisoned", "Pipelines are unavailable: {reason}" or the database's own
// message) and releases it before anything else is done.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"
#include "pipelines/store/run_history.h"

namespace talvick::pipelines::service {

// The store's readers of stored step values, for the sample input as well.
using store::latest_step_input;
using store::read_stored_value;

// A page of the pipeline's runs, newest first (store::runs_page).
[[nodiscard]] core::Result<std::vector<store::RunSummary>> runs_page(
    engine::Pipelines& p, std::string_view workflow_id, std::optional<std::uint64_t> limit,
    std::optional<std::uint64_t> before);

// The run with its steps, values opened with the store's run-history key; none when no run has
// that id.
[[nodiscard]] core::Result<std::optional<store::RunRecord>> load_run(engine::Pipelines& p,
                                                                     std::string_view run_id);

// Deletes every run of the pipeline (and with them their steps and parked states); the
// pipeline, its console and its trigger health stay. A pipeline without runs is no failure.
[[nodiscard]] core::Status clear_runs(engine::Pipelines& p, std::string_view workflow_id);

// The event a new run of `run` starts with, or the sentence that refuses it: only an expired,
// interrupted or cancelled run, whose trigger is still a trigger step of `nodes`, and whose
// trigger step succeeded with a value history kept. A trigger type marked runsAgain gets
// {"runAgain": value}; any other refuses a value that held a masked text.
[[nodiscard]] core::Result<core::Json> run_again_event(const registry::Registry& registry,
                                                       const std::vector<store::Node>& nodes,
                                                       const store::RunRecord& run);

// Asks the scheduler for a new run of the run's pipeline, as stored now, from the run's trigger
// with the event run_again_event gives; refuses while the readiness check finds problems (joined
// by one blank). A scheduler that is not running drops the request without a word.
[[nodiscard]] core::Status run_again(engine::Pipelines& p, std::string_view run_id);

}  // namespace talvick::pipelines::service
