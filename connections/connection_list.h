// The connection list of the sampler's tick: the connection table kept from tick to tick (a
// connection that just closed stays for 30 s) and, for the apps chosen in the tick, the list of
// the remote addresses each app talks to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "connections/connections.h"
#include "connections/per_app_net.h"
#include "connections/reverse_dns.h"
#include "monitor/sampler.h"
#include "monitor/snapshot.h"

namespace talvick::connections {

inline constexpr double kClosedKeepSeconds = 30;
inline constexpr std::size_t kMaxRemotes = 40;
inline constexpr std::string_view kTemporarilyUnavailable =
    "per-app network is temporarily unavailable";

// One (process, remote address) pair.
struct ConnectionRow {
  std::uint32_t pid = 0;
  IpAddress remote;
  std::vector<ConnectionUsage> connections;
  double last_seen = 0;  // monotonic seconds
  bool open = false;
};

struct ConnectionTable {
  std::vector<ConnectionRow> rows;
  bool tcp_only = false;
};

// Nothing yet, a table, or the reason that replaces it in this tick.
using ConnectionSlot = std::variant<std::monostate, ConnectionTable, std::string>;

// Folds one reading's connections into the slot at `now`: every open row turns closed with rates
// 0, each (pid, remote) of the reading is replaced and marked open, rows older than 30 s go; a
// slot that held a reason or a table of the other kind starts empty.
void update_connection_table(ConnectionSlot& slot, const ConnectionReadout& readout, double now);

// Local network, loopback, link-local, multicast and the like.
[[nodiscard]] bool is_local_address(const IpAddress& address);

// The chosen apps' connections: per app the remotes its processes talk to, busiest first, at
// most 40 (the rest counted in "more"); with a reason instead of a table every chosen app gets
// that reason. With `names`, internet remotes carry their reverse-DNS name while it is on.
// With `state`, internet remotes carry their country and network owner from its geo databases,
// and the countries each app meets go into its memory (taken at `now_ms`, wall clock).
[[nodiscard]] monitor::ConnectionsMap enrich_connections(const ConnectionSlot& slot,
                                                         const std::vector<monitor::AppUsage>& apps,
                                                         const std::set<std::string>& chosen,
                                                         ReverseDns* names = nullptr,
                                                         Connections* state = nullptr,
                                                         std::uint64_t now_ms = 0);

// The sampler's per-app network on this computer: the helper's counters and the TCP table. With
// `state`, the connection lists carry its geo facts and its reverse-DNS names.
[[nodiscard]] std::shared_ptr<monitor::AppNetwork> system_app_network(
    std::shared_ptr<Connections> state = nullptr);

// The same over sources a test gives.
[[nodiscard]] std::shared_ptr<monitor::AppNetwork> app_network(
    PerAppNetSources sources, std::shared_ptr<Connections> state = nullptr);

}  // namespace talvick::connections
