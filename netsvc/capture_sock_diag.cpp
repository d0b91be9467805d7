/*
 * Reads the byte counts of TCP sockets through the kernel's netlink socket diagnostics and finds
 * the process behind each through /proc. A read() dumps the IPv4 and then the IPv6 sockets, sets
 * listeners aside, corrects the sent counts against them, and only then resolves each socket's
 * inode to a pid. The inode tables persist between passes, so /proc is walked only when an
 * unfamiliar socket turns up. start_capture() chooses between this capture and the BPF one, with
 * this one as the fallback.
 */
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "netsvc/capture.h"

namespace talvick::netsvc {

namespace {

// TCP states but TIME_WAIT (no owner any more). LISTEN sockets move no bytes; they tell which
// sockets were accepted.
constexpr std::uint32_t kStates = ((1u << 12) - 1) & ~(1u << 6);
constexpr std::uint8_t kListen = 10;

class SockDiagCapture final : public Capture {
 public:
  explicit SockDiagCapture(int fd) : fd_(fd) {}
  ~SockDiagCapture() override { ::close(fd_); }
  std::string_view kind() const override { return "sock_diag"; }

  // Both families are dumped before any sent count is corrected, because a listener may be
  // reported after the sockets it accepted, and an IPv6 wildcard listener can match IPv4
  // connections.
  std::vector<Reading> read() override {
    std::vector<Raw> raw;
    listeners_.clear();
    dump(AF_INET, raw);
    dump(AF_INET6, raw);
    for (auto& r : raw) {
      // The acknowledged sequence space of a socket that opened its connection includes its
      // SYN's one; an accepted socket's starts after it.
      const bool accepted = accepted_by_listener(r);
      // An opener with 1200 acknowledged bytes shows 1201 and is reported as 1200. A count of 0
      // stays 0, as the unsigned subtraction would wrap.
      r.reading.tx = r.acked > 0 && !accepted ? r.acked - 1 : r.acked;
    }
    bool rescanned = false;
    std::vector<Reading> pass;
    pass.reserve(raw.size());
    std::unordered_set<std::uint64_t> present;
    for (auto& r : raw) {
      present.insert(r.inode);
      // owners_ is asked before unowned_, so a socket given up on earlier still gets its pid if a
      // later scan, made for another socket, finds a holder.
      auto it = owners_.find(r.inode);
      // A socket no process holds (on its way out, or in flight between processes) is looked
      // for once, not on every pass.
      if (it == owners_.end() && unowned_.contains(r.inode)) continue;
      if (it == owners_.end() && !rescanned) {
        // A new socket: its owner is looked up once for every new socket of this pass.
        scan_socket_owners(owners_);
        rescanned = true;
        it = owners_.find(r.inode);
      }
      if (it == owners_.end()) {
        unowned_.insert(r.inode);
        continue;
      }
      r.reading.key.pid = it->second;
      pass.push_back(r.reading);
    }
    // A scan records every socket it meets in /proc, not just TCP ones, so the extras go here too.
    // Vanished sockets must go because the kernel may reuse an inode number for another process's
    // socket.
    std::erase_if(owners_, [&](const auto& e) { return !present.contains(e.first); });
    std::erase_if(unowned_, [&](std::uint64_t inode) { return !present.contains(inode); });
    return pass;
  }

 private:
  struct Raw {
    std::uint64_t inode = 0;
    std::uint64_t acked = 0;
    Reading reading;
  };

  struct Listener {
    Address address;
    std::uint16_t port = 0;
  };

  // Whether a listening socket on this socket's address and port (or on any address) exists.
  bool accepted_by_listener(const Raw& r) const {
    for (const auto& l : listeners_) {
      if (l.port != r.reading.key.local_port) continue;
      // An all-zero address is the wildcard and matches whatever the family: a listener on
      // [::]:443 covers an IPv4 socket with local port 443.
      const bool any = std::all_of(l.address.bytes.begin(), l.address.bytes.end(), [](std::uint8_t b) { return b == 0; });
      if (any || l.address == r.reading.local) return true;
    }
    return false;
  }

  // Sends one dump request and collects the answer, which may span several datagrams, until the
  // kernel marks its end, reports an error or the receive fails. Listeners go to listeners_, the
  // other sockets to out.
  void dump(int family, std::vector<Raw>& out) {
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } request{};
    request.nlh.nlmsg_len = sizeof request;
    request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // A fresh number for each request lets the receive loop skip messages left over from an
    // earlier dump that was given up.
    request.nlh.nlmsg_seq = ++seq_;
    request.req.sdiag_family = static_cast<std::uint8_t>(family);
    request.req.sdiag_protocol = IPPROTO_TCP;
    // Extensions are requested by bit, counted from 1: INET_DIAG_INFO is 2, so this sets the bit
    // of value 2 to get the tcp_info attribute.
    request.req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    request.req.idiag_states = kStates;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
      return;
    alignas(nlmsghdr) static thread_local char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (msg->idiag_state == kListen) {
          Listener l;
          l.port = ntohs(msg->id.idiag_sport);
          l.address.v6 = msg->idiag_family == AF_INET6;
          std::memcpy(l.address.bytes.data(), msg->id.idiag_src, l.address.v6 ? 16 : 4);
          listeners_.push_back(l);
          continue;
        }
        if (msg->idiag_inode == 0) continue;
        Raw r;
        r.inode = msg->idiag_inode;
        // The cookie's halves form the source id: {5, 1} gives 0x100000005. It identifies the
        // socket from pass to pass, whereas the inode serves only to find the owner.
        r.reading.source = (static_cast<std::uint64_t>(msg->id.idiag_cookie[1]) << 32) |
                           msg->id.idiag_cookie[0];
        auto& key = r.reading.key;
        key.local_port = ntohs(msg->id.idiag_sport);
        key.remote_port = ntohs(msg->id.idiag_dport);
        key.remote.v6 = msg->idiag_family == AF_INET6;
        std::memcpy(key.remote.bytes.data(), msg->id.idiag_dst, key.remote.v6 ? 16 : 4);
        r.reading.local.v6 = key.remote.v6;
        std::memcpy(r.reading.local.bytes.data(), msg->id.idiag_src, key.remote.v6 ? 16 : 4);
        int attr_len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
        for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(msg) + 1);
             RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
          if (a->rta_type != INET_DIAG_INFO) continue;
          tcp_info info{};
          const auto len = std::min<std::size_t>(RTA_PAYLOAD(a), sizeof info);
          std::memcpy(&info, RTA_DATA(a), len);
          // Older kernels send a shorter record without the byte counts.
          if (len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
            r.acked = info.tcpi_bytes_acked;
            r.reading.rx = info.tcpi_bytes_received;
          }
        }
        out.push_back(r);
      }
    }
  }

  int fd_;
  std::uint32_t seq_ = 0;
  std::unordered_map<std::uint64_t, std::uint32_t> owners_;
  std::unordered_set<std::uint64_t> unowned_;
  std::vector<Listener> listeners_;
};

}  // namespace

// Adds inode-to-pid entries without touching existing ones. A process whose fd directory can't be
// opened is passed over, so its sockets stay without an owner unless another process holds them.
void scan_socket_owners(std::unordered_map<std::uint64_t, std::uint32_t>& owners) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  char path[64], link[64];
  while (dirent* e = ::readdir(proc)) {
    std::uint32_t pid = 0;
    const char* end = e->d_name + std::strlen(e->d_name);
    if (auto [p, ec] = std::from_chars(e->d_name, end, pid); ec != std::errc{} || p != end) continue;
    std::snprintf(path, sizeof path, "/proc/%u/fd", pid);
    DIR* fds = ::opendir(path);
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char fd_path[96];
      std::snprintf(fd_path, sizeof fd_path, "/proc/%u/fd/%s", pid, f->d_name);
      const ssize_t n = ::readlink(fd_path, link, sizeof link - 1);
      if (n < 9 || std::memcmp(link, "socket:[", 8) != 0) continue;
      std::uint64_t inode = 0;
      // For "socket:[12345]" n is 14, so the digits run from index 8 up to but not including 13,
      // which leaves out the closing bracket.
      if (std::from_chars(link + 8, link + n - 1, inode).ec != std::errc{}) continue;
      // The first holder seen keeps a socket that several processes share (a parent and the
      // child it handed the socket to).
      owners.try_emplace(inode, pid);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
}

std::expected<std::unique_ptr<Capture>, std::string> start_sock_diag_capture() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::unexpected(fmt::format("sock_diag: {}", std::strerror(errno)));
  // A recv that gets nothing for one second fails, which ends dump() instead of blocking the pass.
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return std::make_unique<SockDiagCapture>(fd);
}

// SockDiag never tries BPF, and Bpf returns its result even if it failed. With another choice a
// BPF error is dropped and sock_diag is started instead.
std::expected<std::unique_ptr<Capture>, std::string> start_capture(CaptureChoice choice,
                                                                    CaptureEvents events) {
  if (choice != CaptureChoice::SockDiag) {
    auto bpf = start_bpf_capture(events);
    if (bpf || choice == CaptureChoice::Bpf) return bpf;
  }
  return start_sock_diag_capture();
}

}  // namespace talvick::netsvc
