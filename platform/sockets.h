// The machine's sockets as the kernel lists them in /proc/net/{tcp,tcp6,udp,udp6}, and which
// process owns a socket (its inode among the links of /proc/<pid>/fd).
//
// Every read goes under one root folder ("/" for the running system), so that tests can read a
// recorded tree of the same files.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace talvick::platform {

// An IPv4 or IPv6 address; an IPv4 address keeps its four bytes first.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// `address` as a socket address with port 0, written over `storage`; returns its length.
socklen_t to_sockaddr(const IpAddress& address, sockaddr_storage& storage);

enum class SocketTable { Tcp, Tcp6, Udp, Udp6 };

// The TCP state the kernel lists for a socket that listens.
inline constexpr std::uint8_t kTcpListen = 0x0A;

// One row of a socket table; ports in host byte order.
struct SocketRow {
  IpAddress local;
  std::uint16_t local_port = 0;
  IpAddress remote;
  std::uint16_t remote_port = 0;
  std::uint8_t state = 0;  // the kernel's TCP state number (7 for an unconnected UDP socket)
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;  // 0 for a socket that no file refers to any more (TIME_WAIT)
  friend bool operator==(const SocketRow&, const SocketRow&) = default;
};

// The rows of one table in the kernel's order; an error text when the file can't be read.
// Lines that can't be parsed are skipped.
struct SocketTableRead {
  std::vector<SocketRow> rows;
  std::optional<std::string> error;
};
[[nodiscard]] SocketTableRead read_socket_table(SocketTable table,
                                                const std::filesystem::path& root = "/");

// Parses the text of one table file (the header line first).
[[nodiscard]] std::vector<SocketRow> parse_socket_table(std::string_view text, bool v6);

// The same, given the text in pieces of any size as they are read: the rows of
// parse_socket_table(whole text) once every piece has been fed. It holds at most one line that a
// piece left unfinished, so a table is read with one small buffer whatever its size.
class SocketTableParser {
 public:
  explicit SocketTableParser(bool v6) : v6_(v6) {}
  void feed(std::string_view piece);
  [[nodiscard]] std::vector<SocketRow> finish() &&;

 private:
  void line(std::string_view line);

  bool v6_;
  bool header_ = true;
  std::string partial_;
  std::vector<SocketRow> rows_;
};

// The process that owns each of the `wanted` socket inodes, as far as the fd folders this
// program may read show it (the lowest pid when a socket is shared after a fork). Stops looking
// once every wanted inode is found. Inodes that no readable process holds are left out.
[[nodiscard]] std::unordered_map<std::uint64_t, std::uint32_t> socket_owners(
    const std::unordered_set<std::uint64_t>& wanted, const std::filesystem::path& root = "/");

}  // namespace talvick::platform
