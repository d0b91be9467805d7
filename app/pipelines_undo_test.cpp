/*
 * Exercises the commands that list and undo what a run's steps changed, through the
 * PipelinesCommands harness. No pipeline runs here: each test puts entries into step_writes by
 * hand, keyed by run id and node id, and then checks the command's answer and the clipboard or
 * file it leaves. An undo attempt uses its entry up, so the order of calls within a test matters.
 * The Trash test runs itself again in a home folder of its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/random.h"
#include "platform/fake/trash_home.h"
#include "platform/trash.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::test {
namespace {

namespace fs = std::filesystem;
using engine::ClipboardWrite;
using engine::FileWrite;
using core::Json;

Json step(const std::string& run, const std::string& node) {
  return Json{{"runId", run}, {"nodeId", node}};
}

// Writes the file and returns the record that a step's write would leave. The stream is a
// temporary that closes at the end of its statement, so stat sees the finished size and time.
FileWrite write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The time is kept in whole milliseconds, with the rest cut off: 12 s and 345,678,901 ns give
  // 12,345.
  return FileWrite{static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000u,
                   static_cast<std::uint64_t>(st.st_size), path.string()};
}

TEST(PipelinesUndo, ListsARunsUndoableStepsByNodeId) {
  PipelinesCommands c;
  auto& memory = *c.p().step_writes;
  // Remembered as b, a, ab but expected as a, ab, b, so the list must sort by node id. The entry
  // of run-2 shares the node id a and must not show up.
  memory.remember("run-1", "b", FileWrite{1, 1, "/tmp/b.txt"});
  memory.remember("run-1", "a", ClipboardWrite{"before"});
  memory.remember("run-1", "ab", FileWrite{1, 1, "/tmp/ab.txt"});
  memory.remember("run-2", "a", FileWrite{1, 1, "/tmp/other.txt"});
  const Json expected = Json::parse(R"([
    {"nodeId": "a", "label": "Put the previous clipboard back"},
    {"nodeId": "ab", "label": "Move the file to the Trash"},
    {"nodeId": "b", "label": "Move the file to the Trash"}])");
  // Both kinds of window may ask, and a run with no entries gives an empty array, not a refusal.
  for (auto window : {"main", "pipeline-1"}) {
    EXPECT_EQ(c.ok("pipelines_undo_list", Json{{"runId", "run-1"}}, window), expected) << window;
    EXPECT_EQ(c.ok("pipelines_undo_list", Json{{"runId", "run-3"}}, window), Json::array());
  }
}

TEST(PipelinesUndo, PutsTheClipboardBackOnce) {
  PipelinesCommands c;
  c.p().step_writes->remember("run-1", "copy", ClipboardWrite{"what was there before"});
  // Stands for the step's own write, so that the undo has something to replace.
  c.app().other_program_copies("what the step put there");
  EXPECT_EQ(c.ok("pipelines_undo", step("run-1", "copy")),
            Json("Put the previous clipboard text back."));
  EXPECT_EQ(c.app().clipboard_text(), "what was there before");
  // The first undo took the entry out, so the second is refused and the list is empty.
  EXPECT_EQ(c.refused("pipelines_undo", step("run-1", "copy")),
            "Undo isn't available for this step any more.");
  EXPECT_EQ(c.ok("pipelines_undo_list", Json{{"runId", "run-1"}}), Json::array());

  // Remembering the same run and node again makes the step undoable again.
  c.p().step_writes->remember("run-1", "copy", ClipboardWrite{"again"});
  EXPECT_EQ(c.ok("pipelines_undo", step("run-1", "copy"), "pipeline-1"),
            Json("Put the previous clipboard text back."));
  EXPECT_EQ(c.app().clipboard_text(), "again");
}

TEST(PipelinesUndo, LeavesAGoneOrChangedFileAlone) {
  PipelinesCommands c;
  const fs::path gone = c.dir() / "gone.txt";
  c.p().step_writes->remember("run-1", "gone", write_file(gone, "Hello"));
  fs::remove(gone);
  const fs::path edited = c.dir() / "edited.txt";
  c.p().step_writes->remember("run-1", "edited", write_file(edited, "Hello"));
  // Appending takes the file from 5 to 13 bytes, so it differs from the record by size even when
  // the modification time falls in the same millisecond.
  std::ofstream(edited, std::ios::app) << ", edited";

  EXPECT_EQ(c.refused("pipelines_undo", step("run-1", "gone")), "The file isn't there any more.");
  EXPECT_EQ(c.refused("pipelines_undo", step("run-1", "edited")),
            "The file changed after the pipeline wrote it, so Talvick leaves it alone.");
  EXPECT_TRUE(fs::exists(edited));
  // The refused attempt used the entry up as well: the step now gets the same answer as one that
  // was never remembered.
  EXPECT_EQ(c.refused("pipelines_undo", step("run-1", "edited")),
            "Undo isn't available for this step any more.");
  EXPECT_EQ(c.refused("pipelines_undo", step("run-1", "never")),
            "Undo isn't available for this step any more.");
}

TEST(PipelinesUndo, MovesTheWrittenFileToTheTrash) {
  auto home = platform::fake::trash_child_home();
  // Without a prepared home this is the outer run. It starts this same test by its full name
  // inside a temporary home and returns, so the code after this block runs only in the inner run.
  if (!home) {
    PipelinesCommands::Folder temp{fs::temp_directory_path() /
                                   ("talvick-undo-" + core::random_hex(8))};
    fs::create_directories(temp.path);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto ran = platform::fake::run_in_trash_home(
        std::string(info->test_suite_name()) + "." + info->name(), temp.path);
    ASSERT_TRUE(ran) << ran.error().message;
    return;
  }
  const fs::path trash = *home / "data" / "Trash";
  // An ASSERT leaves the test at once, so no file is moved when the folder is a different one.
  ASSERT_EQ(platform::home_trash(), trash);  // never the user's own Trash

  PipelinesCommands c;
  const fs::path note = c.dir() / "Note from Talvick.txt";
  c.p().step_writes->remember("run-1", "write", write_file(note, "Hello"));
  EXPECT_EQ(c.ok("pipelines_undo", step("run-1", "write")),
            Json("Moved Note from Talvick.txt to the Trash."));
  EXPECT_FALSE(fs::exists(note));
  EXPECT_TRUE(fs::exists(trash / "files" / "Note from Talvick.txt"));
  EXPECT_EQ(c.refused("pipelines_undo", step("run-1", "write")),
            "Undo isn't available for this step any more.");
}

}  // namespace
}  // namespace talvick::test
