#include "netsvc/trace.h"

#include <charconv>

#include <fmt/format.h>

namespace talvick::netsvc {

std::string trace_line(const TraceEvent& e) {
  return fmt::format("{} {} pid={} size={} saddr={}:{} daddr={}:{}\n", e.udp ? "udp" : "tcp",
                     e.sent ? "sent" : "recv", e.pid, e.size, address_text(e.saddr), e.sport,
                     address_text(e.daddr), e.dport);
}

std::vector<TraceEvent> TraceDeltas::pass(const std::vector<Reading>& readings) {
  std::vector<TraceEvent> events;
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> next;
  next.reserve(readings.size());
  for (const auto& r : readings) {
    next[r.source] = {r.rx, r.tx};
    if (!started_) continue;
    std::uint64_t rx = r.rx, tx = r.tx;
    if (auto it = seen_.find(r.source); it != seen_.end()) {
      const auto [before_rx, before_tx] = it->second;
      if (r.rx >= before_rx && r.tx >= before_tx) {
        rx = r.rx - before_rx;
        tx = r.tx - before_tx;
      }
    }
    const auto event = [&](bool sent, std::uint64_t size) {
      TraceEvent e;
      e.pid = r.key.pid;
      e.size = size;
      e.udp = r.key.udp;
      e.sent = sent;
      e.saddr = r.local;
      e.sport = r.key.local_port;
      e.daddr = r.key.remote;
      e.dport = r.key.remote_port;
      // A datagram that arrives names its sender as the source; TCP keeps the other end as the
      // destination both ways.
      if (e.udp && !sent) {
        std::swap(e.saddr, e.daddr);
        std::swap(e.sport, e.dport);
      }
      events.push_back(e);
    };
    if (rx > 0) event(false, rx);
    if (tx > 0) event(true, tx);
  }
  started_ = true;
  seen_ = std::move(next);
  return events;
}

std::optional<std::uint64_t> trace_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace talvick::netsvc
