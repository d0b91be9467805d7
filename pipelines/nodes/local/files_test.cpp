/*
 * Runs the read, write and move steps and their path helpers against real files, then compares the
 * whole outcome: output fields, exact refusal texts, the retry flag and what is left on disk. The
 * FileSteps fixture gives each test its own home folder, environment and recording host; its short
 * wrappers build a step context, call the run function, and hand the result to output or error,
 * which unpack it and fail the test on the wrong kind. Tests that need another input or a dry run
 * for reading or writing call the run functions directly. Many checks look at the disk after a
 * refusal too, because a refused step must leave no folder, part or moved file behind.
 */
#include "pipelines/nodes/local/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/files.h"
#include "core/random.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/local/local.h"
#include "tests/support/scoped_env.h"

namespace talvick::pipelines::nodes::local {
namespace {

namespace fs = std::filesystem;
using core::Json;
using registry::DryRun;
using registry::StepError;
using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

// The clock value given to each step context, in milliseconds, and expected back unchanged as
// detectedAt. ModifiedTimeInMilliseconds uses the same moment in seconds, 1793100600.
constexpr std::int64_t kNow = 1793100600000;

using test::ScopedEnv;

// Creates the file or empties an existing one. The parent folder must already be there: a stream
// that can't open reports nothing here, and the test would only notice later that the file is
// missing. Binary mode keeps line ends and zero bytes as given.
void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
// A file that can't be read gives "<missing>" instead of an error, so a comparison fails with a
// readable value and the test goes on.
std::string contents(const fs::path& path) {
  auto read = core::read_file(path);
  return read ? *read : std::string("<missing>");
}

// A home folder of the test's own (HOME and the XDG folders inside it), and the run a step
// belongs to, with a recording host.
class FileSteps : public ::testing::Test {
 protected:
  // The random part of the name keeps test processes that run at the same time out of each other's
  // files. The home folder sits one level below root_, so removing root_ takes everything a test
  // made in either.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("talvick-files-" + core::random_hex(8));
    home = root_ / "home";
    fs::create_directories(home);
    test::use_home(env, home);
  }
  // The owner's rights on root_ are put back first, since a folder that can't be entered can't be
  // emptied. The error_code forms keep a failed clean-up from throwing out of the test.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  // The ids matter to the write tests: undo records are looked up under "run-1" and are expected
  // to carry the step id "node-1".
  registry::StepContext context(DryRun testing = DryRun::No) {
    return registry::StepContext{std::nullopt, host, "node-1", kNow, run, hidden, 0, testing};
  }
  // Runs for real. The one dry run of a read calls read_text_file_run itself with its own context.
  StepOutcome read(const Json& settings, const Json& input = nullptr) {
    return read_text_file_run(context(), settings, input);
  }
  // The input is fixed, so a "{{text}}" in the settings becomes "from the input". Tests that fill
  // settings from other fields call write_text_file_run with their own input.
  StepOutcome write_step(const Json& settings, DryRun testing = DryRun::No) {
    return write_text_file_run(context(testing), settings, Json{{"text", "from the input"}});
  }
  StepOutcome move(const Json& settings, const Json& input, DryRun testing = DryRun::No) {
    return move_file_run(context(testing), settings, input);
  }

  // Unpacks a successful outcome and also checks that the step chose no output port. Another
  // outcome marks the test as failed, showing the step's message if there is one, and returns null
  // so the remaining checks still run.
  static Json output(const StepOutcome& outcome) {
    if (const auto* out = std::get_if<StepOutput>(&outcome)) {
      EXPECT_FALSE(out->port);
      return out->value;
    }
    if (const auto* f = std::get_if<StepFailed>(&outcome))
      ADD_FAILURE() << "the step failed: " << f->error.message;
    else
      ADD_FAILURE() << "the step ended otherwise";
    return nullptr;
  }
  // The counterpart of output: a step that succeeded when it should have been refused fails the
  // test here, and the empty error returned then fails the message comparison as well.
  static StepError error(const StepOutcome& outcome) {
    if (const auto* f = std::get_if<StepFailed>(&outcome)) return f->error;
    ADD_FAILURE() << "the step did not fail";
    return {};
  }

  ScopedEnv env;
  fs::path root_;
  fs::path home;
  // GoogleTest builds a new fixture for each test, so the undo records kept in step_writes start
  // out empty and a test sees only its own.
  engine::TestHost host;
  registry::RunInfo run{"run-1", "pipeline-1", "Pipeline", "trigger"};
  // Handed to each context and left empty by these tests. Some tests declare a local string also
  // called hidden, which covers this member inside the test body but not inside context().
  std::vector<std::string> hidden;
};

// ---------------------------------------------------------------------------------------------
// The guard

TEST(HiddenFolderGuard, TextCases) {
  // Where a path doesn't exist there is no link to follow, so these cases rest on the text of the
  // path alone. GuardFollowsLinks covers what the disk adds.
  const std::string hidden_msg = "Pipelines don't read or write in hidden folders (";
  const std::string own = "Pipelines don't read or write Talvick's own data.";
  struct Case {
    const char* path;
    std::optional<std::string> answer;
  };
  // A part that starts with a dot is hidden, except "." and ".." themselves, so "..hidden" is
  // refused while "a/../b.txt" passes. The program's folder names must match a whole part in any
  // letter case: "APP.TALVICK" is refused, "app.talvick2" and "my-app.talvick" are not. The
  // message repeats the path as it was given, doubled slashes included, and no answer means the
  // path is allowed.
  const Case cases[] = {
      {"/nowhere/zir/.ssh/id_ed25519", hidden_msg + "/nowhere/zir/.ssh/id_ed25519)."},
      {"/nowhere/zir/project/.env", hidden_msg + "/nowhere/zir/project/.env)."},
      {"relative/.git/config", hidden_msg + "relative/.git/config)."},
      {"/nowhere/..hidden/x", hidden_msg + "/nowhere/..hidden/x)."},
      {"/nowhere/zir//.cache//", hidden_msg + "/nowhere/zir//.cache//)."},
      {"/nowhere/.app.talvick/x", hidden_msg + "/nowhere/.app.talvick/x)."},  // hidden goes first
      {"/nowhere/app.talvick/pipelines.sqlite3", own},
      {"/nowhere/APP.TALVICK", own},
      {"/nowhere/Com.Orvane.App/settings.json", own},
      {"/nowhere/app.talvick2/x", std::nullopt},
      {"/nowhere/my-app.talvick", std::nullopt},
      {"/nowhere/zir/notes.final.txt", std::nullopt},
      {"/nowhere/zir/a/../b.txt", std::nullopt},
      {"/nowhere/zir/./b.txt", std::nullopt},
      {"../up/file.txt", std::nullopt},
      {"//nowhere//double//slash.txt", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guard_hidden_folders(c.path), c.answer) << c.path;
}

TEST_F(FileSteps, GuardFollowsLinks) {
  fs::create_directories(home / ".secret");
  fs::create_directories(home / "plain");
  // This folder has no dotted part above it. Under .local it would be answered as a hidden folder,
  // because that check goes first, and the own-data answer would never show.
  fs::create_directories(home / "appdata" / "app.talvick");
  fs::create_symlink(home / ".secret", home / "docs");
  fs::create_symlink(home / "plain", home / "fine");
  fs::create_symlink(home / "appdata" / "app.talvick", home / "stuff");
  write(home / ".secret" / "key.txt", "key");
  fs::create_symlink(home / ".secret" / "key.txt", home / "key-link.txt");
  env.set("APPDATA", (home / "appdata").string());

  // The refusal comes from where the link leads, but the message names the path that was asked
  // for.
  EXPECT_EQ(guard_hidden_folders(home / "docs" / "key.txt"),
            "Pipelines don't read or write in hidden folders (" +
                (home / "docs" / "key.txt").string() + ").");
  EXPECT_EQ(guard_hidden_folders(home / "key-link.txt"),
            "Pipelines don't read or write in hidden folders (" + (home / "key-link.txt").string() +
                ").");
  // A folder that doesn't exist yet, below a link into a hidden one.
  EXPECT_TRUE(guard_hidden_folders(home / "docs" / "new" / "deeper"));
  EXPECT_EQ(guard_hidden_folders(home / "stuff" / "pipelines.sqlite3"),
            "Pipelines don't read or write Talvick's own data.");
  // ".." after a link climbs from where the link leads, not from where the text seems to.
  fs::create_directories(home / ".secret" / "inner");
  fs::create_symlink(home / ".secret" / "inner", home / "deep");
  // Read as text, "deep/../note.txt" is home/note.txt and looks harmless. On disk deep leads to
  // .secret/inner, its parent is .secret, and the file would be .secret/note.txt, so tidying the
  // text before following links would give the wrong answer.
  EXPECT_TRUE(guard_hidden_folders(home / "deep" / ".." / "note.txt"));
  EXPECT_FALSE(guard_hidden_folders(home / "fine" / "notes.txt"));
  EXPECT_FALSE(guard_hidden_folders(home / "plain" / ".." / "plain" / "notes.txt"));
}

// ---------------------------------------------------------------------------------------------
// The file item and the name helpers

TEST(FileItem, PartsOfThePath) {
  struct Case {
    std::string path, name, stem, ext, folder;
  };
  // The name splits at its last dot, and a dot in first place doesn't count, so ".env" is all
  // stem. The extension is lowercased beyond ASCII too ("ÉTÉ" gives "été"), while name and stem
  // keep their case. A trailing slash is ignored, a path ending in ".." has no name, and doubled
  // slashes inside the folder stay as written.
  const Case cases[] = {
      {"/Users/zir/Downloads/report.pdf", "report.pdf", "report", "pdf", "/Users/zir/Downloads"},
      {"/a/archive.tar.GZ", "archive.tar.GZ", "archive.tar", "gz", "/a"},
      {"/a/.env", ".env", ".env", "", "/a"},
      {"/a/notes", "notes", "notes", "", "/a"},
      {"/a/file.", "file.", "file", "", "/a"},
      {"/a/..x", "..x", ".", "x", "/a"},
      {"/a/b/..", "", "", "", "/a/b"},
      {"/a//b/report.pdf", "report.pdf", "report", "pdf", "/a//b"},
      {"/a/b/", "b", "b", "", "/a"},
      {"report.pdf", "report.pdf", "report", "pdf", ""},
      {"/report.pdf", "report.pdf", "report", "pdf", "/"},
      {"/", "", "", "", ""},
      {"/a/SOMMER.ÉTÉ", "SOMMER.ÉTÉ", "SOMMER", "été", "/a"},
      {"/a/b\xff.txt", "b\xEF\xBF\xBD.txt", "b\xEF\xBF\xBD", "txt", "/a"},
  };
  for (const auto& c : cases) {
    // These paths need not exist: size, change and time are passed in and come back as given, and
    // the other fields are worked out from the path text.
    Json item = saved_file_output(c.path, 48211, "read", kNow);
    // The byte 0xFF can't occur in UTF-8, and JSON text has to be valid Unicode, so it is shown as
    // U+FFFD in the path as well as in the name and stem.
    std::string shown_path = c.path == "/a/b\xff.txt" ? "/a/b\xEF\xBF\xBD.txt" : c.path;
    EXPECT_EQ(item, (Json{{"path", shown_path},
                          {"name", c.name},
                          {"stem", c.stem},
                          {"ext", c.ext},
                          {"folder", c.folder},
                          {"size", 48211},
                          {"change", "read"},
                          {"detectedAt", kNow}}))
        << c.path;
  }
}

TEST(FileItem, HasExtension) {
  // "x.abcdefghij" and "x.abcdefghijk" sit on both sides of the limit, with 10 and 11 letters
  // after the dot. "Budget 1.5 final" fails because of the space in "5 final", not because of its
  // length, and "x.p-f" fails because of the hyphen.
  const std::pair<const char*, bool> cases[] = {
      {"report.pdf", true},
      {"archive.tar.gz", true},
      {"Meeting 12.30", true},
      {"x.abcdefghij", true},
      {"x.\u00e9t\u00e9", true},
      {"x.\u0663", true},
      {"notes", false},
      {".env", false},
      {"file.", false},
      {"Budget 1.5 final", false},
      {"Report.2024 final", false},
      {"x.abcdefghijk", false},
      {"x.p-f", false},
      {"..", false},
      {"", false},
  };
  for (auto [name, expected] : cases) EXPECT_EQ(has_extension(name), expected) << name;
}

TEST_F(FileSteps, ExpandHome) {
  // Spaces and tabs around the text are dropped, and "~" counts only alone or before a slash or
  // backslash, so "~x" stays an ordinary name. In "~//x" both slashes must go before the rest is
  // joined to the home folder: joining a std::filesystem path with the absolute "/x" would throw
  // the home folder away.
  const std::pair<const char*, fs::path> cases[] = {
      {"~", home},
      {"~/Notes", home / "Notes"},
      {"  ~/Notes/today.txt \t", home / "Notes" / "today.txt"},
      {"~//x", home / "x"},
      {"~\\Notes", home / "Notes"},
      {"~x", "~x"},
      {"/abs/x", "/abs/x"},
      {"Notes", "Notes"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(expand_home(text), expected) << text;
  // With no home folder known, the "~" stays in the result and only the surrounding spaces are
  // removed.
  env.set("HOME", std::nullopt);
  EXPECT_EQ(expand_home(" ~/x "), fs::path("~/x"));
}

TEST_F(FileSteps, FreeFilePath) {
  // A free name is used as it is. Once it is taken, counting starts at 2 and the number goes
  // before the extension, or at the end when there is none, as with "notes" and ".env".
  EXPECT_EQ(free_file_path(home, "report.pdf"), home / "report.pdf");
  write(home / "report.pdf", "1");
  EXPECT_EQ(free_file_path(home, "report.pdf"), home / "report 2.pdf");
  write(home / "report 2.pdf", "2");
  EXPECT_EQ(free_file_path(home, "report.pdf"), home / "report 3.pdf");
  write(home / "notes", "n");
  EXPECT_EQ(free_file_path(home, "notes"), home / "notes 2");
  write(home / ".env", "e");
  EXPECT_EQ(free_file_path(home, ".env"), home / ".env 2");
  // A link to nowhere still holds its name.
  fs::create_symlink(home / "gone", home / "a.txt");
  // An existence check that follows links would call a.txt free, because the link's target is
  // missing. The look-up has to ask about the link itself.
  EXPECT_EQ(free_file_path(home, "a.txt"), home / "a 2.txt");
  EXPECT_EQ(couldnt_create_message(home / "x", "Not a directory"),
            "Couldn't create " + (home / "x").string() + ": Not a directory");
}

TEST_F(FileSteps, ModifiedTimeInMilliseconds) {
  write(home / "old.txt", "x");
  // The first entry is the access time and the second the modified time, here 999.5 seconds before
  // 1970. The result is unsigned, so a negative time must become 0 and not wrap round to a huge
  // number.
  const struct timespec before_1970[2] = {{-1000, 0}, {-1000, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (home / "old.txt").c_str(), before_1970, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat((home / "old.txt").c_str(), &st), 0);
  EXPECT_EQ(core::file_modified_ms(st), 0u);
  // 123,999,999 nanoseconds count as 123 milliseconds: the rest is cut off, not rounded up to 124.
  const struct timespec later[2] = {{1793100600, 0}, {1793100600, 123'999'999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (home / "old.txt").c_str(), later, 0), 0);
  ASSERT_EQ(::stat((home / "old.txt").c_str(), &st), 0);
  EXPECT_EQ(core::file_modified_ms(st), 1793100600123u);
}

// ---------------------------------------------------------------------------------------------
// Read text file

TEST_F(FileSteps, ReadsTheFileExactly) {
  fs::create_directories(home / "Notes");
  // Holds a byte order mark, a Windows line end and an accented letter, which must all come back
  // untouched. It is 36 bytes but 33 characters: 1 for the mark, 25 for the first line, 2 for its
  // line end, 4 for "café" and 1 for the last line feed. Size counts the bytes and chars the
  // characters.
  const std::string text = "\xEF\xBB\xBFMeeting notes, 27 October\r\ncaf\u00e9\n";
  write(home / "Notes" / "today.txt", text);
  Json out = output(read(Json{{"path", "~/Notes/today.txt"}}));
  const std::string path = (home / "Notes" / "today.txt").string();
  EXPECT_EQ(out, (Json{{"path", path},
                       {"name", "today.txt"},
                       {"stem", "today"},
                       {"ext", "txt"},
                       {"folder", (home / "Notes").string()},
                       {"size", text.size()},
                       {"change", "read"},
                       {"detectedAt", kNow},
                       {"chars", 33},
                       {"text", text}}));
  // Fields of the input fill the path.
  Json again = output(
      read(Json{{"path", "{{where}}/today.txt"}}, Json{{"where", (home / "Notes").string()}}));
  EXPECT_EQ(again["text"], text);
  // "Test this node" reads for real.
  Json tested = output(read_text_file_run(context(DryRun::Yes), Json{{"path", path}}, nullptr));
  EXPECT_EQ(tested["text"], text);
  // The dryRun mark belongs to steps that held back a change. A read changes nothing, so its test
  // output looks like a real one.
  EXPECT_FALSE(tested.contains("dryRun"));
}

TEST_F(FileSteps, ReadsTheIncomingFileWithoutAPath) {
  write(home / "in.txt", "hello");
  Json watcher_item = saved_file_output(home / "in.txt", 5, "new", kNow);
  // No path, a blank one and one that isn't text all count as not set, and the step falls back to
  // the path in its input.
  for (Json settings : {Json::object(), Json{{"path", "   "}}, Json{{"path", 42}}}) {
    Json out = output(read(settings, watcher_item));
    EXPECT_EQ(out["text"], "hello") << settings;
    // The incoming item said "new". The step describes the file afresh instead of passing the
    // watcher's item on.
    EXPECT_EQ(out["change"], "read");
  }
  const std::string none =
      "There's no file to read. Set a path, or connect this after a Folder watcher.";
  EXPECT_EQ(error(read(Json::object(), Json{{"name", "x"}})).message, none);
  EXPECT_EQ(error(read(Json::object(), nullptr)).message, none);
  // A field the input doesn't have fills in as empty text, so this path ends up blank and is
  // treated like no path at all.
  EXPECT_EQ(error(read(Json{{"path", "{{missing}}"}}, Json::object())).message, none);
}

TEST_F(FileSteps, ReadSizeLimit) {
  // 262144 is 256 * 1024, the largest size still read; one byte more is refused. The message gives
  // 256 KB for both the file and the limit, because 262145 bytes is still 256 in whole kilobytes.
  write(home / "exact.txt", std::string(262144, 'a'));
  write(home / "over.txt", std::string(262145, 'a'));
  Json out = output(read(Json{{"path", (home / "exact.txt").string()}}));
  EXPECT_EQ(out["size"], 262144);
  EXPECT_EQ(out["chars"], 262144);
  StepError over = error(read(Json{{"path", (home / "over.txt").string()}}));
  EXPECT_EQ(over.message,
            (home / "over.txt").string() + " is 256 KB; Talvick reads text files up to 256 KB.");
  EXPECT_FALSE(over.retryable);
}

TEST_F(FileSteps, ReadRefusals) {
  // The length of 6 is needed because the text holds zero bytes: built from the literal alone, the
  // string would end after "h". The first byte, 0xFF, already rules out UTF-8.
  write(home / "utf16.txt", std::string("\xFF\xFE"
                                        "h\0i\0",
                                        6));
  fs::create_directories(home / "folder");
  fs::create_directories(home / ".ssh");
  write(home / ".ssh" / "id_ed25519", "secret");
  fs::create_symlink(home / ".ssh", home / "keys");
  // A link in an ordinary folder that leads to a kernel file. It has to be refused by its target,
  // with the link's own path in the message.
  fs::create_symlink("/proc/self/environ", home / "env-link");
  env.set("APPDATA", (home / "appdata").string());
  fs::create_directories(home / "appdata" / "app.talvick");
  write(home / "appdata" / "app.talvick" / "settings.json", "{}");
  fs::create_symlink(home / "appdata" / "app.talvick", home / "data-link");

  const auto path = [&](const fs::path& p) { return p.string(); };
  struct Case {
    std::string path;
    std::string message;
  };
  // The system folders are matched after the path is resolved, so "/proc/../proc/self/status"
  // doesn't slip by. The relative "proc/self/status" is looked up below the working folder instead
  // and is expected to be missing there. For /dev/null the system-file answer comes before the one
  // for things that aren't regular files.
  const Case cases[] = {
      {path(home / "utf16.txt"),
       path(home / "utf16.txt") + " isn't a text file (or not UTF-8 text)."},
      {path(home / "missing.txt"), path(home / "missing.txt") + " isn't there."},
      {path(home / "folder"), path(home / "folder") + " isn't a file."},
      {"~/.ssh/id_ed25519", "Pipelines don't read or write in hidden folders (" +
                                path(home / ".ssh" / "id_ed25519") + ")."},
      {path(home / "keys" / "id_ed25519"), "Pipelines don't read or write in hidden folders (" +
                                               path(home / "keys" / "id_ed25519") + ")."},
      {path(home / "data-link" / "settings.json"),
       "Pipelines don't read or write Talvick's own data."},
      {"/proc/self/status", "Pipelines don't read system files (/proc/self/status)."},
      {"/sys/kernel/hostname", "Pipelines don't read system files (/sys/kernel/hostname)."},
      {"/dev/null", "Pipelines don't read system files (/dev/null)."},
      {path(home / "env-link"),
       "Pipelines don't read system files (" + path(home / "env-link") + ")."},
      {"proc/self/status", "proc/self/status isn't there."},  // relative: not the kernel's
      {"/proc/../proc/self/status",
       "Pipelines don't read system files (/proc/../proc/self/status)."},
  };
  for (const auto& c : cases) {
    StepError e = error(read(Json{{"path", c.path}}));
    EXPECT_EQ(e.message, c.message) << c.path;
    EXPECT_FALSE(e.retryable) << c.path;
  }
}

// A NUL character would end the path where the system reads it: the checks would have looked at
// one path and the step opened another. Every file step refuses such a path.
TEST_F(FileSteps, PathsHoldingNulAreRefused) {
  fs::create_directories(home / "docs");
  write(home / "docs" / "ok.txt", "ok");
  const std::string nul(kNulInPath);
  // The explicit lengths carry the zero character and what follows it: 13 + 1 + 2 = 16 here and 6
  // + 1 + 2 = 9 for the folder. Without them each string would stop at the zero and be an ordinary
  // path.
  const std::string with_nul("~/docs/ok.txt\0.x", 16);
  const std::string folder_nul("~/docs\0/x", 9);
  EXPECT_EQ(error(read(Json{{"path", with_nul}})).message, nul);
  EXPECT_EQ(error(read(Json::object(), Json{{"path", (home / "docs" / "ok.txt").string() +
                                                         std::string("\0.x", 3)}}))
                .message,
            nul);
  EXPECT_EQ(error(write_text_file_run(context(), Json{{"folder", folder_nul}, {"name", "n.txt"}},
                                      Json::object()))
                .message,
            nul);
  const std::string source = (home / "docs" / "ok.txt").string();
  // The two move checks cover both sides: first the source from the input holds the character,
  // then the target folder does while the source is fine.
  EXPECT_EQ(error(move(Json::object(), Json{{"path", source + std::string("\0.x", 3)}})).message,
            nul);
  EXPECT_EQ(error(move(Json{{"folder", folder_nul}}, Json{{"path", source}})).message, nul);
  EXPECT_EQ(contents(home / "docs" / "ok.txt"), "ok");
  // If the zero character were merely dropped, the folder would read "~/docs/x" and be created.
  // Its absence shows that the step stopped before touching the disk.
  EXPECT_FALSE(fs::exists(home / "docs" / "x"));
}

// A hard link in the home folder to one of the program's own files is that file: the guard
// compares what was opened with the program's files, not only the path that led to it.
TEST_F(FileSteps, HardLinksToTheProgramsFilesAreRefused) {
  const fs::path data = home / ".local" / "share" / "app.talvick";
  // One of the two files lies directly in the data folder and the other in a subfolder, so the
  // comparison has to look below the top level.
  fs::create_directories(data / "run");
  write(data / "background.json", "{\"dontOpenAtLogin\":false}");
  write(data / "run" / "app.pipe", "token");
  fs::create_hard_link(data / "background.json", home / "notes.txt");
  fs::create_hard_link(data / "run" / "app.pipe", home / "token.txt");
  // A file with a second link of its own stays readable.
  write(home / "plain.txt", "plain");
  // This pair shows that a link count above one is no reason to refuse by itself. What matters is
  // which file the other name belongs to.
  fs::create_hard_link(home / "plain.txt", home / "plain-again.txt");

  const std::string own = "Pipelines don't read or write Talvick's own data.";
  EXPECT_EQ(error(read(Json{{"path", "~/notes.txt"}})).message, own);
  EXPECT_EQ(error(read(Json{{"path", "~/token.txt"}})).message, own);
  EXPECT_EQ(output(read(Json{{"path", "~/plain-again.txt"}}))["text"], "plain");
  EXPECT_EQ(error(move(Json{{"folder", "~/moved"}}, Json{{"path", (home / "notes.txt").string()}}))
                .message,
            own);
  EXPECT_TRUE(fs::exists(home / "notes.txt"));
  // Move creates missing folders unless told otherwise, so the absent folder shows that the guard
  // refused before any folder was made.
  EXPECT_FALSE(fs::exists(home / "moved"));
}

// A hard link outside the hidden folders to a file inside one is that file: reading or moving it
// through the link is refused as the file itself would be, while a symbolic link was refused all
// along by its resolved path.
TEST_F(FileSteps, HardLinksIntoHiddenFoldersAreRefused) {
  fs::create_directories(home / ".ssh");
  // The token lies two folders below a hidden one and .netrc is a hidden file directly in the home
  // folder. A search of only the top of each hidden folder, or of hidden folders alone, would miss
  // one of them.
  fs::create_directories(home / ".config" / "deep" / "er");
  fs::create_directories(home / "Documents");
  write(home / ".ssh" / "id_rsa", "PRIVATE KEY");
  write(home / ".config" / "deep" / "er" / "token", "TOKEN");
  write(home / ".netrc", "machine x password y");
  fs::create_hard_link(home / ".ssh" / "id_rsa", home / "Documents" / "key.txt");
  fs::create_hard_link(home / ".config" / "deep" / "er" / "token", home / "token.txt");
  fs::create_hard_link(home / ".netrc", home / "netrc.txt");
  fs::create_symlink(home / ".ssh" / "id_rsa", home / "Documents" / "key-link.txt");

  const std::string hidden = "Pipelines don't read or write in hidden folders (";
  struct Case {
    const char* path;
    std::string refusal;
  };
  const Case cases[] = {
      {"~/Documents/key.txt", hidden + (home / "Documents" / "key.txt").string() + ")."},
      {"~/token.txt", hidden + (home / "token.txt").string() + ")."},
      {"~/netrc.txt", hidden + (home / "netrc.txt").string() + ")."},
      {"~/Documents/key-link.txt", hidden + (home / "Documents" / "key-link.txt").string() + ")."},
  };
  for (const auto& c : cases) EXPECT_EQ(error(read(Json{{"path", c.path}})).message, c.refusal) << c.path;

  EXPECT_EQ(error(move(Json{{"folder", "~/moved"}},
                       Json{{"path", (home / "Documents" / "key.txt").string()}}))
                .message,
            hidden + (home / "Documents" / "key.txt").string() + ").");
  // A refused move must leave the link where it was and must not have made the target folder on
  // the way.
  EXPECT_TRUE(fs::exists(home / "Documents" / "key.txt"));
  EXPECT_FALSE(fs::exists(home / "moved"));

  // Two names outside the hidden folders are still an ordinary file.
  write(home / "Documents" / "plain.txt", "plain");
  fs::create_hard_link(home / "Documents" / "plain.txt", home / "plain-again.txt");
  EXPECT_EQ(output(read(Json{{"path", "~/plain-again.txt"}}))["text"], "plain");
}

TEST_F(FileSteps, ReadFailureIsRetryable) {
  write(home / "locked.txt", "x");
  fs::permissions(home / "locked.txt", fs::perms::none);
  const Json settings{{"path", (home / "locked.txt").string()}};
  // Returns a plain yes or no instead of using test macros, because it also runs in a forked
  // child, whose recorded test failures would never reach the parent. The child passes the answer
  // on as its exit code.
  auto expected = [](const StepOutcome& outcome) {
    const auto* f = std::get_if<StepFailed>(&outcome);
    return f && f->error.message == "Couldn't read the file: Permission denied" &&
           f->error.retryable;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(expected(read(settings)));
    return;
  }
  // Root reads whatever the permissions say: the read runs in a child as the user nobody.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The other user needs the right to pass through both root_ and home. Without it the child would
  // be stopped on the way and not by the permissions of locked.txt, which is the failure under
  // test.
  fs::permissions(home, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, since a process that has given up root may no longer change it.
    // Exit code 3 tells a failed switch from a wrong outcome, which is 1. _exit leaves without
    // running exit handlers or flushing output buffers copied from the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(expected(read(settings)) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------------------------
// Write text file

TEST_F(FileSteps, WriteNames) {
  // The cases share one folder, so the expected names must all differ: a repeated one would come
  // back numbered. "Report.2024 final" has no extension by has_extension and gains ".txt", while
  // "Meeting 12.30" counts "30" as one and is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"Report", "Report.txt"},
      {"Report.md", "Report.md"},
      {"Report.2024 final", "Report.2024 final.txt"},
      {"Meeting 12.30", "Meeting 12.30"},
      {"", "Note from Talvick.txt"},
      {"  {{title}}  ", "Weekly.txt"},
  };
  for (auto [name, expected] : cases) {
    Json settings{{"folder", "~/Notes"}, {"name", name}, {"text", "x"}};
    auto outcome = write_text_file_run(context(), settings, Json{{"title", "Weekly"}});
    Json out = output(outcome);
    EXPECT_EQ(out["name"], expected) << name;
    EXPECT_EQ(contents(home / "Notes" / expected), "x") << name;
  }
  // The messages show that ".txt" is added before the name is checked: ".hidden" has no extension
  // and is reported as ".hidden.txt". A backslash is refused like a slash, although it is an
  // ordinary character in names on this system.
  const std::pair<const char*, const char*> refused[] = {
      {".hidden", "“.hidden.txt” can't be a file name (no slashes, not starting with a dot)."},
      {"a/b", "“a/b.txt” can't be a file name (no slashes, not starting with a dot)."},
      {"a\\b.md", "“a\\b.md” can't be a file name (no slashes, not starting with a dot)."},
  };
  for (auto [name, message] : refused) {
    EXPECT_EQ(error(write_step(Json{{"folder", "~/Notes"}, {"name", name}, {"text", "x"}})).message,
              message);
  }
  StepError nul = error(
      write_step(Json{{"folder", "~/Notes"}, {"name", std::string("a\0b.txt", 7)}, {"text", "x"}}));
  // Only the end of the message is compared, which leaves open how the zero character appears in
  // the quoted name.
  EXPECT_TRUE(nul.message.ends_with("can't be a file name (no slashes, not starting with a dot)."));
}

TEST_F(FileSteps, WriteNeverReplacesAndRemembersTheFile) {
  // 8 + 2 + 8 = 18 bytes, the size expected below. The Windows line end must reach the file as two
  // characters.
  Json settings{{"folder", "~/Notes"}, {"name", "Report"}, {"text", "line one\r\nline two"}};
  Json first = output(write_step(settings));
  Json second = output(write_step(settings));
  const fs::path one = home / "Notes" / "Report.txt", two = home / "Notes" / "Report 2.txt";
  EXPECT_EQ(first, (Json{{"path", one.string()},
                         {"name", "Report.txt"},
                         {"stem", "Report"},
                         {"ext", "txt"},
                         {"folder", (home / "Notes").string()},
                         {"size", 18},
                         {"change", "written"},
                         {"detectedAt", kNow},
                         {"chars", 18}}));
  EXPECT_EQ(second["path"], two.string());
  EXPECT_EQ(contents(one), "line one\r\nline two");
  EXPECT_EQ(contents(two), "line one\r\nline two");

  // The undo record of the second write (same run and step) replaced the first.
  auto held = host.step_writes.for_run("run-1");
  // Two files were written but one record is left, because records are kept per run and step. It
  // describes "Report 2.txt", the later write.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].step_id, "node-1");
  struct stat st {};
  ASSERT_EQ(::stat(two.c_str(), &st), 0);
  // The time in the record is the file's own modified time from the disk, so it is read back with
  // stat here; the fixed kNow plays no part in it.
  EXPECT_EQ(std::get<engine::FileWrite>(held[0].undo),
            (engine::FileWrite{core::file_modified_ms(st), 18, two.string()}));

  // A name held by a link to nowhere is passed over too.
  fs::create_symlink(home / "nowhere", home / "Notes" / "Link.txt");
  EXPECT_EQ(output(write_step(Json{{"folder", "~/Notes"}, {"name", "Link"}, {"text", ""}}))["name"],
            "Link 2.txt");
  EXPECT_EQ(contents(home / "Notes" / "Link 2.txt"), "");
  // Opening the link's name for writing would have created the file it points to. The link is
  // still a link, and the text went to "Link 2.txt".
  EXPECT_TRUE(fs::is_symlink(home / "Notes" / "Link.txt"));
}

TEST_F(FileSteps, WriteTextLength) {
  std::string million;
  // Each "é" is one character and two bytes. The limit counts characters, so a million of them
  // pass at 2,000,000 bytes, while a single extra "x" is refused.
  for (int i = 0; i < 1'000'000; ++i) million += "\u00e9";
  Json out = output(write_step(Json{{"folder", "~/Notes"}, {"name", "Long"}, {"text", million}}));
  EXPECT_EQ(out["chars"], 1'000'000);
  EXPECT_EQ(out["size"], 2'000'000);
  EXPECT_EQ(fs::file_size(home / "Notes" / "Long.txt"), 2'000'000u);
  StepError e =
      error(write_step(Json{{"folder", "~/Notes"}, {"name", "Longer"}, {"text", million + "x"}}));
  EXPECT_EQ(e.message, "That text is too long to write (over a million characters).");
  EXPECT_FALSE(fs::exists(home / "Notes" / "Longer.txt"));
  // The text setting is filled from the input, untrimmed.
  Json filled =
      output(write_step(Json{{"folder", "~/Notes"}, {"name", "In"}, {"text", " {{text}} "}}));
  EXPECT_EQ(contents(home / "Notes" / "In.txt"), " from the input ");
  // 14 characters from the input plus the space on each side. Folder and name are trimmed, but the
  // text is written with its spaces.
  EXPECT_EQ(filled["chars"], 16);
}

TEST_F(FileSteps, WriteFolders) {
  EXPECT_EQ(error(write_step(Json{{"folder", "  "}, {"text", "x"}})).message,
            "Choose a folder to write into.");
  EXPECT_EQ(error(write_step(Json{{"folder", 7}, {"text", "x"}})).message,
            "Choose a folder to write into.");
  // Write has no source file whose folder could stand in as a base, so a relative folder is
  // refused here. Move accepts one and takes it from the source's folder, as MoveIntoFolders
  // shows.
  EXPECT_EQ(error(write_step(Json{{"folder", "Notes"}, {"text", "x"}})).message,
            "“Notes” isn't a full folder path (start it with ~/ or /).");
  EXPECT_EQ(error(write_step(Json{{"folder", "~/.config/autostart"}, {"text", "x"}})).message,
            "Pipelines don't read or write in hidden folders (" +
                (home / ".config" / "autostart").string() + ").");
  fs::create_directories(home / ".hidden");
  fs::create_symlink(home / ".hidden", home / "visible");
  EXPECT_EQ(
      error(write_step(Json{{"folder", "~/visible"}, {"text", "x"}})).message,
      "Pipelines don't read or write in hidden folders (" + (home / "visible").string() + ").");
  // The folder existed and could have been written to, so its being empty shows that the guard ran
  // before the file was created.
  EXPECT_TRUE(fs::is_empty(home / ".hidden"));

  StepError missing =
      error(write_step(Json{{"folder", "~/Gone"}, {"text", "x"}, {"createFolder", false}}));
  EXPECT_EQ(missing.message, (home / "Gone").string() + " doesn't exist.");
  // A missing folder that may not be created is a matter of settings, so it isn't retried. A
  // failed attempt to create one, as with "~/plain.txt/sub" below, carries the system's error and
  // is.
  EXPECT_FALSE(missing.retryable);
  EXPECT_FALSE(fs::exists(home / "Gone"));

  Json made = output(write_step(Json{{"folder", "~/New/Deeper"}, {"text", "x"}}));
  EXPECT_EQ(made["path"], (home / "New" / "Deeper" / "Note from Talvick.txt").string());
  EXPECT_EQ(contents(home / "New" / "Deeper" / "Note from Talvick.txt"), "x");

  write(home / "plain.txt", "");
  // plain.txt is a file, so no folder can be made below it and the system answers "Not a
  // directory".
  StepError blocked = error(write_step(Json{{"folder", "~/plain.txt/sub"}, {"text", "x"}}));
  EXPECT_EQ(blocked.message,
            "Couldn't create " + (home / "plain.txt" / "sub").string() + ": Not a directory");
  EXPECT_TRUE(blocked.retryable);
}

TEST_F(FileSteps, WriteInATestChangesNothing) {
  write(home / "Report.txt", "old");
  Json out = output(write_text_file_run(
      context(DryRun::Yes), Json{{"folder", home.string()}, {"name", "Report"}, {"text", "new"}},
      nullptr));
  // A dry run still works out the real result: Report.txt is taken, so the free-name look-up gives
  // "Report 2.txt", and size and chars come from the text. The dryRun mark is the one field a real
  // write wouldn't have.
  EXPECT_EQ(out, (Json{{"path", (home / "Report 2.txt").string()},
                       {"name", "Report 2.txt"},
                       {"stem", "Report 2"},
                       {"ext", "txt"},
                       {"folder", home.string()},
                       {"size", 3},
                       {"change", "written"},
                       {"detectedAt", kNow},
                       {"chars", 3},
                       {"dryRun", true}}));
  EXPECT_FALSE(fs::exists(home / "Report 2.txt"));
  Json in_new_folder = output(write_text_file_run(
      context(DryRun::Yes), Json{{"folder", "~/Later"}, {"text", "x"}}, nullptr));
  EXPECT_EQ(in_new_folder["dryRun"], true);
  EXPECT_FALSE(fs::exists(home / "Later"));
  // An undo record for a file that was never written would point at nothing, so a dry run must not
  // leave one.
  EXPECT_TRUE(host.step_writes.for_run("run-1").empty());
}

TEST_F(FileSteps, WriteFailureRemovesThePartAndIsRetryable) {
  // A file size limit makes the write stop part-way.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Passing the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with "File too large" and the step can report it.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process can raise the
  // soft one again without special rights.
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, including test output that goes to a file. Nothing but
  // the step runs under it, and the outcome is checked after the limit and the signal handler are
  // back.
  auto outcome =
      write_step(Json{{"folder", "~/Notes"}, {"name", "Big"}, {"text", std::string(100, 'x')}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  StepError e = error(outcome);
  EXPECT_EQ(e.message,
            "Couldn't write " + (home / "Notes" / "Big.txt").string() + ": File too large");
  EXPECT_TRUE(e.retryable);
  EXPECT_FALSE(fs::exists(home / "Notes" / "Big.txt"));
  // The record is made only for a write that succeeded; the part of a failed one has already been
  // removed.
  EXPECT_TRUE(host.step_writes.for_run("run-1").empty());
  // The retry writes the name it meant, not a numbered copy beside a part.
  auto retried =
      write_step(Json{{"folder", "~/Notes"}, {"name", "Big"}, {"text", std::string(100, 'x')}});
  EXPECT_EQ(fs::file_size(home / "Notes" / "Big.txt"), 100u);
  EXPECT_FALSE(fs::exists(home / "Notes" / "Big 2.txt"));
}

// ---------------------------------------------------------------------------------------------
// Move or rename file

TEST_F(FileSteps, MoveNames) {
  struct Case {
    const char* source;
    Json settings;
    const char* expected;
  };
  // A name without an extension takes the source's, in its original case: "PDF", not the
  // lowercased ext field. A trailing dot isn't doubled, and only the last extension carries over,
  // so archive.tar.gz becomes backup.gz. Prefix and suffix go round the stem; the spaces at the
  // outer ends disappear and those next to the stem stay. A name that is blank after filling keeps
  // the old one.
  const Case cases[] = {
      {"Report.PDF", Json{{"name", "Invoice"}}, "Invoice.PDF"},
      {"Report.PDF", Json{{"name", "Invoice."}}, "Invoice.PDF"},
      {"Report.PDF", Json{{"name", "Invoice.txt"}}, "Invoice.txt"},
      {"Report.PDF", Json{{"name", "Invoice"}, {"prefix", "2024-"}, {"suffix", " signed"}},
       "2024-Invoice signed.PDF"},
      {"Report.PDF", Json{{"prefix", "  2024- "}, {"suffix", " -old  "}}, "2024- Report -old.PDF"},
      {"Report.PDF", Json{{"name", "{{stem}} for {{who}}"}}, "Report for Zir.PDF"},
      {"Report.PDF", Json{{"name", "   "}}, "Report.PDF"},
      {"Report.PDF", Json{{"name", "{{nothing}}"}}, "Report.PDF"},
      {"notes", Json{{"suffix", "-old"}}, "notes-old"},
      {"notes", Json{{"name", "plans"}}, "plans"},
      {"archive.tar.gz", Json{{"name", "backup"}}, "backup.gz"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case has its own folder, because several expect the same name and a file left by an
    // earlier case would turn the next one into a numbered copy.
    const fs::path folder = home / ("case-" + std::to_string(i++));
    fs::create_directories(folder);
    write(folder / c.source, "content");
    Json settings = c.settings;
    // An empty folder setting means the source's own folder, which makes the move a rename.
    settings["folder"] = "";
    Json input = saved_file_output(folder / c.source, 7, "new", kNow);
    input["who"] = "Zir";
    Json out = output(move(settings, input));
    EXPECT_EQ(out["name"], c.expected) << c.source << " " << c.settings;
    EXPECT_EQ(out["from"], (folder / c.source).string());
    EXPECT_EQ(out["change"], "moved");
    EXPECT_EQ(out["size"], 7);
    EXPECT_EQ(contents(folder / c.expected), "content") << c.expected;
    // In the two cases with a blank name the file keeps its name, so source and target are the
    // same path and the file must still be there.
    if (std::string_view(c.source) != c.expected) {
      EXPECT_FALSE(fs::exists(folder / c.source)) << c.source;
    }
  }
}

TEST_F(FileSteps, MoveIntoFolders) {
  fs::create_directories(home / "Downloads");
  const fs::path source = home / "Downloads" / "report.pdf";
  const Json input{{"path", source.string()}, {"name", "report.pdf"}};

  write(source, "pdf");
  // "done" is relative and is taken from the source's folder, Downloads, not from the working
  // folder or home. It doesn't exist yet and is created.
  Json out = output(move(Json{{"folder", "done"}, {"ifExists", "keep_both"}}, input));
  EXPECT_EQ(out, (Json{{"path", (home / "Downloads" / "done" / "report.pdf").string()},
                       {"name", "report.pdf"},
                       {"stem", "report"},
                       {"ext", "pdf"},
                       {"folder", (home / "Downloads" / "done").string()},
                       {"size", 3},
                       {"change", "moved"},
                       {"detectedAt", kNow},
                       {"from", source.string()}}));
  EXPECT_EQ(contents(home / "Downloads" / "done" / "report.pdf"), "pdf");

  // The move before this took the file away, so it is written again.
  write(source, "pdf");
  out = output(move(Json{{"folder", "~/Documents/{{year}}"}},
                    Json{{"path", source.string()}, {"name", "report.pdf"}, {"year", "2026"}}));
  EXPECT_EQ(out["path"], (home / "Documents" / "2026" / "report.pdf").string());

  write(source, "pdf");
  StepError missing = error(move(Json{{"folder", "~/Archive"}, {"createFolder", false}}, input));
  EXPECT_EQ(missing.message, (home / "Archive").string() + " doesn't exist.");
  EXPECT_FALSE(missing.retryable);
  // The refused move must leave the source in place, and the last move below relies on that: it
  // doesn't write the file again.
  EXPECT_TRUE(fs::exists(source));

  // An absolute folder is taken as it is.
  out = output(move(Json{{"folder", (home / "Abs").string()}}, input));
  EXPECT_EQ(out["path"], (home / "Abs" / "report.pdf").string());
}

TEST_F(FileSteps, MoveWhenTheNameIsTaken) {
  fs::create_directories(home / "in");
  fs::create_directories(home / "out");
  const fs::path source = home / "in" / "Invoice.PDF";
  const Json input{{"path", source.string()}};
  write(source, "new");
  write(home / "out" / "Invoice.PDF", "old");

  // The name fills in as empty, so the file keeps "Invoice.PDF" and meets the one already in out.
  StepError e =
      error(move(Json{{"folder", "~/out"}, {"name", "{{nothing}}"}, {"ifExists", "fail"}}, input));
  EXPECT_EQ(e.message, (home / "out" / "Invoice.PDF").string() + " already exists.");
  EXPECT_FALSE(e.retryable);
  EXPECT_EQ(contents(source), "new");
  EXPECT_EQ(contents(home / "out" / "Invoice.PDF"), "old");

  // Any other value keeps both.
  for (Json choice : {Json("keep_both"), Json("FAIL"), Json(true), Json()}) {
    write(source, "new");
    Json settings{{"folder", "~/out"}, {"name", "Invoice"}};
    if (!choice.is_null()) settings["ifExists"] = choice;
    Json out = output(move(settings, input));
    // The first 8 characters are "Invoice" and a space, which shows that a number was added
    // without fixing which one. The four rounds give 2, 3, 4 and 5, checked after the loop.
    EXPECT_EQ(out["name"].get<std::string>().substr(0, 8), "Invoice ") << choice;
    EXPECT_EQ(contents(out["path"].get<std::string>()), "new");
    EXPECT_EQ(contents(home / "out" / "Invoice.PDF"), "old");
  }
  EXPECT_TRUE(fs::exists(home / "out" / "Invoice 2.PDF"));
  EXPECT_TRUE(fs::exists(home / "out" / "Invoice 5.PDF"));
}

TEST_F(FileSteps, MoveOntoItselfLeavesTheFile) {
  const fs::path source = home / "same.txt";
  write(source, "same");
  // An old modified time makes a hidden rewrite visible: a copy made without keeping the times
  // would show the present instead.
  const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  // The second folder is the same one spelled with "//./", so comparing the path texts wouldn't
  // do. Even with "fail" the step doesn't report a taken name, because the file in the way is the
  // source itself.
  for (Json settings : {Json{{"folder", ""}, {"name", "same.txt"}},
                        Json{{"folder", home.string() + "//./"}, {"ifExists", "fail"}}}) {
    Json out = output(move(settings, Json{{"path", source.string()}, {"name", "same.txt"}}));
    EXPECT_EQ(out["path"], source.string()) << settings;
    EXPECT_EQ(out["from"], source.string());
  }
  EXPECT_EQ(contents(source), "same");
  struct stat st {};
  ASSERT_EQ(::stat(source.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_FALSE(fs::exists(home / "same 2.txt"));
}

TEST_F(FileSteps, MoveRefusals) {
  fs::create_directories(home / "folder");
  write(home / "a.PDF", "a");
  const Json a{{"path", (home / "a.PDF").string()}, {"name", "a.PDF"}};
  const std::string none = "There's no file to move. Connect this after a Folder watcher.";
  EXPECT_EQ(error(move(Json::object(), Json::object())).message, none);
  EXPECT_EQ(error(move(Json::object(), Json{{"path", ""}})).message, none);
  EXPECT_EQ(error(move(Json::object(), Json{{"path", 3}})).message, none);
  EXPECT_EQ(error(move(Json::object(), "just text")).message, none);
  EXPECT_EQ(error(move(Json::object(), Json{{"path", (home / "gone.txt").string()}})).message,
            (home / "gone.txt").string() + " is no longer there.");
  // A folder gets the same answer as a missing file: the step moves regular files and gives
  // folders no message of their own.
  EXPECT_EQ(error(move(Json::object(), Json{{"path", (home / "folder").string()}})).message,
            (home / "folder").string() + " is no longer there.");
  EXPECT_EQ(error(move(Json{{"folder", ""}, {"name", "x/y"}}, a)).message,
            "“x/y.PDF” can't be a file name (no slashes).");
  EXPECT_EQ(error(move(Json{{"folder", ""}, {"name", "x\\y.txt"}}, a)).message,
            "“x\\y.txt” can't be a file name (no slashes).");
  // This file has no extension to pass on, so ".." and "." reach the name check exactly as typed.
  write(home / "notes", "n");
  EXPECT_EQ(
      error(move(Json{{"folder", ""}, {"name", ".."}}, Json{{"path", (home / "notes").string()}}))
          .message,
      "“..” can't be a file name (no slashes).");
  EXPECT_EQ(
      error(move(Json{{"folder", ""}, {"name", "."}}, Json{{"path", (home / "notes").string()}}))
          .message,
      "“.” can't be a file name (no slashes).");

  // Hidden folders and the program's data, on either side and through links.
  fs::create_directories(home / ".secret");
  write(home / ".secret" / "s.txt", "s");
  fs::create_symlink(home / ".secret", home / "looks-fine");
  const std::string hidden = "Pipelines don't read or write in hidden folders (";
  EXPECT_EQ(error(move(Json{{"folder", "~/Documents"}},
                       Json{{"path", (home / ".secret" / "s.txt").string()}}))
                .message,
            hidden + (home / ".secret" / "s.txt").string() + ").");
  EXPECT_EQ(error(move(Json{{"folder", "~/Documents"}},
                       Json{{"path", (home / "looks-fine" / "s.txt").string()}}))
                .message,
            hidden + (home / "looks-fine" / "s.txt").string() + ").");
  // Move checks the full target path, so the message ends in the file name. Write names only the
  // folder in the same situation.
  EXPECT_EQ(error(move(Json{{"folder", "~/.config/autostart"}}, a)).message,
            hidden + (home / ".config" / "autostart" / "a.PDF").string() + ").");
  EXPECT_EQ(error(move(Json{{"folder", "~/looks-fine"}}, a)).message,
            hidden + (home / "looks-fine" / "a.PDF").string() + ").");
  // A name can make the target hidden in an ordinary folder. The source's extension is added
  // first, which is why the message says ".bashrc.PDF".
  EXPECT_EQ(error(move(Json{{"folder", ""}, {"name", ".bashrc"}}, a)).message,
            hidden + (home / ".bashrc.PDF").string() + ").");
  // The path goes through .local, so the hidden-folder answer wins over the own-data one. The
  // appdata case below has no dotted part and gets the other answer.
  EXPECT_EQ(error(move(Json{{"folder", "~/.local/share/app.talvick"}}, a)).message,
            hidden + (home / ".local" / "share" / "app.talvick" / "a.PDF").string() + ").");
  env.set("APPDATA", (home / "appdata").string());
  EXPECT_EQ(error(move(Json{{"folder", "~/appdata/App.Talvick"}}, a)).message,
            "Pipelines don't read or write Talvick's own data.");
  EXPECT_EQ(contents(home / "a.PDF"), "a");
  EXPECT_EQ(contents(home / ".secret" / "s.txt"), "s");
  // The refused move had a folder to create, and the guard stopped it before that.
  EXPECT_FALSE(fs::exists(home / "appdata"));
}

TEST_F(FileSteps, MoveInATestChangesNothing) {
  write(home / "r.pdf", "r");
  write(home / "r2.pdf", "taken");
  // r2.pdf is taken in home but not in Later, which doesn't exist yet. The free name is looked up
  // in the target folder, so no number is added here, while the rename within home below gives "r2
  // 2.pdf".
  Json out = output(move(Json{{"folder", "~/Later"}, {"name", "r2"}},
                         Json{{"path", (home / "r.pdf").string()}}, DryRun::Yes));
  EXPECT_EQ(out["dryRun"], true);
  EXPECT_EQ(out["path"], (home / "Later" / "r2.pdf").string());
  EXPECT_FALSE(fs::exists(home / "Later"));
  out = output(move(Json{{"folder", ""}, {"name", "r2"}}, Json{{"path", (home / "r.pdf").string()}},
                    DryRun::Yes));
  EXPECT_EQ(out["path"], (home / "r2 2.pdf").string());
  EXPECT_EQ(out["from"], (home / "r.pdf").string());
  EXPECT_EQ(contents(home / "r.pdf"), "r");
  EXPECT_FALSE(fs::exists(home / "r2 2.pdf"));
  // The fail mode's check runs in a test too.
  EXPECT_EQ(error(move(Json{{"folder", ""}, {"name", "r2"}, {"ifExists", "fail"}},
                       Json{{"path", (home / "r.pdf").string()}}, DryRun::Yes))
                .message,
            (home / "r2.pdf").string() + " already exists.");
}

TEST_F(FileSteps, MoveOrCopyNeverReplaces) {
  // Starting at each way in turn tests the link and copy fallbacks on one file system, where the
  // plain rename would normally do the job.
  for (MoveWay way : {MoveWay::Rename, MoveWay::Link, MoveWay::Copy}) {
    const fs::path source = home / "source.txt", target = home / "target.txt";
    write(source, "source");
    write(target, "target");
    auto refused = move_or_copy(source, target, way);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, core::ErrorKind::AlreadyExists);
    EXPECT_EQ(refused.error().message, "File exists");
    EXPECT_EQ(contents(source), "source");
    EXPECT_EQ(contents(target), "target");

    fs::remove(target);
    // A rename or a hard link keeps the same file, so mode and times stay by themselves. The copy
    // creates a new one and has to set both, which is what these unusual values check.
    ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
    const struct timespec times[2] = {{1500000000, 0}, {1600000000, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    auto moved = move_or_copy(source, target, way);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(contents(target), "source");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permission bits to compare.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(core::file_modified_ms(st), 1600000000250u);
    fs::remove(target);
  }
  auto missing = move_or_copy(home / "nothing", home / "t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST_F(FileSteps, MoveAcrossFileSystems) {
  const fs::path shm = "/dev/shm";
  struct stat here {
  }, there{};
  // Two file systems are told apart by their device numbers. Where /dev/shm is missing or shares
  // the device with home, a move would be a plain rename and show nothing about copying, so the
  // test is skipped.
  if (::stat(shm.c_str(), &there) != 0 || ::stat(home.c_str(), &here) != 0 ||
      here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system (/dev/shm) beside the temporary folder";
  // This folder is outside root_, where TearDown doesn't reach, so the test removes it itself at
  // the end.
  const fs::path away = shm / ("talvick-files-" + core::random_hex(8));
  fs::create_directories(away);
  // Larger than the 262144 bytes the read step accepts: that limit doesn't apply to moving.
  write(away / "big.bin", std::string(300'000, 'z'));
  const struct timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (away / "big.bin").c_str(), times, 0), 0);
  write(home / "big.bin", "already here");

  Json out = output(move(Json{{"folder", "~"}}, Json{{"path", (away / "big.bin").string()}}));
  // The name was taken, so the free-name look-up and the copy to another file system have to work
  // together. The old modified time checked below shows that the copy kept it.
  EXPECT_EQ(out["path"], (home / "big 2.bin").string());
  EXPECT_EQ(out["size"], 300'000);
  EXPECT_EQ(contents(home / "big 2.bin"), std::string(300'000, 'z'));
  EXPECT_EQ(contents(home / "big.bin"), "already here");
  EXPECT_FALSE(fs::exists(away / "big.bin"));
  struct stat st {};
  ASSERT_EQ(::stat((home / "big 2.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);

  // Across file systems a taken name is refused just the same.
  write(away / "x.txt", "x");
  // The copy has to create its target as a new file. Opening big.bin for writing in the ordinary
  // way would empty it before the clash was noticed.
  auto refused = move_or_copy(away / "x.txt", home / "big.bin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::AlreadyExists);
  EXPECT_EQ(contents(away / "x.txt"), "x");
  EXPECT_EQ(contents(home / "big.bin"), "already here");
  std::error_code ec;
  fs::remove_all(away, ec);
}

// ---------------------------------------------------------------------------------------------

TEST(FileStepsCatalog, RunFunctionsAttached) {
  auto types = local_catalog();
  for (const char* id : {"local.file.move", "local.file.read", "local.file.write"}) {
    auto it =
        std::find_if(types.begin(), types.end(), [&](const auto& t) { return t.type_id == id; });
    // An assertion and not an expectation, since the lines below read through the iterator and
    // must not run when the type wasn't found.
    ASSERT_NE(it, types.end()) << id;
    EXPECT_TRUE(it->run_fn) << id;
    EXPECT_FALSE(it->check_fn) << id;
    EXPECT_FALSE(it->sample_fn) << id;
    EXPECT_FALSE(it->transform_fn) << id;
  }
  // A list with none of the three ids. Attaching must leave its entry without a run function and
  // must not fail because the file steps are absent.
  std::vector<registry::NodeType> others{
      registry::new_node_type("local.clipboard.set", "Set clipboard", registry::NodeKind::Action)};
  attach_file_steps(others);
  EXPECT_FALSE(others[0].run_fn);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::local
