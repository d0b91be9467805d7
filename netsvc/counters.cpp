/*
 * Turns cumulative socket readings into running byte totals per process and per flow, and renders
 * them as a JSON line. apply() subtracts the previous pass's reading of each source and hands the
 * difference to add_locked(), the one place where both tables grow; add() feeds it increments
 * directly. reply() prunes the tables before printing, so entries leave only when a reply is
 * built. The public CounterState methods here take mutex_, so passes and replies can't interleave.
 */
#include "netsvc/counters.h"

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace talvick::netsvc {

bool is_loopback(const Address& a) {
  if (!a.v6) return a.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == kOne;
}

std::string address_text(const Address& a) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), text, sizeof text);
  return text;
}

// The caller holds mutex_. Readings that moved nothing return before last_seen is touched, so an
// open but silent socket still grows idle; dropped loopback traffic counts in neither table.
void CounterState::add_locked(const FlowKey& key, std::uint64_t rx, std::uint64_t tx, double now) {
  if (rx == 0 && tx == 0) return;
  if (loopback_ == Loopback::Drop && is_loopback(key.remote)) return;
  auto& p = processes_[key.pid];
  p.rx += rx;
  p.tx += tx;
  p.last_seen = now;
  auto it = flows_.find(key);
  if (it == flows_.end()) {
    // A full table drops new flows; their bytes still count for the process.
    if (flows_.size() >= kMaxFlows) return;
    it = flows_.emplace(key, Totals{}).first;
  }
  it->second.rx += rx;
  it->second.tx += tx;
  it->second.last_seen = now;
}

void CounterState::add(const FlowKey& key, std::uint64_t rx, std::uint64_t tx, double now) {
  std::lock_guard lock(mutex_);
  add_locked(key, rx, tx, now);
}

void CounterState::apply(const std::vector<Reading>& pass, double now) {
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> next;
  next.reserve(pass.size());
  std::lock_guard lock(mutex_);
  for (const auto& r : pass) {
    std::uint64_t rx = r.rx, tx = r.tx;
    if (auto it = seen_.find(r.source); it != seen_.end()) {
      const auto [before_rx, before_tx] = it->second;
      // Both counts must hold or grow for the difference to be used. After 100/10 a reading of
      // 150/10 adds 50/0; after 5/5 a reading of 2/1 adds 2/1 whole.
      if (r.rx >= before_rx && r.tx >= before_tx) {
        rx = r.rx - before_rx;
        tx = r.tx - before_tx;
      }
    }
    next[r.source] = {r.rx, r.tx};
    add_locked(r.key, rx, tx, now);
  }
  // Replacing the map rather than updating it is what forgets the sources missing from this pass.
  seen_ = std::move(next);
}

std::size_t CounterState::flow_count() {
  std::lock_guard lock(mutex_);
  return flows_.size();
}

std::string CounterState::reply(double now, const std::function<bool(std::uint32_t)>& alive) {
  // Whole seconds, rounded down: 599.9 s gives 599 and stays under the limit. A last_seen later
  // than now counts as 0.
  const auto idle = [now](const Totals& t) {
    return t.last_seen > now ? 0.0 : std::floor(now - t.last_seen);
  };
  std::lock_guard lock(mutex_);
  std::unordered_map<std::uint32_t, bool> live;
  const auto is_live = [&](std::uint32_t pid) {
    auto [it, fresh] = live.try_emplace(pid, false);
    if (fresh) it->second = alive(pid);
    return it->second;
  };
  // Processes go first, since the next step drops the flows whose pid is no longer in processes_.
  std::erase_if(processes_, [&](const auto& e) {
    return idle(e.second) >= kIdleLimitSeconds || !is_live(e.first);
  });
  std::erase_if(flows_, [&](const auto& e) {
    return idle(e.second) >= kIdleLimitSeconds || !processes_.contains(e.first.pid);
  });

  std::string out = R"({"version":2,"counters":[)";
  bool first = true;
  for (const auto& [pid, t] : processes_) {
    fmt::format_to(std::back_inserter(out), "{}[{},{},{}]", first ? "" : ",", pid, t.rx, t.tx);
    first = false;
  }
  out += R"(],"flows":[)";
  // Pointers suffice because the lock keeps flows_ unchanged until the text is built.
  std::vector<const std::pair<const FlowKey, Totals>*> order;
  order.reserve(flows_.size());
  for (const auto& e : flows_) order.push_back(&e);
  // Latest first; the map's order breaks ties.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) {
    return a->second.last_seen > b->second.last_seen;
  });
  if (order.size() > kMaxReplyFlows) order.resize(kMaxReplyFlows);
  first = true;
  for (const auto* e : order) {
    const auto& [k, t] = *e;
    fmt::format_to(std::back_inserter(out),
                   R"({}{{"pid":{},"udp":{},"local_port":{},"remote":"{}","remote_port":{},"rx":{},"tx":{},"idle_secs":{}}})",
                   first ? "" : ",", k.pid, k.udp, k.local_port, address_text(k.remote),
                   k.remote_port, t.rx, t.tx, static_cast<std::uint32_t>(idle(t)));
    first = false;
  }
  out += "]}\n";
  return out;
}

bool process_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A process that has ended but not been reaped yet (a zombie) has ended.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  std::FILE* f = std::fopen(path, "re");
  // If the stat file can't be opened, the answer of kill stands.
  if (!f) return true;
  char text[512];
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  // The name in parentheses may itself contain spaces or a ')', so the state letter is looked for
  // after the last ')'.
  const char* close = std::strrchr(text, ')');
  return !(close && close[1] == ' ' && close[2] == 'Z');
}

}  // namespace talvick::netsvc
