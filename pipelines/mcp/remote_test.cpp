// Remote servers end to end: server-everything in its Streamable HTTP mode, and a fixture on the
// MCP SDK (tests/npm/mcp_oauth_peer.mjs) that wants a Bearer token and plays its own sign-in
// server with the SDK's OAuth router: dynamic registration, PKCE, resource indicators, renewal.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/runtime.h"
#include "pipelines/mcp/manager.h"
#include "pipelines/mcp/review.h"
#include "pipelines/mcp/signin.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/peer_process.h"

namespace talvick::pipelines::mcp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The paths start from the source directory fixed at build time, so the tests don't depend on the
// working directory. `kNpm` has to stay first, because the other two are built from it during
// initialisation.
const fs::path kNpm = fs::path(TALVICK_SOURCE_DIR) / "tests/npm";
const fs::path kEverything = kNpm / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
const fs::path kOAuthPeer = kNpm / "mcp_oauth_peer.mjs";

// Looks in two fixed places and not along PATH. An empty result means that neither holds an
// executable node, which makes the fixture skip its tests.
std::string node_path() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}
bool have_node() { return !node_path().empty(); }

// A GET with python3's urllib, which follows redirects as a browser does.
std::string fetch(const std::string& url, const std::string& method = "GET") {
  // The address and the method reach the script as arguments, so neither has to be escaped for
  // Python. The single quotes around the address keep the shell from acting on the & between query
  // members. A POST carries an empty body.
  const std::string command = "python3 -c 'import sys,urllib.request\n"
                              "r=urllib.request.Request(sys.argv[1],method=sys.argv[2],data=b\"\" if sys.argv[2]==\"POST\" else None)\n"
                              "print(urllib.request.urlopen(r,timeout=10).read().decode())' '" +
                              url + "' " + method;
  std::string out;
  // Reads until the script closes its output. When the request fails, urlopen raises and nothing
  // is printed, so the caller gets an empty string and not an error.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Runs a real McpManager on a real runtime against node processes; only the secret store is a
// fake, held in memory. `manager_` is declared after the runtime, the store and the secrets it was
// given, so the fixture releases it before them.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp before the store and the manager exist. TearDown still runs
    // then, which is why it checks `manager_`.
    if (!have_node() || !fs::exists(kEverything))
      GTEST_SKIP() << "node or tests/npm's MCP packages are missing (scripts/setup installs them)";
    store_ = store::make_shared_store(store::PipelinesStore::open(
        store::open_pipelines_database(dir_.db_file()).value(), std::nullopt));
    // These limits bound how long a peer that doesn't answer can hold up a test.
    manager_ = std::make_shared<McpManager>(
        rt_.executor(), store_, secrets_,
        McpLimits{.handshake = 20s, .discover = 2s, .call = 20s, .sign_in_wait = 20s});
    // Blocking work goes to the runtime's own blocking threads, so it doesn't hold up the
    // coroutines that wait for it.
    manager_->set_blocking_runner([this](std::function<void()> work) { rt_.spawn_blocking(std::move(work)); });
  }
  // Connections are closed while the runtime can still run the closing coroutine. The peers are
  // locals of the test bodies and are gone by now, so a test that wants its session ended properly
  // disconnects before it returns.
  void TearDown() override {
    if (manager_) rt_.block_on(manager_->close_all());
  }
  // Saves a remote server that is already approved: the run hash of its transport is stored as if
  // the user had agreed to it. Adding an id that exists replaces its record, including its auth.
  Server add(std::string id, std::string url, RemoteAuth auth = AuthNone{}) {
    Server s{id, "Remote " + id, RemoteTransport{std::move(url), std::move(auth)}, std::nullopt, 1, 1};
    s.approved = mcp_run_hash(s.transport);
    EXPECT_TRUE(save_mcp_server(*store_, s, 1));
    return s;
  }
  // Blocks the test's thread until the answer is there. Tests that need several operations under
  // way at once start them with co_spawn instead.
  McpResult<Json> call(const std::string& id, const std::string& tool, Json args) {
    return rt_.block_on(manager_->call_tool_json(id, tool, std::move(args)));
  }
  // Keeps the start time it passes on, because the saved record's `updated_at` and the
  // credential's end are both checked against it.
  Sentence<void> sign_in(const std::string& id, std::optional<std::string> client = std::nullopt) {
    start_ms_ = manager_->now_ms();
    return rt_.block_on(mcp_oauth_sign_in(*manager_, id, std::move(client), start_ms_));
  }
  // Reads the first content entry and expects it to be a text, so callers first assert that the
  // call succeeded.
  static std::string text_of(const Json& result) { return result["content"][0]["text"].get<std::string>(); }
  void signs_in_with_a_secret(const std::string& mode, const std::string& method);

  store::testing::TempDir dir_;
  core::Runtime rt_;
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<platform::fake::MemorySecretStore> secrets_ = std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<McpManager> manager_;
  std::uint64_t start_ms_ = 0;
};

TEST_F(RemoteTest, EverythingOverStreamableHttp) {
  // The test picks the port and hands it over in the environment; the OAuth peer used further down
  // chooses its own and prints it.
  const auto port = test::free_port();
  test::Peer server({node_path(), kEverything.string(), "streamableHttp"}, {{"PORT", std::to_string(port)}});
  ASSERT_TRUE(server.started());
  add("every", "http://localhost:" + std::to_string(port) + "/mcp");
  // The server needs a moment to listen; the first connects fail as unreachable.
  McpResult<std::vector<ToolInfo>> tools = std::unexpected(McpFailure{"not yet"});
  // Up to 100 tries with 100 ms between them, so the server gets at least ten seconds. `tools`
  // starts as a failure to let the loop begin, and keeps the last error for the assertion below.
  for (int i = 0; i < 100 && !tools; ++i) {
    tools = rt_.block_on(manager_->list_tools("every", 1));
    if (!tools) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_TRUE(std::any_of(tools->begin(), tools->end(), [](const ToolInfo& t) { return t.name == "echo"; }));

  // Eight calls at once on the one session, each answered to its own caller.
  std::vector<std::future<McpResult<Json>>> calls;
  // All eight are started before the first result is awaited. The futures are then read in
  // starting order whatever order the answers arrive in, and number 3 must carry "Echo: m3"; an
  // answer handed to the wrong caller would show here.
  for (int i = 0; i < 8; ++i)
    calls.push_back(asio::co_spawn(rt_.io(), manager_->call_tool_json("every", "echo", Json{{"message", "m" + std::to_string(i)}}),
                                   asio::use_future));
  for (int i = 0; i < 8; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(text_of(*r), "Echo: m" + std::to_string(i));
  }
  auto lines = manager_->log_lines("every");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Connecting to http://localhost:" + std::to_string(port) + "/mcp"),
            lines.end());
  // A token that can't go in a header never leaves.
  add("bad", "http://localhost:" + std::to_string(port) + "/mcp", AuthToken{"X Key"});
  // With the token present, the only thing left to refuse is the header name, which can't contain
  // a space.
  ASSERT_TRUE(secrets_->set(token_entry("bad"), "t"));
  EXPECT_EQ(call("bad", "echo", {}).error().message, "“X Key” isn't a header name.");

  // The server went away: a call that can't reach it was never made, and may be made again.
  ::kill(server.pid(), SIGKILL);
  (void)server.wait();
  // The earlier calls left a session with this server, but its process is dead and has been waited
  // for, so the connection attempt itself fails.
  auto gone = call("every", "echo", {{"message", "late"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message,
            "echo failed: the server couldn't be reached, so the request was never sent; trying again is safe");
  // The two flags belong together: a request that surely never arrived can be repeated without
  // running the tool twice.
  EXPECT_TRUE(gone.error().retryable);
  EXPECT_FALSE(gone.error().may_have_arrived);
}

// Takes one server through its whole life: refused, signed in, used, renewed and finally signed
// out by a refused renewal. Each step builds on the record and the secret the step before it left,
// so their order matters.
TEST_F(RemoteTest, SignsInThroughTheBrowserAndRenews) {
  test::Peer peer({node_path(), kOAuthPeer.string()});
  ASSERT_TRUE(peer.started());
  auto line = peer.read_line();
  ASSERT_TRUE(line && line->starts_with("PORT ")) << line.value_or("(no output)");
  const std::string origin = "http://127.0.0.1:" + line->substr(5);
  add("files", origin + "/mcp");

  // Before a sign-in the server's 401 asks for one.
  auto refused = call("files", "echo", {{"message", "hi"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Remote files wants you to sign in. Open Accounts → MCP servers and choose Sign in.");
  // The manager remembers the refusal per server, without the directions that the call's own
  // message ends with.
  EXPECT_EQ(manager_->last_errors()["files"], (McpLastError{"Remote files wants you to sign in.", true}));

  // The test's browser loads the authorize page, which redirects to our loopback listener.
  std::vector<std::string> opened;
  // The fetch gets its own thread because it only finishes once the redirect to our listener is
  // answered, while the sign-in can't go on to wait for that redirect until this callback returns.
  // The address is copied, as the view may not outlive the call.
  manager_->set_browser([&](std::string_view url) -> core::Status {
    opened.emplace_back(url);
    std::thread([u = std::string(url)] { (void)fetch(u); }).detach();
    return {};
  });
  auto done = sign_in("files");
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(opened.size(), 1u);
  // The parameters are checked by position, so their order is part of what the test pins down. The
  // client id at position 1 is compared further down with the one saved in the record.
  const auto authorize = core::parse_url(opened[0]).value();
  const auto q = core::form_urldecode(authorize.query.value_or(""));
  ASSERT_GE(q.size(), 7u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"response_type", "code"}));
  EXPECT_EQ(q[4], (std::pair<std::string, std::string>{"code_challenge_method", "S256"}));
  EXPECT_EQ(q[6], (std::pair<std::string, std::string>{"resource", origin + "/mcp"}));
  auto server = find_mcp_server(*store_, "files").value();
  // The record was added with no auth; signing in must have switched it to OAuth.
  const auto* oauth = std::get_if<AuthOAuth>(&std::get<RemoteTransport>(server.transport).auth);
  ASSERT_TRUE(oauth);
  EXPECT_EQ(oauth->client_id, q[1].second);  // registered dynamically
  EXPECT_EQ(server.updated_at, start_ms_);
  // The end is counted from the start time passed in: 3,600,000 ms is one hour later.
  EXPECT_EQ(parse_stored_sign_in(secrets_->get(oauth_entry("files")).value().value())->credential.expires_at_ms,
            start_ms_ + 3'600'000);
  // The refusal remembered above must be gone after a successful sign-in.
  EXPECT_TRUE(manager_->last_errors().empty());

  // Approval covers the address, not the credential: the signed-in server still runs.
  auto echoed = call("files", "echo", {{"message", "hi"}});
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(text_of(*echoed), "Echo: hi");

  // An access token that ended is renewed on the next connect, with the resource again.
  rt_.block_on(manager_->disconnect("files"));
  (void)fetch(origin + "/test/expire", "POST");
  auto stored = parse_stored_sign_in(secrets_->get(oauth_entry("files")).value().value()).value();
  // One millisecond after the epoch is long past, so the next connect sees an ended token and has
  // to use the refresh token saved beside it. The disconnect above matters: an open connection
  // would give no reason to renew.
  stored.credential.expires_at_ms = 1;
  ASSERT_TRUE(secrets_->set(oauth_entry("files"), stored_sign_in_text(stored)));
  echoed = call("files", "echo", {{"message", "again"}});
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(text_of(*echoed), "Echo: again");
  auto log = Json::parse(fetch(origin + "/test/log"));
  // The lists must match exactly: one code exchange and one renewal, each naming the resource. The
  // single registration shows that the renewal used the client id from the sign-in.
  EXPECT_EQ(log["grants"], (Json{"authorization_code", "refresh_token"}));
  EXPECT_EQ(log["resources"], (Json{origin + "/mcp", origin + "/mcp"}));
  EXPECT_EQ(log["registrations"], 1);
  // Closing the connection ended its session.
  rt_.block_on(manager_->disconnect("files"));
  EXPECT_GE(Json::parse(fetch(origin + "/test/log"))["deletes"].get<int>(), 1);

  // A refused refresh ends the sign-in for good.
  (void)fetch(origin + "/test/revoke", "POST");
  // Reads the secret again, because the copy held so far dates from before the renewal and writing
  // it back would undo what the renewal saved.
  stored = parse_stored_sign_in(secrets_->get(oauth_entry("files")).value().value()).value();
  stored.credential.expires_at_ms = 1;
  ASSERT_TRUE(secrets_->set(oauth_entry("files"), stored_sign_in_text(stored)));
  EXPECT_EQ(call("files", "echo", {{"message", "x"}}).error().message,
            "Remote files's sign-in ended. Sign in again in Accounts.");
  // The entry is removed, so later calls have no dead refresh token left to try.
  EXPECT_FALSE(secrets_->get(oauth_entry("files")).value());
}

TEST_F(RemoteTest, SignsInAsAClientWithASecret) {
  // Sign-in servers that take only registered clients with a secret, sent in the form or with
  // HTTP Basic.
  for (const std::string method : {"client_secret_post", "client_secret_basic"}) {
    SCOPED_TRACE(method);
    // Both rounds share one fixture and the id "files". The second round's add() puts the record
    // back to no auth with the new peer's address. A failed ASSERT in the helper leaves only that
    // round, and the trace above tells which one it was.
    signs_in_with_a_secret(method == "client_secret_post" ? "confidential" : "confidential-basic", method);
  }
}

// One sign-in and one renewal against a peer started in `mode`; `method` is the way of proving the
// client that the saved sign-in and the peer's log must both show.
void RemoteTest::signs_in_with_a_secret(const std::string& mode, const std::string& method) {
  test::Peer peer({node_path(), kOAuthPeer.string(), mode});
  ASSERT_TRUE(peer.started());
  auto line = peer.read_line();
  ASSERT_TRUE(line && line->starts_with("PORT ")) << line.value_or("(no output)");
  const std::string origin = "http://127.0.0.1:" + line->substr(5);
  add("files", origin + "/mcp");
  manager_->set_browser([&](std::string_view url) -> core::Status {
    std::thread([u = std::string(url)] { (void)fetch(u); }).detach();
    return {};
  });
  auto done = sign_in("files");
  ASSERT_TRUE(done) << done.error();
  auto stored = parse_stored_sign_in(secrets_->get(oauth_entry("files")).value().value()).value();
  // The method and the secret are saved with the credential because a renewal, possibly much
  // later, has to prove the client again without a new registration.
  EXPECT_EQ(stored.auth_method, method);
  EXPECT_FALSE(stored.client_secret.empty());
  auto echoed = call("files", "echo", {{"message", "hi"}});
  ASSERT_TRUE(echoed) << echoed.error().message;

  // Its renewal proves the client the same way.
  rt_.block_on(manager_->disconnect("files"));
  (void)fetch(origin + "/test/expire", "POST");
  stored.credential.expires_at_ms = 1;
  ASSERT_TRUE(secrets_->set(oauth_entry("files"), stored_sign_in_text(stored)));
  echoed = call("files", "echo", {{"message", "again"}});
  ASSERT_TRUE(echoed) << echoed.error().message;
  auto log = Json::parse(fetch(origin + "/test/log"));
  // Exactly one code exchange and one renewal: the second echo went through on the refresh token,
  // not on another sign-in.
  EXPECT_EQ(log["grants"], (Json{"authorization_code", "refresh_token"}));
  EXPECT_EQ(log["asked"], (Json{method}));
  // Ends the session while the peer still runs; it is a local of this function and goes away on
  // return.
  rt_.block_on(manager_->disconnect("files"));
}

// A connection that opens without trouble doesn't prove that the server needs no sign-in. Listing
// and calling must each recognise the refusal themselves and report it in the same words as a
// refused connect.
TEST_F(RemoteTest, AServerThatAsksOnlyAfterTheHandshakeWantsASignIn) {
  // The handshake goes through without a token; listing and calling want one.
  test::Peer peer({node_path(), kOAuthPeer.string(), "open-handshake"});
  ASSERT_TRUE(peer.started());
  auto line = peer.read_line();
  ASSERT_TRUE(line && line->starts_with("PORT ")) << line.value_or("(no output)");
  const std::string origin = "http://127.0.0.1:" + line->substr(5);
  add("files", origin + "/mcp");
  const std::string wanted = "Remote files wants you to sign in. Open Accounts → MCP servers and choose Sign in.";
  auto listed = rt_.block_on(manager_->list_tools("files", 1));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, wanted);
  // Trying again can't help until the user has signed in.
  EXPECT_FALSE(listed.error().retryable);
  EXPECT_EQ(manager_->last_errors()["files"], (McpLastError{"Remote files wants you to sign in.", true}));
  auto called = call("files", "echo", {{"message", "hi"}});
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().message, wanted);

  manager_->set_browser([&](std::string_view url) -> core::Status {
    std::thread([u = std::string(url)] { (void)fetch(u); }).detach();
    return {};
  });
  auto done = sign_in("files");
  ASSERT_TRUE(done) << done.error();
  // Nothing disconnects in between, so the call must go out with the new token although the server
  // was first reached without one.
  auto echoed = call("files", "echo", {{"message", "hi"}});
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(text_of(*echoed), "Echo: hi");
  EXPECT_TRUE(manager_->last_errors().empty());
  rt_.block_on(manager_->disconnect("files"));
}

// Goes through the ways a sign-in ends without a credential: the wrong kind of server, an unknown
// id, a cancelled wait and an answer that doesn't match.
TEST_F(RemoteTest, SignInFailuresAndCancelling) {
  test::Peer peer({node_path(), kOAuthPeer.string()});
  ASSERT_TRUE(peer.started());
  auto line = peer.read_line();
  ASSERT_TRUE(line && line->starts_with("PORT "));
  const std::string origin = "http://127.0.0.1:" + line->substr(5);
  add("files", origin + "/mcp");

  // The transport decides here: a local server is turned down although its record exists, while an
  // unknown id gets the same sentence as any other lookup.
  Server local{"local", "Local", LocalTransport{"true", {}, "", {}}, std::nullopt, 1, 1};
  ASSERT_TRUE(save_mcp_server(*store_, local, 1));
  EXPECT_EQ(sign_in("local").error(), "Only remote servers sign in; a local one gets its keys from its settings.");
  EXPECT_EQ(sign_in("gone").error(), "That MCP server was removed.");

  // A browser that never comes back: the cancel command ends the wait.
  std::atomic<int> opened{0};
  // Only counts and never visits the page, so the sign-in stays waiting. The counter is atomic
  // because the runtime may call this on another thread while the test polls it.
  manager_->set_browser([&](std::string_view) -> core::Status { ++opened; return {}; });
  // A client id of nothing but spaces is accepted and still gets as far as opening the browser.
  auto waiting = asio::co_spawn(rt_.io(), mcp_oauth_sign_in(*manager_, "files", std::string("  "), 1), asio::use_future);
  // Makes sure the first sign-in has reached the browser before the second starts; otherwise it
  // wouldn't be certain which of the two cancels the other.
  ASSERT_TRUE(test::eventually([&] { return opened.load() == 1; }));
  // A second sign-in cancels the first one's wait.
  auto second = asio::co_spawn(rt_.io(), mcp_oauth_sign_in(*manager_, "files", std::nullopt, 1), asio::use_future);
  EXPECT_EQ(waiting.get().error(), "sign-in cancelled");
  // Waits for the second browser call as well, since a cancel sent too early might find no wait to
  // end.
  ASSERT_TRUE(test::eventually([&] { return opened.load() == 2; }));
  manager_->cancel_sign_in();
  EXPECT_EQ(second.get().error(), "sign-in cancelled");

  // A redirect with another state is refused.
  manager_->set_browser([&](std::string_view url) -> core::Status {
    // Takes the listener's address out of the authorize link and calls it directly, leaving out
    // the authorize page. The code is made up, and the state isn't the one this sign-in sent.
    auto u = core::parse_url(url).value();
    std::string redirect;
    for (auto& [k, v] : core::form_urldecode(u.query.value_or("")))
      if (k == "redirect_uri") redirect = v;
    std::thread([redirect] { (void)fetch(redirect + "?code=c&state=other"); }).detach();
    return {};
  });
  // This time a client id is given. The mismatch is reported as its own sentence, not as a
  // cancelled or timed-out wait.
  EXPECT_EQ(sign_in("files", "given-client").error(), "The sign-in answer didn't match this sign-in; try again.");
  // A sign-in that fails leaves nothing behind: the record still has no auth, and no entry was
  // written to the secret store.
  EXPECT_TRUE(std::holds_alternative<AuthNone>(
      std::get<RemoteTransport>(find_mcp_server(*store_, "files").value().transport).auth));
  EXPECT_FALSE(secrets_->get(oauth_entry("files")).value());
}

}  // namespace
}  // namespace talvick::pipelines::mcp
