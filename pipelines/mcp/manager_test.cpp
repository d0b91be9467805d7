// The connection manager against real child processes: the scripted MCP peer in testdata/ for
// what the reference servers don't do (crashes, silence, paging, error answers with data, task
// and input answers) and server-everything for a real server.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/runtime.h"
#include "pipelines/mcp/manager.h"
#include "pipelines/mcp/review.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/eventually.h"

namespace talvick::pipelines::mcp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPeer = std::string(TALVICK_SOURCE_DIR) + "/pipelines/mcp/testdata/peer.py";
const fs::path kEverything = fs::path(TALVICK_SOURCE_DIR) /
    "tests/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Each test gets its own database directory, in-memory secret store and manager, so nothing
// carries over between tests. The order of the fields matters: they are destroyed from the last to
// the first, so the fixture lets go of the manager before the runtime whose executor it was given,
// and the directory holding the database goes last.
class McpManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store::make_shared_store(store::PipelinesStore::open(
        store::open_pipelines_database(dir_.db_file()).value(), std::nullopt));
    secrets_ = std::make_shared<platform::fake::MemorySecretStore>();
    // Discovery gets 1 s against 3 s for the handshake, so a server silent on discovery leaves
    // time for the classic way. The idle limit of ten minutes keeps idle closing out of tests that
    // aren't about it.
    make_manager({.handshake = 3s, .discover = 1s, .call = 3s, .idle = 600s, .idle_check = 60s,
                  .grace = 500ms});
  }
  void TearDown() override {
    // Closing needs the executor, so it has to finish here, while the runtime still exists.
    if (manager_) rt_.block_on(manager_->close_all());
  }
  // Tests call this again to swap in their own limits. The old manager's connections are closed
  // first, so its child processes don't run on beside the new manager's. The call from SetUp finds
  // no manager and skips that.
  void make_manager(McpLimits limits) {
    if (manager_) rt_.block_on(manager_->close_all());
    manager_ = std::make_shared<McpManager>(rt_.executor(), store_, secrets_, limits);
    // A fixed search path keeps program lookup the same whatever environment the tests run in.
    manager_->set_search_env(SearchEnv{std::string("/usr/bin:/bin"), (dir_.path()).string(), {}});
    // A connection being made and a connection ending each add one, so the tests read this count
    // to tell a reused connection (still 1) from a lost or closed one (2).
    manager_->set_change_signal([this] { ++changes_; });
  }
  // A saved, approved server running the peer in its MCP mode with `options`.
  Server add(std::string id, std::vector<std::string> options, bool approve = true,
             std::vector<EnvVar> env = {}) {
    std::vector<std::string> args = {kPeer, "mcp"};
    args.insert(args.end(), options.begin(), options.end());
    Server s{id, "Fixture " + id, LocalTransport{"python3", args, "", std::move(env)}, std::nullopt, 1, 1};
    // Approval is the hash of the transport as it stands now. Any later edit to the command or
    // arguments leaves a hash that no longer matches, which the "changed" server below relies on.
    if (approve) s.approved = mcp_run_hash(s.transport);
    EXPECT_TRUE(save_mcp_server(*store_, s, 1));
    return s;
  }
  // Blocks the calling thread until the call is answered or fails, so a test reads top to bottom.
  // It may run on several threads at once, as the concurrency test does.
  McpResult<Json> call(const std::string& id, const std::string& tool, Json args = Json::object()) {
    return rt_.block_on(manager_->call_tool_json(id, tool, std::move(args)));
  }
  std::vector<std::string> log(const std::string& id) { return manager_->log_lines(id); }
  std::ptrdiff_t count(const std::string& id, const std::string& line) {
    auto lines = log(id);
    return std::count(lines.begin(), lines.end(), line);
  }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  store::testing::TempDir dir_;
  core::Runtime rt_;
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<platform::fake::MemorySecretStore> secrets_;
  std::shared_ptr<McpManager> manager_;
  std::atomic<int> changes_{0};
};

// Five saved servers and one id that was never saved ("gone") each fail at a different check. All
// of these failures are final ones: trying again without changing something can't help, so none is
// retryable.
TEST_F(McpManagerTest, ConnectFailuresBeforeAnythingRuns) {
  add("unapproved", {}, false);
  auto changed = add("changed", {});
  // The approved field still holds the hash taken without "more", so saving this copy makes the
  // approval stale.
  std::get<LocalTransport>(changed.transport).args.push_back("more");
  ASSERT_TRUE(save_mcp_server(*store_, changed, 2));
  Server missing{"missing", "Missing", LocalTransport{"no-such-program-here", {}, "", {}}, std::nullopt, 1, 1};
  missing.approved = mcp_run_hash(missing.transport);
  ASSERT_TRUE(save_mcp_server(*store_, missing, 1));
  // The variable is marked secret and its value is left empty, while nothing is put into secrets_,
  // so the lookup has to come back without a value.
  add("secret", {}, true, {{"API_KEY", "", true}});
  // python3 itself is found here. It is the missing working folder that makes the start fail, with
  // the system's own error text in the sentence.
  Server bad_cwd{"cwd", "Cwd", LocalTransport{"python3", {kPeer, "mcp"}, "/no/such/folder", {}}, std::nullopt, 1, 1};
  bad_cwd.approved = mcp_run_hash(bad_cwd.transport);
  ASSERT_TRUE(save_mcp_server(*store_, bad_cwd, 1));

  struct Case {
    const char* id;
    std::string sentence;
  };
  const Case cases[] = {
      {"unapproved", "Fixture unapproved hasn't been approved yet (or its settings changed). Open "
                     "Accounts → MCP servers and choose Run it."},
      {"changed", "Fixture changed hasn't been approved yet (or its settings changed). Open "
                  "Accounts → MCP servers and choose Run it."},
      {"missing", "Talvick can't find “no-such-program-here”. Install it, or give its full path."},
      {"secret", "Fixture secret's secret API_KEY isn't in the keyring. Enter it again in Accounts."},
      {"cwd", "Couldn't start Cwd: No such file or directory"},
      {"gone", "That MCP server was removed."},
  };
  for (const auto& c : cases) {
    auto r = call(c.id, "echo");
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message, c.sentence) << c.id;
    EXPECT_FALSE(r.error().retryable) << c.id;
    EXPECT_TRUE(log(c.id).empty()) << c.id << ": nothing ran, nothing is logged";
  }
  // A failed connect becomes the server's last error; a removed server's doesn't.
  auto errors = manager_->last_errors();
  // Index 2 is the "missing" row, so this check depends on the order of the table above.
  EXPECT_EQ(errors["missing"].message, cases[2].sentence);
  EXPECT_FALSE(errors.contains("gone"));
}

TEST_F(McpManagerTest, FirstCallConnectsAndLaterCallsReuse) {
  add("s", {});
  // The saved entry for "s" lists no environment variables, so connecting must work with this
  // secret in the store and no use for it.
  secrets_->set(env_entry("s", "X"), "unused").value();
  auto first = call("s", "echo", Json{{"message", "hi"}});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["content"][0]["text"], "Echo: hi");
  EXPECT_EQ(changes_.load(), 1);
  auto lines = log("s");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Started python3 " + kPeer + " mcp") << "logged before the server's own lines";
  EXPECT_TRUE(has(lines, "Connected: fixture (MCP 2025-11-25)"));
  // The peer's stderr is a separate stream from its answers, so this line can arrive after the
  // call has returned. Waiting for it also settles the log before its size is taken below; a late
  // line would otherwise look like one written by the second call.
  EXPECT_TRUE(test::eventually([&] { return has(log("s"), "ready"); })) << "stderr, \\r\\n removed";

  const auto before = log("s").size();
  // Arguments that aren't an object go as an empty object.
  auto second = call("s", "other", Json::array({1, 2}));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["content"], Json::array());
  EXPECT_FALSE(second->contains("seen")) << "only the call result's own members";
  EXPECT_EQ(changes_.load(), 1) << "a reused connection fires no signal";
  EXPECT_EQ(log("s").size(), before);
  EXPECT_TRUE(manager_->last_errors().empty());
}

TEST_F(McpManagerTest, DiscoveryAndItsFallbacks) {
  add("discovers", {"discover"});
  add("silent", {"silent-discover"});
  // This peer stays silent on discovery and on the classic handshake too, so the fallback has
  // nothing to fall back on.
  add("never", {"silent-discover", "never"});
  ASSERT_TRUE(call("discovers", "echo"));
  EXPECT_TRUE(has(log("discovers"), "Connected: fixture (MCP 2026-07-28)"));
  // A server silent on discovery is asked the classic way after the discovery limit.
  ASSERT_TRUE(call("silent", "echo"));
  EXPECT_TRUE(has(log("silent"), "Connected: fixture (MCP 2025-11-25)"));
  auto never = call("never", "echo");
  ASSERT_FALSE(never);
  // The sentence names the 3 s limit, not the 1 s of discovery: running out of discovery time only
  // moves the manager on to the classic way.
  EXPECT_EQ(never.error().message, "Fixture never didn't answer within 3 seconds.");
  EXPECT_TRUE(never.error().retryable);
  // Searching backwards from position 0 can only match at the very start, so this is a "starts
  // with" test.
  for (const auto& line : log("never")) EXPECT_EQ(line.rfind("Couldn't connect", 0), std::string::npos) << line;
}

TEST_F(McpManagerTest, CallOutcomes) {
  add("s", {});
  struct Case {
    const char* tool;
    std::string sentence;
    bool retryable;
  };
  // Failures a second try might get past are retryable. The two answers Talvick has no support for
  // aren't, as the same call would end the same way.
  const Case cases[] = {
      {"error", R"(error failed: Mcp error: -32602: Bad path ({"path":"/x"}))", true},
      {"task", "task runs as a background task, which Talvick doesn't support yet.", false},
      {"input", "input asked for more input during the call, which Talvick can't give yet.", false},
      {"weird", "weird failed: Unexpected response type", true},
  };
  for (const auto& c : cases) {
    auto r = call("s", c.tool);
    ASSERT_FALSE(r) << c.tool;
    EXPECT_EQ(r.error().message, c.sentence) << c.tool;
    EXPECT_EQ(r.error().retryable, c.retryable) << c.tool;
  }
  // isError is a result, not a failure; the connection stayed for all of the above.
  auto slow = call("s", "slow", Json{{"seconds", 0.1}});
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_EQ((*slow)["isError"], true);
  EXPECT_FALSE(has(log("s"), "The connection ended."));
  EXPECT_EQ(changes_.load(), 1);
}

TEST_F(McpManagerTest, ACallPastItsLimitIsCancelledAndTheConnectionStays) {
  add("s", {});
  // The peer would take 10 s and the call limit is 3 s, so the limit is what ends this call.
  auto r = call("s", "slow", Json{{"seconds", 10}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "slow didn't finish within 3 seconds.");
  EXPECT_TRUE(r.error().retryable);
  auto next = call("s", "echo", Json{{"message", "again"}});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(changes_.load(), 1) << "the same connection";
}

TEST_F(McpManagerTest, AServerKilledMidCallFailsTheStepAndTheNextCallReconnects) {
  add("s", {});
  ASSERT_TRUE(call("s", "echo"));
  auto crashed = call("s", "crash");
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message, "crash failed: Transport closed");
  EXPECT_TRUE(crashed.error().retryable);
  EXPECT_TRUE(has(log("s"), "The connection ended."));
  // One signal came from connecting and one from the connection ending.
  EXPECT_EQ(changes_.load(), 2);
  auto again = call("s", "echo", Json{{"message", "back"}});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)["content"][0]["text"], "Echo: back");
  // The log belongs to the server id and not to one connection, so it holds the "Connected" line
  // of both processes.
  EXPECT_EQ(count("s", "Connected: fixture (MCP 2025-11-25)"), 2);
}

TEST_F(McpManagerTest, AServerThatExitedBetweenCallsIsStartedAgain) {
  add("s", {});
  auto pid = call("s", "pid");
  ASSERT_TRUE(pid) << pid.error().message;
  // Kill it from outside, as a crash between two steps would.
  ASSERT_EQ(::kill(std::stoi((*pid)["content"][0]["text"].get<std::string>()), SIGKILL), 0);
  // Give the reader time to see the end.
  std::this_thread::sleep_for(300ms);
  // Unlike the crash above, no call was waiting when the process died, so there is nothing to
  // report as failed. The manager notices the dead connection, logs it, starts a new process and
  // answers this very call.
  auto again = call("s", "echo");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(has(log("s"), "The connection ended; starting again."));
}

TEST_F(McpManagerTest, EightConcurrentCallsEachGetTheirOwnAnswer) {
  add("s", {});
  std::vector<std::future<McpResult<Json>>> calls;
  // Each call gets a thread of its own, so the calls overlap. No call was made before them, which
  // means they also compete to make the first connection.
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [this, i] {
      return call("s", "echo", Json{{"message", "m" + std::to_string(i)}});
    }));
  for (int i = 0; i < 8; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error().message;
    // The results are read by index, so an answer handed to the wrong caller shows up as a wrong
    // number here.
    EXPECT_EQ((*r)["content"][0]["text"], "Echo: m" + std::to_string(i));
  }
  EXPECT_EQ(count("s", "Connected: fixture (MCP 2025-11-25)"), 1)
      << "one connection shared by all eight";
}

TEST_F(McpManagerTest, ListingSavesTheFirst200ToolsOverPages) {
  // The peer offers 250 tools, numbered from 0, and the listing stops at 200, so the last one kept
  // is tool199.
  add("many", {"tools=250"});
  add("none", {"tools=0"});
  auto tools = rt_.block_on(manager_->list_tools("many", 1234));
  ASSERT_TRUE(tools) << tools.error().message;
  ASSERT_EQ(tools->size(), 200u);
  EXPECT_EQ(tools->back().name, "tool199");
  EXPECT_TRUE(has(log("many"), "200 tools."));
  auto saved = read_mcp_servers(*store_).value();
  EXPECT_EQ(saved[0].tools.size(), 200u);
  EXPECT_EQ(saved[0].tools_at, 1234u);
  // Names are padded to three digits, so tool042 sits at index 42. The stored hash has to equal
  // the returned one.
  EXPECT_EQ(find_saved_mcp_tool(*store_, "many", "tool042")->hash, (*tools)[42].hash);

  // A server with no tools is a successful listing, and its time is saved like any other.
  auto empty = rt_.block_on(manager_->list_tools("none", 99));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(has(log("none"), "0 tools."));
  EXPECT_EQ(read_mcp_servers(*store_).value()[1].tools_at, 99u);
}

TEST_F(McpManagerTest, AToolListTooDeepToReadFailsAtOnceWithTheLimit) {
  // A long wait for the answer: only hearing why it won't come ends the listing before it.
  make_manager({.handshake = 3s, .discover = 1s, .call = 600s, .grace = 500ms});
  // The answer nests 200,000 levels deep against a limit of 128.
  add("deep", {"deep-tools=200000"});
  auto listed = rt_.block_on(manager_->list_tools("deep", 1));
  ASSERT_FALSE(listed);
  const std::string said = "The server couldn't list its tools: its answer nests deeper than 128 levels, more than Talvick reads";
  EXPECT_EQ(listed.error().message, said);
  // The same sentence must reach the caller, the last error and the log.
  EXPECT_EQ(manager_->last_errors()["deep"], (McpLastError{said, false}));
  EXPECT_TRUE(has(log("deep"), said));
  // The link holds: the next call on it is answered.
  auto echoed = call("deep", "echo", {{"message", "hi"}});
  ASSERT_TRUE(echoed) << echoed.error().message;
}

TEST_F(McpManagerTest, DisconnectAndIdleClose) {
  // Idle time drops to 200 ms, checked every 50 ms, so the background task can close a connection
  // within the test.
  make_manager({.handshake = 3s, .discover = 1s, .call = 3s, .idle = 200ms, .idle_check = 50ms,
                .grace = 500ms});
  add("a", {});
  add("b", {});
  rt_.block_on(manager_->disconnect("a"));
  EXPECT_TRUE(log("a").empty()) << "no connection: nothing logged";
  EXPECT_EQ(changes_.load(), 0);
  ASSERT_TRUE(call("a", "echo"));
  rt_.block_on(manager_->disconnect("a"));
  EXPECT_EQ(log("a").back(), "Disconnected.");
  // Connecting brought the count from 0 to 1 and disconnecting to 2; the earlier disconnect
  // without a connection added nothing.
  EXPECT_EQ(changes_.load(), 2);

  ASSERT_TRUE(call("b", "echo"));
  // One idle pass is run by hand before the task starts, so the check that a fresh connection
  // survives doesn't race the task.
  rt_.block_on(manager_->close_idle_once());
  EXPECT_TRUE(rt_.block_on(manager_->connection_infos()).contains("b")) << "used just now";
  manager_->start_idle_task();
  // The log is tested for lines first because back() on an empty vector is undefined.
  EXPECT_TRUE(test::eventually([&] { return !log("b").empty() && log("b").back() == "Disconnected."; }));
  EXPECT_FALSE(rt_.block_on(manager_->connection_infos()).contains("b"));
}

TEST_F(McpManagerTest, LogsAreBounded) {
  for (int i = 0; i < 201; ++i) manager_->mcp_log("x", "line " + std::to_string(i));
  auto lines = log("x");
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 1");
  manager_->mcp_log("x", std::string(600, 'a'));
  EXPECT_EQ(log("x").back().size(), 500u);
  manager_->set_last_error("x", McpLastError{"one", false});
  manager_->set_last_error("x", McpLastError{"two", true});
  EXPECT_EQ(manager_->last_errors()["x"], (McpLastError{"two", true}));
  // Passing no error removes the entry, so the whole map is empty again.
  manager_->set_last_error("x", std::nullopt);
  EXPECT_TRUE(manager_->last_errors().empty());
}

TEST_F(McpManagerTest, EverythingServerEchoesThroughTheManager) {
  // The shell command gives a nonzero status when node isn't on the path, and the test is then
  // skipped, not failed.
  if (!fs::exists(kEverything) || std::system("command -v node >/dev/null") != 0)
    GTEST_SKIP() << "node or tests/npm's server-everything is missing (scripts/setup installs them)";
  make_manager({.handshake = 30s, .discover = 10s, .call = 30s});
  Server s{"ev", "Everything", LocalTransport{"node", {kEverything.string(), "stdio"}, "", {}}, std::nullopt, 1, 1};
  // This has to follow make_manager, which sets the fixed search path; node may be installed
  // outside /usr/bin and /bin.
  manager_->set_search_env(SearchEnv::from_process());
  s.approved = mcp_run_hash(s.transport);
  ASSERT_TRUE(save_mcp_server(*store_, s, 1));
  auto tools = rt_.block_on(manager_->list_tools("ev", 5));
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_TRUE(std::any_of(tools->begin(), tools->end(), [](const ToolInfo& t) { return t.name == "echo"; }));
  auto r = call("ev", "echo", Json{{"message", "hello"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["content"][0]["text"], "Echo: hello");
  EXPECT_TRUE(has(log("ev"), "Connected: mcp-servers/everything (MCP 2025-11-25)"));
}

}  // namespace
}  // namespace talvick::pipelines::mcp
