// The network helper's cost: its CPU per second while loopback TCP carries 10,000 and 100,000
// packets a second, beside `nethogs -t` watching the same traffic in the same run; and one
// loopback ping-pong's round trip, over TCP and over UDP, with the helper off and on (the added
// latency per packet is half the difference; the BPF capture's work happens in the senders' and
// receivers' calls, so it shows there rather than in the helper's CPU). The helper runs as its console (as root) under a folder of its own.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool short_mode() { return std::getenv("TALVICK_BENCH_SHORT") != nullptr; }

// A child with its input on a pipe (closing it ends a console helper) and its output discarded.
struct Child {
  pid_t pid = -1;
  int in = -1;
  Child(std::vector<std::string> argv, std::vector<std::string> extra_env = {}) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (char** x = environ; *x; ++x) e.push_back(*x);
    for (auto& s : extra_env) e.push_back(s.data());
    e.push_back(nullptr);
    if (::posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[0]);
    in = p[1];
  }
  ~Child() {
    if (in >= 0) ::close(in);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // CPU seconds used so far (user + system), from /proc.
  double cpu_seconds() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) {
        stime = std::stod(field);
        break;
      }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
};

class Helper {
 public:
  Helper() : root_(fs::temp_directory_path() / ("talvick-nethelper-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(root_);
    child_ = std::make_unique<Child>(std::vector<std::string>{NETHELPER, "console", "--loopback"},
                                     std::vector<std::string>{"TALVICK_NETHELPER_ROOT=" + root_.string()});
    // Serving once its socket is there.
    for (int i = 0; i < 200 && !fs::exists(root_ / "run/talvick-nethelper.sock"); ++i)
      std::this_thread::sleep_for(10ms);
  }
  ~Helper() {
    child_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const Child& child() const { return *child_; }

 private:
  fs::path root_;
  std::unique_ptr<Child> child_;
};

// A connected loopback TCP pair with Nagle off, so that each small write is one segment.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    a = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(a, reinterpret_cast<sockaddr*>(&addr), len);
    b = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const int one = 1;
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Pair() {
    ::close(a);
    ::close(b);
  }
};

bool is_root() { return ::geteuid() == 0; }

void BM_HelperCpu(benchmark::State& state) {
  if (!is_root()) {
    state.SkipWithError("the helper runs as root");
    return;
  }
  const auto rate = static_cast<std::uint64_t>(state.range(0));
  const auto window = short_mode() ? 300ms : 3000ms;
  Helper helper;
  const bool have_nethogs = ::access("/usr/sbin/nethogs", X_OK) == 0;
  std::unique_ptr<Child> nethogs;
  if (have_nethogs) nethogs = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/nethogs", "-t", "-a", "-d", "1", "lo"});
  std::this_thread::sleep_for(300ms);  // both settled
  double helper_cpu = 0, nethogs_cpu = 0, packets = 0, seconds = 0;
  for (auto _ : state) {
    Pair pair;
    std::atomic<bool> done{false};
    std::thread drain([&] {
      char buf[65536];
      while (!done.load())
        if (::recv(pair.b, buf, sizeof buf, MSG_DONTWAIT) <= 0) std::this_thread::sleep_for(50us);
    });
    const double h0 = helper.child().cpu_seconds(), n0 = nethogs ? nethogs->cpu_seconds() : 0;
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    char msg[64] = {};
    // Paced in 1 ms slices: each slice sends its share of the second.
    for (auto slice = start; slice - start < window; slice += 1ms) {
      const auto due = static_cast<std::uint64_t>(
          std::chrono::duration<double>(slice + 1ms - start).count() * static_cast<double>(rate));
      for (; sent < due; ++sent) (void)::send(pair.a, msg, sizeof msg, MSG_NOSIGNAL);
      std::this_thread::sleep_until(slice + 1ms);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    helper_cpu += helper.child().cpu_seconds() - h0;
    if (nethogs) nethogs_cpu += nethogs->cpu_seconds() - n0;
    packets += static_cast<double>(sent);
    seconds += elapsed;
    done.store(true);
    drain.join();
  }
  state.counters["packets_per_s"] = packets / seconds;
  state.counters["helper_cpu_pct"] = 100 * helper_cpu / seconds;
  state.counters["nethogs_cpu_pct"] = have_nethogs ? 100 * nethogs_cpu / seconds : -1;
}
BENCHMARK(BM_HelperCpu)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 64-byte round trip on loopback TCP; argument 1 with the helper counting.
void BM_PingPong(benchmark::State& state) {
  if (state.range(0) == 1 && !is_root()) {
    state.SkipWithError("the helper runs as root");
    return;
  }
  std::unique_ptr<Helper> helper;
  if (state.range(0) == 1) helper = std::make_unique<Helper>();
  Pair pair;
  std::atomic<bool> done{false};
  std::thread echo([&] {
    char buf[64];
    while (!done.load()) {
      const ssize_t n = ::recv(pair.b, buf, sizeof buf, 0);
      if (n <= 0) break;
      (void)::send(pair.b, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
  });
  char msg[64] = {};
  for (auto _ : state) {
    (void)::send(pair.a, msg, sizeof msg, MSG_NOSIGNAL);
    for (ssize_t got = 0; got < static_cast<ssize_t>(sizeof msg);) {
      const ssize_t n = ::recv(pair.a, msg, sizeof msg - static_cast<size_t>(got), 0);
      if (n <= 0) break;
      got += n;
    }
  }
  done.store(true);
  ::shutdown(pair.a, SHUT_RDWR);
  echo.join();
  state.counters["packets_per_round_trip"] = 2;
}
BENCHMARK(BM_PingPong)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same round trip in two 64-byte datagrams between connected loopback UDP sockets (the BPF
// capture counts UDP too; sock_diag doesn't see it, so there its cost is nil).
void BM_UdpPingPong(benchmark::State& state) {
  if (state.range(0) == 1 && !is_root()) {
    state.SkipWithError("the helper runs as root");
    return;
  }
  std::unique_ptr<Helper> helper;
  if (state.range(0) == 1) helper = std::make_unique<Helper>();
  int a = ::socket(AF_INET, SOCK_DGRAM, 0), b = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr_a{}, addr_b{};
  addr_a.sin_family = addr_b.sin_family = AF_INET;
  addr_a.sin_addr.s_addr = addr_b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr_a;
  ::bind(a, reinterpret_cast<sockaddr*>(&addr_a), len);
  ::bind(b, reinterpret_cast<sockaddr*>(&addr_b), len);
  ::getsockname(a, reinterpret_cast<sockaddr*>(&addr_a), &len);
  ::getsockname(b, reinterpret_cast<sockaddr*>(&addr_b), &len);
  ::connect(a, reinterpret_cast<sockaddr*>(&addr_b), len);
  ::connect(b, reinterpret_cast<sockaddr*>(&addr_a), len);
  // A lost datagram ends its round trip after the limit instead of hanging the run.
  timeval limit{0, 100'000};
  ::setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::atomic<bool> done{false};
  std::thread echo([&] {
    char buf[64];
    while (!done.load()) {
      const ssize_t n = ::recv(b, buf, sizeof buf, 0);
      if (n > 0) (void)::send(b, buf, static_cast<size_t>(n), 0);
    }
  });
  char msg[64] = {};
  for (auto _ : state) {
    (void)::send(a, msg, sizeof msg, 0);
    (void)::recv(a, msg, sizeof msg, 0);
  }
  done.store(true);
  echo.join();
  ::close(a);
  ::close(b);
  state.counters["packets_per_round_trip"] = 2;
}
BENCHMARK(BM_UdpPingPong)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
