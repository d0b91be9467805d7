#include "pipelines/live/registry.h"

#include "core/shared_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvick::pipelines::live {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  LiveConnections table{"Slack", clock};

  std::string outcome(const std::string& account, const std::string& key) {
    auto reg = table.register_subscriber(account, key);
    if (!reg.result) return "error " + reg.result.error().message;
    return "events " + std::to_string(reg.result->events.size());
  }
};

TEST_F(RegistryTest, ConnectingAnswersEmptyBatchesForTheGraceOnly) {
  auto first = table.register_subscriber("a", "t1");
  ASSERT_TRUE(first.result);
  EXPECT_TRUE(first.start);
  EXPECT_FALSE(table.register_subscriber("a", "t2").start);
  struct Case {
    core::Millis at_ms;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {29'999, "events 0"},
      {30'000, "events 0"},
      {30'001, "error Still connecting to Slack\u2026"},
  };
  core::Millis now = 0;
  for (const auto& c : cases) {
    clock->set_wall(clock->now_ms() + (c.at_ms - now));
    now = c.at_ms;
    EXPECT_EQ(outcome("a", "t1"), c.expected) << c.at_ms;
  }
  // Queued events come out even past the grace; the error returns once they are taken.
  EXPECT_TRUE(table.deliver("a", "events_api", std::nullopt, Json{{"n", 1}}));
  EXPECT_EQ(outcome("a", "t1"), "events 1");
  EXPECT_EQ(outcome("a", "t1"), "error Still connecting to Slack\u2026");
  // A clock that went backwards counts as no time passed.
  LiveConnections other("Discord", clock);
  (void)other.register_subscriber("b", "t");
  clock->set_wall(clock->now_ms() - 100'000);
  auto back = other.register_subscriber("b", "t");
  EXPECT_TRUE(back.result);
}

TEST_F(RegistryTest, FailedHandsOutQueuedEventsBeforeItsText) {
  (void)table.register_subscriber("a", "t");
  for (int i = 0; i < 3; ++i) table.deliver("a", "events_api", std::nullopt, Json{{"n", i}});
  table.set_status("a", ConnectionStatus::failed("The Slack connection broke: x"), CountIt::Yes);
  auto batch = table.register_subscriber("a", "t");
  ASSERT_TRUE(batch.result);
  ASSERT_EQ(batch.result->events.size(), 3u);
  EXPECT_EQ(batch.result->events[0].json()["n"], 0);
  EXPECT_EQ(batch.result->events[2].json()["n"], 2);
  EXPECT_EQ(batch.result->events[1].json()["envelopeType"], "events_api");
  EXPECT_EQ(outcome("a", "t"), "error The Slack connection broke: x");
}

TEST_F(RegistryTest, QueuesAndKeysStayBounded) {
  (void)table.register_subscriber("a", "t1");
  (void)table.register_subscriber("a", "t2");
  for (int i = 0; i < 501; ++i) table.deliver("a", "events_api", std::nullopt, Json{{"n", i}});
  table.set_status("a", ConnectionStatus::connected(), CountIt::Yes);
  for (const char* key : {"t1", "t2"}) {
    auto batch = table.register_subscriber("a", key);
    ASSERT_EQ(batch.result->events.size(), 500u);
    EXPECT_EQ(batch.result->events.front().json()["n"], 1);
    EXPECT_EQ(batch.result->events.back().json()["n"], 500);
  }

  EXPECT_TRUE(table.deliver("a", "events_api", "Ev1", Json::object()));
  EXPECT_FALSE(table.deliver("a", "events_api", "Ev1", Json::object()));
  EXPECT_EQ(table.register_subscriber("a", "t1").result->events.size(), 1u);
  for (int i = 0; i < 1999; ++i)
    ASSERT_TRUE(table.deliver("a", "events_api", "k" + std::to_string(i), Json::object()));
  EXPECT_FALSE(table.deliver("a", "events_api", "Ev1", Json::object())) << "2000 keys held";
  EXPECT_TRUE(table.deliver("a", "events_api", "k-last", Json::object()));
  EXPECT_TRUE(table.deliver("a", "events_api", "Ev1", Json::object()))
      << "the oldest key is forgotten";
  EXPECT_FALSE(table.deliver("nobody", "events_api", std::nullopt, Json::object()));
}

TEST_F(RegistryTest, SubscribersExpireAtTheirLimitAndTheLastTakesTheEntry) {
  struct Case {
    core::Millis idle_ms;
    bool survives;
  };
  for (const Case c : {Case{299'999, true}, Case{300'000, false}}) {
    LiveConnections t("Slack", clock);
    (void)t.register_subscriber("a", "old");
    clock->advance(0);
    clock->set_wall(clock->now_ms() + c.idle_ms);
    EXPECT_EQ(t.still_wanted("a"), c.survives) << c.idle_ms;
    // Gone entries start afresh with the start flag.
    EXPECT_EQ(t.register_subscriber("a", "new").start, !c.survives) << c.idle_ms;
  }
  // One key on two accounts goes from both; the entries stay until their checks.
  (void)table.register_subscriber("a", "k");
  (void)table.register_subscriber("b", "k");
  (void)table.register_subscriber("b", "other");
  table.remove_subscriber("k");
  EXPECT_TRUE(table.status("a").has_value());
  EXPECT_FALSE(table.still_wanted("a"));
  EXPECT_FALSE(table.status("a").has_value());
  EXPECT_TRUE(table.still_wanted("b"));
  EXPECT_FALSE(table.still_wanted("never"));
}

TEST_F(RegistryTest, StatusCountsGreetingsAndInfoIsCopied) {
  (void)table.register_subscriber("a", "t");
  table.set_info("a", Json{{"teamId", "T1"}});
  table.set_status("a", ConnectionStatus::connected(), CountIt::Yes);
  table.set_status("a", ConnectionStatus::connected(), CountIt::No);
  table.set_status("a", ConnectionStatus::connected(), CountIt::Yes);
  table.set_status("nobody", ConnectionStatus::connected(), CountIt::Yes);
  auto batch = table.register_subscriber("a", "t");
  ASSERT_TRUE(batch.result);
  EXPECT_EQ(batch.result->connects, 2u);
  EXPECT_EQ(batch.result->info["teamId"], "T1");
  table.deliver("a", "slash_commands", std::nullopt, Json());
  EXPECT_EQ(table.register_subscriber("a", "t").result->events.at(0).json(),
            (Json{{"envelopeType", "slash_commands"}}));
}

TEST_F(RegistryTest, PoisonedTableRefusesEverything) {
  (void)table.register_subscriber("a", "t");
  table.poison_for_test();
  auto reg = table.register_subscriber("a", "t");
  ASSERT_FALSE(reg.result);
  EXPECT_EQ(reg.result.error().message, "Slack connections poisoned");
  EXPECT_FALSE(reg.start);
  EXPECT_FALSE(table.still_wanted("a"));
  EXPECT_FALSE(table.deliver("a", "events_api", std::nullopt, Json::object()));
}

// Members read from their message's text as the subscriber takes the event: every subscriber
// gets the whole values (its own copies) beside the event's other members and its
// "envelopeType", in queue order with events queued whole; a value that doesn't read (past its
// nesting limit, empty, outside the text) is null; a value without a name is the event itself.
TEST_F(RegistryTest, LaterMembersAreReadAsTheEventIsTaken) {
  (void)table.register_subscriber("a", "t1");
  (void)table.register_subscriber("a", "t2");
  using Later = LiveConnections::LaterMembers;
  const std::string d = R"({"id":"9","author":{"name":"gr\u00e4ce"},"n":[1,-2,0.5]})";
  const std::string frame = R"({"op":0,"t":"MESSAGE_CREATE","d":)" + d + "}";
  const std::size_t t_at = frame.find(R"("MESSAGE_CREATE")"), d_at = frame.find(d);
  auto later = [](std::vector<Later::Member> members, std::size_t depth, std::string text) {
    Later out;
    for (std::size_t i = 0; i < members.size(); ++i) out.members[i] = members[i];
    out.count = members.size();
    out.depth_limit = depth;
    out.text = std::move(text);
    return out;
  };
  std::vector<LiveConnections::Delivery> run;
  run.push_back({"discord", "m/9", Json(),
                 later({{"t", t_at, t_at + 16}, {"d", d_at, d_at + d.size()}}, 63, frame)});
  run.push_back({"discord", "m/10", Json{{"t", "TYPING"}, {"d", 1}}, std::nullopt});
  run.push_back({"discord", "m/11", Json{{"t", "DEEP"}}, later({{"d", 0, 6}, {"e", 2, 1}}, 3, "[[[]]]")});
  run.push_back({"discord", "m/12", Json{{"t", "EMPTY"}}, later({{"d", 0, 0}, {"e", 0, 99}}, 3, "[]")});
  // Without a name: the value is the event itself, an object's members or none.
  const std::string payload = R"({"event_id":"Ev1","event":{"text":"hi"}})";
  const std::string envelope = R"({"envelope_id":"e1","payload":)" + payload + "}";
  const std::size_t p_at = envelope.find(payload);
  run.push_back({"events_api", "Ev1", Json(), later({{"", p_at, p_at + payload.size()}}, 127, envelope)});
  run.push_back({"events_api", "Ev2", Json(), later({{"", 0, 5}}, 127, "[1,2]")});
  EXPECT_EQ(table.deliver_all("a", std::span<LiveConnections::Delivery>(run)), 6u);
  const std::vector<Json> expected = {
      {{"t", "MESSAGE_CREATE"}, {"envelopeType", "discord"}, {"d", core::parse_json<Json>(d).value()}},
      {{"t", "TYPING"}, {"envelopeType", "discord"}, {"d", 1}},
      {{"t", "DEEP"}, {"envelopeType", "discord"}, {"d", nullptr}, {"e", nullptr}},
      {{"t", "EMPTY"}, {"envelopeType", "discord"}, {"d", nullptr}, {"e", nullptr}},
      {{"event_id", "Ev1"}, {"event", {{"text", "hi"}}}, {"envelopeType", "events_api"}},
      {{"envelopeType", "events_api"}},
  };
  for (const char* subscriber : {"t1", "t2"}) {
    auto batch = table.register_subscriber("a", subscriber);
    ASSERT_TRUE(batch.result);
    ASSERT_EQ(batch.result->events.size(), expected.size()) << subscriber;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // Each member alone, as the whole event has it, before the event is made whole.
      auto& event = batch.result->events[i];
      for (const char* name : {"t", "d", "e", "envelopeType", "event_id", "event", "absent"})
        EXPECT_EQ(event.member(name), core::json_member(expected[i], name)) << subscriber << " " << i << " " << name;
      EXPECT_EQ(event.json(), expected[i]) << subscriber << " " << i;
      EXPECT_EQ(event.member("t"), core::json_member(expected[i], "t")) << "made whole: " << i;
    }
  }
}

}  // namespace
}  // namespace talvick::pipelines::live
