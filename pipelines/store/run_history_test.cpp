/*
 * Checks the reading side of the run history against real database files in temporary directories.
 * Most tests save runs through `save_run`, so values are sealed with the store's key on the way in
 * and opened again by the functions under test. Where a test needs something the record types
 * can't express, such as a negative time or an unknown status word, it changes the rows with SQL
 * after saving. The `Store` fixture holds the directory and the connection together, and the small
 * helpers above it make keys, sealed texts and the expected unreadable note.
 */
#include "pipelines/store/run_history.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "pipelines/store/run_store.h"
#include "pipelines/store/test_support.h"

namespace talvick::pipelines::store {
namespace {

using testing::make_run;
using testing::make_step;
using testing::make_workflow;
using testing::query_int;
using testing::TempDir;

// A key is 32 copies of one character, so two different fill characters give two different keys
// and the same one gives the same key again.
HistoryKey test_key(char fill = 'k') { return *HistoryKey::from_bytes(std::string(32, fill)); }

std::string sealed(const HistoryKey& key, std::string_view text) {
  return encrypt_history_value(key, text).value();
}

Json unreadable() { return Json{{"unreadable", kUnreadableNote}}; }

// --- Stored values ----------------------------------------------------------------------------

TEST(ReadStoredValue, ReadsEveryFormHistoryHolds) {
  const HistoryKey key = test_key('k');
  const HistoryKey other = test_key('o');
  struct Case {
    std::string name;
    const HistoryKey* key;
    std::string stored;
    Json want;
  };
  // The cases separate two outcomes that are easy to mix up. Text that can be read but isn't JSON
  // gives null, whether it was plain or sealed. Text with the prefix that can't be opened gives
  // the note, even when nothing follows the prefix. "enc1" lacks the colon, so it counts as plain
  // text.
  const std::vector<Case> cases = {
      {"plain JSON", &key, R"({"a":[1,"x"]})", Json{{"a", {1, "x"}}}},
      {"plain JSON without a key", nullptr, "42", 42},
      {"plain text that is not JSON", &key, "hello", nullptr},
      {"shorter than the prefix", &key, "enc1", nullptr},
      {"empty", &key, "", nullptr},
      {"the keptOut note", nullptr, std::string(kKeptOutNote),
       Json{{"keptOut", "The system keychain wasn't available, so this wasn't saved."}}},
      {"sealed, opened with its key", &key, sealed(key, R"({"text":"hi"})"), Json{{"text", "hi"}}},
      {"sealed text that is not JSON", &key, sealed(key, "not json"), nullptr},
      {"sealed with another key", &other, sealed(key, "1"), unreadable()},
      {"sealed, no key", nullptr, sealed(key, "1"), unreadable()},
      {"prefix with damaged bytes", &key, "enc1:!!!!", unreadable()},
      {"prefix alone", &key, "enc1:", unreadable()},
  };
  // The case name is printed on a mismatch, as all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(read_stored_value(c.key, c.stored), c.want) << c.name;
}

// --- The newest input of a step ---------------------------------------------------------------

struct Store {
  explicit Store(std::optional<HistoryKey> key = test_key()) {
    auto opened = open_pipelines_database(dir.db_file());
    // GoogleTest's ASSERT macros return from the function, which a constructor doesn't allow,
    // hence EXPECT here.
    EXPECT_TRUE(opened) << opened.error().message;
    store = PipelinesStore::open(std::move(*opened), std::move(key));
  }
  void save(const RunRecord& run) { ASSERT_TRUE(save_run(*store.db, store.history_key(), run)); }
  core::Database& db() { return *store.db; }

  // Declared before `store` so that it is destroyed after it: the connection goes first, then the
  // directory its file lies in.
  TempDir dir;
  PipelinesStore store;
};

// The step gets the same start time as its run, so ordering by either gives the same result in
// these tests. Its node id is always "a".
RunRecord run_with_step(std::string id, std::string workflow_id, std::uint64_t started,
                        StepStatus status, Json input) {
  RunRecord run = make_run(std::move(id), std::move(workflow_id), started);
  StepLog step = make_step("a", status);
  step.started_at = started;
  step.input = std::move(input);
  run.steps = {step};
  return run;
}

TEST(LatestStepInput, TakesTheNewestStepThatRanToAnEnd) {
  Store s;
  s.save(run_with_step("r1", "wf", 100, StepStatus::Succeeded, Json{{"n", 1}}));
  s.save(run_with_step("r2", "wf", 200, StepStatus::Failed, Json{{"n", 2}}));
  // Newer, but skipped or still running: passed over.
  s.save(run_with_step("r3", "wf", 300, StepStatus::Skipped, Json{{"n", 3}}));
  s.save(run_with_step("r4", "wf", 400, StepStatus::Running, Json{{"n", 4}}));
  // Another pipeline's step of the same node id does not count.
  s.save(run_with_step("x1", "other", 500, StepStatus::Succeeded, Json{{"n", 5}}));

  // Of the steps in "wf", 300 is skipped and 400 is running, which leaves 200 ahead of 100. A
  // failed step still counts, because its input was real.
  EXPECT_EQ(latest_step_input(s.store, "wf", "a").value(), Json({{"n", 2}}));
  EXPECT_EQ(latest_step_input(s.store, "wf", "nobody").value(), std::nullopt);
  EXPECT_EQ(latest_step_input(s.store, "none", "a").value(), std::nullopt);
}

TEST(LatestStepInput, ValuesHistoryCouldNotKeepCountAsNone) {
  struct Case {
    std::string name;
    std::string stored;
  };
  // Differs from the fixture's default key, so the store can't open what is sealed with it.
  const HistoryKey gone = test_key('g');
  const std::vector<Case> cases = {
      {"keptOut note", std::string(kKeptOutNote)},
      {"sealed with a key no longer there", sealed(gone, R"({"n":1})")},
      {"JSON null", "null"},
      {"not JSON", "{oops"},
  };
  for (const auto& c : cases) {
    // A new store for each case keeps one case's rows out of the next.
    Store s;
    s.save(run_with_step("r1", "wf", 100, StepStatus::Succeeded, Json{{"n", 1}}));
    // Saving a good value first and then overwriting it leaves the stored text as the sole reason
    // for getting none. No WHERE is needed with a single step in the table.
    ASSERT_TRUE(s.db().execute("UPDATE steps SET input = ?1", c.stored));
    EXPECT_EQ(latest_step_input(s.store, "wf", "a").value(), std::nullopt) << c.name;
  }
}

TEST(LatestStepInput, AStoreWithoutConnectionFails) {
  // Has no connection, so the call must fail before it touches the database, with the given reason
  // placed after the fixed words.
  PipelinesStore none = PipelinesStore::unavailable("can't open database: locked");
  auto got = latest_step_input(none, "wf", "a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Pipelines are unavailable: can't open database: locked");
}

// --- Pages --------------------------------------------------------------------------------------

TEST(RunsPage, TheLargestBeforeAndAboveItListEverything) {
  Store s;
  s.save(make_run("r1", "wf", 100));
  s.save(make_run("r2", "wf", 200));
  // One more than this is 2^63, the first value that would turn negative as a signed time and
  // match no run.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (std::optional<std::uint64_t> before :
       {std::optional<std::uint64_t>(), std::optional(kLargest), std::optional(kLargest + 1),
        std::optional(std::numeric_limits<std::uint64_t>::max())}) {
    auto page = runs_page(s.db(), "wf", std::nullopt, before).value();
    // Stops the test on a wrong size, before `page[0]` is read.
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].id, "r2");
  }
}

TEST(RunsPage, SummaryJsonHasEveryKeyInOrder) {
  RunSummary open{"r1", "wf", "t", 5, std::nullopt, RunStatus::Running, 0, std::nullopt};
  // Compared as text because comparing parsed values would not show a change in key order.
  EXPECT_EQ(core::to_json_text(run_summary_json(open)),
            R"({"id":"r1","workflowId":"wf","triggerNodeId":"t","startedAt":5,"finishedAt":null,)"
            R"("status":"running","stepCount":0,"problem":null})");
  RunSummary done{"r2", "wf", "t", 5, 9, RunStatus::Failed, 3, "Send: boom"};
  EXPECT_EQ(core::to_json_text(run_summary_json(done)),
            R"({"id":"r2","workflowId":"wf","triggerNodeId":"t","startedAt":5,"finishedAt":9,)"
            R"("status":"failed","stepCount":3,"problem":"Send: boom"})");
}

// --- One run ------------------------------------------------------------------------------------

TEST(LoadRun, ReadsTheRowsBackAsTheRunStoreWroteThem) {
  Store s;
  RunRecord run = make_run("r1", "wf", 100, RunStatus::Failed);
  StepLog failed = make_step("b", StepStatus::Failed);
  failed.error = "boom";
  failed.port = "error";
  failed.attempts = 3;
  StepLog open = make_step("c", StepStatus::Running);
  // One step from `make_step` as it comes, one with error, port and attempts set, and one still
  // running, so that optional columns are read both filled and empty.
  run.steps = {make_step("t"), failed, open};
  s.save(run);
  // The values are sealed in the table and opened on the way back.
  EXPECT_EQ(testing::query_text(s.db(), "SELECT substr(input, 1, 5) FROM steps WHERE seq = 0"),
            "enc1:");
  // Compares whole records, which works because these steps leave unset the members the table
  // doesn't keep, such as the retry time.
  EXPECT_EQ(load_run(s.db(), s.store.history_key(), "r1").value(), std::optional(run));
  EXPECT_EQ(load_run(s.db(), s.store.history_key(), "nope").value(), std::nullopt);
}

TEST(LoadRun, OddStoredValuesReadAsTheDefaults) {
  Store s;
  RunRecord run = make_run("r1", "wf", 100);
  run.steps = {make_step("t")};
  s.save(run);
  // Times and attempts are unsigned and statuses are enums in the records, so these values can't
  // be written through `save_run`.
  ASSERT_TRUE(
      s.db().exec("UPDATE runs SET status = 'exploded', started_ms = -5, finished_ms = -1;"
                  "UPDATE steps SET status = 'paused', started_ms = -7, attempts = -2"));
  auto got = load_run(s.db(), s.store.history_key(), "r1").value().value();
  EXPECT_EQ(got.status, RunStatus::Interrupted);
  EXPECT_EQ(got.started_at, 0u);
  // A negative finish time becomes 0 and not none: the column holds a value, so the run still
  // counts as finished.
  EXPECT_EQ(got.finished_at, std::optional<std::uint64_t>(0));
  ASSERT_EQ(got.steps.size(), 1u);
  EXPECT_EQ(got.steps[0].status, StepStatus::Interrupted);
  EXPECT_EQ(got.steps[0].started_at, 0u);
  EXPECT_EQ(got.steps[0].attempts, 0u);

  // Without the key the values come back as the unreadable note.
  auto keyless = load_run(s.db(), nullptr, "r1").value().value();
  EXPECT_EQ(keyless.steps[0].input, unreadable());
  EXPECT_EQ(keyless.steps[0].output, unreadable());
}

// --- Clearing -----------------------------------------------------------------------------------

TEST(DeletePipelineRuns, TakesTheRunsWithTheirStepsParkedStatesAndQueuePlaces) {
  Store s;
  ASSERT_TRUE(save_workflow(s.db(), make_workflow("wf")));
  RunRecord waiting = make_run("w1", "wf", 100, RunStatus::Waiting);
  waiting.steps = {make_step("t")};
  RunRecord done = make_run("w2", "wf", 200);
  done.steps = {make_step("t"), make_step("a")};
  // This run belongs to a pipeline that was never saved, which shows that a run needs no row in
  // `workflows`.
  RunRecord kept = make_run("o1", "other", 300);
  kept.steps = {make_step("t")};
  s.save(waiting);
  s.save(done);
  s.save(kept);
  // Gives a parked state and a queue place to one run of each pipeline, so the checks below can
  // tell a cascade from a table being emptied.
  ASSERT_TRUE(s.db().exec(
      "INSERT INTO parked_runs VALUES ('w1', 'state', NULL, 1), ('o1', 'state', NULL, 1);"
      "INSERT INTO ai_queue_order VALUES ('w1', 0), ('o1', 1)"));

  // Counts the two runs alone, not the three steps, the parked state and the queue place that go
  // with them.
  EXPECT_EQ(delete_pipeline_runs(s.db(), "wf").value(), 2);
  EXPECT_EQ(query_int(s.db(), "SELECT count(*) FROM runs WHERE workflow_id = 'wf'"), 0);
  EXPECT_EQ(query_int(s.db(), "SELECT count(*) FROM steps WHERE run_id LIKE 'w%'"), 0);
  EXPECT_EQ(query_int(s.db(), "SELECT count(*) FROM parked_runs"), 1);
  EXPECT_EQ(query_int(s.db(), "SELECT count(*) FROM ai_queue_order"), 1);
  EXPECT_EQ(query_int(s.db(), "SELECT count(*) FROM steps WHERE run_id = 'o1'"), 1);
  // The pipeline itself stays.
  EXPECT_EQ(query_int(s.db(), "SELECT count(*) FROM workflows"), 1);
  // Clearing again finds nothing and gives 0, not an error.
  EXPECT_EQ(delete_pipeline_runs(s.db(), "wf").value(), 0);
}

}  // namespace
}  // namespace talvick::pipelines::store
