// A Slack account's live events through the running program's parts: the account added by its
// command against a Web API of our own, the engine host's live_events reaching the Socket Mode
// hub that the pipelines start-up made, the keychain read for the app-level token, and
// python3-websockets speaking Socket Mode over TLS with the run's CA.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "pipelines/service/upkeep.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_http.h"
#include "tests/support/peer_process.h"
#include "tests/support/pipelines_commands.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::app {
namespace {

using test::HttpExchange;
using test::HttpReply;

// The certificate, the loopback port map and the wss URL handed out by answer all carry this name.
// They must agree, or the connection misses the peer or fails its TLS name check.
constexpr const char* kSocketHost = "wss-primary.slack.test";

// Builds the chain from the far end inwards: the websocket peer first, since its port goes into
// the endpoints, then the HTTPS server, whose origin does too, then the endpoint overrides, and
// last the background tasks that use them.
class LiveEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A nonzero status covers a missing interpreter as well as a missing module; skipping inside
    // SetUp also keeps the test body from running.
    if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
      GTEST_SKIP() << "python3-websockets is not installed";
    auto issued = ca.issue({kSocketHost});
    // The peer is a separate process that takes file paths, so the certificate and key go to disk
    // before it starts.
    std::ofstream(dir.path() / "cert.pem") << issued.cert_pem;
    std::ofstream(dir.path() / "key.pem") << issued.key_pem;
    socket = std::make_unique<test::Peer>(std::vector<std::string>{
        "/usr/bin/python3", std::string(TALVICK_SOURCE_DIR) + "/tests/support/ws_peer.py",
        (dir.path() / "cert.pem").string(), (dir.path() / "key.pem").string()});
    // The peer's first line of output is the port it listens on; the lines after it are read by
    // the tests as progress reports.
    auto line = socket->read_line();
    ASSERT_TRUE(line);
    socket_port = static_cast<std::uint16_t>(std::stoi(*line));
    server = std::make_unique<test::LoopbackTlsServer>(
        ca, [this](const HttpExchange& x) { return answer(x); });
    scoped = std::make_unique<test::ScopedEndpoints>([this](core::Endpoints& e) {
      e.slack_api = server->origin();
      e.test.extra_ca_pem = ca.ca_pem();
      e.test.loopback_ports[kSocketHost] = socket_port;
    });
    // Started once the endpoints are replaced, so that whatever it begins finds the addresses
    // above.
    accounts = pipelines::service::start_pipelines_background_tasks(
        {&c.runtime, c.p_shared(), c.keychain, &c.app(), &core::system_clock()});
    c.states.manage(accounts);
  }

  // Plays the Web API. A path and token pair that matches no branch gets the invalid_auth refusal,
  // still with status 200, because Slack puts failure in the body.
  HttpReply answer(const HttpExchange& x) {
    const std::string path = x.target.substr(0, x.target.find('?'));
    const std::string auth = x.header("authorization");
    std::lock_guard guard(mutex);
    // Twelve characters keep the kind of token and drop the rest: "Bearer xapp-good" is logged as
    // "Bearer xapp-".
    calls.push_back(path + " " + auth.substr(0, 12));
    HttpReply r{200, R"({"ok":false,"error":"invalid_auth"})"};
    if (path == "/api/auth.test" && auth == "Bearer xoxb-good") {
      r.body = R"({"ok":true,"team_id":"T1","team":"Acme","user_id":"UBOT","bot_id":"B1"})";
      r.headers = {{"x-oauth-scopes", "chat:write,channels:history"}};
    } else if (path == "/api/auth.test" && auth == "Bearer xoxp-good") {
      r.body = R"({"ok":true,"team_id":"T1","user_id":"U1"})";
      r.headers = {{"x-oauth-scopes", "search:read"}};
    } else if (path == "/api/apps.connections.open" && auth == "Bearer xapp-good") {
      // The script name in the path picks what the peer plays. The request was already added to
      // calls, so calls.size() is its position and the ticket differs from one open to the next.
      r.body = core::Json{{"ok", true},
                          {"url", fmt::format("wss://{}:{}/socket/{}?ticket=tk-{}", kSocketHost,
                                              socket_port, script, calls.size())}}
                   .dump();
    } else if (path == "/api/users.info" && auth == "Bearer xoxb-good") {
      r.body =
          R"({"ok":true,"user":{"name":"ann","profile":{"real_name":"Ann Smith","email":"ann@acme.example"}}})";
    }
    return r;
  }

  // Gives an empty string when the answer has no id, which the caller has to check.
  std::string add_account() {
    auto account =
        c.ok("pipelines_add_slack_account",
             {{"appToken", "xapp-good"}, {"botToken", "xoxb-good"}, {"userToken", "xoxp-good"}});
    return account.value("id", "");
  }

  test::PipelinesCommands c;
  test::TestCa ca;
  test::TempDir dir;
  std::unique_ptr<test::Peer> socket;
  std::uint16_t socket_port = 0;
  std::unique_ptr<test::LoopbackTlsServer> server;
  std::unique_ptr<test::ScopedEndpoints> scoped;
  std::shared_ptr<pipelines::auth::AccountsContext> accounts;
  // Guards calls, which answer appends to while a test body may be counting.
  std::mutex mutex;
  std::vector<std::string> calls;
  // Read when a connection is opened, so a test that wants another script sets it before adding
  // the account.
  std::string script = "events";
};

TEST_F(LiveEventsTest, ASlackTriggerTakesItsAccountsEventsThroughTheHost) {
  const std::string id = add_account();
  ASSERT_FALSE(id.empty());
  auto& host = *c.p().host;
  // The first call for a trigger starts its listening and comes back with an empty batch; events
  // turn up in later calls.
  auto first = host.live_events(id, "p1/n1");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->events.empty());
  // The peer reports four acknowledgements before "done", yet just two events reach this trigger
  // below, so being acknowledged and being delivered are separate things.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(socket->read_line()) << "acknowledgement " << i;
  EXPECT_EQ(socket->read_line(), "done");

  std::vector<core::Json> events;
  core::Json info;
  std::uint64_t connects = 0;
  // Batches are added up because the two events may arrive in different calls, while info and
  // connects keep the newest batch's values.
  ASSERT_TRUE(test::eventually([&] {
    auto batch = host.live_events(id, "p1/n1");
    if (!batch) return false;
    for (auto& e : batch->events) events.push_back(std::move(e).take());
    info = batch->info;
    connects = batch->connects;
    return events.size() >= 2;
  }));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"]["text"], "hi");
  EXPECT_EQ(events[1]["command"], "/talvick");
  EXPECT_EQ(info, (core::Json{
                      {"teamId", "T1"}, {"userId", "U1"}, {"botUserId", "UBOT"}, {"botId", "B1"}}));
  // One connect shows that repeated polling shares the connection instead of opening another.
  EXPECT_EQ(connects, 1u);
  {
    std::lock_guard guard(mutex);
    // The connection asked with the app-level token, once.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "/api/apps.connections.open Bearer xapp-"), 2)
        << "one for the account's check, one for the connection";
  }

  // A discarded trigger's queue goes with it; another account kind has no live events.
  host.stop_live_events("p1/n1");
  EXPECT_EQ(host.live_events("no-such-account", "p1/n2").error().message,
            "That account was removed.");
}

TEST_F(LiveEventsTest, SocketModeSwitchedOffShowsAsTheTriggersFailure) {
  // Set before the account is added, because the value travels in the socket URL.
  script = "link_disabled";
  const std::string id = add_account();
  auto& host = *c.p().host;
  // The first call still succeeds: the connection's failure comes later and is shown by a
  // following call.
  ASSERT_TRUE(host.live_events(id, "p1/n1"));
  std::string seen;
  ASSERT_TRUE(test::eventually([&] {
    auto batch = host.live_events(id, "p1/n1");
    // A batch without an error means the failure has not arrived yet, so polling goes on.
    if (batch) return false;
    seen = batch.error().message;
    return true;
  }));
  EXPECT_EQ(seen, "Socket Mode is switched off in your Slack app's settings.");
}

}  // namespace
}  // namespace talvick::app
