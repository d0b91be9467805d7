// The real helper in the foreground (as root) against real loopback traffic, read through the
// desktop's own client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "connections/net_helper.h"
#include "connections/per_app_net.h"
#include "core/random.h"
#include "netsvc/counters.h"
#include "netsvc/service.h"
#include "tests/support/peer_process.h"
#include "tests/support/proc_state.h"
#include "tests/support/temp_dir.h"

namespace talvick::netsvc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a command and gives its exit code and standard output.
std::pair<int, std::string> run(std::vector<std::string> argv, const fs::path& root) {
  test::Peer p(argv, {{"TALVICK_NETHELPER_ROOT", root.string()}});
  std::string out;
  while (auto line = p.read_line()) out += *line + "\n";
  return {p.wait(), out};
}

// The peer of the traffic program: takes what it sends and answers with its share.
class LoopbackPeer {
 public:
  LoopbackPeer(bool udp, const std::string& host, long expect, long answer)
      : udp_(udp), expect_(expect), answer_(answer) {
    v6_ = host.find(':') != std::string::npos;
    // Close-on-exec: the programs this test starts later must not hold its sockets, or the
    // capture may name one of them as a socket's owner.
    fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len = 0;
    if (v6_) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&a);
      s->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, host.c_str(), &s->sin6_addr);
      len = sizeof *s;
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&a);
      s->sin_family = AF_INET;
      ::inet_pton(AF_INET, host.c_str(), &s->sin_addr);
      len = sizeof *s;
    }
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    if (!udp) ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(v6_ ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackPeer() {
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    // Each peer its own buffer: two peers serve at once.
    std::vector<char> bytes(65536, 'y');
    char* buf = bytes.data();
    const std::size_t size = bytes.size();
    if (!udp_) {
      conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn_ < 0) return;
      for (long got = 0; got < expect_;) {
        const ssize_t n = ::recv(conn_, buf, size, 0);
        if (n <= 0) return;
        got += n;
      }
      for (long left = answer_; left > 0;) {
        const ssize_t n = ::send(conn_, buf, std::min<long>(left, static_cast<long>(size)), MSG_NOSIGNAL);
        if (n <= 0) return;
        left -= n;
      }
      return;
    }
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    for (long got = 0; got < expect_;) {
      from_len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, size, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) return;
      got += n;
    }
    for (long left = answer_; left > 0; left -= 1000) {
      ::sendto(fd_, buf, 1000, 0, reinterpret_cast<sockaddr*>(&from), from_len);
      std::this_thread::sleep_for(200us);
    }
  }

  bool udp_, v6_ = false;
  long expect_, answer_;
  int fd_ = -1, conn_ = -1, port_ = 0;
  std::thread thread_;
};

// The helper as the service runs it, in the foreground, counting loopback traffic.
class Helper {
 public:
  Helper(const fs::path& root, std::vector<std::string> extra = {})
      : root_(root), paths_(paths_under(root)) {
    std::vector<std::string> argv{NETSVC_HELPER, "console", "--loopback"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer_ = std::make_unique<test::Peer>(argv, std::map<std::string, std::string>{
                                                   {"TALVICK_NETHELPER_ROOT", root.string()}});
    banner_ = peer_->read_line().value_or("");
    capture_ = peer_->read_line().value_or("");
  }
  ~Helper() { peer_->wait(); }
  const std::string& banner() const { return banner_; }
  // "Counting with sock_diag." names the capture.
  std::string capture() const {
    constexpr std::string_view kLead = "Counting with ";
    if (!capture_.starts_with(kLead) || !capture_.ends_with(".")) return "";
    return capture_.substr(kLead.size(), capture_.size() - kLead.size() - 1);
  }
  auto query() { return connections::helper_query(paths_.socket); }
  const Paths& paths() const { return paths_; }

 private:
  fs::path root_;
  Paths paths_;
  std::unique_ptr<test::Peer> peer_;
  std::string banner_, capture_;
};

bool is_root() { return ::geteuid() == 0; }

// Waits (a guard of 10 s, not a time limit under test) until `pid` has moved at least the bytes.
std::optional<connections::ProcessCounters> counters_of(Helper& helper, std::uint32_t pid,
                                                        std::uint64_t rx, std::uint64_t tx) {
  const auto guard = std::chrono::steady_clock::now() + 10s;
  std::optional<connections::ProcessCounters> last;
  while (std::chrono::steady_clock::now() < guard) {
    if (auto reply = helper.query()) {
      for (const auto& c : reply->counters)
        if (c.pid == pid) last = c;
      if (last && last->rx >= rx * 99 / 100 && last->tx >= tx * 99 / 100) return last;
    }
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

struct TrafficCase {
  bool udp;
  const char* host;
};

class NetHelperTraffic : public ::testing::TestWithParam<std::string> {};

TEST_P(NetHelperTraffic, BytesOfEachProtocolAndFamilyWithinOnePercent) {
  if (!is_root()) GTEST_SKIP() << "the helper runs as root";
  test::TempDir root;
  if (GetParam() == "bpf" && run({NETSVC_HELPER, "trace", "0", "--capture", "bpf"}, root.path()).first == 2)
    GTEST_SKIP() << "this kernel refuses the BPF capture";
  std::vector<std::string> extra;
  if (GetParam() != "best") extra = {"--capture", GetParam()};
  Helper helper(root.path(), extra);
  ASSERT_TRUE(helper.banner().starts_with("Capturing. Serving counters on ") &&
              helper.banner().ends_with(". Press Enter to stop."))
      << helper.banner();
  if (GetParam() != "best") {
    EXPECT_EQ(helper.capture(), GetParam());
  }

  for (const TrafficCase& c : {TrafficCase{false, "127.0.0.1"}, TrafficCase{false, "::1"},
                               TrafficCase{true, "127.0.0.1"}, TrafficCase{true, "::1"}}) {
    SCOPED_TRACE(std::string(c.udp ? "udp " : "tcp ") + c.host);
    if (c.udp && helper.capture() != "bpf") {
      // sock_diag has no byte counts for UDP sockets; only the BPF capture sees them.
      std::cout << "[ SKIPPED  ] UDP " << c.host << ": the " << helper.capture()
                << " capture counts TCP only\n";
      continue;
    }
    const long sent = c.udp ? 200'000 : 3'000'000, received = c.udp ? 100'000 : 700'000;
    LoopbackPeer peer(c.udp, c.host, sent, received);
    test::Peer program({NETSVC_TRAFFIC, c.udp ? "udp" : "tcp", c.host,
                        std::to_string(peer.port()), std::to_string(sent),
                        std::to_string(received)});
    auto done = program.read_line();
    ASSERT_TRUE(done && done->starts_with("done ")) << done.value_or("(ended)");
    const auto local_port = static_cast<std::uint16_t>(std::stoi(done->substr(5)));
    const auto pid = static_cast<std::uint32_t>(program.pid());

    auto counters = counters_of(helper, pid, received, sent);
    ASSERT_TRUE(counters);
    EXPECT_NEAR(static_cast<double>(counters->rx), received, received * 0.01);
    EXPECT_NEAR(static_cast<double>(counters->tx), sent, sent * 0.01);
    auto reply = helper.query();
    ASSERT_TRUE(reply);
    bool flow_found = false;
    for (const auto& f : reply->flows) {
      if (f.pid != pid) continue;
      flow_found = true;
      EXPECT_EQ(f.udp, c.udp);
      EXPECT_EQ(f.local_port, local_port);
      EXPECT_EQ(f.remote_port, peer.port());
      EXPECT_EQ(connections::address_text(f.remote), c.host);
      EXPECT_NEAR(static_cast<double>(f.tx), sent, sent * 0.01);
    }
    EXPECT_TRUE(flow_found);

    // Its counters go with it, unless a new process already has its id (the kernel hands ids
    // out again soon on a busy machine; the two then share one entry, as the helper allows).
    // A reply asked for in the same moment as the end may still hold it; the next ones don't
    // (a guard of 5 s, not a time limit under test).
    ASSERT_EQ(program.wait(), 0);
    const auto holds = [pid](const connections::CountersResponse& r) {
      return std::ranges::any_of(r.counters, [pid](const auto& e) { return e.pid == pid; }) ||
             std::ranges::any_of(r.flows, [pid](const auto& f) { return f.pid == pid; });
    };
    auto after = helper.query();
    ASSERT_TRUE(after);
    for (const auto guard = std::chrono::steady_clock::now() + 5s;
         holds(*after) && std::chrono::steady_clock::now() < guard;) {
      std::this_thread::sleep_for(100ms);
      after = helper.query();
      ASSERT_TRUE(after);
    }
    if (process_alive(pid)) {
      std::cout << "[ SKIPPED  ] pid " << pid << " was taken again before the check\n";
      continue;
    }
    for (const auto& e : after->counters) EXPECT_NE(e.pid, pid);
    for (const auto& f : after->flows) EXPECT_NE(f.pid, pid);
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, NetHelperTraffic, ::testing::Values("best", "bpf", "sock_diag"));

// `trace` prints the traffic with both ends: one line per send or receive call with the BPF
// capture, one per socket, direction and pass with sock_diag.
class NetHelperTrace : public ::testing::TestWithParam<std::string> {};

TEST_P(NetHelperTrace, EachProgramsTrafficIsPrintedWithBothEnds) {
  if (!is_root()) GTEST_SKIP() << "the helper runs as root";
  test::TempDir root;
  // A trace of 0 seconds starts the capture and ends at once: where the kernel refuses it, 2.
  const auto [probe, probe_out] = run({NETSVC_HELPER, "trace", "0", "--capture", GetParam()}, root.path());
  if (GetParam() == "bpf" && probe == 2) GTEST_SKIP() << "this kernel refuses the BPF capture";
  ASSERT_EQ(probe, 0);

  // No seconds argument: it runs until Enter.
  test::Peer trace({NETSVC_HELPER, "trace", "--capture", GetParam()},
                   {{"TALVICK_NETHELPER_ROOT", root.path().string()}});
  // Its first pass sets where each socket already stands (a guard, not a time under test).
  std::this_thread::sleep_for(500ms);

  struct Sent {
    TrafficCase c;
    std::uint32_t pid;
    std::uint16_t local_port, peer_port;
    long sent, received;
  };
  std::vector<Sent> runs;
  std::vector<std::unique_ptr<test::Peer>> programs;
  std::vector<std::unique_ptr<LoopbackPeer>> peers;
  for (const TrafficCase& c : {TrafficCase{false, "127.0.0.1"}, TrafficCase{false, "::1"},
                               TrafficCase{true, "127.0.0.1"}, TrafficCase{true, "::1"}}) {
    // sock_diag has no byte counts for UDP sockets.
    if (c.udp && GetParam() != "bpf") continue;
    const long sent = c.udp ? 200'000 : 3'000'000, received = c.udp ? 100'000 : 700'000;
    peers.push_back(std::make_unique<LoopbackPeer>(c.udp, c.host, sent, received));
    programs.push_back(std::make_unique<test::Peer>(std::vector<std::string>{
        NETSVC_TRAFFIC, c.udp ? "udp" : "tcp", c.host, std::to_string(peers.back()->port()),
        std::to_string(sent), std::to_string(received)}));
    auto done = programs.back()->read_line();
    ASSERT_TRUE(done && done->starts_with("done ")) << done.value_or("(ended)");
    runs.push_back({c, static_cast<std::uint32_t>(programs.back()->pid()),
                    static_cast<std::uint16_t>(std::stoi(done->substr(5))),
                    static_cast<std::uint16_t>(peers.back()->port()), sent, received});
  }
  // The programs keep their sockets open until the trace has passed over them again.
  std::this_thread::sleep_for(500ms);
  trace.write_line("");
  std::vector<std::string> lines;
  while (auto line = trace.read_line()) lines.push_back(*line);
  EXPECT_EQ(trace.wait(), 0);

  const std::regex shape(R"((tcp|udp) (recv|sent) pid=(\d+) size=(\d+) saddr=(.+):(\d+) daddr=(.+):(\d+))");
  for (const auto& r : runs) {
    SCOPED_TRACE(std::string(r.c.udp ? "udp " : "tcp ") + r.c.host);
    const std::string local = fmt::format("{}:{}", r.c.host, r.local_port);
    const std::string remote = fmt::format("{}:{}", r.c.host, r.peer_port);
    std::uint64_t rx = 0, tx = 0;
    long datagrams_sent = 0;
    for (const auto& line : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      if (std::stoul(m[3]) != r.pid) continue;
      // The BPF capture prints each call: the program sends its datagrams 1000 bytes at a time.
      if (GetParam() == "bpf" && r.c.udp && m[2] == "sent") {
        EXPECT_EQ(m[4], "1000") << line;
        ++datagrams_sent;
      }
      const bool sent = m[2] == "sent";
      EXPECT_EQ(m[1], r.c.udp ? "udp" : "tcp") << line;
      // A datagram that arrives names its sender as the source; TCP keeps the peer as the
      // destination both ways.
      const bool swapped = r.c.udp && !sent;
      EXPECT_EQ(fmt::format("{}:{}", m[5].str(), m[6].str()), swapped ? remote : local) << line;
      EXPECT_EQ(fmt::format("{}:{}", m[7].str(), m[8].str()), swapped ? local : remote) << line;
      (sent ? tx : rx) += std::stoull(m[4]);
    }
    EXPECT_NEAR(static_cast<double>(tx), r.sent, r.sent * 0.01);
    EXPECT_NEAR(static_cast<double>(rx), r.received, r.received * 0.01);
    if (GetParam() == "bpf" && r.c.udp) EXPECT_EQ(datagrams_sent, r.sent / 1000);
    if (r.c.udp) continue;
    // TCP loses nothing: both ends' lines add up to the byte, the end that connected (the
    // program) and the one that accepted (this test's peer).
    EXPECT_EQ(tx, static_cast<std::uint64_t>(r.sent));
    EXPECT_EQ(rx, static_cast<std::uint64_t>(r.received));
    std::uint64_t peer_tx = 0, peer_rx = 0;
    for (const auto& line : lines) {
      std::smatch m;
      if (!std::regex_match(line, m, shape) || std::stoul(m[3]) != static_cast<unsigned long>(::getpid()) ||
          fmt::format("{}:{}", m[5].str(), m[6].str()) != remote)
        continue;
      (m[2] == "sent" ? peer_tx : peer_rx) += std::stoull(m[4]);
    }
    EXPECT_EQ(peer_tx, static_cast<std::uint64_t>(r.received));
    EXPECT_EQ(peer_rx, static_cast<std::uint64_t>(r.sent));
  }
  for (auto& p : programs) EXPECT_EQ(p->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Captures, NetHelperTrace, ::testing::Values("bpf", "sock_diag"));

// Records still waiting in the ring when the trace is told to stop are all printed. The trace is
// held still while a program sends 6,000 datagrams, so some 12,000 records (its sends and this
// test's receives) wait when Enter comes: three times what one read takes.
TEST(NetHelperService, ATraceStoppedWithRecordsWaitingPrintsThemAll) {
  if (!is_root()) GTEST_SKIP() << "the helper runs as root";
  test::TempDir root;
  const auto [probe, probe_out] = run({NETSVC_HELPER, "trace", "0", "--capture", "bpf"}, root.path());
  if (probe == 2) GTEST_SKIP() << "this kernel refuses the BPF capture";
  ASSERT_EQ(probe, 0);

  // Its error output is kept: the whole machine's traffic lands in the same ring, and what a full
  // ring couldn't keep is told there.
  const auto told = root.path() / "trace-errors.txt";
  test::Peer trace({"/bin/sh", "-c", R"(exec "$0" trace --capture bpf 2>"$1")", NETSVC_HELPER, told.string()},
                   {{"TALVICK_NETHELPER_ROOT", root.path().string()}});
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::kill(trace.pid(), SIGSTOP), 0);
  for (int i = 0; i < 500 && test::process_state(trace.pid()) != 'T'; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(test::process_state(trace.pid()), 'T');

  constexpr long kDatagrams = 6000;
  LoopbackPeer peer(true, "127.0.0.1", kDatagrams * 1000, 0);
  test::Peer program({NETSVC_TRAFFIC, "udp", "127.0.0.1", std::to_string(peer.port()),
                      std::to_string(kDatagrams * 1000), "0"});
  auto done = program.read_line();
  ASSERT_TRUE(done && done->starts_with("done ")) << done.value_or("(ended)");

  trace.write_line("");
  ASSERT_EQ(::kill(trace.pid(), SIGCONT), 0);
  const std::string sent = fmt::format("udp sent pid={} ", program.pid());
  long sends = 0;
  while (auto line = trace.read_line())
    if (line->starts_with(sent)) ++sends;
  EXPECT_EQ(trace.wait(), 0);
  long dropped = 0;
  {
    std::ifstream in(told);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_match(line, m, std::regex(R"(trace: (\d+) events not printed .*)"))) dropped += std::stol(m[1]);
    }
  }
  EXPECT_GE(sends + dropped, kDatagrams) << dropped << " dropped";
  EXPECT_LE(sends, kDatagrams);
  EXPECT_EQ(program.wait(), 0);
}

TEST(NetHelperService, ATraceWithoutItsCaptureEndsWithCode2) {
  if (!is_root()) GTEST_SKIP() << "the helper runs as root";
  test::TempDir root;
  // Without root the BPF capture can't load: the trace says so and ends.
  auto [code, out] = run({"/usr/sbin/runuser", "-u", "nobody", "--", NETSVC_HELPER, "trace", "0",
                          "--capture", "bpf"},
                         root.path());
  EXPECT_EQ(code, 2);
  EXPECT_EQ(out, "");
}

TEST(NetHelperService, ABpfCaptureThisKernelRefusesIsSaidSo) {
  if (!is_root()) GTEST_SKIP() << "the helper runs as root";
  test::TempDir root;
  // A trace of 0 seconds tells at once whether the capture attaches; the console would run on.
  if (run({NETSVC_HELPER, "trace", "0", "--capture", "bpf"}, root.path()).first == 0)
    GTEST_SKIP() << "this kernel lets the BPF capture attach";
  auto [code, out] =
      run({NETSVC_HELPER, "console", "--capture", "bpf"}, root.path());
  EXPECT_EQ(code, 2);
}

TEST(NetHelperService, ThisComputersPerAppRatesComeFromTheHelper) {
  if (!is_root()) GTEST_SKIP() << "the helper runs as root";
  test::TempDir root;
  Helper helper(root.path());
  for (const TrafficCase& c : {TrafficCase{false, "127.0.0.1"}, TrafficCase{true, "::1"}}) {
    SCOPED_TRACE(std::string(c.udp ? "udp " : "tcp ") + c.host);
    if (c.udp && helper.capture() != "bpf") {
      std::cout << "[ SKIPPED  ] UDP: the " << helper.capture() << " capture counts TCP only\n";
      continue;
    }
    const long sent = c.udp ? 200'000 : 2'000'000, received = c.udp ? 100'000 : 500'000;
    LoopbackPeer peer(c.udp, c.host, sent, received);

    double now = 100;
    connections::PerAppNetSampler sampler;
    connections::PerAppNetSources sources{
        [&] { return now; }, [] { return std::vector<connections::TcpRow>{}; },
        [&] { return helper.query(); }};

    // The program is there (with its first 1000 bytes) at one tick and sends the rest before the
    // next, two seconds of the sampler's clock later.
    test::Peer program({NETSVC_TRAFFIC, c.udp ? "udp" : "tcp", c.host, std::to_string(peer.port()),
                        std::to_string(sent), std::to_string(received), "paced"});
    ASSERT_EQ(program.read_line(), "ready");
    const auto pid = static_cast<std::uint32_t>(program.pid());
    ASSERT_TRUE(counters_of(helper, pid, 0, 1000));
    auto first = connections::sample_per_app_network(sampler, sources);
    ASSERT_EQ(first.kind, connections::PerAppNetSample::Kind::Ok) << first.text;
    program.write_line("go");
    ASSERT_TRUE(program.read_line());
    ASSERT_TRUE(counters_of(helper, pid, received, sent));
    now += 2;
    auto second = connections::sample_per_app_network(sampler, sources);
    ASSERT_EQ(second.kind, connections::PerAppNetSample::Kind::Ok) << second.text;
    ASSERT_TRUE(second.rates.contains(pid));
    const double tx = (sent - 1000) / 2.0, rx = received / 2.0;
    EXPECT_NEAR(static_cast<double>(second.rates[pid].tx_bps), tx, tx * 0.01);
    EXPECT_NEAR(static_cast<double>(second.rates[pid].rx_bps), rx, rx * 0.01);
  }
}

TEST(NetHelperService, ASecondCopyFindsTheSocketTaken) {
  if (!is_root()) GTEST_SKIP() << "the helper runs as root";
  test::TempDir root;
  Helper helper(root.path());
  auto [code, out] = run({NETSVC_HELPER, "console"}, root.path());
  EXPECT_EQ(code, 2);
  // The first still serves.
  EXPECT_TRUE(helper.query());
}

TEST(NetHelperService, ClientsThatNeverReadDontHoldOthersUp) {
  if (!is_root()) GTEST_SKIP() << "the helper runs as root";
  test::TempDir root;
  Helper helper(root.path());
  // More connections than the helper keeps at once, none of them reading, one of them sending
  // a flood the helper never looks at.
  std::vector<int> stuck;
  for (int i = 0; i < 40; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, helper.paths().socket.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    stuck.push_back(fd);
  }
  const std::string flood(1 << 16, 'x');
  (void)::send(stuck[0], flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // The desktop's own client still gets its reply within its half second.
  auto reply = helper.query();
  EXPECT_TRUE(reply) << reply.error().message;
  for (int fd : stuck) ::close(fd);
}

TEST(NetHelperService, CommandLineRules) {
  test::TempDir root;
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  for (const Case& c : {Case{{}, 1}, Case{{"Install"}, 1}, Case{{"install"}, 1},
                        Case{{"install", "--user"}, 1}, Case{{"install", "--user", "alice"}, 1},
                        Case{{"uninstall", "--user", "-5"}, 1}, Case{{"status"}, 0},
                        Case{{"trace", "0", "--capture", "ebpf"}, 1}}) {
    std::vector<std::string> argv{NETSVC_HELPER};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(argv, root.path()).first, c.code) << ::testing::PrintToString(c.args);
  }
}

std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) files.push_back(e.path());
  return files;
}

TEST(NetHelperService, InstallRunningStopStoppedUninstallNotInstalled) {
  if (!is_root()) GTEST_SKIP() << "install runs as root";
  test::TempDir root;
  const Paths p = paths_under(root.path());
  const std::string uid = std::to_string(::getuid());
  const auto status = [&] { return run({NETSVC_HELPER, "status"}, root.path()).second; };
  const auto state = [&] { return connections::helper_service_state(p.unit, p.pid_file); };

  EXPECT_EQ(status(), "not installed\n");
  ASSERT_EQ(run({NETSVC_HELPER, "install", "--user", uid}, root.path()).first, 0);
  // Twice is the same as once.
  ASSERT_EQ(run({NETSVC_HELPER, "install", "--user", uid}, root.path()).first, 0);
  EXPECT_TRUE(status().starts_with("running (pid ")) << status();
  // The status says which capture runs.
  EXPECT_TRUE(status().ends_with(", capture sock_diag)\n") || status().ends_with(", capture bpf)\n"))
      << status();
  EXPECT_EQ(state(), connections::HelperServiceState::Running);
  EXPECT_TRUE(fs::exists(p.unit));
  EXPECT_TRUE(fs::exists(p.program));
  std::ifstream allowed(p.allowed);
  std::string line, all;
  while (std::getline(allowed, line)) all += line + ",";
  EXPECT_EQ(all, uid + ",");
  EXPECT_TRUE(connections::helper_query(p.socket));
  std::string unit((std::istreambuf_iterator<char>(std::ifstream(p.unit).rdbuf())), {});
  EXPECT_NE(unit.find("ExecStart=" + p.program.string() + " run\n"), std::string::npos) << unit;

  ASSERT_EQ(run({NETSVC_HELPER, "stop"}, root.path()).first, 0);
  EXPECT_EQ(status(), "stopped\n");
  EXPECT_EQ(state(), connections::HelperServiceState::Stopped);
  EXPECT_EQ(connections::helper_query(p.socket).error().kind,
            connections::HelperErrorKind::NotRunning);

  ASSERT_EQ(run({NETSVC_HELPER, "start"}, root.path()).first, 0);
  EXPECT_EQ(state(), connections::HelperServiceState::Running);

  ASSERT_EQ(run({NETSVC_HELPER, "uninstall"}, root.path()).first, 0);
  EXPECT_EQ(status(), "not installed\n");
  EXPECT_EQ(state(), connections::HelperServiceState::NotInstalled);
  EXPECT_EQ(files_under(root.path()), std::vector<fs::path>{});
  // Again: nothing to do, still done.
  EXPECT_EQ(run({NETSVC_HELPER, "uninstall"}, root.path()).first, 0);
}

// A second account on this computer, removed again when the test ends.
class OtherUser {
 public:
  OtherUser() : name_("tnh" + core::random_hex(5)) {
    ok_ = run({"/usr/sbin/useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name_},
              "/")
              .first == 0;
    if (const passwd* pw = ::getpwnam(name_.c_str())) uid_ = pw->pw_uid;
  }
  ~OtherUser() {
    if (ok_) (void)run({"/usr/sbin/userdel", name_}, "/");
  }
  bool ok() const { return ok_; }
  std::uint32_t uid() const { return uid_; }
  // Asks the helper as this user (a fresh login: its current groups) through a small client.
  std::string ask(const fs::path& socket) const {
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "try:\n s.connect(sys.argv[1])\n"
        "except PermissionError: print('refused'); sys.exit()\n"
        "d=b''\n"
        "while True:\n c=s.recv(65536)\n if not c: break\n d+=c\n"
        "print('reply' if d.startswith(b'{\"version\":2') else 'empty')\n";
    return run({"/usr/sbin/runuser", "-u", name_, "--", "/usr/bin/python3", "-c", script,
                socket.string()},
               "/")
        .second;
  }

 private:
  std::string name_;
  std::uint32_t uid_ = 0;
  bool ok_ = false;
};

TEST(NetHelperService, ASecondUserIsRefusedUnlessAllowed) {
  if (!is_root()) GTEST_SKIP() << "install and useradd run as root";
  OtherUser other;
  if (!other.ok()) GTEST_SKIP() << "useradd couldn't add a test account here";
  test::TempDir root;
  // The socket's folder is open to everyone, as /run is.
  fs::permissions(root.path(), fs::perms(0755));
  const Paths p = paths_under(root.path());
  ASSERT_EQ(run({NETSVC_HELPER, "install", "--user", "0"}, root.path()).first, 0);
  fs::permissions(p.socket.parent_path(), fs::perms(0755));
  EXPECT_EQ(other.ask(p.socket), "refused\n");

  ASSERT_EQ(run({NETSVC_HELPER, "install", "--user", std::to_string(other.uid())}, root.path()).first, 0);
  fs::permissions(p.socket.parent_path(), fs::perms(0755));
  EXPECT_EQ(other.ask(p.socket), "reply\n");
  // The user's own ACL entry lets them in before their next login puts them in the group.
  char acl[256];
  const ssize_t acl_size = ::getxattr(p.socket.c_str(), "system.posix_acl_access", acl, sizeof acl);
  ASSERT_GT(acl_size, 4);
  bool listed = false;
  for (ssize_t at = 4; at + 8 <= acl_size; at += 8) {
    std::uint16_t tag;
    std::uint32_t id;
    std::memcpy(&tag, acl + at, 2);
    std::memcpy(&id, acl + at + 4, 4);
    listed = listed || (tag == 0x02 && id == other.uid());
  }
  EXPECT_TRUE(listed);

  ASSERT_EQ(run({NETSVC_HELPER, "uninstall", "--user", std::to_string(other.uid())}, root.path()).first, 0);
  fs::permissions(p.socket.parent_path(), fs::perms(0755));
  EXPECT_EQ(other.ask(p.socket), "refused\n");
  EXPECT_TRUE(connections::helper_query(p.socket));  // root still is

  ASSERT_EQ(run({NETSVC_HELPER, "uninstall"}, root.path()).first, 0);
  EXPECT_EQ(files_under(root.path()), std::vector<fs::path>{});
}

}  // namespace
}  // namespace talvick::netsvc
