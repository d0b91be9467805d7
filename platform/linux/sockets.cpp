#include "platform/sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

namespace talvick::platform {

socklen_t to_sockaddr(const IpAddress& address, sockaddr_storage& storage) {
  storage = {};
  if (address.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  in4->sin_family = AF_INET;
  std::memcpy(&in4->sin_addr, address.bytes.data(), 4);
  return sizeof(sockaddr_in);
}

namespace {

std::string_view next_field(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

template <typename T>
bool parse_hex(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && ptr == text.data() + text.size();
}

template <typename T>
bool parse_dec(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// "0100007F:1F90": the address as the kernel's 32-bit words in this machine's byte order.
bool parse_endpoint(std::string_view text, bool v6, IpAddress& address, std::uint16_t& port) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view hex = text.substr(0, colon);
  const std::size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  address = IpAddress{};
  address.v6 = v6;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    if (!parse_hex(hex.substr(i * 8, 8), word)) return false;
    std::memcpy(address.bytes.data() + i * 4, &word, 4);
  }
  return parse_hex(text.substr(colon + 1), port);
}

const char* table_file(SocketTable table) {
  switch (table) {
    case SocketTable::Tcp: return "proc/net/tcp";
    case SocketTable::Tcp6: return "proc/net/tcp6";
    case SocketTable::Udp: return "proc/net/udp";
    case SocketTable::Udp6: return "proc/net/udp6";
  }
  return "";
}

}  // namespace

namespace {

// One row of a table: sl local rem st tx:rx tr:when retrnsmt uid timeout inode …
std::optional<SocketRow> socket_row(std::string_view line, bool v6) {
  std::string_view fields[10];
  for (auto& f : fields) f = next_field(line);
  SocketRow row;
  if (!parse_endpoint(fields[1], v6, row.local, row.local_port)) return std::nullopt;
  if (!parse_endpoint(fields[2], v6, row.remote, row.remote_port)) return std::nullopt;
  if (!parse_hex(fields[3], row.state)) return std::nullopt;
  if (!parse_dec(fields[7], row.uid)) return std::nullopt;
  if (!parse_dec(fields[9], row.inode)) return std::nullopt;
  return row;
}

}  // namespace

std::vector<SocketRow> parse_socket_table(std::string_view text, bool v6) {
  SocketTableParser parser(v6);
  parser.feed(text);
  return std::move(parser).finish();
}

void SocketTableParser::line(std::string_view line) {
  if (header_) {
    header_ = false;
    return;
  }
  if (auto row = socket_row(line, v6_)) rows_.push_back(*row);
}

void SocketTableParser::feed(std::string_view piece) {
  while (!piece.empty()) {
    const auto end = piece.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(piece);
      return;
    }
    if (partial_.empty()) {
      line(piece.substr(0, end));
    } else {
      partial_.append(piece.substr(0, end));
      line(partial_);
      partial_.clear();
    }
    piece.remove_prefix(end + 1);
  }
}

std::vector<SocketRow> SocketTableParser::finish() && {
  // A last line without its newline is a line as parse_socket_table reads it.
  if (!partial_.empty()) line(partial_);
  partial_.clear();
  return std::move(rows_);
}

SocketTableRead read_socket_table(SocketTable table, const std::filesystem::path& root) {
  SocketTableRead out;
  const auto path = root / table_file(table);
  // Read in small pieces into one buffer of this thread's: with many loopback and TIME_WAIT
  // sockets a table grows large, and a whole-file copy grew the reading thread's heap to the
  // largest table seen.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = "couldn't read " + path.string() + " (" + std::strerror(errno) + ")";
    return out;
  }
  const bool v6 = table == SocketTable::Tcp6 || table == SocketTable::Udp6;
  SocketTableParser parser(v6);
  thread_local std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = "couldn't read " + path.string() + " (" + std::strerror(errno) + ")";
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    parser.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  out.rows = std::move(parser).finish();
  return out;
}

std::unordered_map<std::uint64_t, std::uint32_t> socket_owners(
    const std::unordered_set<std::uint64_t>& wanted, const std::filesystem::path& root) {
  std::unordered_map<std::uint64_t, std::uint32_t> owners;
  if (wanted.empty()) return owners;
  const std::string proc = (root / "proc").string();
  const int proc_fd = ::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return owners;
  DIR* dir = ::fdopendir(proc_fd);
  if (!dir) {
    ::close(proc_fd);
    return owners;
  }
  std::vector<std::uint32_t> pids;
  while (const dirent* entry = ::readdir(dir)) {
    std::uint32_t pid = 0;
    if (parse_dec(std::string_view(entry->d_name), pid)) pids.push_back(pid);
  }
  // Lowest pid first, so that a socket a parent shares with its children goes to the parent.
  std::sort(pids.begin(), pids.end());
  constexpr std::string_view kPrefix = "socket:[";
  char link[64];
  for (std::uint32_t pid : pids) {
    const std::string fd_dir = std::to_string(pid) + "/fd";
    const int dfd = ::openat(proc_fd, fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;  // gone, or another user's
    DIR* fds = ::fdopendir(dfd);
    if (!fds) {
      ::close(dfd);
      continue;
    }
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      const ssize_t n = ::readlinkat(dfd, entry->d_name, link, sizeof link);
      if (n <= static_cast<ssize_t>(kPrefix.size()) || link[n - 1] != ']') continue;
      const std::string_view target(link, static_cast<std::size_t>(n));
      if (!target.starts_with(kPrefix)) continue;
      std::uint64_t inode = 0;
      if (!parse_dec(target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1), inode)) continue;
      if (wanted.contains(inode)) owners.emplace(inode, pid);
    }
    ::closedir(fds);
    if (owners.size() == wanted.size()) break;
  }
  ::closedir(dir);
  return owners;
}

}  // namespace talvick::platform
