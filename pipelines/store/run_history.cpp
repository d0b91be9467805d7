/*
 * Turns rows of the `runs` and `steps` tables back into records, and run summaries into JSON. Both
 * ways of getting at a step's values, `load_run` for a whole run and `latest_step_input` for one
 * node, end in `read_stored_value`, which tells sealed text from plain text by its prefix. A
 * database error stops the call and goes back to the caller through `TRY`, while a value that
 * can't be opened or parsed becomes a note or null, so one bad value doesn't cost the whole run.
 */
#include "pipelines/store/run_history.h"

#include <algorithm>
#include <limits>
#include <string>

#include "pipelines/store/document.h"

namespace talvick::pipelines::store {

using core::Database;
using core::OrderedJson;
using core::Result;

namespace {

// Times are bound as signed 64-bit integers, so this is the largest one that survives the cast;
// 2^63 would turn negative.
constexpr auto kLargestTime = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A stored step value: NULL (which the schema does not allow, but an older file might hold) is
// null; anything else is read as a stored text.
Result<Json> stored_value(const core::Statement& row, int column, const HistoryKey* key) {
  auto text = TRY(row.optional_text(column));
  if (!text) return Json(nullptr);
  return read_stored_value(key, *text);
}

// The column numbers follow the order of the SELECT in `load_run`; change the two together.
Result<StepLog> read_step_row(const core::Statement& row, const HistoryKey* key) {
  StepLog step;
  step.node_id = TRY(row.text(0));
  step.type_id = TRY(row.text(1));
  step.name = TRY(row.text(2));
  // An unknown word falls back to interrupted, but a failed column read still fails the load.
  step.status = parse_step_status(TRY(row.text(3))).value_or(StepStatus::Interrupted);
  step.started_at = from_db_time(TRY(row.int64(4)));
  if (auto finished = TRY(row.optional_int64(5))) step.finished_at = from_db_time(*finished);
  // Clamped before narrowing, so that -2 gives 0 and 5000000000 gives 4294967295 instead of a
  // wrapped number.
  step.attempts = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(TRY(row.int64(6)), 0, std::numeric_limits<std::uint32_t>::max()));
  step.input = TRY(stored_value(row, 7, key));
  step.output = TRY(stored_value(row, 8, key));
  step.error = TRY(row.optional_text(9));
  step.port = TRY(row.optional_text(10));
  return step;
}

}  // namespace

Result<std::vector<RunSummary>> runs_page(Database& db, std::string_view workflow_id,
                                          std::optional<std::uint64_t> limit,
                                          std::optional<std::uint64_t> before) {
  static const std::string kSql = std::string(kRunSummarySelect) +
                                  "\nWHERE r.workflow_id = ?1 AND r.started_ms < ?2"
                                  "\nORDER BY r.started_ms DESC, r.id DESC LIMIT ?3";
  // Without this cap a `before` of 2^63 would be bound as a negative time and the page would come
  // back empty.
  const std::uint64_t bound = std::min(before.value_or(kLargestTime), kLargestTime);
  const std::uint64_t count = std::min(limit.value_or(kRunsPageDefault), kRunsPageMost);
  auto st = TRY(db.cached(kSql));
  TRY(st->bind_all(workflow_id, static_cast<std::int64_t>(bound),
                   static_cast<std::int64_t>(count)));
  return collect_run_summaries(*st);
}

Result<std::optional<RunRecord>> load_run(Database& db, const HistoryKey* key,
                                          std::string_view run_id) {
  RunRecord run;
  {
    auto st = TRY(db.cached(
        "SELECT id, workflow_id, trigger_node_id, started_ms, finished_ms, status FROM runs "
        "WHERE id = ?1"));
    TRY(st->bind_all(run_id));
    // An unknown id ends here, before the steps are queried.
    if (!TRY(st->step())) return std::optional<RunRecord>();
    run.id = TRY(st->text(0));
    run.workflow_id = TRY(st->text(1));
    run.trigger_node_id = TRY(st->text(2));
    run.started_at = from_db_time(TRY(st->int64(3)));
    if (auto finished = TRY(st->optional_int64(4))) run.finished_at = from_db_time(*finished);
    run.status = parse_run_status(TRY(st->text(5))).value_or(RunStatus::Interrupted);
  }
  // Ordering by `seq` makes a step's index in `run.steps` match its sequence number.
  auto st = TRY(db.cached(
      "SELECT node_id, type_id, name, status, started_ms, finished_ms, attempts, input, output, "
      "error, port FROM steps WHERE run_id = ?1 ORDER BY seq"));
  TRY(st->bind_all(run_id));
  while (TRY(st->step())) run.steps.push_back(TRY(read_step_row(*st, key)));
  return std::optional<RunRecord>(std::move(run));
}

Result<std::int64_t> delete_pipeline_runs(Database& db, std::string_view workflow_id) {
  // Removing the dependent rows rests on foreign keys being enforced, which SQLite decides for
  // each connection.
  return execute_with_text(db, "DELETE FROM runs WHERE workflow_id = ?1", workflow_id);
}

Json read_stored_value(const HistoryKey* key, std::string_view stored) {
  // No valid JSON text begins with the letter "e", so the prefix can't be mistaken for a plain
  // value.
  if (!stored.starts_with(kSealedPrefix)) {
    auto value = core::parse_json(stored);
    return value ? std::move(*value) : Json(nullptr);
  }
  if (key) {
    if (auto plain = decrypt_history_value(*key, stored)) {
      auto value = core::parse_json(*plain);
      return value ? std::move(*value) : Json(nullptr);
    }
  }
  // Reached both without a key and after a failed decryption; text that opens but isn't JSON has
  // already returned null.
  return Json{{"unreadable", kUnreadableNote}};
}

Result<std::optional<Json>> latest_step_input(PipelinesStore& store, std::string_view workflow_id,
                                              std::string_view node_id) {
  if (!store.db) {
    return core::fail(core::ErrorKind::Unavailable,
                      "Pipelines are unavailable: " + (store.unavailable_reason.empty()
                                                           ? std::string("no database")
                                                           : store.unavailable_reason));
  }
  // The newest step is chosen by its own start time, not its run's. Since one row is taken before
  // its value is looked at, an unusable newest value gives none rather than an older input.
  // Waiting steps do count.
  auto st = TRY(store.db->cached(
      "SELECT s.input FROM steps s JOIN runs r ON r.id = s.run_id "
      "WHERE r.workflow_id = ?1 AND s.node_id = ?2 AND s.status NOT IN ('skipped', 'running') "
      "ORDER BY s.started_ms DESC LIMIT 1"));
  TRY(st->bind_all(workflow_id, node_id));
  if (!TRY(st->step())) return std::optional<Json>();
  auto text = TRY(st->optional_text(0));
  if (!text) return std::optional<Json>();
  Json value = read_stored_value(store.history_key(), *text);
  if (value.is_null()) return std::optional<Json>();
  if (value.is_object() && (value.contains("unreadable") || value.contains("keptOut")))
    return std::optional<Json>();
  return std::optional<Json>(std::move(value));
}

OrderedJson run_summary_json(const RunSummary& run) {
  // Keys come out in the order they are assigned, so moving a line changes the JSON text.
  OrderedJson o = OrderedJson::object();
  o["id"] = run.id;
  o["workflowId"] = run.workflow_id;
  o["triggerNodeId"] = run.trigger_node_id;
  o["startedAt"] = run.started_at;
  o["finishedAt"] = run.finished_at ? OrderedJson(*run.finished_at) : OrderedJson(nullptr);
  write_run_status(o, run.status);
  o["stepCount"] = run.step_count;
  o["problem"] = run.problem ? OrderedJson(*run.problem) : OrderedJson(nullptr);
  return o;
}

OrderedJson run_summaries_json(const std::vector<RunSummary>& runs) {
  OrderedJson list = OrderedJson::array();
  for (const auto& run : runs) list.push_back(run_summary_json(run));
  return list;
}

}  // namespace talvick::pipelines::store
