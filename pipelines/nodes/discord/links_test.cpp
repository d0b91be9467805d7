// Discord's links and ids, from tables: the links built from ids, the message links recognised
// for a channel and message, and the id rule.
#include "pipelines/nodes/discord/links.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::nodes::discord {
namespace {

// Each row gives the three ids and the link expected, or nullopt when one of them must be refused.
// "@me" is refused as a guild here because discord_link takes digits only; discord_message_link
// builds that form itself.
TEST(DiscordLinks, BuiltOnlyFromValidIds) {
  struct Case {
    std::optional<std::string> guild;
    std::string channel, message;
    std::optional<std::string> link;
  };
  const std::vector<Case> cases = {
      {"111", "222", "", "https://discord.com/channels/111/222"},
      {"111", "222", "333", "https://discord.com/channels/111/222/333"},
      {std::nullopt, "222", "333", std::nullopt},
      {"@me", "222", "333", std::nullopt},
      {"111", "222", "33a", std::nullopt},
      {"111", "", "", std::nullopt},
      {"", "222", "", std::nullopt},
      {"111", "2/../3", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(discord_link(c.guild, c.channel, c.message), c.link) << c.channel << "/" << c.message;
  // The id rule sets no length limit: the 29-digit id passes although its value doesn't fit in 64
  // bits.
  for (std::string_view id : {"0", "12345678901234567890123456789"})
    EXPECT_TRUE(is_discord_id(id)) << id;
  // Spaces and signs are refused, not trimmed or parsed, and the last entry holds bytes outside
  // ASCII, which are no digits to this rule.
  for (std::string_view id : {"", "12a", " 1", "1 ", "-1", "\xD9\xA1"})
    EXPECT_FALSE(is_discord_id(id)) << id;
}

// Every row is matched against channel 222, so the row with 223 is the wrong-channel case. Most
// refused rows change one part of an accepted link, which shows which check turned them down.
TEST(DiscordLinks, AMessageLinkMatchesItsChannelAndMessage) {
  struct Case {
    std::string text;
    std::string message;  // the message asked for ("" for any)
    bool matches;
  };
  const std::string base = "https://discord.com/channels/";
  const std::vector<Case> cases = {
      {base + "111/222/333", "333", true},
      {"  " + base + "111/222/333 \n", "333", true},
      {base + "@me/222/333", "333", true},
      {base + "111/222/333#part", "333", true},
      {"https://DISCORD.com/channels/111/222/333", "333", true},
      {base + "111/222/999", "", true},
      {base + "111/222/334", "333", false},
      {base + "111/223/333", "333", false},
      {base + "111/222/333/", "333", false},
      {"https://discord.com/Channels/111/222/333", "333", false},
      {base + "111/222/333?x=1", "333", false},
      {base + "111/222/333?", "333", false},
      {"http://discord.com/channels/111/222/333", "333", false},
      {"https://discordapp.com/channels/111/222/333", "333", false},
      {"https://ptb.discord.com/channels/111/222/333", "333", false},
      {"https://discord.com:8443/channels/111/222/333", "333", false},
      {"https://user@discord.com/channels/111/222/333", "333", false},
      {base + "111/222", "", false},
      {base + "1a1/222/333", "333", false},
      {base + "111/222/333%2F", "333", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto got = matching_discord_link(c.text, "222", c.message);
    EXPECT_EQ(got.has_value(), c.matches) << c.text;
    // EXPECT_EQ doesn't stop the test, so got is checked again before it is dereferenced.
    if (got && c.matches) {
      // The expected text is trimmed here without core::trim_white_space, and only of spaces and
      // newlines; a row padded with other white space needs those characters added. The empty text
      // never gets here, since it must not match.
      const auto first = c.text.find_first_not_of(" \n");
      const auto last = c.text.find_last_not_of(" \n");
      EXPECT_EQ(*got, c.text.substr(first, last - first + 1));
    }
  }
}

}  // namespace
}  // namespace talvick::pipelines::nodes::discord
