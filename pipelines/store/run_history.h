// Reading the run history back: pages of a pipeline's runs, one run with all its steps, the
// stored step values turned back into JSON, the newest input a step got, clearing a pipeline's
// runs, and the JSON of a run in the lists.
//
// Every function runs on a connection whose store lock the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "pipelines/store/history_crypt.h"
#include "pipelines/store/records.h"
#include "pipelines/store/store.h"

namespace talvick::pipelines::store {

// A page holds this many runs unless asked for another number, and never more than the most.
inline constexpr std::uint64_t kRunsPageDefault = 50;
inline constexpr std::uint64_t kRunsPageMost = 1000;

// What stands in for a stored value that was sealed with a key the keychain no longer gives.
inline constexpr std::string_view kUnreadableNote =
    "Encrypted with a key Talvick no longer has (it was removed from the system keyring).";

// The pipeline's runs that started strictly before `before` (none: no bound), newest first, ties
// to the larger id (byte order), at most `limit` of them (none: 50; above 1000: 1000). A
// pipeline without runs, or one that does not exist, gives an empty list.
[[nodiscard]] core::Result<std::vector<RunSummary>> runs_page(core::Database& db,
                                                              std::string_view workflow_id,
                                                              std::optional<std::uint64_t> limit,
                                                              std::optional<std::uint64_t> before);

// The run with this id and every one of its steps in step order, values opened with `key`;
// none when no run has that id. Times below 0 read as 0; a status word the store does not know
// reads as interrupted. What the steps table does not keep (retry time, test members) is empty.
[[nodiscard]] core::Result<std::optional<RunRecord>> load_run(core::Database& db,
                                                              const HistoryKey* key,
                                                              std::string_view run_id);

// Deletes every run of the pipeline whatever its status; the database's cascades take the
// runs' steps, parked states and places in the local-AI queue with them. Gives the number of
// runs deleted.
[[nodiscard]] core::Result<std::int64_t> delete_pipeline_runs(core::Database& db,
                                                              std::string_view workflow_id);

// A stored step value as JSON: a plain text is read as JSON (null when it is not JSON); an
// "enc1:" value is opened with the key and read the same way; one that cannot be opened (no key,
// another key, damaged) gives {"unreadable": kUnreadableNote}.
[[nodiscard]] Json read_stored_value(const HistoryKey* key, std::string_view stored);

// The input of the newest step of that node in the pipeline's runs that is neither skipped nor
// running; none when there is no such step, or its value is null, unreadable or the keptOut
// note. Fails with the unavailable text when the store has no connection, or the database error.
[[nodiscard]] core::Result<std::optional<Json>> latest_step_input(PipelinesStore& store,
                                                                  std::string_view workflow_id,
                                                                  std::string_view node_id);

// {"id", "workflowId", "triggerNodeId", "startedAt", "finishedAt", "status", "stepCount",
// "problem"}: every key always present, "finishedAt" and "problem" null when absent.
[[nodiscard]] core::OrderedJson run_summary_json(const RunSummary& run);
[[nodiscard]] core::OrderedJson run_summaries_json(const std::vector<RunSummary>& runs);

}  // namespace talvick::pipelines::store
