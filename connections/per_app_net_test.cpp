/*
 * Tests the per-app network code from address parsing and reply decoding up to whole readings. The
 * pure logic runs on hand-made rows, flows and replies with the time passed in, while the helper
 * query and the TCP table run against real sockets that the tests open themselves. The pairing and
 * rate tests keep one sampler across several calls, because a rate is the difference to the
 * reading before. Their steps therefore depend on order: moving or inserting one changes what the
 * later ones must expect.
 */
#include "connections/per_app_net.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/support/loopback_socket.h"
#include "tests/support/temp_dir.h"

namespace talvick::connections {
namespace {

// The result is dereferenced unchecked, so each text given here must parse.
IpAddress ip(const char* text) { return *parse_address(text); }

TEST(Addresses, CanonicalLoopbackTextAndOrder) {
  EXPECT_EQ(canonical(ip("::ffff:203.0.113.5")), ip("203.0.113.5"));
  EXPECT_EQ(canonical(ip("2001:db8::1")), ip("2001:db8::1"));
  // The last entry is loopback only once the mapped form has been reduced to 127.0.0.1.
  for (const char* a : {"127.0.0.1", "127.9.9.9", "::1", "0.0.0.0", "::", "::ffff:127.0.0.1"})
    EXPECT_TRUE(is_loopback_or_unspecified(ip(a))) << a;
  for (const char* a : {"10.0.0.1", "2001:db8::1", "0.1.2.3"})
    EXPECT_FALSE(is_loopback_or_unspecified(ip(a))) << a;
  EXPECT_EQ(address_text(ip("2001:0DB8:0:0::1")), "2001:db8::1");
  // The text keeps the mapped form, so one peer can have two texts unless the address goes through
  // canonical first.
  EXPECT_EQ(address_text(ip("::ffff:1.2.3.4")), "::ffff:1.2.3.4");
  EXPECT_FALSE(parse_address("1.2.3"));
  EXPECT_TRUE(address_less(ip("5.6.7.8"), ip("::1")));
  EXPECT_TRUE(address_less(ip("1.2.3.4"), ip("5.6.7.8")));
  EXPECT_FALSE(address_less(ip("::2"), ip("::1")));
}

TEST(HelperReply, DecodesAGoodReplyAndRefusesBadOnesWhole) {
  const std::string flow =
      R"({"pid":7,"udp":true,"local_port":5353,"remote":"::ffff:203.0.113.5","remote_port":53,"rx":10,"tx":20,"idle_secs":3})";
  // The unknown member "extra" and the newline at the end are both accepted; only other text after
  // the value makes a reply bad.
  auto good = decode_counters_response(R"({"version":2,"extra":1,"counters":[[7,100,200],[9,1,2]],"flows":[)" + flow + "]}\n");
  ASSERT_TRUE(good) << good.error();
  ASSERT_EQ(good->counters.size(), 2u);
  EXPECT_EQ(good->counters[0].tx, 200u);
  ASSERT_EQ(good->flows.size(), 1u);
  EXPECT_TRUE(good->flows[0].udp);
  EXPECT_EQ(good->flows[0].remote, ip("::ffff:203.0.113.5"));
  // Each text breaks one rule. 4294967296 is one more than a 32-bit pid can hold, 70000 is above
  // the largest port 65535, and the last flow lacks idle_secs.
  const char* bad[] = {
      R"({"version":1,"counters":[],"flows":[]})",
      R"({"version":2,"counters":[]})",
      R"({"version":2,"version":2,"counters":[],"flows":[]})",
      R"({"version":2,"counters":[[1,2]],"flows":[]})",
      R"({"version":2,"counters":[[1,2,3,4]],"flows":[]})",
      R"({"version":2,"counters":[[-1,2,3]],"flows":[]})",
      R"({"version":2,"counters":[[4294967296,2,3]],"flows":[]})",
      R"({"version":2,"counters":[[1,2.5,3]],"flows":[]})",
      R"({"version":2,"counters":[],"flows":[{"pid":1,"udp":false,"local_port":70000,"remote":"1.2.3.4","remote_port":1,"rx":0,"tx":0,"idle_secs":0}]})",
      R"({"version":2,"counters":[],"flows":[{"pid":1,"udp":false,"local_port":7,"remote":"host","remote_port":1,"rx":0,"tx":0,"idle_secs":0}]})",
      R"({"version":2,"counters":[],"flows":[{"pid":1,"udp":0,"local_port":7,"remote":"1.2.3.4","remote_port":1,"rx":0,"tx":0,"idle_secs":0}]})",
      R"({"version":2,"counters":[],"flows":[{"pid":1,"udp":false,"local_port":7,"remote":"1.2.3.4","remote_port":1,"rx":0,"tx":0}]})",
      R"({"version":2,"counters":[],"flows":[]} x)",
      R"([2])",
  };
  for (const char* text : bad) EXPECT_FALSE(decode_counters_response(text)) << text;
}

// A helper of our own on a Unix socket in a temporary folder: one reply per connection.
struct FakeHelper {
  // The socket is already listening when the constructor returns, so a query made right afterwards
  // connects even if the thread hasn't reached accept yet.
  explicit FakeHelper(std::filesystem::path p, std::string reply) : path(std::move(p)) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    // Closing a Unix socket leaves its file behind, and bind fails on a path that exists.
    std::filesystem::remove(path);  // a socket file left by the helper before
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    // The reply is captured by value because the parameter is gone once the constructor returns.
    // The captured object stays valid because the destructor joins the thread.
    thread = std::thread([this, reply] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      // The client may have hung up already, for instance after refusing the server's user.
      // Without MSG_NOSIGNAL the send could then end the test process with SIGPIPE.
      if (!reply.empty()) (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      // 900 ms is well past the half second a query may take.
      if (reply.empty()) ::usleep(900'000);  // says nothing: the client gives up first
      ::close(c);
    });
  }
  // The shutdown wakes a thread still waiting in accept, which would otherwise block the join for
  // good. The descriptor is closed only after the join, so its number can't be reused while the
  // thread may still use it.
  ~FakeHelper() {
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
  std::filesystem::path path;
  int fd = -1;
  std::thread thread;
};

TEST(HelperQuery, RealSocketAnswersMissingSocketAndWrongServer) {
  test::TempDir dir;
  const auto path = dir.path() / "helper.sock";
  EXPECT_EQ(helper_query(path).error().kind, HelperErrorKind::NotRunning);
  {
    FakeHelper helper(path, "{\"version\":2,\"counters\":[[42,5,6]],\"flows\":[]}\n");
    // The fake helper runs as the test's own user, so that user is passed as the expected server
    // in place of the default, root.
    auto got = helper_query(path, ::getuid());
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->counters.size(), 1u);
    EXPECT_EQ(got->counters[0].pid, 42u);
  }
  {
    FakeHelper helper(path, "{}\n");
    // One more than our own uid is sure to differ from the serving user. The reply "{}" wouldn't
    // decode either, so the message also shows that the server is checked before the reply is
    // judged.
    auto got = helper_query(path, ::getuid() + 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "the helper's socket isn't served by the Talvick helper service");
  }
  {
    FakeHelper helper(path, "");
    auto got = helper_query(path, ::getuid());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "helper timed out");
  }
  // The socket file stays after the helper is gone: nobody listens, so it doesn't run.
  EXPECT_EQ(helper_query(path).error().kind, HelperErrorKind::NotRunning);
}

TEST(PairFlows, TableRowsThenLeftOverFlowsInKeyOrder) {
  PerAppNetSampler sampler;
  // Only the last two rows are kept; each of the others fails one condition for the owner, the
  // remote port or the remote address.
  const std::vector<TcpRow> tcp = {
      {0, 1000, 443, ip("203.0.113.9")},     // no owner
      {5, 1001, 0, ip("203.0.113.9")},       // remote port 0
      {5, 1002, 443, ip("127.0.0.1")},
      {5, 1003, 443, ip("::1")},
      {5, 1004, 443, ip("0.0.0.0")},
      {5, 1005, 443, ip("::")},
      {5, 1006, 443, ip("::ffff:203.0.113.5")},  // matches the two flows below, merged
      {6, 1007, 80, ip("198.51.100.1")},         // no flow: bytes 0
  };
  // The two flows on local port 1006 differ only in how the remote is written, so they share one
  // key and add up to 150 bytes in and 15 out. Idle times of 30 and 31 s sit on either side of the
  // limit.
  const std::vector<Flow> flows = {
      {9, true, 53, ip("2001:db8::1"), 53, 1, 1, 0},
      {5, false, 1006, ip("203.0.113.5"), 443, 100, 10, 0},
      {5, false, 1006, ip("::ffff:203.0.113.5"), 443, 50, 5, 2},
      {9, true, 53, ip("8.8.8.8"), 53, 3, 3, 30},
      {9, false, 60, ip("8.8.8.8"), 53, 3, 3, 0},
      {8, true, 53, ip("8.8.4.4"), 53, 1, 1, 31},   // idle too long
      {8, true, 53, ip("127.0.0.53"), 53, 1, 1, 0},  // loopback
  };
  auto got = pair_flows_with_tcp_table(sampler, tcp, &flows, 10.0);
  EXPECT_FALSE(got.tcp_only);
  // Two table rows and three left-over flows; the merged pair isn't listed again. The TCP flow on
  // port 60 is expected before the UDP flows on port 53, so protocol outranks local port here,
  // unlike in the field order of ConnectionKey.
  ASSERT_EQ(got.connections.size(), 5u);
  EXPECT_EQ(got.connections[0].remote, ip("203.0.113.5"));
  EXPECT_EQ(got.connections[0].bytes_in, 150u);
  EXPECT_EQ(got.connections[0].bytes_out, 15u);
  EXPECT_EQ(got.connections[1].pid, 6u);
  EXPECT_EQ(got.connections[1].bytes_in, 0u);
  // Left over: pid 9, TCP before UDP, then IPv4 before IPv6.
  EXPECT_FALSE(got.connections[2].udp);
  EXPECT_EQ(got.connections[3].remote, ip("8.8.8.8"));
  EXPECT_TRUE(got.connections[3].udp);
  EXPECT_EQ(got.connections[4].remote, ip("2001:db8::1"));
  // A first reading has nothing to measure against, so its rates are 0 although bytes were
  // counted.
  for (const auto& c : got.connections) EXPECT_EQ(c.rx_bps, 0u);

  // Two seconds later the merged connection moved 300 bytes in and 30 out.
  std::vector<Flow> later = flows;
  // Only one of the two merged flows grows, yet the rate comes from their sum: (450 − 150) / 2 s =
  // 150 in and (45 − 15) / 2 s = 15 out.
  later[1].rx += 300;
  later[1].tx += 30;
  got = pair_flows_with_tcp_table(sampler, tcp, &later, 12.0);
  EXPECT_EQ(got.connections[0].rx_bps, 150u);
  EXPECT_EQ(got.connections[0].tx_bps, 15u);
  // Without flows: TCP rows only, all zero, and the previous bytes are forgotten.
  got = pair_flows_with_tcp_table(sampler, tcp, nullptr, 13.0);
  EXPECT_TRUE(got.tcp_only);
  ASSERT_EQ(got.connections.size(), 2u);
  EXPECT_EQ(got.connections[0].bytes_in, 0u);
  // With the old bytes gone, the next reading with flows starts afresh instead of measuring across
  // the gap.
  EXPECT_FALSE(sampler.previous_connections);
}

TEST(PerAppNetwork, OutcomesAndRates) {
  double now = 100;
  std::expected<CountersResponse, HelperError> reply = std::unexpected(HelperError{HelperErrorKind::NotRunning, {}});
  std::expected<std::vector<TcpRow>, std::string> tcp = std::vector<TcpRow>{{5, 1, 443, ip("203.0.113.5")}};
  // The lambdas capture by reference, so assigning now, tcp or reply below changes what the next
  // reading sees.
  PerAppNetSources s{[&] { return now; }, [&] { return tcp; }, [&] { return reply; }};
  PerAppNetSampler sampler;

  auto got = sample_per_app_network(sampler, s);
  EXPECT_EQ(got.kind, PerAppNetSample::Kind::HelperRequired);
  EXPECT_EQ(got.text, kHelperNotRunning);
  // A missing helper costs only the byte counts; the connections still come from the table.
  ASSERT_TRUE(got.readout);
  EXPECT_TRUE(got.readout->tcp_only);
  EXPECT_EQ(got.readout->connections.size(), 1u);
  EXPECT_TRUE(got.rates.empty());

  // The table stays unreadable for the rest of this test, so the later good readings have only
  // flows to list.
  tcp = std::unexpected(std::string("couldn't read the TCP table (error 2)"));
  reply = std::unexpected(HelperError{HelperErrorKind::NotAllowed, {}});
  got = sample_per_app_network(sampler, s);
  EXPECT_EQ(got.text, kHelperNotAllowed);
  EXPECT_FALSE(got.readout);
  EXPECT_EQ(got.tcp_error, "couldn't read the TCP table (error 2)");

  reply = std::unexpected(HelperError{HelperErrorKind::Other, "helper busy"});
  got = sample_per_app_network(sampler, s);
  EXPECT_EQ(got.kind, PerAppNetSample::Kind::Error);
  EXPECT_EQ(got.text, "helper busy");

  // The first good reading after failures has no rates; the next one has.
  reply = CountersResponse{2, {{5, 1000, 100}, {6, 50, 50}}, {}};
  got = sample_per_app_network(sampler, s);
  EXPECT_EQ(got.kind, PerAppNetSample::Kind::Ok);
  EXPECT_TRUE(got.rates.empty());
  ASSERT_TRUE(got.readout);
  EXPECT_FALSE(got.readout->tcp_only);  // the table failed: the helper's flows alone

  now += 2;
  // pid 5 twice (the later wins), pid 6 went down, pid 7 is new.
  reply = CountersResponse{2, {{5, 1, 1}, {5, 3000, 300}, {6, 10, 10}, {7, 5, 5}}, {}};
  got = sample_per_app_network(sampler, s);
  // Pid 5 gets (3000 − 1000) / 2 s = 1000 in and (300 − 100) / 2 s = 100 out. A counter that fell
  // gives a rate of 0, while a pid without an earlier count gets no entry at all.
  ASSERT_EQ(got.rates.size(), 2u);
  EXPECT_EQ(got.rates[5].rx_bps, 1000u);
  EXPECT_EQ(got.rates[5].tx_bps, 100u);
  EXPECT_EQ(got.rates[6].rx_bps, 0u);
  EXPECT_FALSE(got.rates.contains(7));

  now += 0.0001;  // a clock step below a millisecond divides by 0.001 s
  reply = CountersResponse{2, {{5, 3001, 300}}, {}};
  got = sample_per_app_network(sampler, s);
  EXPECT_EQ(got.rates[5].rx_bps, 1000u);
  // The negative interval is raised to the same 0.001 s, so the one new byte (3002 − 3001) again
  // gives 1000.
  now -= 5;  // backwards
  reply = CountersResponse{2, {{5, 3002, 300}}, {}};
  got = sample_per_app_network(sampler, s);
  EXPECT_EQ(got.rates[5].rx_bps, 1000u);
}

TEST(PerAppNetwork, RateRounding) {
  EXPECT_EQ(rate_of(3, 0, 2.0), 2u);  // 1.5 → 2
  // A falling counter must give 0; an unsigned subtraction would wrap to a huge rate.
  EXPECT_EQ(rate_of(5, 10, 1.0), 0u);
  // The quotient lies beyond 64 bits, and converting such a double to an integer is undefined, so
  // it has to be clamped first.
  EXPECT_EQ(rate_of(~0ULL, 0, 0.0), ~0ULL);
}

// Real sockets this test opens: the listener is in the listener table, the connected pair in
// the connection table, each owned by this process.
TEST(TcpTable, LiveLoopbackSocketsByClass) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = test::loopback_address();
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  // getsockname has written the bound address back into a, so this port and the connect below
  // match the listener.
  const std::uint16_t port = ntohs(a.sin_port);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the handshake from the listen backlog, so no accept and no second thread
  // are needed.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  const auto me = static_cast<std::uint32_t>(::getpid());
  auto listeners = read_tcp_table(TcpTableClass::Listeners);
  ASSERT_TRUE(listeners) << listeners.error();
  bool listed = false;
  for (const auto& r : *listeners) {
    EXPECT_EQ(r.remote_port, 0u);
    if (r.local_port == port) listed = r.pid == me;
  }
  EXPECT_TRUE(listed);
  auto connections = read_tcp_table(TcpTableClass::Connections);
  ASSERT_TRUE(connections);
  listed = false;
  // A remote port equal to the listener's picks the client's end; the other end has it as its
  // local port.
  for (const auto& r : *connections)
    if (r.remote_port == port && r.remote == ip("127.0.0.1")) listed = r.pid == me;
  EXPECT_TRUE(listed);
  // The sampler's reader leaves out loopback remotes before it looks for owners.
  TcpTableReader reader;
  // The rows are whatever the machine holds at this moment, perhaps none, so only a property of
  // each row can be checked.
  auto rows = reader.read();
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) EXPECT_FALSE(is_loopback_or_unspecified(r.remote));
  // Error 2 is ENOENT, as there is no table below this root.
  EXPECT_FALSE(read_tcp_table(TcpTableClass::Connections, "/nonexistent"));
  EXPECT_EQ(read_tcp_table(TcpTableClass::Connections, "/nonexistent").error(),
            "couldn't read the TCP table (error 2)");
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace talvick::connections
