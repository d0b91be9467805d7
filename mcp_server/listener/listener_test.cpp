/*
 * Checks how a bridge is greeted and served, first through the hello parser alone, then over an
 * in-process socket pair, and last through a listener on a claimed channel. In both fixtures the
 * runtime drives the server coroutines while the test body blocks on plain socket calls, which is
 * why the tests poll or wait on a future before asserting. The registry is the shared state: tests
 * reach through it to the pending questions, the stored settings and the listener status. For the
 * listener tests the environment is redirected before the registry is loaded and the listener
 * started, since the client side looks up the channel token without being given a path.
 */
#include "mcp_server/listener/listener.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/runtime.h"
#include "core/text.h"
#include "tests/support/eventually.h"
#include "tests/support/forked_bridge.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvick::mcp_server::listener {
namespace {

using core::Json;

TEST(Hello, ReadsLenientlyInFormStrictlyInContent) {
  struct Case {
    const char* line;
    bool ok;
    // Compared only for lines that parse; refused rows leave it empty.
    const char* launcher;
  };
  // Accepted rows vary the form: outer spaces, an unknown member, another member order, or the
  // two-element array. Refused rows break the content: a part missing, a repeated key, an extra
  // element, trailing text. 4294967296 is 2^32, one more than an unsigned 32-bit integer holds, so
  // it has to be refused and not wrapped to 0.
  const Case cases[] = {
      {R"({"talvickMcpBridge":1,"launcher":"unknown program"})", true, "unknown program"},
      {R"(  {"launcher":"/usr/bin/code","x":[1],"talvickMcpBridge":1}  )", true, "/usr/bin/code"},
      {R"([1,"/usr/bin/claude"])", true, "/usr/bin/claude"},
      {R"({"talvickMcpBridge":2,"launcher":"a"})", true, "a"},  // read; version checked after
      {R"({"talvickMcpBridge":1})", false, ""},
      {R"({"launcher":"a"})", false, ""},
      {R"({"talvickMcpBridge":1,"launcher":"a","launcher":"b"})", false, ""},
      {R"({"talvickMcpBridge":4294967296,"launcher":"a"})", false, ""},
      {R"({"talvickMcpBridge":-1,"launcher":"a"})", false, ""},
      {R"([1])", false, ""},
      {R"([1,"a",2])", false, ""},
      {R"({"talvickMcpBridge":1,"launcher":"a"} x)", false, ""},
      {R"("hello")", false, ""},
  };
  for (const auto& c : cases) {
    auto h = parse_hello(c.line);
    ASSERT_EQ(h.has_value(), c.ok) << c.line;
    if (h) {
      EXPECT_EQ(h->launcher, c.launcher) << c.line;
    }
  }
}

// Members are destroyed in reverse order, so the socket goes before the runtime whose io context
// it was made from.
struct Connection : ::testing::Test {
  core::Runtime runtime{2, 1};
  core::ManualClock clock;
  std::shared_ptr<AiAppsRegistry> registry = load_ai_apps_registry(std::nullopt, nullptr, clock, {});
  ListenerOptions options;
  asio::local::stream_protocol::socket ours{runtime.io()};
  // Becomes ready when the serving coroutine ends. wait_for only shows that it ended; get() also
  // rethrows an exception it ended with.
  std::future<void> served;

  // 150 ms is far below the 5 seconds the tests wait, so a connection that outlasts the hello time
  // shows up as a failed wait.
  void SetUp() override { options.hello_within = std::chrono::milliseconds(150); }

  // Options have to be set before this call. `ours` must not be open yet, because connect_pair
  // gives it a new descriptor; a test that serves several times replaces the socket first.
  void serve() {
    asio::local::stream_protocol::socket theirs(runtime.io());
    asio::local::connect_pair(ours, theirs);
    served = asio::co_spawn(runtime.io(), serve_mcp_connection(std::move(theirs), registry->context, std::nullopt, options),
                            asio::use_future);
  }
  // What comes back before the server closes: the lines it wrote.
  std::string rest() {
    std::string got;
    boost::system::error_code ec;
    char buf[4096];
    // End of file is the expected way out, though any error ends the loop. read_some blocks while
    // the server keeps its end open, so callers wait on `served` first.
    for (;;) {
      auto n = ours.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    return got;
  }
  // Bytes that read_until took in beyond the first newline are dropped with the local buffer, so
  // this suits reading a single answer, not a sequence.
  std::string one_line() {
    asio::streambuf in;
    asio::read_until(ours, in, '\n');
    std::istream is(&in);
    std::string l;
    std::getline(is, l);
    return l;
  }
};

// Nothing is sent, so only the hello limit can end the connection. The manual clock is not
// advanced here, so that limit has to run on real time.
TEST_F(Connection, ASilentClientIsClosedAfterTheHelloTime) {
  serve();
  EXPECT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(rest(), "");
}

TEST_F(Connection, HelloLinesThatAreRefused) {
  // The first line is well-formed JSON with a 4,100-character launcher, leaving its length as the
  // ground for refusal. The second parses, as the Hello table shows, and fails on its version. The
  // third lacks the version, and bytes 0xff and 0xfe cannot occur in UTF-8.
  const std::string lines[] = {
      std::string(R"({"talvickMcpBridge":1,"launcher":")") + std::string(4100, 'a') + "\"}\n",
      R"({"talvickMcpBridge":2,"launcher":"a"})" "\n",
      R"({"launcher":"a"})" "\n",
      "\xff\xfe\n",
  };
  for (const auto& line : lines) {
    ours = asio::local::stream_protocol::socket(runtime.io());
    serve();
    boost::system::error_code ec;
    // The ping rides along in the same write: a server that went on after a bad hello would answer
    // it, and rest() would not be empty. The error is ignored because the server may close before
    // the write is through.
    asio::write(ours, asio::buffer(line + R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"), ec);
    EXPECT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready) << line.substr(0, 40);
    EXPECT_EQ(rest(), "") << line.substr(0, 40);
  }
}

TEST_F(Connection, RequestsInTheHellosWriteAreServedAndTheLauncherIsOneLine) {
  serve();
  // Inside the raw string \t and \n are JSON escapes, so the hello stays one line on the wire and
  // the control characters appear only once it is parsed. All three lines go out in one write, so
  // whatever the server reads past the hello has to be kept for the request loop.
  const std::string first = std::string(R"([1,"/opt/the\tapp\nhere)") + std::string(500, 'x') + "\"]\n" +
                            R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" +
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_apps"}})" "\n";
  asio::write(ours, asio::buffer(first));
  EXPECT_EQ(Json::parse(one_line())["id"], 1);
  std::vector<gate::PendingRequest> w;
  // The list_apps call raises a pairing question instead of an answer. It appears on the server's
  // side at its own pace, so this polls up to 400 times, 5 ms apart, about 2 seconds.
  for (int i = 0; i < 400 && w.empty(); ++i) {
    w = registry->pending->waiting();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(w.size(), 1u);
  const auto& launcher = std::get<gate::PairQuestion>(w[0].kind).launcher;
  // The launcher is 17 + 500 = 517 characters, above the limit of 400, so both flattening and
  // cutting are covered. The starts_with check below does not go through one_line_text, so a
  // mistake in that helper cannot hide on both sides of the comparison.
  EXPECT_EQ(launcher, one_line_text("/opt/the app here" + std::string(500, 'x'), 400));
  EXPECT_TRUE(launcher.starts_with("/opt/the app here"));
  // Closing while the question is still open must end the coroutine too; get() would otherwise
  // block.
  ours.close();
  served.get();
}

TEST_F(Connection, AForgedHelloFromAnotherProgramGetsNothing) {
  // The peer of this socket pair is the test program itself, not the "--mcp" bridge.
  options.peer_check = bridge_peer_check("/usr/bin/talvick-not-this", bridge::proc_process_lookup());
  serve();
  // The server may check the peer and close before the write is through: a broken pipe then.
  boost::system::error_code ec;
  asio::write(ours, asio::buffer(std::string(R"({"talvickMcpBridge":1,"launcher":"/usr/bin/claude"})" "\n"
                                             R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_apps"}})" "\n")),
              ec);
  EXPECT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(rest(), "");
  // The same call raises a question in the test above, so an empty list shows the refusal came
  // before the user was asked anything.
  EXPECT_TRUE(registry->pending->waiting().empty());
}

// The listener on a real claimed channel in a private runtime folder.
struct Listening : ::testing::Test {
  // Declared first and so destroyed last: the folder outlasts the runtime and registry that work
  // in it.
  test::TempDir dir;
  test::ScopedEnv env;
  core::Runtime runtime{3, 1};
  core::ManualClock clock;
  std::shared_ptr<AiAppsRegistry> registry;
  std::shared_ptr<ListenerOptions> options = std::make_shared<ListenerOptions>();

  void SetUp() override {
    // create_directories leaves the permissions to the umask, while an XDG runtime folder is meant
    // to be open to its owner alone, hence the explicit 0700.
    std::filesystem::create_directories(dir.path() / "run");
    ::chmod((dir.path() / "run").c_str(), 0700);
    env.set("XDG_RUNTIME_DIR", (dir.path() / "run").string());
    env.set("LOCALAPPDATA", (dir.path() / "local").string());
    env.set("APPDATA", (dir.path() / "data").string());
    registry = load_ai_apps_registry(dir.path() / "data", nullptr, clock, {});
    // Accepts whoever connects, because these tests connect from the test program itself, which a
    // real bridge check turns away.
    options->peer_check = [](int) -> core::Result<std::string> { return std::string("test"); };
    // Well inside the 4 seconds wait_listening allows, so a copy that can't get the channel
    // reports its error in time.
    options->claim_for = std::chrono::milliseconds(400);
  }
  bool wait_listening(AiAppsRegistry& r, bool want = true) {
    for (int i = 0; i < 400; ++i) {
      // Copies the status, so the lock is released at the end of this statement and not held
      // through the sleep. Waiting for "not listening" also asks for an error, as a listener that
      // has not started yet looks the same without one.
      auto s = **r.listener_status->lock();
      if (s.listening == want && (want || s.error)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::optional<platform::ChannelStream> connect() {
    auto token = platform::read_channel_token(platform::ChannelKind::Mcp);
    if (!token) return std::nullopt;
    auto path = platform::channel_socket_path(platform::ChannelKind::Mcp, *token);
    // The path is a by-value parameter, so the coroutine frame owns it while the connect is
    // suspended.
    auto task = [](std::filesystem::path p) -> asio::awaitable<std::optional<platform::ChannelStream>> {
      auto connecting = platform::connect_channel_pipe(std::move(p));
      auto got = co_await std::move(connecting);
      if (!got) co_return std::nullopt;
      co_return std::move(*got);
    };
    auto running = task(*path);
    return runtime.block_on(std::move(running));
  }
  // Hello and a ping; true when the pong comes back, false when the stream ends first. `first`:
  // the first line that came back, if any.
  static bool ping(platform::ChannelStream& s, std::string* first = nullptr) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(std::string(R"({"talvickMcpBridge":1,"launcher":"x"})" "\n"
                                            R"({"jsonrpc":"2.0","id":9,"method":"ping"})" "\n")), ec);
    if (ec) return false;
    asio::streambuf in;
    const std::size_t n = asio::read_until(s, in, '\n', ec);
    if (ec) return false;
    // n counts the newline, so one is taken off to leave the bare line.
    const auto begin = asio::buffers_begin(in.data());
    std::string line(begin, begin + static_cast<std::ptrdiff_t>(n) - 1);
    // Stored before the line is judged, so a caller gets the refusal text even though the result
    // is false.
    if (first) *first = line;
    auto answer = core::parse_json<Json>(line);
    // value() throws on anything but an object, hence the check before it. A missing id reads as
    // null, which is not 9.
    return answer && answer->is_object() && answer->value("id", Json()) == 9;
  }
};

TEST_F(Listening, EightBridgesAreServedAndTheNinthIsToldWhyNot) {
  set_mcp_listener_running(*registry, runtime, std::nullopt, options);
  ASSERT_TRUE(wait_listening(*registry));
  // Keeps the eight streams open; one that went out of scope would close and give its place back.
  std::vector<platform::ChannelStream> served;
  for (int i = 0; i < 8; ++i) {
    auto s = connect();
    ASSERT_TRUE(s);
    ASSERT_TRUE(ping(*s)) << i;
    served.push_back(std::move(*s));
  }
  auto ninth = connect();
  ASSERT_TRUE(ninth);
  std::string told;
  EXPECT_FALSE(ping(*ninth, &told));
  // It is told that every place is taken; a real bridge tells its AI app so.
  EXPECT_EQ(told, bridge::kBusyLine);
  // The same refusal through a real bridge: the busy line comes out as a JSON-RPC error carrying
  // the id of the app's own initialize request.
  auto run = test::run_forked_bridge({{std::chrono::milliseconds(0),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"Ninth","version":"1"}}})" "\n"}});
  auto refused = core::parse_json<Json>(core::trim(run.output));
  ASSERT_TRUE(refused) << run.output;
  EXPECT_EQ((*refused)["id"], 1);
  EXPECT_EQ((*refused)["error"]["message"], std::string(bridge::kTooManyApps));
  // One leaves; the next bridge is served.
  served.front().close();
  served.erase(served.begin());
  bool next_served = false;
  // The server notices the closed stream on its own time, so the place may not be free at once. Up
  // to 50 tries with 20 ms between them give it about a second.
  for (int i = 0; i < 50 && !next_served; ++i) {
    auto s = connect();
    next_served = s && ping(*s);
    if (next_served) served.push_back(std::move(*s));
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(next_served);

  // Off: the served connections end, the status says so.
  registry->store->settings.lock().value()->enabled = false;
  // The same call turns the listener off: the stored setting decides, not an argument. The status
  // is read without polling, so it has to be updated by the time the call returns.
  set_mcp_listener_running(*registry, runtime, std::nullopt, options);
  EXPECT_FALSE(registry->listener_status->lock().value()->listening);
  char byte;
  boost::system::error_code ec;
  served.back().read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
}

// The whole first connect of a real bridge: an AI app's initialize is answered by this listener
// whether it is already waiting when the bridge starts (as an AI app that writes at once after
// spawning it) or comes once the bridge has waited a while, and so is its next request.
TEST_F(Listening, ABridgesFirstLineIsAnsweredByTheServerEarlyOrLate) {
  set_mcp_listener_running(*registry, runtime, std::nullopt, options);
  ASSERT_TRUE(wait_listening(*registry));
  for (int pause_ms : {0, 300}) {
    auto run = test::run_forked_bridge({
        {std::chrono::milliseconds(pause_ms),
         R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"Agent","version":"1"}}})" "\n"},
        {std::chrono::milliseconds(pause_ms), R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n"},
    });
    std::vector<Json> answers;
    std::size_t at = 0;
    // Only text ended by a newline counts as an answer. With "a\nbc\n" the newline is found at 1,
    // then from 2 at 4, giving "a" and "bc".
    for (auto nl = run.output.find('\n'); nl != std::string::npos; at = nl + 1, nl = run.output.find('\n', at))
      answers.push_back(Json::parse(run.output.substr(at, nl - at)));
    ASSERT_EQ(answers.size(), 2u) << pause_ms << " ms: " << run.output;
    EXPECT_EQ(answers[0]["id"], 1);
    EXPECT_EQ(answers[0]["result"]["serverInfo"]["name"], "Talvick");
    EXPECT_EQ(answers[1]["id"], 2);
    EXPECT_TRUE(answers[1].contains("result")) << answers[1].dump();
  }
}

TEST_F(Listening, ASecondCopyReportsTheChannelTaken) {
  set_mcp_listener_running(*registry, runtime, std::nullopt, options);
  ASSERT_TRUE(wait_listening(*registry));
  // Told on the listener's thread, just after its status is set.
  std::atomic<int> changes = 0;
  auto other = load_ai_apps_registry(std::nullopt, nullptr, clock, {});
  // Set before the listener starts, so the first change cannot slip past the counter.
  other->context->emit_changed = [&] { ++changes; };
  set_mcp_listener_running(*other, runtime, std::nullopt, options);
  ASSERT_TRUE(wait_listening(*other, false));
  EXPECT_EQ(*other->listener_status->lock().value()->error, "Another copy of Talvick is already accepting AI apps.");
  EXPECT_TRUE(test::eventually([&] { return changes.load() >= 1; }));
  // At least one change was awaited above; this catches a second notice for the same failure.
  EXPECT_EQ(changes.load(), 1);
  // Turning it on again (still on) does not retry.
  set_mcp_listener_running(*other, runtime, std::nullopt, options);
  EXPECT_TRUE(other->listener_status->lock().value()->error.has_value());
}

}  // namespace
}  // namespace talvick::mcp_server::listener
