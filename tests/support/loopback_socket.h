// Plain sockets on 127.0.0.1 for the tests' own peers: a free port for a server that another
// program starts, waiting until something listens there, and a listening socket of our own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace talvick::test {

inline sockaddr_in loopback_address(std::uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The kernel's range for the ports it hands out itself: the local end of every outgoing
// connection, and every bind to port 0 (Linux's default when the file can't be read).
inline std::pair<int, int> ephemeral_port_range() {
  int low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    int l = 0, h = 0;
    if (std::fscanf(f, "%d %d", &l, &h) == 2 && l > 0 && l <= h) {
      low = l;
      high = h;
    }
    std::fclose(f);
  }
  return {low, high};
}

// A port that was free a moment ago, for a peer program to bind next. It is taken below the
// kernel's own range: a port from that range could be handed, between our look and the peer's
// bind, to the local end of any connection another test opens (tests run side by side), and the
// peer would find it taken. Below it only another test's own choice can meet it, at random among
// thousands. Where that range leaves too little room below it, the kernel chooses.
inline std::uint16_t free_port() {
  const auto [low, high] = ephemeral_port_range();
  const int first = std::max(1024, low / 2), last = low - 1;
  if (last - first >= 1000) {
    thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(first, last);
    for (int tries = 0; tries < 64; ++tries) {
      const auto port = static_cast<std::uint16_t>(pick(random));
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in a = loopback_address(port);
      const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (free) return port;
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback_address();
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Waits until something listens on the port (the limit guards against a broken peer).
inline bool wait_for_port(std::uint16_t port,
                          std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback_address(port);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Starts a peer program on ports chosen free (`free_port`), which `start` passes on to it; true
// once `start` says the peer came up. A port can be taken by another test before the peer binds
// it (tests run side by side), and the peer then ends: it is started again on other ports, three
// times in all.
template <class Start, class... Port>
bool start_on_free_ports(Start&& start, Port&... ports) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) ((ports = free_port()), ...);
    if (start()) return true;
  }
  return false;
}

// The inodes of the sockets listening on `port` (IPv4 or IPv6, any address).
inline std::set<unsigned long> listening_inodes(std::uint16_t port) {
  std::set<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// Whether the process has ended (it may wait unreaped for its parent).
inline bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  // The state follows the command's closing parenthesis and a space: Z a zombie, X dead.
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

// Waits until the process `pid` itself listens on every one of the ports. Something answering a
// connect isn't enough: a port chosen free can be taken by another test's server before the peer
// binds it, and the peer then ends (or, worse, goes on) while the other one answers. False when
// the process ends first or the limit passes (a guard against a broken peer).
inline bool wait_for_own_ports(pid_t pid, std::initializer_list<std::uint16_t> ports,
                               std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (;;) {
    if (pid <= 0 || process_ended(pid)) return false;
    std::set<unsigned long> owned;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
      if (!error && target.starts_with("socket:[")) owned.insert(std::stoul(target.substr(8)));
    }
    const bool all = std::all_of(ports.begin(), ports.end(), [&](std::uint16_t port) {
      const auto inodes = listening_inodes(port);
      return std::any_of(inodes.begin(), inodes.end(), [&](unsigned long i) { return owned.contains(i); });
    });
    if (all) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A port on 127.0.0.1 where a connection is refused, for as long as this lives: it is bound but
// not listening, so no other test's server can take it meanwhile (a port merely seen free could
// be, and the test would reach that server instead).
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = loopback_address();
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A socket listening on a port of its own; `port` is set to it.
inline int listen_on_loopback(int backlog, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback_address();
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace talvick::test
