// The four triggers on a test host: each kind's filters by a table, the bot's own events, the
// share of 25 a check with the rest waiting, repeats, a failing setting that leaves the queue,
// the reaction's message read (and the ids that never reach a path), and the samples.
#include "pipelines/nodes/discord/trigger.h"

#include <gtest/gtest.h>

#include "pipelines/engine/host.h"
#include "pipelines/nodes/discord/message.h"

namespace talvick::pipelines::nodes::discord {
namespace {

using core::Json;

// The three ids are also used inside the texts below: "<@900>" mentions the bot and "<@100>" the
// owner.
constexpr const char* kBot = "900";
constexpr const char* kOwner = "100";
constexpr const char* kOther = "200";

// Builds a server message that extra can change. A null in extra removes the member, so a null
// guild_id turns the event into a direct message. Other values replace the whole member: an author
// given in extra drops the author argument altogether.
Json message_event(std::string id, std::string author, std::string content, Json extra = Json::object()) {
  Json d = {{"id", std::move(id)},
            {"channel_id", "555"},
            {"guild_id", "777"},
            {"author", {{"id", std::move(author)}, {"username", "someone"}}},
            {"content", std::move(content)}};
  for (auto& [k, v] : extra.items()) {
    if (v.is_null())
      d.erase(k);
    else
      d[k] = v;
  }
  return {{"t", "MESSAGE_CREATE"}, {"d", d}, {"envelopeType", "discord"}};
}

// A null emoji_name leaves the emoji object out. The id inside member is "x" on purpose, so that
// reactedById can only be right when it is taken from user_id.
Json reaction_event(std::string message, std::string user, Json emoji_name) {
  Json d = {{"user_id", std::move(user)}, {"channel_id", "555"}, {"message_id", std::move(message)},
            {"guild_id", "777"},          {"member", {{"user", {{"id", "x"}, {"global_name", "Owner Name"}}}}}};
  if (!emoji_name.is_null()) d["emoji"] = {{"name", emoji_name}};
  return {{"t", "MESSAGE_REACTION_ADD"}, {"d", d}, {"envelopeType", "discord"}};
}

// Replaces both host calls a trigger makes with members of the fixture: queued and live_error
// decide what a check receives, message_answer decides what a message read returns, and drains and
// reads record that the calls took place.
class DiscordTriggerTest : public ::testing::Test {
 protected:
  DiscordTriggerTest() {
    host->on_live_events = [this](const std::string&, const std::string&) -> core::Result<engine::LiveBatch> {
      ++drains;
      // The error is returned before queued is moved, so a failing check leaves the events in
      // place.
      if (live_error) return core::fail(*live_error);
      engine::LiveBatch batch{std::move(queued), Json{{"botId", kBot}, {"ownerId", kOwner}}, 1};
      // A moved-from vector is valid but its content is unspecified, so it is cleared to make sure
      // the next check starts empty.
      queued.clear();
      return batch;
    };
    host->on_account_call = [this](const std::string& account, engine::ApiRequest request) -> engine::ApiResult {
      // The read is noted before the answer is chosen, so failed reads are recorded as well.
      reads.push_back(account + " " + request.method + " " + request.path);
      if (!message_answer) return std::unexpected(engine::ApiError::plain("Unknown Message", 404));
      engine::ApiResponse response;
      response.body = *message_answer;
      return response;
    };
  }
  // Every trigger gets the same key and, unless a test says otherwise, an account, because poll
  // refuses to work without one.
  std::unique_ptr<DiscordTriggerState> trigger(DiscordTriggerKind kind, Json settings,
                                               std::optional<std::string> account = "bot-1") {
    return std::make_unique<DiscordTriggerState>(kind, std::move(settings), "wf/t1", std::move(account), host);
  }
  // The ids of the items one check gives for these events.
  std::vector<std::string> check(DiscordTriggerState& t, std::vector<Json> events) {
    // Replaces whatever was queued, so events left over from an earlier call are lost. A failed
    // check comes back as a single "failed: " entry, which lets one comparison cover both
    // outcomes.
    queued = std::move(events);
    auto items = t.poll(0);
    if (!items) return {"failed: " + items.error().message};
    std::vector<std::string> out;
    for (const Json& i : *items) out.push_back(i.value("messageId", ""));
    return out;
  }

  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  std::vector<Json> queued;
  std::optional<std::string> live_error;
  std::optional<Json> message_answer;
  std::vector<std::string> reads;
  int drains = 0;
};

TEST_F(DiscordTriggerTest, EachKindFiltersByItsSettings) {
  using K = DiscordTriggerKind;
  // The blanks around the id show that the setting is trimmed before it is compared.
  const Json channel = {{"channel", " 555 "}};
  struct Case {
    const char* what;
    K kind;
    Json settings;
    Json event;
    bool counts;
  };
  // Each event has message id "1", so a case that counts gives exactly that id. The reaction cases
  // get it too, although message_answer is unset and the read fails with 404, because the item
  // then falls back to the event's own ids.
  const std::vector<Case> cases = {
      {"message in the channel", K::message, channel, message_event("1", kOther, "hello"), true},
      {"another channel", K::message, channel, message_event("1", kOther, "hi", {{"channel_id", "556"}}), false},
      {"the bot's own message", K::message, {{"channel", "555"}, {"bots", true}}, message_event("1", kBot, "hi"), false},
      {"a bot, bots unset", K::message, channel, message_event("1", kOther, "hi", {{"author", {{"id", "3"}, {"bot", true}}}}), false},
      {"a webhook, bots unset", K::message, channel, message_event("1", kOther, "hi", {{"webhook_id", "8"}}), false},
      {"a bot, bots on", K::message, {{"channel", "555"}, {"bots", true}},
       message_event("1", kOther, "hi", {{"author", {{"id", "3"}, {"bot", true}}}}), true},
      {"owner, mine unset", K::message, channel, message_event("1", kOwner, "hi"), true},
      {"owner, mine false", K::message, {{"channel", "555"}, {"mine", false}}, message_event("1", kOwner, "hi"), false},
      {"contains, other case", K::message, {{"channel", "555"}, {"contains", " Build "}}, message_event("1", kOther, "The BUILD is red"), true},
      {"contains, inside a word", K::message, {{"channel", "555"}, {"contains", "build"}}, message_event("1", kOther, "rebuilding"), true},
      {"contains, split", K::message, {{"channel", "555"}, {"contains", "build"}}, message_event("1", kOther, "Bui ld"), false},
      {"mention of the bot by another", K::mention, Json::object(), message_event("1", kOther, "<@!900> hi"), true},
      {"mention of the bot by the owner", K::mention, Json::object(), message_event("1", kOwner, "<@!900> hi"), false},
      {"role mention", K::mention, Json::object(), message_event("1", kOther, "<@&900> hi"), false},
      {"who me, bot mentioned", K::mention, {{"who", "me"}}, message_event("1", kOther, "<@900>"), false},
      {"who me, owner mentioned", K::mention, {{"who", "me"}}, message_event("1", kOther, "<@100>"), true},
      {"who bot, owner mentioned", K::mention, {{"who", "bot"}}, message_event("1", kOther, "<@100>"), false},
      {"mention in a DM", K::mention, Json::object(), message_event("1", kOther, "<@900>", {{"guild_id", nullptr}}), true},
      {"mention by a bot", K::mention, Json::object(), message_event("1", kOther, "<@900>", {{"author", {{"id", "3"}, {"bot", true}}}}), false},
      {"dm from the owner", K::dm, Json::object(), message_event("1", kOwner, "hi", {{"guild_id", nullptr}}), true},
      {"dm from another", K::dm, Json::object(), message_event("1", kOther, "hi", {{"guild_id", nullptr}}), false},
      {"dm from another, anyone", K::dm, {{"from", "anyone"}}, message_event("1", kOther, "hi", {{"guild_id", nullptr}}), true},
      {"server message, anyone", K::dm, {{"from", "anyone"}}, message_event("1", kOther, "hi"), false},
      {"empty guild id is a server", K::dm, {{"from", "anyone"}}, message_event("1", kOther, "hi", {{"guild_id", ""}}), false},
      {"dm from a bot", K::dm, {{"from", "anyone"}}, message_event("1", kOther, "hi", {{"guild_id", nullptr}, {"author", {{"id", "3"}, {"bot", true}}}}), false},
      {"a reaction to the message trigger", K::message, channel, reaction_event("1", kOwner, "\u2b50"), false},
      {"owner's star", K::reaction, {{"emoji", "\u2b50"}, {"by", "me"}}, reaction_event("1", kOwner, "\u2b50"), true},
      {"owner's thumbs", K::reaction, {{"emoji", "\u2b50"}, {"by", "me"}}, reaction_event("1", kOwner, "\U0001F44D"), false},
      {"another's star", K::reaction, {{"emoji", "\u2b50"}, {"by", "me"}}, reaction_event("1", kOther, "\u2b50"), false},
      {"another's star, anyone", K::reaction, {{"emoji", "\u2b50"}, {"by", "anyone"}}, reaction_event("1", kOther, "\u2b50"), true},
      {"the bot's own reaction", K::reaction, {{"by", "anyone"}}, reaction_event("1", kBot, "x"), false},
      {"colons around the name", K::reaction, {{"emoji", " :party: "}}, reaction_event("1", kOwner, "party"), true},
      {"name case differs", K::reaction, {{"emoji", "Party"}}, reaction_event("1", kOwner, "party"), false},
      {"no emoji, no setting", K::reaction, Json::object(), reaction_event("1", kOwner, nullptr), true},
      {"a message to the reaction trigger", K::reaction, Json::object(), message_event("1", kOwner, "hi"), false},
      {"not marked discord", K::message, channel, Json{{"t", "MESSAGE_CREATE"}, {"d", message_event("1", kOther, "x")["d"]}}, false},
      {"not an object", K::message, channel, Json("MESSAGE_CREATE"), false},
  };
  for (const auto& c : cases) {
    // A new trigger for each case keeps the remembered keys apart. With a shared one, id "1" would
    // be a repeat from the second match on.
    auto t = trigger(c.kind, c.settings);
    const auto got = check(*t, {c.event});
    EXPECT_EQ(got, c.counts ? std::vector<std::string>{"1"} : std::vector<std::string>{}) << c.what;
  }
}

TEST_F(DiscordTriggerTest, ItemsCarryTheRecordAndWhoItWasFrom) {
  auto mention = trigger(DiscordTriggerKind::mention, Json::object());
  // The mentions list supplies the name that replaces "<@900>" in the text. The long id is all
  // digits, so the record can also build a link from it.
  queued = {message_event("1200000000000000001", kOther, "<@900> look", {{"mentions", Json::array({{{"id", "900"}, {"username", "talvick"}}})}})};
  auto items = mention->poll(0);
  ASSERT_TRUE(items && items->size() == 1);
  const Json& item = items->front();
  EXPECT_EQ(item["text"], "@talvick look");
  EXPECT_EQ(item["change"], "mention");
  EXPECT_EQ(item["fromOwner"], false);
  EXPECT_EQ(item["link"], "https://discord.com/channels/777/555/1200000000000000001");

  // The event holds only a channel id; the name "general" comes from the trigger's settings.
  auto message = trigger(DiscordTriggerKind::message, {{"channel", "555"}, {"channelName", "general"}});
  queued = {message_event("2", kOwner, "mine")};
  items = message->poll(0);
  ASSERT_TRUE(items && items->size() == 1);
  EXPECT_EQ((*items)[0]["channelName"], "general");
  EXPECT_EQ((*items)[0]["fromOwner"], true);
}

TEST_F(DiscordTriggerTest, FailuresComeBeforeTheQueueIsTaken) {
  // With no account the check stops before it looks at the kind or the settings.
  auto no_account = trigger(DiscordTriggerKind::dm, Json::object(), std::nullopt);
  EXPECT_EQ(check(*no_account, {}), std::vector<std::string>{"failed: Connect this trigger to a Discord bot's messages."});
  // A channel of blanks is trimmed to nothing and fails like a missing one.
  auto no_channel = trigger(DiscordTriggerKind::message, {{"channel", "  "}});
  EXPECT_EQ(check(*no_channel, {message_event("1", kOther, "x")}),
            std::vector<std::string>{"failed: Choose a channel in this trigger's settings."});
  // Neither failing check asked the host for events, so the one queued for the second trigger is
  // untouched.
  EXPECT_EQ(drains, 0);
  EXPECT_EQ(queued.size(), 1u);  // still there for a fixed trigger
  // Set only now, so the checks above can't have met it. The next trigger passes both of its own
  // tests, and the host's error comes back unchanged.
  live_error = "Still connecting to Discord\u2026";
  auto t = trigger(DiscordTriggerKind::dm, Json::object());
  EXPECT_EQ(check(*t, {}), std::vector<std::string>{"failed: Still connecting to Discord\u2026"});
}

// Covers the carry-over between checks as well as the memory of what was delivered. "anyone" is
// needed because the events come from neither the owner nor the bot.
TEST_F(DiscordTriggerTest, TwentyFiveACheckTheRestWaitAndRepeatsAreDropped) {
  auto t = trigger(DiscordTriggerKind::dm, {{"from", "anyone"}});
  std::vector<Json> events;
  for (int i = 1; i <= 30; ++i) events.push_back(message_event(std::to_string(i), kOther, "x", {{"guild_id", nullptr}}));
  events.push_back(events.front());  // a repeat of message 1
  // 31 events go in and 25 items come out, so messages 26 to 30 and the repeat of 1 stay held in
  // the trigger.
  EXPECT_EQ(check(*t, events).size(), 25u);
  // The new copy of message 1 joins behind the six held events. Both copies are dropped as already
  // seen, which leaves five items.
  const auto rest = check(*t, {message_event("1", kOther, "again", {{"guild_id", nullptr}})});
  EXPECT_EQ(rest, (std::vector<std::string>{"26", "27", "28", "29", "30"}));
  // Nothing is held any more, so an empty queue gives an empty result and not an error.
  EXPECT_TRUE(check(*t, {}).empty());
}

// 1001 keys go in, 0 to 1000, and the last one pushes out key 0.
TEST_F(DiscordTriggerTest, SeenKeysHoldTheNewestThousand) {
  auto t = trigger(DiscordTriggerKind::dm, Json::object());
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(t->remember_discord_key(std::to_string(i)));
  EXPECT_FALSE(t->remember_discord_key("1000"));
  // A key that is found changes nothing, so looking for "1" neither renews nor removes it. The
  // order matters: adding "0" again below pushes "1" out.
  EXPECT_FALSE(t->remember_discord_key("1"));
  EXPECT_TRUE(t->remember_discord_key("0"));  // the oldest was forgotten
}

// Three cases run on one trigger, so each needs its own message id; a repeated one would be
// dropped as seen before it showed anything.
TEST_F(DiscordTriggerTest, AReactionReadsItsMessageOnceAndOnlyThroughDigitIds) {
  auto t = trigger(DiscordTriggerKind::reaction, {{"emoji", "\u2b50"}});
  // The answer's author is the owner, which sets fromOwner. That is separate from the reaction
  // filter, which looks at the user who reacted.
  message_answer = Json{{"id", "31"}, {"channel_id", "555"}, {"guild_id", "777"}, {"content", "ship it"},
                        {"author", {{"id", kOwner}, {"username", "me"}}}};
  // The same message, user and emoji twice give one key, so the second event stops before the
  // read: one item and one call.
  queued = {reaction_event("31", kOwner, "\u2b50"), reaction_event("31", kOwner, "\u2b50")};
  auto items = t->poll(0);
  ASSERT_TRUE(items && items->size() == 1);
  EXPECT_EQ(reads, std::vector<std::string>{"bot-1 GET channels/555/messages/31"});
  const Json& item = items->front();
  EXPECT_EQ(item["text"], "ship it");
  EXPECT_EQ(item["fromOwner"], true);
  EXPECT_EQ(item["reaction"], "\u2b50");
  // The name is taken from the event's member object, as the message read says nothing about who
  // reacted.
  EXPECT_EQ(item["reactedBy"], "Owner Name");
  EXPECT_EQ(item["reactedById"], kOwner);
  EXPECT_EQ(item["change"], "reaction");

  // The read fails: the item comes from the event's ids alone.
  message_answer.reset();
  queued = {reaction_event("32", kOwner, "\u2b50")};
  items = t->poll(0);
  ASSERT_TRUE(items && items->size() == 1);
  EXPECT_EQ((*items)[0]["text"], "");
  // The event names no author for the message, so user is null and fromOwner is false. The link
  // still works because it needs only the three ids.
  EXPECT_EQ((*items)[0]["user"], nullptr);
  EXPECT_EQ((*items)[0]["fromOwner"], false);
  EXPECT_EQ((*items)[0]["link"], "https://discord.com/channels/777/555/32");

  // A message id that isn't digits reaches nothing.
  reads.clear();
  Json crafted = reaction_event("1/../../guilds/9/bans/5", kOwner, "\u2b50");
  queued = {crafted};
  items = t->poll(0);
  // The reaction still counts and gives an item. The id just fails the digit test, so no call is
  // made and the link stays empty.
  ASSERT_TRUE(items && items->size() == 1);
  EXPECT_TRUE(reads.empty());
  EXPECT_EQ((*items)[0]["link"], "");
}

// Checks both ways through discord_trigger_run: a null input makes the sample for the kind, and
// any item given is returned as it is.
TEST_F(DiscordTriggerTest, EachKindHasItsOwnSample) {
  using K = DiscordTriggerKind;
  const std::vector<std::tuple<K, std::string, std::string, bool>> cases = {
      {K::message, "message", "Has anyone seen the new build?", false},
      {K::mention, "mention", "@Talvick can you look at this?", false},
      {K::dm, "dm", "Hi! Have you got a minute?", true},
      {K::reaction, "reaction", "A message that got a reaction", false},
  };
  for (const auto& [kind, change, text, dm] : cases) {
    registry::RunInfo run;
    std::vector<std::string> hidden;
    // 1234 is the context's time, which the sample must carry as its date.
    registry::StepContext context{std::nullopt, *host, "n1", 1234, run, hidden};
    auto out = discord_trigger_run(kind, context, Json::object(), Json());
    ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out));
    const Json& s = std::get<registry::StepOutput>(out).value;
    EXPECT_EQ(s["change"], change);
    EXPECT_EQ(s["text"], text);
    EXPECT_EQ(s["isDm"], dm);
    EXPECT_EQ(s["date"], 1234);
    EXPECT_EQ(s["sample"], true);
    // Only the reaction sample has the extra reaction members; the others must not show a field
    // their real items lack.
    EXPECT_EQ(s.contains("reaction"), kind == K::reaction);
    EXPECT_FALSE(s.contains("link"));
    // An item from the trigger passes unchanged.
    auto passed = discord_trigger_run(kind, context, Json::object(), Json{{"messageId", "5"}});
    // The item has a single member, so equality also shows that nothing from the sample is mixed
    // in.
    EXPECT_EQ(std::get<registry::StepOutput>(passed).value, (Json{{"messageId", "5"}}));
  }
}

// Both user forms count, with and without "!". The id must fill the token up to ">", so 12 is not
// found in 123, a role with the same number is no match, and an empty id fails even where the text
// holds "<@>".
TEST(DiscordMentions, TokenForms) {
  EXPECT_TRUE(mentions_discord_user("hi <@12>", "12"));
  EXPECT_TRUE(mentions_discord_user("<@!12>", "12"));
  EXPECT_FALSE(mentions_discord_user("<@123>", "12"));
  EXPECT_FALSE(mentions_discord_user("<@&12>", "12"));
  EXPECT_FALSE(mentions_discord_user("<@>", ""));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::discord
