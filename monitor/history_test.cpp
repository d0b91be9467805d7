#include "monitor/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "core/random.h"

namespace talvick::monitor {
namespace {

namespace fs = std::filesystem;

// A history file in a fresh folder, with the sample tables as the history writer keeps them.
struct HistoryFile {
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

TEST(HistoryBusyBuckets, ExactNameFromTheStartTimeAtTheCpuShare) {
  HistoryFile h;
  h.name(1, "Slack");
  h.name(2, "slack");
  h.name(3, "Slack");  // a second id under the same name: its buckets count once
  const std::int64_t since = 1'000'000;
  h.sample(since - 10'000, 1, 9000);  // before the start
  h.sample(since, 1, 8000);           // at the start, at the share
  h.sample(since + 10'000, 1, 7999);  // under the share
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

}  // namespace
}  // namespace talvick::monitor
