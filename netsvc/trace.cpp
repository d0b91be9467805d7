/*
 * Turns running receive and send totals per socket into events and formats an event as a line of
 * text. TraceDeltas::pass compares the readings with those of the pass before and builds its
 * events through trace_event, which orders the two ends. Passes must reach the same TraceDeltas in
 * order, since it holds the previous totals.
 */
#include "netsvc/trace.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace talvick::netsvc {

std::string trace_line(const TraceEvent& e) {
  return fmt::format("{} {} pid={} size={} saddr={}:{} daddr={}:{}\n", e.udp ? "udp" : "tcp",
                     e.sent ? "sent" : "recv", e.pid, e.size, address_text(e.saddr), e.sport,
                     address_text(e.daddr), e.dport);
}

TraceEvent trace_event(std::uint32_t pid, std::uint64_t size, bool udp, bool sent,
                       const Address& local, std::uint16_t local_port, const Address& remote,
                       std::uint16_t remote_port) {
  TraceEvent e;
  e.pid = pid;
  e.size = size;
  e.udp = udp;
  e.sent = sent;
  e.saddr = local;
  e.sport = local_port;
  e.daddr = remote;
  e.dport = remote_port;
  // TCP keeps the other end as the destination both ways.
  if (udp && !sent) {
    std::swap(e.saddr, e.daddr);
    std::swap(e.sport, e.dport);
  }
  return e;
}

std::vector<TraceEvent> TraceDeltas::pass(const std::vector<Reading>& readings) {
  std::vector<TraceEvent> events;
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> next;
  next.reserve(readings.size());
  for (const auto& r : readings) {
    // Stored even on the first pass, which gives the second its baseline.
    next[r.source] = {r.rx, r.tx};
    if (!started_) continue;
    std::uint64_t rx = r.rx, tx = r.tx;
    if (auto it = seen_.find(r.source); it != seen_.end()) {
      const auto [before_rx, before_tx] = it->second;
      // If either total fell, both count in full; this also keeps the unsigned subtraction from
      // wrapping.
      if (r.rx >= before_rx && r.tx >= before_tx) {
        rx = r.rx - before_rx;
        tx = r.tx - before_tx;
      }
    }
    const auto event = [&](bool sent, std::uint64_t size) {
      events.push_back(trace_event(r.key.pid, size, r.key.udp, sent, r.local, r.key.local_port,
                                   r.key.remote, r.key.remote_port));
    };
    if (rx > 0) event(false, rx);
    if (tx > 0) event(true, tx);
  }
  started_ = true;
  // Replacing the map forgets sources absent from this pass.
  seen_ = std::move(next);
  return events;
}

std::optional<std::uint64_t> trace_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // A lone "+" is empty by now, and front() needs a character.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow sets ec; trailing text, as in "5s", leaves end short.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace talvick::netsvc
