// The client side against the MCP reference server (@modelcontextprotocol/server-everything,
// installed into tests/npm by scripts/setup) over stdio.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/runtime.h"
#include "pipelines/mcp/client.h"
#include "tests/support/eventually.h"

namespace talvick::pipelines::mcp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The server itself is started as "node index.js stdio"; the fixture skips its tests when this
// path doesn't exist.
const fs::path kServer = fs::path(TALVICK_SOURCE_DIR) /
                         "tests/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
const std::string kPeer = std::string(TALVICK_SOURCE_DIR) + "/pipelines/mcp/testdata/peer.py";

// Walks PATH from left to right and returns the first entry holding an executable "node", as a
// shell would. An unset PATH falls back to "/usr/bin:/bin"; a PATH that is set but empty never
// enters the loop and gives nullopt.
std::optional<fs::path> find_node() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    // With "/a:/b" the colon is at 2, so this round tries "/a/node" and the next starts from "/b".
    // On the last entry find() gives npos, and substr then takes all that is left.
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last entry must stop here: npos + 1 wraps round to 0, so remove_prefix would drop
    // nothing and the loop would never end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// GoogleTest builds a new fixture object for each test, so every test has its own server process,
// link and handshake, and killing the server in one can't disturb another.
class EverythingServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = find_node();
    // A skip leaves SetUp at once and the test body doesn't run, but TearDown still does, with
    // connection_ null.
    if (!node || !fs::exists(kServer))
      GTEST_SKIP() << "node or tests/npm's server-everything is missing (scripts/setup installs them)";
    auto child = platform::start_child({.program = node->string(),
                                        .args = {kServer.string(), "stdio"},
                                        .env = platform::current_environment()});
    ASSERT_TRUE(child) << child.error().message;
    // The pid has to be read before the child is moved into the transport below; the kill test
    // needs it later.
    pid_ = (*child)->pid();
    connection_ = Connection::start(rt_.executor(),
                                    stdio_transport(rt_.executor(), std::move(*child)));
    // Done here so that test bodies start on a link ready for calls; a failed handshake is fatal
    // and keeps the body from running.
    auto hello = rt_.block_on(handshake(*connection_, {"Talvick", "0.1.1"}, 30s));
    ASSERT_TRUE(hello) << hello.error().message;
    hello_ = std::move(*hello);
  }
  void TearDown() override {
    if (connection_) rt_.block_on(connection_->close());
  }

  // Blocks the test's thread until the answer, a failure or the limit, so tests that need calls in
  // flight together use co_spawn instead.
  core::Result<Json> call_tool(std::string name, Json arguments, std::chrono::milliseconds limit = 30s) {
    return rt_.block_on(connection_->call(
        "tools/call", Json{{"name", std::move(name)}, {"arguments", std::move(arguments)}}, limit));
  }

  // Declared first and so destroyed last: the connection's strand runs on this runtime's executor.
  core::Runtime rt_;
  std::shared_ptr<Connection> connection_;
  ServerHello hello_;
  int pid_ = 0;
};

TEST_F(EverythingServer, HandshakeFallsBackToInitializeAtTheCurrentVersion) {
  // The reference server doesn't know "server/discover": the classic handshake follows.
  EXPECT_FALSE(hello_.discovered);
  EXPECT_EQ(hello_.protocol_version, "2025-11-25");
  EXPECT_EQ(hello_.server_info["name"], "mcp-servers/everything");
  EXPECT_TRUE(hello_.capabilities.contains("tools"));
}

TEST_F(EverythingServer, ListsAndCallsTheEchoTool) {
  auto list = rt_.block_on(connection_->call("tools/list", Json::object(), 30s));
  ASSERT_TRUE(list) << list.error().message;
  bool has_echo = false;
  // Looks through the whole list, so the test depends neither on the tool's position nor on which
  // other tools are offered.
  for (const auto& tool : (*list)["tools"]) has_echo = has_echo || tool["name"] == "echo";
  EXPECT_TRUE(has_echo) << list->dump();

  auto r = call_tool("echo", {{"message", "héllo “world”"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["content"], Json::parse(R"([{"type":"text","text":"Echo: héllo “world”"}])"));
}

TEST_F(EverythingServer, EightConcurrentCallsEachGetTheirOwnAnswer) {
  std::vector<std::future<core::Result<Json>>> calls;
  for (int i = 0; i < 8; ++i) {
    Json params{{"name", "echo"}, {"arguments", {{"message", "caller " + std::to_string(i)}}}};
    // All eight calls are spawned before the first get(), so they can be in flight together. The
    // call takes its parameters by value, which lets `params` go at the end of each round.
    calls.push_back(asio::co_spawn(rt_.io(), connection_->call("tools/call", params, 30s),
                                   asio::use_future));
  }
  for (int i = 0; i < 8; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error().message;
    // The number in the text ties answer to caller: a mix-up of ids would show as another caller's
    // number.
    EXPECT_EQ((*r)["content"][0]["text"], "Echo: caller " + std::to_string(i));
  }
}

TEST_F(EverythingServer, UnknownMethodIsAnErrorAnswer) {
  auto r = rt_.block_on(connection_->call("no/such/method", Json::object(), 30s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Mcp error: -32601: Method not found");
  EXPECT_FALSE(connection_->closed());
}

TEST_F(EverythingServer, AServerKilledMidCallFailsTheCall) {
  auto call = asio::co_spawn(
      rt_.io(),
      connection_->call("tools/call",
                        Json{{"name", "trigger-long-running-operation"},
                             {"arguments", {{"duration", 30}, {"steps", 3}}}},
                        60s),
      asio::use_future);
  std::this_thread::sleep_for(500ms);
  // Shows that the call is still waiting after the half second; otherwise the kill below would
  // come too late to test a call cut off midway.
  ASSERT_EQ(call.wait_for(0s), std::future_status::timeout);
  const auto killed = std::chrono::steady_clock::now();
  // SIGKILL can't be caught, so the server gets no chance to answer or to say goodbye first.
  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Transport closed");
  EXPECT_EQ(r.error().kind, core::ErrorKind::Network);
  // The call's own limit is 60 s, so a failure within 10 s of the kill comes from the broken link
  // and not from a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
  EXPECT_TRUE(test::eventually([&] { return connection_->closed(); }));
}

TEST(Handshake, AcceptsAnOlderVersionItSpeaksAndRefusesOthers) {
  struct Case {
    std::string answered;
    std::string failure;  // empty when accepted
  };
  const Case cases[] = {
      {"2025-11-25", ""},
      {"2025-06-18", ""},
      {"2025-03-26", ""},
      {"2024-11-05", ""},
      {"2024-01-01",
       "discover and legacy initialize both failed: The server speaks MCP 2024-01-01, which this "
       "client doesn't."},
  };
  core::Runtime rt;
  for (const auto& c : cases) {
    // A fresh peer for each case, told on its command line which version to answer with.
    auto child = platform::start_child({.program = "/usr/bin/python3",
                                        .args = {kPeer, "init", c.answered},
                                        .env = {"PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(child);
    auto connection = Connection::start(rt.executor(), stdio_transport(rt.executor(), std::move(*child)));
    // The peer answers "server/discover" with something that is no discovery answer.
    auto hello = rt.block_on(handshake(*connection, {"Talvick", "0.1.1"}, 20s));
    if (c.failure.empty()) {
      ASSERT_TRUE(hello) << c.answered << ": " << hello.error().message;
      EXPECT_EQ(hello->protocol_version, c.answered);
      EXPECT_EQ(hello->server_info["name"], "old");
      // The link works after the handshake.
      auto next = rt.block_on(connection->call("tools/list", std::nullopt, 20s));
      ASSERT_TRUE(next);
      EXPECT_EQ((*next)["seen"], "tools/list");
    } else {
      ASSERT_FALSE(hello) << c.answered;
      EXPECT_EQ(hello.error().message, c.failure);
    }
    // Reached by accepted and refused versions alike, so one round's peer is ended before the next
    // one starts.
    rt.block_on(connection->close());
  }
}

}  // namespace
}  // namespace talvick::pipelines::mcp
