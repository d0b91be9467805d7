/*
 * Tests the folder-watching trigger against real files, each test in a temporary folder of its
 * own. The lowest layer lists a folder through a name filter; above it, a FolderWatchState is
 * started with a baseline listing and then asked for changes, check by check. The check times are
 * plain numbers passed in, so the tests wait for nothing. Order matters: a file there before
 * folder_watch_start is known, and one written later has to look the same in two checks before it
 * is reported. The last tests cover the step function, the settings check and the same trigger
 * reached through the catalog and the watcher registry.
 */
#include "pipelines/nodes/local/folder_watch.h"
#include "pipelines/nodes/local/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pipelines/nodes/local/local.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvick::pipelines::nodes::local {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Truncates, so writing to an existing path replaces its content. The stream is a temporary that
// closes at the end of the statement, so the bytes are in the file before the next check reads its
// size.
void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Adds to the end and keeps what is there, which lets a test grow a file between two checks.
void append(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Both times, as touch and cp -p set them.
void set_modified(const fs::path& path, std::int64_t ms) {
  // Rounds down, also below zero, because utimensat needs nanoseconds from 0 to 999,999,999. For
  // -1500 ms this gives -2 seconds, and the rest is -1500 + 2000 = 500 ms; plain division would
  // give -1 second and a negative rest.
  std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  struct timespec when = {static_cast<time_t>(seconds),
                          static_cast<long>((ms - seconds * 1000) * 1'000'000)};
  struct timespec times[2] = {when, when};
  // A fatal assertion leaves only this helper, so the calling test goes on after a failure here.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Keys in `more` replace the defaults of the same name, so a test can switch "events" as well as
// add filters.
Json watch_settings(const fs::path& folder, Json more = Json::object()) {
  Json settings{{"folder", folder.string()}, {"events", "new"}, {"every", 5}};
  settings.update(more);
  return settings;
}

// Keeps the order of the items, so comparing the result also checks the order in which files are
// reported. An item without "name" throws.
std::vector<std::string> names(const std::vector<Json>& items) {
  std::vector<std::string> out;
  for (const Json& item : items) out.push_back(item.at("name").get<std::string>());
  return out;
}

// The same for a plain listing, whose entries are structs and not JSON.
std::vector<std::string> names(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const FileEntry& entry : entries) out.push_back(entry.name);
  return out;
}

// The names one check reports; the check must succeed.
std::vector<std::string> check(FolderWatchState& state, std::uint64_t at_ms) {
  // On failure the expectation is recorded and an empty list returned, so a caller that expects no
  // names still fails through this line.
  auto items = folder_changes(state, at_ms);
  EXPECT_TRUE(items) << (items ? "" : items.error().message);
  return items ? names(*items) : std::vector<std::string>{};
}

using Names = std::vector<std::string>;

using test::ScopedEnv;

// ---------------------------------------------------------------------------------------------
// Listing

TEST(FolderWatchListing, NameRulesAndFilters) {
  // Tests which names count and how the filters combine. The folder holds seven ordinary files
  // among names and kinds of entry that must stay out.
  test::TempDir folder{"talvick-folder-watch-"};
  // "tmp" and "z.TMP" form a pair: the ending is refused in any case of letters, while a file
  // simply called tmp is listed.
  for (const char* name : {"invoice.pdf", "Invoice-2.PDF", "report.docx", "notes.txt", "a.pdf",
                           "Über.PDF", "tmp", ".hidden.pdf", "~$report.docx",
                           "movie.mp4.crdownload", "big.part", "x.partial", "y.download", "z.TMP"})
    write(folder.path() / name, "x");
  // A folder whose name matches *.pdf shows that the kind of entry is checked besides the name;
  // inside.pdf shows that the listing doesn't descend. The symbolic link below stays out too,
  // although its target is a regular file.
  fs::create_directory(folder.path() / "folder.pdf");
  write(folder.path() / "folder.pdf" / "inside.pdf", "x");
  fs::create_symlink(folder.path() / "invoice.pdf", folder.path() / "link.pdf");

  struct Case {
    Json settings;
    Names expected;
  };
  const Names all = {"Invoice-2.PDF", "a.pdf", "invoice.pdf", "notes.txt",
                     "report.docx",   "tmp",   "Über.PDF"};
  // Filters are joined by "and", while the parts of one pattern, split at commas or semicolons,
  // are joined by "or". Letter case is ignored, also for ü, and blanks around startsWith are
  // dropped. A pattern of nothing but separators, or a value that isn't text, filters nothing. In
  // "invoice-?.pdf" the question mark stands for one character, so Invoice-2.PDF matches and
  // invoice.pdf doesn't.
  const Case cases[] = {
      {Json::object(), all},
      {{{"startsWith", "INV"}}, {"Invoice-2.PDF", "invoice.pdf"}},
      {{{"startsWith", "  inv "}}, {"Invoice-2.PDF", "invoice.pdf"}},
      {{{"endsWith", ".PDF"}}, {"Invoice-2.PDF", "a.pdf", "invoice.pdf", "Über.PDF"}},
      {{{"startsWith", "inv"}, {"endsWith", "-2.pdf"}}, {"Invoice-2.PDF"}},
      {{{"startsWith", "inv"}, {"endsWith", ".docx"}}, {}},
      {{{"startsWith", "ü"}}, {"Über.PDF"}},
      {{{"pattern", "*.pdf; *.docx"}},
       {"Invoice-2.PDF", "a.pdf", "invoice.pdf", "report.docx", "Über.PDF"}},
      {{{"pattern", " , ; , "}}, all},
      {{{"pattern", "invoice-?.pdf"}}, {"Invoice-2.PDF"}},
      {{{"pattern", "*.pdf"}, {"startsWith", "a"}}, {"a.pdf"}},
      {{{"startsWith", 5}, {"endsWith", Json::array()}, {"pattern", nullptr}}, all},
  };
  for (const Case& c : cases) {
    auto listing = list_matching_files(folder.path(), read_name_filter(c.settings));
    ASSERT_TRUE(listing) << listing.error().message;
    EXPECT_EQ(names(*listing), c.expected) << c.settings;
  }
}

// An entry carries name, size in bytes and modified time in milliseconds. The 123 ms must survive,
// and a time before 1970 comes out as 0, not as a negative number.
TEST(FolderWatchListing, SizesAndTimesComeWithTheNames) {
  test::TempDir folder{"talvick-folder-watch-"};
  write(folder.path() / "b.txt", "hello");
  write(folder.path() / "a.txt", "");
  set_modified(folder.path() / "b.txt", 1'793'100'600'123);
  set_modified(folder.path() / "a.txt", -315'619'200'000);  // 1960
  auto listing = list_matching_files(folder.path(), NameFilter{});
  ASSERT_TRUE(listing);
  EXPECT_EQ(*listing, (std::vector<FileEntry>{{"a.txt", 0, 0}, {"b.txt", 5, 1'793'100'600'123}}));
}

// The listing's error is the system's bare reason without the path; folder_changes and
// folder_watch_run each put their own words in front of it.
TEST(FolderWatchListing, MissingFolderGivesTheSystemsReason) {
  test::TempDir folder{"talvick-folder-watch-"};
  auto listing = list_matching_files(folder.path() / "missing", NameFilter{});
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message, "No such file or directory");
  write(folder.path() / "file", "x");
  auto file = list_matching_files(folder.path() / "file", NameFilter{});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "Not a directory");
}

// ---------------------------------------------------------------------------------------------
// Checks

TEST(FolderWatchChecks, FilesThereAtSetUpAreNotReportedNewOnesOnceTheyHoldStill) {
  test::TempDir folder{"talvick-folder-watch-"};
  write(folder.path() / "old.txt", "old");
  // Starting the watch already lists the folder, so old.txt is known before the first check.
  FolderWatchState state = folder_watch_start(watch_settings(folder.path()));
  EXPECT_TRUE(state.known.contains("old.txt"));
  EXPECT_EQ(check(state, 1000), Names{});

  write(folder.path() / "report.pdf", "12345");
  EXPECT_EQ(check(state, 2000), Names{});  // seen once
  // The second sighting with the same size and time reports the file. detectedAt is the time of
  // this check, 3000, not of the first sighting at 2000.
  auto items = folder_changes(state, 3000);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0], (Json{{"path", (folder.path() / "report.pdf").string()},
                               {"name", "report.pdf"},
                               {"stem", "report"},
                               {"ext", "pdf"},
                               {"folder", folder.path().string()},
                               {"size", 5},
                               {"change", "new"},
                               {"detectedAt", 3000}}));
  // Reported once only.
  EXPECT_EQ(check(state, 4000), Names{});
  EXPECT_EQ(check(state, 5000), Names{});
}

// Each append changes the size (1, then 3, then 6 bytes) and so restarts the wait. The check at
// 4000 is the first to find the size of the check before it, so the item carries the full 6 bytes.
TEST(FolderWatchChecks, AGrowingFileWaitsUntilItsSizeHoldsStill) {
  test::TempDir folder{"talvick-folder-watch-"};
  FolderWatchState state = folder_watch_start(watch_settings(folder.path()));
  write(folder.path() / "video.mp4", "a");
  EXPECT_EQ(check(state, 1000), Names{});
  append(folder.path() / "video.mp4", "bb");
  EXPECT_EQ(check(state, 2000), Names{});
  append(folder.path() / "video.mp4", "ccc");
  EXPECT_EQ(check(state, 3000), Names{});
  auto items = folder_changes(state, 4000);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0]["size"], 6);
  EXPECT_EQ(check(state, 5000), Names{});
}

TEST(FolderWatchChecks, AFinishedDownloadIsReportedUnderItsFinalName) {
  test::TempDir folder{"talvick-folder-watch-"};
  FolderWatchState state = folder_watch_start(watch_settings(folder.path()));
  write(folder.path() / "movie.mp4.crdownload", "part");
  // The unfinished name is filtered out of the listing, so holding still for three checks earns it
  // nothing.
  for (std::uint64_t at : {1000, 2000, 3000}) EXPECT_EQ(check(state, at), Names{});
  fs::rename(folder.path() / "movie.mp4.crdownload", folder.path() / "movie.mp4");
  // Under its final name the file is seen for the first time, so it waits one more check like any
  // new file.
  EXPECT_EQ(check(state, 4000), Names{});
  EXPECT_EQ(check(state, 5000), Names{"movie.mp4"});
  EXPECT_EQ(check(state, 6000), Names{});
}

TEST(FolderWatchChecks, OverwritingAKnownFile) {
  // Runs the same overwrite in both modes. With "new" a known name stays silent whatever its
  // content; with "new_or_changed" it is reported once it holds still.
  for (FolderEvents mode : {FolderEvents::New, FolderEvents::NewOrChanged}) {
    test::TempDir folder{"talvick-folder-watch-"};
    write(folder.path() / "notes.txt", "first");
    FolderWatchState state = folder_watch_start(watch_settings(
        folder.path(), {{"events", mode == FolderEvents::New ? "new" : "new_or_changed"}}));
    // The new text has 14 bytes against 5, so the change shows in the size even if both writes get
    // the same modified time.
    write(folder.path() / "notes.txt", "second version");
    EXPECT_EQ(check(state, 1000), Names{});
    if (mode == FolderEvents::New) {
      EXPECT_EQ(check(state, 2000), Names{});
      EXPECT_EQ(check(state, 3000), Names{});
      continue;
    }
    auto items = folder_changes(state, 2000);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    // "changed" and not "new", because the name was in the table from the start.
    EXPECT_EQ((*items)[0]["change"], "changed");
    EXPECT_EQ((*items)[0]["size"], 14);
    EXPECT_EQ(check(state, 3000), Names{});

    // Only the modified time changes (same size): changed again, once.
    set_modified(folder.path() / "notes.txt", 1'700'000'000'000);
    // The size is still 14, so the different time alone starts the wait. The time that was set
    // lies in the past: being different counts, not being newer.
    EXPECT_EQ(check(state, 4000), Names{});
    EXPECT_EQ(check(state, 5000), Names{"notes.txt"});
    EXPECT_EQ(check(state, 6000), Names{});
  }
}

// Known files are tracked by name, so a rename looks like one file gone and another one arriving.
TEST(FolderWatchChecks, ARenamedFileIsNewUnderItsNewName) {
  test::TempDir folder{"talvick-folder-watch-"};
  write(folder.path() / "scan.pdf", "x");
  FolderWatchState state = folder_watch_start(watch_settings(folder.path()));
  fs::rename(folder.path() / "scan.pdf", folder.path() / "contract.pdf");
  EXPECT_EQ(check(state, 1000), Names{});
  // The old name leaves the table in the first check that misses it; otherwise the move back below
  // would go unreported.
  EXPECT_FALSE(state.known.contains("scan.pdf"));
  EXPECT_EQ(check(state, 2000), Names{"contract.pdf"});
  EXPECT_EQ(check(state, 3000), Names{});
  // Back to the old name: new there again.
  fs::rename(folder.path() / "contract.pdf", folder.path() / "scan.pdf");
  EXPECT_EQ(check(state, 4000), Names{});
  EXPECT_EQ(check(state, 5000), Names{"scan.pdf"});
  EXPECT_EQ(check(state, 6000), Names{});
}

TEST(FolderWatchChecks, ADeletedFileIsForgottenAndNewWhenItComesBack) {
  test::TempDir folder{"talvick-folder-watch-"};
  write(folder.path() / "a.txt", "x");
  FolderWatchState state = folder_watch_start(watch_settings(folder.path()));
  fs::remove(folder.path() / "a.txt");
  EXPECT_EQ(check(state, 1000), Names{});
  // The table follows the folder, so a deleted name takes no room and can be new again.
  EXPECT_TRUE(state.known.empty());
  EXPECT_EQ(check(state, 2000), Names{});
  write(folder.path() / "a.txt", "x");
  EXPECT_EQ(check(state, 3000), Names{});
  // The same name with the same content as before is reported, after the usual two sightings.
  EXPECT_EQ(check(state, 4000), Names{"a.txt"});
  EXPECT_EQ(check(state, 5000), Names{});
}

// One check hands out at most twenty items; the others stay pending for the next check and are not
// lost. With 25 files that is 20 at 2000 and the remaining 5 at 3000.
TEST(FolderWatchChecks, TwentyFilesPerCheckInNameOrder) {
  test::TempDir folder{"talvick-folder-watch-"};
  FolderWatchState state = folder_watch_start(watch_settings(folder.path()));
  Names expected;
  for (int i = 0; i < 25; ++i) {
    // The two-digit number makes name order equal to counting order; without it "file-10" would
    // sort before "file-2".
    std::string name = fmt::format("file-{:02}.txt", i);
    write(folder.path() / name, "x");
    expected.push_back(name);
  }
  EXPECT_EQ(check(state, 1000), Names{});
  EXPECT_EQ(check(state, 2000), Names(expected.begin(), expected.begin() + 20));
  EXPECT_EQ(check(state, 3000), Names(expected.begin() + 20, expected.end()));
  EXPECT_EQ(check(state, 4000), Names{});
}

TEST(FolderWatchChecks, FoldersInsideAreNeverReportedNorEntered) {
  test::TempDir folder{"talvick-folder-watch-"};
  FolderWatchState state = folder_watch_start(watch_settings(folder.path()));
  fs::create_directory(folder.path() / "Photos");
  write(folder.path() / "Photos" / "one.jpg", "x");
  for (std::uint64_t at : {1000, 2000, 3000}) EXPECT_EQ(check(state, at), Names{});
  // A new file inside also changes the modified time of Photos itself, which must not turn the
  // folder into a reported change.
  write(folder.path() / "Photos" / "two.jpg", "x");
  for (std::uint64_t at : {4000, 5000}) EXPECT_EQ(check(state, at), Names{});
}

TEST(FolderWatchChecks, AnUnreadableFolderFailsWithoutLosingAnything) {
  test::TempDir base{"talvick-folder-watch-"};
  // Not created yet: starting on a missing folder succeeds with an empty table, and the failure
  // shows in the checks.
  fs::path folder = base.path() / "Inbox";
  FolderWatchState state = folder_watch_start(watch_settings(folder));
  EXPECT_TRUE(state.known.empty());
  // The line for stderr and the error message give the same reason, but the line has its own
  // prefix and a small "can't".
  const std::string line =
      "pipelines: can't read " + folder.string() + ": No such file or directory\n";

  // Missing at set-up: every failed check fails, the diagnostic comes once.
  testing::internal::CaptureStderr();
  for (std::uint64_t at : {1000, 2000}) {
    auto failed = folder_changes(state, at);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "Can't read " + folder.string() + ": No such file or directory");
  }
  // Two failed checks but one line: error_reported holds back the second. Reading the capture also
  // ends it, so a new one is started further down.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
  EXPECT_TRUE(state.error_reported);

  // It comes into being: its files are new once they hold still.
  fs::create_directory(folder);
  write(folder / "a.txt", "x");
  EXPECT_EQ(check(state, 3000), Names{});
  // A successful check clears the flag, which is what lets the next outage print its line again.
  EXPECT_FALSE(state.error_reported);
  EXPECT_EQ(check(state, 4000), Names{"a.txt"});
  write(folder / "b.txt", "x");
  EXPECT_EQ(check(state, 5000), Names{});
  // Sets up the case below: when the folder disappears, a.txt is known and b.txt has been seen
  // once.
  ASSERT_TRUE(state.pending.contains("b.txt"));

  // Gone for a while: the tables stay, the diagnostic comes again after the success.
  fs::rename(folder, base.path() / "away");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(folder_changes(state, 6000));
  EXPECT_FALSE(folder_changes(state, 7000));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
  // An unreadable folder isn't an empty one. If a failed check emptied the tables, a.txt would be
  // reported a second time after the folder returns.
  EXPECT_TRUE(state.known.contains("a.txt"));
  EXPECT_TRUE(state.pending.contains("b.txt"));
  fs::rename(base.path() / "away", folder);
  // b.txt still has the size and time seen at 5000, so this first check after the outage is its
  // second sighting.
  EXPECT_EQ(check(state, 8000), Names{"b.txt"});
  EXPECT_EQ(check(state, 9000), Names{});
}

// The change watch decides only whether a listing is needed; these checks look at when it lists.
TEST(FolderWatchChecks, AQuietFolderIsNotListedAgainUntilTheListingIsOld) {
  test::TempDir folder{"talvick-folder-watch-"};
  write(folder.path() / "a.txt", "x");
  FolderWatchState state = folder_watch_start(watch_settings(folder.path()));
  // The rest of the test depends on an open change watch; without one each check would list and
  // listed_at_ms would move with it.
  ASSERT_NE(state.watch, nullptr);
  const std::uint64_t t0 = 1'793'100'600'000;
  EXPECT_EQ(check(state, t0), Names{});
  // listed_at_ms holds the time of the last listing and serves below as the evidence of whether a
  // check listed or not.
  EXPECT_EQ(state.listed_at_ms, t0);
  EXPECT_EQ(check(state, t0 + 5000), Names{});
  EXPECT_EQ(state.listed_at_ms, t0);  // nothing happened: no listing

  // A name that can never be reported changes nothing either.
  write(folder.path() / "movie.part", "x");
  write(folder.path() / ".hidden", "x");
  // Both names are ones the listing leaves out, so an event about them is no reason to list.
  EXPECT_EQ(check(state, t0 + 10000), Names{});
  EXPECT_EQ(state.listed_at_ms, t0);

  // A name that counts is listed at once.
  write(folder.path() / "b.txt", "x");
  EXPECT_EQ(check(state, t0 + 15000), Names{});
  EXPECT_EQ(state.listed_at_ms, t0 + 15000);
  EXPECT_EQ(check(state, t0 + 20000), Names{"b.txt"});  // pending: listed again
  EXPECT_EQ(check(state, t0 + 25000), Names{});
  // The check at t0 + 20000 had to list, without any event, to see whether b.txt held still. With
  // nothing pending, the one at t0 + 25000 doesn't.
  EXPECT_EQ(state.listed_at_ms, t0 + 20000);

  // However quiet, a listing is trusted for a minute of check time at most.
  EXPECT_EQ(check(state, t0 + 20000 + kQuietListingMs), Names{});
  // The age counts from the last listing, at t0 + 20000, and a listing exactly kQuietListingMs old
  // is already renewed.
  EXPECT_EQ(state.listed_at_ms, t0 + 20000 + kQuietListingMs);
}

TEST(FolderWatchChecks, AFolderReplacedUnderTheWatcherIsListedAnew) {
  test::TempDir base{"talvick-folder-watch-"};
  fs::path folder = base.path() / "Inbox";
  fs::create_directory(folder);
  write(folder / "old.txt", "x");
  FolderWatchState state = folder_watch_start(watch_settings(folder));
  EXPECT_EQ(check(state, 1000), Names{});

  // The path stays the same but now leads to another directory. A watch that went on following the
  // renamed one would hear nothing of the new files.
  fs::rename(folder, base.path() / "before");
  fs::create_directory(folder);
  write(folder / "fresh.txt", "x");
  EXPECT_EQ(check(state, 2000), Names{});
  // The table is compared with the new folder's content, so the name that went away with the old
  // folder is dropped.
  EXPECT_FALSE(state.known.contains("old.txt"));
  ASSERT_NE(state.watch, nullptr);  // a new watch, on the new folder
  EXPECT_EQ(check(state, 3000), Names{"fresh.txt"});
  write(folder / "later.txt", "x");
  // Nothing is pending any more and the last listing is recent, so the new watch has to notice
  // later.txt for the file to be seen here and reported at 5000.
  EXPECT_EQ(check(state, 4000), Names{});
  EXPECT_EQ(check(state, 5000), Names{"later.txt"});
}

TEST(FolderWatchChecks, WithoutAChangeWatchEveryCheckLists) {
  test::TempDir folder{"talvick-folder-watch-"};
  FolderWatchState state = folder_watch_start(watch_settings(folder.path()));
  // Leaves the state without a watch and with its last listing marked as made without one, so
  // quiet can't be concluded from a lack of events.
  state.watch.reset();
  state.listed_with_watch = false;
  write(folder.path() / "a.txt", "x");
  EXPECT_EQ(check(state, 1000), Names{});
  EXPECT_EQ(state.listed_at_ms, 1000u);
  EXPECT_NE(state.watch, nullptr);  // opened again for the checks after this one
  EXPECT_EQ(check(state, 2000), Names{"a.txt"});
}

// ---------------------------------------------------------------------------------------------
// The step, the settings check and the registrations

TEST(FolderWatchRun, PassesTheEventOnOrTriesTheNewestFile) {
  test::TempDir folder{"talvick-folder-watch-"};
  registry::StepHost host;
  registry::RunInfo run;
  std::vector<std::string> hidden;
  // The context's clock, 1'793'100'600'000, comes back as detectedAt in the item made up for a
  // trial.
  registry::StepContext context{std::nullopt, host, "n1", 1'793'100'600'000, run, hidden};
  Json settings = watch_settings(folder.path(), {{"endsWith", ".pdf"}});

  // x.pdf isn't in the folder, which shows that an event is passed on without looking at the disk.
  Json event{{"name", "x.pdf"}, {"change", "new"}};
  EXPECT_EQ(folder_watch_run(context, settings, event),
            registry::StepOutcome(registry::StepOutput{event, std::nullopt}));

  // Runs a trial that has to fail and returns its message. The failure must not be retryable. If
  // the step succeeds, the empty string returned makes the caller's comparison fail as well.
  auto failure = [&](const Json& s) {
    auto outcome = folder_watch_run(context, s, Json());
    auto* failed = std::get_if<registry::StepFailed>(&outcome);
    EXPECT_NE(failed, nullptr);
    if (failed) {
      EXPECT_FALSE(failed->error.retryable);
    }
    return failed ? failed->error.message : std::string();
  };
  EXPECT_EQ(failure(settings), "The folder has no matching files to try this with.");
  EXPECT_EQ(failure(watch_settings(folder.path() / "missing")),
            "Can't read the folder: No such file or directory");

  write(folder.path() / "a.pdf", "aa");
  write(folder.path() / "c.pdf", "cccc");
  write(folder.path() / "b.pdf", "bbb");
  write(folder.path() / "newest.txt", "not a pdf");
  set_modified(folder.path() / "a.pdf", 1'700'000'000'000);
  // b.pdf and c.pdf share the latest time among the PDF files, and c.pdf has to win the tie; it is
  // both the later name and the larger file.
  set_modified(folder.path() / "b.pdf", 1'700'000'500'000);
  set_modified(folder.path() / "c.pdf", 1'700'000'500'000);
  // Newer than the PDF files but refused by endsWith, so the filter has to apply before the newest
  // file is chosen.
  set_modified(folder.path() / "newest.txt", 1'800'000'000'000);
  auto outcome = folder_watch_run(context, settings, Json());
  auto* output = std::get_if<registry::StepOutput>(&outcome);
  ASSERT_NE(output, nullptr);
  // "existing" tells a trial's item from a real event, which says "new" or "changed"; the other
  // keys are those of a reported file.
  EXPECT_EQ(output->value, (Json{{"path", (folder.path() / "c.pdf").string()},
                                 {"name", "c.pdf"},
                                 {"stem", "c"},
                                 {"ext", "pdf"},
                                 {"folder", folder.path().string()},
                                 {"size", 4},
                                 {"change", "existing"},
                                 {"detectedAt", 1'793'100'600'000}}));
}

// The name is split at its last dot: archive.tar.GZ gives "archive.tar" and "gz". The extension is
// put in small letters, also beyond ASCII, while the stem keeps its case. No dot, or a dot at the
// end, gives an empty extension.
TEST(FolderWatchRun, FileItemNameParts) {
  test::TempDir folder{"talvick-folder-watch-"};
  registry::StepHost host;
  registry::RunInfo run;
  std::vector<std::string> hidden;
  registry::StepContext context{std::nullopt, host, "n1", 5, run, hidden};
  struct Case {
    const char* name;
    const char* stem;
    const char* ext;
  };
  for (Case c : {Case{"archive.tar.GZ", "archive.tar", "gz"}, Case{"README", "README", ""},
                 Case{"trailing.", "trailing", ""}, Case{"Ärger.ÄPF", "Ärger", "äpf"}}) {
    // A folder for each name, so the file under test is the only one the trial can pick.
    test::TempDir one{"talvick-folder-watch-"};
    write(one.path() / c.name, "x");
    auto outcome = folder_watch_run(context, watch_settings(one.path()), Json());
    auto* output = std::get_if<registry::StepOutput>(&outcome);
    ASSERT_NE(output, nullptr) << c.name;
    EXPECT_EQ(output->value["stem"], c.stem) << c.name;
    EXPECT_EQ(output->value["ext"], c.ext) << c.name;
  }
}

TEST(FolderWatchCheck, TheFolderMustBeAFolder) {
  test::TempDir home{"talvick-folder-watch-"};
  // Points ~ at the temporary folder, so the results don't depend on the real home folder.
  ScopedEnv env("HOME", home.path().string());
  fs::create_directory(home.path() / "Downloads");
  write(home.path() / "notes.txt", "x");
  struct Case {
    Json settings;
    std::vector<std::string> problems;
  };
  // A missing, blank or non-text folder is no problem for this check, which judges only a path
  // that was given. The message repeats the setting as typed, hence the two blanks after
  // "~/Missing ". The NUL case passes its length, 14, because a string built from the bare literal
  // would end at the NUL and name the existing Downloads folder.
  const Case cases[] = {
      {Json::object(), {}},
      {{{"folder", 7}}, {}},
      {{{"folder", "   "}}, {}},
      {{{"folder", home.path().string()}}, {}},
      {{{"folder", "~/Downloads"}}, {}},
      {{{"folder", " ~ "}}, {}},
      {{{"folder", "~/notes.txt"}}, {"~/notes.txt isn't a folder on this computer"}},
      {{{"folder", "~/Missing "}}, {"~/Missing  isn't a folder on this computer"}},
      {{{"folder", std::string("~/Downloads\0/x", 14)}}, {std::string(kNulInPath)}},
  };
  for (const Case& c : cases) EXPECT_EQ(folder_watch_check(c.settings), c.problems) << c.settings;
  // Nor is such a folder listed: the listing would be of the folder before the NUL.
  auto listed = list_matching_files(home.path() / std::string("Downloads\0/x", 12), {});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, kNulInPath);
}

TEST(FolderWatchCheck, HomeFolderInTheWatchedPath) {
  test::TempDir home{"talvick-folder-watch-"};
  ScopedEnv env("HOME", home.path().string());
  fs::create_directory(home.path() / "Downloads");
  // Blanks are trimmed before ~ is expanded; the state keeps the full path.
  FolderWatchState state = folder_watch_start({{"folder", " ~/Downloads "}, {"events", "new"}});
  EXPECT_EQ(state.folder, home.path() / "Downloads");
  write(home.path() / "Downloads" / "a.txt", "x");
  EXPECT_EQ(check(state, 1000), Names{});
  EXPECT_EQ(check(state, 2000), Names{"a.txt"});
}

TEST(FolderWatchRegistration, CatalogEntryAndWatcher) {
  auto types = local_catalog();
  // Points into `types`, so that vector has to stay unchanged while the entry is in use.
  const registry::NodeType* entry = nullptr;
  for (const auto& t : types)
    if (t.type_id == "local.folder.watch") entry = &t;
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->run_fn);
  EXPECT_TRUE(entry->check_fn);
  // The setting is in seconds and the schedule in milliseconds: the default of 5 gives 5000.
  EXPECT_EQ(seconds_schedule(entry->default_config), 5000u);
  EXPECT_EQ(seconds_schedule({{"every", 3600}}), 3'600'000u);

  test::TempDir folder{"talvick-folder-watch-"};
  write(folder.path() / "present.txt", "x");
  // The path exists but is a file, which the check refuses just like a missing one.
  EXPECT_EQ(entry->check_fn(watch_settings(folder.path() / "present.txt")),
            std::vector<std::string>{(folder.path() / "present.txt").string() +
                                     " isn't a folder on this computer"});

  engine::TriggerWatchers watchers;
  add_folder_watchers(watchers);
  const engine::StartTriggerState* start = watchers.find("local.folder.watch");
  ASSERT_NE(start, nullptr);
  store::Workflow workflow;
  workflow.id = "w1";
  store::Node node;
  node.id = "n1";
  Json settings = watch_settings(folder.path());
  // Starting through the registry takes the baseline too, so present.txt appears in neither poll
  // and dropped.txt needs the usual two.
  std::unique_ptr<engine::TriggerState> state =
      (*start)(engine::TriggerStart{workflow, node, settings, "w1/n1", std::nullopt, nullptr});
  ASSERT_NE(state, nullptr);
  write(folder.path() / "dropped.txt", "x");
  auto first = state->poll(1000);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  auto second = state->poll(2000);
  ASSERT_TRUE(second);
  EXPECT_EQ(names(*second), Names{"dropped.txt"});
  // The folder watcher asks for no retry time of its own.
  EXPECT_EQ(state->retry_at(), std::nullopt);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::local
