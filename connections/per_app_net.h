// Per-app network rates and the TCP table: once per sampler tick, which process moves how many
// bytes (from the network helper's counters) and which connections each process holds (from the
// kernel's TCP table, paired with the helper's flows).
//
// The helper is the root service "talvick-nethelper"; it serves one JSON reply per connection
// on a Unix socket. Without it the connections still come from the TCP table, with no byte
// counts, and the sampler says why per-app traffic is missing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/sockets.h"

namespace talvick::connections {

using platform::IpAddress;

inline constexpr std::string_view kHelperSocket = "/run/talvick-nethelper.sock";
inline constexpr std::string_view kHelperNotRunning =
    "Per-app network on Linux needs the Talvick helper service";
inline constexpr std::string_view kHelperNotAllowed =
    "The Talvick helper was set up for another account. Set it up again to use it here";

// One row of the TCP table with its owner (0 when no readable process holds the socket).
struct TcpConnection {
  IpAddress local;
  std::uint16_t local_port = 0;
  IpAddress remote;
  std::uint16_t remote_port = 0;
  std::uint32_t pid = 0;
};

enum class TcpTableClass { Listeners, Connections };

// The machine's TCP sockets of one class, IPv4 rows before IPv6 rows, each in the kernel's order;
// "couldn't read the TCP table (error {errno})" when a table can't be read.
[[nodiscard]] std::expected<std::vector<TcpConnection>, std::string> read_tcp_table(
    TcpTableClass table_class, const std::filesystem::path& root = "/");

// An IPv4-mapped IPv6 address as the IPv4 address; any other address unchanged.
[[nodiscard]] IpAddress canonical(const IpAddress& address);
// Loopback (127/8, ::1) or unspecified (0.0.0.0, ::), after `canonical`.
[[nodiscard]] bool is_loopback_or_unspecified(const IpAddress& address);
// Dotted IPv4, or IPv6 in its compressed lower-case form ("::ffff:1.2.3.4" for a mapped one).
[[nodiscard]] std::string address_text(const IpAddress& address);
[[nodiscard]] std::optional<IpAddress> parse_address(std::string_view text);
// IPv4 before IPv6, then the address bytes as a big-endian number.
[[nodiscard]] bool address_less(const IpAddress& a, const IpAddress& b);

// ---------------------------------------------------------------------------------------------
// The helper's reply

struct Flow {
  std::uint32_t pid = 0;
  bool udp = false;
  std::uint16_t local_port = 0;
  IpAddress remote;
  std::uint16_t remote_port = 0;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  std::uint32_t idle_secs = 0;
};

struct ProcessCounters {
  std::uint32_t pid = 0;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
};

struct CountersResponse {
  std::uint32_t version = 2;
  std::vector<ProcessCounters> counters;
  std::vector<Flow> flows;
};

// Reads one reply; a bad reply (a missing, repeated or mistyped member, a number out of range,
// a remote that is no address, a counters entry not of three numbers, a version other than 2,
// or text after the value) is refused whole, with the reason.
[[nodiscard]] std::expected<CountersResponse, std::string> decode_counters_response(
    std::string_view text);

enum class HelperErrorKind { NotRunning, NotAllowed, Other };
struct HelperError {
  HelperErrorKind kind = HelperErrorKind::Other;
  std::string message;  // for Other
};

// One query: connects to the helper's socket, checks that root serves it, reads the whole reply
// within half a second and decodes it. No socket (or nobody listening on it): NotRunning; the
// socket refuses this user: NotAllowed.
[[nodiscard]] std::expected<CountersResponse, HelperError> helper_query(
    const std::filesystem::path& socket, std::uint32_t server_uid = 0);
// The same on this run's socket (helper_socket()).
[[nodiscard]] std::expected<CountersResponse, HelperError> helper_query();

// ---------------------------------------------------------------------------------------------
// One reading

// One connection as it is handed on.
struct ConnectionUsage {
  std::uint64_t rx_bps = 0;
  std::uint64_t tx_bps = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint32_t pid = 0;
  std::uint16_t remote_port = 0;
  IpAddress remote;
  bool udp = false;
  friend bool operator==(const ConnectionUsage&, const ConnectionUsage&) = default;
};

struct ConnectionReadout {
  std::vector<ConnectionUsage> connections;
  bool tcp_only = false;  // no helper flows: no byte counts
};

struct PerProcessRate {
  std::uint64_t rx_bps = 0;
  std::uint64_t tx_bps = 0;
};

// The outcome of one reading.
struct PerAppNetSample {
  enum class Kind { Ok, HelperRequired, Error, Unsupported };
  Kind kind = Kind::Ok;
  std::string text;  // the reason (helper required, unsupported) or the message (error)
  // Ok, and helper required when the TCP table was read.
  std::optional<ConnectionReadout> readout;
  // Helper required when the TCP table couldn't be read.
  std::optional<std::string> tcp_error;
  std::unordered_map<std::uint32_t, PerProcessRate> rates;  // Ok only
};

// The connection key: (local port, pid, udp, remote, remote port).
using ConnectionKey = std::tuple<std::uint16_t, std::uint32_t, bool, IpAddress, std::uint16_t>;
struct ConnectionKeyHash {
  std::size_t operator()(const ConnectionKey& k) const;
};

// What one reading keeps for the next; owned by the sampler thread.
struct PerAppNetSampler {
  struct Counters {
    std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> by_pid;
    double taken_at = 0;  // monotonic seconds
  };
  struct ConnectionBytes {
    std::unordered_map<ConnectionKey, std::pair<std::uint64_t, std::uint64_t>, ConnectionKeyHash>
        by_key;
    double taken_at = 0;
  };
  std::optional<Counters> previous_counters;
  std::optional<ConnectionBytes> previous_connections;
};

// A TCP row as one reading keeps it.
struct TcpRow {
  std::uint32_t pid = 0;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  IpAddress remote;
};

// The TCP rows (kept when their owner is known and their remote is neither loopback, unspecified
// nor port 0) followed by the helper's other flows idle at most 30 s, in key order; with rates
// measured against the previous reading's per-connection bytes. Without flows (`flows` none)
// every count and rate is 0 and `tcp_only` is set.
[[nodiscard]] ConnectionReadout pair_flows_with_tcp_table(PerAppNetSampler& sampler,
                                                          const std::vector<TcpRow>& tcp,
                                                          const std::vector<Flow>* flows,
                                                          double now);

// The sources one reading uses, so that tests can give their own.
struct PerAppNetSources {
  std::function<double()> monotonic_seconds;
  std::function<std::expected<std::vector<TcpRow>, std::string>()> tcp_table;
  std::function<std::expected<CountersResponse, HelperError>()> query;
};

// One reading; never Unsupported.
[[nodiscard]] PerAppNetSample sample_per_app_network(PerAppNetSampler& sampler,
                                                     const PerAppNetSources& sources);

// Rounds to nearest (halves away from zero) and saturates into 0 … 2^64 − 1.
[[nodiscard]] std::uint64_t rate_of(std::uint64_t now, std::uint64_t before, double seconds);

// The TCP connection rows of the running system, reduced for one reading. Owners are looked up
// only for sockets whose owner the previous call didn't already know (`owners` keeps them).
class TcpTableReader {
 public:
  explicit TcpTableReader(std::filesystem::path root = "/") : root_(std::move(root)) {}
  [[nodiscard]] std::expected<std::vector<TcpRow>, std::string> read();

 private:
  std::filesystem::path root_;
  std::unordered_map<std::uint64_t, std::uint32_t> owners_;
};

}  // namespace talvick::connections
