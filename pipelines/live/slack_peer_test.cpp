// The Socket Mode hub and the Slack calls through the real accounts service, against the Slack
// stand-in (tests/support/slack_peer.h): tokens pasted and checked, a session opened with the
// app-level token, every envelope acknowledged exactly before its event reaches the queue.
#include <gtest/gtest.h>

#include <set>

#include <atomic>
#include <fstream>
#include <sstream>

#include "core/endpoints.h"
#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/check.h"
#include "pipelines/auth/options.h"
#include "pipelines/auth/renew.h"
#include "pipelines/auth/slack_accounts.h"
#include "pipelines/live/socket_mode.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_process.h"
#include "tests/support/slack_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::live {
namespace {

using namespace std::chrono_literals;
using test::SlackPeer;

constexpr std::uint64_t kNow = 1'800'000'000'000;

class SlackPeerTest : public ::testing::Test {
 protected:
  SlackPeerTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        scoped([this](core::Endpoints& e) {
          e.slack_api = peer.api_origin();
          e.slack_files = peer.files_origin();
          e.test.extra_ca_pem = ca.ca_pem();
          for (auto& [host, port] : peer.routes()) e.test.loopback_ports[host] = port;
        }) {
    accounts->store = shared;
    accounts->secrets = std::make_shared<platform::fake::MemorySecretStore>();
    accounts->http = std::make_shared<core::HttpClient>(runtime);
  }
  ~SlackPeerTest() override { accounts->http.reset(); }

  std::string base() const { return peer.api_origin() + "/api/"; }
  // Sessions tried again within milliseconds.
  static LiveTimings quick_timings() {
    LiveTimings t;
    t.backoff_first = 20ms;
    t.backoff_max = 40ms;
    t.sleep_slice = 10ms;
    return t;
  }

  core::Result<auth::Account> add_account() {
    return runtime.block_on(
        auth::add_slack_account(accounts, peer.app_token, peer.bot_token, peer.user_token, std::nullopt, kNow));
  }

  std::shared_ptr<SlackSocketHub> hub(LiveTimings timings = {}) {
    return std::make_shared<SlackSocketHub>(
        slack_opener(accounts, accounts->http, base(),
                                                         [this](std::function<void()> f) { runtime.spawn_blocking(std::move(f)); }),
                                            [this] { ++wakes; }, clock, timings);
  }

  // An account added, its hub subscribed as "p/t1", and the stand-in's session open.
  void connect(std::shared_ptr<SlackSocketHub>& h, std::string& account) {
    auto added = add_account();
    ASSERT_TRUE(added) << added.error().message;
    account = added->id;
    h = hub();
    ASSERT_TRUE(h->subscribe(account, "p/t1"));
    ASSERT_TRUE(test::eventually([&] { return peer.live_sessions() == 1; }));
  }

  // The events the subscriber has been given so far, gathered until `count` arrived.
  std::vector<Json> drain(SlackSocketHub& h, const std::string& account, std::size_t count) {
    std::vector<Json> events;
    test::eventually([&] {
      auto batch = h.subscribe(account, "p/t1");
      if (batch)
        for (auto& e : batch->events) events.push_back(e);
      return events.size() >= count;
    });
    return events;
  }

  test::TestCa ca;
  SlackPeer peer{ca};
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 2};
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  std::shared_ptr<core::Clock> clock = std::shared_ptr<core::Clock>(&core::system_clock(), [](auto*) {});
  std::atomic<int> wakes{0};
};

TEST_F(SlackPeerTest, PastedTokensAreCheckedEachWithItsOwnKind) {
  auto added = add_account();
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->display_name.empty(), false);
  std::vector<std::pair<std::string, std::string>> seen;
  for (auto& c : peer.calls()) seen.emplace_back(c.method, c.token_kind);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"auth.test", "bot"}, {"auth.test", "user"}, {"apps.connections.open", "app"}, {"users.info", "bot"}}));
  auto loaded = auth::load_slack_account(*accounts, added->id);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->credential.team_id, peer.team_id);
  EXPECT_EQ(loaded->credential.bot_user_id, peer.bot_user_id);
}

TEST_F(SlackPeerTest, TheStandInRefusesTokensOfTheWrongKindAndAnswersQueuedFaults) {
  struct Case {
    std::string method;
    std::string token;
    std::function<void()> fault;
    std::string error;
    int status;
  };
  const std::vector<Case> cases = {
      {"apps.connections.open", peer.bot_token, nullptr, "not_allowed_token_type", 200},
      {"chat.postMessage", peer.app_token, nullptr, "not_allowed_token_type", 200},
      {"users.profile.set", peer.bot_token, nullptr, "not_allowed_token_type", 200},
      {"auth.test", "xoxb-someone-else", nullptr, "invalid_auth", 200},
      {"auth.test", peer.bot_token, [&] { peer.fail_next_rate_limited("auth.test", 3); }, "ratelimited", 429},
      {"auth.test", peer.bot_token, [&] { peer.fail_next_server_error("*"); }, "Slack answered HTTP 500", 500},
      {"auth.test", peer.bot_token, [&] { peer.fail_next_invalid_auth("auth.test"); }, "invalid_auth", 200},
  };
  for (const auto& c : cases) {
    if (c.fault) c.fault();
    auto answer = runtime.block_on(auth::slack_api_call(*accounts->http, base(), c.method, c.token, {}));
    ASSERT_FALSE(answer) << c.method;
    EXPECT_EQ(answer.error().message, c.error) << c.method;
    EXPECT_EQ(answer.error().http_status, c.status) << c.method;
  }
  // A fault is spent once: the next call passes.
  EXPECT_TRUE(runtime.block_on(auth::slack_api_call(*accounts->http, base(), "auth.test", peer.bot_token, {})));
}

TEST_F(SlackPeerTest, TheChannelListFollowsTheCursorThroughTheAccountsService) {
  auto added = add_account();
  ASSERT_TRUE(added) << added.error().message;
  peer.channel_page_size = 2;
  peer.add_channel("C0OLD", "old-news", false, true);
  peer.add_channel("C0DESIGN", "design");
  auto listed = runtime.block_on(auth::list_slack_channels(accounts, added->id));
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> names;
  for (auto& c : *listed) names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"general", "random", "secret-plans", "design"}));
  EXPECT_EQ((*listed)[2], (Json{{"id", "G0SECRET"}, {"name", "secret-plans"}, {"isMember", true}, {"isPrivate", true}}));
  const auto pages = peer.calls_of("conversations.list");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].token_kind, "bot");
  EXPECT_EQ(pages[1].fields.at("cursor"), "page-2");
  // Another provider's account is refused before any call.
  auto refused = runtime.block_on(auth::list_slack_channels(accounts, "nobody"));
  EXPECT_FALSE(refused);
  EXPECT_EQ(peer.calls_of("conversations.list").size(), 2u);
}

TEST_F(SlackPeerTest, EachEnvelopeIsAckedExactlyBeforeItsEventIsQueued) {
  std::shared_ptr<SlackSocketHub> h;
  std::string account;
  ASSERT_NO_FATAL_FAILURE(connect(h, account));

  peer.user_writes("C0GENERAL", "hello there");
  const std::string slash = peer.send_slash("todo buy milk");
  peer.send_interactive({{"type", "block_actions"}});
  // Slack repeats an event it thinks was lost: acked again, queued once.
  peer.send_event({{"type", "reaction_added"}, {"reaction", "eyes"}}, "EvSame");
  peer.send_event({{"type", "reaction_added"}, {"reaction", "eyes"}}, "EvSame");

  auto events = drain(*h, account, 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"]["text"], "hello there");
  EXPECT_EQ(events[1]["text"], "todo buy milk");
  EXPECT_EQ(events[2]["event"]["reaction"], "eyes");
  ASSERT_TRUE(test::eventually([&] { return peer.acks().size() == 5; }));
  for (const auto& ack : peer.acks()) EXPECT_TRUE(ack.exact) << ack.text;
  EXPECT_EQ(peer.acks()[1].text, R"({"envelope_id":")" + slash + R"(","payload":{"text":"Talvick got it."}})");
  // Nothing more comes of the repeat.
  std::this_thread::sleep_for(100ms);
  auto later = h->subscribe(account, "p/t1");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->events.empty());
  EXPECT_EQ(peer.sessions_opened(), 1);
}

// A burst is answered as a run: every acknowledgement exact and once, every event queued once
// and in order, with envelopes acked only (interactive) and a repeat inside the run.
TEST_F(SlackPeerTest, ABurstIsAckedExactlyAndQueuedInOrder) {
  std::shared_ptr<SlackSocketHub> h;
  std::string account;
  ASSERT_NO_FATAL_FAILURE(connect(h, account));

  const auto records_before = peer.records_received();
  // A ping inside the first run: answered, though the run's writes are gathered.
  const auto first = peer.send_burst(150, "1767000003.", 75);
  peer.send_interactive({{"type", "block_actions"}});
  peer.send_event({{"type", "reaction_added"}, {"reaction", "eyes"}}, "EvTwice");
  peer.send_event({{"type", "reaction_added"}, {"reaction", "eyes"}}, "EvTwice");
  const auto second = peer.send_burst(150, "1767000004.");

  auto events = drain(*h, account, 301);
  ASSERT_EQ(events.size(), 301u);
  for (std::size_t i = 0; i < 150; ++i) {
    EXPECT_EQ(events[i]["event"]["ts"], "1767000003." + std::to_string(100000 + i)) << i;
    EXPECT_EQ(events[151 + i]["event"]["ts"], "1767000004." + std::to_string(100000 + i)) << i;
  }
  EXPECT_EQ(events[150]["event"]["reaction"], "eyes");
  ASSERT_TRUE(test::eventually([&] { return peer.acks().size() == 303; }));
  std::set<std::string> ids;
  for (const auto& ack : peer.acks()) {
    EXPECT_TRUE(ack.exact) << ack.text;
    ids.insert(ack.envelope_id);
  }
  EXPECT_EQ(ids.size(), 303u) << "one acknowledgement per envelope";
  const auto acks = peer.acks();
  for (std::size_t i = 0; i < 150; ++i) {
    EXPECT_EQ(acks[i].envelope_id, first[i]) << "in order, " << i;
    EXPECT_EQ(acks[153 + i].envelope_id, second[i]) << "in order, " << i;
  }
  // Acknowledgements of envelopes that came together leave together: far fewer TLS records
  // than acknowledgements (one each before).
  const auto records = peer.records_received() - records_before;
  EXPECT_LT(records, 303u / 3) << records << " records for 303 acknowledgements";
  EXPECT_TRUE(test::eventually([&] { return peer.pongs() == 1; })) << peer.pongs();
  std::this_thread::sleep_for(100ms);
  auto later = h->subscribe(account, "p/t1");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->events.empty());
}

TEST_F(SlackPeerTest, SessionsThatEndReconnectAndRefusedOnesAreTold) {
  auto added = add_account();
  ASSERT_TRUE(added) << added.error().message;
  LiveTimings t = quick_timings();
  t.refused_wait = 60s;
  // Slack refreshes a session, one drops without a close, one is refused: each time a new one.
  peer.next_session(SlackPeer::Session::Disconnect, "refresh_requested");
  peer.next_session(SlackPeer::Session::AbruptClose);
  peer.next_session(SlackPeer::Session::RefuseUpgrade);
  auto h = hub(t);
  ASSERT_TRUE(h->subscribe(added->id, "p/t1"));
  ASSERT_TRUE(test::eventually([&] { return peer.sessions_opened() == 3 && peer.live_sessions() == 1; }));
  peer.user_writes("C0RANDOM", "after the storms");
  auto events = drain(*h, added->id, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"]["channel"], "C0RANDOM");

  // Socket Mode switched off: the triggers are told, and no new session is tried.
  const int opens = static_cast<int>(peer.calls_of("apps.connections.open").size());
  peer.disconnect_all("link_disabled");
  ASSERT_TRUE(test::eventually([&] {
    auto s = h->connections().status(added->id);
    return s && s->kind == ConnectionStatus::Kind::Failed;
  }));
  auto batch = h->subscribe(added->id, "p/t1");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message, "Socket Mode is switched off in your Slack app's settings.");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(static_cast<int>(peer.calls_of("apps.connections.open").size()), opens);
}

// The address apps.connections.open gives is followed only off this computer and the local
// network: in every form of a local address the session fails as a connection Slack couldn't
// make, and nothing reaches the port. The stand-in's own host name (routed to loopback by the
// test run) still connects.
TEST_F(SlackPeerTest, AConnectionAddressOnThisComputerIsNeverDialled) {
  auto added = add_account();
  ASSERT_TRUE(added) << added.error().message;
  LiveTimings t;
  t.backoff_first = 10ms;
  t.backoff_max = 20ms;
  t.sleep_slice = 10ms;
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"127.0.0.1", "127.0.0.1"},   {"[::1]", "::1"},         {"0x7f000001", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},  {"localhost", "localhost"}, {"[::ffff:127.0.0.1]", "::ffff:7f00:1"},
      {"169.254.169.254", "169.254.169.254"},
  };
  auto h = hub(t);
  for (const auto& [host, named] : hosts) {
    peer.set_socket_host(host);
    const std::string expected =
        "Couldn't connect to Slack: " + named + " is on this computer or the local network, so Talvick doesn't connect to it.";
    (void)h->subscribe(added->id, "p/t1");
    EXPECT_TRUE(test::eventually([&] {
      auto s = h->connections().status(added->id);
      return s && s->kind == ConnectionStatus::Kind::Failed && s->message == expected;
    })) << host;
  }
  EXPECT_EQ(peer.socket_accepts(), 0);
  peer.set_socket_host("");
  ASSERT_TRUE(test::eventually([&] {
    (void)h->subscribe(added->id, "p/t1");
    return peer.live_sessions() == 1;
  }));
  EXPECT_EQ(peer.socket_accepts(), 1);
}

// Slack repeating the request in its error code: the app-level token is in no sentence, status or
// line on standard error, neither when the token is pasted nor when the live connection opens
// (each retry's refusal is logged) nor when the account is checked; Slack's own words still are.
TEST_F(SlackPeerTest, ARefusalThatRepeatsTheTokenHasItHiddenEverywhere) {
  const std::string marker = "plain-refusal-61e0";
  peer.app_token = "xapp-1-A0APP-CANARY-app-token-3f9d";
  const auto refuse_open = [&] {
    peer.fail_next_error("apps.connections.open", marker + " " + std::string(test::kEchoedRequest));
  };
  const auto hidden = [&](const std::string& text) {
    EXPECT_NE(text.find(marker), std::string::npos) << text;
    EXPECT_EQ(text.find("CANARY"), std::string::npos) << text;
  };
  testing::internal::CaptureStderr();
  refuse_open();
  auto refused = add_account();
  ASSERT_FALSE(refused);
  hidden(refused.error().message);
  auto added = add_account();
  ASSERT_TRUE(added) << added.error().message;

  for (int i = 0; i < 4; ++i) refuse_open();
  auto h = hub(quick_timings());
  ASSERT_TRUE(h->subscribe(added->id, "p/t1"));
  ASSERT_TRUE(test::eventually([&] { return peer.live_sessions() == 1; }));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_GE(peer.calls_of("apps.connections.open").size(), 6u);
  hidden(logged);
  h.reset();

  // The account's check asks Slack again.
  refuse_open();
  auto checked = runtime.block_on(auth::check_account(accounts, added->id, kNow));
  ASSERT_FALSE(checked);
  hidden(checked.error().message);
}

#ifdef TALVICK_SLACK_PEER
// The stand-in as the window tests run it: a program driven over its control port.
TEST(SlackPeerProgram, ServesTheApiAndSocketModeAndTakesOrdersOnItsControlPort) {
  test::TempDir dir("talvick-slack-peer-");
  test::Peer program({TALVICK_SLACK_PEER, dir.path().string()});
  auto line = program.read_line();
  ASSERT_TRUE(line);
  auto ports = core::parse_json(*line);
  ASSERT_TRUE(ports && ports->is_object()) << *line;
  std::ifstream ca_file(dir.path() / "ca.pem");
  std::ostringstream ca_pem;
  ca_pem << ca_file.rdbuf();
  test::ScopedEndpoints scoped([&](core::Endpoints& e) {
    e.slack_api = (*ports)["apiOrigin"];
    e.test.extra_ca_pem = ca_pem.str();
    for (auto& [host, port] : (*ports)["routes"].items()) e.test.loopback_ports[host] = port.get<std::uint16_t>();
  });
  core::Runtime runtime{2, 2};
  core::HttpClient http(runtime);
  const std::string base = (*ports)["apiOrigin"].get<std::string>() + "/api/";
  const auto control = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    core::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string((*ports)["control"].get<int>()) + path;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    auto answer = runtime.block_on(http.send(std::move(request)));
    return answer ? core::parse_json(answer->body).value_or(Json()) : Json();
  };

  // A fault ordered over the control port is answered once.
  control("POST", "/fault", R"({"method":"auth.test","kind":"429","retryAfter":7})");
  const std::string bot = (*ports)["tokens"]["bot"];
  auto limited = runtime.block_on(auth::slack_api_call(http, base, "auth.test", bot, {}));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().http_status, 429);
  ASSERT_TRUE(runtime.block_on(auth::slack_api_call(http, base, "auth.test", bot, {})));

  // A session opened with the app-level token hears a message the control port sends.
  SocketOpener opener = [&](std::string) -> core::asio::awaitable<std::expected<SocketOpen, SessionFailure>> {
    std::string method = "apps.connections.open";
    std::string token = (*ports)["tokens"]["app"];
    auto answer = co_await auth::slack_api_call(http, base, std::move(method), std::move(token), {});
    if (!answer) co_return std::unexpected(open_failure(answer.error()));
    co_return SocketOpen{Json::object(), answer->body["url"].get<std::string>()};
  };
  auto clock = std::shared_ptr<core::Clock>(&core::system_clock(), [](auto*) {});
  auto h = std::make_shared<SlackSocketHub>(
        opener, [] {}, clock);
  ASSERT_TRUE(h->subscribe("A1", "p/t1"));
  std::vector<Json> events;
  ASSERT_TRUE(test::eventually([&] {
    // Sent until a session is up to hear it; the seen event ids keep the repeats out.
    if (events.empty()) control("POST", "/envelope", R"({"type":"events_api","envelope_id":"ctl-1","payload":{"event_id":"EvCtl","event":{"type":"message","text":"ping"}}})");
    auto batch = h->subscribe("A1", "p/t1");
    if (batch)
      for (auto& e : batch->events) events.push_back(e);
    return !events.empty();
  }));
  EXPECT_EQ(events[0]["event"]["text"], "ping");
  ASSERT_TRUE(test::eventually([&] { return !control("GET", "/acks").empty(); }));
  EXPECT_EQ(control("GET", "/acks")[0]["exact"], true);
  auto log = control("GET", "/log");
  ASSERT_TRUE(log.is_array());
  EXPECT_EQ(log.back()["method"], "apps.connections.open");
  EXPECT_EQ(log.back()["tokenKind"], "app");
  h->unsubscribe("p/t1");
}
#endif

}  // namespace
}  // namespace talvick::pipelines::live
