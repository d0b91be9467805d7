// The pieces of the Discord sends, from tables: splitting long texts, the message body, and a
// reaction's emoji as its path segment.
#include "pipelines/nodes/discord/actions.h"

#include <gtest/gtest.h>

#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::nodes::discord {
namespace {

// Counts characters rather than bytes: a UTF-8 continuation byte has 10 as its top two bits, so
// 0xC0 masks it to 0x80 and it is skipped. The emoji F0 9F 98 80 adds one, for F0 alone.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

TEST(DiscordSend, LongTextsSplitAtALateLineBreakOrAtTheLimit) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::size_t> sizes;
  };
  std::string astral;
  for (int i = 0; i < 2001; ++i) astral += "\xF0\x9F\x98\x80";
  // Sizes are in characters, and a line break stays with the piece before it, so 1500 letters and
  // a break give 1501. A break after 1000 letters is passed over: the 2501 characters split as
  // 2000 and 501. After 1001 letters it is taken. Empty text still gives one piece, of size 0.
  const std::vector<Case> cases = {
      {"empty", "", {0}},
      {"exactly the limit", std::string(2000, 'x'), {2000}},
      {"one over", std::string(2001, 'x'), {2000, 1}},
      {"break at 1500", std::string(1500, 'a') + "\n" + std::string(1000, 'b'), {1501, 1000}},
      {"break at 1000 is too early",
       std::string(1000, 'a') + "\n" + std::string(1500, 'b'),
       {2000, 501}},
      {"break at 1001", std::string(1001, 'a') + "\n" + std::string(1500, 'b'), {1002, 1500}},
      {"characters beyond the BMP count once", astral, {2000, 1}},
      {"three pieces", std::string(4500, 'x'), {2000, 2000, 500}},
  };
  for (const auto& c : cases) {
    const auto pieces = registry::split_message_text(c.text, kDiscordMessageLimit);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& p : pieces) {
      sizes.push_back(code_points(p));
      joined += p;
    }
    EXPECT_EQ(sizes, c.sizes) << c.name;
    // Joining the pieces must give back the exact text, so a split may not drop the line break or
    // trim spaces.
    EXPECT_EQ(joined, c.text) << c.name;
  }
  // Picks "break at 1500" by position; a case inserted before it shifts the index.
  EXPECT_TRUE(registry::split_message_text(cases[3].text, 2000)[0].ends_with("a\n"));
}

TEST(DiscordSend, TheBodyIsACardWithATitleAndPlainContentWithout) {
  const Json mentions = {{"parse", {"users"}}};
  EXPECT_EQ(discord_message_body("hi", ""),
            (Json{{"content", "hi"}, {"allowed_mentions", mentions}}));
  EXPECT_EQ(discord_message_body("hi", "   "),
            (Json{{"content", "hi"}, {"allowed_mentions", mentions}}));
  // A title with empty text still makes a card, with an empty description and no "content" key.
  EXPECT_EQ(
      discord_message_body("", "T"),
      (Json{{"embeds", {{{"title", "T"}, {"description", ""}}}}, {"allowed_mentions", mentions}}));
  EXPECT_EQ(discord_allowed_mentions(), mentions);
}

TEST(DiscordReact, TheEmojiBecomesItsPathSegment) {
  struct Case {
    std::string emoji;
    std::optional<std::string> segment;
  };
  // The dot check comes after the brackets are removed, since "<..>" gives none just as ".." does.
  // "<>" gives an empty string, which is not the same result as none.
  const std::vector<Case> cases = {
      {"\xF0\x9F\x91\x80", "%F0%9F%91%80"},
      {"  \xF0\x9F\x91\x80\t", "%F0%9F%91%80"},
      {"<a:party:1234>", "party:1234"},
      {"<:blob:42>", "blob:42"},
      {"a:a:blob:42", "blob:42"},
      {"::blob:42", "blob:42"},
      {"<", "%3C"},
      {"<>", ""},
      {"-._~:", "-._~:"},
      {"a/b?c#d%", "a%2Fb%3Fc%23d%25"},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"<..>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reaction_path_emoji(c.emoji), c.segment) << c.emoji;
}

TEST(DiscordSend, ThePostLinkPrefersTheInputsLinkIntoTheSameChannel) {
  const std::string input_link = "https://discord.com/channels/1/22/333";
  struct Case {
    DiscordPostLink post;
    Json data;
    std::optional<std::string> link;
  };
  // A reply target of 444 doesn't match the input link's 333, so the link is built from guild,
  // channel and target. An input from channel 23 gives no link for a post to 22, even with the
  // guild known.
  const std::vector<Case> cases = {
      {{"22", input_link, "", "1"}, {{"channel", "22"}}, input_link},
      {{"22", input_link, "333", "1"}, {{"channel", "22"}}, input_link},
      {{"22", input_link, "444", "1"},
       {{"channel", "22"}},
       "https://discord.com/channels/1/22/444"},
      {{"22", "", "", "1"}, Json::object(), "https://discord.com/channels/1/22"},
      {{"22", "", "", std::nullopt}, Json::object(), std::nullopt},
      {{"22", input_link, "", "1"}, {{"channel", "23"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(discord_post_link(c.post, c.data), c.link) << c.data;
}

}  // namespace
}  // namespace talvick::pipelines::nodes::discord
