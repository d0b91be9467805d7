/*
 * Checks the look-up in Trash folders and the move into the Trash. The look-up runs over a table
 * of hand-written records, laid out in temporary folders like real Trash folders, and compares the
 * copy it finds with the expected one. The move goes through GIO, which fixes its home folder once
 * per process, so that test hands its own name to a helper that runs it with a home made for it,
 * and does its real work in that second run.
 */
#include "platform/trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/random.h"
#include "platform/fake/trash_home.h"

namespace talvick::platform {
namespace {

namespace fs = std::filesystem;

// A folder for one test, with a random name so that test runs side by side don't meet. The
// destructor takes an error code because an exception thrown from it would end the program.
struct TempFolder {
  fs::path path = fs::temp_directory_path() / ("talvick-trash-" + core::random_hex(8));
  TempFolder() { fs::create_directories(path); }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The running test's name as Suite.Name, the form in which gtest's filter selects a single test.
std::string full_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// One record in a Trash folder: its info file and, unless told otherwise, its copy.
struct Record {
  // Index into the test's list of folders: 0 has the top "/", 1 has the top "/home/u".
  int folder;
  std::string name;
  std::string info;
  // False leaves a record behind whose file is no longer in the Trash.
  bool copy = true;
};

// The path goes in as given, so a caller escapes it, or leaves it unescaped or broken on purpose.
std::string info(const std::string& path, const std::string& date) {
  return "[Trash Info]\nPath=" + path + "\nDeletionDate=" + date + "\n";
}

TEST(FindInTrash, TakesTheLatestRecordOfExactlyThatPathWhoseCopyIsThere) {
  // The space and the percent sign both need escaping in a record: they become %20 and %25.
  const std::string wanted = "/home/u/Notes/a b%.txt";
  const std::string escaped = "/home/u/Notes/a%20b%25.txt";
  struct Case {
    const char* what;
    std::vector<Record> records;
    std::optional<std::string> found;  // "<folder>/<name>"
  };
  // In "latest wins" the newest record is neither the first nor the last, so position can't
  // decide. The tie lies across two folders because the order of files within one folder isn't
  // fixed, while the folders are searched in the order given. "Relative to the top" resolves
  // Notes/... against /home/u. Records without a well-formed date match nothing, rather than
  // counting as the oldest.
  const Case cases[] = {
      {"escaped path", {{0, "a b%.txt", info(escaped, "2026-03-01T10:00:00")}}, "0/a b%.txt"},
      {"space left as it is", {{0, "x", info("/home/u/Notes/a b%25.txt", "2026-03-01T10:00:00")}},
       "0/x"},
      {"latest wins",
       {{0, "old", info(escaped, "2026-03-01T10:00:00")},
        {0, "new", info(escaped, "2026-03-01T10:00:01")},
        {0, "older", info(escaped, "2025-12-31T23:59:59")}},
       "0/new"},
      {"a tie goes to the first found",
       {{0, "first", info(escaped, "2026-03-01T10:00:00")},
        {1, "second", info(escaped, "2026-03-01T10:00:00")}},
       "0/first"},
      {"a later record in a later folder",
       {{0, "first", info(escaped, "2026-03-01T10:00:00")},
        {1, "second", info(escaped, "2026-03-02T10:00:00")}},
       "1/second"},
      {"copy gone",
       {{0, "gone", info(escaped, "2026-03-02T10:00:00"), false},
        {0, "kept", info(escaped, "2026-03-01T10:00:00")}},
       "0/kept"},
      {"relative to the top", {{1, "rel", info("Notes/a%20b%25.txt", "2026-03-01T10:00:00")}},
       "1/rel"},
      {"case differs", {{0, "A", info("/home/u/notes/a%20b%25.txt", "2026-03-01T10:00:00")}},
       std::nullopt},
      {"another file", {{0, "b", info("/home/u/Notes/b.txt", "2026-03-01T10:00:00")}},
       std::nullopt},
      {"outside the group",
       {{0, "g", "Path=" + escaped + "\nDeletionDate=2026-03-01T10:00:00\n[Other]\n"}},
       std::nullopt},
      {"another group",
       {{0, "g", "[Other]\nPath=" + escaped + "\nDeletionDate=2026-03-01T10:00:00\n"}},
       std::nullopt},
      {"broken escape", {{0, "e", info("/home/u/Notes/a%2", "2026-03-01T10:00:00")}},
       std::nullopt},
      {"bad escape", {{0, "e", info("/home/u/Notes/a%zzb", "2026-03-01T10:00:00")}},
       std::nullopt},
      {"no date", {{0, "d", "[Trash Info]\nPath=" + escaped + "\n"}}, std::nullopt},
      {"bad date", {{0, "d", info(escaped, "2026-3-01T10:00:00")}}, std::nullopt},
      {"CRLF lines",
       {{0, "w", "[Trash Info]\r\nPath=" + escaped + "\r\nDeletionDate=2026-03-01T10:00:00\r\n"}},
       "0/w"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder, so records of an earlier case can't be found by a later one.
    TempFolder temp;
    std::vector<TrashFolder> folders{{temp.path / "0", "/"}, {temp.path / "1", "/home/u"}};
    for (const auto& r : c.records) {
      write(folders[r.folder].folder / "info" / (r.name + ".trashinfo"), r.info);
      if (r.copy) write(folders[r.folder].folder / "files" / r.name, "copy");
    }
    // Not a record: the name lacks the ending.
    write(temp.path / "0" / "info" / "stray", info(escaped, "2030-01-01T00:00:00"));
    // The stray file names the wanted path, has a copy and is dated 2030, later than every case.
    // If it were taken for a record, it would win them all.
    write(temp.path / "0" / "files" / "stray", "copy");
    auto found = find_in_trash_folders(wanted, folders);
    std::optional<fs::path> expected;
    // "0/a b%.txt" splits into the folder "0" and the name "a b%.txt"; this works because the
    // folder is a single digit.
    if (c.found) expected = temp.path / c.found->substr(0, 1) / "files" / c.found->substr(2);
    EXPECT_EQ(found, expected) << c.what;
  }
}

TEST(FindInTrash, AFolderWithoutRecordsFindsNothing) {
  TempFolder temp;
  EXPECT_EQ(find_in_trash_folders("/a", {{temp.path / "none", "/"}}), std::nullopt);
  EXPECT_EQ(find_in_trash_folders("/a", {}), std::nullopt);
}

TEST(RecycleFile, MovesAFileToTheTrashAndFindsItThere) {
  // Without a home from the helper this is the outer run: it starts the test again under the
  // temporary folder, reports how that went and stops. Everything below runs with the made home.
  auto home = fake::trash_child_home();
  if (!home) {
    TempFolder temp;
    auto ran = fake::run_in_trash_home(full_test_name(), temp.path);
    ASSERT_TRUE(ran) << ran.error().message;
    return;
  }
  const fs::path trash = *home / "data" / "Trash";
  // An ASSERT, so that the test stops before it moves anything if GIO sees another Trash.
  ASSERT_EQ(home_trash(), trash);  // never the user's own Trash

  const fs::path note = *home / "work" / "note one.txt";
  write(note, "written by a step");
  auto moved = recycle_file(note);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(*moved, trash / "files" / "note one.txt");
  EXPECT_FALSE(fs::exists(note));
  EXPECT_TRUE(fs::exists(trash / "files" / "note one.txt"));
  EXPECT_TRUE(fs::exists(trash / "info" / "note one.txt.trashinfo"));
  EXPECT_EQ(find_in_trash(note), *moved);

  // The same name again gets a copy of its own; either copy may be found when both went in
  // the same second, but a copy of that path it is.
  write(note, "written again");
  // The extra "." names the same file. Records are compared exactly, so the copy is found here
  // only if the path that is looked up agrees with the one recorded.
  auto again = recycle_file(*home / "work" / "." / "note one.txt");
  ASSERT_TRUE(again) << again.error().message;
  // Two checks: the move succeeded, and the optional inside the result holds a place.
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->parent_path(), trash / "files");
  // Two copies show that the second file didn't replace the first of the same name.
  EXPECT_EQ(std::distance(fs::directory_iterator(trash / "files"), fs::directory_iterator()), 2);

  EXPECT_EQ(find_in_trash(*home / "work" / "never.txt"), std::nullopt);

  auto gone = recycle_file(*home / "work" / "gone.txt");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "it isn't there any more");

  auto empty = recycle_file("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "invalid argument");

  // GIO refuses to trash on a system mount such as /dev/shm: that place has no Trash.
  struct stat shm {}, own {};
  // Different device numbers mean that /dev/shm is a mount of its own. On the home's own device
  // the file could simply go to the home Trash, and the case would prove nothing.
  if (::stat("/dev/shm", &shm) == 0 && ::stat(home->c_str(), &own) == 0 &&
      shm.st_dev != own.st_dev) {
    const fs::path there = fs::path("/dev/shm") / ("talvick-trash-" + core::random_hex(8));
    write(there, "x");
    auto refused = recycle_file(there);
    // Whether the file stayed is noted first and the file removed before the checks, since a
    // failing ASSERT leaves the test at once and would leave the file behind.
    bool stayed = fs::exists(there);
    std::error_code ec;
    fs::remove(there, ec);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "this place has no Trash");
    EXPECT_TRUE(stayed);
  } else {
    std::cerr << "trash test: /dev/shm is not a mount of its own here; its case was not run\n";
  }
}

}  // namespace
}  // namespace talvick::platform
