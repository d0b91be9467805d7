/*
 * Offers a Unix stream socket on which each permitted client is sent one text and then
 * disconnected. bind_server_socket() claims the path and returns a listening descriptor,
 * allow_users_on_socket() can then widen the file's permissions to named users, and serve() runs
 * the accept-and-send loop on one thread until told to stop. The file's permissions decide who can
 * connect; serve() checks the peer's uid again before answering. Replies that don't fit at once
 * wait in a client list that is bounded in number and time.
 */
#include "netsvc/server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace talvick::netsvc {

namespace {

struct Client {
  // Set to -1 once closed, which marks the entry for removal.
  int fd = -1;
  std::string out;
  std::size_t sent = 0;
  std::chrono::steady_clock::time_point deadline;
};

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string s = path.string();
  // The >= keeps room for the terminating zero that the cleared structure already holds.
  if (s.size() >= sizeof a.sun_path) return std::unexpected(fmt::format("{}: path too long", s));
  std::memcpy(a.sun_path, s.c_str(), s.size());
  return a;
}

}  // namespace

// The caller owns the returned descriptor, which is non-blocking; serve() relies on that to end
// its accept loop. The paths that fail after opening it close it first.
std::expected<int, std::string> bind_server_socket(const std::filesystem::path& path) {
  auto address = address_of(path);
  if (!address) return std::unexpected(address.error());
  const std::string taken = fmt::format("{} is already taken by another program", path.string());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  struct stat st {};
  // lstat doesn't follow links, so a symbolic link here counts as taken, even one that leads to a
  // socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      ::close(fd);
      return std::unexpected(taken);
    }
    // A socket file nobody answers on is left over from a helper that ended without clean-up.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&*address),
                                              sizeof *address) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      ::close(fd);
      return std::unexpected(taken);
    }
    ::unlink(path.c_str());
  }
  // An error here isn't reported itself; a missing directory makes bind fail below.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // With this mask the file is created as 0600, so other unprivileged users can't connect before
  // the group and mode are set. The mask belongs to the whole process and is put back right after
  // bind.
  const mode_t before = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address);
  ::umask(before);
  if (bound != 0) {
    // Saved before close, which may change errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(e == EADDRINUSE ? taken : fmt::format("bind: {}", std::strerror(e)));
  }
  gid_t gid = 0;
  if (const group* g = ::getgrnam(std::string(kGroup).c_str())) gid = g->gr_gid;
  if (::chown(path.c_str(), 0, gid) != 0 || ::chmod(path.c_str(), 0660) != 0 ||
      ::listen(fd, 64) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(e)));
  }
  return fd;
}

bool allow_users_on_socket(const std::filesystem::path& path, const std::set<std::uint32_t>& users) {
  if (users.empty()) return true;
  // The kernel's ACL form: a header, then entries in tag order (owner, named users, owning
  // group, mask, others), each {tag, permissions, id}.
  struct Entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
  };
  constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10,
                          kOther = 0x20, kReadWrite = 0x06;
  constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;
  std::vector<Entry> entries{{kUserObj, kReadWrite, kUndefined}};
  for (auto uid : users) entries.push_back({kUser, kReadWrite, uid});
  entries.push_back({kGroupObj, kReadWrite, kUndefined});
  // The mask caps the named users and the owning group, so it must carry read and write for their
  // entries to take effect.
  entries.push_back({kMask, kReadWrite, kUndefined});
  entries.push_back({kOther, 0, kUndefined});
  std::string blob(4, '\0');
  const std::uint32_t version = 2;
  std::memcpy(blob.data(), &version, 4);
  // Each entry is 8 bytes, so one user gives 4 + 5 * 8 = 44 bytes.
  for (const auto& e : entries) blob.append(reinterpret_cast<const char*>(&e), sizeof e);
  return ::setxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0;
}

void serve(int listener, const ServerOptions& options, const std::function<std::string()>& reply,
           const std::atomic<bool>& stop) {
  std::vector<Client> clients;
  std::vector<pollfd> polled;
  while (!stop.load()) {
    polled.clear();
    polled.push_back({listener, POLLIN, 0});
    // clients[i] is polled[i + 1]; the list must not change until every result has been used,
    // which is why closed clients are only marked inside the loop.
    for (auto& c : clients) polled.push_back({c.fd, POLLOUT, 0});
    const int r = ::poll(polled.data(), polled.size(), 100);
    // After an interrupted poll the clients' revents are still 0, so the pass goes on to check
    // just their deadlines.
    if (r < 0 && errno != EINTR) break;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto& c = clients[i];
      if (polled[i + 1].revents & (POLLERR | POLLHUP)) {
        c.sent = c.out.size();
      } else if (polled[i + 1].revents & POLLOUT) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) c.sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) c.sent = c.out.size();
      }
      if (c.sent >= c.out.size() || now >= c.deadline) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    if (!(polled[0].revents & POLLIN)) continue;
    // One reply serves every client of one batch of connections.
    std::optional<std::string> batch_reply;
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      ucred peer{};
      socklen_t len = sizeof peer;
      const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0;
      // Only root and the allowed users are answered.
      if (!known || (peer.uid != 0 && !options.allowed.contains(peer.uid))) {
        ::close(fd);
        continue;
      }
      // Clients only read; nothing they send is ever looked at.
      ::shutdown(fd, SHUT_RD);
      // Built only once a permitted client turns up, as refused ones have no need of it.
      if (!batch_reply) batch_reply = reply();
      Client c{fd, *batch_reply, 0, now + std::chrono::milliseconds(kClientTimeLimitMs)};
      // Most replies fit the socket's buffer at once; only a client that doesn't read stays.
      const ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) c.sent = static_cast<std::size_t>(n);
      if (c.sent >= c.out.size() || (n < 0 && errno != EAGAIN)) {
        ::close(fd);
        continue;
      }
      // At the limit the longest-waiting client gives way, so a crowd of clients that never
      // read can't shut out one that does.
      if (clients.size() >= kMaxClients) {
        ::close(clients.front().fd);
        // Clients are appended, and removal keeps their order, so the first has waited longest.
        clients.erase(clients.begin());
      }
      clients.push_back(std::move(c));
    }
  }
  // Replies still under way are cut off; the listener is left open for the caller.
  for (auto& c : clients) ::close(c.fd);
}

}  // namespace talvick::netsvc
