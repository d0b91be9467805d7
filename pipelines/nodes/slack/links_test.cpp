/*
 * Checks, mostly through tables of inputs and expected results, how typed text becomes a channel
 * id, a parsed message link, a channel link or a direct message recipient. The inputs are literal
 * strings and JSON built in place, so nothing here needs a Slack connection. Each table loop
 * streams the row's input into its checks, so a failure names the row. Refusals are compared by
 * their full message text, so rewording a message in the code means changing it here too.
 */
#include "pipelines/nodes/slack/links.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvick::pipelines::nodes::slack {
namespace {

using core::Json;

TEST(SlackChannels, IdsAndNamesResolve) {
  // "Ops" stands before "ops" so that "OPS" can show the first match winning, and the last entry
  // has no id so that a matching name alone is not enough.
  const Json listed = Json::array({{{"id", "C1GENERAL"}, {"name", "general"}},
                                   {{"id", "C2UPPER00"}, {"name", "Ops"}},
                                   {{"id", "C3LOWER00"}, {"name", "ops"}},
                                   {{"name", "noid"}}});
  struct Case {
    std::string text;
    bool needs_list;
    std::string result;  // the id, or the failure's text
  };
  // "C0123ABC" has eight bytes, one short of an id, so it is taken for a name and comes back in
  // lower case in the message. Blank text fails without a listing, while a lone "#" still asks for
  // one.
  const std::vector<Case> cases = {
      {"C0123ABCD", false, "C0123ABCD"},
      {" U0123ABCD ", false, "U0123ABCD"},
      {"D0123ABCD", false, "D0123ABCD"},
      {"C0123ABC", true, "Slack has no channel called #c0123abc that the Talvick app can see."},
      {"c0123abcd", true, "Slack has no channel called #c0123abcd that the Talvick app can see."},
      {"#General", true, "C1GENERAL"},
      {"general", true, "C1GENERAL"},
      {"##general", true, "C1GENERAL"},
      {"OPS", true, "C2UPPER00"},
      {"noid", true, "Slack has no channel called #noid that the Talvick app can see."},
      {"   ", false, "Choose a channel in this step's settings."},
      {"#", true, "Slack has no channel called # that the Talvick app can see."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slack_channel_needs_list(c.text), c.needs_list) << c.text;
    auto got = pick_slack_channel(c.text, listed);
    EXPECT_EQ(got ? *got : got.error().message, c.result) << c.text;
  }
}

TEST(SlackLinks, MessageLinksReadAndMatch) {
  const std::string base = "https://acme.slack.com/archives/C1/p1700000000000100";
  auto parsed = parse_slack_message_link("  " + base + "?thread_ts=1699999999.000200&cid=C1 ");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->channel, "C1");
  EXPECT_EQ(parsed->ts, "1700000000.000100");
  EXPECT_EQ(parsed->thread_ts, "1699999999.000200");
  // The last six digits are the fraction, so seven digits are the shortest that parse; "p123456"
  // below leaves none for the seconds.
  EXPECT_EQ(parse_slack_message_link("https://acme.slack.com/archives/C1/p1234567")->ts,
            "1.234567");

  // Each address departs from the accepted form in one respect, such as scheme, port, user part,
  // number of host labels, path or digits.
  for (const char* bad :
       {"https://slack.com/archives/C1/p1700000000000100",
        "https://a.b.slack.com/archives/C1/p1700000000000100",
        "http://acme.slack.com/archives/C1/p1700000000000100",
        "https://acme.slack.com:8443/archives/C1/p1700000000000100",
        "https://me@acme.slack.com/archives/C1/p1700000000000100",
        "https://acme.slack.com/archives/C1/p1700000000000100/x",
        "https://acme.slack.com/archives/C1/p123456",
        "https://acme.slack.com/archives/C-1/p1700000000000100",
        "https://acme.slack.com/messages/C1/p1700000000000100",
        "https://acme.slack.com.evil.example/archives/C1/p1700000000000100", "not a link"})
    EXPECT_FALSE(parse_slack_message_link(bad)) << bad;

  struct Match {
    std::string link, channel, thread;
    bool matches;
  };
  const std::string in_thread = base + "?thread_ts=1699999999.000200";
  // A link without "thread_ts" matches both no thread and the thread named by its own ts, because
  // that message is the thread's root. A reply's link matches its own thread and not the top
  // level.
  const std::vector<Match> matches = {
      {in_thread, "C1", "1699999999.000200", true},  {in_thread, "C1", "", false},
      {in_thread, "C1", "1700000000.000100", false}, {base, "C1", "", true},
      {base, "C1", "1700000000.000100", true},       {base, "C2", "", false},
  };
  for (const auto& m : matches)
    EXPECT_EQ(matching_message_link(m.link, m.channel, m.thread).has_value(), m.matches)
        << m.link << " " << m.thread;
  EXPECT_EQ(matching_message_link(" " + base + " ", "C1", ""), base);
}

TEST(SlackLinks, ChannelLinksPassOnAndPostAs) {
  EXPECT_EQ(slack_channel_link(std::string("T1"), "C0123ABCD"),
            "https://slack.com/app_redirect?channel=C0123ABCD&team=T1");
  EXPECT_FALSE(slack_channel_link(std::nullopt, "C0123ABCD"));
  EXPECT_FALSE(slack_channel_link(std::string("T1"), "D0123ABCD"));
  EXPECT_FALSE(slack_channel_link(std::string("T1"), "U0123ABCD"));

  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(pass_on_item(Json("hello")), (Json{{"input", "hello"}}));
  EXPECT_EQ(pass_on_item(Json()), Json::object());
  EXPECT_EQ(pass_on_item(Json{{"a", 1}}), (Json{{"a", 1}}));
  EXPECT_TRUE(posts_as_me(Json{{"postAs", "me"}}));
  EXPECT_FALSE(posts_as_me(Json{{"postAs", "Me"}}));
  EXPECT_FALSE(posts_as_me(Json{{"postAs", "bot"}}));
  EXPECT_FALSE(posts_as_me(Json::object()));
}

TEST(SlackDm, RecipientsReadBeforeAnyLookup) {
  using K = DmRecipient::Kind;
  const std::string refused =
      "\u201cTo\u201d is me, @name, an email address, or a Slack member ID (U\u2026).";
  struct Case {
    std::string to;
    // Empty means that the text must be refused; `value` is then not compared.
    std::optional<K> kind;
    std::string value;
  };
  // A bare "alex" is refused because a name needs its "@", and the long id fails for having 23
  // bytes.
  const std::vector<Case> cases = {
      {"", K::Me, ""},
      {" Me ", K::Me, ""},
      {"ME", K::Me, ""},
      {"<@U012AB3CD>", K::MemberId, "U012AB3CD"},
      {"<@U012AB3CD|alex>", K::MemberId, "U012AB3CD"},
      {"@alex", K::Name, "alex"},
      {"@ Alex Smith ", K::Name, "Alex Smith"},
      {"@", std::nullopt, ""},
      {"@  ", std::nullopt, ""},
      {"ann@acme.example", K::Email, "ann@acme.example"},
      {"ann@acme", std::nullopt, ""},
      {"U012AB3CD", K::MemberId, "U012AB3CD"},
      {"W0123ABCD", K::MemberId, "W0123ABCD"},
      {"U0123456789012345678901", std::nullopt, ""},
      {"u012ab3cd", std::nullopt, ""},
      {"alex", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = read_dm_recipient(c.to);
    if (!c.kind) {
      ASSERT_FALSE(got) << c.to;
      EXPECT_EQ(got.error().message, refused) << c.to;
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(got) << c.to;
    EXPECT_EQ(got->kind, *c.kind) << c.to;
    EXPECT_EQ(got->value, c.value) << c.to;
  }
}

}  // namespace
}  // namespace talvick::pipelines::nodes::slack
