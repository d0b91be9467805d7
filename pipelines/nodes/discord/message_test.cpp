// The message record by tables: readable text, display names, snowflake dates, links and the
// members of odd or missing message objects.
#include "pipelines/nodes/discord/message.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::nodes::discord {
namespace {

using core::Json;

// Each token becomes a name or a bare id. A user mention takes its name from the mentions list and
// falls back to the id when no entry fits, so "<@!123>" gives "@123" with an empty list. Roles and
// channels keep their ids, and a custom emoji keeps its name between colons. Text that forms no
// whole token, such as "<>" or an unclosed "<@1", stays as it is.
TEST(DiscordReadableText, ReplacesTokensByTable) {
  const Json zir = Json::array({{{"id", "123"}, {"global_name", "Zir"}, {"username", "zir"}}});
  // A null global_name gives way to the username, so "<@123>" reads "@zir" and not "@Zir".
  const Json zir_no_global = Json::array({{{"id", "123"}, {"global_name", nullptr}, {"username", "zir"}}});
  // The first entry is no object and the second holds 123 as a number, so neither may match the
  // text id "123".
  const Json odd = Json::array({"not an object", {{"id", 123}, {"username", "number id"}}});
  struct Case {
    std::string content;
    Json mentions;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"<@!123> look", zir, "@Zir look"},
      {"<@123>", zir_no_global, "@zir"},
      {"<@!123> look", Json::array(), "@123 look"},
      {"<@123>", odd, "@123"},  // a numeric id and a string element never match
      {"<@&555>", Json::array(), "@555"},
      {"<@&!555>", Json::array(), "@555"},
      {"<#777>", Json::array(), "#777"},
      {"<:party:999> done", Json::array(), ":party: done"},
      {"<a:wave:1000>", Json::array(), ":wave:"},
      {"<:noid>", Json::array(), ":noid:"},
      {"<a>", Json::array(), "<a>"},
      {"<b>", Json::array(), "<b>"},
      {"<>", Json::array(), "<>"},
      {"x <@1", Json::array(), "x <@1"},
      {"a < b <@1>", Json::array(), "a < b <@1>"},
      {"no tokens", Json::array(), "no tokens"},
      {"", Json::array(), ""},
      {"<#1><#2>>", Json::array(), "#1#2>"},
  };
  for (const auto& c : cases) EXPECT_EQ(discord_readable_text(c.content, c.mentions), c.expect) << c.content;
}

// An empty global_name is still a string, so it wins over the username and the name is empty. Null
// is what lets the username through. A user without a usable string, or one that is no object,
// gives an empty name too.
TEST(DiscordDisplayName, PrefersGlobalNameEvenWhenEmpty) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"global_name", "Ann"}, {"username", "ann"}}, "Ann"},
      {{{"global_name", ""}, {"username", "bo"}}, ""},
      {{{"global_name", nullptr}, {"username", "bo"}}, "bo"},
      {{{"username", 5}}, ""},
      {Json(), ""},
      {Json("text"), ""},
  };
  for (const auto& [user, expect] : cases) EXPECT_EQ(discord_display_name(user), expect) << user.dump();
}

// An id holds milliseconds since the Discord epoch above its low 22 bits, so 4194304, which is 2
// to the power 22, dates one millisecond after the epoch. The largest 64-bit value still counts,
// and one more gives 0. That 0 stands for an id that can't be read, while the id "0" gives the
// epoch itself.
TEST(DiscordSnowflake, DatesFromIds) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"0", kDiscordEpochMs},
      {"+4194304", kDiscordEpochMs + 1},
      {"175928847299117063", 1462015105796},  // Discord's documented example
      {"18446744073709551615", (18446744073709551615ull >> 22) + kDiscordEpochMs},
      {"18446744073709551616", 0},
      {"", 0},
      {"+", 0},
      {"-1", 0},
      {"12a", 0},
      {" 12", 0},
  };
  for (const auto& [id, expect] : cases) EXPECT_EQ(discord_snowflake_ms(id), expect) << id;
}

// An empty guild and "@me" both lead to the direct message path. Otherwise one part that is not
// all digits, or an empty channel or message id, makes the whole link empty.
TEST(DiscordMessageLink, OnlyDigitsMakeALink) {
  struct Case {
    std::string guild, channel, message, expect;
  };
  const std::vector<Case> cases = {
      {"81384788765712384", "81384788765712385", "1200000000000000001",
       "https://discord.com/channels/81384788765712384/81384788765712385/1200000000000000001"},
      {"", "5", "6", "https://discord.com/channels/@me/5/6"},
      {"@me", "5", "6", "https://discord.com/channels/@me/5/6"},
      {"1", "1/../../guilds/9", "6", ""},
      {"1/..", "5", "6", ""},
      {"1", "5", "6?x", ""},
      {"1", "", "6", ""},
      {"1", "5", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(discord_message_link(c.guild, c.channel, c.message), c.expect) << c.channel;
}

TEST(DiscordMessageRecord, BuildsEachMember) {
  // The string among the attachments must keep its place as an entry of nulls, so the list stays
  // as long as its source. The mentioned user has no global_name, which makes the text "hi @bo".
  const Json server_message = {
      {"id", "1200000000000000001"},
      {"channel_id", "222"},
      {"guild_id", "111"},
      {"author", {{"id", "42"}, {"global_name", "Ann"}, {"username", "ann"}}},
      {"content", "hi <@7>"},
      {"mentions", Json::array({{{"id", "7"}, {"username", "bo"}}})},
      {"attachments", Json::array({{{"filename", "a.png"}, {"url", "https://cdn.example/a.png"}, {"size", 12}},
                                   "odd",
                                   {{"filename", "b.txt"}}})},
  };
  struct Case {
    const char* what;
    Json message;
    Json expect;  // members compared
  };
  // A case names just the members it is about. A missing guild_id means a direct message, while an
  // empty one counts as a server although its link still goes through "@me".
  const std::vector<Case> cases = {
      {"server message",
       server_message,
       {{"channel", "222"},
        {"guild", "111"},
        {"isDm", false},
        {"messageId", "1200000000000000001"},
        {"link", "https://discord.com/channels/111/222/1200000000000000001"},
        {"user", "42"},
        {"userName", "Ann"},
        {"text", "hi @bo"},
        {"attachments", Json::array({{{"name", "a.png"}, {"url", "https://cdn.example/a.png"}, {"size", 12}},
                                     {{"name", nullptr}, {"url", nullptr}, {"size", nullptr}},
                                     {{"name", "b.txt"}, {"url", nullptr}, {"size", nullptr}}})},
        {"date", (1200000000000000001ull >> 22) + kDiscordEpochMs},
        {"change", "message"},
        {"channelName", "general"}}},
      {"direct message",
       {{"id", "9"}, {"channel_id", "5"}, {"author", {{"id", "1"}}}},
       {{"guild", nullptr}, {"isDm", true}, {"link", "https://discord.com/channels/@me/5/9"}, {"text", ""}}},
      {"empty guild id", {{"id", "9"}, {"channel_id", "5"}, {"guild_id", ""}},
       {{"guild", ""}, {"isDm", false}, {"link", "https://discord.com/channels/@me/5/9"}}},
      {"no id", {{"channel_id", "5"}}, {{"messageId", ""}, {"link", ""}, {"date", 0}}},
      {"numeric channel id is copied but makes no link", {{"id", "9"}, {"channel_id", 5}},
       {{"channel", 5}, {"link", ""}}},
      {"not an object",
       Json::array({1, 2}),
       {{"channel", nullptr},
        {"guild", nullptr},
        {"isDm", true},
        {"messageId", ""},
        {"link", ""},
        {"user", nullptr},
        {"userName", ""},
        {"text", ""},
        {"attachments", Json::array()},
        {"date", 0}}},
  };
  for (const auto& c : cases) {
    const Json record = discord_message_record(c.message, "general", "message");
    // The record keeps the same 12 members in each case, even for an array, so a key looked up
    // below is there to compare.
    EXPECT_EQ(record.size(), 12u) << c.what;
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(record[key], value) << c.what << ": " << key;
  }
}

}  // namespace
}  // namespace talvick::pipelines::nodes::discord
