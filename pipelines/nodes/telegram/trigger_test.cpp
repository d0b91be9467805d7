// The message trigger on a test host: the cursor's reading, each filter by a table, the share of
// 25 a check with the rest waiting, repeats, and the linked-chat rule.
#include "pipelines/nodes/telegram/trigger.h"

#include <gtest/gtest.h>

#include "pipelines/engine/host.h"

namespace talvick::pipelines::nodes::telegram {
namespace {

using core::Json;

constexpr std::uint64_t kNow = 1'793'100'600'000;  // second 1793100600
// kNow in whole seconds, which is the date a first check gives the cursor.
constexpr std::int64_t kSecond = 1'793'100'600;

// The defaults get through every filter: the date is one second past a fresh cursor, and sender 42
// is the fixture's linked chat. Outside private chats the chat id is -100, so there only the
// sender's id can match the linked chat.
Json update(std::int64_t id, std::string text, std::int64_t date = kSecond + 1, std::string type = "private",
            std::int64_t from = 42, bool bot = false) {
  return {{"envelopeType", "telegram"},
          {"update_id", id},
          {"message",
           {{"message_id", id},
            {"date", date},
            {"text", std::move(text)},
            {"chat", {{"id", type == "private" ? from : -100}, {"type", type}}},
            {"from", {{"id", from}, {"is_bot", bot}, {"first_name", "Ann"}}}}}};
}

// Stands in for the bot's hub: every poll calls the callback set here, which reads the members
// below at that moment. A test can therefore change the queue, the linked chat or the identity
// between two polls of the same trigger.
class TelegramTriggerTest : public ::testing::Test {
 protected:
  TelegramTriggerTest() {
    host->on_live_events = [this](const std::string&, const std::string&) -> core::Result<engine::LiveBatch> {
      // With the identity unknown the info is null, not an object with an empty meChat. The
      // trigger waits on the first and fails on the second.
      engine::LiveBatch batch{std::move(queued),
                              identity_known ? Json{{"meChat", me_chat}, {"botUsername", "helper_bot"}} : Json(), 1};
      // A moved-from vector has no promised content, so it is cleared to make sure each event is
      // delivered once.
      queued.clear();
      return batch;
    };
  }
  // The key "wf/t1" and the account "bot-1" give the cursor key "telegram/wf/t1/bot-1" used
  // throughout the tests.
  std::unique_ptr<TelegramTriggerState> trigger(Json settings, std::optional<std::string> account = "bot-1") {
    return std::make_unique<TelegramTriggerState>(std::move(settings), "wf/t1", std::move(account), host);
  }
  // A failure becomes a single "failed: ..." text, so one comparison covers both outcomes and a
  // mismatch prints the reason.
  static std::vector<std::string> texts(const engine::TriggerItems& items) {
    if (!items) return {"failed: " + items.error().message};
    std::vector<std::string> out;
    for (const Json& i : *items) out.push_back(i.value("text", ""));
    return out;
  }

  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  std::vector<Json> queued;
  std::string me_chat = "42";
  bool identity_known = true;
};

TEST(TelegramCursor, ReadsDateAndUpdateId) {
  using Pair = std::pair<std::uint64_t, std::int64_t>;
  // Either half may carry a "+", but only the update id may be negative. A sign without digits, an
  // empty half and a date beyond 64 bits all give none.
  const std::vector<std::pair<std::string, std::optional<Pair>>> cases = {
      {"abc", std::nullopt}, {"12", std::nullopt},     {":5", std::nullopt},  {"+:5", std::nullopt},
      {"-3:5", std::nullopt}, {"5:x", std::nullopt},   {"5:", std::nullopt},  {"99999999999999999999:1", std::nullopt},
      {"+7:-2", Pair{7, -2}}, {"7:+3", Pair{7, 3}},    {"0:0", Pair{0, 0}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_telegram_cursor(text), want) << text;
}

TEST_F(TelegramTriggerTest, FirstCheckStartsNowAndLaterOnesTakeOnlyNewer) {
  auto t = trigger({{"from", "anyone"}});
  // Dated ten seconds before the check, so it lies behind the cursor that this first poll creates.
  queued = {update(5, "before the start", kSecond - 10)};
  EXPECT_EQ(texts(t->poll(kNow)), std::vector<std::string>{});
  EXPECT_EQ(host->cursors().at("telegram/wf/t1/bot-1"), "1793100600:0");

  // Same second with a higher id counts; at or below the cursor's id doesn't; a repeat starts one run.
  host->save_trigger_position("telegram/wf/t1/bot-1", std::string("1793100600:5"));
  // With the cursor at 1793100600:5, id 3 is behind it, id 9 moves it to 1793100600:9 and id 10 to
  // 1793100601:10, where the repeat is no longer ahead. The last two aren't Telegram events and
  // leave the cursor alone.
  queued = {update(3, "same second, lower id", kSecond), update(9, "same second, higher id", kSecond),
            update(10, "later"), update(10, "later"), Json("x"), Json{{"envelopeType", "slack"}}};
  EXPECT_EQ(texts(t->poll(kNow)), (std::vector<std::string>{"same second, higher id", "later"}));
  EXPECT_EQ(host->cursors().at("telegram/wf/t1/bot-1"), "1793100601:10");
  // With nothing queued or held, the check succeeds with an empty list and doesn't fail.
  auto items = t->poll(kNow);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());

  // An unreadable cursor counts as missing.
  host->save_trigger_position("telegram/wf/t1/bot-1", std::string("5:x"));
  // The cursor restarts at 1793100600:0, so a message from the second before is skipped although
  // its id is new.
  queued = {update(11, "after a bad cursor", kSecond - 1)};
  EXPECT_EQ(texts(t->poll(kNow)), std::vector<std::string>{});
  EXPECT_EQ(host->cursors().at("telegram/wf/t1/bot-1"), "1793100600:0");
}

TEST_F(TelegramTriggerTest, ThirtyMessagesGiveTwentyFiveNowAndFiveNext) {
  auto t = trigger({{"from", "anyone"}});
  (void)t->poll(kNow);
  // All thirty share one second, so their order against the cursor rests on the ids 100 to 129
  // alone.
  for (int i = 0; i < 30; ++i) queued.push_back(update(100 + i, "m" + std::to_string(i)));
  auto first = t->poll(kNow);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 25u);
  EXPECT_EQ((*first)[24]["text"], "m24");
  // Id 124 belongs to the 25th message: the saved position covers only what was walked, not the
  // five still held.
  EXPECT_EQ(host->cursors().at("telegram/wf/t1/bot-1"), "1793100601:124");
  // The host's queue is already empty here, so these five come from the trigger's own held events.
  EXPECT_EQ(texts(t->poll(kNow)), (std::vector<std::string>{"m25", "m26", "m27", "m28", "m29"}));
  EXPECT_EQ(host->cursors().at("telegram/wf/t1/bot-1"), "1793100601:129");
}

// Each case polls once to set the cursor, then sends one event through a trigger of its own, so no
// seen ids or held events carry over.
TEST_F(TelegramTriggerTest, FiltersBySenderChatAndStart) {
  struct Case {
    const char* what;
    Json settings;
    Json event;
    bool item;
  };
  // The text is empty so that the prefix has to be looked for in the caption.
  Json photo = update(0, "");
  photo["message"]["caption"] = "/note the receipt";
  Json channel = update(0, "post", kSecond + 1, "channel");
  // Copied before "message" is erased below, since the trigger prefers "message" when both are
  // there. The sender is removed too, so the case shows that a post without one still passes for
  // "anyone".
  channel["channel_post"] = channel["message"];
  channel["channel_post"].erase("from");
  channel.erase("message");
  const std::vector<Case> cases = {
      {"mine", {{"from", "me"}}, update(0, "hi"), true},
      {"someone else", {{"from", "me"}}, update(0, "hi", kSecond + 1, "private", 77), false},
      {"anyone", {{"from", "anyone"}}, update(0, "hi", kSecond + 1, "private", 77), true},
      {"a bot", {{"from", "anyone"}}, update(0, "hi", kSecond + 1, "private", 77, true), false},
      {"group, private only", {{"from", "anyone"}, {"chats", "private"}}, update(0, "hi", kSecond + 1, "group"), false},
      {"private, groups only", {{"from", "anyone"}, {"chats", "groups"}}, update(0, "hi"), false},
      {"channel post, groups only", {{"from", "anyone"}, {"chats", "groups"}}, channel, true},
      {"command with bot name", {{"startsWith", "/Note "}}, update(0, " /note@MyBot buy milk"), true},
      {"other command", {{"startsWith", "/note"}}, update(0, "/todo buy milk"), false},
      {"longer word", {{"startsWith", "/note"}}, update(0, "/notebook"), true},
      {"no slash", {{"startsWith", "/note"}}, update(0, "note"), false},
      {"caption", {{"startsWith", "/note"}}, photo, true},
  };
  // Replaces the 0 in the table with a rising id, 1001 for the first case, so the cursor check can
  // tell that this case's own event moved it.
  std::int64_t id = 1000;
  for (const auto& c : cases) {
    auto t = trigger(c.settings);
    (void)t->poll(kNow);
    Json event = c.event;
    event["update_id"] = ++id;
    queued = {event};
    auto items = t->poll(kNow);
    ASSERT_TRUE(items) << c.what << ": " << items.error().message;
    EXPECT_EQ(items->size(), c.item ? 1u : 0u) << c.what;
    // A dropped message still moves the cursor.
    EXPECT_EQ(host->cursors().at("telegram/wf/t1/bot-1"), "1793100601:" + std::to_string(id)) << c.what;
    host->save_trigger_position("telegram/wf/t1/bot-1", std::nullopt);
  }
}

TEST_F(TelegramTriggerTest, SettingsFailuresKeepWhatWasQueued) {
  // Without an account the poll fails before it asks the host for events.
  EXPECT_EQ(texts(trigger({}, std::nullopt)->poll(kNow)),
            std::vector<std::string>{"failed: Connect this trigger to a Telegram bot's messages."});
  auto t = trigger({{"from", "me"}});
  // An empty meChat means the bot is known but no phone is linked.
  me_chat.clear();
  (void)t->poll(kNow);
  // The failed poll above stopped before it reached the cursor, so no position exists yet and the
  // test writes one itself.
  host->save_trigger_position("telegram/wf/t1/bot-1", std::string("1793100600:0"));
  queued = {update(7, "before the link")};
  EXPECT_EQ(texts(t->poll(kNow)),
            std::vector<std::string>{"failed: Link your phone first: Pipelines → Accounts → Telegram → Link my phone."});
  me_chat = "42";
  // Nothing new was queued. The failed check had already taken the message from the host, and it
  // waited in the trigger until the link was there.
  EXPECT_EQ(texts(t->poll(kNow)), std::vector<std::string>{"before the link"});
  // Destroying the trigger ends its subscription under the trigger key, not under the longer
  // cursor key.
  t.reset();
  EXPECT_EQ(host->stopped_subscribers().back(), "wf/t1");
}

TEST_F(TelegramTriggerTest, TheFirstLookBeforeTheHubKnowsTheBotWaitsInsteadOfFailing) {
  // Just after switching on, the bot's poll hasn't read the linked chat yet.
  identity_known = false;
  auto t = trigger({{"from", "me"}});
  queued = {update(7, "early")};
  // An empty success, not a failure. This poll has still stored the cursor at kNow and kept the
  // event.
  EXPECT_EQ(texts(t->poll(kNow)), std::vector<std::string>{});
  identity_known = true;
  // The event is dated one second after that cursor, so it counts as new once the linked chat is
  // known.
  EXPECT_EQ(texts(t->poll(kNow)), std::vector<std::string>{"early"});
  // Once known, an unlinked bot is said so.
  me_chat.clear();
  EXPECT_EQ(texts(t->poll(kNow)),
            std::vector<std::string>{"failed: Link your phone first: Pipelines → Accounts → Telegram → Link my phone."});
}

}  // namespace
}  // namespace talvick::pipelines::nodes::telegram
