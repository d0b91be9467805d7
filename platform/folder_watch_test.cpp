/*
 * Checks the folder watch against real folders and real kernel events. Most tests prepare the
 * folder, open the watch, make changes and then gather drains until the last expected change shows
 * up. Events queue in the order they happen, so once the last one is seen the earlier ones must be
 * there too, and the whole list can be compared exactly. Preparations come before opening, so that
 * they aren't reported.
 */
#include "platform/folder_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace talvick::platform {
namespace {

namespace fs = std::filesystem;

// The stream is closed by the end of the statement, so the events of this write are queued before
// the caller's next step.
void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Drains until `done` holds for what was gathered, or a generous number of tries has passed;
// inotify queues its events before the system call that caused them returns, so the first drain
// normally suffices.
FolderChanges drain_until(FolderWatch& watch,
                          const std::function<bool(const FolderChanges&)>& done) {
  FolderChanges all;
  // At most 500 tries with 10 ms pauses, about five seconds. Running out isn't an error here: what
  // was gathered is returned and the caller's checks fail on it.
  for (int attempt = 0; attempt < 500; ++attempt) {
    FolderChanges some = watch.drain();
    // One drain gives each name once, but two drains may both give it, so names are merged again
    // here.
    for (std::string& name : some.names)
      if (!has(all.names, name)) all.names.push_back(std::move(name));
    all.whole_folder = all.whole_folder || some.whole_folder;
    all.ended = all.ended || some.ended;
    // Asked of everything gathered so far, not of the last drain alone.
    if (done(all)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return all;
}

FolderChanges drain_until_named(FolderWatch& watch, const std::string& name) {
  // Stops on an ended watch as well, since the name can no longer arrive and waiting would only
  // use up the tries.
  return drain_until(watch, [&](const FolderChanges& c) { return has(c.names, name) || c.ended; });
}

TEST(FolderWatch, QuietFolderDrainsNothing) {
  test::TempDir folder{"talvick-watch-"};
  write(folder.path() / "before.txt", "x");
  auto watch = open_folder_watch(folder.path());
  ASSERT_TRUE(watch) << watch.error().message;
  FolderChanges changes = (*watch)->drain();
  EXPECT_TRUE(changes.quiet());
  // The first drain must not make up a change for the second to find.
  EXPECT_TRUE((*watch)->drain().quiet());
}

TEST(FolderWatch, EachChangedNameOnceInOrder) {
  test::TempDir folder{"talvick-watch-"};
  auto watch = open_folder_watch(folder.path());
  ASSERT_TRUE(watch) << watch.error().message;
  // Created, written twice and closed: several events, one name.
  {
    std::ofstream out(folder.path() / "a.txt", std::ios::binary);
    out << "one";
    // Flushing sends "one" to the file by itself, so that "two" makes a second write when the
    // stream closes.
    out.flush();
    out << "two";
  }
  write(folder.path() / "b.txt", "b");
  FolderChanges changes = drain_until_named(**watch, "b.txt");
  EXPECT_EQ(changes.names, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_FALSE(changes.whole_folder);
  EXPECT_FALSE(changes.ended);
  EXPECT_TRUE((*watch)->drain().quiet());
}

TEST(FolderWatch, RenameDeleteAndTimesAreSeen) {
  test::TempDir folder{"talvick-watch-"};
  write(folder.path() / "old.txt", "x");
  write(folder.path() / "gone.txt", "x");
  write(folder.path() / "touched.txt", "x");
  auto watch = open_folder_watch(folder.path());
  ASSERT_TRUE(watch) << watch.error().message;

  fs::rename(folder.path() / "old.txt", folder.path() / "new.txt");
  FolderChanges renamed = drain_until_named(**watch, "new.txt");
  // A rename within the folder reports the old name before the new one, so waiting for new.txt
  // gets both.
  EXPECT_EQ(renamed.names, (std::vector<std::string>{"old.txt", "new.txt"}));

  fs::remove(folder.path() / "gone.txt");
  EXPECT_EQ(drain_until_named(**watch, "gone.txt").names, std::vector<std::string>{"gone.txt"});

  // Only the times change, both at once as touch and cp -p set them: no write, no new size.
  struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder.path() / "touched.txt").c_str(), times, 0), 0);
  EXPECT_EQ(drain_until_named(**watch, "touched.txt").names,
            std::vector<std::string>{"touched.txt"});
  // The modified time alone.
  fs::last_write_time(folder.path() / "touched.txt",
                      fs::last_write_time(folder.path() / "touched.txt") - std::chrono::hours(1));
  // The wait above already took the first change to this name, so finding it here needs a new
  // event.
  EXPECT_EQ(drain_until_named(**watch, "touched.txt").names,
            std::vector<std::string>{"touched.txt"});
}

TEST(FolderWatch, MovesInAndOutOfTheFolder) {
  test::TempDir folder{"talvick-watch-"};
  test::TempDir elsewhere{"talvick-watch-"};
  write(elsewhere.path() / "in.txt", "x");
  write(folder.path() / "out.txt", "x");
  auto watch = open_folder_watch(folder.path());
  ASSERT_TRUE(watch) << watch.error().message;
  // rename can't cross file systems, so both temporary folders have to be on the same one. The
  // watch sees only its own side of each move.
  fs::rename(elsewhere.path() / "in.txt", folder.path() / "in.txt");
  fs::rename(folder.path() / "out.txt", elsewhere.path() / "out.txt");
  FolderChanges changes = drain_until_named(**watch, "out.txt");
  EXPECT_EQ(changes.names, (std::vector<std::string>{"in.txt", "out.txt"}));
  // An entry moving out leaves the watch going; only the folder's own move ends it.
  EXPECT_FALSE(changes.ended);
}

TEST(FolderWatch, FilesInsideSubfoldersAreNotWatched) {
  test::TempDir folder{"talvick-watch-"};
  auto watch = open_folder_watch(folder.path());
  ASSERT_TRUE(watch) << watch.error().message;
  fs::create_directory(folder.path() / "sub");
  // Taking the creation of "sub" out now keeps it from the list compared below, which must hold
  // "marker" alone.
  EXPECT_TRUE(has(drain_until_named(**watch, "sub").names, "sub"));
  write(folder.path() / "sub" / "inner.txt", "x");
  // A change directly in the folder, made after the one inside: once it is seen, the inner one
  // would have been too.
  write(folder.path() / "marker", "x");
  FolderChanges changes = drain_until_named(**watch, "marker");
  EXPECT_EQ(changes.names, std::vector<std::string>{"marker"});
}

TEST(FolderWatch, FolderChangingItsPermissionsConcernsTheWholeFolder) {
  test::TempDir folder{"talvick-watch-"};
  auto watch = open_folder_watch(folder.path());
  ASSERT_TRUE(watch) << watch.error().message;
  // owner_all leaves the owner full access, so the folder can still be used and removed
  // afterwards.
  fs::permissions(folder.path(), fs::perms::owner_all);
  FolderChanges changes =
      drain_until(**watch, [](const FolderChanges& c) { return c.whole_folder; });
  EXPECT_TRUE(changes.whole_folder);
  // An event about the folder itself carries no entry name.
  EXPECT_TRUE(changes.names.empty());
  EXPECT_FALSE(changes.ended);
}

// Each fate gets a fresh base folder. In the last three the watched folder still exists somewhere,
// so the watch has to notice that its path no longer leads there, not just that a folder was
// deleted.
TEST(FolderWatch, EndsWhenTheFolderGoesOrIsReplaced) {
  enum class Fate { Removed, MovedAway, Replaced, LinkRepointed };
  for (Fate fate : {Fate::Removed, Fate::MovedAway, Fate::Replaced, Fate::LinkRepointed}) {
    test::TempDir base{"talvick-watch-"};
    fs::path watched = base.path() / "watched";
    fs::path target = base.path() / "target";
    fs::create_directory(target);
    if (fate == Fate::LinkRepointed)
      fs::create_directory_symlink(target, watched);
    else
      fs::create_directory(watched);
    auto watch = open_folder_watch(watched);
    ASSERT_TRUE(watch) << watch.error().message;
    switch (fate) {
      case Fate::Removed:
        fs::remove(watched);
        break;
      case Fate::MovedAway:
        fs::rename(watched, base.path() / "moved");
        break;
      case Fate::Replaced:
        fs::rename(watched, base.path() / "moved");
        // The path is a readable folder again, but a different one, which the old watch must not
        // pass off as its own.
        fs::create_directory(watched);
        break;
      case Fate::LinkRepointed:
        // Removes the link and not its target, so the folder being watched is itself untouched.
        fs::remove(watched);
        fs::create_directory(base.path() / "other");
        fs::create_directory_symlink(base.path() / "other", watched);
        break;
    }
    FolderChanges changes = drain_until(**watch, [](const FolderChanges& c) { return c.ended; });
    // The number printed on failure is the fate's place in the enum: 0 for Removed up to 3 for
    // LinkRepointed.
    EXPECT_TRUE(changes.ended) << static_cast<int>(fate);
    // The end must be repeated by later drains, not reported once and forgotten.
    EXPECT_TRUE((*watch)->drain().ended) << static_cast<int>(fate);
  }
}

TEST(FolderWatch, LostEventsConcernTheWholeFolder) {
  int queue_limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  // The limit stays 0 when the file can't be read. The upper bound keeps the number of files made
  // below within reason.
  if (queue_limit <= 0 || queue_limit > 100000)
    GTEST_SKIP() << "the inotify queue limit is unknown or too large to overflow here ("
                 << queue_limit << ")";
  test::TempDir folder{"talvick-watch-"};
  auto watch = open_folder_watch(folder.path());
  ASSERT_TRUE(watch) << watch.error().message;
  // Each file gives at least a create and a close-after-write event.
  for (int i = 0; i < queue_limit / 2 + 100; ++i) {
    // With a limit of 16384 the loop makes 8292 files and so at least 16584 events, 200 too many.
    // Nothing may drain meanwhile, and the names differ because inotify merges identical events
    // that follow each other.
    std::string path = (folder.path() / ("f" + std::to_string(i))).string();
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  FolderChanges changes =
      drain_until(**watch, [](const FolderChanges& c) { return c.whole_folder; });
  // Names aren't compared: events queued before the overflow may still be delivered, and how many
  // is left open.
  EXPECT_TRUE(changes.whole_folder);
  EXPECT_FALSE(changes.ended);
  // The queue is empty again afterwards: the watch goes on.
  write(folder.path() / "after", "x");
  // Looks for the name among others, as events from the flood may still come ahead of it.
  EXPECT_TRUE(has(drain_until_named(**watch, "after").names, "after"));
}

TEST(FolderWatch, OpeningNeedsAFolder) {
  test::TempDir folder{"talvick-watch-"};
  write(folder.path() / "file.txt", "x");
  auto missing = open_folder_watch(folder.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::NotFound);
  // The expected messages here and below are the C library's English texts for ENOENT and ENOTDIR.
  EXPECT_EQ(missing.error().message, "No such file or directory");
  auto file = open_folder_watch(folder.path() / "file.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "Not a directory");
}

}  // namespace
}  // namespace talvick::platform
