// The BPF capture in this process (as root): what it counts and what it records per event, and
// that a ring the reader doesn't keep up with loses trace records, never counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "netsvc/capture.h"

namespace talvick::netsvc {
namespace {

// A bound UDP socket on 127.0.0.1 or ::1.
struct Udp {
  explicit Udp(bool v6) : v6(v6) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage a{};
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    a.ss_family = static_cast<sa_family_t>(v6 ? AF_INET6 : AF_INET);
    if (v6)
      reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr = in6addr_loopback;
    else
      reinterpret_cast<sockaddr_in*>(&a)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = a;
    addr_len = len;
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  ~Udp() { ::close(fd); }
  // Unconnected: the destination is named in each call, as a server's answers are.
  bool send_to(const Udp& to, std::size_t size) const {
    static char buf[2048];
    return ::sendto(fd, buf, size, 0, reinterpret_cast<const sockaddr*>(&to.addr), to.addr_len) ==
           static_cast<ssize_t>(size);
  }
  void drain() const {
    char buf[2048];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  bool v6;
  int fd = -1;
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  std::uint16_t port = 0;
};

std::unique_ptr<Capture> bpf_or_skip(CaptureEvents events, std::string& why) {
  if (::geteuid() != 0) {
    why = "the BPF capture needs root";
    return nullptr;
  }
  auto c = start_bpf_capture(events);
  if (!c) {
    why = "this kernel refuses the BPF capture: " + c.error();
    return nullptr;
  }
  return std::move(*c);
}

// This process's UDP bytes to `port`, over every reading.
std::uint64_t sent_to(const std::vector<Reading>& pass, std::uint16_t port) {
  std::uint64_t tx = 0;
  for (const auto& r : pass)
    if (r.key.pid == static_cast<std::uint32_t>(::getpid()) && r.key.udp && r.key.remote_port == port)
      tx += r.tx;
  return tx;
}

TEST(NetBpfCapture, UnconnectedDatagramsCountAndTraceWithTheirDestination) {
  std::string why;
  auto capture = bpf_or_skip(CaptureEvents::On, why);
  if (!capture) GTEST_SKIP() << why;
  const std::set<std::string_view> hooks{"fexit", "kprobe", "tracepoint"};
  EXPECT_TRUE(hooks.contains(bpf_hooks(*capture))) << bpf_hooks(*capture);
  EXPECT_GE(capture->events_fd(), 0);
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    Udp from(v6), to(v6);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(from.send_to(to, 100 + i));
    to.drain();
    EXPECT_EQ(sent_to(capture->read(), to.port), 1045u);
    std::uint64_t traced = 0;
    int lines = 0;
    for (int round = 0; round < 100; ++round) {
      const auto events = capture->take_events(4096);
      if (events.empty()) break;
      for (const auto& e : events) {
        if (e.pid != static_cast<std::uint32_t>(::getpid()) || !e.udp || !e.sent || e.dport != to.port) continue;
        EXPECT_EQ(e.sport, from.port);
        EXPECT_EQ(e.daddr.v6, v6);
        EXPECT_TRUE(is_loopback(e.daddr)) << address_text(e.daddr);
        traced += e.size;
        ++lines;
      }
    }
    // One record per call.
    EXPECT_EQ(lines, 10);
    EXPECT_EQ(traced, 1045u);
  }
}

TEST(NetBpfCapture, AFullRingDropsRecordsNotCounts) {
  std::string why;
  auto capture = bpf_or_skip(CaptureEvents::On, why);
  if (!capture) GTEST_SKIP() << why;
  Udp from(false), to(false);
  // More calls than the ring holds records, none read meanwhile.
  constexpr int kCalls = 80'000;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(from.send_to(to, 10));
    if (i % 64 == 0) to.drain();
  }
  to.drain();
  EXPECT_GT(capture->events_dropped(), 0u);
  EXPECT_EQ(sent_to(capture->read(), to.port), 10u * kCalls);
  // One take is bounded however many wait.
  EXPECT_EQ(capture->take_events(1000).size(), 1000u);
  EXPECT_LE(capture->take_events(5).size(), 5u);
}

// A take that stops at its bound loses no record: what one leaves waiting is the next one's first.
TEST(NetBpfCapture, BoundedTakesLoseNoRecord) {
  std::string why;
  auto capture = bpf_or_skip(CaptureEvents::On, why);
  if (!capture) GTEST_SKIP() << why;
  for (std::size_t bound : {1u, 3u, 16u}) {
    SCOPED_TRACE(bound);
    Udp from(false), to(false);
    constexpr int kCalls = 40;
    for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(from.send_to(to, 10));
    to.drain();
    int mine = 0;
    for (int round = 0; round < 20'000 && mine < kCalls; ++round) {
      const auto events = capture->take_events(bound);
      ASSERT_LE(events.size(), bound);
      if (events.empty()) break;
      for (const auto& e : events)
        if (e.pid == static_cast<std::uint32_t>(::getpid()) && e.udp && e.sent && e.dport == to.port) ++mine;
    }
    EXPECT_EQ(mine, kCalls);
  }
}

TEST(NetBpfCapture, ACountingCaptureKeepsNoRecords) {
  std::string why;
  auto capture = bpf_or_skip(CaptureEvents::Off, why);
  if (!capture) GTEST_SKIP() << why;
  Udp from(false), to(false);
  ASSERT_TRUE(from.send_to(to, 321));
  to.drain();
  EXPECT_EQ(capture->events_fd(), -1);
  EXPECT_TRUE(capture->take_events(100).empty());
  EXPECT_EQ(capture->events_dropped(), 0u);
  EXPECT_EQ(sent_to(capture->read(), to.port), 321u);
}

}  // namespace
}  // namespace talvick::netsvc
