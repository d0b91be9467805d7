/*
 * Keeps a table of (process, remote address) pairs from tick to tick and turns it into a ranked
 * list of remotes for each chosen app. The network object at the end ties the two together: read
 * takes a sample and folds it into the slot, or puts a reason there, and connections then builds
 * the lists from that same slot. A read that asks for connections therefore has to come first for
 * the lists to be current. Rows age by the monotonic clock of the sources, while the country
 * memory gets wall-clock time.
 */
#include "connections/connection_list.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

#include "core/time.h"

namespace talvick::connections {

namespace {

struct PairKey {
  std::uint32_t pid;
  IpAddress remote;
  bool operator==(const PairKey&) const = default;
};
struct PairKeyHash {
  std::size_t operator()(const PairKey& k) const {
    // Unsigned arithmetic wraps by definition here, and a collision costs only time because
    // equality decides. Everything hashed must also take part in the comparison, so that equal
    // keys hash alike.
    std::size_t h = k.pid * 2654435761u ^ (k.remote.v6 ? 1u : 0u);
    for (auto b : k.remote.bytes) h = h * 31 + b;
    return h;
  }
};

}  // namespace

void update_connection_table(ConnectionSlot& slot, const ConnectionReadout& readout, double now) {
  auto* table = std::get_if<ConnectionTable>(&slot);
  // A table of the other kind is dropped whole, so its rows do not linger as if their connections
  // had just closed.
  if (!table || table->tcp_only != readout.tcp_only) {
    slot = ConnectionTable{{}, readout.tcp_only};
    // Fetched again because the pointer is null when the slot held nothing or a reason.
    table = &std::get<ConnectionTable>(slot);
  }
  // Maps to positions, not pointers, because adding rows below can move the vector's storage.
  std::unordered_map<PairKey, std::size_t, PairKeyHash> index;
  for (std::size_t i = 0; i < table->rows.size(); ++i) {
    auto& row = table->rows[i];
    index.emplace(PairKey{row.pid, row.remote}, i);
    if (!row.open) continue;
    // Every open row is closed first and the ones in this reading are opened again below.
    // last_seen stays as it was, so the 30 seconds count from the last reading that had the pair.
    // Byte totals are kept; only the rates go to 0.
    row.open = false;
    for (auto& c : row.connections) c.rx_bps = c.tx_bps = 0;
  }
  std::unordered_map<PairKey, std::vector<ConnectionUsage>, PairKeyHash> groups;
  // The hash map has no useful order, so this remembers the order of first appearance, in which
  // new rows are then appended.
  std::vector<PairKey> order;
  for (const auto& c : readout.connections) {
    PairKey key{c.pid, canonical(c.remote)};
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.push_back(c);
  }
  for (const auto& key : order) {
    auto found = index.find(key);
    if (found == index.end()) {
      table->rows.push_back({key.pid, key.remote, std::move(groups[key]), now, true});
      index.emplace(key, table->rows.size() - 1);
      continue;
    }
    auto& row = table->rows[found->second];
    // The whole list is replaced, so the closing delay works per pair and not per connection: if a
    // pair had ports 443 and 80 and now has only 443, port 80 disappears at once.
    row.connections = std::move(groups[key]);
    row.last_seen = now;
    row.open = true;
  }
  // Runs after the update, when pairs of this reading have age 0. The comparison is strict: a row
  // last seen at 0 stays at 30 and goes at 30.5.
  std::erase_if(table->rows,
                [now](const ConnectionRow& r) { return now - r.last_seen > kClosedKeepSeconds; });
}

bool is_local_address(const IpAddress& address) {
  const IpAddress a = canonical(address);
  const auto& b = a.bytes;
  if (!a.v6) {
    if (b[0] == 10 || b[0] == 127) return true;
    if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    if (b[0] == 169 && b[1] == 254) return true;
    if (b[0] >= 224 && b[0] <= 239) return true;
    if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return true;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;
    return b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
  }
  if (is_loopback_or_unspecified(a)) return true;
  // The first 16 bits are enough for the prefixes fe80::/10, ff00::/8 and fc00::/7. For example,
  // fd00 masked with fe00 gives fc00, so fd00::1 is local.
  const unsigned g = (unsigned(b[0]) << 8) | b[1];
  return (g & 0xffc0) == 0xfe80 || g >= 0xff00 || (g & 0xfe00) == 0xfc00;
}

monitor::ConnectionsMap enrich_connections(const ConnectionSlot& slot,
                                           const std::vector<monitor::AppUsage>& apps,
                                           const std::set<std::string>& chosen, ReverseDns* reverse,
                                           Connections* state, std::uint64_t now_ms) {
  monitor::ConnectionsMap result;
  const bool look_up = reverse && reverse->enabled();
  if (apps.empty() || chosen.empty()) return result;
  const auto* table = std::get_if<ConnectionTable>(&slot);
  const auto* reason = std::get_if<std::string>(&slot);
  for (const auto& app : apps) {
    // The loop runs over the apps given, so a chosen id that matches none of them gets no entry at
    // all, whereas a matching app without connections gets an empty list.
    if (!chosen.contains(app.id)) continue;
    monitor::AppConnections out;
    if (reason) {
      out.reason = *reason;
      result[app.id] = std::move(out);
      continue;
    }
    // Points into the names held by `apps`, which outlives this map.
    std::unordered_map<std::uint32_t, const std::string*> names;
    for (const auto& p : app.processes) names[p.pid] = &p.name;
    struct Tally {
      IpAddress remote;
      std::set<std::pair<bool, std::uint16_t>> endpoints;  // (udp, port): TCP first
      std::uint64_t rx = 0, tx = 0, in = 0, out = 0, connections = 0;
      std::set<std::string> processes;
      bool open = false;
    };
    std::vector<Tally> tallies;
    std::unordered_map<PairKey, std::size_t, PairKeyHash> by_remote;
    if (table) {
      for (const auto& row : table->rows) {
        auto name = names.find(row.pid);
        if (name == names.end()) continue;
        // With pid 0 in the key, rows of different processes of the app meet in one tally. The
        // value tried is the index that the push_back below fills, and it is stored only when the
        // address is new.
        auto [it, fresh] = by_remote.try_emplace(PairKey{0, row.remote}, tallies.size());
        if (fresh) tallies.push_back(Tally{row.remote});
        // Taken after the push_back, which may have moved the tallies.
        Tally& t = tallies[it->second];
        t.open |= row.open;
        t.processes.insert(*name->second);
        for (const auto& c : row.connections) {
          t.endpoints.insert({c.udp, c.remote_port});
          t.rx += c.rx_bps;
          t.tx += c.tx_bps;
          t.in += c.bytes_in;
          t.out += c.bytes_out;
          // Closed rows still add their ports and byte totals, but they do not count as
          // connections.
          if (row.open) ++t.connections;
        }
      }
    }
    // Each criterion decides only when those before it are equal. The address comes last, so that
    // remotes with equal figures keep the same places from tick to tick.
    std::stable_sort(tallies.begin(), tallies.end(), [](const Tally& a, const Tally& b) {
      if (a.rx + a.tx != b.rx + b.tx) return a.rx + a.tx > b.rx + b.tx;
      if (a.open != b.open) return a.open;
      if (a.in + a.out != b.in + b.out) return a.in + a.out > b.in + b.out;
      return address_less(a.remote, b.remote);
    });
    // Cut before the loop below, so country, owner and name look-ups are made for at most 40
    // remotes per app.
    if (tallies.size() > kMaxRemotes) {
      out.more = tallies.size() - kMaxRemotes;
      tallies.resize(kMaxRemotes);
    }
    for (const auto& t : tallies) {
      monitor::RemoteEndpoint r;
      r.ip = address_text(t.remote);
      r.local = is_local_address(t.remote);
      for (const auto& [udp, port] : t.endpoints)
        r.endpoints.push_back(std::string(udp ? "UDP " : "TCP ") + std::to_string(port));
      r.rx_bps = t.rx;
      r.tx_bps = t.tx;
      r.bytes_in = t.in;
      r.bytes_out = t.out;
      r.connections = t.connections;
      r.open = t.open;
      r.processes.assign(t.processes.begin(), t.processes.end());
      if (!r.local && state) {
        const GeoReaders& geo = state->geo();
        CountryResult country = lookup_country(geo, t.remote);
        r.country = std::move(country.code);
        r.country_name = std::move(country.name);
        OwnerResult owner = lookup_network_owner(geo, t.remote);
        r.asn = owner.asn;
        r.org = std::move(owner.org);
      }
      if (look_up && !r.local) r.host = reverse->name(t.remote, r.ip);
      out.remotes.push_back(std::move(r));
    }
    if (state) {
      // Built from the remotes that survived the cap, and only from those with both a code and a
      // name. A country appears once per remote, so it can repeat.
      std::vector<SeenCountry> seen;
      for (const auto& r : out.remotes)
        if (r.country && r.country_name) seen.push_back({*r.country, *r.country_name});
      // By the app's name, which the pipelines' suggestions ask with.
      note_app_countries(*state, app.name, seen, now_ms);
      out.geo = state->geo().any();
    }
    out.reverse_dns_supported = reverse != nullptr;
    out.reverse_dns = look_up;
    out.tcp_only = table && table->tcp_only;
    result[app.id] = std::move(out);
  }
  return result;
}

namespace {

class SystemAppNetwork final : public monitor::AppNetwork {
 public:
  SystemAppNetwork(PerAppNetSources sources, std::shared_ptr<Connections> state)
      : sources_(std::move(sources)), state_(std::move(state)) {}

  // The result is discarded; the call is made for what the sampler keeps, so that the first real
  // read has earlier counters to compare with.
  void prime() override { (void)sample_per_app_network(sampler_, sources(true)); }

  monitor::PerAppNetStatus read(bool connections, monitor::NetRates& rates) override {
    const double now = sources_.monotonic_seconds();
    PerAppNetSample got = sample_per_app_network(sampler_, sources(connections));
    using K = PerAppNetSample::Kind;
    using S = monitor::PerAppNetStatus::State;
    // Only a good sample writes to `rates`; in the other cases the caller's map is left untouched.
    switch (got.kind) {
      case K::Ok:
        for (const auto& [pid, r] : got.rates) rates[pid] = {r.rx_bps, r.tx_bps};
        break;
      case K::HelperRequired:
      case K::Unsupported:
      case K::Error: break;
    }
    // A usable readout wins whatever the kind, so without the helper the TCP table alone can still
    // fill the list. Without a readout the slot takes a reason, which also discards the table.
    // When connections are not asked for, the slot stays as it is.
    if (connections) {
      if (got.readout)
        update_connection_table(slot_, *got.readout, now);
      else if (got.tcp_error)
        slot_ = *got.tcp_error;
      else if (got.kind == K::Error)
        slot_ = std::string(kTemporarilyUnavailable);
      else
        slot_ = got.text;
    }
    switch (got.kind) {
      case K::Ok: return {S::Ok, {}};
      case K::HelperRequired: return {S::HelperRequired, got.text};
      case K::Error: return {S::Error, got.text};
      case K::Unsupported: return {S::Unsupported, got.text};
    }
    return {S::Ok, {}};
  }

  monitor::ConnectionsMap connections(const std::vector<monitor::AppUsage>& apps,
                                      const std::set<std::string>& chosen) override {
    const core::Millis wall = core::system_clock().now_ms();
    // A negative time would turn into a huge unsigned number, so it becomes 0.
    return enrich_connections(slot_, apps, chosen, state_ ? state_->reverse_dns.get() : nullptr,
                              state_.get(),
                              wall > 0 ? static_cast<std::uint64_t>(wall) : 0);
  }

 private:
  // Ticks that list no connections skip the TCP table and its owner look-up.
  PerAppNetSources sources(bool with_table) {
    PerAppNetSources s = sources_;
    // A default-constructed expected holds a value, here an empty vector, so the skipped table
    // reads as a success without rows and not as an error. Only this call's copy of the sources is
    // changed.
    if (!with_table) s.tcp_table = [] { return std::expected<std::vector<TcpRow>, std::string>(); };
    return s;
  }

  PerAppNetSources sources_;
  std::shared_ptr<Connections> state_;
  PerAppNetSampler sampler_;
  ConnectionSlot slot_;
};

}  // namespace

std::shared_ptr<monitor::AppNetwork> app_network(PerAppNetSources sources,
                                                 std::shared_ptr<Connections> state) {
  return std::make_shared<SystemAppNetwork>(std::move(sources), std::move(state));
}

std::shared_ptr<monitor::AppNetwork> system_app_network(std::shared_ptr<Connections> state) {
  // Shared because the sources are copied for each sample; all copies then use the same reader.
  auto reader = std::make_shared<TcpTableReader>();
  PerAppNetSources s;
  // A steady clock keeps changes to the system time from ageing rows or bending rates; only
  // differences between its values matter.
  s.monotonic_seconds = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  s.tcp_table = [reader] { return reader->read(); };
  s.query = [] { return helper_query(); };
  return app_network(std::move(s), std::move(state));
}

}  // namespace talvick::connections
