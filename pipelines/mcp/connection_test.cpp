#include "pipelines/mcp/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include "core/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace talvick::pipelines::mcp {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

const std::string kPeer = std::string(TALVICK_SOURCE_DIR) + "/pipelines/mcp/testdata/peer.py";

struct Peer {
  std::shared_ptr<Connection> connection;
  int pid = 0;
};

Peer start_peer(core::Runtime& rt, std::vector<std::string> args, ConnectionHandlers handlers = {}) {
  args.insert(args.begin(), kPeer);
  auto child = platform::start_child(
      {.program = "/usr/bin/python3", .args = std::move(args), .env = {"PATH=/usr/bin:/bin"}});
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  if (!child) return {};
  const int pid = (*child)->pid();
  return {Connection::start(rt.executor(), stdio_transport(rt.executor(), std::move(*child)),
                            std::move(handlers)),
          pid};
}

TEST(Connection, ConcurrentCallersEachGetTheirOwnAnswer) {
  // The peer answers all eight in reverse order: only the ids tie answers to callers.
  core::Runtime rt;
  auto peer = start_peer(rt, {"reverse", "8"});
  ASSERT_TRUE(peer.connection);
  std::vector<std::future<core::Result<Json>>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(asio::co_spawn(
        rt.io(), peer.connection->call("echo", Json{{"n", i}}, 20s), asio::use_future));
  for (int i = 0; i < 8; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (Json{{"n", i}}));
  }
  rt.block_on(peer.connection->close());
}

TEST(Connection, ATimedOutCallFailsAndIsCancelledAtThePeer) {
  core::Runtime rt;
  test::TempDir dir;
  const auto log = dir.path() / "received.jsonl";
  auto peer = start_peer(rt, {"record", log.string()});
  ASSERT_TRUE(peer.connection);
  auto r = rt.block_on(peer.connection->call("tools/call", Json{{"name", "slow"}}, 300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::Timeout);
  EXPECT_TRUE(r.error().retryable);
  EXPECT_EQ(r.error().message, "No answer to tools/call within 300 ms.");
  EXPECT_FALSE(peer.connection->closed());  // the link stays for the next call
  auto lines = [&] {
    std::ifstream in(log);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  };
  ASSERT_TRUE(test::eventually([&] { return lines().size() == 2; }));
  auto got = lines();
  EXPECT_EQ(got[0]["method"], "tools/call");
  EXPECT_EQ(got[1], (Json{{"jsonrpc", "2.0"},
                          {"method", "notifications/cancelled"},
                          {"params", {{"requestId", got[0]["id"]}, {"reason", "The request timed out."}}}}));
  rt.block_on(peer.connection->close());
}

TEST(Connection, APeerThatEndsFailsEveryWaitingCallAtOnce) {
  // Three calls wait with a minute each; the peer exits after reading them all.
  core::Runtime rt;
  auto peer = start_peer(rt, {"exit-after", "3"});
  ASSERT_TRUE(peer.connection);
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::future<core::Result<Json>>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(asio::co_spawn(rt.io(), peer.connection->call("work", std::nullopt, 60s),
                                   asio::use_future));
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Transport closed");
    EXPECT_TRUE(r.error().retryable);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_TRUE(test::eventually([&] { return peer.connection->closed(); }));
  // A call on the closed link fails at once.
  auto late = rt.block_on(peer.connection->call("work", std::nullopt, 60s));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Transport closed");
  // The child was reaped with the link: no zombie left.
  EXPECT_TRUE(test::eventually([&] { return ::kill(peer.pid, 0) != 0; }));
}

TEST(Connection, CloseFailsWaitingCallsAndEndsTheChild) {
  core::Runtime rt;
  test::TempDir dir;
  auto peer = start_peer(rt, {"record", (dir.path() / "log").string()});
  ASSERT_TRUE(peer.connection);
  auto waiting = asio::co_spawn(rt.io(), peer.connection->call("work", std::nullopt, 60s),
                                asio::use_future);
  std::this_thread::sleep_for(100ms);
  // Two closers at once: each returns only once the child is gone.
  auto other = asio::co_spawn(rt.io(), peer.connection->close(), asio::use_future);
  rt.block_on(peer.connection->close());
  EXPECT_NE(::kill(peer.pid, 0), 0);
  other.get();
  EXPECT_NE(::kill(peer.pid, 0), 0);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Transport closed");
  EXPECT_TRUE(peer.connection->closed());
  EXPECT_NE(::kill(peer.pid, 0), 0);  // ended and reaped by the time close returns
  rt.block_on(peer.connection->close());  // again: nothing happens
}

TEST(Connection, AnswersThePeersRequests) {
  // Unasked, "ping" gets {} and anything else "Method not found".
  core::Runtime rt;
  auto peer = start_peer(rt, {"ask"});
  ASSERT_TRUE(peer.connection);
  std::this_thread::sleep_for(300ms);
  auto r = rt.block_on(peer.connection->call("report", std::nullopt, 20s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["answers"],
            Json::parse(R"([{"jsonrpc":"2.0","id":"p1","result":{}},
                            {"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}}])"));
  rt.block_on(peer.connection->close());
}

TEST(Connection, SkipsUnreadableLinesAndGivesErrorAnswersAsFailures) {
  core::Runtime rt;
  auto peer = start_peer(rt, {"noise"});
  ASSERT_TRUE(peer.connection);
  auto r = rt.block_on(peer.connection->call("tools/call", Json::object(), 20s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, R"(Mcp error: -32602: Bad name ({"name":"x"}))");
  EXPECT_FALSE(peer.connection->closed());
  rt.block_on(peer.connection->close());
}

TEST(Connection, AnAnswerTooDeepOrTooLongFailsItsCallAtOnceWithTheLimit) {
  // Both would leave the call waiting for its whole time, which is long here: the kind of the
  // failure tells an answer heard from a time-out.
  core::Runtime rt;
  auto deep = start_peer(rt, {"deep", "200000"});
  ASSERT_TRUE(deep.connection);
  for (int round = 0; round < 2; ++round) {  // the link stays: the next call is heard too
    auto r = rt.block_on(deep.connection->call("tools/list", Json::object(), 600s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "its answer nests deeper than 128 levels, more than Talvick reads");
    EXPECT_FALSE(deep.connection->closed());
  }
  rt.block_on(deep.connection->close());

  auto long_line = start_peer(rt, {"long", std::to_string(20 << 20)});
  ASSERT_TRUE(long_line.connection);
  auto r = rt.block_on(long_line.connection->call("tools/list", Json::object(), 600s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::Network);
  EXPECT_EQ(r.error().message,
            "the server sent a message longer than 16 MiB, more than Talvick reads, so Talvick closed the connection");
  EXPECT_TRUE(test::eventually([&] { return long_line.connection->closed(); }));
  auto late = rt.block_on(long_line.connection->call("tools/list", Json::object(), 600s));
  EXPECT_EQ(late.error().message, r.error().message);
}

TEST(StdioTransport, LetGoWhileItsStderrReaderEndsClosesThePipeOnce) {
  // The server writes a line to standard error and ends. The transport is let go on this
  // thread as soon as the line arrives, while the reader, on a worker, reads the pipe's end and
  // closes the pipe itself. Many rounds, as the two meet only now and then.
  core::Runtime rt;
  for (int round = 0; round < 300; ++round) {
    auto child = platform::start_child(
        {.program = "/bin/sh", .args = {"-c", "echo gone >&2"}, .env = {"PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(child) << child.error().message;
    auto line = std::make_shared<std::promise<std::string>>();
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto transport = stdio_transport(rt.executor(), std::move(*child), [line, told](std::string text) {
      if (!told->exchange(true)) line->set_value(std::move(text));
    });
    ASSERT_EQ(line->get_future().get(), "gone");
    transport.reset();
  }
}

}  // namespace
}  // namespace talvick::pipelines::mcp
