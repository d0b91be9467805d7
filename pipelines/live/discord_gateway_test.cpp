// The Discord gateway: its frames and tables, the identify limit (kept in a real store's cursors
// table across hubs), and whole sessions against the gateway stand-in
// (tests/support/discord_gateway_peer.h) over real WSS, with an injected clock for the waits and
// a seeded random for the pauses: identify, dispatches queued once, zombie → 4000 → resume with
// the repeats of the resume dropped, opcodes 7 and 9, each close code's wait and next greeting,
// Hello's limit, the idle close, and the session through the real accounts service.
#include "pipelines/live/discord_gateway.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <thread>

#include "core/endpoints.h"
#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/bot_accounts.h"
#include "pipelines/auth/renew.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/discord_gateway_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/gateway_frame_reference.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::live {
namespace {

using namespace std::chrono_literals;
using test::DiscordGatewayPeer;
using Script = DiscordGatewayPeer::Script;

// Members of the wrong kind don't fail a frame: -1, 1.5 and "3" leave op or s empty, and a numeric
// "t" reads as "". Only the frame as a whole can be refused: an array at the top, text that isn't
// JSON, or 70 levels of nesting against a limit of 64, whether at the top or inside "d".
TEST(DiscordGatewayFrames, ReadsMembersByNameAndKind) {
  struct Case {
    std::string text;
    bool read;
    std::optional<std::uint64_t> op, s;
    std::string t;
  };
  // The columns are text, whether it reads, then op, s and t. In the refused rows the last three
  // only fill the place, since the loop goes on before comparing them.
  const std::vector<Case> cases = {
      {R"({"op":0,"s":7,"t":"READY","d":{}})", true, 0, 7, "READY"},
      {R"({"t":"X","s":null,"op":11})", true, 11, std::nullopt, "X"},
      {R"({"op":-1,"s":-2,"t":5})", true, std::nullopt, std::nullopt, ""},
      {R"({"op":1.5,"s":"3"})", true, std::nullopt, std::nullopt, ""},
      {R"([1,2])", false, {}, {}, ""},
      {"not json", false, {}, {}, ""},
      {std::string(70, '[') + std::string(70, ']'), false, {}, {}, ""},
      {R"({"d":)" + std::string(70, '[') + std::string(70, ']') + "}", false, {}, {}, ""},
  };
  for (const auto& c : cases) {
    auto frame = read_gateway_frame(c.text);
    // A mismatch ends the test here, so the skip below is reached just for texts that were meant
    // to be refused.
    ASSERT_EQ(frame.has_value(), c.read) << c.text;
    if (!frame) continue;
    EXPECT_EQ(frame->op, c.op) << c.text;
    EXPECT_EQ(frame->s, c.s) << c.text;
    EXPECT_EQ(frame->t, c.t) << c.text;
  }
  EXPECT_FALSE(read_gateway_frame(std::string(kGatewayFrameMax + 1, ' ')));
}

// No row says what it expects: the head reader is held against a strict reference reader, for
// texts both must refuse as well as for those both must read. A new odd text can be added to the
// list without working out its result.
TEST(DiscordGatewayFrames, HeadReadsAsTheStrictReader) {
  // The frame's own object is one level, so 62 brackets inside "d" make 63 levels and 63 brackets
  // make 64. The two texts sit on either side of the depth limit, and a change of one level in how
  // either reader counts shows up here.
  const std::string deep_d = R"({"op":0,"d":)" + std::string(62, '[') + std::string(62, ']') + "}";
  const std::string too_deep_d = R"({"op":0,"d":)" + std::string(63, '[') + std::string(63, ']') + "}";
  const std::vector<std::string> cases = {
      R"({"op":0,"s":7,"t":"MESSAGE_CREATE","d":{"id":"12","channel_id":"5","content":"hi","mentions":[]}})",
      R"({"t":"MESSAGE_REACTION_ADD","s":8,"op":0,"d":{"message_id":"1","user_id":"2","emoji":{"name":"\u2b50"}}})",
      R"( { "op" : 10 , "d" : { "heartbeat_interval" : 41250 } } )",
      R"({"op":11})",
      R"({"op":9,"d":true})",
      R"({"op":0,"s":1,"t":"GUILD_CREATE","d":{"members":[{"n":1.5e3},{"n":-0},{"n":0.25}],"x":null,"y":false}})",
      // Escapes in names and texts: read as the strict reader decodes them.
      R"({"\u006fp":0,"\u0074":"MESSAGE\u005fCREATE","d":{"id":"1"}})",
      R"({"op":0,"t":"caf\u00e9 \ud83d\ude00","d":"x\"y\\z\/\b\f\n\r\t"})",
      "{\"op\":0,\"t\":\"caf\xc3\xa9\",\"d\":{\"content\":\"\xe2\x98\x85\"}}",
      // The last of a repeated member counts.
      R"({"op":1,"op":0,"t":"A","t":"B","s":1,"s":2})",
      // Numbers that aren't unsigned integers, and ones that don't read at all.
      R"({"op":-1,"s":1.0,"t":5})",
      R"({"op":18446744073709551615,"s":18446744073709551616})",
      R"({"op":0,"s":)" + std::string(400, '9') + "}",
      R"({"op":0,"d":1e400})",
      R"({"op":0,"d":1e-400})",
      R"({"op":0,"d":01})",
      R"({"op":0,"d":1.})",
      R"({"op":0,"d":.5})",
      R"({"op":0,"d":-})",
      R"({"op":0,"d":1.5.3})",
      R"({"op":0,"d":1e5e5})",
      // Texts the strict reader refuses.
      R"({"op":0,"t":"\x"})",
      R"({"op":0,"t":"\u12"})",
      R"({"op":0,"t":"\udc00"})",
      R"({"op":0,"t":"\ud800x"})",
      "{\"op\":0,\"t\":\"a\tb\"}",
      "{\"op\":0,\"t\":\"\xff\"}",
      "{\"op\":0,\"d\":{\"\xc3\":1}}",
      // Shapes.
      R"({})",
      R"({"op":0,})",
      R"({"op":0,"d":[1,]})",
      R"({"op":0,"d":{"a":1,}})",
      R"({"op":0 "s":1})",
      R"({"op":0,"d":{"a" 1}})",
      R"({"op":0,"d":nul})",
      R"({"op":0,"d":tru})",
      R"({"op":0,"d":[1 2]})",
      R"({"op":0}x)",
      R"({"op":0} )",
      R"([1,2])",
      R"("op")",
      R"(5)",
      "not json",
      "",
      R"({"op":0,"d":{"a":[)",
      R"({"op":0,"t":"abc)",
      R"({"op)",
      R"({op:0})",
      deep_d,
      too_deep_d,
      std::string(70, '[') + std::string(70, ']'),
  };
  for (const auto& text : cases) {
    // Cut short because some rows are hundreds of characters long, such as the number of 400
    // nines.
    SCOPED_TRACE(text.substr(0, 120));
    // No value means the head reader and the reference agree, including on a refusal.
    EXPECT_EQ(test::gateway_head_difference(text), std::nullopt);
    // The trees of "d" are compared just for texts the reference reads; a refused text has no tree
    // to compare.
    if (auto reference = test::strict_gateway_frame(text)) {
      const auto frame = read_gateway_frame(text);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->d, reference->d);
    }
  }
  // Agreement with the reference doesn't say on which side of the limit a text falls, so the two
  // depths and the size cap are also checked outright.
  EXPECT_TRUE(read_gateway_head(deep_d)) << "62 levels inside the frame still read";
  EXPECT_FALSE(read_gateway_head(too_deep_d));
  EXPECT_FALSE(read_gateway_head(std::string(kGatewayFrameMax + 1, ' ')));
}

// The two kinds treat missing members differently. A message without a text id gets no key at all,
// while a reaction puts an empty text in each gap, so that one without an emoji still has "r/1/2/"
// and one with null data has "r///".
TEST(DiscordGatewayFrames, KeysOfPassedDispatches) {
  const std::vector<std::tuple<std::string, Json, std::optional<std::string>>> cases = {
      {"MESSAGE_CREATE", {{"id", "12"}}, "m/12"},
      {"MESSAGE_CREATE", {{"id", 12}}, std::nullopt},
      {"MESSAGE_REACTION_ADD", {{"message_id", "1"}, {"user_id", "2"}, {"emoji", {{"name", "x"}}}}, "r/1/2/x"},
      {"MESSAGE_REACTION_ADD", {{"message_id", "1"}, {"user_id", "2"}}, "r/1/2/"},
      {"MESSAGE_REACTION_ADD", Json(), "r///"},
      {"TYPING_START", {{"id", "1"}}, std::nullopt},
  };
  for (const auto& [t, d, key] : cases) EXPECT_EQ(dispatch_key(t, d), key) << t << " " << d.dump();
  // The name has to match exactly: an edited message carries an id too, but its dispatch isn't
  // passed on.
  EXPECT_TRUE(is_passed_dispatch("MESSAGE_CREATE"));
  EXPECT_FALSE(is_passed_dispatch("MESSAGE_UPDATE"));
  EXPECT_FALSE(is_passed_dispatch("GUILD_CREATE"));
}

// The key from the text of "d", as the queued dispatch gets it, against the key of its tree.
TEST(DiscordGatewayFrames, KeysFromTheTextAsFromTheTree) {
  // The rows are where reading text could part from reading a tree: escapes inside an id, an "id"
  // that belongs to the nested author, and repeated names. For {"id":"1","id":"2"} the key is m/2,
  // and an "emoji" of 5 after an emoji object must take the earlier name away again.
  const std::vector<std::string> texts = {
      R"({"id":"12","channel_id":"5"})",
      R"({"id":12})",
      R"({"id":"1","id":"2"})",
      R"({"id":"\u0031\"2"})",
      R"({"author":{"id":"7"},"content":"x"})",
      R"({"message_id":"1","user_id":"2","emoji":{"name":"x"}})",
      R"({"message_id":"1","user_id":"2","emoji":{"name":"\u2b50","name":"\ud83d\ude00"}})",
      R"({"message_id":"1","emoji":{"name":"x"},"emoji":5,"user_id":"2"})",
      R"({"message_id":"1","emoji":{"id":null},"user_id":[2]})",
      R"({"message_id":1,"user_id":null,"emoji":{"name":{"name":"x"}}})",
      R"({"emoji":"x","name":"y"})",
      R"(["id","12"])",
      R"("id")",
      "null",
      "",
      "{\"id\":\"caf\xc3\xa9\"}",
  };
  for (const std::string& text : texts) {
    // Empty text is how a head shows a frame without "d". Its tree is null, so it is set directly
    // and not handed to the parser.
    const Json tree = text.empty() ? Json() : core::parse_json<Json>(text).value();
    // Each text is tried under all three names, also those it wasn't written for, because the key
    // of its tree supplies the expected value.
    for (const char* t : {"MESSAGE_CREATE", "MESSAGE_REACTION_ADD", "TYPING_START"})
      EXPECT_EQ(scanned_dispatch_key(t, text), dispatch_key(t, tree)) << t << " " << text;
    // The same members noted by the head reader as it passes "d" inside a frame (twice: the
    // later "d" counts).
    if (text.empty()) continue;
    // In the second form an earlier "d" has left id 9 and message_id 8 behind. What was noted must
    // be dropped when the later "d" begins: with the text null, a leftover would give m/9 where
    // the tree gives no key.
    for (const std::string& frame : {R"({"op":0,"d":)" + text + "}", R"({"d":{"id":"9","message_id":"8"},"op":0,"d":)" + text + "}"}) {
      const auto head = read_gateway_head(frame);
      ASSERT_TRUE(head) << frame;
      for (const char* t : {"MESSAGE_CREATE", "MESSAGE_REACTION_ADD", "TYPING_START"})
        EXPECT_EQ(head_dispatch_key(t, *head), dispatch_key(t, tree)) << t << " " << frame;
      EXPECT_EQ(test::gateway_head_difference(frame), std::nullopt) << frame;
    }
  }
}

// The identify and resume frames are parsed before they are compared, so the order of their
// members is free. The heartbeats are compared as text, so there "d" has to come before "op".
TEST(DiscordGatewayFrames, SentFramesAndAddresses) {
  EXPECT_EQ(Json::parse(identify_frame("tok")),
            Json::parse(R"({"op":2,"d":{"token":"tok","intents":46593,)"
                        R"("properties":{"os":"linux","browser":"Talvick","device":"Talvick"}}})"));
  // The fields are seq, session id and resume address. The address says where to connect and isn't
  // part of the frame.
  EXPECT_EQ(Json::parse(resume_frame("tok", {5, "sess", ""})),
            Json::parse(R"({"op":6,"d":{"token":"tok","session_id":"sess","seq":5}})"));
  EXPECT_EQ(Json::parse(resume_frame("tok", {std::nullopt, "sess", ""}))["d"]["seq"], nullptr);
  EXPECT_EQ(heartbeat_frame(std::nullopt), R"({"d":null,"op":1})");
  EXPECT_EQ(heartbeat_frame(42), R"({"d":42,"op":1})");
  // All the slashes at the end go and one comes back with the query, so a base gives the same
  // address with three slashes or none.
  EXPECT_EQ(gateway_connect_address("wss://gateway.discord.gg///"), "wss://gateway.discord.gg/?v=10&encoding=json");
  EXPECT_EQ(gateway_connect_address("wss://g"), "wss://g/?v=10&encoding=json");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
}

// The table covers what a code decides: resume at once, start afresh, or fail with a wait, and
// whether the stored resume goes. Rows without a wait leave its length to the task's back-off.
TEST(DiscordGatewayFrames, CloseCodeTable) {
  struct Case {
    std::uint16_t code;
    GatewayOutcome outcome;
    bool clear;
  };
  // The text shared by the codes without advice of their own. An empty wait is not a wait of zero:
  // it hands the choice to the back-off.
  const auto closed = [](int c, std::optional<Ms> w) {
    return GatewayFailure{"Discord closed the connection (" + std::to_string(c) + ").", w};
  };
  // 4007 and 4009 don't ask for the resume to be cleared, because the NewSession outcome already
  // says that the session can't be resumed. The codes with a 300 s wait do ask for it, so the
  // session after the wait identifies.
  const std::vector<Case> cases = {
      {1000, GatewayEnd::ResumeNow, false},
      {1006, GatewayEnd::ResumeNow, false},
      {4000, GatewayEnd::ResumeNow, false},
      {4006, GatewayEnd::ResumeNow, false},
      {4001, closed(4001, std::nullopt), false},
      {4002, closed(4002, std::nullopt), false},
      {4003, closed(4003, std::nullopt), false},
      {4005, closed(4005, std::nullopt), false},
      {4004,
       GatewayFailure{"Discord didn't accept the bot's token (it was reset). Paste the new one in Pipelines → Accounts.",
                      300s},
       true},
      {4007, GatewayEnd::NewSession, false},
      {4009, GatewayEnd::NewSession, false},
      {4008, GatewayFailure{"Discord asked Talvick to slow down", 60s}, false},
      {4010, closed(4010, 300s), true},
      {4013, closed(4013, 300s), true},
      {4014,
       GatewayFailure{"Switch on Message Content Intent for your bot (Developer Portal → your app → Bot → Privileged "
                      "Gateway Intents).",
                      300s},
       true},
  };
  for (const auto& c : cases) {
    const CloseAction a = discord_close_code_action(c.code);
    EXPECT_EQ(a.outcome, c.outcome) << c.code;
    EXPECT_EQ(a.clear_resume, c.clear) << c.code;
    // The token check belongs to 4004 alone; the other 300 s codes say nothing about the token.
    EXPECT_EQ(a.check_token, c.code == 4004) << c.code;
  }
}

// Reading is forgiving, since the value comes from a stored row: times are put in order, and
// empty, unreadable or negative pieces are skipped, so "5,x,,-4,7" gives 5 and 7. A list of 80 is
// cut to the 50 that the limit can use.
TEST(DiscordGatewayFrames, IdentifyLogValues) {
  EXPECT_EQ(read_identify_log("3,1,2"), (std::vector<core::Millis>{1, 2, 3}));
  EXPECT_EQ(read_identify_log("5,x,,-4,7"), (std::vector<core::Millis>{5, 7}));
  EXPECT_EQ(read_identify_log(""), (std::vector<core::Millis>{}));
  std::string many;
  for (int i = 0; i < 80; ++i) many += std::to_string(i) + ",";
  EXPECT_EQ(read_identify_log(many).size(), kIdentifiesPerDay);
  EXPECT_EQ(write_identify_log({1, 22}), "1,22");
  EXPECT_EQ(identify_log_key("acc-1"), "discord/identify/acc-1");
}

// A hub whose port answers from memory: the credential, the gateway address (the stand-in's),
// the token check, and the identify log in a map standing for the cursors table.
class GatewayTest : public ::testing::Test {
 protected:
  // The callback uses ca and peer, which works because both are declared before scoped and so
  // exist when it runs. Moving scoped above them would break that.
  GatewayTest()
      : scoped([this](core::Endpoints& e) {
          e.test.extra_ca_pem = ca.ca_pem();
          // The hub goes on dialling host names, and each name leads to one of the peer's ports on
          // this computer. With the test's CA accepted as well, connections go through the
          // ordinary TLS path.
          for (auto& [host, port] : peer.routes()) e.test.loopback_ports[host] = port;
        }) {
    // The client id decides whether the account may listen: the test of early failures changes it
    // to "discord-webhook" and is refused before any connection.
    credential.oauth.client_id = "discord-bot";
    credential.oauth.access_token = peer.bot_token;
    credential.bot_id = peer.bot_id;
    credential.owner_id = peer.owner_id;
    credential.username = peer.bot_username;
    timings.live.subscriber_expiry = 3600s;  // the waits below pass hours on the injected clock
    // With no gap between starts, the recorded waits hold just what a failure or a pause asked
    // for, and tests can compare their sum exactly.
    timings.start_gap = 0ms;
    // Quick beats, so that a task whose subscriber went ends within a test.
    Script quick;
    quick.heartbeat_interval = 50;
    peer.set_default_script(quick);
  }

  // The functions keep a pointer to the fixture and read its members when called, so a changed
  // credential counts from the next call on. run_blocking is left unset, so the identify log is
  // read and written inline on the calling thread.
  DiscordGatewayPort port() {
    DiscordGatewayPort p;
    p.credential = [this](std::string) -> core::asio::awaitable<std::expected<auth::BotCredential, GatewayFailure>> {
      co_return credential;
    };
    p.gateway_bot = [this](std::string) -> core::asio::awaitable<std::expected<Json, GatewayFailure>> {
      // Counted because a resume goes to the address READY gave: the number tells how many
      // sessions asked for a gateway address.
      ++address_calls;
      co_return Json{{"url", peer.gateway_url()}};
    };
    p.check_token = [this](std::string id) -> core::asio::awaitable<void> {
      // The hub calls this from its own thread while the test reads the list. The lock isn't held
      // across a suspension, as the coroutine returns straight after the push.
      std::lock_guard lock(mutex);
      checked.push_back(id);
      co_return;
    };
    p.load_identify_log = [this](const std::string& id) {
      std::lock_guard lock(mutex);
      // An account not seen before gets an empty log here, which stands for a missing row.
      return stored_log[id];
    };
    p.save_identify_log = [this](const std::string& id, const std::vector<core::Millis>& times) {
      std::lock_guard lock(mutex);
      stored_log[id] = times;
    };
    return p;
  }

  // Each wait is recorded and moves the injected clock on.
  std::shared_ptr<DiscordGatewayHub> make_hub() {
    // The status is read before the mutex is taken, so the hub is never entered with it held. The
    // hub is reached through a weak pointer, so the fixture doesn't keep it alive.
    DiscordGatewayHub::Sleeper sleeper = [this](Ms d) -> core::asio::awaitable<void> {
      std::string status;
      if (auto h = current.lock()) status = status_text(*h);
      {
        std::lock_guard lock(mutex);
        // One entry is one slice of a wait, not a whole wait: 300000 ms arrives as 60 entries of
        // 5000. Tests therefore compare the sum, and the first entry just for the slice's size.
        slept.push_back(d.count());
        status_at_sleep.push_back(status);
      }
      // No real time passes, so a wait of an hour ends at once, but whatever is measured on this
      // clock sees the hour go by.
      clock->set_wall(clock->now_ms() + d.count());
      // Gives the hub's thread back once, so other work queued there can run; without it a long
      // row of slices would go through without a break.
      co_await core::asio::post(co_await core::asio::this_coro::executor, core::asio::use_awaitable);
    };
    // Every hub starts the same sequence from its beginning, and the close code test works out its
    // expected pause from the same seed, so the two must change together. The generator is shared,
    // so copies of the function draw from one sequence.
    auto rng = std::make_shared<std::mt19937_64>(51);
    auto hub = std::make_shared<DiscordGatewayHub>(
        port(), [this] { ++wakes; }, clock, timings, std::move(sleeper),
        [rng] { return (*rng)(); });
    // Set before the caller can subscribe, so the sleeper finds the hub from its first wait on.
    current = hub;
    return hub;
  }
  // The first entry is used because later ones may belong to a retry. "no sleep" is also an
  // answer: one test uses it to tell a session that resumed at once from one that failed.
  std::string first_status_at_sleep() {
    std::lock_guard lock(mutex);
    return status_at_sleep.empty() ? "no sleep" : status_at_sleep.front();
  }
  // For tests that run several rounds in one fixture. The clock, the stored identify log and the
  // peer's connections are not reset, so later rounds have to count from where the earlier ones
  // stopped.
  void clear_records() {
    std::lock_guard lock(mutex);
    slept.clear();
    status_at_sleep.clear();
    checked.clear();
  }
  // Lets the hub's tasks end: the subscriber goes, and the task notices at its next beat.
  void end(DiscordGatewayHub& h) {
    // Only p/t1 is unsubscribed, so a test that calls this must have no other subscriber left, or
    // the task goes on.
    h.unsubscribe("p/t1");
    (void)h.connections().still_wanted("acc");
    // Waiting for the peer's side too keeps an old session out of the next round's count. A
    // failure here leaves just this helper; the calling test goes on.
    ASSERT_TRUE(test::eventually([&] { return h.tasks_running() == 0 && peer.live_sessions() == 0; }));
  }
  core::Millis slept_total() {
    std::lock_guard lock(mutex);
    core::Millis sum = 0;
    for (auto s : slept) sum += s;
    return sum;
  }
  // Subscribing again is also how a trigger takes its events, so each poll empties the queue into
  // the list. The result can be shorter than count when time runs out, or longer when a batch
  // brings more, so callers check its size.
  std::vector<Json> drain(DiscordGatewayHub& h, std::size_t count, const std::string& key = "p/t1") {
    std::vector<Json> events;
    test::eventually([&] {
      auto batch = h.subscribe("acc", key);
      if (batch)
        for (auto& e : batch->events) events.push_back(e);
      return events.size() >= count;
    });
    return events;
  }
  // Folds the registry's state into one text that tests can compare: "no entry" once the account
  // is dropped, and the failure's message while the task waits after one.
  std::string status_text(DiscordGatewayHub& h) {
    auto s = h.connections().status("acc");
    if (!s) return "no entry";
    if (s->kind == ConnectionStatus::Kind::Connected) return "connected";
    if (s->kind == ConnectionStatus::Kind::Connecting) return "connecting";
    return s->message;
  }

  test::TestCa ca;
  // Takes its certificate authority from ca, so it has to stay below it.
  DiscordGatewayPeer peer{ca};
  test::ScopedEndpoints scoped;
  // Moves just when a test or the sleeper sets it, so expiry, the start gap and the identify
  // window are exact in tests.
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>(1'800'000'000'000);
  // Copied into a hub when it is made: a change counts for the next hub and not for one that is
  // running.
  GatewayTimings timings;
  auth::BotCredential credential;
  // Guards the recorded waits and statuses, the checked accounts and the stored log, which the
  // hub's thread and the test both touch. The credential has no lock, so change it only while no
  // hub's task is running.
  std::mutex mutex;
  std::vector<core::Millis> slept;
  std::vector<std::string> status_at_sleep;
  std::vector<std::string> checked;
  std::weak_ptr<DiscordGatewayHub> current;
  std::map<std::string, std::vector<core::Millis>> stored_log;
  std::atomic<int> wakes{0};
  std::atomic<int> address_calls{0};
  // Last: its end stops the hubs' tasks before what they use goes.
  core::Runtime runtime{2, 2};
};

TEST_F(GatewayTest, IdentifiesAndQueuesMessagesAndReactionsOnce) {
  auto hub = make_hub();
  auto first = hub->subscribe("acc", "p/t1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->events.empty());
  ASSERT_TRUE(hub->subscribe("acc", "p/t2"));  // a second trigger of the bot: no second task
  ASSERT_TRUE(test::eventually([&] { return peer.greeted_sessions() == 1; }));
  // The peer having greeted isn't enough: the hub must have taken the greeting in as well before
  // the test goes on to send dispatches.
  ASSERT_TRUE(test::eventually([&] { return status_text(*hub) == "connected"; }));
  auto conns = peer.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].target, "/?v=10&encoding=json");
  EXPECT_EQ(conns[0].received[0], Json::parse(identify_frame(peer.bot_token)));

  // Both copies have the key m/11, so the second is dropped. The two dispatches after them aren't
  // of a passed kind and must not reach a queue.
  peer.dispatch("MESSAGE_CREATE", {{"id", "11"}, {"channel_id", "555"}, {"content", "hi"}});
  peer.dispatch("MESSAGE_CREATE", {{"id", "11"}, {"channel_id", "555"}, {"content", "hi"}});
  peer.dispatch("TYPING_START", {{"channel_id", "555"}});
  peer.dispatch("MESSAGE_UPDATE", {{"id", "11"}});
  auto events = drain(*hub, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"t", "MESSAGE_CREATE"},
                             {"d", {{"id", "11"}, {"channel_id", "555"}, {"content", "hi"}}},
                             {"envelopeType", "discord"}}));
  // That something doesn't happen can't be polled for, so stray wakes get a moment of real time to
  // show themselves.
  std::this_thread::sleep_for(50ms);
  // The message went to two subscribers' queues and still woke the scheduler once: the wake
  // belongs to the delivery and not to each trigger.
  EXPECT_EQ(wakes.load(), 1) << "a repeat and the other dispatches wake nobody";
  peer.dispatch("MESSAGE_REACTION_ADD", {{"message_id", "11"}, {"user_id", "5"}});
  events = drain(*hub, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["t"], "MESSAGE_REACTION_ADD");
  EXPECT_TRUE(test::eventually([&] { return wakes.load() == 2; }));
  // p/t2 hasn't asked since it subscribed, so the message and the reaction that p/t1 has already
  // taken are both still waiting for it.
  auto batch = hub->subscribe("acc", "p/t2");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->events.size(), 2u) << "the second trigger has its own queue";
  EXPECT_EQ(batch->connects, 1u);
  EXPECT_EQ(batch->info, (Json{{"botId", peer.bot_id}, {"botUsername", peer.bot_username}, {"meChat", ""},
                               {"ownerId", peer.owner_id}}));
  EXPECT_EQ(hub->tasks_running(), 1);
  // Another bot account gets its own connection.
  ASSERT_TRUE(hub->subscribe("acc-2", "p/t3"));
  // The port answers every account id with the same credential, so the second session comes from
  // the account id being different, not the token.
  ASSERT_TRUE(test::eventually([&] { return hub->tasks_running() == 2 && peer.greeted_sessions() == 2; }));
}

TEST_F(GatewayTest, AZombieIsClosedWith4000AndResumedWithoutRepeats) {
  Script zombie;
  // Long enough for both dispatches to arrive before the second beat is due. That beat finds the
  // first one unanswered and closes the connection instead of being sent.
  zombie.heartbeat_interval = 300;
  zombie.ack_heartbeats = false;
  Script resumed;
  resumed.replay_overlap = 2;  // the resume sends two dispatches the session had already
  // Scripts are used up in order, one for each connection: the first plays the zombie, the second
  // answers the resume.
  peer.next_connection(zombie);
  peer.next_connection(resumed);
  auto hub = make_hub();
  ASSERT_TRUE(hub->subscribe("acc", "p/t1"));
  ASSERT_TRUE(test::eventually([&] { return peer.greeted_sessions() == 1; }));
  peer.dispatch("MESSAGE_CREATE", {{"id", "1"}});
  peer.dispatch("MESSAGE_CREATE", {{"id", "2"}});
  // Two connections but one greeted session: closed sessions leave that count, so this waits until
  // the old one has gone and the new one stands.
  ASSERT_TRUE(test::eventually([&] { return peer.connection_count() == 2 && peer.greeted_sessions() == 1; }));
  EXPECT_TRUE(test::eventually([&] { return peer.connections()[0].client_close == 4000; }));
  auto conns = peer.connections();
  EXPECT_EQ(conns[0].heartbeats, 1) << "one beat unanswered, then the close";
  // The resume address has a host of its own, which shows that READY's address was used and not
  // the gateway's.
  EXPECT_EQ(conns[1].host, DiscordGatewayPeer::kResumeHost);
  ASSERT_FALSE(conns[1].received.empty());
  const Json& resume = conns[1].received[0];
  EXPECT_EQ(resume["op"], 6);
  EXPECT_EQ(resume["d"]["session_id"], "session-1");
  EXPECT_EQ(resume["d"]["seq"], 3) << "READY and the two dispatches";
  EXPECT_EQ(address_calls.load(), 1) << "the resume goes to READY's address";
  peer.dispatch("MESSAGE_CREATE", {{"id", "3"}});
  // p/t1 hasn't asked until now, so 1 and 2 are still queued from the first session. The resume
  // sends them again, their keys m/1 and m/2 are known, and just 3 is added.
  const auto events = drain(*hub, 3);
  std::vector<std::string> ids;
  for (auto& e : events) ids.push_back(e["d"]["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
  auto batch = hub->subscribe("acc", "p/t1");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->connects, 1u) << "RESUMED is no new session";
  EXPECT_TRUE(batch->events.empty());
  EXPECT_EQ(slept_total(), 0) << "a resume starts at once";
}

TEST_F(GatewayTest, EachCloseCodeWaitsAndGreetsAsItSays) {
  struct Case {
    std::uint16_t code;
    core::Millis waited;
    std::uint64_t next_op;  // what the next connection sends first
    std::string status;     // while waiting
    bool token_checked = false;
  };
  // The seeded random gives the first beat's jitter after Hello, then the fresh session's pause
  // after 4007 (1000 + r % 4000).
  std::mt19937_64 rng(51);
  (void)rng();
  // This holds while a session draws one random number before its close. Another draw anywhere
  // earlier in the session would shift the sequence and this expected value with it.
  const core::Millis pause = 1000 + static_cast<core::Millis>(rng() % 4000);
  // The next greeting follows from the resume state: op 6 where the close left it in place, op 2
  // where the code cleared it or asked for a fresh session. The 1000 ms rows are the back-off's
  // first step. During the pause after 4007 the status stays "connected", because that end is not
  // a failure.
  const std::vector<Case> cases = {
      {4000, 0, 6, "connected"},
      {4001, 1000, 6, "Discord closed the connection (4001)."},
      {4005, 1000, 6, "Discord closed the connection (4005)."},
      {4004, 300000, 2, "Discord didn't accept the bot's token (it was reset). Paste the new one in Pipelines → Accounts.", true},
      {4007, pause, 2, "connected"},
      {4008, 60000, 6, "Discord asked Talvick to slow down"},
      {4010, 300000, 2, "Discord closed the connection (4010)."},
      {4014, 300000, 2, "Switch on Message Content Intent for your bot (Developer Portal → your app → Bot → Privileged Gateway Intents)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The peer lives through all rows, so its connections are counted from here: one that gets the
    // close code and the one that follows it.
    const std::size_t before = peer.connection_count();
    clear_records();
    Script closing;
    closing.heartbeat_interval = 50;
    closing.then_close = c.code;
    peer.next_connection(closing);
    auto hub = make_hub();
    ASSERT_TRUE(hub->subscribe("acc", "p/t1"));
    ASSERT_TRUE(test::eventually([&] { return peer.connection_count() == before + 2 && peer.greeted_sessions() == 1; }));
    auto conns = peer.connections();
    EXPECT_EQ(conns[before + 1].received.at(0)["op"], c.next_op);
    // Can be exact because the start gap is zero and each row has a new hub, whose back-off begins
    // at its first step.
    EXPECT_EQ(slept_total(), c.waited);
    if (c.waited > 0) {
      EXPECT_EQ(first_status_at_sleep(), c.status);
    }
    EXPECT_TRUE(test::eventually([&] { return status_text(*hub) == "connected"; }));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(checked.size(), c.token_checked ? 1u : 0u);
    }
    end(*hub);
  }
}

// A beat due as the close frame comes in: the send fails once the frame has been taken in, but
// the code still says what to do. Beats every 2 ms make that moment a usual one. A round whose
// acknowledgement came too late for the next beat ends as a zombie (the client closes and resumes
// at once) and says nothing of the close: it is tried again.
TEST_F(GatewayTest, ACloseCodeThatMeetsABeatStillCounts) {
  // Counts the rounds that ended through the close code, as rounds that end as a zombie say
  // nothing about it. The loop stops at 12 of them or after 40 rounds.
  int decided = 0;
  for (int round = 0; round < 40 && decided < 12; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = peer.connection_count();
    clear_records();
    Script closing;
    closing.heartbeat_interval = 2;
    closing.then_close = 4005;
    // Moves the close from 5 to 16 ms over twelve rounds and then starts again, so that it falls
    // at different points between the beats.
    closing.then_after = std::chrono::milliseconds(5 + round % 12);
    peer.next_connection(closing);
    auto hub = make_hub();
    ASSERT_TRUE(hub->subscribe("acc", "p/t1"));
    ASSERT_TRUE(test::eventually([&] { return peer.connection_count() == before + 2 && peer.greeted_sessions() == 1; }));
    // A zombie resumes without a wait; the close, whether its code was read or lost, waits.
    if (first_status_at_sleep() == "no sleep") {
      end(*hub);
      continue;
    }
    ++decided;
    // One back-off step and the message with the code show that the close was read, even if
    // sending a beat had failed at the same moment.
    EXPECT_EQ(slept_total(), 1000);
    EXPECT_EQ(first_status_at_sleep(), "Discord closed the connection (4005).");
    end(*hub);
  }
  EXPECT_GE(decided, 4) << "too few rounds reached the close";
}

// In all three rows the client closes with 4000. What differs is whether the next session can
// resume, and whether it waits first.
TEST_F(GatewayTest, OpcodesSevenAndNine) {
  struct Case {
    const char* what;
    Script first;
    std::uint64_t next_op;
    bool paused;
  };
  Script reconnect;
  reconnect.then_reconnect = true;
  Script invalid_false;
  // Setting this at all makes the peer answer the greeting with opcode 9; the value is what it
  // says about resuming.
  invalid_false.invalid_on_greeting = false;
  Script invalid_true_before_ready;
  // True would allow a resume, but no READY has come, so there is no session id to resume with and
  // the next session has to identify.
  invalid_true_before_ready.invalid_on_greeting = true;
  const std::vector<Case> cases = {
      {"op 7 after READY resumes at once", reconnect, 6, false},
      {"op 9 false starts afresh after a pause", invalid_false, 2, true},
      {"op 9 true before READY has nothing to resume", invalid_true_before_ready, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = peer.connection_count();
    clear_records();
    Script first = c.first;
    first.heartbeat_interval = 50;
    peer.next_connection(first);
    auto hub = make_hub();
    ASSERT_TRUE(hub->subscribe("acc", "p/t1"));
    ASSERT_TRUE(test::eventually([&] { return peer.connection_count() == before + 2 && peer.greeted_sessions() == 1; }));
    EXPECT_TRUE(test::eventually([&] { return peer.connections()[before].client_close == 4000; }));
    auto conns = peer.connections();
    EXPECT_EQ(conns[before + 1].received.at(0)["op"], c.next_op);
    const auto waited = slept_total();
    if (c.paused) {
      // The pause is 1000 plus a random number modulo 4000, so it lies between 1000 and 4999.
      EXPECT_GE(waited, 1000);
      EXPECT_LT(waited, 5000);
    } else {
      EXPECT_EQ(waited, 0);
    }
    end(*hub);
  }
}

TEST_F(GatewayTest, FailuresBeforeTheSocketWaitTheirTime) {
  struct Case {
    const char* what;
    // Runs after the shared members are reset and before the hub is made, because the hub copies
    // the timings when it is constructed.
    std::function<void()> arrange;
    std::string status;
    core::Millis waited;
  };
  const std::vector<Case> cases = {
      {"a webhook account", [&] { credential.oauth.client_id = "discord-webhook"; },
       "A webhook can only post. For triggers, add your own Discord bot in Pipelines → Accounts.", 300000},
      {"no Hello in time",
       [&] {
         Script silent;
         silent.hello = false;
         peer.next_connection(silent);
         // This limit isn't one of the waits the sleeper replaces, so it passes in real time and
         // is kept short.
         timings.hello_wait = 150ms;
       },
       "The Discord connection broke: no Hello came", 1000},
      {"identify limit reached",
       [&] {
         std::lock_guard lock(mutex);
         // Fifty identifications a second ago fill the whole window. The time comes from the clock
         // as it stands now, since the rows before this one have already moved it on by minutes.
         stored_log["acc"] = std::vector<core::Millis>(kIdentifiesPerDay, clock->now_ms() - 1000);
       },
       "Talvick reconnected to Discord 50 times today, so it waits until tomorrow: past 1000 a day, Discord resets the "
       "bot's token.",
       3600000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows change members of the fixture that outlive them, so each round first puts back the
    // values a row may have changed.
    credential.oauth.client_id = "discord-bot";
    timings.hello_wait = 30s;
    clear_records();
    {
      std::lock_guard lock(mutex);
      stored_log.clear();
    }
    c.arrange();
    auto hub = make_hub();
    ASSERT_TRUE(hub->subscribe("acc", "p/t1"));
    // At least, not exactly: a cause that remains, like the webhook account, fails again after its
    // wait, and the injected clock lets the next wait follow at once. For the same reason the
    // status is taken from the first wait.
    ASSERT_TRUE(test::eventually([&] { return slept_total() >= c.waited; }));
    EXPECT_EQ(first_status_at_sleep(), c.status);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(slept.front(), std::min<core::Millis>(c.waited, 5000)) << "waits are slept in 5 s slices";
    }
    end(*hub);
  }
}

TEST_F(GatewayTest, TheGatewayAddressMustBeEncrypted) {
  DiscordGatewayPort p = port();
  std::vector<std::pair<Json, std::string>> cases = {
      {Json("ws://gateway.discord.test"), "Discord didn't give a gateway address"},
      {Json(5), "Discord didn't give a gateway address"},
      // Encrypted but on this computer: refused before anything is dialled.
      {Json("wss://localhost:" + std::to_string(peer.gateway_port())),
       "Couldn't connect to Discord: localhost is on this computer or the local network, so Talvick doesn't "
       "connect to it."},
      {Json(peer.gateway_url() + "///"), "connected"},
  };
  for (auto& [url, status] : cases) {
    SCOPED_TRACE(url.dump());
    // The address is captured by value, so each hub's own copy of the port keeps the one it was
    // made with.
    p.gateway_bot = [url](std::string) -> core::asio::awaitable<std::expected<Json, GatewayFailure>> {
      co_return Json{{"url", url}};
    };
    // Made without the sleeper, so the wait after a refused address takes real time and its status
    // stays in place long enough to be read.
    auto hub = std::make_shared<DiscordGatewayHub>(p, [] {}, clock, timings);
    ASSERT_TRUE(hub->subscribe("acc", "p/t1"));
    // "connecting" is the one passing state here; what comes next is the row's result, either a
    // refusal's message or "connected".
    ASSERT_TRUE(test::eventually([&] { return status_text(*hub) != "connecting"; }));
    EXPECT_EQ(status_text(*hub), status);
    end(*hub);
  }
  EXPECT_EQ(peer.connections().back().target, "/?v=10&encoding=json");
}

// A frame over the gateway's 8 MiB cap ends the session, and the failure names that cap.
TEST_F(GatewayTest, AFrameOverTheCapNamesTheGatewaysOwnCap) {
  // Beats far apart: the heartbeat's answer, queued behind the large frame, can't come late.
  peer.next_connection(Script{});
  auto hub = make_hub();
  ASSERT_TRUE(hub->subscribe("acc", "p/t1"));
  ASSERT_TRUE(test::eventually([&] { return peer.greeted_sessions() == 1; }));
  // The content alone is as long as the cap, so the JSON around it takes the frame over.
  peer.dispatch("MESSAGE_CREATE", {{"id", "big"}, {"content", std::string(kGatewayFrameMax, 'x')}});
  // The broken session shows as a back-off wait, and the status recorded with that wait holds the
  // reason.
  ASSERT_TRUE(test::eventually([&] { return slept_total() > 0; }));
  EXPECT_EQ(first_status_at_sleep(),
            "The Discord connection broke: gateway.discord.test sent a message over the 8 MiB limit.");
  end(*hub);
}

// A resume address that takes each connection and drops it: after three resumes without
// RESUMED the resume is given up, and the next session asks for the gateway's address and
// identifies afresh there.
TEST_F(GatewayTest, ResumesThatKeepFailingGiveWayToAFreshSession) {
  Script closing;
  closing.then_close = 4000;
  peer.next_connection(closing);
  // Set before the hub starts, so that the first resume after the 4000 already meets it.
  peer.drop_resumes = true;
  auto hub = make_hub();
  ASSERT_TRUE(hub->subscribe("acc", "p/t1"));
  // Five connections are the first session, the three resumes that resume_tries allows, and the
  // fresh one. Changing that default changes this count and the hosts below.
  ASSERT_TRUE(test::eventually([&] { return peer.connection_count() == 5 && peer.greeted_sessions() == 1; }));
  auto conns = peer.connections();
  ASSERT_EQ(conns.size(), 5u);
  std::vector<std::string> hosts;
  for (auto& c : conns) hosts.push_back(c.host);
  EXPECT_EQ(hosts, (std::vector<std::string>{DiscordGatewayPeer::kGatewayHost, DiscordGatewayPeer::kResumeHost,
                                             DiscordGatewayPeer::kResumeHost, DiscordGatewayPeer::kResumeHost,
                                             DiscordGatewayPeer::kGatewayHost}));
  ASSERT_FALSE(conns[4].received.empty());
  EXPECT_EQ(conns[4].received[0], Json::parse(identify_frame(peer.bot_token)));
  EXPECT_EQ(address_calls.load(), 2) << "the fresh session asked for the gateway's address";
  EXPECT_TRUE(test::eventually([&] { return status_text(*hub) == "connected"; }));
  end(*hub);
}

// READY's resume address is followed only off this computer and the local network: a local one
// is refused without dialling it, and after the resumes it refused a fresh session greets.
TEST_F(GatewayTest, AResumeAddressOnThisComputerIsNeverDialled) {
  // The same loopback address in two forms, the second as an IPv6 address that carries an IPv4
  // one. A check that knew just the plain form would let the other through.
  for (const std::string host : {"127.0.0.1", "[::ffff:127.0.0.1]"}) {
    SCOPED_TRACE(host);
    clear_records();
    Script closing;
    closing.then_close = 4000;
    peer.next_connection(closing);
    // The port is the one the peer really listens on for resumes, so a dial that slipped through
    // would be accepted and counted at the end of the test.
    peer.set_resume_url("wss://" + host + ":" + std::to_string(peer.resume_port()));
    const std::size_t before = peer.connection_count();
    address_calls = 0;
    auto hub = make_hub();
    ASSERT_TRUE(hub->subscribe("acc", "p/t1"));
    // The refused resumes never reach the peer, so it sees two connections: the session that was
    // closed and the fresh one.
    ASSERT_TRUE(test::eventually([&] { return peer.connection_count() == before + 2 && peer.greeted_sessions() == 1; }));
    const std::string named = host == "127.0.0.1" ? host : "::ffff:7f00:1";
    EXPECT_EQ(first_status_at_sleep(), "Couldn't connect to Discord: " + named +
                                           " is on this computer or the local network, so Talvick doesn't connect to it.");
    EXPECT_EQ(address_calls.load(), 2);
    end(*hub);
  }
  EXPECT_EQ(peer.resume_accepts(), 0);
}

TEST_F(GatewayTest, TheConnectionClosesAtTheHeartbeatAfterTheLastSubscriberWent) {
  Script quick;
  quick.heartbeat_interval = 50;
  peer.set_default_script(quick);
  timings.live.subscriber_expiry = 300s;
  auto hub = make_hub();
  ASSERT_TRUE(hub->subscribe("acc", "p/t1"));
  ASSERT_TRUE(test::eventually([&] { return peer.greeted_sessions() == 1; }));
  // Waits until there is a resume state, so that its absence further down means it was removed and
  // not that it was never stored.
  ASSERT_TRUE(test::eventually([&] { return hub->load_resume_state("acc").has_value(); }));
  // Exactly the expiry time, which already counts as expired. From here on the test must not
  // subscribe again, as that would be a new check by the trigger.
  clock->set_wall(clock->now_ms() + 300000);  // five minutes without a check
  ASSERT_TRUE(test::eventually([&] { return hub->tasks_running() == 0; }));
  // 1000 and not the 4000 of a zombie or a reconnect: nobody will resume this session, and its
  // resume state goes too.
  EXPECT_TRUE(test::eventually([&] { return peer.connections()[0].client_close == 1000; }));
  EXPECT_FALSE(hub->load_resume_state("acc"));
  EXPECT_FALSE(hub->connections().status("acc"));
  EXPECT_EQ(peer.connection_count(), 1u);
}

TEST_F(GatewayTest, SessionsStartAtLeastTheGapApart) {
  timings.start_gap = 1000ms;
  for (int i = 0; i < 3; ++i) {
    Script closing;
    // A 4000 resumes without a wait of its own, so the start gap is the one reason for the task to
    // sleep.
    closing.then_close = 4000;
    peer.next_connection(closing);
  }
  auto hub = make_hub();
  ASSERT_TRUE(hub->subscribe("acc", "p/t1"));
  ASSERT_TRUE(test::eventually([&] { return peer.connection_count() == 4 && peer.greeted_sessions() == 1; }));
  // Declared after the hub and so released before it: the hub's thread must not be stuck on this
  // mutex while the hub's end stops it.
  std::lock_guard lock(mutex);
  // Four starts have three gaps between them, and a gap of at most 1000 ms fits in one 5 s slice,
  // so it is one entry.
  ASSERT_EQ(slept.size(), 3u);
  for (auto s : slept) {
    EXPECT_GT(s, 0);
    EXPECT_LE(s, 1000);
  }
}

TEST_F(GatewayTest, AQueueKeepsTheNewestFiveHundred) {
  auto hub = make_hub();
  ASSERT_TRUE(hub->subscribe("acc", "p/t1"));
  ASSERT_TRUE(hub->subscribe("acc", "p/probe"));
  ASSERT_TRUE(test::eventually([&] { return peer.greeted_sessions() == 1; }));
  // A second subscriber, emptied after each burst, tells when all of it was queued. Neither burst
  // is over its queue's limit: the gateway queues a burst faster than a poll can empty it.
  peer.dispatch_burst(100, 1);
  EXPECT_EQ(drain(*hub, 100, "p/probe").size(), 100u);
  // The ids run from 101 to 600. With the first hundred that makes 600 events for p/t1, which
  // hasn't asked in between, so the oldest 100 have to go.
  peer.dispatch_burst(static_cast<int>(kQueueMax), 101);
  EXPECT_EQ(drain(*hub, kQueueMax, "p/probe").size(), kQueueMax);
  // The first time p/t1 asks since the session began; an earlier poll would have emptied its queue
  // and hidden the limit.
  auto batch = hub->subscribe("acc", "p/t1");
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->events.size(), kQueueMax);
  EXPECT_EQ(batch->events.front()["d"]["id"], "101");
  EXPECT_EQ(batch->events.back()["d"]["id"], "600");
}

TEST_F(GatewayTest, FiftyIdentifiesADayHoldAcrossHubs) {
  // A real store's cursors table through the accounts service's port.
  store::testing::TempDir dir;
  // Just the store is filled in: asking may_identify touches the identify log and neither the
  // keychain nor the network.
  auto accounts = std::make_shared<auth::AccountsContext>();
  accounts->store = store::make_shared_store(
      store::PipelinesStore::open(store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt));
  const core::Millis start = clock->now_ms();
  {
    // Can stand on the stack without a wake function because nobody subscribes, so no task starts.
    // Its block ends before the second hub is made, which leaves the table as the only link
    // between them.
    DiscordGatewayHub hub(discord_gateway_port(accounts), {}, clock, timings);
    // The recorded times are start to start + 49. The refused calls further down aren't recorded,
    // so they don't lengthen the wait.
    for (std::size_t i = 0; i < kIdentifiesPerDay; ++i)
      ASSERT_TRUE(hub.may_identify("acc", start + static_cast<core::Millis>(i))) << i;
    EXPECT_FALSE(hub.may_identify("acc", start + 100));
    EXPECT_TRUE(hub.may_identify("other", start + 100)) << "each bot has its own count";
  }
  DiscordGatewayHub again(discord_gateway_port(accounts), {}, clock, timings);
  EXPECT_FALSE(again.may_identify("acc", start + 200)) << "a restart doesn't reset the count";
  // One millisecond before the window has passed, the oldest time still counts and all fifty
  // places are taken.
  EXPECT_FALSE(again.may_identify("acc", start + kIdentifyWindowMs - 1));
  // Now start is 86,400,000 ms old and drops out, which leaves the 49 times from start + 1 to
  // start + 49. This call becomes the fiftieth, so the next one at the same moment is refused.
  EXPECT_TRUE(again.may_identify("acc", start + kIdentifyWindowMs)) << "a time exactly a day old no longer counts";
  EXPECT_FALSE(again.may_identify("acc", start + kIdentifyWindowMs)) << "the one allowed took the freed place";
}

// The whole session through the real accounts service: the bot account added by its pasted
// token against the stand-in's REST API, the gateway address asked with the bot's authorization,
// and a 4004 that leads to the accounts core's check, which marks the account only on its 401.
class GatewayAccountsTest : public ::testing::Test {
 protected:
  GatewayAccountsTest()
      : scoped([this](core::Endpoints& e) {
          // Sends the accounts service's REST calls to the peer as well, so the token check and
          // the question for the gateway address get their answers there.
          e.discord_api = peer.api_origin();
          e.test.extra_ca_pem = ca.ca_pem();
          for (auto& [host, port] : peer.routes()) e.test.loopback_ports[host] = port;
        }) {
    accounts->store = store::make_shared_store(
        store::PipelinesStore::open(store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt));
    accounts->secrets = std::make_shared<platform::fake::MemorySecretStore>();
    // The runtime is declared last but can be used here, since every member exists by the time the
    // constructor's body runs.
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    accounts->run_blocking = [this](std::function<void()> f) { runtime.spawn_blocking(std::move(f)); };
  }
  // The client was made on the runtime, which as the last member is destroyed first. Letting the
  // client go here keeps it from outliving the runtime inside the accounts context.
  ~GatewayAccountsTest() override { accounts->http.reset(); }

  test::TestCa ca;
  DiscordGatewayPeer peer{ca};
  store::testing::TempDir dir;
  test::ScopedEndpoints scoped;
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>(1'800'000'000'000);
  std::vector<core::Millis> slept;
  std::mutex slept_mutex;
  // Last: its end stops the hub's tasks before what they use goes.
  core::Runtime runtime{2, 2};
};

TEST_F(GatewayAccountsTest, TheRealPortAsksWithTheBotsTokenAndOnlyARefusalMarksTheAccount) {
  // Comes before the hub, which looks its credential up by the id this gives. block_on waits for
  // the coroutine, so the account is stored when the next line runs.
  auto added = runtime.block_on(auth::add_bot_account(accounts, "discord", peer.bot_token, std::nullopt, 1'800'000'000'000));
  ASSERT_TRUE(added) << added.error().message;
  DiscordGatewayHub::Sleeper sleeper = [this](Ms d) -> core::asio::awaitable<void> {
    {
      std::lock_guard lock(slept_mutex);
      slept.push_back(d.count());
    }
    clock->set_wall(clock->now_ms() + d.count());
    co_await core::asio::post(co_await core::asio::this_coro::executor, core::asio::use_awaitable);
  };
  GatewayTimings timings;
  timings.live.subscriber_expiry = 3600s;
  timings.start_gap = 0ms;
  Script refused;
  refused.then_close = 4004;
  peer.next_connection(refused);
  // No random function is passed. The total wait is still exact, because the 300 s after a 4004
  // has no random part.
  auto hub = std::make_shared<DiscordGatewayHub>(discord_gateway_port(accounts), [] {}, clock,
                                                 timings, sleeper);
  ASSERT_TRUE(hub->subscribe(added->id, "p/t1"));
  // The first session was greeted and closed with 4004; the token still passes the check, so
  // the account stays usable and the next session identifies again.
  ASSERT_TRUE(test::eventually([&] { return peer.connection_count() == 2 && peer.greeted_sessions() == 1; }));
  auto calls = peer.rest_calls();
  std::vector<std::string> paths;
  for (auto& c : calls) paths.push_back(c.path);
  // One question for each session that identified: the 4004 cleared the resume, so the second
  // session couldn't go to a stored address.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/v10/gateway/bot"), 2);
  for (auto& c : calls) EXPECT_EQ(c.authorization, "Bot " + peer.bot_token) << c.path;
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/api/v10/users/@me"), paths.end()) << "the accounts core checked";
  auto account = auth::load_account(*accounts, added->id);
  ASSERT_TRUE(account);
  EXPECT_FALSE(account->needs_relogin);
  {
    std::lock_guard lock(slept_mutex);
    ASSERT_FALSE(slept.empty());
    core::Millis sum = 0;
    for (auto s : slept) sum += s;
    EXPECT_EQ(sum, 300000);
  }
  // The identify log went to the cursors table.
  {
    // The lock goes at the end of this block, before the hub and load_account need the store again
    // below.
    auto locked = accounts->store->lock();
    ASSERT_TRUE(locked);
    auto row = store::read_cursor(*(*locked)->db, identify_log_key(added->id));
    ASSERT_TRUE(row && *row);
    // The session that was refused counts as well as the one after it: an identification is logged
    // when it is allowed, whatever comes of it.
    EXPECT_EQ(read_identify_log(**row).size(), 2u);
  }

  // Now the token was reset at Discord: the 4004 and the check's 401 mark the account.
  peer.reset_token("MTIzNDU2Nzg5MDEyMzQ1Njc4.GnewtoKen.the-token-after-a-reset-000000000000");
  // An open session isn't touched by the reset, so it is closed to make the hub greet again with
  // the token it still has stored. The reset has to come first, or the hub could be greeted once
  // more with the old token still valid.
  peer.close_all(4000);
  // The stand-in refuses the old token's next identify with 4004 itself.
  ASSERT_TRUE(test::eventually([&] {
    // Read again on each poll, because the mark is set by the hub's work on other threads some
    // time after the close.
    auto a = auth::load_account(*accounts, added->id);
    return a && a->needs_relogin;
  }));
}

}  // namespace
}  // namespace talvick::pipelines::live
