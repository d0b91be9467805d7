/*
 * Exercises the stored activity history against real SQLite databases, in temporary folders or in
 * memory. The busy-bucket tests fill hand-made tables directly, while the later ones use the
 * schema that open_history_db creates. Tests with a writer thread push messages into its queue,
 * wait for it to empty, read the results back as JSON or structs, and close the queue before
 * joining the thread. Times come from a manual clock or plain numbers, so expected bucket starts
 * can be worked out by hand.
 */
#include "monitor/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <memory>
#include <system_error>

#include "core/random.h"
#include "core/files.h"
#include "tests/support/temp_dir.h"

namespace talvick::monitor {
namespace {

namespace fs = std::filesystem;

// A history file in a fresh folder, with the sample tables as the history writer keeps them.
struct HistoryFile {
  // The folder has to exist before the open, since SQLite creates a missing file but not its
  // directory. mem has a default so that sample() can leave it out, and name isn't unique, so two
  // ids can share one.
  HistoryFile() {
    fs::create_directories(dir);
    auto db = core::Database::open(dir / kHistoryFileName);
    EXPECT_TRUE(db) << db.error().message;
    EXPECT_TRUE(
        db->exec("CREATE TABLE app_names (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
                 "CREATE TABLE app_samples (ts INTEGER NOT NULL, app INTEGER NOT NULL, "
                 "cpu INTEGER NOT NULL, mem INTEGER NOT NULL DEFAULT 0)"));
    history = std::make_shared<History>(std::move(*db));
  }
  // Lets go of the database before deleting the folder under it. The error_code form of remove_all
  // reports a failed removal there instead of throwing out of the destructor.
  ~HistoryFile() {
    history.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void sample(std::int64_t ts, std::int64_t app, std::int64_t cpu) {
    auto db = history->db.lock();
    ASSERT_TRUE(db);
    ASSERT_TRUE((**db)->execute("INSERT INTO app_samples (ts, app, cpu) VALUES (?1, ?2, ?3)", ts,
                                app, cpu));
  }
  void name(std::int64_t id, std::string_view text) {
    auto db = history->db.lock();
    ASSERT_TRUE(db);
    ASSERT_TRUE((**db)->execute("INSERT INTO app_names (id, name) VALUES (?1, ?2)", id, text));
  }

  fs::path dir = fs::temp_directory_path() / ("talvick-history-" + core::random_hex(8));
  std::shared_ptr<History> history;
};

// Start and share are both inclusive: since with 8000 counts, since - 10'000 and 7999 don't. Names
// match by exact letter case, so id 2 is left out of the first answer and is the whole of the
// second.
TEST(HistoryBusyBuckets, ExactNameFromTheStartTimeAtTheCpuShare) {
  HistoryFile h;
  h.name(1, "Slack");
  h.name(2, "slack");
  h.name(3, "Slack");  // a second id under the same name: its buckets count once
  const std::int64_t since = 1'000'000;
  h.sample(since - 10'000, 1, 9000);  // before the start
  h.sample(since, 1, 8000);           // at the start, at the share
  h.sample(since + 10'000, 1, 7999);  // under the share
  // Stored ahead of the 20 s row and repeated under id 1 below, so the answer must be sorted by
  // time and hold since + 30'000 once.
  h.sample(since + 30'000, 3, 8500);
  h.sample(since + 20'000, 1, 10000);
  h.sample(since + 30'000, 1, 9000);
  h.sample(since + 40'000, 2, 9000);  // another app by letter case
  auto got = busy_bucket_starts(*h.history, "Slack", since, 8000);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (std::vector<std::int64_t>{since, since + 20'000, since + 30'000}));
  // The statement is kept and runs again with other values.
  got = busy_bucket_starts(*h.history, "slack", 0, 8000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::int64_t>{since + 40'000}));
  // Start 0 and share 0 let in every row, so the empty answer comes from the name alone, and an
  // unknown name isn't an error.
  got = busy_bucket_starts(*h.history, "Nobody", 0, 0);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(HistoryBusyBuckets, FailsWithoutADatabaseOrTablesOrWhenPoisoned) {
  History none;
  auto got = busy_bucket_starts(none, "Slack", 0, 8000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "history database isn't open");

  auto empty = core::Database::open(std::string(":memory:"));
  ASSERT_TRUE(empty);
  History without_tables(std::move(*empty));
  EXPECT_FALSE(busy_bucket_starts(without_tables, "Slack", 0, 8000));

  HistoryFile h;
  h.history->db.poison();
  got = busy_bucket_starts(*h.history, "Slack", 0, 8000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "history database poisoned");
}


// ---------------------------------------------------------------------------------------------
// The file, the writer and the reads

std::int64_t count(core::Database& db, std::string_view table) {
  // A table name can't be a bound parameter, so it goes into the SQL text itself.
  auto st = db.prepare(fmt::format("SELECT COUNT(*) FROM {}", table));
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->step().value_or(false));
  return st->column_int64(0);
}

// Builds one bucket with fixed figures that the reads turn into easy results: 250 of 1000 bytes is
// a ratio of 0.25, and 10 + 5 bps is 15. Fractions such as 1.25 and 2.25 are exact in binary, so
// tests can compare them with equality.
HistorySample bucket(std::uint64_t ts, float cpu, std::vector<std::pair<std::string, float>> apps = {}) {
  HistorySample s;
  s.snapshot.timestamp_ms = ts;
  s.snapshot.cpu.usage_percent = cpu;
  s.snapshot.cpu.logical_cores = 4;
  s.snapshot.memory.used_bytes = 250;
  s.snapshot.memory.total_bytes = 1000;
  s.snapshot.network.rx_bps = 10;
  s.snapshot.network.tx_bps = 5;
  s.snapshot.network.per_app = {PerAppNetStatus::State::Unsupported, "no helper"};
  for (auto& [id, c] : apps) {
    AppUsage a;
    a.id = id;
    a.name = "App " + id;
    a.cpu_percent = c;
    a.memory_bytes = 7;
    a.process_count = 2;
    s.snapshot.apps.push_back(a);
  }
  s.rest.app_count = 3;
  s.rest.cpu_percent = 1.25f;
  return s;
}

TEST(HistoryDatabase, AFirstStartCreatesTheSchemaAndANewerFileIsRefusedUntouched) {
  test::TempDir dir;
  const fs::path path = dir.path() / kHistoryFileName;
  {
    auto db = open_history_db(path);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(db->pragma_text("journal_mode").value_or(""), "wal");
    EXPECT_EQ(db->pragma_int("auto_vacuum").value_or(0), 2);
    EXPECT_EQ(db->pragma_int("user_version").value_or(0), 1);
    for (auto t : {"meta", "app_names", "samples", "app_samples", "signatures", "descriptions",
                   "actions", "background_spans"})
      EXPECT_EQ(count(*db, t), 0) << t;
    // A second open of a version-1 file changes nothing.
    auto again = open_history_db(path);
    ASSERT_TRUE(again);
  }
  const fs::path newer = dir.path() / "newer.sqlite3";
  {
    auto db = core::Database::open(newer);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE samples (ts INTEGER); INSERT INTO samples VALUES (1);"
                         "PRAGMA user_version = 2;"));
  }
  auto before = core::read_file(newer);
  ASSERT_TRUE(before);
  auto refused = open_history_db(newer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "history database is from a newer Talvick (schema 2)");
  // Setting WAL mode would rewrite the file header and create a -wal file, so both checks hold
  // only if the version is looked at before anything is changed.
  EXPECT_EQ(core::read_file(newer).value_or(""), *before);
  EXPECT_FALSE(fs::exists(dir.path() / "newer.sqlite3-wal"));
}

TEST(HistoryDatabase, StoredRetentionIsReadAsDays) {
  test::TempDir dir;
  auto db = open_history_db(dir.path() / kHistoryFileName);
  ASSERT_TRUE(db);
  EXPECT_EQ(read_retention(*db), 7u);
  // Numbers are brought into 1 to 90, so 0 gives 1 and 365 gives 90. A plus sign is accepted; a
  // minus sign or letters make the text no number, which gives the default 7 rather than 1.
  for (auto [text, want] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"0", 1}, {"365", 90}, {"+30", 30}, {"-5", 7}, {"abc", 7}, {"12", 12}}) {
    ASSERT_TRUE(db->execute("INSERT OR REPLACE INTO meta VALUES ('retention_days', ?1)", text));
    EXPECT_EQ(read_retention(*db), want) << text;
  }
}

TEST(HistoryStartUp, ANewerFileDisablesHistoryWithItsReason) {
  test::TempDir dir;
  {
    auto db = core::Database::open(dir.path() / kHistoryFileName);
    ASSERT_TRUE(db->exec("PRAGMA user_version = 2;"));
  }
  auto before = core::read_file(dir.path() / kHistoryFileName);
  auto started = start_history(dir.path());
  EXPECT_FALSE(started.writer.joinable());
  EXPECT_FALSE(started.history->sender);
  auto info = core::parse_json<core::Json>(history_info_json(*started.history));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["available"], false);
  EXPECT_EQ((*info)["error"],
            "can't open database: history database is from a newer Talvick (schema 2)");
  EXPECT_TRUE((*info)["startMs"].is_null());
  EXPECT_EQ((*info)["sizeBytes"], 0);
  // The info call succeeds without a database and carries the reason in a field, while the
  // timeline call itself fails with the same text.
  auto timeline = history_timeline_json(*started.history, 0, 1000, 10);
  ASSERT_FALSE(timeline);
  EXPECT_EQ(timeline.error().message,
            "can't open database: history database is from a newer Talvick (schema 2)");
  EXPECT_FALSE(set_history_retention(*started.history, 3));
  // The two fallbacks differ, so a pair of failed reads can't pass as an unchanged file.
  EXPECT_EQ(core::read_file(dir.path() / kHistoryFileName).value_or("x"), before.value_or(""));

  auto none = start_history(core::fail(core::ErrorKind::NotFound, "no HOME"));
  EXPECT_EQ(none.history->error, "no app data directory: no HOME");
}

TEST(HistoryWriter, WritesBucketsAndSpansPrunesAndAnswersTheReads) {
  test::TempDir dir;
  // Day 100 leaves room to go back 8 days in unsigned milliseconds without wrapping below zero.
  core::ManualClock clock(100LL * 86'400'000);
  const std::uint64_t now = static_cast<std::uint64_t>(clock.now_ms());
  auto started = start_history(dir.path(), clock);
  ASSERT_TRUE(started.writer.joinable()) << started.history->error.value_or("");
  History& h = *started.history;
  const std::uint64_t old = now - 8ull * 86'400'000;
  ASSERT_TRUE(history_send(h.sender, bucket(old, 10, {{"a", 5}})));
  for (std::uint64_t i = 0; i < 6; ++i)
    ASSERT_TRUE(history_send(h.sender, bucket(now - 60'000 + i * 10'000, 10.0f + i,
                                              {{"a", 1.5f}, {"b", 2.25f}})));
  // Ends before it starts; the timeline below holds only the span sent after it.
  ASSERT_TRUE(history_send(h.sender, BackgroundSpan{now - 200'000, now - 250'000}));
  ASSERT_TRUE(history_send(h.sender, BackgroundSpan{now - 200'000, now - 100'000}));
  // Queued behind the buckets, so the old one, past the default 7 days, has been written by the
  // time the prune runs.
  ASSERT_TRUE(history_send(h.sender, Prune{}));
  while (h.sender->size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The queue empties when the writer takes the last message, not when it finishes with it; the
  // pause covers that gap.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto info = core::parse_json<core::Json>(history_info_json(h));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["available"], true);
  EXPECT_TRUE((*info)["error"].is_null());
  EXPECT_EQ((*info)["startMs"], now - 60'000);  // the 8-day-old bucket was pruned
  EXPECT_EQ((*info)["endMs"], now - 10'000);
  EXPECT_GT((*info)["sizeBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ((*info)["rowIntervalMs"], 10000);

  // 15 s from a bucket answers it, 25 s away nothing; a moment between two takes the earlier.
  auto at = history_at_json(h, now - 10'000 + 15'000);
  ASSERT_TRUE(at);
  auto json = core::parse_json<core::Json>(*at);
  ASSERT_TRUE(json) << *at;
  EXPECT_EQ((*json)["timestampMs"], now - 10'000);
  EXPECT_EQ((*json)["cpu"]["usagePercent"], 15.0);
  EXPECT_EQ((*json)["network"]["perApp"]["reason"], "no helper");
  // b was sent second but leads the list, its 2.25 percent being above the 1.5 of a.
  EXPECT_EQ((*json)["apps"][0]["id"], "b");
  EXPECT_EQ((*json)["apps"][0]["name"], "App b");
  EXPECT_EQ((*json)["apps"][0]["cpuPercent"], 2.25);
  EXPECT_EQ((*json)["rest"]["appCount"], 3);
  EXPECT_EQ((*json)["rest"]["cpuPercent"], 1.25);
  EXPECT_EQ(history_at_json(h, now - 10'000 + 25'000).value_or(""), "null");
  auto between = core::parse_json<core::Json>(history_at_json(h, now - 55'000).value_or(""));
  EXPECT_EQ((*between)["timestampMs"], now - 60'000);

  auto timeline = core::parse_json<core::Json>(
      history_timeline_json(h, now - 3'600'000, now, 2000).value_or(""));
  ASSERT_TRUE(timeline);
  EXPECT_EQ((*timeline)["points"].size(), 6u);
  EXPECT_EQ((*timeline)["points"][0]["memoryRatio"], 0.25);
  EXPECT_EQ((*timeline)["points"][0]["netBps"], 15);
  EXPECT_EQ((*timeline)["background"],
            (core::Json::array({core::Json::array({now - 200'000, now - 100'000})})));
  // A limit of 0 points still gives one, and the span that began at now - 200'000 is cut to the
  // start of the asked range.
  auto cut = core::parse_json<core::Json>(
      history_timeline_json(h, now - 150'000, now, 0).value_or(""));
  EXPECT_EQ((*cut)["points"].size(), 1u);
  EXPECT_EQ((*cut)["background"][0][0], now - 150'000);

  // Days out of range are brought into it rather than refused: 0 becomes 1, and 200 becomes 90
  // both in h.retention and in the database.
  auto changed = core::parse_json<core::Json>(set_history_retention(h, 0).value_or(""));
  EXPECT_EQ((*changed)["retentionDays"], 1);
  EXPECT_EQ(set_history_retention(h, 200).has_value(), true);
  EXPECT_EQ(h.retention->load(), 90u);
  {
    auto db = h.db.lock();
    EXPECT_EQ(read_retention(***db), 90u);
  }
  // Closing the queue is what lets the writer thread end; join would otherwise wait for ever.
  // Sends after that are refused.
  h.sender->close();
  started.writer.join();
  EXPECT_FALSE(history_send(h.sender, Prune{}));
}

TEST(HistoryDigest, RecentBucketsAndPeaksOfTheLastHour) {
  test::TempDir dir;
  core::ManualClock clock(100LL * 86'400'000);
  const std::uint64_t now = static_cast<std::uint64_t>(clock.now_ms());
  auto started = start_history(dir.path(), clock);
  ASSERT_TRUE(started.writer.joinable());
  History& h = *started.history;
  EXPECT_TRUE(history_digest(h, now).recent.empty());
  constexpr std::uint64_t kMin = 60'000;
  const struct {
    std::uint64_t ago;
    float cpu;
  } rows[] = {
      {5 * kMin, 50},                // 5 min: exact
      {10 * kMin - 50'000, 10},      // 10 min: 50 s away
      {17 * kMin, 80},               // 15 min: 2 min away, too far; a peak 3 min from 20
      {18 * kMin, 85},               // 2 min from the highest: not a peak
      {20 * kMin, 90},               // the highest
      {30 * kMin, 10},
      {60 * kMin + 70'000, 99},      // 60 min: 70 s away, and outside the hour
  };
  for (const auto& r : rows) ASSERT_TRUE(history_send(h.sender, bucket(now - r.ago, r.cpu)));
  while (h.sender->size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto digest = history_digest(h, now);
  std::vector<std::uint64_t> recent, peaks;
  for (const auto& s : digest.recent) recent.push_back(now - s.snapshot.timestamp_ms);
  for (const auto& s : digest.peaks) peaks.push_back(now - s.snapshot.timestamp_ms);
  // Matches for 5, 10 and 30 minutes; 15 and 60 have no bucket close enough and are left out
  // rather than filled with a neighbour.
  EXPECT_EQ(recent, (std::vector<std::uint64_t>{5 * kMin, 10 * kMin - 50'000, 30 * kMin}));
  // Ordered by CPU: 90, then 80 once 85 is passed over as too near 90, then 50. The 30-minute
  // bucket is far enough from all three but absent, so three is the limit.
  EXPECT_EQ(peaks, (std::vector<std::uint64_t>{20 * kMin, 17 * kMin, 5 * kMin}));
  EXPECT_EQ(digest.peaks[0].snapshot.cpu.usage_percent, 90.0f);
  EXPECT_EQ(digest.recent[0].rest.app_count, 3u);

  // The digest has no error to return, so a poisoned lock and a missing database both look like an
  // empty history.
  h.db.poison();
  EXPECT_TRUE(history_digest(h, now).peaks.empty());
  h.sender->close();
  started.writer.join();
  History none;
  EXPECT_TRUE(history_digest(none, now).recent.empty());
}

TEST(HistoryWriter, ABucketIsStoredWholeOrNotAtAll) {
  test::TempDir dir;
  auto db = open_history_db(dir.path() / kHistoryFileName);
  ASSERT_TRUE(db);
  // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so
  // write_history_sample has to roll back what it wrote for the bucket and for app a. Autocommit
  // being on again shows that no transaction was left behind.
  ASSERT_TRUE(db->exec("CREATE TRIGGER no_b BEFORE INSERT ON app_names WHEN NEW.key = 'b' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  EXPECT_FALSE(write_history_sample(*db, bucket(10'000, 5, {{"a", 1}, {"b", 2}})));
  EXPECT_TRUE(db->autocommit());
  EXPECT_EQ(count(*db, "samples"), 0);
  EXPECT_EQ(count(*db, "app_samples"), 0);
  EXPECT_TRUE(write_history_sample(*db, bucket(10'000, 5, {{"a", 1}})));
  EXPECT_EQ(count(*db, "app_samples"), 1);
  // A prune that deletes nothing is fine; one with a day's retention deletes the old bucket.
  EXPECT_EQ(prune_history(*db, 20'000, 1).value_or(-1), 0);
  // 2 days less 1 day of retention puts the limit at 86'400'000, past the bucket at 10'000. The
  // result is 1 although an app row belonged to the bucket too. In the call above the limit would
  // fall below zero, and nothing is deleted.
  EXPECT_EQ(prune_history(*db, 2 * 86'400'000, 1).value_or(-1), 1);
}

}  // namespace
}  // namespace talvick::monitor
