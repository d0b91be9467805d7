/*
 * Drives trigger positions through a real database in a temporary directory, and the step-write
 * memory through a clock that moves only when a test moves it. The position tests save through the
 * cursor functions, then look from two sides: through the matching read function and through plain
 * SQL, which shows what the table holds. Stores opened within one test share the fixture's
 * database file, so rows left by one are there for the next. The memory tests need no database;
 * they advance the clock between calls, as age alone decides what is dropped first and what has
 * expired.
 */
#include "pipelines/engine/cursors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "pipelines/store/history_crypt.h"
#include "pipelines/store/test_support.h"

namespace talvick::pipelines::engine {
namespace {

using store::testing::query_int;
using store::testing::query_text;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A new fixture object is made for each test, and with it a new `dir`. The tests count the rows of
// the whole table, so they rely on starting with none.
class CursorsTest : public ::testing::Test {
 protected:
  // Without a key the store still opens, but private positions can then be neither read nor
  // written. A second call in the same test opens the same file again, which lets a test take the
  // key away from rows that already exist.
  std::shared_ptr<store::SharedStore> open_store(std::optional<store::HistoryKey> key) {
    auto opened = store::open_pipelines_database(dir.db_file());
    EXPECT_TRUE(opened) << opened.error().message;
    return store::make_shared_store(
        store::PipelinesStore::open(std::move(*opened), std::move(key)));
  }
  // Holds the store lock only until the query returns, as the cursor functions called before and
  // after it take the same lock themselves.
  std::string column(store::SharedStore& shared, std::string_view sql) {
    auto lock = store::lock_open_store(shared);
    return query_text(*(*lock)->db, sql);
  }
  std::int64_t count(store::SharedStore& shared) {
    auto lock = store::lock_open_store(shared);
    return query_int(*(*lock)->db, "SELECT count(*) FROM cursors");
  }

  // Outlives the stores, which are locals of the test bodies, so the directory is still there when
  // they close their database.
  store::testing::TempDir dir;
};

TEST_F(CursorsTest, TriggerPositionsAreWrittenReadAndDeleted) {
  auto shared = open_store(std::nullopt);
  EXPECT_EQ(read_cursor(*shared, "gmail/wf/n/acc"), std::nullopt);
  save_trigger_position(*shared, "gmail/wf/n/acc", "history-42", 1234);
  EXPECT_EQ(read_cursor(*shared, "gmail/wf/n/acc"), "history-42");
  EXPECT_EQ(column(*shared, "SELECT updated_ms FROM cursors"), "1234");
  // Writing the same key again replaces both the value and the time; 0 is stored like any other
  // time.
  save_trigger_position(*shared, "gmail/wf/n/acc", "history-43", 0);  // a clock before 1970
  EXPECT_EQ(column(*shared, "SELECT updated_ms FROM cursors"), "0");
  save_trigger_position(*shared, "gmail/wf/n/acc", std::nullopt, 5);
  EXPECT_EQ(read_cursor(*shared, "gmail/wf/n/acc"), std::nullopt);
  // A missing value alone could also come from a failed read; the count shows that the row itself
  // is gone.
  EXPECT_EQ(count(*shared), 0);
}

TEST_F(CursorsTest, PrivatePositionsAreStoredOnlyEncrypted) {
  auto key = store::HistoryKey::generate();
  auto shared = open_store(key);
  save_private_cursor(*shared, "conn/wf/n", "US,DE,FR", 10);
  // Plain SQL goes around the decryption and gives the text as stored.
  std::string stored = column(*shared, "SELECT value FROM cursors");
  EXPECT_THAT(stored, StartsWith("enc1:"));
  // The prefix does not prove that the rest is hidden, so a piece of the plain value is looked for
  // as well.
  EXPECT_EQ(stored.find("US,DE"), std::string::npos);
  EXPECT_EQ(read_private_cursor(*shared, "conn/wf/n"), "US,DE,FR");
  // A plain row under a private key does not decrypt: none.
  save_trigger_position(*shared, "conn/wf/other", "plain", 10);
  EXPECT_EQ(read_private_cursor(*shared, "conn/wf/other"), std::nullopt);
}

TEST_F(CursorsTest, WithoutTheHistoryKeyNothingPrivateIsStored) {
  {
    // The block lets go of the keyed store before the same file is opened again without a key.
    auto shared = open_store(store::HistoryKey::generate());
    save_private_cursor(*shared, "conn/wf/n", "seen before", 10);
  }
  auto shared = open_store(std::nullopt);
  EXPECT_EQ(read_private_cursor(*shared, "conn/wf/n"), std::nullopt);
  save_private_cursor(*shared, "conn/wf/n2", "never in the clear", 10);
  // The one row is the encrypted one from the first store; the save under "conn/wf/n2" added
  // nothing.
  EXPECT_EQ(count(*shared), 1);
  // Deleting still works.
  save_private_cursor(*shared, "conn/wf/n", std::nullopt, 10);
  EXPECT_EQ(count(*shared), 0);
}

TEST_F(CursorsTest, AnUnavailableOrBrokenStoreReadsNoneAndWritesNothing) {
  auto unavailable = store::make_shared_store(store::PipelinesStore::unavailable("no disk"));
  save_trigger_position(*unavailable, "k", "v", 1);
  EXPECT_EQ(read_cursor(*unavailable, "k"), std::nullopt);
  // Neither the save nor the carry-over gives a result, so the point is that both simply return on
  // a store that never opened.
  carry_cursors(*unavailable, "wf/n", "a", "b");

  auto shared = open_store(std::nullopt);
  save_trigger_position(*shared, "k", "v", 1);
  // The row is written before the lock is poisoned, so the empty plain read below can't be put
  // down to a missing row.
  shared->poison();
  EXPECT_EQ(read_cursor(*shared, "k"), std::nullopt);
  EXPECT_EQ(read_private_cursor(*shared, "k"), std::nullopt);
}

// The checked read tells a missing row from a store that can't answer.
TEST_F(CursorsTest, CheckedReadsTellMissingFromUnreadable) {
  auto shared = open_store(std::nullopt);
  save_trigger_position(*shared, "k", "v", 1);
  auto found = read_cursor_checked(*shared, "k");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::optional<std::string>("v"));
  auto missing = read_cursor_checked(*shared, "other");
  // Success with an empty value inside: the store answered, and its answer is that there is no
  // such row.
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
  auto unavailable = store::make_shared_store(store::PipelinesStore::unavailable("no disk"));
  auto failed = read_cursor_checked(*unavailable, "k");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Pipelines are unavailable.");
  shared->poison();
  EXPECT_FALSE(read_cursor_checked(*shared, "k"));
}

TEST_F(CursorsTest, ADatabaseErrorOnAWriteLeavesOneDiagnostic) {
  auto shared = open_store(std::nullopt);
  {
    // The lock must be released at the end of this block, as the save below takes it again.
    auto lock = store::lock_open_store(*shared);
    ASSERT_TRUE((*lock)->db->exec("DROP TABLE cursors"));
  }
  ::testing::internal::CaptureStderr();
  save_trigger_position(*shared, "k", "v", 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, StartsWith("pipelines: can't save a trigger position: "));
  // Exactly one line break means one save leaves one line, and that the error text brings no break
  // of its own.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(read_cursor(*shared, "k"), std::nullopt);
}

TEST_F(CursorsTest, CarryCopiesExactlyTheOldAccountsRows) {
  auto shared = open_store(std::nullopt);
  save_trigger_position(*shared, "gmail/wf/n/a_b", "from a_b", 11);
  save_trigger_position(*shared, "labels/wf/n/a_b", "labels of a_b", 12);
  // In a LIKE pattern "_" stands for any one character and ASCII case is ignored, so "a_b" would
  // also match "aXb" here and "A_B" in the next row. Only an exact comparison of the key's ending
  // keeps them out.
  save_trigger_position(*shared, "gmail/wf/n/aXb", "from aXb", 13);  // LIKE matches it: not copied
  save_trigger_position(*shared, "gmail/wf/n/A_B", "other case", 14);
  save_trigger_position(*shared, "gmail/wf/m/a_b", "another node", 15);
  save_trigger_position(*shared, "labels/wf/n/new", "already there", 16);
  carry_cursors(*shared, "wf/n", "a_b", "new");

  EXPECT_EQ(read_cursor(*shared, "gmail/wf/n/new"), "from a_b");
  EXPECT_EQ(column(*shared, "SELECT updated_ms FROM cursors WHERE key = 'gmail/wf/n/new'"), "11");
  EXPECT_EQ(read_cursor(*shared, "labels/wf/n/new"), "already there");
  EXPECT_EQ(read_cursor(*shared, "gmail/wf/n/a_b"), "from a_b");  // the old rows stay
  // Six rows were saved and two end with "/wf/n/a_b". One of these gets a copy and the other finds
  // its new key taken, so 6 + 1 = 7.
  EXPECT_EQ(count(*shared), 7);
}

// ---------------------------------------------------------------------------------------------
// Step-write memory

TEST(StepWriteMemory, KeepsOneClipboardChangeAndReplacesBySteps) {
  core::ManualClock clock;
  StepWriteMemory memory(clock);
  memory.remember("r1", "copy1", ClipboardWrite{"before one"});
  // Removes "copy1" although it belongs to another run, as the limit of one clipboard record
  // covers all runs. With the second "file" replacing the first and the empty run id ignored, two
  // records remain.
  memory.remember("r2", "copy2", ClipboardWrite{"before two"});  // another run's step
  memory.remember("r1", "file", FileWrite{5, 10, "/tmp/a.txt"});
  memory.remember("r1", "file", FileWrite{6, 11, "/tmp/a.txt"});
  memory.remember("", "file", FileWrite{1, 1, "/tmp/ignored"});
  EXPECT_EQ(memory.size(), 2u);
  EXPECT_THAT(memory.for_run("r1"),
              ElementsAre(StepWriteMemory::Entry{"file", FileWrite{6, 11, "/tmp/a.txt"}}));
  EXPECT_THAT(memory.for_run("r2"),
              ElementsAre(StepWriteMemory::Entry{"copy2", ClipboardWrite{"before two"}}));
}

TEST(StepWriteMemory, ListsARunsStepsInByteOrder) {
  core::ManualClock clock;
  StepWriteMemory memory(clock);
  for (auto step : {"b", "a", "ab"}) memory.remember("run", step, FileWrite{1, 1, step});
  // "run2" sorts right after "run", so this record would show up if the listing ran past the end
  // of its run.
  memory.remember("run2", "0", FileWrite{1, 1, "x"});
  std::vector<std::string> steps;
  for (const auto& e : memory.for_run("run")) steps.push_back(e.step_id);
  EXPECT_THAT(steps, ElementsAre("a", "ab", "b"));
}

TEST(StepWriteMemory, AFullMemoryDropsItsOldestFirst) {
  core::ManualClock clock;
  StepWriteMemory memory(clock, StepWriteLimits{3, 120'000, 86'400'000});
  memory.remember("r", "s1", FileWrite{1, 1, "1"});
  clock.advance(1000);
  memory.remember("r", "s2", FileWrite{1, 1, "2"});
  clock.advance(1000);
  memory.remember("r", "s3", FileWrite{1, 1, "3"});
  // Full: even replacing s3 first drops the oldest (s1).
  memory.remember("r", "s3", FileWrite{2, 2, "3"});
  std::vector<std::string> steps;
  for (const auto& e : memory.for_run("r")) steps.push_back(e.step_id);
  EXPECT_THAT(steps, ElementsAre("s2", "s3"));

  StepWriteMemory big(clock);
  // All 501 records have the same moment, so only the order of recording tells which is oldest.
  // Ids run from s1000 to s1500, and the last one pushes out s1000.
  for (int i = 0; i < 501; ++i) big.remember("r", "s" + std::to_string(1000 + i), FileWrite{});
  EXPECT_EQ(big.size(), 500u);
  EXPECT_FALSE(big.take("r", "s1000"));
  EXPECT_TRUE(big.take("r", "s1500"));
}

TEST(StepWriteMemory, ClipboardChangesLastTwoMinutesAndFilesADay) {
  core::ManualClock clock;
  StepWriteMemory memory(clock);
  memory.remember("r", "copy", ClipboardWrite{"old text"});
  memory.remember("r", "file", FileWrite{1, 2, "/tmp/f"});
  clock.advance(119'999);
  EXPECT_EQ(memory.for_run("r").size(), 2u);  // 119 whole seconds
  // The age is now exactly 120,000 ms, and a record that has reached its lifetime is already gone.
  clock.advance(1);
  EXPECT_EQ(memory.take("r", "copy"), std::nullopt);
  EXPECT_EQ(memory.for_run("r").size(), 1u);
  // Brings the file record to 86,399,999 ms, one short of its lifetime, so it can still be taken.
  clock.advance(86'400'000 - 120'000 - 1);
  EXPECT_TRUE(memory.take("r", "file"));
  EXPECT_EQ(memory.take("r", "file"), std::nullopt);  // taken once only

  memory.remember("r", "file2", FileWrite{1, 2, "/tmp/g"});
  clock.advance(86'400'000);
  // Asking for the size is enough to drop what has expired; no other call is needed before it.
  EXPECT_EQ(memory.size(), 0u);
}

}  // namespace
}  // namespace talvick::pipelines::engine
