#include "app/migration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.h"
#include "core/sqlite.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvick::app {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const fs::path& path) {
  auto r = core::read_file(path);
  return r ? *r : "<missing>";
}

// A database in WAL mode whose rows are still only in its -wal file: the connection stays open
// with checkpoints off until the test drops it.
core::Database wal_database(const fs::path& path, int rows) {
  fs::create_directories(path.parent_path());
  auto db = core::Database::open(path);
  EXPECT_TRUE(db);
  EXPECT_TRUE(db->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                       "CREATE TABLE t(v TEXT)"));
  for (int i = 0; i < rows; ++i) EXPECT_TRUE(db->execute("INSERT INTO t VALUES (?1)", i));
  return std::move(*db);
}

std::int64_t row_count(const fs::path& path) {
  auto db = core::Database::open(path, core::OpenMode::ReadOnly);
  if (!db) return -1;
  auto st = db->prepare("SELECT count(*) FROM t");
  if (!st || !st->step().value_or(false)) return -1;
  return st->column_int64(0);
}

// A home with the XDG folders of this machine's layout: the data base is the gate.
class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home().string());
    env_.set("APPDATA", std::nullopt);
    env_.set("LOCALAPPDATA", std::nullopt);
    env_.set("XDG_DATA_HOME", (home() / "data").string());
    env_.set("XDG_CONFIG_HOME", (home() / "config").string());
    env_.set("XDG_STATE_HOME", (home() / "state").string());
  }
  fs::path home() const { return dir_.path(); }
  fs::path data(std::string_view name = "app.talvick") const { return home() / "data" / name; }
  fs::path config(std::string_view name = "app.talvick") const {
    return home() / "config" / name;
  }
  fs::path state(std::string_view name = "app.talvick") const { return home() / "state" / name; }
  std::optional<std::string> migrate() { return migrate_pairs(migration_pairs(), clock_); }

  test::TempDir dir_{"talvick-migration-"};
  test::ScopedEnv env_;
  core::ManualClock clock_{1'700'000'000'123};
};

TEST_F(Migration, PairsAreTheDataBaseFirstThenLocalAndConfigurationWithoutRepeats) {
  auto pairs = migration_pairs();
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (FolderPair{data("com.orvane.app"), data()}));
  EXPECT_EQ(pairs[1], (FolderPair{state("com.orvane.app"), state()}));
  EXPECT_EQ(pairs[2], (FolderPair{config("com.orvane.app"), config()}));

  // APPDATA is both the data and the configuration base: one pair for both.
  env_.set("APPDATA", (home() / "roaming").string());
  env_.set("LOCALAPPDATA", (home() / "roaming").string());
  pairs = migration_pairs();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].new_dir, home() / "roaming" / "app.talvick");

  // A relative XDG_DATA_HOME is ignored: the data base is under HOME.
  env_.set("APPDATA", std::nullopt);
  env_.set("LOCALAPPDATA", std::nullopt);
  env_.set("XDG_DATA_HOME", "relative/data");
  pairs = migration_pairs();
  EXPECT_EQ(pairs[0].new_dir, home() / ".local/share/app.talvick");
}

TEST_F(Migration, CopiesTheTreeAsTheRulesSay) {
  const fs::path old = data("com.orvane.app");
  write(old / "settings.json", R"({"a":1})");
  write(old / "run" / "app.pipe", "token");      // left behind: the old copy's pipe tokens
  write(old / "Run" / "kept.txt", "upper case");  // only "run" exactly
  write(old / "sub" / "run" / "deep.txt", "deep");
  write(old / "empty.bin", "");
  write(old / "short.bin", "SQLite format");  // under 16 bytes: a plain file
  write(old / "orphan.sqlite3-wal", "no database here");
  write(old / "sub" / "history.sqlite3-wal", "its database is in another folder");
  auto history = wal_database(old / "history.sqlite3", 5);
  auto other = wal_database(old / "notes.data", 3);  // a database under any name
  ASSERT_TRUE(fs::exists(old / "history.sqlite3-wal"));
  fs::create_symlink("/etc", old / "link-to-dir");
  fs::create_symlink(old / "settings.json", old / "link-to-file");
  ASSERT_EQ(::mkfifo((old / "pipe").c_str(), 0600), 0);
  write(data("app.talvick.copying") / "stale.txt", "from an interrupted start");

  EXPECT_EQ(migrate(), std::nullopt);

  const fs::path now = data();
  EXPECT_EQ(read(now / "settings.json"), R"({"a":1})");
  EXPECT_FALSE(fs::exists(now / "run"));
  EXPECT_EQ(read(now / "Run" / "kept.txt"), "upper case");
  EXPECT_EQ(read(now / "sub" / "run" / "deep.txt"), "deep");
  EXPECT_EQ(read(now / "empty.bin"), "");
  EXPECT_EQ(read(now / "short.bin"), "SQLite format");
  EXPECT_EQ(read(now / "orphan.sqlite3-wal"), "no database here");
  EXPECT_EQ(read(now / "sub" / "history.sqlite3-wal"), "its database is in another folder");
  // The rows that were only in the write-ahead log are in the copy, which has no log beside it.
  EXPECT_EQ(row_count(now / "history.sqlite3"), 5);
  EXPECT_EQ(row_count(now / "notes.data"), 3);
  EXPECT_FALSE(fs::exists(now / "history.sqlite3-wal"));
  EXPECT_FALSE(fs::exists(now / "history.sqlite3-shm"));
  std::error_code ec;
  EXPECT_FALSE(fs::exists(fs::symlink_status(now / "link-to-dir", ec)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(now / "link-to-file", ec)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(now / "pipe", ec)));
  EXPECT_FALSE(fs::exists(data("app.talvick.copying")));
  // The old folder stays.
  EXPECT_TRUE(fs::exists(old / "settings.json"));
}

TEST_F(Migration, TheGateDecidesAndTheOtherPairsAreCopiedFirst) {
  // No old data folder: nothing happens, even with other old folders.
  write(state("com.orvane.app") / "log.txt", "local");
  EXPECT_EQ(migrate(), std::nullopt);
  EXPECT_FALSE(fs::exists(state()));

  // A new data folder already there: nothing happens either.
  write(data("com.orvane.app") / "settings.json", "old");
  write(data() / "settings.json", "new");
  EXPECT_EQ(migrate(), std::nullopt);
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_EQ(read(data() / "settings.json"), "new");

  // The local new folder exists (a start made its "run" folder) while the data one does not:
  // it is set aside with the time, and the old local folder copied in its place.
  fs::remove_all(data());
  write(state() / "run" / "app.pipe", "token");
  write(config("com.orvane.app") / "settings.json", "config");
  EXPECT_EQ(migrate(), std::nullopt);
  EXPECT_EQ(read(state("app.talvick.before-orvane-data-1700000000123") / "run" / "app.pipe"),
            "token");
  EXPECT_EQ(read(state() / "log.txt"), "local");
  EXPECT_EQ(read(config() / "settings.json"), "config");
  EXPECT_EQ(read(data() / "settings.json"), "old");

  // Done: the next start changes nothing.
  write(data("com.orvane.app") / "later.txt", "later");
  EXPECT_EQ(migrate(), std::nullopt);
  EXPECT_FALSE(fs::exists(data() / "later.txt"));
}

TEST_F(Migration, AFailureIsOneLineAndTheNextStartTriesAgain) {
  const fs::path old = data("com.orvane.app");
  write(old / "a.txt", "a");
  // Has the header of a database and is none: VACUUM INTO fails.
  write(old / "broken.sqlite3", std::string("SQLite format 3\0", 16) + std::string(200, 'x'));
  write(state("com.orvane.app") / "log.txt", "local");

  testing::internal::CaptureStderr();
  migrate_earlier_data(clock_);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(line.starts_with("talvick: couldn't bring over Orvane's data: " + old.string() +
                               ": "))
      << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_FALSE(fs::exists(data("app.talvick.copying")));
  // The local pair came first and keeps its copy.
  EXPECT_EQ(read(state() / "log.txt"), "local");

  // Repaired: the next start copies, setting the local copy aside first.
  fs::remove(old / "broken.sqlite3");
  clock_.advance(5);
  testing::internal::CaptureStderr();
  migrate_earlier_data(clock_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read(data() / "a.txt"), "a");
  EXPECT_TRUE(fs::exists(state("app.talvick.before-orvane-data-1700000000128") / "log.txt"));
}

TEST_F(Migration, NothingWithoutHomeAndAnEmptyHomeCounts) {
  write(data("com.orvane.app") / "a.txt", "a");
  env_.set("HOME", std::nullopt);
  migrate_earlier_data(clock_);
  EXPECT_FALSE(fs::exists(data()));

  env_.set("HOME", "");
  migrate_earlier_data(clock_);
  EXPECT_EQ(read(data() / "a.txt"), "a");
}

TEST_F(Migration, AnOldFolderThatLinksToADirectoryCounts) {
  write(home() / "elsewhere" / "a.txt", "a");
  fs::create_directories(home() / "data");
  fs::create_directory_symlink(home() / "elsewhere", data("com.orvane.app"));
  EXPECT_EQ(migrate(), std::nullopt);
  EXPECT_EQ(read(data() / "a.txt"), "a");
}

}  // namespace
}  // namespace talvick::app
