/*
 * Exercises undo against a test host, a manual clock and real files on disk. Each test puts
 * records straight into a step-write memory, as a step would, then lists or undoes them and checks
 * the exact sentence. Time passes for the memory only when a test advances its clock, so expiry is
 * checked without waiting. The last test needs a Trash of its own and therefore runs its checks in
 * a separate home.
 */
#include "pipelines/service/undo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/random.h"
#include "core/time.h"
#include "platform/fake/trash_home.h"
#include "platform/trash.h"
#include "tests/support/temp_dir.h"

namespace talvick::pipelines::service {
namespace {

namespace fs = std::filesystem;
using engine::ClipboardWrite;
using engine::FileWrite;
using ::testing::ElementsAre;

// Joins suite and test name with a dot, as in "UndoStep.MovesAnUnchangedFileToTheTrashOnce", the
// form GoogleTest uses to pick out a single test.
std::string full_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// A file as the write-text-file step leaves it, and the record the step makes of it.
FileWrite write_file(const fs::path& path, const std::string& text) {
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before stat reads its size and time.
  std::ofstream(path, std::ios::binary) << text;
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Whole milliseconds, with the rest cut off: 5 s and 1,999,999 ns give 5001. This has to agree
  // with core::file_modified_ms, or undo_step would take an untouched file for a changed one.
  return FileWrite{static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000u,
                   static_cast<std::uint64_t>(st.st_size), path.string()};
}

std::string failure(const core::Result<std::string>& result) {
  // The streamed value is evaluated only when the expectation fails, which is when the result does
  // hold a value to read.
  EXPECT_FALSE(result) << *result;
  return result ? std::string() : result.error().message;
}

TEST(UndoStep, PutsTheEarlierClipboardTextBackWithinTwoMinutes) {
  struct Case {
    core::Millis after_ms;
    bool kept;
  };
  // The limit lies at 120,000 ms exactly: a record 119,999 ms old is still offered, one 120,000 ms
  // old is not.
  for (auto c : {Case{119'000, true}, Case{119'999, true}, Case{120'000, false},
                 Case{3'600'000, false}}) {
    core::ManualClock clock;
    engine::TestHost host(&clock);
    host.step_writes.remember("run", "copy", ClipboardWrite{"what was there before"});
    // Gives the clipboard a text different from the remembered one, so reading it afterwards shows
    // whether the undo wrote anything.
    host.other_program_copies("what the step put there");
    clock.advance(c.after_ms);
    if (c.kept) {
      EXPECT_THAT(undo_offers(host.step_writes, "run"),
                  ElementsAre(UndoOffer{"copy", "Put the previous clipboard back"}));
      auto undone = undo_step(host.step_writes, host, "run", "copy");
      ASSERT_TRUE(undone) << undone.error().message;
      EXPECT_EQ(*undone, "Put the previous clipboard text back.");
      EXPECT_EQ(*host.read_clipboard_text(), "what was there before");
      // Marked as the program's own, so the clipboard trigger leaves it alone.
      EXPECT_EQ(host.own_clipboard_sequence(), host.clipboard_sequence());
    } else {
      EXPECT_TRUE(undo_offers(host.step_writes, "run").empty()) << c.after_ms;
      EXPECT_EQ(failure(undo_step(host.step_writes, host, "run", "copy")),
                "Undo isn't available for this step any more.");
      EXPECT_EQ(*host.read_clipboard_text(), "what the step put there");
      // The expired record makes undo_step fail before it reaches the host, so no write is even
      // attempted.
      EXPECT_EQ(host.calls("write_clipboard_text_step"), 0);
    }
  }
}

TEST(UndoStep, OnlyTheLaterOfTwoClipboardChangesIsOffered) {
  core::ManualClock clock;
  engine::TestHost host(&clock);
  host.step_writes.remember("run", "copy1", ClipboardWrite{"first"});
  // This second clipboard record displaces the first, although the two come from different steps
  // of the run.
  host.step_writes.remember("run", "copy2", ClipboardWrite{"second"});
  EXPECT_THAT(undo_offers(host.step_writes, "run"),
              ElementsAre(UndoOffer{"copy2", "Put the previous clipboard back"}));
  EXPECT_EQ(failure(undo_step(host.step_writes, host, "run", "copy1")),
            "Undo isn't available for this step any more.");
  ASSERT_TRUE(undo_step(host.step_writes, host, "run", "copy2"));
  // A record holds the text from before its step, so undoing copy2 brings back "second".
  EXPECT_EQ(*host.read_clipboard_text(), "second");
}

TEST(UndoStep, ListsARunsStepsByNodeIdBytes) {
  core::ManualClock clock;
  engine::StepWriteMemory memory(clock);
  // Remembered out of order on purpose. By bytes "B" (0x42) comes before "a" (0x61), and "a"
  // before the longer "ab". The step of the other run must not show up.
  memory.remember("run", "b", FileWrite{1, 1, "/tmp/b"});
  memory.remember("run", "a", ClipboardWrite{"x"});
  memory.remember("run", "ab", FileWrite{1, 1, "/tmp/ab"});
  memory.remember("run", "B", FileWrite{1, 1, "/tmp/B"});
  memory.remember("other run", "0", FileWrite{1, 1, "/tmp/0"});
  auto offers = undo_offers(memory, "run");
  EXPECT_THAT(offers, ElementsAre(UndoOffer{"B", "Move the file to the Trash"},
                                  UndoOffer{"a", "Put the previous clipboard back"},
                                  UndoOffer{"ab", "Move the file to the Trash"},
                                  UndoOffer{"b", "Move the file to the Trash"}));
  EXPECT_EQ(undo_offers_json(offers).dump(),
            R"([{"label":"Move the file to the Trash","nodeId":"B"},)"
            R"({"label":"Put the previous clipboard back","nodeId":"a"},)"
            R"({"label":"Move the file to the Trash","nodeId":"ab"},)"
            R"({"label":"Move the file to the Trash","nodeId":"b"}])");
  EXPECT_TRUE(undo_offers(memory, "no such run").empty());
  EXPECT_EQ(undo_offers_json({}).dump(), "[]");
}

TEST(UndoStep, LeavesAFileAloneThatIsGoneOrChanged) {
  test::TempDir temp{"talvick-undo-"};
  core::ManualClock clock;
  engine::TestHost host(&clock);
  // The change made to the file is a plain function pointer, which works because the lambdas below
  // capture nothing.
  struct Case {
    const char* what;
    void (*after)(const fs::path&);
    const char* sentence;
  };
  const Case cases[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }, "The file isn't there any more."},
      {"longer", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "!"; },
       "The file changed after the pipeline wrote it, so Talvick leaves it alone."},
      {"same size, later time",
       [](const fs::path& p) {
         // "Hellp" is five bytes like "Hello", so the size still matches and only the time can
         // give the change away. Moving the time on by three seconds makes that difference
         // certain, however quickly the rewrite follows.
         std::ofstream(p, std::ios::binary) << "Hellp";
         fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(3));
       },
       "The file changed after the pipeline wrote it, so Talvick leaves it alone."},
      {"same content, earlier time",
       [](const fs::path& p) {
         // One millisecond is the smallest step the record can tell apart. An earlier time counts
         // as a change too, since the check is for equality and not for a newer file.
         fs::last_write_time(p, fs::last_write_time(p) - std::chrono::milliseconds(1));
       },
       "The file changed after the pipeline wrote it, so Talvick leaves it alone."},
  };
  for (const auto& c : cases) {
    fs::path file = temp.path() / (std::string(c.what) + ".txt");
    // The record is made while the file still says "Hello"; the case's change comes after it, as a
    // later edit would.
    host.step_writes.remember("run", c.what, write_file(file, "Hello"));
    c.after(file);
    EXPECT_EQ(failure(undo_step(host.step_writes, host, "run", c.what)), c.sentence) << c.what;
    // Tried once: the step is not offered again, and the file is where it was.
    EXPECT_EQ(failure(undo_step(host.step_writes, host, "run", c.what)),
              "Undo isn't available for this step any more.");
    EXPECT_EQ(fs::exists(file), std::string(c.what) != "deleted") << c.what;
  }
  EXPECT_TRUE(undo_offers(host.step_writes, "run").empty());
}

TEST(UndoStep, AFullMemoryDropsItsOldestStepFirst) {
  core::ManualClock clock;
  engine::TestHost host(&clock);
  // Ids run from s1000 to s1499, all of one length, so byte order is also the order of age. The
  // clock moves 1 ms after each, which leaves no two records equally old.
  for (int i = 0; i < 500; ++i) {
    host.step_writes.remember("run", "s" + std::to_string(1000 + i), FileWrite{1, 1, "/tmp/x"});
    clock.advance(1);
  }
  EXPECT_EQ(undo_offers(host.step_writes, "run").size(), 500u);
  // Record number 501 pushes out s1000, the oldest, and the count stays at 500.
  host.step_writes.remember("run", "s9999", FileWrite{1, 1, "/tmp/x"});
  auto offers = undo_offers(host.step_writes, "run");
  ASSERT_EQ(offers.size(), 500u);
  EXPECT_EQ(offers.front().node_id, "s1001");
  EXPECT_EQ(offers.back().node_id, "s9999");
  EXPECT_EQ(failure(undo_step(host.step_writes, host, "run", "s1000")),
            "Undo isn't available for this step any more.");
}

TEST(UndoStep, AClipboardThatRefusesGivesTheHostsSentence) {
  // The application's host without a clipboard refuses every write.
  engine::AppHost host(engine::AppHostParts{});
  core::ManualClock clock;
  engine::StepWriteMemory memory(clock);
  memory.remember("run", "copy", ClipboardWrite{"before"});
  // The host's sentence comes through unaltered. The second try finds no record, because a refused
  // write uses it up as well.
  EXPECT_EQ(failure(undo_step(memory, host, "run", "copy")), "The clipboard refused the text.");
  EXPECT_EQ(failure(undo_step(memory, host, "run", "copy")),
            "Undo isn't available for this step any more.");
}

// Runs in two roles. Without a Trash home it passes its own name and a temporary folder to
// run_in_trash_home and reports how that went; with one, it goes on to the real checks.
TEST(UndoStep, MovesAnUnchangedFileToTheTrashOnce) {
  auto home = platform::fake::trash_child_home();
  if (!home) {
    test::TempDir temp{"talvick-undo-"};
    auto ran = platform::fake::run_in_trash_home(full_test_name(), temp.path());
    ASSERT_TRUE(ran) << ran.error().message;
    return;
  }
  const fs::path trash = *home / "data" / "Trash";
  ASSERT_EQ(platform::home_trash(), trash);  // never the user's own Trash

  core::ManualClock clock;
  engine::TestHost host(&clock);
  fs::create_directories(*home / "notes");
  const fs::path note = *home / "notes" / "Note from Talvick.txt";
  host.step_writes.remember("run", "write", write_file(note, "Hello"));
  // One second short of a day (86,400,000 ms). Only the manual clock moves, so the file's time on
  // disk still equals the recorded one.
  clock.advance(86'399'000);  // a file can be taken back for a day
  auto undone = undo_step(host.step_writes, host, "run", "write");
  ASSERT_TRUE(undone) << undone.error().message;
  EXPECT_EQ(*undone, "Moved Note from Talvick.txt to the Trash.");
  EXPECT_FALSE(fs::exists(note));
  EXPECT_TRUE(fs::exists(trash / "files" / "Note from Talvick.txt"));
  EXPECT_EQ(failure(undo_step(host.step_writes, host, "run", "write")),
            "Undo isn't available for this step any more.");

  // A name that is not UTF-8 is shown with the broken byte replaced.
  const fs::path odd = *home / "notes" / "odd\xff.txt";
  host.step_writes.remember("run", "odd", write_file(odd, "x"));
  auto odd_undone = undo_step(host.step_writes, host, "run", "odd");
  ASSERT_TRUE(odd_undone) << odd_undone.error().message;
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_EQ(*odd_undone, "Moved odd\xEF\xBF\xBD.txt to the Trash.");

  // Where there is no Trash, the file stays.
  struct stat shm {}, own {};
  // Checked only where /dev/shm is on another device than the home; on the same one, the home's
  // Trash could take the file and no refusal would come.
  if (::stat("/dev/shm", &shm) == 0 && ::stat(home->c_str(), &own) == 0 &&
      shm.st_dev != own.st_dev) {
    // The directory is shared by the whole machine, so a random suffix keeps test runs from
    // meeting on one name.
    const fs::path there = fs::path("/dev/shm") / ("talvick-undo-" + core::random_hex(8));
    host.step_writes.remember("run", "shm", write_file(there, "x"));
    auto refused = undo_step(host.step_writes, host, "run", "shm");
    // Noted before the clean-up below removes the file. The expectations come last, so the file is
    // gone even when one of them fails.
    bool stayed = fs::exists(there);
    std::error_code ec;
    fs::remove(there, ec);
    EXPECT_EQ(failure(refused), "Couldn't move it to the Trash: this place has no Trash");
    EXPECT_TRUE(stayed);
  }
}

}  // namespace
}  // namespace talvick::pipelines::service
