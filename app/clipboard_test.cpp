/*
 * Checks the clipboard write at two levels: through the headless shell for the stored text and its
 * sequence numbers, and through the retry rule alone with scripted attempts. The pauses there are
 * recorded or skipped, so the retry cases take no real time.
 */
#include "app/clipboard.h"

#include <gtest/gtest.h>

#include <vector>

#include "shell/headless.h"

namespace talvick::app {
namespace {

using shell::headless::HeadlessApp;

TEST(Clipboard, WritesTextAndAnswersGrowingSequenceNumbers) {
  HeadlessApp app(shell::Builder{});
  auto first = write_clipboard_text(app, "");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(app.clipboard_text(), "");

  // Outside the basic plane: the text arrives unchanged.
  const std::string emoji = "pipelines \xF0\x9F\x9A\x80 done";
  auto second = write_clipboard_text(app, emoji);
  ASSERT_TRUE(second);
  EXPECT_EQ(app.clipboard_text(), emoji);
  EXPECT_GT(*second, *first);

  // A copy by another program moves the sequence number as well, so the next write lands at least
  // two above the previous one: after 5, it must be 7 or more.
  app.other_program_copies("theirs");
  auto third = write_clipboard_text(app, "ours");
  ASSERT_TRUE(third);
  EXPECT_GT(*third, *second + 1);
  EXPECT_EQ(app.clipboard_sequence(), *third);
}

TEST(Clipboard, RetriesABusyClipboardTenTimesThenSaysSo) {
  int attempts = 0;
  std::vector<std::chrono::milliseconds> pauses;
  auto r = write_clipboard_with_retries(
      [&]() -> core::Result<std::uint32_t> {
        ++attempts;
        return core::fail(core::ErrorKind::Busy, "held by another program");
      },
      [&](std::chrono::milliseconds d) { pauses.push_back(d); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The clipboard is busy.");
  EXPECT_EQ(attempts, 10);
  // Ten pauses, not nine: the loop pauses after the final failure as well.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(20)));
}

TEST(Clipboard, AClipboardFreedInTimeTakesTheText) {
  int attempts = 0;
  auto r = write_clipboard_with_retries(
      [&]() -> core::Result<std::uint32_t> {
        // Attempts 1 to 3 find the clipboard busy and the fourth succeeds, which must end the loop
        // at once.
        if (++attempts < 4) return core::fail(core::ErrorKind::Busy, "held");
        return 42u;
      },
      [](std::chrono::milliseconds) {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42u);
  EXPECT_EQ(attempts, 4);
}

TEST(Clipboard, AnyOtherFailureIsARefusal) {
  int attempts = 0;
  auto r = write_clipboard_with_retries(
      [&]() -> core::Result<std::uint32_t> {
        ++attempts;
        return core::fail(core::ErrorKind::Unavailable, "the window shell has ended");
      },
      [](std::chrono::milliseconds) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The clipboard refused the text.");
  // A failure that isn't Busy gets no second attempt, and the fixed refusal text replaces its own
  // message.
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace talvick::app
