// Listeners, environments and working folders of processes, and ending one process safely.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "platform/processes.h"
#include "platform/sockets.h"

namespace talvick::platform {

namespace fs = std::filesystem;

namespace {

// Reads whole 65536-byte blocks and tests the limit before each, so the default 4 MiB is met
// exactly after 64 full blocks. A longer file is cut there without an error.
std::optional<std::string> read_file(const fs::path& path, std::size_t limit = 4u << 20) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[65536];
  while (in && text.size() < limit) {
    in.read(buf, sizeof buf);
    // The last read normally comes up short and sets the fail bit, yet its bytes count, so they
    // are appended before the loop tests the stream. For the same reason only bad() is an error
    // below.
    text.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return text;
}

// Changes A to Z only, whatever the locale, so the bytes of UTF-8 names stay as they are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

// Works in two passes: the socket tables give the inodes listening on the port, then each
// process's descriptors are searched for links to those inodes.
core::Result<PortListeners> listeners_on_port(const ProcReader& reader, std::uint16_t port) {
  const fs::path proc = reader.root() / "proc";
  // inode → owner uid of the sockets listening on the port.
  std::map<std::uint64_t, std::uint32_t> sockets;
  bool readable = false;
  for (SocketTable table : {SocketTable::Tcp, SocketTable::Tcp6}) {
    SocketTableRead read = read_socket_table(table, reader.root());
    // One readable table is enough; the call fails only when neither can be read.
    if (read.error) continue;
    readable = true;
    for (const SocketRow& row : read.rows)
      if (row.state == kTcpListen && row.local_port == port && row.inode != 0) sockets[row.inode] = row.uid;
  }
  if (!readable) return core::fail(core::ErrorKind::Io, "couldn't read the TCP table (error 2)");
  PortListeners out;
  if (sockets.empty()) return out;
  std::set<std::uint64_t> found;
  std::set<std::uint32_t> pids;
  for (std::uint32_t pid : reader.pids()) {
    std::error_code ec;
    const fs::path fds = proc / std::to_string(pid) / "fd";
    // A descriptor folder that can't be opened, as with another account's process or one that just
    // ended, sets ec and skips that process alone.
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(it->path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[")) continue;
      std::uint64_t inode = 0;
      // A link reads like "socket:[48213]": the number starts after 8 characters, and parsing
      // stops at the bracket, giving 48213.
      auto [p, e] = std::from_chars(target.data() + 8, target.data() + target.size(), inode);
      if (e != std::errc()) continue;
      // Several processes can hold one inherited socket, and one process can hold it through
      // several descriptors; the sets keep each pid once.
      if (sockets.contains(inode)) {
        pids.insert(pid);
        found.insert(inode);
      }
    }
  }
  out.pids.assign(pids.begin(), pids.end());
  std::set<std::uint32_t> uids;
  // A listener whose holder wasn't found is still reported, through the uid its socket row gave.
  for (const auto& [inode, uid] : sockets)
    if (!found.contains(inode)) uids.insert(uid);
  out.other_uids.assign(uids.begin(), uids.end());
  return out;
}

// An environment that reads as empty gives an empty list; none means that it couldn't be read.
std::optional<std::vector<std::string>> process_environment(const ProcReader& reader,
                                                            std::uint32_t pid) {
  auto text = read_file(reader.root() / "proc" / std::to_string(pid) / "environ");
  if (!text) return std::nullopt;
  std::vector<std::string> entries;
  std::string_view all = *text;
  while (!all.empty()) {
    const auto end = all.find('\0');
    // Empty entries are dropped, and a last entry without its NUL is kept: "A=1\0\0B=2" gives
    // "A=1" and "B=2".
    if (end != 0) entries.emplace_back(all.substr(0, end));
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  return entries;
}

std::optional<std::string> process_working_folder(const ProcReader& reader, std::uint32_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink(reader.root() / "proc" / std::to_string(pid) / "cwd", ec);
  if (ec || target.empty()) return std::nullopt;
  return target.string();
}

std::optional<ProcessKey> read_process_key(std::uint32_t pid) {
  ProcReader reader;
  const auto stat = reader.stat(pid);
  if (!stat) return std::nullopt;
  const ProcIdentity identity = reader.identity(pid);
  ProcessKey key;
  key.pid = pid;
  key.start_ticks = stat->start_ticks;
  key.exe = identity.exe;
  // The kernel cuts comm to 15 characters, so the program file's name is preferred when known.
  key.name = identity.exe ? fs::path(*identity.exe).filename().string() : stat->comm;
  // Read again: a process that ended between the two reads may have left its pid to another.
  const auto again = reader.stat(pid);
  if (!again || again->start_ticks != stat->start_ticks) return std::nullopt;
  return key;
}

// Success means that the signal was sent or that the process the key describes is no longer there;
// it doesn't wait for the process to end.
core::Status end_process_checked(const ProcessKey& key, EndSignal signal) {
  const std::string_view name = key.name;
  // The pidfd is opened before any check, so the checks and the signal concern one process even if
  // the pid is reused.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(key.pid), 0));
  if (fd < 0) {
    if (errno == ESRCH) return {};
    return core::fail(fmt::format("couldn't open {} (error {})", name, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ProcReader reader;
  const auto stat = reader.stat(key.pid);
  if (!stat) return {};  // ended meanwhile
  const ProcIdentity identity = reader.identity(key.pid);
  // The files just read belong to the pinned process only if it still lives now: a pid is given
  // to no one else while its process lives, and signal 0 through the pidfd tells whether it does.
  if (::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) != 0 && errno == ESRCH) return {};
  // Another start time means the pid now belongs to a different process, so the one asked for has
  // already ended.
  if (key.start_ticks && stat->start_ticks != *key.start_ticks) return {};
  if (key.exe && identity.exe != key.exe) return {};
  if (identity.uid && *identity.uid != ::getuid())
    return core::fail(core::ErrorKind::PermissionDenied, "Another account on this computer runs it.");
  std::optional<std::string> program;
  if (identity.exe) program = fs::path(*identity.exe).filename().string();
  if (!program && stat->comm.empty())
    return core::fail(fmt::format("couldn't check that {} is still the same program", name));
  const std::string wanted = lower_ascii(name);
  // A long name can match by its first 15 characters: "gnome-terminal-server" matches the comm
  // "gnome-terminal-".
  const bool same = (program && lower_ascii(*program) == wanted) || lower_ascii(stat->comm) == wanted ||
                    (wanted.size() > 15 && lower_ascii(stat->comm) == wanted.substr(0, 15));
  if (!same) return {};
  const int sig = signal == EndSignal::Kill ? SIGKILL : SIGTERM;
  if (::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) != 0) {
    if (errno == ESRCH) return {};
    if (errno == EPERM)
      return core::fail(core::ErrorKind::PermissionDenied,
                        fmt::format("The system didn't let Talvick end {}", name));
    return core::fail(fmt::format("couldn't end {} (error {})", name, errno));
  }
  return {};
}

// Without a start time or program path in the key, only the name and the owner are checked.
core::Status end_process_checked(std::uint32_t pid, std::string_view name) {
  return end_process_checked(ProcessKey{pid, std::string(name), std::nullopt, std::nullopt},
                             EndSignal::Terminate);
}

}  // namespace talvick::platform
