// The Streamable HTTP transport against a loopback server that answers the ways the protocol
// allows: one JSON message, a stream of events (a notification before the answer), nothing (202),
// an HTTP refusal, and a session the server forgets.
#include <gtest/gtest.h>

#include <atomic>

#include "core/runtime.h"
#include "pipelines/mcp/connection.h"
#include "pipelines/mcp/transport.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_http.h"
#include "tests/support/loopback_socket.h"

namespace talvick::pipelines::mcp {
namespace {

using namespace std::chrono_literals;
using test::HttpExchange;
using test::HttpReply;

// The mutex lets the notification handler append to notes_ on the executor's side while the test
// body reads the list from its own thread.
class HttpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { http_ = std::make_shared<core::HttpClient>(rt_); }
  // The handler keeps a bare pointer to the fixture, so no notification may arrive once the
  // fixture's members are gone.
  std::shared_ptr<Connection> connect(const std::string& url, core::HttpHeaders headers = {}) {
    ConnectionHandlers handlers;
    handlers.on_notification = [this](const Notification& n) {
      std::lock_guard lock(mutex_);
      notes_.push_back(n.method);
    };
    return Connection::start(rt_.executor(),
                             streamable_http_transport(rt_.executor(), plain_http_client(http_), url, std::move(headers)),
                             std::move(handlers));
  }
  // Blocks the test's thread until the call has its answer or its failure, so calls made through
  // here go strictly one after another.
  core::Result<Json> call(Connection& c, std::string method, std::chrono::milliseconds limit = 5s) {
    return rt_.block_on(c.call(std::move(method), Json::object(), limit));
  }

  // The runtime outlives the client, whose end reads the runtime's event loop: a client still
  // held by a coroutine frame then goes as the runtime drops that frame, with the loop stopped.
  core::Runtime rt_;
  std::shared_ptr<core::HttpClient> http_;
  std::mutex mutex_;
  std::vector<std::string> notes_;
};

Json request_of(const HttpExchange& x) { return Json::parse(x.body); }

TEST_F(HttpTransportTest, AnswersAsJsonOrEventsWithTheSession) {
  // Declared before the server, whose handler refers to it, so it outlives the server. It is
  // atomic because the handler counts while the test reads.
  std::atomic<int> deletes{0};
  test::LoopbackHttpServer server([&](const HttpExchange& x) {
    // Handled before the body is parsed, because ending a session isn't a JSON-RPC message.
    if (x.method == "DELETE") {
      ++deletes;
      return HttpReply{.status = x.header("mcp-session-id") == "sess-1" ? 200u : 400u};
    }
    const Json r = request_of(x);
    const std::string method = r.value("method", "");
    // Comes before the session check, because the client can't know the session id until this
    // answer hands it out.
    if (method == "initialize")
      return HttpReply{.body = Json{{"jsonrpc", "2.0"}, {"id", r["id"]}, {"result", {{"protocolVersion", "2025-06-18"}}}}.dump(),
                       .headers = {{"Mcp-Session-Id", "sess-1"}}};
    // The two values reach the client by different ways: the session id in a response header, the
    // protocol version inside the result. A transport that fails to repeat either one gets a 400,
    // which fails the next call's assertion.
    if (x.header("mcp-session-id") != "sess-1" || x.header("mcp-protocol-version") != "2025-06-18")
      return HttpReply{.status = 400, .body = "{}"};
    if (method == "stream") {
      // Three blocks: a notification, a comment that must be skipped, and the answer spread over
      // two data lines. The lines of one event are joined with a line feed, which JSON allows
      // between members, so for id 3 the text becomes {"jsonrpc":"2.0","id":3, then
      // "result":{"streamed":true}} on a second line.
      const std::string events =
          "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
          ": a comment\n\n"
          "data: {\"jsonrpc\":\"2.0\",\"id\":" + r["id"].dump() + ",\n"
          "data: \"result\":{\"streamed\":true}}\n\n";
      return HttpReply{.body = events, .content_type = "text/event-stream", .piece = 7};
    }
    // A notification has no id, so it must be taken out before the last reply, which reads
    // r["id"].
    if (method == "notifications/initialized") return HttpReply{.status = 202, .body = ""};
    if (method == "refused") return HttpReply{.status = 403, .body = "{}"};
    // Echoing the method lets the test tell that the answer belongs to the call it made.
    return HttpReply{.body = Json{{"jsonrpc", "2.0"}, {"id", r["id"]}, {"result", {{"method", method}}}}.dump()};
  });
  auto c = connect(server.url("/mcp"), {{"X-Key", "k"}});
  auto hello = call(*c, "initialize");
  ASSERT_TRUE(hello) << hello.error().message;
  ASSERT_TRUE(rt_.block_on(c->notify("notifications/initialized", std::nullopt)));
  auto plain = call(*c, "plain");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ((*plain)["method"], "plain");
  auto streamed = call(*c, "stream");
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_EQ(*streamed, (Json{{"streamed", true}}));
  // The handler's run isn't ordered against the return of the call, so the list is polled.
  // Comparing the whole list also shows that the notification was delivered once.
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex_);
    return notes_ == std::vector<std::string>{"notifications/progress"};
  }));
  // A refusal at the HTTP level reaches its own caller at once, naming the status.
  auto refused = call(*c, "refused", 30s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("HTTP 403"), std::string::npos) << refused.error().message;
  // A refusal fails one call and leaves the link open, unlike the forgotten session in the next
  // test.
  EXPECT_FALSE(c->closed());
  // Runs before close(), so these are the requests made before the DELETE is expected.
  for (const auto& x : server.requests()) {
    EXPECT_EQ(x.header("x-key"), "k");
    EXPECT_EQ(x.header("accept"), "application/json, text/event-stream");
  }
  rt_.block_on(c->close());
  // Read right after close() returns, so the DELETE must have reached the server by then, and just
  // once.
  EXPECT_EQ(deletes.load(), 1);
}

TEST_F(HttpTransportTest, AForgottenSessionEndsTheLinkAndAnUnauthorizedCallSaysSo) {
  std::atomic<bool> forget{false};
  test::LoopbackHttpServer server([&](const HttpExchange& x) {
    if (x.method == "DELETE") return HttpReply{.status = 404, .body = "{}"};
    const Json r = request_of(x);
    if (r.value("method", "") == "initialize")
      return HttpReply{.body = Json{{"jsonrpc", "2.0"}, {"id", r["id"]}, {"result", Json::object()}}.dump(),
                       .headers = {{"Mcp-Session-Id", "s"}}};
    // The same request gets 401 before the flag is set and 404 after it. The first must fail only
    // that call, the second must end the link.
    if (forget) return HttpReply{.status = 404, .body = "{}"};
    return HttpReply{.status = 401, .body = "{}", .headers = {{"WWW-Authenticate", "Bearer"}}};
  });
  auto c = connect(server.url("/mcp"));
  // The result here is an empty object without a protocol version, and the call must still
  // succeed.
  ASSERT_TRUE(call(*c, "initialize"));
  auto unauthorized = call(*c, "tools/list");
  ASSERT_FALSE(unauthorized);
  EXPECT_NE(unauthorized.error().message.find("401"), std::string::npos) << unauthorized.error().message;
  forget = true;
  auto gone = call(*c, "tools/list");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Transport closed");
  // Polled because the link may be marked closed a little after the failed call returns.
  EXPECT_TRUE(test::eventually([&] { return c->closed(); }));
  rt_.block_on(c->close());
}

TEST_F(HttpTransportTest, ARequestWithoutAnAnswerSaysWhatWentWrongAndTheLimit) {
  // A complete and valid message of just over 20 MiB, so its length is the only reason to refuse
  // it.
  const std::string big_answer = R"({"jsonrpc":"2.0","id":1,"result":{"text":")" + std::string(20 << 20, 'x') + "\"}}";
  // 17 MiB with no line feed, so the event never ends and the reader has to give up on size alone.
  const std::string big_event = "data: " + std::string(17 << 20, 'x');
  // Each line takes 2 + 65,536 + 1 = 65,539 bytes, so the loop stops after 1,024 lines at
  // 67,111,936 bytes, 3,072 past 64 MiB. They are all comments, so no event grows and only the cap
  // on the whole answer can apply.
  std::string endless;
  while (endless.size() <= (64u << 20)) endless += ": " + std::string(65'536, 'k') + "\n";
  test::LoopbackHttpServer server([&](const HttpExchange& x) {
    const std::string method = request_of(x).value("method", "");
    if (method == "cut") return HttpReply{.body = R"({"jsonrpc":"2.0","id":1,"res)", .cut_short = true};
    if (method == "dropped") return HttpReply{.drop = true};
    if (method == "big") return HttpReply{.body = big_answer};
    if (method == "event") return HttpReply{.body = big_event, .content_type = "text/event-stream"};
    if (method == "endless") return HttpReply{.body = endless, .content_type = "text/event-stream", .no_length = true};
    return HttpReply{.body = Json{{"jsonrpc", "2.0"}, {"id", request_of(x)["id"]}, {"result", Json::object()}}.dump()};
  });
  auto c = connect(server.url("/mcp"));
  const std::string closed_early = "the server closed the connection before its answer was complete";
  struct Case {
    std::string method, message;
  } cases[] = {
      {"cut", closed_early},
      {"dropped", closed_early},
      {"big", "its answer was longer than 16 MiB, more than Talvick reads"},
      {"event", "it sent an event longer than 16 MiB, more than Talvick reads"},
      {"endless", "its answer went on past 64 MiB, more than Talvick reads for one request"},
  };
  // The cases share one connection, so each failure must leave it usable for the next. The "fine"
  // call after the loop checks this for the last one.
  for (const auto& c2 : cases) {
    auto r = call(*c, c2.method, 60s);
    ASSERT_FALSE(r) << c2.method;
    EXPECT_EQ(r.error().message, c2.message) << c2.method;
    EXPECT_NE(r.error().kind, core::ErrorKind::Unavailable) << c2.method;  // it did reach the server
  }
  EXPECT_TRUE(call(*c, "fine"));
  rt_.block_on(c->close());

  // Nobody listens: the request never left, so it may go again.
  const test::ClosedPort nobody;
  auto gone = connect("http://127.0.0.1:" + std::to_string(nobody.port()) + "/mcp");
  auto r = call(*gone, "tools/call");
  ASSERT_FALSE(r);
  // The opposite of the check in the loop: this kind marks a request that never left.
  EXPECT_EQ(r.error().kind, core::ErrorKind::Unavailable);
  EXPECT_EQ(r.error().message, "the server couldn't be reached, so the request was never sent; trying again is safe");
  rt_.block_on(gone->close());
}

}  // namespace
}  // namespace talvick::pipelines::mcp
