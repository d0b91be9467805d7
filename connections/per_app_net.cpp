/*
 * Turns the system's TCP table and the helper's byte counters into one reading of network use per
 * process and per connection. sample_per_app_network drives it: it takes the time, the table and
 * the helper's reply, works out the rates per process and hands the flows to
 * pair_flows_with_tcp_table, which joins them with the TCP rows. The counters are running totals,
 * so a rate is the difference to the previous reading, which the sampler holds; readings must
 * therefore share one sampler and follow one another. When the helper isn't running or refuses
 * this user, the TCP rows are still listed, without bytes or rates.
 */
#include "connections/per_app_net.h"

#include "connections/net_helper.h"
#include "core/endpoints.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "core/json.h"

namespace talvick::connections {

namespace {

// The limit for flows that have no TCP row: one idle for exactly 30 seconds is still listed, one
// idle for 31 isn't.
constexpr std::uint32_t kMaxIdleSecs = 30;

// Recognises ::ffff:a.b.c.d, the form in which an IPv6 socket reports an IPv4 peer: ten zero
// bytes, then two of 0xff.
bool is_mapped_v4(const IpAddress& a) {
  if (!a.v6) return false;
  for (int i = 0; i < 10; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

std::string tcp_error_text(int code) {
  return "couldn't read the TCP table (error " + std::to_string(code) + ")";
}

}  // namespace

IpAddress canonical(const IpAddress& a) {
  if (!is_mapped_v4(a)) return a;
  IpAddress v4;
  std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
  return v4;
}

// Such remotes are left out of the readings. The listed test addresses are asked about first,
// because the check for 127 below would otherwise catch them.
bool is_loopback_or_unspecified(const IpAddress& address) {
  // A whole-program test's stand-ins for internet servers live on loopback addresses it names.
  if (const auto& listed = core::endpoints()->test.public_addresses; !listed.empty() &&
      listed.contains(address_text(canonical(address))))
    return false;
  const IpAddress a = canonical(address);
  if (!a.v6) {
    if (a.bytes[0] == 127) return true;
    return a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0;
  }
  for (int i = 0; i < 15; ++i)
    if (a.bytes[i] != 0) return false;
  // With 15 leading zero bytes, a last byte of 0 is :: and 1 is ::1.
  return a.bytes[15] == 0 || a.bytes[15] == 1;
}

std::string address_text(const IpAddress& a) {
  // This size holds the longest text of either family with its terminator.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> parse_address(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  const std::string t(text);
  IpAddress a;
  if (::inet_pton(AF_INET, t.c_str(), a.bytes.data()) == 1) return a;
  a = IpAddress{};
  a.v6 = true;
  if (::inet_pton(AF_INET6, t.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

// IPv4 comes before IPv6. The bytes are in network order, so comparing them from the front gives
// the numeric order within a family.
bool address_less(const IpAddress& a, const IpAddress& b) {
  if (a.v6 != b.v6) return !a.v6;
  const std::size_t n = a.v6 ? 16 : 4;
  return std::lexicographical_compare(a.bytes.begin(), a.bytes.begin() + n, b.bytes.begin(),
                                      b.bytes.begin() + n);
}

// Takes in each part of the key: local port, pid, UDP flag, remote address and remote port. All
// bytes of the address count, also those that IPv4 doesn't use, so equal addresses must agree in
// them too. The last step keeps an IPv4 and an IPv6 address with the same bytes apart.
std::size_t ConnectionKeyHash::operator()(const ConnectionKey& k) const {
  std::size_t h = std::get<0>(k) * 1000003u ^ std::get<1>(k) * 7919u ^ (std::get<2>(k) ? 1u : 0u) ^
                  std::size_t(std::get<4>(k)) << 20;
  for (std::uint8_t b : std::get<3>(k).bytes) h = h * 31 + b;
  return h ^ (std::get<3>(k).v6 ? 0x9e3779b9u : 0u);
}

// ---------------------------------------------------------------------------------------------
// The TCP table

std::expected<std::vector<TcpConnection>, std::string> read_tcp_table(
    TcpTableClass table_class, const std::filesystem::path& root) {
  // Both families are read, and a failure in either fails the whole call, so a partial list is
  // never passed off as complete.
  std::vector<platform::SocketRow> rows;
  for (auto table : {platform::SocketTable::Tcp, platform::SocketTable::Tcp6}) {
    // Cleared first so that an old error isn't reported as this one; EIO stands in when the failed
    // reading set none.
    errno = 0;
    auto got = platform::read_socket_table(table, root);
    if (got.error) return std::unexpected(tcp_error_text(errno ? errno : EIO));
    for (const auto& r : got.rows)
      if ((r.state == platform::kTcpListen) == (table_class == TcpTableClass::Listeners))
        rows.push_back(r);
  }
  std::unordered_set<std::uint64_t> inodes;
  // Inode 0 marks a connection that no process holds any more, such as one in TIME_WAIT, so there
  // is no owner to search for.
  for (const auto& r : rows)
    if (r.inode) inodes.insert(r.inode);
  const auto owners = platform::socket_owners(inodes, root);
  std::vector<TcpConnection> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto it = owners.find(r.inode);
    // Unlike TcpTableReader::read, this keeps a socket without a readable owner, with pid 0.
    out.push_back({r.local, r.local_port, r.remote, r.remote_port,
                   it == owners.end() ? 0u : it->second});
  }
  return out;
}

// owners_ remembers the process of each socket inode between readings, so that only new inodes are
// searched for. A known socket stays with the process first found for it as long as it is in the
// table.
std::expected<std::vector<TcpRow>, std::string> TcpTableReader::read() {
  std::vector<platform::SocketRow> rows;
  for (auto table : {platform::SocketTable::Tcp, platform::SocketTable::Tcp6}) {
    errno = 0;
    auto got = platform::read_socket_table(table, root_);
    if (got.error) return std::unexpected(tcp_error_text(errno ? errno : EIO));
    for (const auto& r : got.rows) {
      // Rows a reading never lists are dropped before any owner is looked for.
      if (r.state == platform::kTcpListen || r.inode == 0 || r.remote_port == 0) continue;
      if (is_loopback_or_unspecified(r.remote)) continue;
      rows.push_back(r);
    }
  }
  std::unordered_set<std::uint64_t> unknown;
  // A socket whose owner couldn't be found isn't remembered, so it is searched for again in each
  // reading.
  for (const auto& r : rows)
    if (!owners_.contains(r.inode)) unknown.insert(r.inode);
  if (!unknown.empty()) owners_.merge(platform::socket_owners(unknown, root_));
  // Only inodes seen in this reading are carried over. The kernel reuses inode numbers, so an old
  // entry could assign a new socket to the wrong process, and the map would keep growing.
  std::unordered_map<std::uint64_t, std::uint32_t> kept;
  std::vector<TcpRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto it = owners_.find(r.inode);
    if (it == owners_.end()) continue;  // no readable owner
    kept.insert(*it);
    out.push_back({it->second, r.local_port, r.remote_port, r.remote});
  }
  owners_ = std::move(kept);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The helper's reply

namespace {

using core::Json;

// Each fault in the reply's content gets this prefix, which sets it apart from the socket errors
// in helper_query.
std::unexpected<std::string> bad(std::string why) { return std::unexpected("bad helper reply: " + std::move(why)); }

// Accepts only whole numbers from 0 that fit T; a negative number, a fraction or text is refused
// and `out` stays as it was. With a 16-bit T, 65535 passes and 65536 doesn't.
template <class T>
bool read_uint(const Json& v, T& out) {
  if (!v.is_number_unsigned()) return false;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(n);
  return true;
}

std::expected<Flow, std::string> read_flow(const Json& v) {
  if (!v.is_object()) return bad("a flow is not an object");
  Flow f;
  const auto member = [&v](const char* name) -> const Json* {
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
  };
  const char* names[] = {"pid", "udp", "local_port", "remote", "remote_port", "rx", "tx", "idle_secs"};
  // Presence is settled for all the names first, which is why the reads below may dereference
  // member() without a test. Members with other names are ignored.
  for (const char* n : names)
    if (!member(n)) return bad(std::string("a flow lacks \"") + n + "\"");
  if (!read_uint(*member("pid"), f.pid)) return bad("\"pid\"");
  if (!member("udp")->is_boolean()) return bad("\"udp\"");
  f.udp = member("udp")->get<bool>();
  if (!read_uint(*member("local_port"), f.local_port)) return bad("\"local_port\"");
  if (!member("remote")->is_string()) return bad("\"remote\"");
  auto remote = parse_address(member("remote")->get<std::string>());
  if (!remote) return bad("\"remote\" is not an address");
  f.remote = *remote;
  if (!read_uint(*member("remote_port"), f.remote_port)) return bad("\"remote_port\"");
  if (!read_uint(*member("rx"), f.rx)) return bad("\"rx\"");
  if (!read_uint(*member("tx"), f.tx)) return bad("\"tx\"");
  if (!read_uint(*member("idle_secs"), f.idle_secs)) return bad("\"idle_secs\"");
  return f;
}

}  // namespace

// All or nothing: a single malformed entry refuses the whole reply, so no rate is worked out from
// part of the counters.
std::expected<CountersResponse, std::string> decode_counters_response(std::string_view text) {
  core::JsonReadOptions options;
  // With a repeated member allowed, one of two values would win unnoticed.
  options.duplicates = core::DuplicateMembers::Refused;
  auto parsed = core::parse_json<Json>(text, options);
  if (!parsed) return bad(parsed.error().message);
  const Json& v = *parsed;
  if (!v.is_object()) return bad("not an object");
  CountersResponse out;
  // Indexing a const JSON object by a missing name is undefined, so this has to come before
  // v["version"] and the others.
  for (const char* n : {"version", "counters", "flows"})
    if (!v.contains(n)) return bad(std::string("no \"") + n + "\"");
  if (!read_uint(v["version"], out.version) || out.version != 2) return bad("version is not 2");
  if (!v["counters"].is_array()) return bad("\"counters\" is not a list");
  for (const auto& e : v["counters"]) {
    ProcessCounters c;
    // The size is tested before the elements, so e[0] to e[2] are read only when they exist.
    if (!e.is_array() || e.size() != 3 || !read_uint(e[0], c.pid) || !read_uint(e[1], c.rx) ||
        !read_uint(e[2], c.tx))
      return bad("a counters entry is not [pid, rx, tx]");
    out.counters.push_back(c);
  }
  if (!v["flows"].is_array()) return bad("\"flows\" is not a list");
  for (const auto& e : v["flows"]) {
    auto f = read_flow(e);
    if (!f) return std::unexpected(f.error());
    out.flows.push_back(*f);
  }
  return out;
}

// One connection gives one reply: nothing is sent, and the end of the stream marks the end of the
// text. Failures are sorted by what the caller does with them: NotRunning when nobody answers at
// the path, NotAllowed when this user may not connect, and Other with a message for the rest.
std::expected<CountersResponse, HelperError> helper_query(const std::filesystem::path& socket_path,
                                                          std::uint32_t server_uid) {
  using Fail = std::unexpected<HelperError>;
  const std::string path = socket_path.string();
  sockaddr_un address{};
  // A path as long as the field is refused too, since the terminating zero needs a byte. memcpy
  // doesn't copy that zero; the zeroed struct supplies it.
  if (path.size() >= sizeof address.sun_path)
    return Fail(HelperError{HelperErrorKind::Other, "the helper's socket path is too long"});
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(HelperError{HelperErrorKind::Other, std::string("opening helper socket: ") + std::strerror(errno)});
  // Closes the socket on each return below, failures included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int e = errno;
    // A missing socket file gives ENOENT, and one left behind by a stopped service ECONNREFUSED;
    // both mean that no helper is there.
    if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR)
      return Fail(HelperError{HelperErrorKind::NotRunning, {}});
    if (e == EACCES || e == EPERM) return Fail(HelperError{HelperErrorKind::NotAllowed, {}});
    if (e == EAGAIN) return Fail(HelperError{HelperErrorKind::Other, "helper busy"});
    return Fail(HelperError{HelperErrorKind::Other, std::string("opening helper socket: ") + std::strerror(e)});
  }
  ucred peer{};
  socklen_t len = sizeof peer;
  // The kernel supplies the peer's user id, so it doesn't depend on anything the other side sends.
  // Without this check, whichever program held the path could provide the numbers.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != server_uid)
    return Fail(HelperError{HelperErrorKind::Other,
                            "the helper's socket isn't served by the Talvick helper service"});
  std::string reply;
  // The 500 ms cover the whole reply, not each read: a helper that sends a little at a time still
  // runs out of time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Tested before poll, because a negative timeout would make it wait without end.
    if (left.count() <= 0) return Fail(HelperError{HelperErrorKind::Other, "helper timed out"});
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return Fail(HelperError{HelperErrorKind::Other, "helper timed out"});
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(HelperError{HelperErrorKind::Other, std::string("reading helper reply: ") + std::strerror(errno)});
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    // Stops at 64 MiB (64 << 20 is 67,108,864 bytes), so an endless reply can't fill the memory
    // before the time is up.
    if (reply.size() > (64u << 20)) return Fail(HelperError{HelperErrorKind::Other, "bad helper reply: too long"});
  }
  auto decoded = decode_counters_response(reply);
  if (!decoded) return Fail(HelperError{HelperErrorKind::Other, decoded.error()});
  return std::move(*decoded);
}

std::expected<CountersResponse, HelperError> helper_query() { return helper_query(helper_socket()); }

// ---------------------------------------------------------------------------------------------
// One reading

std::uint64_t rate_of(std::uint64_t now, std::uint64_t before, double seconds) {
  // A total that went down gives no usable difference, and the unsigned subtraction would wrap
  // round to a huge number.
  if (now < before) return 0;
  // Going from 1,000 to 4,000 bytes in 2 seconds gives 1,500 per second. At least a millisecond is
  // assumed, so two readings at the same moment don't divide by zero.
  const double r = std::round(static_cast<double>(now - before) / std::max(seconds, 0.001));
  // Written this way round to catch NaN as well, which `r <= 0` would let through to the cast.
  if (!(r > 0)) return 0;
  // The constant is 2^64. Casting a double of that size or more to 64 bits is undefined, so the
  // result stops at the largest value.
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// Works in three steps: flows with the same key are summed, each TCP row takes its sum out of the
// map, and what remains is listed on its own if it was used recently. Rates come from the totals
// in the sampler, which this reading's totals then replace. Null `flows` means that there are no
// counters: only TCP rows are listed and the old totals are dropped, so the next reading with
// flows starts without rates per connection.
ConnectionReadout pair_flows_with_tcp_table(PerAppNetSampler& sampler, const std::vector<TcpRow>& tcp,
                                            const std::vector<Flow>* flows, double now) {
  struct Folded {
    std::uint64_t rx = 0, tx = 0;
    // Starts at the largest value, so the first flow's own idle time replaces it; the sum ends up
    // as idle as its most recently used flow.
    std::uint32_t idle = std::numeric_limits<std::uint32_t>::max();
  };
  // (pid, udp, local port, remote, remote port) → bytes.
  using FlowKey = std::tuple<std::uint32_t, bool, std::uint16_t, IpAddress, std::uint16_t>;
  struct FlowKeyHash {
    std::size_t operator()(const FlowKey& k) const {
      // The two keys hold the same parts in another order, so they are rearranged here to share
      // one hash.
      return ConnectionKeyHash{}({std::get<2>(k), std::get<0>(k), std::get<1>(k), std::get<3>(k), std::get<4>(k)});
    }
  };
  std::unordered_map<FlowKey, Folded, FlowKeyHash> folded;
  if (flows) {
    for (const auto& f : *flows) {
      auto& e = folded[{f.pid, f.udp, f.local_port, canonical(f.remote), f.remote_port}];
      e.rx += f.rx;
      e.tx += f.tx;
      e.idle = std::min(e.idle, f.idle_secs);
    }
  }
  struct Counted {
    std::uint16_t local = 0;
    ConnectionUsage usage;
  };
  std::vector<Counted> out;
  for (const auto& row : tcp) {
    const IpAddress remote = canonical(row.remote);
    if (row.pid == 0 || row.remote_port == 0 || is_loopback_or_unspecified(remote)) continue;
    Counted c;
    c.local = row.local_port;
    c.usage.pid = row.pid;
    c.usage.remote = remote;
    c.usage.remote_port = row.remote_port;
    auto it = folded.find({row.pid, false, row.local_port, remote, row.remote_port});
    // A matched flow isn't held to the idle limit, since its row shows that the connection still
    // exists.
    if (it != folded.end()) {
      c.usage.bytes_in = it->second.rx;
      c.usage.bytes_out = it->second.tx;
      // Taken out so that its bytes aren't listed a second time below, or given to another row
      // with the same key.
      folded.erase(it);
    }
    out.push_back(c);
  }
  // UDP flows end up here, since the TCP table has no rows for them, and so do TCP flows whose row
  // is already gone.
  std::vector<std::pair<FlowKey, Folded>> left;
  for (const auto& [k, v] : folded) {
    if (v.idle > kMaxIdleSecs || std::get<4>(k) == 0 || is_loopback_or_unspecified(std::get<3>(k)))
      continue;
    left.emplace_back(k, v);
  }
  // The map has no order of its own; sorting keeps the list steady between readings. Within a
  // process, TCP comes before UDP.
  std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) {
    const auto& [pa, ua, la, ra, rpa] = a.first;
    const auto& [pb, ub, lb, rb, rpb] = b.first;
    if (pa != pb) return pa < pb;
    if (ua != ub) return !ua;
    if (la != lb) return la < lb;
    if (ra != rb) return address_less(ra, rb);
    return rpa < rpb;
  });
  for (const auto& [k, v] : left) {
    Counted c;
    c.local = std::get<2>(k);
    c.usage.pid = std::get<0>(k);
    c.usage.udp = std::get<1>(k);
    c.usage.remote = std::get<3>(k);
    c.usage.remote_port = std::get<4>(k);
    c.usage.bytes_in = v.rx;
    c.usage.bytes_out = v.tx;
    out.push_back(c);
  }
  const auto key_of = [](const Counted& c) {
    return ConnectionKey{c.local, c.usage.pid, c.usage.udp, c.usage.remote, c.usage.remote_port};
  };
  if (flows && sampler.previous_connections) {
    const double elapsed = std::max(0.0, now - sampler.previous_connections->taken_at);
    for (auto& c : out) {
      auto it = sampler.previous_connections->by_key.find(key_of(c));
      // A connection met for the first time keeps no rate: its whole total divided by the interval
      // would show as a sudden peak.
      if (it == sampler.previous_connections->by_key.end()) continue;
      c.usage.rx_bps = rate_of(c.usage.bytes_in, it->second.first, elapsed);
      c.usage.tx_bps = rate_of(c.usage.bytes_out, it->second.second, elapsed);
    }
  }
  if (flows) {
    PerAppNetSampler::ConnectionBytes kept;
    kept.taken_at = now;
    for (const auto& c : out) {
      // Adds instead of assigning, because two rows may share a key; the second has no bytes and
      // would overwrite the first one's total.
      auto& e = kept.by_key[key_of(c)];
      e.first += c.usage.bytes_in;
      e.second += c.usage.bytes_out;
    }
    sampler.previous_connections = std::move(kept);
  } else {
    sampler.previous_connections.reset();
  }
  ConnectionReadout readout;
  // Tells the caller that zero bytes here mean not measured.
  readout.tcp_only = flows == nullptr;
  readout.connections.reserve(out.size());
  for (auto& c : out) readout.connections.push_back(c.usage);
  return readout;
}

PerAppNetSample sample_per_app_network(PerAppNetSampler& sampler, const PerAppNetSources& sources) {
  // Read once, before the table and the query, so that the rates per process and per connection
  // are measured from the same moment.
  const double now = sources.monotonic_seconds();
  auto tcp = sources.tcp_table();
  auto reply = sources.query();
  PerAppNetSample out;
  if (!reply) {
    // After a failed query the next good one only sets a new base and gives no rates per process.
    sampler.previous_counters.reset();
    const HelperError& e = reply.error();
    // This way out leaves the totals per connection in the sampler. They carry their own time, so
    // the next rates are averages over the longer gap.
    if (e.kind == HelperErrorKind::Other) {
      out.kind = PerAppNetSample::Kind::Error;
      out.text = e.message;
      return out;
    }
    out.kind = PerAppNetSample::Kind::HelperRequired;
    out.text = e.kind == HelperErrorKind::NotRunning ? kHelperNotRunning : kHelperNotAllowed;
    if (tcp)
      out.readout = pair_flows_with_tcp_table(sampler, *tcp, nullptr, now);
    else
      out.tcp_error = tcp.error();
    return out;
  }
  PerAppNetSampler::Counters current;
  current.taken_at = now;
  // If the reply names a pid twice, the later entry counts.
  for (const auto& c : reply->counters) current.by_pid[c.pid] = {c.rx, c.tx};
  if (sampler.previous_counters) {
    const double elapsed = std::max(0.0, now - sampler.previous_counters->taken_at);
    for (const auto& [pid, bytes] : current.by_pid) {
      auto it = sampler.previous_counters->by_pid.find(pid);
      // A process needs a total in both readings, so one missing from out.rates is new, not idle.
      if (it == sampler.previous_counters->by_pid.end()) continue;
      out.rates[pid] = {rate_of(bytes.first, it->second.first, elapsed),
                        rate_of(bytes.second, it->second.second, elapsed)};
    }
  }
  // Replaced only now, since the loop above still needed the old totals.
  sampler.previous_counters = std::move(current);
  static const std::vector<TcpRow> kNone;
  // With the helper's answer at hand, an unreadable TCP table doesn't fail the reading: the flows
  // are joined with an empty table, so the recent ones are listed on their own.
  out.readout = pair_flows_with_tcp_table(sampler, tcp ? *tcp : kNone, &reply->flows, now);
  return out;
}

}  // namespace talvick::connections
