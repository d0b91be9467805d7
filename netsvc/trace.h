// The `trace` command's lines: what each socket moved between two passes of a capture, one line
// per direction, with both ends' addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "netsvc/counters.h"

namespace talvick::netsvc {

struct TraceEvent {
  std::uint32_t pid = 0;
  std::uint64_t size = 0;
  bool udp = false;
  bool sent = false;
  Address saddr;
  std::uint16_t sport = 0;
  Address daddr;
  std::uint16_t dport = 0;
};

// One call's event as the kernel's events name its ends: the source is this computer's end, the
// destination the other one, except for a datagram that arrives, whose source is its sender.
[[nodiscard]] TraceEvent trace_event(std::uint32_t pid, std::uint64_t size, bool udp, bool sent,
                                     const Address& local, std::uint16_t local_port,
                                     const Address& remote, std::uint16_t remote_port);

// "tcp sent pid=42 size=1200 saddr=10.0.0.5:50000 daddr=203.0.113.7:443" and its newline.
[[nodiscard]] std::string trace_line(const TraceEvent& e);

// Turns successive passes of cumulative readings into events. The first pass only sets where
// each socket stands (what moved before the trace began isn't traced); a socket that appears
// later counts from zero, as does one whose totals went down (its id was reused).
class TraceDeltas {
 public:
  [[nodiscard]] std::vector<TraceEvent> pass(const std::vector<Reading>& readings);

 private:
  bool started_ = false;
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> seen_;
};

// The seconds argument: unsigned decimal digits with at most one leading "+"; anything else
// (absent, empty, "abc", "-5", a lone "+") means the trace runs until Enter.
[[nodiscard]] std::optional<std::uint64_t> trace_seconds(std::string_view text);

}  // namespace talvick::netsvc
