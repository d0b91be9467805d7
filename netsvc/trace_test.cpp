/*
 * Checks the trace through its printed text: made-up readings go through TraceDeltas and
 * trace_line, and the joined lines are compared whole, so their order counts as well as their
 * numbers. Each TraceDeltas first gets a pass that yields nothing, because later passes need a
 * baseline. The seconds argument has its own table of texts and results.
 */
#include "netsvc/trace.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace talvick::netsvc {
namespace {

Address addr(const char* text) {
  Address a;
  a.v6 = std::string_view(text).find(':') != std::string_view::npos;
  ::inet_pton(a.v6 ? AF_INET6 : AF_INET, text, a.bytes.data());
  return a;
}

// rx and tx are running totals, not amounts per pass. TraceDeltas matches readings by source
// alone; the pid and both ends only reach the printed line.
Reading reading(std::uint64_t source, std::uint32_t pid, bool udp, const char* local,
                std::uint16_t local_port, const char* remote, std::uint16_t remote_port,
                std::uint64_t rx, std::uint64_t tx) {
  Reading r;
  r.source = source;
  r.key = FlowKey{pid, udp, local_port, addr(remote), remote_port};
  r.local = addr(local);
  r.rx = rx;
  r.tx = tx;
  return r;
}

// trace_line ends its own lines, so no separator is added, and no events give an empty string.
std::string lines(const std::vector<TraceEvent>& events) {
  std::string out;
  for (const auto& e : events) out += trace_line(e);
  return out;
}

TEST(NetTrace, LinesNameBothEndsAsTheKernelsEventsDo) {
  struct Case {
    Reading r;
    const char* text;
  };
  const Case cases[] = {
      {reading(1, 42, false, "10.0.0.5", 50000, "203.0.113.7", 443, 300, 1200),
       "tcp recv pid=42 size=300 saddr=10.0.0.5:50000 daddr=203.0.113.7:443\n"
       "tcp sent pid=42 size=1200 saddr=10.0.0.5:50000 daddr=203.0.113.7:443\n"},
      // A datagram that arrives names its sender as the source.
      {reading(2, 7, true, "10.0.0.5", 61000, "198.51.100.53", 53, 80, 40),
       "udp recv pid=7 size=80 saddr=198.51.100.53:53 daddr=10.0.0.5:61000\n"
       "udp sent pid=7 size=40 saddr=10.0.0.5:61000 daddr=198.51.100.53:53\n"},
      // IPv6 in its compressed form without brackets; loopback is traced too.
      {reading(3, 9, false, "FE80:0:0:0:0:0:0:1", 443, "::1", 8080, 0, 5),
       "tcp sent pid=9 size=5 saddr=fe80::1:443 daddr=::1:8080\n"},
      {reading(4, 9, false, "::ffff:127.0.0.1", 1, "::ffff:127.0.0.1", 2, 6, 0),
       "tcp recv pid=9 size=6 saddr=::ffff:127.0.0.1:1 daddr=::ffff:127.0.0.1:2\n"},
  };
  for (const auto& c : cases) {
    TraceDeltas deltas;
    auto start = c.r;
    // The same socket at zero is the baseline, so the second pass traces the case's totals in
    // full, such as 300 received and 1200 sent.
    start.rx = start.tx = 0;
    EXPECT_EQ(lines(deltas.pass({start})), "");
    EXPECT_EQ(lines(deltas.pass({c.r})), c.text);
  }
}

// One TraceDeltas serves all the steps, so each expectation rests on the passes before it.
TEST(NetTrace, EachPassTracesWhatMovedSinceTheLast) {
  TraceDeltas deltas;
  // What moved before the trace began isn't traced.
  EXPECT_EQ(lines(deltas.pass({reading(1, 42, false, "127.0.0.1", 5000, "127.0.0.1", 80, 100, 900)})), "");
  // No movement, no line.
  EXPECT_EQ(lines(deltas.pass({reading(1, 42, false, "127.0.0.1", 5000, "127.0.0.1", 80, 100, 900)})), "");
  // Source 1 went from 100 to 150 received, hence 50; its sent total stayed at 900 and gives no
  // line.
  EXPECT_EQ(lines(deltas.pass({reading(1, 42, false, "127.0.0.1", 5000, "127.0.0.1", 80, 150, 900),
                               // A socket that appears counts from zero.
                               reading(2, 43, false, "127.0.0.1", 5001, "127.0.0.1", 80, 0, 70)})),
            "tcp recv pid=42 size=50 saddr=127.0.0.1:5000 daddr=127.0.0.1:80\n"
            "tcp sent pid=43 size=70 saddr=127.0.0.1:5001 daddr=127.0.0.1:80\n");
  // A source whose totals went down is a new socket under a reused id.
  EXPECT_EQ(lines(deltas.pass({reading(1, 44, false, "127.0.0.1", 5002, "127.0.0.1", 80, 10, 0)})),
            "tcp recv pid=44 size=10 saddr=127.0.0.1:5002 daddr=127.0.0.1:80\n");
  // One that was gone for a pass and comes back counts from zero as well.
  EXPECT_EQ(lines(deltas.pass({})), "");
  // The empty pass dropped the stored 10, so all 12 are traced, not a difference of 2.
  EXPECT_EQ(lines(deltas.pass({reading(1, 44, false, "127.0.0.1", 5002, "127.0.0.1", 80, 12, 0)})),
            "tcp recv pid=44 size=12 saddr=127.0.0.1:5002 daddr=127.0.0.1:80\n");
}

TEST(NetTrace, TheSecondsArgument) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> seconds;
  };
  // The largest 64-bit value parses and one more overflows to nullopt. "0" gives a real zero,
  // distinct from nullopt.
  for (const auto& c : {Case{"10", 10}, Case{"+7", 7}, Case{"0", 0}, Case{"007", 7},
                        Case{"18446744073709551615", 18446744073709551615ull},
                        Case{"18446744073709551616", std::nullopt}, Case{"", std::nullopt},
                        Case{"abc", std::nullopt}, Case{"-5", std::nullopt},
                        Case{"+", std::nullopt}, Case{"++5", std::nullopt},
                        Case{"+-5", std::nullopt}, Case{"5s", std::nullopt},
                        Case{" 5", std::nullopt}, Case{"--capture", std::nullopt}}) {
    // The text goes into the message to show which case failed.
    EXPECT_EQ(trace_seconds(c.text), c.seconds) << c.text;
  }
}

}  // namespace
}  // namespace talvick::netsvc
