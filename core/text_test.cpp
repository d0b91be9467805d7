/*
 * Pins the text and time helpers to exact results, chiefly at the edges where rounding, cutting or
 * validation changes the answer. The tests share no state.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include "core/time.h"

namespace talvick::core {
namespace {

TEST(DurationText, RoundsUpAndPicksUnits) {
  struct Case {
    std::uint64_t ms;
    const char* text;
  } cases[] = {
      {0, "0 s"},          {1, "1 s"},           {1000, "1 s"},          {1001, "2 s"},
      {59'000, "59 s"},    {59'001, "1 min"},    {60'000, "1 min"},      {125'000, "2 min 5 s"},
      {3'599'000, "59 min 59 s"}, {3'600'000, "1 h"}, {3'659'000, "1 h"}, {5'400'000, "1 h 30 min"},
      {90'000'000, "25 h"},
  };
  // Printing ms tells which row of the table failed.
  for (auto& c : cases) EXPECT_EQ(duration_text(c.ms), c.text) << c.ms;
}

TEST(Text, FirstLineOf200Characters) {
  // Blank lines are skipped, and the carriage return goes with the trimming.
  EXPECT_EQ(first_line_200("\n  \n  Bad gateway \r\nmore"), "Bad gateway");
  EXPECT_EQ(first_line_200(""), "");
  std::string long_line(150, 'a');
  for (int i = 0; i < 100; ++i) long_line += "é";
  auto cut = first_line_200(long_line);
  EXPECT_TRUE(is_valid_utf8(cut));
  // 150 one-byte letters leave room for 50 of the two-byte ones, so 200 characters take 250 bytes.
  EXPECT_EQ(cut.size(), 150u + 50u * 2u);
}

TEST(Text, CurlyQuotesAndUtf8) {
  EXPECT_EQ(curly_quoted("Inbox"), "\u201cInbox\u201d");
  EXPECT_TRUE(is_valid_utf8("h\u00e9llo"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
}

TEST(Time, Rfc3339WithMilliseconds) {
  EXPECT_EQ(rfc3339_ms(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(rfc3339_ms(1'714'555'800'123), "2024-05-01T09:30:00.123Z");
  EXPECT_EQ(parse_rfc3339("2024-05-01T09:30:00.123Z"), 1'714'555'800'123);
  // 11:30 at +02:00 is 09:30 UTC, and the fourth fractional digit is dropped, not rounded.
  EXPECT_EQ(parse_rfc3339("2024-05-01T11:30:00.1234+02:00"), 1'714'555'800'123);
  EXPECT_EQ(parse_rfc3339("2024-05-01T09:30:00Z"), 1'714'555'800'000);
  EXPECT_FALSE(parse_rfc3339("2024-05-01 junk"));
  EXPECT_FALSE(parse_rfc3339("2024-13-01T00:00:00Z"));
}

}  // namespace
}  // namespace talvick::core
