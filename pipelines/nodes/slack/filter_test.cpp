/*
 * Runs slack_message_passes over a table in which each row gives a trigger kind, settings, a
 * message and the expected answer. Most messages are the plain one with a few fields replaced, so
 * a row shows just what its case depends on. Two calls after the table cover a connection whose
 * identity isn't known yet.
 */
#include "pipelines/nodes/slack/filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvick::pipelines::nodes::slack {
namespace {

using core::Json;
using K = SlackTriggerKind;

TEST(SlackMessagePasses, TableOfTriggersSettingsAndMessages) {
  // The four ids all differ, so a row can match the user, the bot user or the bot without touching
  // the others.
  const Json identity = {
      {"teamId", "T1"}, {"userId", "UME"}, {"botUserId", "UBOT"}, {"botId", "B1"}};
  // The text already mentions UME and the channel type isn't "im", so this message passes as a
  // Mention unchanged but needs an override to pass as a Dm.
  const Json plain = {{"type", "message"},
                      {"user", "U2"},
                      {"text", "Deploy DONE <@UME>"},
                      {"ts", "1.000001"},
                      {"channel_type", "channel"}};
  // The base is taken by value, so plain stays the same from row to row. An override can set a key
  // to null but can't remove it, which is why the row without text builds its message from
  // scratch.
  auto with = [&](Json base, Json changes) {
    for (auto& [k, v] : changes.items()) base[k] = v;
    return base;
  };
  struct Case {
    const char* what;
    K kind;
    Json settings;
    Json message;
    bool passes;
  };
  // The rows for the app's own posts turn bots on to show that the setting can't let them in. A
  // bots value of "yes" isn't a boolean and so counts as unset. The reply rows use a thread_ts of
  // 0.5 against a ts of 1.000001, and the parent row makes the two equal. "  deploy done " is
  // trimmed and then found in the lowercased text.
  const std::vector<Case> cases = {
      {"a plain message", K::Message, Json::object(), plain, true},
      {"an edit", K::Message, Json::object(), with(plain, {{"subtype", "message_changed"}}), false},
      {"a join", K::Message, Json::object(), with(plain, {{"subtype", "channel_join"}}), false},
      {"a file share", K::Message, Json::object(), with(plain, {{"subtype", "file_share"}}), true},
      {"the app's bot user", K::Message, Json{{"bots", true}}, with(plain, {{"user", "UBOT"}}),
       false},
      {"the app's bot", K::Message, Json{{"bots", true}}, with(plain, {{"bot_id", "B1"}}), false},
      {"another bot, bots off", K::Message, Json::object(), with(plain, {{"bot_id", "B9"}}), false},
      {"another bot, bots on", K::Message, Json{{"bots", true}}, with(plain, {{"bot_id", "B9"}}),
       true},
      {"a bot_message subtype", K::Message, Json{{"bots", "yes"}},
       with(plain, {{"subtype", "bot_message"}}), false},
      {"a null bot_id is no bot", K::Message, Json::object(), with(plain, {{"bot_id", nullptr}}),
       true},
      {"mine, mine unset", K::Message, Json::object(), with(plain, {{"user", "UME"}}), true},
      {"mine, mine off", K::Message, Json{{"mine", false}}, with(plain, {{"user", "UME"}}), false},
      {"a reply, replies off", K::Message, Json::object(), with(plain, {{"thread_ts", "0.5"}}),
       false},
      {"a reply, replies on", K::Message, Json{{"replies", true}},
       with(plain, {{"thread_ts", "0.5"}}), true},
      {"a broadcast reply", K::Message, Json::object(),
       with(plain, {{"thread_ts", "0.5"}, {"subtype", "thread_broadcast"}}), true},
      {"a thread's parent", K::Message, Json::object(), with(plain, {{"thread_ts", "1.000001"}}),
       true},
      {"contains, other case", K::Message, Json{{"contains", "  deploy done "}}, plain, true},
      {"contains, Unicode case", K::Message, Json{{"contains", "ÉTÉ"}},
       with(plain, {{"text", "un été"}}), true},
      {"contains, absent", K::Message, Json{{"contains", "rollback"}}, plain, false},
      {"contains, no text", K::Message, Json{{"contains", "x"}},
       Json{{"user", "U2"}, {"ts", "1.1"}}, false},
      {"a mention", K::Mention, Json::object(), plain, true},
      {"no mention", K::Mention, Json::object(), with(plain, {{"text", "hello @UME"}}), false},
      {"my own mention", K::Mention, Json::object(), with(plain, {{"user", "UME"}}), false},
      {"a direct message", K::Dm, Json::object(), with(plain, {{"channel_type", "im"}}), true},
      {"a group direct message", K::Dm, Json::object(), with(plain, {{"channel_type", "mpim"}}),
       false},
      {"my own direct message", K::Dm, Json::object(),
       with(plain, {{"channel_type", "im"}, {"user", "UME"}}), false},
      {"reactions take no messages", K::Reaction, Json::object(), plain, false},
      {"slash commands take no messages", K::Slash, Json::object(), plain, false},
  };
  // The row's description is printed on failure, and the remaining rows still run.
  for (const auto& c : cases)
    EXPECT_EQ(slack_message_passes(c.kind, c.settings, c.message, identity), c.passes) << c.what;

  // Without an identity yet, a mention can't be told.
  EXPECT_FALSE(slack_message_passes(K::Mention, Json::object(), plain, Json()));
  // With a null identity no id can match, so the own-post checks are skipped and an ordinary
  // message still passes.
  EXPECT_TRUE(slack_message_passes(K::Message, Json::object(), plain, Json()));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::slack
