#include "core/gathered_writes.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <string>
#include <vector>

namespace talvick::core {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A layer over a real loopback TCP connection and the socket at its other end.
struct Loopback {
  Loopback() : acceptor(io, {net::ip::make_address("127.0.0.1"), 0}), layer(io), far(io) {
    layer.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(far);
  }
  // Reads exactly `n` bytes at the far end.
  std::string receive(std::size_t n) {
    std::string got(n, '\0');
    net::read(far, net::buffer(got));
    return got;
  }
  // Bytes the far end could read now without waiting.
  std::size_t waiting() { return far.available(); }

  net::io_context io;
  tcp::acceptor acceptor;
  GatheredWrites<boost::beast::tcp_stream> layer;
  tcp::socket far;
};

// Synchronous writes through the layer: held ones gather (nothing reaches the socket) until the
// release, which sends them in one write and in order; unheld ones go straight out.
TEST(GatheredWrites, SynchronousWritesGatherWhileHeldAndLeaveInOrder) {
  struct Case {
    const char* name;
    bool held;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {"held, several", true, {"one ", "two ", "three"}},
      {"held, one", true, {"only"}},
      {"not held", false, {"straight ", "through"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lo;
    if (c.held) lo.layer.hold();
    std::string all;
    for (const auto& w : c.writes) {
      boost::system::error_code ec;
      EXPECT_EQ(lo.layer.write_some(net::buffer(w), ec), w.size());
      EXPECT_FALSE(ec);
      all += w;
    }
    if (c.held) {
      EXPECT_EQ(lo.layer.gathered(), all.size());
      EXPECT_EQ(lo.layer.writes(), 0u);
      EXPECT_EQ(lo.waiting(), 0u);
      boost::system::error_code released = net::error::fault;
      lo.layer.async_release([&](boost::system::error_code ec) { released = ec; });
      lo.io.run();
      EXPECT_FALSE(released);
      EXPECT_EQ(lo.layer.writes(), 1u);
    } else {
      EXPECT_EQ(lo.layer.writes(), c.writes.size());
    }
    EXPECT_TRUE(lo.layer.idle());
    EXPECT_EQ(lo.receive(all.size()), all);
  }
}

// Once a write failed, every later one fails with it (held or not) and the release reports it:
// nothing gathered is dropped silently.
TEST(GatheredWrites, SynchronousWriteAfterAFailureFails) {
  Loopback lo;
  boost::system::error_code ec;
  lo.layer.next_layer().socket().shutdown(tcp::socket::shutdown_send);
  const std::string text = "after the end";
  EXPECT_EQ(lo.layer.write_some(net::buffer(text), ec), 0u);
  ASSERT_TRUE(ec);
  const auto first = ec;
  EXPECT_EQ(lo.layer.failed(), first);
  lo.layer.hold();
  ec = {};
  EXPECT_EQ(lo.layer.write_some(net::buffer(text), ec), 0u);
  EXPECT_EQ(ec, first);
  boost::system::error_code released;
  lo.layer.async_release([&](boost::system::error_code e) { released = e; });
  lo.io.run();
  EXPECT_EQ(released, first);
}

}  // namespace
}  // namespace talvick::core
