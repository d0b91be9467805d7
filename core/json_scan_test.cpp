#include "core/json_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/json_bytes.h"
#include "tests/support/json_scan_check.h"

namespace talvick::core {
namespace {

std::string nested(std::size_t levels, bool objects) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
  text += "1";
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return text;
}

// Each text through the scanner at the callers' two limits: the same verdict as the reader, and
// the noted names, texts, integers and plain strings rebuild the reader's tree.
TEST(JsonScan, ReadsAsTheStrictReader) {
  const std::vector<std::string> cases = {
      // Shapes.
      "{}", "[]", " { } ", "\t[\r\n]\n", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", R"([1,[2,[3,{}]],""])",
      "{,}", "[,]", R"({"a":1,})", "[1,]", R"({"a" 1})", R"({"a":1 "b":2})", "[1 2]", R"({a:1})", R"({"a"})",
      R"({"a":})", "[", "{", "]", "}", R"({"a":[})", R"([{]])", "", " ", "{} {}", "[] x", "{}}", "[]]",
      "nul", "tru", "fals", "nulll", "true1", "null", "true", "false", "NaN", "Infinity", "'a'", "\x01",
      // The later of two members with one name is the one read.
      R"({"a":1,"a":2})", R"({"a":{"x":1},"b":0,"a":[2]})", R"({"\u0061":1,"a":2})",
      // Numbers of every kind.
      "0", "-0", "1", "-1", "0.5", "-0.0", "1e5", "1E+5", "1e-5", "2.5E-3", "01", "-01", "00", "1.", ".5", "-",
      "+1", "1.5.3", "1e", "1e+", "1e5e5", "--1", "0x10", "1_000", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
      "999999999999999999", "1000000000000000000", "-999999999999999999", "123456789012345678901234567890",
      std::string(400, '9'), "1e400", "-1e400", "1e-400", "0e99999999999", "1e99999999999", "1e-99999999999",
      "[1,-2,3.5,-4e2,0]", R"({"n":-0,"m":1e0})",
      // Strings, escapes and UTF-8.
      R"("")", R"("abc")", R"("\"\\\/\b\f\n\r\t")", R"("\u0041\u00e9\u20ac")", R"("\ud83d\ude00")", R"("\x")",
      R"("\u12")", R"("\u12g4")", R"("\udc00")", R"("\ud800")", R"("\ud800x")", R"("\ud800\u0041")",
      R"("\ud800\udbff")", R"("\u0000")", "\"a\tb\"", "\"a\nb\"", "\"\x1f\"", "\"\x7f\"", "\"caf\xc3\xa9\"",
      "\"\xe2\x98\x85\"", "\"\xf0\x9f\x98\x80\"", "\"\xff\"", "\"\xc3\"", "\"\xc3\x28\"", "\"\xed\xa0\x80\"",
      "\"\xc0\xaf\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x98\"", "\"\xc3\\u00a9\"", "\"abc", R"("abc\")",
      R"({"\u006e\u0061me":"x"})", "{\"\xc3\":1}", "{\"caf\xc3\xa9\":\"\xc3\xa9\"}", R"({"a\"b":1})",
      R"({"a\q":1})",
      // Strings closing about where one sixteen-byte look ends, with and without a byte to look
      // at before the quote.
      R"({"abcdefghijklmn":1})", R"({"abcdefghijklmno":1})", R"({"abcdefghijklmnop":1})",
      R"({"abcdefghijklmnopq":1})", R"(["abcdefghijklmno"])", R"("abcdefghijklmnop")", R"("abcdefghijklmno")",
      R"({"abc\"defghijk":1})", R"({"abcdefghijklm\n":1})", "{\"abcdefg\xc3\xa9hij\":1}",
      "{\"abcdefg\xc3hijk\":1}", "{\"abcdefg\x01hijk\":1}", R"({"abcdefghijklmnop)",
      // Depth, at both limits.
      nested(63, false), nested(64, false), nested(127, false), nested(128, false), nested(63, true),
      nested(64, true), nested(127, true), nested(128, true), std::string(200, '[') + std::string(200, ']'),
  };
  for (std::size_t depth : {std::size_t{128}, std::size_t{64}})
    for (const std::string& text : cases)
      EXPECT_EQ(test::json_scan_difference(text, depth), std::nullopt) << text << " at depth " << depth;
}

// Every cut of a sample, from either end: each part is refused, or read as the reader reads it.
TEST(JsonScan, EveryCutOfASample) {
  const std::string sample =
      R"( {"op":0,"s":12,"t":"MESSAGE_CREATE","d":{"id":"1300000000000000000","n":-42,"x":1.5e-3,)"
      R"("e":"\u00e9\ud83d\ude00\n","u":"caf)"
      "\xc3\xa9\xe2\x98\x85"
      R"(","a":[true,false,null,[],{}],"big":18446744073709551616,"\u006f":{"k":[0,-0]}},"op":1} )";
  ASSERT_EQ(test::json_scan_difference(sample), std::nullopt);
  for (std::size_t k = 0; k < sample.size(); ++k) {
    EXPECT_EQ(test::json_scan_difference(sample.substr(0, k)), std::nullopt) << "the first " << k << " bytes";
    EXPECT_EQ(test::json_scan_difference(sample.substr(k)), std::nullopt) << "from byte " << k;
  }
}

// What callers take from a member: the view of a plain string, the integer of a number, and the
// text of a value from where it begins to where the scanner stands after it.
TEST(JsonScan, NotesOfOneMember) {
  const std::string text = R"({"t" : "MESSAGE_CREATE", "s":-7, "big":9223372036854775808, "d" : {"a":[1]} , "e":"\n"})";
  std::optional<std::string_view> t, e;
  std::optional<std::int64_t> s, big = 1;
  std::string_view d;
  JsonScanner scan(text, 64);
  ASSERT_TRUE(scan.document([&] {
    return scan.object([&](std::string_view name) {
      const std::size_t begin = scan.pos();
      if (name == "t") return scan.string(&t);
      if (name == "e") return scan.string(&e);
      if (name == "s") return scan.number(&s);
      if (name == "big") return scan.number(&big);
      const bool passed = scan.skip();
      if (name == "d") d = scan.since(begin);
      return passed;
    });
  }));
  EXPECT_EQ(t, std::optional<std::string_view>("MESSAGE_CREATE"));
  EXPECT_EQ(e, std::nullopt);  // escaped: the caller decodes it
  EXPECT_EQ(s, -7);
  EXPECT_EQ(big, std::nullopt);  // past 64 signed bits
  EXPECT_EQ(d, R"({"a":[1]})");
}

// Both readers pass a string's plain bytes in runs: wherever the first quote, backslash, control
// character or byte past ASCII stands (or none), the run stops where eight bytes at a time stop.
TEST(JsonBytes, PlainRunsStopWhereWordsOfEightDo) {
  const auto by_words = [](std::string_view text, std::size_t pos) {
    while (text.size() - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      if (const std::uint64_t special = json_bytes::special_bytes8(word); special != 0)
        return pos + json_bytes::plain_bytes_before(special);
      pos += 8;
    }
    return pos;
  };
  const std::vector<char> specials = {'"', '\\', '\x00', '\x01', '\x1f', '\x80', '\xc3', '\xff'};
  const std::vector<char> plains = {'a', ' ', '~', '\x7f', '!', '#', '[', ']'};
  for (std::size_t size = 0; size <= 48; ++size)
    for (std::size_t start = 0; start <= std::min<std::size_t>(size, 3); ++start)
      for (std::size_t at = start; at <= size; ++at)  // `size`: no special byte
        for (char special : specials) {
          std::string text;
          for (std::size_t i = 0; i < size; ++i) text += plains[(i * 7 + size) % plains.size()];
          if (at < size) text[at] = special;
          const std::size_t got = json_bytes::pass_plain_words(text, start);
          EXPECT_EQ(got, by_words(text, start)) << size << " " << start << " " << at << " " << int(special);
          for (std::size_t i = start; i < got; ++i) ASSERT_NE(i, at);
          EXPECT_TRUE(got == at || (got <= at && size - got < 8)) << size << " " << start << " " << at;
        }
}

TEST(JsonBytes, QuickRunsEndOnlyAtAQuoteFirstWithinSixteen) {
  const auto by_bytes = [](std::string_view text, std::size_t pos) {
    if (text.size() - pos < 16) return json_bytes::kNoQuickRun;
    for (std::size_t i = 0; i < 16; ++i) {
      const auto c = static_cast<unsigned char>(text[pos + i]);
      if (c == '"') return i;
      if (c == '\\' || c < 0x20 || c >= 0x80) return json_bytes::kNoQuickRun;
    }
    return json_bytes::kNoQuickRun;
  };
  const std::vector<char> specials = {'"', '\\', '\x00', '\x1f', '\x80', '\xc3', '\xff'};
  for (std::size_t size = 0; size <= 40; ++size)
    for (std::size_t start = 0; start <= std::min<std::size_t>(size, 3); ++start)
      for (std::size_t at = start; at <= size; ++at)
        for (char special : specials)
          for (const bool quote_after : {false, true}) {
            std::string text(size, 'a');
            if (at < size) text[at] = special;
            // A quote after the first special byte must not count when that byte isn't one.
            if (quote_after && at + 1 < size) text[at + 1] = '"';
            EXPECT_EQ(json_bytes::plain_run_to_quote16(text, start), by_bytes(text, start))
                << size << " " << start << " " << at << " " << int(special) << " " << quote_after;
          }
}

}  // namespace
}  // namespace talvick::core
