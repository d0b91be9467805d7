// The Telegram sends' pure parts by tables, and the catalog entries against their golden file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/telegram/actions.h"
#include "pipelines/nodes/telegram/trigger.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/validate.h"
#include "tests/support/golden.h"

namespace talvick::pipelines::nodes::telegram {
namespace {

// Blank text falls back to "me", which is read in any letter case, and spaces around a value are
// dropped. Numbers take an optional sign and must fit a signed 64-bit integer:
// -9223372036854775808 is the smallest that does, and 9223372036854775808 is one past the largest,
// so it fails like a malformed name.
TEST(TelegramSend, ReadsTheToSetting) {
  const std::string bad = "\u201cTo\u201d is me, a chat ID (a number), or a channel's @username.";
  struct Case {
    std::string text;
    Json chat;  // null: the "To" error
  };
  const std::vector<Case> cases = {
      {"", "me"},
      {"  \t", "me"},
      {"ME", "me"},
      {" -1001234567890 ", -1001234567890LL},
      {"+42", 42},
      {"@my_channel", "@my_channel"},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"my_channel", nullptr},
      {"@", nullptr},
      {"@bad-name", nullptr},
      {"+", nullptr},
      {"-", nullptr},
      {"9223372036854775808", nullptr},
      {"12 34", nullptr},
  };
  for (const auto& c : cases) {
    auto got = resolve_chat_target(c.text);
    if (c.chat.is_null()) {
      // The asserts end the test before error() is read from a success or a value from a failure.
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, bad);
      EXPECT_FALSE(got.error().retryable);
    } else {
      ASSERT_TRUE(got) << c.text;
      // The comparison is between JSON values, so "+42" has to give the number 42 and not the
      // string "42".
      EXPECT_EQ(*got, c.chat) << c.text;
    }
  }
}

// A part ends after a line break only when that leaves it longer than half the limit, here 2048.
// With the break as code point 3000 the parts are 3000 and 2000; with it at 1000 the text is cut
// at the full 4096, leaving 904 of the 5000.
TEST(TelegramSend, SplitsLongTextAtLineBreaksPastHalfTheLimit) {
  struct Case {
    std::string text;
    std::vector<std::size_t> sizes;  // in code points
  };
  const std::string x5000(5000, 'x');
  std::string break_at_3000 = std::string(2999, 'a') + "\n" + std::string(2000, 'b');
  std::string break_at_1000 = std::string(999, 'a') + "\n" + std::string(4000, 'b');
  // Code points, not bytes: 4097 two-byte letters are two parts.
  std::string wide;
  for (int i = 0; i < 4097; ++i) wide += "\xC3\xA9";
  const std::vector<Case> cases = {
      {x5000, {4096, 904}},
      {break_at_3000, {3000, 2000}},
      {break_at_1000, {4096, 904}},
      {std::string(4096, 'y'), {4096}},
      {wide, {4096, 1}},
      {"short\n", {6}},
  };
  // Counts the bytes that aren't UTF-8 continuation bytes (binary 10xxxxxx), so each character
  // counts once, by its lead byte: of C3 A9 only C3 counts.
  const auto code_points = [](const std::string& s) {
    std::size_t n = 0;
    for (unsigned char b : s) n += (b & 0xC0) != 0x80;
    return n;
  };
  for (const auto& c : cases) {
    auto parts = split_message_parts(c.text, 4096);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& p : parts) {
      sizes.push_back(code_points(p));
      joined += p;
    }
    EXPECT_EQ(sizes, c.sizes) << c.text.substr(0, 20);
    // Joining the parts has to give the text back exactly, so a split can neither drop nor trim
    // the line break it cuts at.
    EXPECT_EQ(joined, c.text);
  }
  EXPECT_TRUE(split_message_parts(break_at_3000, 4096)[0].ends_with("a\n"));
}

TEST(TelegramSend, DisplayLinksOutputsAndTitleLengths) {
  EXPECT_EQ(chat_display_text("me"), "you");
  EXPECT_EQ(chat_display_text("@news"), "@news");
  EXPECT_EQ(chat_display_text(""), "");
  EXPECT_EQ(chat_display_text(-1001234567890LL), "chat -1001234567890");

  // Only a well-formed @username has a public link. "me", a numeric chat, a name with a hyphen and
  // a lone "@" give none.
  EXPECT_EQ(telegram_chat_link({{"to", "@news_1"}}), "https://t.me/news_1");
  for (const Json& to : {Json("me"), Json(42), Json("@bad-name"), Json("@")})
    EXPECT_FALSE(telegram_chat_link({{"to", to}})) << to;

  // The output is always an object: a plain value goes under "input", null becomes an empty
  // object, and an object passes through unchanged.
  EXPECT_EQ(pass_on_output_base("text"), (Json{{"input", "text"}}));
  EXPECT_EQ(pass_on_output_base(nullptr), Json::object());
  EXPECT_EQ(pass_on_output_base({{"a", 1}}), (Json{{"a", 1}}));

  // Lengths are in UTF-16 units, not bytes or code points: the two-byte é is one unit, and the
  // four-byte bell is a surrogate pair, so with "!" it makes 3.
  EXPECT_EQ(utf16_length("Hi"), 2u);
  EXPECT_EQ(utf16_length("H\xC3\xA9"), 2u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x94\x94!"), 3u);  // a bell beyond U+FFFF counts 2

  EXPECT_EQ(check_send_message({{"text", " "}}), std::vector<std::string>{"Write the message"});
  EXPECT_EQ(check_send_message({}), std::vector<std::string>{"Write the message"});
  EXPECT_TRUE(check_send_message({{"text", "hi"}}).empty());
}

// Both kinds of slash separate parts, so no folder from the sender's name reaches the saved name.
// A last part that is blank, "." or ".." doesn't count: "sub/.." falls back to the path's
// file_12.jpg, and when the path has nothing usable either the name is "telegram-file".
TEST(TelegramDownload, TheSavedNameIsTheLastPartOfTheNameElseOfTelegramsPath) {
  struct Case {
    std::string_view name, file_path, saved;
  };
  const Case cases[] = {
      {"../../x.pdf", "documents/file_1.pdf", "x.pdf"},
      {"a\\b\\c.txt", "documents/file_1.pdf", "c.txt"},
      {" report.pdf ", "", "report.pdf"},
      {"", "photos/file_12.jpg", "file_12.jpg"},
      {"sub/..", "photos/file_12.jpg", "file_12.jpg"},
      {"  ", "///", "telegram-file"},
      {".", "..", "telegram-file"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.name, c.file_path), c.saved) << c.name;
}

TEST(TelegramCatalog, TypesDefaultsAndScopes) {
  auto types = telegram_catalog();
  std::vector<std::string_view> ids;
  for (const auto& t : types) ids.push_back(t.type_id);
  // The order is checked as well as the ids, because the checks below pick types by index.
  EXPECT_EQ(ids, (std::vector<std::string_view>{"telegram.provider", "telegram.account", "telegram.messages",
                                                "telegram.trigger.message", "telegram.action.notify_phone",
                                                "telegram.action.send", "telegram.action.photo",
                                                "telegram.action.file", "telegram.action.download"}));
  engine::TriggerWatchers watchers;
  add_telegram_watchers(watchers);
  EXPECT_NE(watchers.find("telegram.trigger.message"), nullptr);
  EXPECT_EQ(types[3].check_schedule->interval(Json::object()), 20'000u);
  EXPECT_EQ(types[3].output_fields.size(), 15u);
  // From here on index 3 is notify_phone, 4 send, 5 photo, 6 file and 7 download. It also keeps
  // the trigger out of the loop that follows.
  types.erase(types.begin() + 3);  // the sends below keep their places
  for (const auto& t : types) {
    EXPECT_EQ(t.category, "telegram") << t.type_id;
    // A new step starts from its defaults, so each type's defaults must pass its own schema.
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty()) << t.type_id;
  }
  // The phone notice differs from the sends below: it doesn't ask for confirmation and retries
  // twice instead of once.
  EXPECT_EQ(types[3].default_config,
            (Json{{"title", "Talvick"}, {"text", "Your pipeline ran."}, {"silent", false}, {"confirm", false},
                  {"retries", 2}}));
  EXPECT_EQ(types[3].scopes, (std::vector<std::string_view>{"telegram:bot", "telegram:linked"}));
  EXPECT_EQ(types[4].config_schema["order"],
            Json::array({"to", "text", "silent", "noPreview", "replyTo", "confirm", "practice", "retries"}));
  EXPECT_EQ(types[4].default_config["confirm"], true);
  EXPECT_EQ(types[4].default_config["retries"], 1);
  // Starts from defaults that passed the loop above and changes only the text, so its length is
  // the one thing that can fail.
  Json long_text = types[4].default_config;
  long_text["text"] = std::string(16001, 'x');
  EXPECT_FALSE(registry::validate_settings(types[4].config_schema, long_text).empty());
  // The photo and file uploads share one definition; any id but the photo's builds the file one.
  EXPECT_EQ(types[5].config_schema["order"], Json::array({"to", "caption", "file", "confirm", "practice", "retries"}));
  EXPECT_EQ(types[5].default_config, (Json{{"to", "me"}, {"caption", ""}, {"file", "{{path}}"}, {"confirm", true},
                                           {"practice", false}, {"retries", 1}}));
  EXPECT_EQ(types[5].icon, "image");
  EXPECT_EQ(types[6].icon, "attach");
  // An id that merely begins with the photo's id must build the file definition, which a prefix
  // comparison would get wrong.
  const auto longer = telegram_media_action_type("telegram.action.photo.big");
  EXPECT_EQ(longer.type_id, "telegram.action.photo.big");
  EXPECT_EQ(longer.name, "Send file");
  EXPECT_EQ(types[7].config_schema["order"], Json::array({"folder", "file", "name", "retries"}));
}

// The file holds the catalog JSON and one line break.
TEST(TelegramCatalog, MatchesTheGoldenFile) {
  namespace fs = std::filesystem;
  registry::Registry r{{}, telegram_catalog()};
  const std::string actual = registry::registry_json_text(r) + "\n";
  TALVICK_EXPECT_GOLDEN("pipelines/nodes/telegram/testdata/catalog.json", actual);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::telegram
