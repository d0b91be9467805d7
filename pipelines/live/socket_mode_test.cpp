#include "pipelines/live/socket_mode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/endpoints.h"
#include "core/runtime.h"
#include "core/ws_client.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_process.h"
#include "tests/support/socket_envelope_reference.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::live {
namespace {

using namespace std::chrono_literals;

TEST(SocketEnvelope, ReadsEachKindAndWritesTheAckExactly) {
  struct Case {
    std::string text;
    SocketEnvelope::Kind kind;
    std::string ack;
    bool deliver;
  };
  using K = SocketEnvelope::Kind;
  const std::vector<Case> cases = {
      {R"({"type":"hello","num_connections":1})", K::Hello, "", false},
      {R"({"type":"disconnect","reason":"link_disabled"})", K::Disconnect, "", false},
      {R"({"type":"events_api","envelope_id":"e1","payload":{"event_id":"Ev1"}})", K::Acked,
       R"({"envelope_id":"e1"})", true},
      {R"({"payload":{"text":"todo"},"envelope_id":"e2","type":"slash_commands"})", K::Acked,
       R"({"envelope_id":"e2","payload":{"text":"Talvick got it."}})", true},
      {R"({"type":"interactive","envelope_id":"e3","payload":{}})", K::Acked,
       R"({"envelope_id":"e3"})", false},
      {R"({"envelope_id":"e4"})", K::Acked, R"({"envelope_id":"e4"})", false},
      {R"({"type":"events_api","envelope_id":7})", K::Skip, "", false},
      {R"({"type":"events_api"})", K::Skip, "", false},
      {"not json", K::Skip, "", false},
      {R"(["type","hello"])", K::Skip, "", false},
      {std::string(200, '[') + std::string(200, ']'), K::Skip, "", false},
  };
  for (const auto& c : cases) {
    auto env = read_socket_envelope(c.text);
    EXPECT_EQ(env.kind, c.kind) << c.text;
    EXPECT_EQ(env.ack, c.ack) << c.text;
    EXPECT_EQ(env.deliver, c.deliver) << c.text;
  }
  EXPECT_EQ(read_socket_envelope(R"({"type":"disconnect","reason":"link_disabled"})").reason,
            "link_disabled");
}

// The session's reader builds no tree: against the JSON reader reading the whole envelope it
// takes and refuses the same texts and reads the same kind, type, reason, acknowledgement, repeat
// key and payload, escapes, repeated names (the later counts) and nesting limits included.
TEST(SocketEnvelope, ReadsAsTheStrictReaderReadsTheWholeEnvelope) {
  const std::string deep_payload = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep_payload = std::string(127, '[') + std::string(127, ']');
  const std::vector<std::string> cases = {
      R"({"type":"hello","num_connections":1})",
      R"({"type":"disconnect","reason":"link_disabled"})",
      R"({"type":"disconnect","reason":"refresh_requested","debug_info":{"host":"h"}})",
      R"({"type":"disconnect","reason":7})",
      R"({"type":"disconnect","reason":"a\u0062c\n"})",
      R"({"envelope_id":"e1","payload":{"event_id":"Ev1","event":{"type":"message","text":"hi"}},"type":"events_api"})",
      R"({"payload":{"text":"todo"},"envelope_id":"e2","type":"slash_commands"})",
      R"({"type":"interactive","envelope_id":"e3","payload":{}})",
      R"({"envelope_id":"e4"})",
      R"({"type":"events_api","envelope_id":7})",
      R"({"type":"events_api"})",
      R"({"type":"events_api","envelope_id":"e5"})",
      R"({"type":"events_api","envelope_id":"e6","payload":null})",
      R"({"type":"events_api","envelope_id":"e7","payload":[1,{"event_id":"x"}]})",
      R"({"type":"events_api","envelope_id":"e8","payload":"text"})",
      R"({"type":"events_api","envelope_id":"e9","payload":{"event_id":5}})",
      R"({"type":"events_api","envelope_id":"e10","payload":{"event":{"event_id":"inner"}}})",
      // Escapes in the id, the type, names and the repeat key; texts beyond ASCII as they are.
      R"({"type":"events_api","envelope_id":"e\"1\\\/\u00e9\n\u0001","payload":{"event_id":"Ev\u0031"}})",
      R"({"typ\u0065":"ev\u0065nts_api","envelope_\u0069d":"e11","payload":{"event_\u0069d":"Ev2"}})",
      "{\"type\":\"events_api\",\"envelope_id\":\"\xc3\xa9\xf0\x9f\x98\x80\",\"payload\":{\"event_id\":\"\xe2\x82\xac\"}}",
      R"({"type":"slash_commands","envelope_id":"\ud83d\ude00","payload":{"text":"x"}})",
      // Names twice: the later counts.
      R"({"type":"hello","type":"events_api","envelope_id":"e12","payload":{"event_id":"a"}})",
      R"({"type":"events_api","type":5,"envelope_id":"e13"})",
      R"({"type":"events_api","envelope_id":"e14","envelope_id":15})",
      R"({"type":"events_api","envelope_id":1,"envelope_id":"e15"})",
      R"({"type":"events_api","envelope_id":"e16","payload":{"event_id":"a"},"payload":{"n":1}})",
      R"({"type":"events_api","envelope_id":"e17","payload":{"event_id":"a","event_id":"b"}})",
      R"({"type":"events_api","envelope_id":"e18","payload":{"event_id":"a"},"payload":[]})",
      // White space around and between.
      " \t\r\n{ \"type\" : \"events_api\" , \"envelope_id\" : \"e19\" , \"payload\" : { \"event_id\" : \"c\" } } \n",
      // Numbers the reader takes and refuses.
      R"({"type":"events_api","envelope_id":"e20","payload":{"n":[0,-0,1.5e-3,18446744073709551615,-9223372036854775808,1E2]}})",
      R"({"type":"events_api","envelope_id":"e21","payload":{"n":1e400}})",
      R"({"type":"events_api","envelope_id":"e22","payload":{"n":01}})",
      // Nesting: the payload's own limit is one less than the envelope's.
      R"({"type":"events_api","envelope_id":"e23","payload":)" + deep_payload + "}",
      R"({"type":"events_api","envelope_id":"e24","payload":)" + too_deep_payload + "}",
      std::string(200, '[') + std::string(200, ']'),
      // Refused texts.
      "not json",
      R"(["type","hello"])",
      R"("hello")",
      "",
      R"({"type":"events_api","envelope_id":"e25",})",
      R"({"type":"events_api","envelope_id":"e26")",
      R"({"type":"events_api","envelope_id":"e27"}{})",
      R"({"type":"events_api","envelope_id":"e\ud800"})",
      R"({"type":"events_api","envelope_id":"e\x"})",
      "{\"type\":\"events_api\",\"envelope_id\":\"e\xff\"}",
      "{\"type\":\"events_api\",\"envelope_id\":\"e\x01\"}",
      R"({"type":"events_api","envelope_id":"e28","payload":{"a":tru}})",
  };
  for (const auto& text : cases) EXPECT_EQ(test::socket_envelope_difference(text), std::nullopt) << text;
}

TEST(SocketEnvelope, OpenFailuresReadAsTheTriggersShowThem) {
  struct Case {
    core::Error error;
    std::string message;
    std::optional<Ms> wait;
  };
  const std::string refused =
      "Slack didn't accept the app-level token. Make a new one (Basic Information → App-Level "
      "Tokens) and paste it in Pipelines → Accounts.";
  const std::vector<Case> cases = {
      {core::Error("invalid_auth").with_status(200), refused, Ms(300000)},
      {core::Error("not_authed").with_status(200), refused, Ms(300000)},
      {core::Error("token_revoked").with_status(200), refused, Ms(300000)},
      {core::Error("ratelimited").with_status(429), "Slack asked Talvick to slow down",
       std::nullopt},
      {core::Error("Slack didn't give a connection address").with_status(200),
       "Slack wouldn't open a live connection (Slack didn't give a connection address). Is Socket "
       "Mode on in the app's settings?",
       std::nullopt},
      {core::Error("Couldn't reach Slack: timed out"), "Couldn't reach Slack: timed out",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = open_failure(c.error);
    EXPECT_EQ(f.message, c.message) << c.error.message;
    EXPECT_EQ(f.wait, c.wait) << c.error.message;
  }
}

// A hub on a real runtime, its opener pointing at python3-websockets speaking Socket Mode.
class SocketModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
      GTEST_SKIP() << "python3-websockets is not installed";
    auto issued = ca_.issue({"wss-primary.slack.test"});
    std::ofstream(dir_.path() / "cert.pem") << issued.cert_pem;
    std::ofstream(dir_.path() / "key.pem") << issued.key_pem;
    peer_ = std::make_unique<test::Peer>(std::vector<std::string>{
        "/usr/bin/python3", std::string(TALVICK_SOURCE_DIR) + "/tests/support/ws_peer.py",
        (dir_.path() / "cert.pem").string(), (dir_.path() / "key.pem").string()});
    auto line = peer_->read_line();
    ASSERT_TRUE(line);
    port_ = static_cast<std::uint16_t>(std::stoi(*line));
    routes_ = std::make_unique<test::ScopedEndpoints>([&](core::Endpoints& e) {
      e.test.extra_ca_pem = ca_.ca_pem();
      e.test.loopback_ports["wss-primary.slack.test"] = port_;
    });
  }

  std::shared_ptr<SlackSocketHub> hub(std::string script, LiveTimings timings = {}) {
    SocketOpener opener =
        [this,
         script](std::string) -> core::asio::awaitable<std::expected<SocketOpen, SessionFailure>> {
      ++opens_;
      co_return SocketOpen{Json{{"teamId", "T1"}, {"botUserId", "UB"}},
                           fmt::format("wss://wss-primary.slack.test:{}/socket/{}?ticket=t-{}",
                                       port_, script, opens_.load())};
    };
    return std::make_shared<SlackSocketHub>(
        opener, [this] { ++wakes_; }, clock_, timings);
  }

  // A hub on the injected clock: each sleep is recorded and moves the clock's wall time on,
  // so that the default timings (seconds, minutes) run at once, subscribers expiring by it.
  std::shared_ptr<SlackSocketHub> manual_hub(SocketOpener opener, LiveTimings timings = {}) {
    Sleeper sleeper = [this](Ms d) -> core::asio::awaitable<void> {
      {
        std::lock_guard lock(slept_mutex_);
        slept_ms_.push_back(d.count());
      }
      manual_->set_wall(manual_->now_ms() + d.count());
      co_await core::asio::post(co_await core::asio::this_coro::executor,
                                core::asio::use_awaitable);
    };
    return std::make_shared<SlackSocketHub>(
        std::move(opener), [] {}, manual_, timings, std::move(sleeper));
  }
  template <class F>
  auto run_on_io(F body) {
    core::asio::io_context io;
    auto done = core::asio::co_spawn(io, body(), core::asio::use_future);
    io.run();
    return done.get();
  }
  std::vector<core::Millis> slept() {
    std::lock_guard lock(slept_mutex_);
    return slept_ms_;
  }

  std::shared_ptr<core::ManualClock> manual_ = std::make_shared<core::ManualClock>();
  std::mutex slept_mutex_;
  std::vector<core::Millis> slept_ms_;
  test::TestCa ca_;
  test::TempDir dir_;
  std::unique_ptr<test::Peer> peer_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test::ScopedEndpoints> routes_;
  std::shared_ptr<core::Clock> clock_ =
      std::shared_ptr<core::Clock>(&core::system_clock(), [](auto*) {});
  core::Runtime runtime_{2, 2};
  std::atomic<int> opens_{0};
  std::atomic<int> wakes_{0};
};

TEST_F(SocketModeTest, AcksEachEnvelopeBeforeItsEventIsQueuedAndDropsRepeats) {
  auto h = hub("events");
  auto first = h->subscribe("A1", "p/t1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->events.empty());
  std::vector<std::string> acks;
  for (int i = 0; i < 4; ++i) {
    auto line = peer_->read_line();
    ASSERT_TRUE(line);
    acks.push_back(*line);
  }
  EXPECT_EQ(acks, (std::vector<std::string>{
                      R"(ack e1 {"envelope_id":"e1"})",
                      R"(ack e2 {"envelope_id":"e2"})",
                      R"(ack e3 {"envelope_id":"e3"})",
                      R"(ack e4 {"envelope_id":"e4","payload":{"text":"Talvick got it."}})",
                  }));
  EXPECT_EQ(peer_->read_line(), "done");
  std::vector<Json> events;
  ASSERT_TRUE(test::eventually([&] {
    auto batch = h->subscribe("A1", "p/t1");
    if (batch) {
      for (auto& e : batch->events) events.push_back(e);
      EXPECT_EQ(batch->connects, 1u);
      EXPECT_EQ(batch->info["teamId"], "T1");
    }
    return events.size() >= 2;
  }));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event_id"], "Ev1");
  EXPECT_EQ(events[0]["envelopeType"], "events_api");
  EXPECT_EQ(events[1]["text"], "todo");
  EXPECT_EQ(events[1]["envelopeType"], "slash_commands");
  EXPECT_EQ(wakes_.load(), 2) << "a repeat and an interactive envelope wake nobody";
  EXPECT_EQ(opens_.load(), 1);
  EXPECT_EQ(h->tasks_running(), 1);
  // A second trigger of the account starts no second connection.
  ASSERT_TRUE(h->subscribe("A1", "p/t2"));
  EXPECT_EQ(opens_.load(), 1);
}

// The last trigger gone, the next quiet read ends the session with a closing frame that carries
// no code (the peer reads 1005), not a bare 0, which the protocol doesn't allow.
TEST_F(SocketModeTest, TheIdleCloseSendsAClosingFrameWithoutACode) {
  LiveTimings t;
  t.read_wait = 20ms;
  auto h = hub("idle", t);
  ASSERT_TRUE(h->subscribe("A1", "p/t1"));
  ASSERT_TRUE(test::eventually([&] {
    auto s = h->connections().status("A1");
    return s && s->kind == ConnectionStatus::Kind::Connected;
  }));
  h->unsubscribe("p/t1");
  EXPECT_EQ(peer_->read_line(), "client closed 1005");
  EXPECT_TRUE(test::eventually([&] { return h->tasks_running() == 0; }));
}

// A run's events are queued only once their acknowledgements were written: when the write
// fails, none of them is (Slack sends again what it didn't hear acknowledged).
TEST_F(SocketModeTest, AnEventIsQueuedOnlyOnceItsAcknowledgementWasWritten) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "the connection drops" : "the write goes out");
    LiveConnections connections("Slack", clock_);
    ASSERT_TRUE(connections.register_subscriber("A1", "p/t1").result);
    int wakes = 0;
    const std::function<void()> wake = [&wakes] { ++wakes; };
    auto written = run_on_io([&]() -> core::asio::awaitable<std::string> {
      auto target = fmt::format("wss://wss-primary.slack.test:{}/echo", port_);
      auto socket = co_await core::WsClient::connect(std::move(target));
      if (!socket) co_return "connect " + socket.error().message;
      auto& ws = **socket;
      std::string text = R"({"envelope_id":"e1","type":"events_api","payload":{"event_id":"Ev1","n":1}})";
      SocketEnvelope env = read_socket_envelope(text);
      ws.hold_writes();
      auto sent = co_await ws.send_text(env.ack);
      if (!sent) co_return "held " + sent.error().message;
      std::vector<LiveConnections::Delivery> acked;
      acked.push_back({env.type, env.event_id, Json(), socket_payload_later(env, text)});
      if (drop) ws.abort();
      auto status = co_await acknowledge_run(ws, true, connections, "A1", acked, wake);
      EXPECT_TRUE(acked.empty());
      co_return status ? "written" : status.error().message;
    });
    auto taken = connections.register_subscriber("A1", "p/t1").result;
    ASSERT_TRUE(taken);
    if (drop) {
      EXPECT_EQ(written, "The connection to wss-primary.slack.test dropped.");
      EXPECT_TRUE(taken->events.empty()) << "an event whose acknowledgement wasn't written";
      EXPECT_EQ(wakes, 0);
    } else {
      EXPECT_EQ(written, "written");
      auto batch = std::move(*taken).whole();
      ASSERT_EQ(batch.events.size(), 1u);
      EXPECT_EQ(batch.events[0]["event_id"], "Ev1");
      EXPECT_EQ(wakes, 1);
    }
  }
}

TEST_F(SocketModeTest, LinkDisabledFailsAndItsLongWaitEndsWithTheLastSubscriber) {
  LiveTimings t;
  t.refused_wait = 60s;  // far longer than the test: only the slices can end the task
  t.sleep_slice = 20ms;
  t.subscriber_expiry = 300ms;
  auto h = hub("link_disabled", t);
  ASSERT_TRUE(h->subscribe("A1", "p/t1"));
  ASSERT_TRUE(test::eventually([&] {
    auto s = h->connections().status("A1");
    return s && s->kind == ConnectionStatus::Kind::Failed;
  }));
  auto batch = h->subscribe("A1", "p/t1");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message, "Socket Mode is switched off in your Slack app's settings.");
  EXPECT_TRUE(test::eventually([&] { return h->tasks_running() == 0; }));
  EXPECT_EQ(opens_.load(), 1);
}

TEST_F(SocketModeTest, FailuresBackOffDoublingToTheCap) {
  LiveTimings t;
  t.backoff_first = 40ms;
  t.backoff_max = 160ms;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> calls;
  SocketOpener failing =
      [&](std::string) -> core::asio::awaitable<std::expected<SocketOpen, SessionFailure>> {
    std::lock_guard lock(mutex);
    calls.push_back(std::chrono::steady_clock::now());
    co_return std::unexpected(SessionFailure{"Couldn't reach Slack: refused", std::nullopt});
  };
  auto h = std::make_shared<SlackSocketHub>(
      failing, [] {}, clock_, t);
  ASSERT_TRUE(h->subscribe("A1", "p/t1"));
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return calls.size() >= 5;
  }));
  h->unsubscribe("p/t1");
  std::lock_guard lock(mutex);
  const std::vector<int> least_ms = {40, 80, 160, 160};  // 1, 2, 4 s, then the cap
  for (std::size_t i = 0; i < least_ms.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(calls[i + 1] - calls[i]);
    EXPECT_GE(gap.count(), least_ms[i]) << "wait " << i;
  }
  auto gap3 = std::chrono::duration_cast<std::chrono::milliseconds>(calls[4] - calls[3]);
  EXPECT_LT(gap3.count(), 320) << "the delay stops doubling at its cap";
  auto s = h->connections().status("A1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->message, "Couldn't reach Slack: refused");
}

// The default timings on the injected clock: failures wait 1, 2, 4 … s up to 60 s, slept in
// slices of at most 30 s, and the task ends at the slice after which its only subscriber has
// gone 300,000 ms without checking.
TEST_F(SocketModeTest, FailuresBackOffOnTheInjectedClockUntilTheSubscriberExpires) {
  std::atomic<int> opens{0};
  SocketOpener failing =
      [&](std::string) -> core::asio::awaitable<std::expected<SocketOpen, SessionFailure>> {
    ++opens;
    co_return std::unexpected(SessionFailure{"Couldn't reach Slack: refused", std::nullopt});
  };
  auto h = manual_hub(failing);
  ASSERT_TRUE(h->subscribe("A1", "p/t1"));
  ASSERT_TRUE(test::eventually([&] { return h->tasks_running() == 0 && opens.load() > 0; }));
  const std::vector<core::Millis> expected = {
      1000,  2000,  4000,  8000,  16000,  // doubling
      30000, 2000,                        // 32 s in two slices
      30000, 30000, 30000, 30000,         // the 60 s cap, twice
      30000, 30000, 30000, 30000,         // 303 s in all: past 300,000 ms the subscriber is gone
  };
  EXPECT_EQ(slept(), expected);
  EXPECT_EQ(opens.load(), 10);
  EXPECT_FALSE(h->connections().status("A1").has_value()) << "the entry went with its subscriber";
}

// Socket Mode switched off: the one failure waits 300 s in ten slices of 30 s; the subscriber
// that stopped checking expires after the tenth, and the task ends without opening again.
TEST_F(SocketModeTest, LinkDisabledWaitsTenSlicesOnTheInjectedClock) {
  std::atomic<int> opens{0};
  SocketOpener opener =
      [&](std::string) -> core::asio::awaitable<std::expected<SocketOpen, SessionFailure>> {
    ++opens;
    co_return SocketOpen{
        Json{{"teamId", "T1"}},
        fmt::format("wss://wss-primary.slack.test:{}/socket/link_disabled?ticket=t", port_)};
  };
  auto h = manual_hub(opener);
  ASSERT_TRUE(h->subscribe("A1", "p/t1"));
  ASSERT_TRUE(test::eventually([&] { return h->tasks_running() == 0 && opens.load() > 0; }));
  EXPECT_EQ(slept(), std::vector<core::Millis>(10, 30000));
  EXPECT_EQ(opens.load(), 1);
}

// A greeted session that hears nothing for 120,000 ms on the hub's clock is opened anew at once:
// 119,999 ms keeps it. Each read waits 20 ms of real time, after which the clock is looked at.
TEST_F(SocketModeTest, ASilentSessionReopensAfter120SecondsOnTheHubsClock) {
  std::atomic<int> opens{0};
  SocketOpener opener =
      [&](std::string) -> core::asio::awaitable<std::expected<SocketOpen, SessionFailure>> {
    const int n = ++opens;
    co_return SocketOpen{Json{{"teamId", "T1"}},
                         fmt::format("wss://wss-primary.slack.test:{}/socket/greet?ticket=t-{}", port_, n)};
  };
  LiveTimings t;
  t.read_wait = 20ms;
  auto h = manual_hub(opener, t);
  ASSERT_TRUE(h->subscribe("A1", "p/t1"));
  ASSERT_TRUE(test::eventually([&] {
    auto s = h->connections().status("A1");
    return s && s->kind == ConnectionStatus::Kind::Connected;
  }));
  manual_->advance(119'999);
  std::this_thread::sleep_for(150ms);  // several reads time out and look at the clock
  EXPECT_EQ(opens.load(), 1);
  manual_->advance(1);
  EXPECT_TRUE(test::eventually([&] { return opens.load() == 2; }));
  EXPECT_TRUE(slept().empty()) << "a silent session is no failure: it reopens without waiting";
}

// A session that ends normally less than 10,000 ms after its hello, on the hub's clock, backs
// off before the next; at 10,000 ms the next opens at once.
TEST_F(SocketModeTest, AnEndWithinTenSecondsOfHelloBacksOffOnTheHubsClock) {
  struct Case {
    core::Millis after_hello;
    std::vector<core::Millis> slept_before_reopening;
  } cases[] = {{9'999, {1000}}, {10'000, {}}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after_hello);
    const auto cue = dir_.path() / fmt::format("cue-{}", ++round);
    std::atomic<int> opens{0};
    std::mutex mutex;
    std::vector<core::Millis> at_second_open;
    SocketOpener opener =
        [&](std::string) -> core::asio::awaitable<std::expected<SocketOpen, SessionFailure>> {
      const int n = ++opens;
      if (n == 2) {
        std::lock_guard lock(mutex);
        at_second_open = slept();
      }
      // Only the first session has a cue that comes.
      co_return SocketOpen{Json{{"teamId", "T1"}},
                           fmt::format("wss://wss-primary.slack.test:{}/socket/cue?ticket=t-{}&cue={}", port_, n,
                                       n == 1 ? cue.string() : cue.string() + "-never")};
    };
    {
      std::lock_guard lock(slept_mutex_);
      slept_ms_.clear();
    }
    auto h = manual_hub(opener);
    ASSERT_TRUE(h->subscribe("A1", "p/t1"));
    ASSERT_TRUE(test::eventually([&] {
      auto s = h->connections().status("A1");
      return s && s->kind == ConnectionStatus::Kind::Connected;
    }));
    manual_->advance(c.after_hello);
    std::ofstream(cue) << "end";
    ASSERT_TRUE(test::eventually([&] { return opens.load() >= 2; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(at_second_open, c.slept_before_reopening);
  }
}

TEST_F(SocketModeTest, ANormalEndSoonAfterHelloStillBacksOff) {
  LiveTimings t;
  t.backoff_first = 100ms;
  auto h = hub("refresh", t);
  ASSERT_TRUE(h->subscribe("A1", "p/t1"));
  // The second session opens after the first wait, however slow the machine is; in the 250 ms
  // after it only the third may open (it waits 200 ms), where reconnecting at once would have
  // opened dozens.
  ASSERT_TRUE(test::eventually([&] { return opens_.load() >= 2; }));
  std::this_thread::sleep_for(250ms);
  EXPECT_LE(opens_.load(), 3);
  auto batch = h->subscribe("A1", "p/t1");
  EXPECT_TRUE(batch) << "a refresh is no failure the triggers see";
}

}  // namespace
}  // namespace talvick::pipelines::live
