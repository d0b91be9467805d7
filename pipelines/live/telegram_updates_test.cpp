// The getUpdates answer scan against core's strict reader: for every answer of a table (and every
// cut of a real one) the scan refuses what the reader refuses, and the updates it yields (their
// ids, the offset after them, each update's record) are those the whole-answer tree gives.
#include "pipelines/live/telegram_updates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipelines/live/telegram_hub.h"
#include "tests/support/telegram_answer_check.h"

namespace talvick::pipelines::live {
namespace {

using core::Json;

// A nullopt means the scan and core's reader agreed on the text; otherwise the optional holds the
// difference, which gtest prints. EXPECT rather than ASSERT lets one failing text be reported
// while the loops go on to the next. The substr keeps long texts to 300 bytes in the log, and
// shorter ones pass whole.
void expect_same(std::string_view text) {
  EXPECT_EQ(test::telegram_answer_mismatch(text), std::nullopt) << text.substr(0, 300);
}

// The text around the brackets is three levels deep already: the top object, the "result" array
// and the update object. nested(124) therefore reaches 127 levels, nested(125) 128 and nested(126)
// 129, on both sides of the limit of 128 that the scanner is given.
std::string nested(int levels) {
  return R"({"ok":true,"result":[{"update_id":1,"message":)" + std::string(levels, '[') + std::string(levels, ']') +
         "}]}";
}

// Raw string literals keep the backslashes, so the escapes, a surrogate pair among them, reach the
// scan undecoded. The caption is in plain UTF-8 instead, which lets the cuts below fall inside a
// multi-byte character. The negative chat id and the exponent cover number forms beyond plain
// digits.
const char* const kMessage =
    R"({"ok":true,"result":[{"update_id":700000001,"message":{"message_id":1,"from":{"id":42,"is_bot":false,)"
    R"("first_name":"Ann","username":"ann"},"chat":{"id":42,"type":"private"},"date":1767000000,)"
    R"("text":"hello \"there\" \u00e9\ud83d\ude00 caf\u00c3 \/ \b\f\n\r\t"}},)"
    R"({"update_id":700000002,"channel_post":{"message_id":2,"chat":{"id":-1001,"type":"channel"},)"
    R"("date":1767000001,"caption":"Ünïcödé 🔔","location":{"latitude":52.52,"longitude":-13.4e0}}}]})";

// No row states its expected result: the strict reader decides it, so a new case needs only its
// text. Among the id rows, 9223372036854775807 is the largest signed 64-bit value and gets an id,
// while the number after it gets none. In the row where "update_id" is 4 and then the string "9",
// the later member clears the 4 and the element ends without an id.
TEST(TelegramUpdatesScan, AgreesWithTheStrictReaderOnATableOfAnswers) {
  const std::vector<std::string> answers = {
      kMessage,
      R"({"ok":true,"result":[]})",
      " \r\n\t{ \"ok\" : true , \"result\" : [ { \"update_id\" : 3 } ] } \n",
      // Which member is read: the later of two.
      R"({"ok":true,"result":[{"update_id":1}],"result":[{"update_id":2},{"update_id":3}]})",
      R"({"ok":true,"result":[{"update_id":1}],"result":{"update_id":2}})",
      R"({"ok":false,"ok":true,"result":[{"update_id":5}]})",
      R"({"ok":true,"ok":false,"description":"Conflict"})",
      R"({"ok":"false","result":[{"update_id":5}]})",
      R"({"result":[{"update_id":5}]})",
      R"({"ok":true,"result":[{"update_id":4,"update_id":9}]})",
      R"({"ok":true,"result":[{"update_id":4,"update_id":"9"}]})",
      R"({"ok":true,"result":[{"update\u005fid":6}]})",
      R"({"ok":true,"result":[{"message":{"update_id":7}}]})",
      // Ids of every number kind.
      R"({"ok":true,"result":[{"update_id":-5},{"update_id":0},{"update_id":-0},{"update_id":1.0},{"update_id":1e2}]})",
      R"({"ok":true,"result":[{"update_id":9223372036854775807},{"update_id":9223372036854775808}]})",
      R"({"ok":true,"result":[{"update_id":-9223372036854775808},{"update_id":-9223372036854775809}]})",
      R"({"ok":true,"result":[{"update_id":18446744073709551616},{"update_id":123456789012345678901234567890}]})",
      R"({"ok":true,"result":[{"update_id":1234567890123456789},{"update_id":-123456789012345678}]})",
      R"({"ok":true,"result":[{"update_id":"8"},{"update_id":null},{"update_id":true},{"update_id":[1]}]})",
      R"({"ok":true,"result":[1,"two",null,[{"update_id":3}],{"update_id":4}]})",
      R"([{"update_id":1}])",
      R"("text")",
      "7",
      // Refused by the reader, so by the scan.
      "",
      "   ",
      R"({"ok":true,"result":[{"update_id":1},]})",
      R"({"ok":true,"result":[{"update_id":1}],})",
      R"({"ok":true,"result":[{"update_id":1}]} x)",
      R"({"ok":true,"result":[{"update_id":01}]})",
      R"({"ok":true,"result":[{"update_id":1.}]})",
      R"({"ok":true,"result":[{"update_id":-}]})",
      R"({"ok":true,"result":[{"update_id":1e}]})",
      R"({"ok":true,"result":[{"update_id":+1}]})",
      R"({"ok":true,"result":[{"update_id":1,"x":1e400}]})",
      R"({"ok":true,"result":[{"update_id":1,"x":-1e400}]})",
      R"({"ok":true,"result":[{"update_id":1,"x":1e-400}]})",
      R"({"ok":true,"result":[{"update_id":1,"x":1e99999999999}]})",
      R"({"ok":true,"result":[{"update_id":1,"x":0e99999999999}]})",
      R"({"ok":true,"result":[{"update_id":1,"x":)" + std::string(400, '9') + "}]}",
      R"({"ok":true,"result":[{"update_id":1,"x":"\ud83d"}]})",
      R"({"ok":true,"result":[{"update_id":1,"x":"\ude00"}]})",
      R"({"ok":true,"result":[{"update_id":1,"x":"\ud83d\u0041"}]})",
      R"({"ok":true,"result":[{"update_id":1,"x":"\u12"}]})",
      R"({"ok":true,"result":[{"update_id":1,"x":"\x"}]})",
      R"({"ok":true,"result":[{"update_id":1,"x":"\u0000"}]})",
      "{\"ok\":true,\"result\":[{\"update_id\":1,\"x\":\"a\tb\"}]}",
      "{\"ok\":true,\"result\":[{\"update_id\":1,\"x\":\"\xC3\"}]}",
      "{\"ok\":true,\"result\":[{\"update_id\":1,\"x\":\"\xC0\xAF\"}]}",
      "{\"ok\":true,\"result\":[{\"update_id\":1,\"x\":\"\xED\xA0\x80\"}]}",
      "{\"ok\":true,\"result\":[{\"update_id\":1,\"x\":\"\xF4\x90\x80\x80\"}]}",
      "{\"ok\":true,\"result\":[{\"update_id\":1,\"x\":\"\xE2\x82\"}]}",
      "{\"ok\":true,\"result\":[{\"update_id\":1,\"\xFF\":1}]}",
      R"({"ok":true,"result":[{"update_id":1,"x":nul}]})",
      R"({"ok":true,"result":[{"update_id":1,"x":True}]})",
      R"({"ok":true,"result":[{"update_id":1 "x":1}]})",
      R"({"ok":true,"result":[{update_id:1}]})",
      R"({"ok":true,"result":[{"update_id":1}])",
      nested(124),
      nested(125),
      nested(126),
  };
  for (const auto& text : answers) expect_same(text);
}

// The top object closes only on the last byte, so any shorter cut is incomplete JSON and has to be
// refused. The loop runs to n equal to the size, which takes in both the empty text and the whole
// answer.
TEST(TelegramUpdatesScan, AgreesOnEveryCutOfARealAnswer) {
  const std::string text = kMessage;
  for (std::size_t n = 0; n <= text.size(); ++n) expect_same(std::string_view(text).substr(0, n));
  // And with each byte replaced by a character that changes what it means.
  for (std::size_t i = 0; i < text.size(); ++i)
    for (char c : {'"', '\\', ',', '}', ']', '0', '\x01', '\x80'}) {
      // A fresh copy for each character keeps the change to a single byte. Some changes break the
      // text and some only alter it: a 0 over the first digit of 700000001 gives a leading zero,
      // which JSON forbids, but over the last digit it gives the valid id 700000000.
      std::string changed = text;
      changed[i] = c;
      expect_same(changed);
    }
}

// The second argument is the HTTP status, and the error keeps that 200, not the 400 in the body's
// error_code. The body names no time to wait, so wait stays empty.
TEST(TelegramUpdatesScan, ARefusalInASuccessfulAnswerIsAFailureInTelegramsWords) {
  auto polled = scan_polled_answer(R"({"ok":false,"error_code":400,"description":"Bad Request: wrong offset"})", 200);
  // This has to stop the test on failure, since the lines after it read the error.
  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(polled.error().status, 200);
  EXPECT_FALSE(polled.error().wait.has_value());
  EXPECT_FALSE(polled.error().message.empty());
}

}  // namespace
}  // namespace talvick::pipelines::live
