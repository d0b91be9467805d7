/*
 * Checks the counter tables through their public calls: what add() and apply() accumulate, what
 * reply() prunes, orders and cuts off, and the exact JSON it prints. Time and process liveness are
 * passed in as arguments, so idle limits are tested without waiting and with made-up pids. Several
 * tests read the reply back through the desktop client's decoder, which ties the two ends to one
 * format. The last test covers the check of user ids.
 */
#include "netsvc/counters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "connections/per_app_net.h"
#include "netsvc/service.h"

namespace talvick::netsvc {
namespace {

Address addr(const char* text) {
  Address a;
  // A colon marks IPv6; inet_pton then fills all 16 bytes, or just the first 4 for IPv4.
  a.v6 = std::string_view(text).find(':') != std::string_view::npos;
  ::inet_pton(a.v6 ? AF_INET6 : AF_INET, text, a.bytes.data());
  return a;
}

FlowKey flow(std::uint32_t pid, bool udp, std::uint16_t local, const char* remote,
             std::uint16_t port) {
  return FlowKey{pid, udp, local, addr(remote), port};
}

const auto kAllAlive = [](std::uint32_t) { return true; };

TEST(NetCounters, AnEmptyStateRepliesWithEmptyTables) {
  CounterState state;
  EXPECT_EQ(state.reply(10, kAllAlive), "{\"version\":2,\"counters\":[],\"flows\":[]}\n");
}

TEST(NetCounters, TheReplyReadsBackThroughTheDesktopClient) {
  CounterState state;
  state.add(flow(42, false, 50000, "203.0.113.7", 443), 0, 1200, 100);
  state.add(flow(42, false, 50000, "203.0.113.7", 443), 300, 0, 100.5);
  state.add(flow(7, true, 61000, "2001:db8::53", 53), 80, 40, 101);
  // At 110.9 the flow last seen at 101 is idle 9.9 s, printed as 9, and the one last seen at 100.5
  // is idle 10.4 s, printed as 10. The two adds for pid 42 merge into one flow.
  const std::string text = state.reply(110.9, kAllAlive);
  EXPECT_EQ(text,
            R"({"version":2,"counters":[[7,80,40],[42,300,1200]],"flows":[)"
            R"({"pid":7,"udp":true,"local_port":61000,"remote":"2001:db8::53","remote_port":53,"rx":80,"tx":40,"idle_secs":9},)"
            R"({"pid":42,"udp":false,"local_port":50000,"remote":"203.0.113.7","remote_port":443,"rx":300,"tx":1200,"idle_secs":10}]})"
            "\n");
  auto decoded = connections::decode_counters_response(text);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->counters.size(), 2u);
  EXPECT_EQ(decoded->counters[1].tx, 1200u);
}

TEST(NetCounters, LoopbackIsDroppedUnlessCounted) {
  struct Case {
    const char* remote;
    bool counted;
  };
  for (auto [remote, counted] : {Case{"127.0.0.1", false}, Case{"127.9.9.9", false},
                                 Case{"::1", false}, Case{"::ffff:127.0.0.1", true},
                                 Case{"10.0.0.1", true}}) {
    CounterState dropping;
    dropping.add(flow(1, false, 1000, remote, 80), 5, 5, 1);
    EXPECT_EQ(dropping.flow_count(), counted ? 1u : 0u) << remote;
    CounterState counting(Loopback::Count);
    counting.add(flow(1, false, 1000, remote, 80), 5, 5, 1);
    EXPECT_EQ(counting.flow_count(), 1u) << remote;
  }
}

TEST(NetCounters, IdleEntriesAndEndedProcessesLeaveOnTheNextReply) {
  CounterState state;
  state.add(flow(1, false, 1000, "10.0.0.1", 80), 1, 1, 0);
  state.add(flow(2, false, 1001, "10.0.0.1", 80), 1, 1, 0.1);
  state.add(flow(3, false, 1002, "10.0.0.1", 80), 1, 1, 500);
  // pid 1 idle 600 s: gone; pid 2 idle 599.9 s: stays; pid 3 has ended.
  const std::string text = state.reply(600.0, [](std::uint32_t pid) { return pid != 3; });
  EXPECT_EQ(text.find("[1,"), std::string::npos) << text;
  EXPECT_NE(text.find("[2,1,1]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"idle_secs\":599"), std::string::npos) << text;
  EXPECT_EQ(text.find("[3,"), std::string::npos) << text;
  // The flows of pids 1 and 3 went along with their processes.
  EXPECT_EQ(state.flow_count(), 1u);
}

TEST(NetCounters, CumulativeReadingsAddOnlyWhatMovedSinceThePreviousPass) {
  CounterState state;
  const auto key = flow(9, false, 4000, "10.0.0.2", 443);
  state.apply({{77, key, 100, 10}}, 1);
  state.apply({{77, key, 150, 10}}, 2);
  // The socket closed: its bytes stay.
  state.apply({}, 3);
  // A new socket (another id) on the same flow adds its own totals.
  state.apply({{78, key, 5, 5}}, 4);
  // A reading below the last one is a replaced socket: it counts from zero.
  state.apply({{78, key, 2, 1}}, 5);
  // Received: 100 + 50 + 5 + 2 = 157. Sent: 10 + 0 + 5 + 1 = 16.
  EXPECT_NE(state.reply(5, kAllAlive).find("[9,157,16]"), std::string::npos);
}

TEST(NetCounters, AFullFlowTableStillCountsTheProcess) {
  CounterState state;
  // kMaxFlows is 20000, below 60000, so the remote port stays 1 and the local port alone makes
  // each key different.
  for (std::uint32_t i = 0; i < kMaxFlows; ++i)
    state.add(flow(1, false, static_cast<std::uint16_t>(i % 60000), "10.0.0.1",
                   static_cast<std::uint16_t>(1 + i / 60000)),
              1, 0, 1);
  state.add(flow(2, false, 1, "10.0.0.9", 9), 50, 60, 2);
  EXPECT_EQ(state.flow_count(), kMaxFlows);
  const std::string text = state.reply(2, kAllAlive);
  EXPECT_NE(text.find("[2,50,60]"), std::string::npos);
  // The reply holds the 4000 latest flows.
  auto decoded = connections::decode_counters_response(text);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->flows.size(), kMaxReplyFlows);
}

// All four share last_seen 3, so the key decides: pid 4 leads although it is UDP, then come pid
// 5's TCP flows with IPv4 before IPv6, then its UDP flow. They are added in another order, so
// insertion order can't pass by chance.
TEST(NetCounters, FlowsOfOneInstantAreInKeyOrder) {
  CounterState state;
  state.add(flow(5, true, 1, "10.0.0.1", 1), 1, 0, 3);
  state.add(flow(5, false, 1, "::2", 1), 1, 0, 3);
  state.add(flow(5, false, 1, "10.0.0.1", 1), 1, 0, 3);
  state.add(flow(4, true, 9, "10.0.0.1", 1), 1, 0, 3);
  auto decoded = connections::decode_counters_response(state.reply(3, kAllAlive));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->flows.size(), 4u);
  EXPECT_EQ(decoded->flows[0].pid, 4u);
  EXPECT_FALSE(decoded->flows[1].udp);
  EXPECT_EQ(connections::address_text(decoded->flows[1].remote), "10.0.0.1");
  EXPECT_EQ(connections::address_text(decoded->flows[2].remote), "::2");
  EXPECT_TRUE(decoded->flows[3].udp);
}

TEST(NetAllowedUsers, UserIdsAreDecimalAndBelowTheKernelsNobody) {
  // The largest id accepted is 4294967294; 4294967295 is the 32-bit value with all bits set, which
  // chown and similar calls take as "no change".
  for (std::string_view ok : {"0", "1000", "4294967294"}) EXPECT_TRUE(looks_like_uid(ok)) << ok;
  for (std::string_view bad : {"", "-1", "+5", "10a", "4294967295", "99999999999", "1000 "})
    EXPECT_FALSE(looks_like_uid(bad)) << bad;
}

}  // namespace
}  // namespace talvick::netsvc
