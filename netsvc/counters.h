// The helper's counter tables: bytes per process and per flow since the helper started watching,
// fed from cumulative per-socket (or per-flow) readings of a capture, and the reply built from
// them for one client.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace talvick::netsvc {

inline constexpr std::size_t kMaxFlows = 20000;
inline constexpr std::size_t kMaxReplyFlows = 4000;
inline constexpr double kIdleLimitSeconds = 600;

// An IPv4 (first four bytes used) or IPv6 address in wire order.
struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  friend auto operator<=>(const Address&, const Address&) = default;
};

// Loopback: 127/8, or ::1 exactly (a mapped 127.0.0.1 is not).
[[nodiscard]] bool is_loopback(const Address& a);
// Dotted IPv4 or compressed lower-case IPv6 ("::ffff:1.2.3.4" for a mapped one).
[[nodiscard]] std::string address_text(const Address& a);

// Ordered as the reply breaks ties: pid, TCP before UDP, local port, remote (IPv4 first), remote port.
struct FlowKey {
  std::uint32_t pid = 0;
  bool udp = false;
  std::uint16_t local_port = 0;
  Address remote;
  std::uint16_t remote_port = 0;
  friend auto operator<=>(const FlowKey&, const FlowKey&) = default;
};

// One cumulative reading of a socket (or a kernel flow entry): its id, stable for its life, and
// the bytes it has moved so far.
struct Reading {
  std::uint64_t source = 0;
  FlowKey key;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  Address local;  // this computer's end, for the trace's lines
};

struct Totals {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  double last_seen = 0;  // monotonic seconds
};

enum class Loopback { Drop, Count };

class CounterState {
 public:
  explicit CounterState(Loopback loopback = Loopback::Drop) : loopback_(loopback) {}

  // One whole pass of a capture at monotonic time `now`: what each source moved since the last
  // pass is added to its process and flow. A source missing from the pass is forgotten (its
  // bytes stay counted); one whose totals went down was replaced and counts from zero.
  void apply(const std::vector<Reading>& pass, double now);

  // Adds bytes directly, for a capture that reports increments.
  void add(const FlowKey& key, std::uint64_t rx, std::uint64_t tx, double now);

  // The reply of one client: drops the entries idle for 600 s or more and those of processes
  // `alive` says have ended, then the JSON line (version 2).
  [[nodiscard]] std::string reply(double now, const std::function<bool(std::uint32_t)>& alive);

  [[nodiscard]] std::size_t flow_count();

 private:
  void add_locked(const FlowKey& key, std::uint64_t rx, std::uint64_t tx, double now);

  std::mutex mutex_;
  Loopback loopback_;
  std::map<std::uint32_t, Totals> processes_;
  std::map<FlowKey, Totals> flows_;
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> seen_;
};

// Whether a process is still there (signal 0 finds it, or finds it but may not signal it).
[[nodiscard]] bool process_alive(std::uint32_t pid);

}  // namespace talvick::netsvc
