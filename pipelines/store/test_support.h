// Helpers shared by the store's tests: a temporary folder, a fresh database and small records.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "pipelines/store/records.h"
#include "pipelines/store/store.h"
#include "tests/support/temp_dir.h"

namespace talvick::pipelines::store::testing {

// A test folder that holds a pipelines database.
class TempDir : public talvick::test::TempDir {
 public:
  TempDir() : talvick::test::TempDir("talvick-store-") {}
  // Only names the path; open_fresh is what opens a database there.
  [[nodiscard]] std::filesystem::path db_file() const { return path() / "pipelines.sqlite3"; }
};

// The path depends on the folder alone, so a second call with the same `dir` opens the same file
// again and the database is fresh only once per TempDir.
inline core::Database open_fresh(const TempDir& dir) {
  auto opened = open_pipelines_database(dir.db_file());
  if (!opened) ADD_FAILURE() << opened.error().message;
  return std::move(opened->db);
}

// The first column of the first row of `sql`, as text (NULL as "NULL").
inline std::string query_text(core::Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) {
    ADD_FAILURE() << st.error().message;
    return {};
  }
  auto row = st->step();
  // A failed step and an empty result both give this marker, and neither marks the test as failed.
  if (!row || !*row) return "<no row>";
  if (st->is_null(0)) return "NULL";
  return std::string(st->column_text(0));
}

// Gives -1 for a failed prepare, a failed step and an empty result alike, so a stored -1 can't be
// told from them; only the failed prepare marks the test as failed.
inline std::int64_t query_int(core::Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) {
    ADD_FAILURE() << st.error().message;
    return -1;
  }
  auto row = st->step();
  if (!row || !*row) return -1;
  return st->column_int64(0);
}

inline Node make_node(std::string id, std::string type_id, NodeKind kind = NodeKind::Action) {
  Node n;
  n.id = std::move(id);
  n.type_id = std::move(type_id);
  n.kind = kind;
  n.position = {10, -3};
  n.config = Json::object();
  return n;
}

inline Workflow make_workflow(std::string id, std::uint64_t created_at = 1000) {
  Workflow w;
  w.id = std::move(id);
  // Reads w.id because `id` has already been moved from.
  w.name = "Pipeline " + w.id;
  w.enabled = true;
  w.nodes = {make_node("t", "local.schedule.every", NodeKind::Trigger),
             make_node("a", "local.notify.show")};
  // The edge refers to the nodes by id, so "t" and "a" must match the two nodes above.
  w.edges = {{"e1", "t", "out", "a", "in"}};
  w.created_at = created_at;
  w.updated_at = created_at + 1;
  return w;
}

inline StepLog make_step(std::string node_id, StepStatus status = StepStatus::Succeeded) {
  StepLog s;
  s.node_id = std::move(node_id);
  s.type_id = "local.notify.show";
  s.name = "Step " + s.node_id;
  s.status = status;
  s.started_at = 100;
  // Only a step that has ended gets a finish time.
  if (status != StepStatus::Running && status != StepStatus::Waiting) s.finished_at = 200;
  s.attempts = 1;
  s.input = Json{{"text", "in " + s.node_id}};
  s.output = Json{{"text", "out " + s.node_id}};
  return s;
}

inline RunRecord make_run(std::string id, std::string workflow_id, std::uint64_t started_at,
                          RunStatus status = RunStatus::Succeeded) {
  RunRecord r;
  r.id = std::move(id);
  r.workflow_id = std::move(workflow_id);
  // Matches the trigger node that make_workflow creates.
  r.trigger_node_id = "t";
  r.started_at = started_at;
  r.status = status;
  // A run started at 500 finishes at 510; a running or waiting one keeps the default.
  if (status != RunStatus::Running && status != RunStatus::Waiting) r.finished_at = started_at + 10;
  return r;
}

}  // namespace talvick::pipelines::store::testing
