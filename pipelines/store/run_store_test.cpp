#include "pipelines/store/run_store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "core/text.h"
#include "pipelines/store/document.h"
#include "pipelines/store/run_history.h"
#include "pipelines/store/test_support.h"
#include "pipelines/store/triggers.h"

namespace talvick::pipelines::store {
namespace {

using ::testing::ElementsAre;
using testing::make_run;
using testing::make_step;
using testing::make_workflow;
using testing::query_int;
using testing::query_text;
using ::testing::StartsWith;
using testing::TempDir;

constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kNow = 1'700'000'000'000;

HistoryKey test_key(char fill = 'k') { return *HistoryKey::from_bytes(std::string(32, fill)); }

// A database behind the store lock, as the start-up leaves it.
struct StoreFixture {
  explicit StoreFixture(std::optional<HistoryKey> key = test_key()) {
    auto opened = open_pipelines_database(dir.db_file());
    EXPECT_TRUE(opened) << opened.error().message;
    store = make_shared_store(PipelinesStore::open(std::move(*opened), std::move(key)));
  }
  // The connection for checks between operations (the test's one thread holds no lock then).
  // Run records are written by the store's writer thread: they are waited for first.
  core::Database& db() {
    store->flush_history();
    return *store->lock().value()->db;
  }
  // Runs fn on the connection under the lock.
  template <class F>
  auto with_db(F&& fn) {
    auto lock = lock_open_store(*store);
    return fn(*(*lock)->db);
  }

  TempDir dir;
  core::ManualClock clock{static_cast<core::Millis>(kNow)};
  std::shared_ptr<SharedStore> store;
};

std::string decrypted(const std::string& stored, char fill = 'k') {
  return decrypt_history_value(test_key(fill), stored).value_or("<not sealed>");
}

// --- Sealed step values ---------------------------------------------------------------------

TEST(SealedStepValue, SmallValuesAreSealedWhole) {
  auto key = test_key();
  auto stored = seal_step_value(&key, Json{{"b", 1}, {"a", "x"}});
  EXPECT_THAT(stored, StartsWith("enc1:"));
  EXPECT_EQ(decrypted(stored), R"({"a":"x","b":1})");
  EXPECT_EQ(seal_step_value(nullptr, Json{{"a", 1}}), kKeptOutNote);
}

TEST(SealedStepValue, LongValuesBecomeAPreview) {
  auto key = test_key();
  // A JSON string of n characters is n + 2 bytes of text.
  auto exact = Json(std::string(kStepValueMaxBytes - 2, 'a'));
  EXPECT_EQ(decrypted(seal_step_value(&key, exact)), exact.dump());

  auto over = Json(std::string(kStepValueMaxBytes - 1, 'a'));
  auto preview = Json::parse(decrypted(seal_step_value(&key, over)));
  EXPECT_EQ(preview.size(), 3u);
  EXPECT_EQ(preview["bytes"], 32769);
  EXPECT_EQ(preview["truncated"], true);
  EXPECT_EQ(preview["preview"], "\"" + std::string(3999, 'a'));
  // The members come in the order bytes, preview, truncated.
  EXPECT_THAT(decrypted(seal_step_value(&key, over)), StartsWith(R"({"bytes":32769,"preview":")"));

  std::string e_acute;
  for (int i = 0; i < 20000; ++i) e_acute += "\xc3\xa9";
  auto wide = Json::parse(decrypted(seal_step_value(&key, Json(e_acute))));
  const std::string& text = wide["preview"].get_ref<const std::string&>();
  EXPECT_TRUE(core::is_valid_utf8(text));
  EXPECT_EQ(text.size(), 1 + 3999 * 2u);  // 4000 characters: the quote and 3999 é
  EXPECT_EQ(wide["bytes"], 40002);
}

// --- Saving runs ----------------------------------------------------------------------------

TEST(RunStore, RecordingARunAgainUpdatesItsRowAndSteps) {
  StoreFixture f;
  std::vector<RunRecord> observed;
  AppRunStore runs(
      f.store, [&](const RunRecord& r) { observed.push_back(r); }, f.clock);

  auto run = make_run("r1", "w1", kNow, RunStatus::Running);
  run.steps = {make_step("t"), make_step("a", StepStatus::Running)};
  runs.record_run(run);

  auto later = run;
  later.trigger_node_id = "other";  // kept as first written
  later.started_at = kNow + 5;      // likewise
  later.steps[1] = make_step("a", StepStatus::Failed);
  later.steps[1].error = "It broke";
  later.steps[1].port = "no";
  later.steps.push_back(make_step("b", StepStatus::Skipped));
  later.status = RunStatus::Succeeded;
  later.finished_at = kNow + 50;
  runs.record_run(later);

  ASSERT_EQ(observed.size(), 2u);
  EXPECT_EQ(observed[1], later);
  auto& db = f.db();
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM runs"), 1);
  EXPECT_EQ(query_text(db,
                       "SELECT trigger_node_id || ' ' || started_ms || ' ' || finished_ms || ' ' "
                       "|| status FROM runs"),
            "t 1700000000000 1700000000050 succeeded");
  EXPECT_EQ(query_text(
                db,
                "SELECT group_concat(seq || ':' || node_id || ':' || status || ':' || "
                "quote(error) || ':' || quote(port), ' ') FROM (SELECT * FROM steps ORDER BY seq)"),
            "0:t:succeeded:NULL:NULL 1:a:failed:'It broke':'no' 2:b:skipped:NULL:NULL");
  EXPECT_EQ(decrypted(query_text(db, "SELECT input FROM steps WHERE seq = 2")),
            R"({"text":"in b"})");
  EXPECT_EQ(decrypted(query_text(db, "SELECT output FROM steps WHERE seq = 1")),
            R"({"text":"out a"})");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM steps WHERE finished_ms IS NULL"), 0);
}

TEST(RunStore, FailedSaveLeavesTheEarlierStateAndIsReported) {
  StoreFixture f;
  int observed = 0;
  AppRunStore runs(
      f.store, [&](const RunRecord&) { ++observed; }, f.clock);
  auto run = make_run("r1", "w1", kNow, RunStatus::Running);
  run.steps = {make_step("t"), make_step("a")};
  runs.record_run(run);
  ASSERT_TRUE(
      f.db().exec("CREATE TRIGGER no_third BEFORE INSERT ON steps WHEN NEW.seq = 2 "
                  "BEGIN SELECT RAISE(ABORT, 'no room for a third step'); END;"));
  auto later = run;
  later.steps.push_back(make_step("b"));
  later.status = RunStatus::Succeeded;
  later.finished_at = kNow + 1;
  ::testing::internal::CaptureStderr();
  runs.record_run(later);
  f.store->flush_history();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pipelines: can't save run r1: no room for a third step\n");
  EXPECT_EQ(observed, 2);
  EXPECT_EQ(query_text(f.db(), "SELECT status FROM runs"), "running");
  EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM steps"), 2);
  EXPECT_TRUE(f.db().autocommit());
}

TEST(RunStore, WithoutAKeychainStepValuesAreKeptOut) {
  StoreFixture f(std::nullopt);
  AppRunStore runs(f.store, nullptr, f.clock);
  auto run = make_run("r1", "w1", kNow);
  run.steps = {make_step("a", StepStatus::Failed)};
  run.steps[0].error = "Visible error";
  run.steps[0].port = "p";
  runs.record_run(run);
  EXPECT_EQ(query_text(f.db(), "SELECT input FROM steps"), kKeptOutNote);
  EXPECT_EQ(query_text(f.db(), "SELECT output FROM steps"), kKeptOutNote);
  EXPECT_EQ(query_text(f.db(), "SELECT error || '/' || port FROM steps"), "Visible error/p");
}

TEST(RunStore, UnavailableOrPoisonedStoreStillTellsTheObserver) {
  auto none = make_shared_store(PipelinesStore::unavailable("x"));
  int observed = 0;
  AppRunStore runs(none, [&](const RunRecord&) { ++observed; });
  ::testing::internal::CaptureStderr();
  runs.record_run(make_run("r", "w", 1));
  runs.park_run(Parked{});
  runs.unpark_run("r");
  runs.save_parked_approval(ApprovalInfo{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(observed, 1);

  StoreFixture f;
  AppRunStore poisoned(
      f.store, [&](const RunRecord&) { ++observed; }, f.clock);
  f.store->poison();
  poisoned.record_run(make_run("r", "w", 1));
  EXPECT_EQ(observed, 2);
}

TEST(RunStore, ObserverIsCalledOutsideTheLock) {
  StoreFixture f;
  bool could_lock = false;
  AppRunStore runs(
      f.store,
      [&](const RunRecord&) {
        // The store lock is not re-entrant: this would never return if it were still held.
        could_lock = lock_open_store(*f.store).has_value();
      },
      f.clock);
  runs.record_run(make_run("r", "w", kNow));
  EXPECT_TRUE(could_lock);
}

// --- Pruning --------------------------------------------------------------------------------

// Finished runs written in one transaction (a commit per run would make the test slow).
void insert_finished_runs(core::Database& db, const std::string& format, int count,
                          std::uint64_t first_start) {
  auto tx = db.begin().value();
  for (int i = 0; i < count; ++i) {
    auto start = to_db_time(first_start + static_cast<std::uint64_t>(i));
    ASSERT_TRUE(db.execute("INSERT INTO runs VALUES (?1, 'w', 't', ?2, ?3, 'succeeded')",
                           fmt::format(fmt::runtime(format), i), start, start + 10));
  }
  ASSERT_TRUE(tx.commit());
}

std::vector<std::string> run_ids(core::Database& db) {
  auto st = db.prepare("SELECT id FROM runs ORDER BY started_ms, id");
  std::vector<std::string> ids;
  while (st->step().value()) ids.emplace_back(st->column_text(0));
  return ids;
}

TEST(RunPruning, KeepsTheNewest300CountingRunningOnes) {
  StoreFixture f;
  AppRunStore runs(f.store, nullptr, f.clock);
  {
    auto& db = f.db();
    insert_finished_runs(db, "f{:03}", 303, kNow - 1000);
    ASSERT_TRUE(save_run(db, nullptr, make_run("run1", "w", kNow - 10, RunStatus::Running)));
    ASSERT_TRUE(save_run(db, nullptr, make_run("wait1", "w", kNow - 9, RunStatus::Waiting)));
    ASSERT_TRUE(save_run(db, nullptr, make_run("other", "v", 1)));  // another pipeline's
  }
  runs.record_run(make_run("last", "w", kNow));  // 306 runs of "w" now
  auto ids = run_ids(f.db());
  EXPECT_EQ(ids.size(), 301u);
  EXPECT_EQ(ids[0], "other");
  EXPECT_EQ(ids[1], "f006");  // f000 to f005 went
  EXPECT_EQ(ids.back(), "last");

  // A running run is never pruned, however old and however far down.
  {
    auto& db = f.db();
    ASSERT_TRUE(
        save_run(db, nullptr, make_run("ancient", "w", kNow - 40 * kDay, RunStatus::Running)));
  }
  runs.record_run(make_run("last2", "w", kNow + 1));
  ids = run_ids(f.db());
  EXPECT_EQ(ids[1], "ancient");
  EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](auto& s) { return s != "other"; }), 301);
}

TEST(RunPruning, RunsEndingBackToBackThroughTheWriterKeepTheNewest300) {
  StoreFixture f;
  AppRunStore runs(f.store, nullptr, f.clock);
  RunWriter& writer = *f.store->writer();
  // Each run ends in its own record, so that the writer prunes after groups that follow one
  // another closely (the pruning then goes with the next group) and after the last one.
  for (int i = 0; i < 340; ++i) {
    auto run = make_run(fmt::format("r{:03}", i), "w", kNow + static_cast<std::uint64_t>(i));
    run.steps = {make_step("a")};
    runs.record_run(run);
    if (i % 50 == 0) writer.flush_records();
  }
  // flush waits for the pruning too: what a reader sees is the history as kept.
  auto ids = run_ids(f.db());
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kRunHistoryMaxRuns));
  EXPECT_EQ(ids.front(), "r040");
  EXPECT_EQ(ids.back(), "r339");
  EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM steps"), kRunHistoryMaxRuns);
}

TEST(RunPruning, OldFinishedRunsGoWithTheirSteps) {
  StoreFixture f;
  AppRunStore runs(f.store, nullptr, f.clock);
  auto old = make_run("old", "w", kNow - 31 * kDay);
  old.steps = {make_step("a")};
  runs.record_run(old);
  EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM runs"), 0);
  EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM steps"), 0);
  // Unfinished, it stays.
  runs.record_run(make_run("old2", "w", kNow - 31 * kDay, RunStatus::Waiting));
  EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM runs"), 1);
}

TEST(RunPruning, TiesAtTheBorderKeepTheGreaterId) {
  StoreFixture f;
  {
    auto& db = f.db();
    insert_finished_runs(db, "n{:03}", 299, kNow - 100);
    ASSERT_TRUE(save_run(db, nullptr, make_run("tie-a", "w", kNow - 500)));
    ASSERT_TRUE(save_run(db, nullptr, make_run("tie-b", "w", kNow - 500)));
  }
  ASSERT_TRUE(prune_runs(f.db(), "w", kNow));
  auto ids = run_ids(f.db());
  EXPECT_EQ(ids.size(), 300u);
  EXPECT_EQ(ids[0], "tie-b");
}

TEST(RunPruning, TiesAtTheBorderBesideNewerRunsKeepOnlyWhatFits) {
  StoreFixture f;
  {
    auto& db = f.db();
    insert_finished_runs(db, "n{:03}", 298, kNow - 100);
    for (const char* id : {"tie-b", "tie-c", "tie-d"})
      ASSERT_TRUE(save_run(db, nullptr, make_run(id, "w", kNow - 500)));
    // Running, so it stays although its place is beyond the limit.
    ASSERT_TRUE(save_run(db, nullptr, make_run("tie-a", "w", kNow - 500, RunStatus::Running)));
    ASSERT_TRUE(save_run(db, nullptr, make_run("older", "w", kNow - 900)));
  }
  ASSERT_TRUE(prune_runs(f.db(), "w", kNow));
  auto ids = run_ids(f.db());
  ASSERT_EQ(ids.size(), 301u);
  EXPECT_EQ(ids[0], "tie-a");
  EXPECT_EQ(ids[1], "tie-c");
  EXPECT_EQ(ids[2], "tie-d");
  EXPECT_EQ(ids[3], "n000");
  // Nothing more goes on a second pass.
  ASSERT_TRUE(prune_runs(f.db(), "w", kNow));
  EXPECT_EQ(run_ids(f.db()).size(), 301u);
}

// --- Parked runs ----------------------------------------------------------------------------

Parked parked_for(const RunRecord& run) {
  Parked p;
  p.workflow = make_workflow(run.workflow_id);
  p.run = run;
  p.ready = {"a"};
  p.waiting_on = {{"a", 1}};
  return p;
}

ApprovalInfo card_for(const std::string& run_id) {
  ApprovalInfo a;
  a.id = "card-" + run_id;
  a.run_id = run_id;
  a.workflow_id = "w";
  a.workflow_name = "Pipeline";
  a.node_id = "a";
  a.title = "Send?";
  a.data = Json{{"to", "x@example.com"}};
  a.requested_at = kNow;
  a.expires_at = kNow + kDay;
  return a;
}

TEST(ParkedRuns, ParkingAgainKeepsOneRowAndTheSavedCard) {
  StoreFixture f;
  AppRunStore runs(f.store, nullptr, f.clock);
  auto run = make_run("r1", "w", kNow, RunStatus::Waiting);
  runs.record_run(run);
  runs.park_run(parked_for(run));
  runs.save_parked_approval(card_for("r1"));
  f.clock.advance(10);
  auto again = parked_for(run);
  again.ready = {"b"};
  runs.park_run(again);
  EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM parked_runs"), 1);
  EXPECT_EQ(query_int(f.db(), "SELECT updated_ms FROM parked_runs"),
            static_cast<std::int64_t>(kNow + 10));
  auto key = test_key();
  auto back = load_readable_parked_runs(f.db(), &key);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].parked, again);
  EXPECT_EQ((*back)[0].approval, card_for("r1"));
  // Once answered, the card can be forgotten.
  runs.clear_parked_approval("r1");
  EXPECT_EQ(query_text(f.db(), "SELECT approval FROM parked_runs"), "NULL");
  runs.unpark_run("r1");
  EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM parked_runs"), 0);
}

TEST(ParkedRuns, StoredStateAndCardAreSealed) {
  StoreFixture f;
  AppRunStore runs(f.store, nullptr, f.clock);
  auto run = make_run("r1", "w", kNow, RunStatus::Waiting);
  runs.record_run(run);
  runs.park_run(parked_for(run));
  save_parked_approval(*f.store, card_for("r1"), f.clock);
  auto state = query_text(f.db(), "SELECT state FROM parked_runs");
  auto card = query_text(f.db(), "SELECT approval FROM parked_runs");
  EXPECT_EQ(decrypted(state), parked_text(parked_for(run)));
  EXPECT_EQ(decrypted(card), approval_text(card_for("r1")));
}

TEST(ParkedRuns, CardForARunThatWasNeverParkedChangesNothing) {
  StoreFixture f;
  AppRunStore runs(f.store, nullptr, f.clock);
  ::testing::internal::CaptureStderr();
  runs.save_parked_approval(card_for("nobody"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM parked_runs"), 0);
}

TEST(ParkedRuns, WithoutAKeychainNothingIsParked) {
  StoreFixture f(std::nullopt);
  AppRunStore runs(f.store, nullptr, f.clock);
  auto run = make_run("r1", "w", kNow, RunStatus::Waiting);
  runs.record_run(run);
  runs.park_run(parked_for(run));
  runs.save_parked_approval(card_for("r1"));
  EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM parked_runs"), 0);
}

TEST(ParkedRuns, SurviveAReopenWithTheSameKeyOldestFirst) {
  TempDir dir;
  {
    auto store = make_shared_store(
        PipelinesStore::open(open_pipelines_database(dir.db_file()).value(), test_key()));
    core::ManualClock clock(static_cast<core::Millis>(kNow));
    AppRunStore runs(store, nullptr, clock);
    for (const char* id : {"r2", "r1", "r3"}) {
      auto run = make_run(id, "w", kNow, RunStatus::Waiting);
      runs.record_run(run);
      runs.park_run(parked_for(run));
      clock.advance(1);
    }
    runs.save_parked_approval(card_for("r3"));
  }
  auto opened = open_pipelines_database(dir.db_file()).value();
  auto key = test_key();
  auto back = load_readable_parked_runs(opened.db, &key);
  ASSERT_TRUE(back);
  std::vector<std::string> ids;
  for (const auto& p : *back) ids.push_back(p.parked.run.id);
  // r3 got its card last, so it is the newest row.
  EXPECT_THAT(ids, ElementsAre("r2", "r1", "r3"));
  EXPECT_EQ((*back)[2].approval, card_for("r3"));
  EXPECT_EQ((*back)[0].approval, std::nullopt);
  // Another key reads nothing, and neither does no key.
  auto other = test_key('o');
  EXPECT_TRUE(load_readable_parked_runs(opened.db, &other)->empty());
  EXPECT_TRUE(load_readable_parked_runs(opened.db, nullptr)->empty());
}

TEST(ParkedRuns, UnreadableStatesAreSkippedAndBadCardsDropped) {
  StoreFixture f;
  auto key = test_key();
  auto& db = f.db();
  auto run = make_run("r1", "w", kNow, RunStatus::Waiting);
  ASSERT_TRUE(save_run(db, &key, run));
  ASSERT_TRUE(save_run(db, &key, make_run("r2", "w", kNow, RunStatus::Waiting)));
  auto state = Json::parse(parked_text(parked_for(run)));
  auto card = Json::parse(approval_text(card_for("r1")));
  card.erase("requestedAt");
  ASSERT_TRUE(db.execute("INSERT INTO parked_runs VALUES ('r1', ?1, ?2, 1)",
                         *encrypt_history_value(key, state.dump()),
                         *encrypt_history_value(key, card.dump())));
  state.erase("hidden");
  ASSERT_TRUE(db.execute("INSERT INTO parked_runs VALUES ('r2', ?1, NULL, 2)",
                         *encrypt_history_value(key, state.dump())));
  auto rows = load_parked_runs(db).value();
  ASSERT_EQ(rows.size(), 2u);
  auto read = read_parked_rows(rows, &key);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].parked.run.id, "r1");
  EXPECT_EQ(read[0].approval, std::nullopt);
  EXPECT_EQ(decode_parked_state(&key, rows[1].state), std::nullopt);
}

// --- Start-up maintenance -------------------------------------------------------------------

TEST(StartupMaintenance, PlaintextStepsAreSealedAndTheLogTruncated) {
  TempDir dir;
  auto key = test_key();
  auto opened = open_pipelines_database(dir.db_file()).value();
  auto& db = opened.db;
  auto sealed_output = *encrypt_history_value(key, "{\"o\":1}");
  ASSERT_TRUE(db.exec("INSERT INTO runs VALUES ('r', 'w', 't', 1, 2, 'succeeded')"));
  ASSERT_TRUE(db.execute(
      "INSERT INTO steps VALUES ('r', 0, 'n', 't', 'n', 'succeeded', 1, 2, 1, ?1, ?2, NULL, NULL)",
      "{\"mail\":\"private\"}", sealed_output));
  ASSERT_TRUE(db.execute(
      "INSERT INTO steps VALUES ('r', 1, 'n', 't', 'n', 'succeeded', 1, 2, 1, ?1, ?1, NULL, NULL)",
      sealed_output));
  ::testing::internal::CaptureStderr();
  reseal_older_steps(db, key);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "pipelines: encrypted 1 older run steps\n");
  EXPECT_EQ(decrypted(query_text(db, "SELECT input FROM steps WHERE seq = 0")),
            "{\"mail\":\"private\"}");
  EXPECT_EQ(query_text(db, "SELECT output FROM steps WHERE seq = 0"), sealed_output);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "pipelines.sqlite3-wal"), 0u);
  // Nothing left to do: nothing rewritten, nothing said.
  ::testing::internal::CaptureStderr();
  reseal_older_steps(db, key);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(reseal_plaintext_steps(db, key).value(), 0u);
}

TEST(StartupMaintenance, RunsLeftRunningAreInterruptedUnlessParkedReadably) {
  StoreFixture f;
  auto key = test_key();
  auto& db = f.db();
  auto left = make_run("left", "w", 10, RunStatus::Running);
  left.steps = {make_step("a"), make_step("b", StepStatus::Running),
                make_step("c", StepStatus::Waiting)};
  ASSERT_TRUE(save_run(db, &key, left));
  auto parked = make_run("parked", "w", 10, RunStatus::Waiting);
  parked.steps = {make_step("a", StepStatus::Waiting)};
  ASSERT_TRUE(save_run(db, &key, parked));
  ASSERT_TRUE(db.execute("INSERT INTO parked_runs VALUES ('parked', ?1, NULL, 1)",
                         *encrypt_history_value(key, parked_text(parked_for(parked)))));
  auto stale = make_run("stale", "w", 10, RunStatus::Waiting);
  ASSERT_TRUE(save_run(db, &key, stale));
  ASSERT_TRUE(db.execute("INSERT INTO parked_runs VALUES ('stale', ?1, NULL, 2)",
                         *encrypt_history_value(test_key('o'), parked_text(parked_for(stale)))));
  ASSERT_TRUE(save_run(db, &key, make_run("done", "w", 10)));

  ASSERT_TRUE(close_interrupted_runs(db, &key, kNow));
  EXPECT_EQ(query_text(db,
                       "SELECT group_concat(id || ':' || status || ':' || quote(finished_ms), ' ') "
                       "FROM (SELECT * FROM runs ORDER BY id)"),
            "done:succeeded:20 left:interrupted:1700000000000 parked:waiting:NULL "
            "stale:interrupted:1700000000000");
  EXPECT_EQ(query_text(db,
                       "SELECT group_concat(run_id || seq || ':' || status || ':' || "
                       "quote(finished_ms), ' ') FROM (SELECT * FROM steps ORDER BY run_id, seq)"),
            "left0:succeeded:200 left1:interrupted:1700000000000 left2:interrupted:1700000000000 "
            "parked0:waiting:NULL");
  EXPECT_EQ(query_text(db, "SELECT group_concat(run_id) FROM parked_runs"), "parked");

  // Without a key no parked state reads, so every run left open is closed.
  ASSERT_TRUE(close_interrupted_runs(db, nullptr, kNow + 1));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM parked_runs"), 0);
  EXPECT_EQ(query_text(db, "SELECT status FROM runs WHERE id = 'parked'"), "interrupted");
}

TEST(StartupMaintenance, AnUnavailableKeyKeepsEveryParkedRunUntilItIsKnown) {
  StoreFixture f;
  auto key = test_key();
  auto& db = f.db();
  auto good = make_run("good", "w", 10, RunStatus::Waiting);
  good.steps = {make_step("a", StepStatus::Waiting)};
  auto other = make_run("other", "w", 10, RunStatus::Waiting);
  other.steps = {make_step("a", StepStatus::Waiting)};
  for (const auto* run : {&good, &other}) ASSERT_TRUE(save_run(db, &key, *run));
  ASSERT_TRUE(db.execute("INSERT INTO parked_runs VALUES ('good', ?1, NULL, 1)",
                         *encrypt_history_value(key, parked_text(parked_for(good)))));
  ASSERT_TRUE(db.execute("INSERT INTO parked_runs VALUES ('other', ?1, NULL, 2)",
                         *encrypt_history_value(test_key('o'), parked_text(parked_for(other)))));
  auto left = make_run("left", "w", 10, RunStatus::Running);
  ASSERT_TRUE(save_run(db, &key, left));

  // The keychain can't be read: no parked row is judged, runs without one still close.
  ASSERT_TRUE(close_interrupted_runs(db, nullptr, kNow, ParkedKey::Unavailable));
  EXPECT_EQ(query_text(db, "SELECT group_concat(run_id) FROM (SELECT * FROM parked_runs "
                           "ORDER BY run_id)"),
            "good,other");
  EXPECT_EQ(query_text(db, "SELECT status FROM runs WHERE id = 'left'"), "interrupted");

  // A run that started since stays as it is when the key comes; only the run the key can't
  // open ends.
  ASSERT_TRUE(save_run(db, &key, make_run("new", "w", 20, RunStatus::Running)));
  auto ended = settle_unreadable_parked_runs(db, &key, kNow + 5);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 1u);
  EXPECT_EQ(query_text(db, "SELECT group_concat(id || ':' || status, ' ') FROM (SELECT * FROM "
                           "runs ORDER BY id)"),
            "good:waiting left:interrupted new:running other:interrupted");
  EXPECT_EQ(query_text(db, "SELECT status FROM steps WHERE run_id = 'other'"), "interrupted");
  EXPECT_EQ(query_text(db, "SELECT group_concat(run_id) FROM parked_runs"), "good");
}

// --- The run-history writer -----------------------------------------------------------------

TEST(RunWriter, EachRecordWritesOnlyTheStepsThatChanged) {
  StoreFixture f;
  ASSERT_TRUE(f.db().exec(
      "CREATE TABLE step_writes (n INTEGER);"
      "CREATE TRIGGER count_step_writes AFTER INSERT ON steps BEGIN "
      "INSERT INTO step_writes VALUES (NEW.seq); END;"));
  AppRunStore runs(f.store, nullptr, f.clock);
  auto run = make_run("r1", "w", kNow, RunStatus::Running);
  // Twenty steps, each recorded when it starts and when it ends, and the run itself again.
  for (int i = 0; i < 20; ++i) {
    // Each record in a group of its own, so that none is merged with the next.
    run.steps.push_back(make_step(fmt::format("s{}", i), StepStatus::Running));
    runs.record_run(run);
    f.store->flush_history();
    run.steps.back() = make_step(fmt::format("s{}", i));
    runs.record_run(run);
    f.store->flush_history();
  }
  run.status = RunStatus::Succeeded;
  run.finished_at = kNow + 1;
  runs.record_run(run);
  EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM step_writes"), 40);
  EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM steps WHERE status = 'succeeded'"), 20);
  auto key = test_key();
  auto back = load_run(f.db(), &key, "r1");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->steps.size(), 20u);
  EXPECT_EQ((*back)->steps[7].output, make_step("s7").output);
  EXPECT_EQ((*back)->status, RunStatus::Succeeded);
}

TEST(RunWriter, AForgottenPipelineLeavesNoRowsOfItsActiveRuns) {
  StoreFixture f;
  AppRunStore runs(f.store, nullptr, f.clock);
  auto gone = make_workflow("gone");
  auto kept = make_workflow("kept");
  f.with_db([&](core::Database& db) {
    EXPECT_TRUE(save_workflow(db, gone));
    EXPECT_TRUE(save_workflow(db, kept));
    return 0;
  });
  auto active = make_run("active", "gone", kNow, RunStatus::Running);
  active.steps = {make_step("t")};
  runs.record_run(active);
  auto cleared = make_run("cleared", "kept", kNow, RunStatus::Running);
  runs.record_run(cleared);

  // The pipeline is deleted while its run goes on; the other pipeline's history is cleared.
  f.with_db([&](core::Database& db) {
    EXPECT_TRUE(execute_with_text(db, "DELETE FROM workflows WHERE id = ?1", "gone"));
    return 0;
  });
  forget_pipeline_runs(*f.store, "gone");
  forget_pipeline_runs(*f.store, "kept");
  EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM runs"), 0);

  active.steps.push_back(make_step("a"));
  active.status = RunStatus::Succeeded;
  active.finished_at = kNow + 5;
  runs.record_run(active);
  cleared.status = RunStatus::Succeeded;
  cleared.finished_at = kNow + 5;
  runs.record_run(cleared);
  // A run of a pipeline that still exists goes on being recorded after its history was cleared.
  EXPECT_EQ(query_text(f.db(), "SELECT group_concat(id || ':' || status) FROM runs"),
            "cleared:succeeded");
  EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM steps"), 0);
}

TEST(RunWriter, BarriersAndTheUnparkWithTheFinishingRecordAreCommitted) {
  StoreFixture f;
  AppRunStore runs(f.store, nullptr, f.clock);
  auto run = make_run("r1", "w", kNow, RunStatus::Waiting);
  run.steps = {make_step("send", StepStatus::Waiting)};
  runs.record_run(run);
  runs.park_run(parked_for(run));
  // A barrier returns once the write is committed: a connection of its own sees it at once.
  auto other = core::Database::open(f.dir.db_file());
  ASSERT_TRUE(other);
  EXPECT_EQ(query_int(*other, "SELECT COUNT(*) FROM parked_runs"), 1);
  runs.save_parked_approval(card_for("r1"));
  runs.clear_parked_approval("r1");
  EXPECT_EQ(query_text(*other, "SELECT quote(approval) FROM parked_runs"), "NULL");

  run.steps[0] = make_step("send");
  run.status = RunStatus::Succeeded;
  run.finished_at = kNow + 9;
  runs.record_run_and_unpark(run);
  EXPECT_EQ(query_text(f.db(), "SELECT status FROM steps"), "succeeded");
  EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM parked_runs"), 0);
}

TEST(RunWriter, GroupsMergeRecordsOfARunAndKeepTheOrderOfParkings) {
  StoreFixture f;
  ForgottenPipelines forgotten;
  auto& db = f.db();
  auto key = test_key();
  auto run = make_run("r1", "w", kNow, RunStatus::Running);
  auto change = [&](StepStatus status, std::optional<std::uint64_t> ends) {
    RunChange c;
    c.run = RunRow{run.id, run.workflow_id, "t", static_cast<std::int64_t>(kNow),
                   ends ? std::optional<std::int64_t>(*ends) : std::nullopt,
                   ends ? "succeeded" : "running"};
    c.steps = {StepRow{0, "a", "x", "A", std::string(step_status_name(status)), 1, std::nullopt,
                       1, "{}", "{}", std::nullopt, std::nullopt}};
    c.prune_at_ms = ends;
    return c;
  };
  std::vector<HistoryWrite> group;
  group.emplace_back(change(StepStatus::Running, std::nullopt));
  group.emplace_back(ParkWrite{"r1", *encrypt_history_value(key, "state one"), 1});
  auto finishing = change(StepStatus::Succeeded, std::nullopt);
  finishing.unpark = true;
  group.emplace_back(std::move(finishing));
  group.emplace_back(ParkWrite{"r1", *encrypt_history_value(key, "state two"), 2});
  group.emplace_back(change(StepStatus::Succeeded, kNow + 3));
  write_history_group(db, std::move(group), forgotten);
  EXPECT_EQ(query_text(db, "SELECT status || ' ' || finished_ms FROM runs"),
            "succeeded 1700000000003");
  EXPECT_EQ(query_text(db, "SELECT status FROM steps"), "succeeded");
  // Parked, unparked, parked again: the second state is what stays.
  EXPECT_EQ(decrypted(query_text(db, "SELECT state FROM parked_runs")), "state two");
  EXPECT_TRUE(db.autocommit());
}

TEST(StartupMaintenance, CloseRunEndsWhatIsStillOpen) {
  auto run = make_run("r", "w", 1, RunStatus::Waiting);
  run.steps = {make_step("a"), make_step("b", StepStatus::Waiting)};
  close_run(run, RunStatus::Expired, StepStatus::Expired, 99,
            "Waited more than 24 hours for the local AI");
  EXPECT_EQ(run.status, RunStatus::Expired);
  EXPECT_EQ(run.finished_at, 99u);
  EXPECT_EQ(run.steps[0].status, StepStatus::Succeeded);
  EXPECT_EQ(run.steps[0].error, std::nullopt);
  EXPECT_EQ(run.steps[1].status, StepStatus::Expired);
  EXPECT_EQ(run.steps[1].finished_at, 99u);
  EXPECT_EQ(run.steps[1].error, "Waited more than 24 hours for the local AI");
}

TEST(StartupMaintenance, WorkQueueOrder) {
  StoreFixture f;
  auto& db = f.db();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(save_run(db, nullptr, make_run(id, "w", 1)));
  ASSERT_TRUE(db.exec("INSERT INTO ai_queue_order VALUES ('a', 3), ('b', 1), ('c', 2)"));
  EXPECT_THAT(read_ai_queue_order(db).value(), ElementsAre("b", "c", "a"));
}

// --- Trigger refresh ------------------------------------------------------------------------

class RecordingScheduler final : public TriggerScheduler {
 public:
  void set_pipelines(TriggerSet set) override {
    std::unique_lock lock(mutex);
    sets.push_back(std::move(set));
    if (hold_first && sets.size() == 1) {
      first_arrived = true;
      cv.notify_all();
      // Give a second refresh every chance to overtake this one; it must not.
      cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return sets.size() > 1; });
    }
  }
  std::vector<std::string> ids(std::size_t i) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& w : sets.at(i).pipelines) out.push_back(w.id);
    return out;
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<TriggerSet> sets;
  bool hold_first = false;
  bool first_arrived = false;
};

TEST(TriggerRefreshTest, SendsEnabledPipelinesAndClearsTheirLoopNotes) {
  StoreFixture f;
  auto scheduler = std::make_shared<RecordingScheduler>();
  TriggerRefresh refresh(f.store);
  refresh.set_scheduler(scheduler);
  refresh.refresh();
  ASSERT_EQ(scheduler->sets.size(), 1u);
  EXPECT_TRUE(scheduler->sets[0].pipelines.empty());

  f.with_db([&](core::Database& db) {
    auto on = make_workflow("on", 1);
    auto off = make_workflow("off", 2);
    off.enabled = false;
    EXPECT_TRUE(save_workflow(db, on));
    EXPECT_TRUE(save_workflow(db, off));
    EXPECT_TRUE(write_cursor(db, loop_note_key("on"), "was looping", 1));
    EXPECT_TRUE(write_cursor(db, loop_note_key("off"), "is looping", 1));
    return 0;
  });
  refresh.refresh();
  ASSERT_EQ(scheduler->sets.size(), 2u);
  EXPECT_THAT(scheduler->ids(1), ElementsAre("on"));
  EXPECT_GT(scheduler->sets[1].generation, scheduler->sets[0].generation);
  EXPECT_EQ(f.with_db([](core::Database& db) { return loop_notes(db).value(); }),
            (LoopNotes{{"off", "is looping"}}));
}

TEST(TriggerRefreshTest, UnavailableStoreSendsNothing) {
  auto store = make_shared_store(PipelinesStore::unavailable("x"));
  auto scheduler = std::make_shared<RecordingScheduler>();
  TriggerRefresh refresh(store);
  refresh.set_scheduler(scheduler);
  refresh.refresh();
  store->poison();
  refresh.refresh();
  EXPECT_TRUE(scheduler->sets.empty());
  // Without a scheduler a refresh is harmless.
  TriggerRefresh no_scheduler(store);
  no_scheduler.refresh();
}

TEST(TriggerRefreshTest, ALaterRefreshAlwaysArrivesLast) {
  StoreFixture f;
  f.with_db([](core::Database& db) { return save_workflow(db, make_workflow("p")).has_value(); });
  auto scheduler = std::make_shared<RecordingScheduler>();
  scheduler->hold_first = true;
  TriggerRefresh refresh(f.store);
  refresh.set_scheduler(scheduler);

  std::thread first([&] { refresh.refresh(); });
  {
    std::unique_lock lock(scheduler->mutex);
    scheduler->cv.wait(lock, [&] { return scheduler->first_arrived; });
  }
  // The first refresh is handing over a set with "p" in it; the user switches "p" off now (the
  // store lock is free while a set is handed over) and a second refresh follows.
  f.with_db([](core::Database& db) {
    auto p = make_workflow("p");
    p.enabled = false;
    return save_workflow(db, p).has_value();
  });
  std::thread second([&] { refresh.refresh(); });
  first.join();
  second.join();
  ASSERT_EQ(scheduler->sets.size(), 2u);
  EXPECT_THAT(scheduler->ids(0), ElementsAre("p"));
  EXPECT_TRUE(scheduler->ids(1).empty());
  EXPECT_LT(scheduler->sets[0].generation, scheduler->sets[1].generation);
}

}  // namespace
}  // namespace talvick::pipelines::store
