// The message item by a table of updates: files, text, dates, ids, links and names.
#include "pipelines/nodes/telegram/item.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::nodes::telegram {
namespace {

using core::Json;

// Each case is a whole update, mostly with just the members its rule needs, so the table also
// proves that absent chat, sender or message parts don't throw.
TEST(TelegramItem, BuildsEachMemberFromTheUpdate) {
  const Json doc = {{"file_id", "BQAC"}, {"file_name", "receipt.pdf"}, {"file_size", 48211}};
  // The order matters: the builder takes the last entry, so "big" has to come second for the size
  // case to mean anything.
  const Json photos = Json::array({{{"file_id", "small"}, {"file_size", 10}}, {{"file_id", "big"}, {"file_size", 900}}});
  struct Case {
    const char* what;
    Json update;
    std::string bot;
    Json expect;  // the members to compare
  };
  // The date cases sit on both sides of the limit: 1793100600 seconds becomes 1793100600000, while
  // 1793333333333100600 is above the signed 64-bit maximum divided by 1000 (9223372036854775) and
  // reads as 0.
  const std::vector<Case> cases = {
      {"document wins over photo",
       {{"message", {{"message_id", 3}, {"document", doc}, {"photo", photos}}}}, "bot",
       {{"fileId", "BQAC"}, {"fileName", "receipt.pdf"}, {"fileSize", 48211}}},
      {"largest photo size", {{"message", {{"message_id", 512}, {"photo", photos}}}}, "bot",
       {{"fileId", "big"}, {"fileName", "photo-512.jpg"}, {"fileSize", 900}}},
      {"photo without id", {{"message", {{"photo", photos}}}}, "bot", {{"fileName", "photo-null.jpg"}}},
      {"no file", {{"message", {{"message_id", 1}, {"text", "hi"}}}}, "bot",
       {{"fileId", nullptr}, {"fileName", nullptr}, {"fileSize", nullptr}, {"text", "hi"}}},
      {"caption when the text is empty", {{"message", {{"text", ""}, {"caption", "look"}}}}, "", {{"text", "look"}}},
      {"neither text", {{"message", {{"message_id", 1}}}}, "", {{"text", ""}, {"date", 0}, {"link", ""}}},
      {"date in ms", {{"message", {{"date", 1793100600}}}}, "", {{"date", 1793100600000LL}}},
      {"negative date", {{"message", {{"date", -5}}}}, "", {{"date", 0}}},
      {"date past what milliseconds hold", {{"message", {{"date", 1793333333333100600LL}}}}, "", {{"date", 0}}},
      {"channel post link",
       {{"channel_post", {{"message_id", 7}, {"chat", {{"id", -1001234567890LL}, {"type", "channel"}, {"username", "@news"}}}}}},
       "bot",
       {{"link", "https://t.me/news/7"}, {"chat", "-1001234567890"}, {"from", ""}, {"fromName", ""},
        {"username", nullptr}, {"change", "message"}, {"chatType", "channel"}}},
      {"supergroup with message id 0",
       {{"message", {{"message_id", 0}, {"chat", {{"type", "supergroup"}, {"username", "team"}}}}}}, "@@helper_bot",
       {{"link", "tg://resolve?domain=helper_bot"}}},
      {"private chat", {{"message", {{"message_id", 9}, {"chat", {{"id", 42}, {"type", "private"}}}}}}, "helper_bot",
       {{"link", "tg://resolve?domain=helper_bot"}, {"messageId", 9}, {"chat", "42"}}},
      {"chat id past 64 bits", {{"message", {{"chat", {{"id", 18446744073709551615ull}}}}}}, "", {{"chat", ""}}},
      {"not an update", Json("x"), "", {{"text", ""}, {"messageId", nullptr}, {"chatType", nullptr}}},
      {"writer",
       {{"message", {{"from", {{"id", 5}, {"first_name", "Zir"}, {"last_name", "Ruru"}, {"username", "zir_ruru"}}}}}},
       "", {{"from", "5"}, {"fromName", "Zir Ruru"}, {"username", "zir_ruru"}}},
  };
  for (const auto& c : cases) {
    const Json item = telegram_message_item(c.update, c.bot);
    // All 14 members must be present even when the update is a bare string, so readers of the item
    // can rely on each key existing.
    EXPECT_EQ(item.size(), 14u) << c.what;
    // Compares only the members the case lists; the key in the message tells which one differed.
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(item[key], value) << c.what << ": " << key;
  }
}

// Covers each step of the fallback in turn: both names, either one alone, title, username, then
// nothing.
TEST(TelegramItem, DisplayNames) {
  // The last two values are an empty object and a number; both must give an empty name, the number
  // because it isn't an object at all.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"first_name", "Zir"}, {"last_name", "Ruru"}}, "Zir Ruru"},
      {{{"first_name", "Zir"}}, "Zir"},
      {{{"last_name", "Ruru"}}, "Ruru"},
      {{{"title", "Team"}}, "Team"},
      {{{"username", "zir"}}, "@zir"},
      {Json::object(), ""},
      {Json(7), ""},
  };
  // Streams the JSON value on a mismatch, since these cases carry no label.
  for (const auto& [value, name] : cases) EXPECT_EQ(telegram_display_name(value), name) << value;
}

}  // namespace
}  // namespace talvick::pipelines::nodes::telegram
