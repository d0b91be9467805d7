/*
 * Turns snapshots, connection lists, per-app network status and signatures into JSON text, reads
 * the last two back, and sorts the process and app lists. The text is built through Out by small
 * functions that append to one shared string; write_body nests them and serves the live snapshot,
 * the history sample and the form with processes. Nothing checks commas and braces along the way,
 * so each of these functions has to write one complete value, except write_body, which leaves its
 * object open for the caller to close.
 */
#include "monitor/snapshot.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "core/text.h"

namespace talvick::monitor {

namespace {

using core::Json;

// A compact JSON writer over one string; the caller places the commas.
class Out {
 public:
  // Keeps a reference, so the string has to outlive the writer; text already in it stays and is
  // appended to.
  explicit Out(std::string& s) : s_(s) {}
  Out& raw(std::string_view t) {
    s_.append(t);
    return *this;
  }
  // The name goes in unescaped, which suits the fixed names used here. A key that comes from data
  // has to go through str, as object does it.
  Out& key(std::string_view k) {
    s_.push_back('"');
    s_.append(k);
    s_.append("\":");
    return *this;
  }
  // Valid UTF-8 is copied with only the escapes JSON demands. Text that fails the check is handed
  // whole to core::to_json_text, which supplies the quotes as well.
  Out& str(std::string_view t) {
    if (!core::is_valid_utf8(t)) return raw(core::to_json_text(Json(std::string(t))));
    s_.push_back('"');
    for (char c : t) {
      switch (c) {
        case '"': s_.append("\\\""); break;
        case '\\': s_.append("\\\\"); break;
        case '\n': s_.append("\\n"); break;
        case '\r': s_.append("\\r"); break;
        case '\t': s_.append("\\t"); break;
        case '\b': s_.append("\\b"); break;
        case '\f': s_.append("\\f"); break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            s_.append("\\u00");
            s_.push_back(kHex[(c >> 4) & 0xf]);
            s_.push_back(kHex[c & 0xf]);
          } else {
            s_.push_back(c);
          }
      }
    }
    s_.push_back('"');
    return *this;
  }
  // The largest 64-bit value has 20 digits, so the buffer can't run out and ec needs no look.
  Out& num(std::uint64_t v) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    s_.append(buf, p);
    return *this;
  }
  Out& f32(float v) { return raw(float32_text(v)); }
  Out& f64(double v) {
    if (!std::isfinite(v)) return raw("null");
    char buf[32];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    s_.append(buf, p);
    return *this;
  }
  Out& boolean(bool b) { return raw(b ? "true" : "false"); }
  template <class T, class F>
  Out& opt(const std::optional<T>& v, F&& write) {
    // An absent value becomes null and its key stays. Members that should vanish altogether are
    // guarded by an if at the call instead.
    if (!v) return raw("null");
    write(*v);
    return *this;
  }
  Out& comma() {
    s_.push_back(',');
    return *this;
  }
  // [write(item), …]
  template <class List, class F>
  Out& list(const List& items, F&& write) {
    s_.push_back('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) comma();
      first = false;
      write(item);
    }
    s_.push_back(']');
    return *this;
  }
  // {"key": write(value), …} over a map keyed by text.
  template <class Map, class F>
  Out& object(const Map& map, F&& write) {
    s_.push_back('{');
    bool first = true;
    for (const auto& [k, v] : map) {
      if (!first) comma();
      first = false;
      str(k).raw(":");
      write(v);
    }
    s_.push_back('}');
    return *this;
  }

 private:
  std::string& s_;
};

// read_per_app_net_status compares against the same spellings, so the two have to change together.
std::string_view state_name(PerAppNetStatus::State s) {
  switch (s) {
    case PerAppNetStatus::State::Ok: return "ok";
    case PerAppNetStatus::State::Unsupported: return "unsupported";
    case PerAppNetStatus::State::HelperRequired: return "helperRequired";
    case PerAppNetStatus::State::Error: return "error";
  }
  return "ok";
}

// Indexed by the numeric value of Signature::Status when writing, and turned back into it by
// read_signature, so the order must follow the enum's. The names are also stored in the history
// file's signature cache: after a rename, rows with the old name are no longer read and their
// files are checked again.
constexpr std::string_view kStatusNames[] = {"verified", "adhoc",   "unsigned",
                                             "invalid",  "unknown", "unsupported"};

std::string_view trust_name(Trust t) {
  switch (t) {
    case Trust::Verified: return "verified";
    case Trust::Unverified: return "unverified";
    case Trust::Invalid: return "invalid";
  }
  return "verified";
}

// The one text field is written as reason or as message depending on the state; with Ok it is not
// written at all.
void per_app(Out& o, const PerAppNetStatus& s) {
  o.raw("{").key("state").str(state_name(s.state));
  if (s.state == PerAppNetStatus::State::Unsupported ||
      s.state == PerAppNetStatus::State::HelperRequired)
    o.comma().key("reason").str(s.text);
  if (s.state == PerAppNetStatus::State::Error) o.comma().key("message").str(s.text);
  o.raw("}");
}

// Only Verified and Invalid carry their text, each under its own key. A text set with another
// status is dropped and doesn't come back through read_signature.
void signature(Out& o, const Signature& s) {
  o.raw("{").key("status").str(kStatusNames[static_cast<int>(s.status)]);
  if (s.status == Signature::Status::Verified) o.comma().key("signer").str(s.text);
  if (s.status == Signature::Status::Invalid) o.comma().key("reason").str(s.text);
  o.raw("}");
}

void process(Out& o, const ProcessInfo& p) {
  const auto u32 = [&o](std::uint32_t v) { o.num(v); };
  const auto text = [&o](const std::string& v) { o.str(v); };
  o.raw("{").key("pid").num(p.pid);
  o.comma().key("parentPid").opt(p.parent_pid, u32);
  o.comma().key("name").str(p.name);
  o.comma().key("exe").opt(p.exe, text);
  o.comma().key("responsiblePid").opt(p.responsible_pid, u32);
  o.comma().key("cpuPercent").f32(p.cpu_percent);
  o.comma().key("memoryBytes").num(p.memory_bytes);
  o.comma().key("diskReadBps").num(p.disk_read_bps);
  o.comma().key("diskWriteBps").num(p.disk_write_bps);
  o.comma().key("netRxBps").num(p.net_rx_bps);
  o.comma().key("netTxBps").num(p.net_tx_bps);
  o.comma().key("critical").boolean(p.critical);
  o.comma().key("aiRuntime").boolean(p.ai_runtime);
  // A row without a verdict has no signature key at all, unlike the optional fields above, which
  // are written as null.
  if (p.signature) {
    o.comma().key("signature");
    signature(o, *p.signature);
  }
  o.raw("}");
}

void process_list(Out& o, const std::vector<ProcessInfo>& list) {
  o.raw("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) o.comma();
    process(o, list[i]);
  }
  o.raw("]");
}

// Without with_processes the app has its totals only, and rows reach the document just through the
// details map.
void app(Out& o, const AppUsage& a, bool with_processes) {
  o.raw("{").key("id").str(a.id);
  o.comma().key("name").str(a.name);
  o.comma().key("cpuPercent").f32(a.cpu_percent);
  o.comma().key("memoryBytes").num(a.memory_bytes);
  o.comma().key("diskReadBps").num(a.disk_read_bps);
  o.comma().key("diskWriteBps").num(a.disk_write_bps);
  o.comma().key("netRxBps").num(a.net_rx_bps);
  o.comma().key("netTxBps").num(a.net_tx_bps);
  o.comma().key("processCount").num(a.process_count);
  o.comma().key("isSelf").boolean(a.is_self);
  o.comma().key("critical").boolean(a.critical);
  o.comma().key("aiRuntime").boolean(a.ai_runtime);
  o.comma().key("trust").opt(a.trust, [&o](Trust t) { o.str(trust_name(t)); });
  if (with_processes) {
    o.comma().key("processes");
    process_list(o, a.processes);
  }
  o.raw("}");
}

void tab(Out& o, const AppTab& t) {
  // The ids go through to_string because num takes an unsigned value and would turn a negative id
  // into a huge one.
  o.raw("{").key("id").raw(std::to_string(t.id));
  o.comma().key("windowId").raw(std::to_string(t.window_id));
  o.comma().key("title").str(t.title);
  o.comma().key("site").str(t.site);
  o.comma().key("active").boolean(t.active);
  o.comma().key("audible").boolean(t.audible);
  o.comma().key("muted").boolean(t.muted);
  o.comma().key("sleeping").boolean(t.sleeping);
  o.comma().key("frozen").boolean(t.frozen);
  o.comma().key("pinned").boolean(t.pinned);
  o.comma().key("loading").boolean(t.loading);
  o.comma().key("pids").list(t.pids, [&o](std::uint32_t pid) { o.num(pid); });
  o.comma().key("unmatched").num(t.unmatched);
  o.raw("}");
}

void remote(Out& o, const RemoteEndpoint& r) {
  const auto text = [&o](const std::string& v) { o.str(v); };
  o.raw("{").key("ip").str(r.ip);
  o.comma().key("scope").str(r.local ? "local" : "internet");
  o.comma().key("endpoints").list(r.endpoints, text);
  o.comma().key("rxBps").num(r.rx_bps);
  o.comma().key("txBps").num(r.tx_bps);
  o.comma().key("bytesIn").num(r.bytes_in);
  o.comma().key("bytesOut").num(r.bytes_out);
  o.comma().key("connections").num(r.connections);
  o.comma().key("open").boolean(r.open);
  o.comma().key("processes").list(r.processes, text);
  o.comma().key("country").opt(r.country, text);
  o.comma().key("countryName").opt(r.country_name, text);
  o.comma().key("asn").opt(r.asn, [&o](std::uint32_t v) { o.num(v); });
  o.comma().key("org").opt(r.org, text);
  o.comma().key("host").opt(r.host, text);
  o.raw("}");
}

// A set reason means the list is unsupported: the object then holds state and reason alone, and
// remotes, counts and flags are left out whatever they contain.
void app_connections(Out& o, const AppConnections& c) {
  if (c.reason) {
    o.raw("{").key("state").str("unsupported").comma().key("reason").str(*c.reason).raw("}");
    return;
  }
  o.raw("{").key("state").str("ok").comma().key("remotes").list(c.remotes, [&o](const RemoteEndpoint& r) {
    remote(o, r);
  });
  o.comma().key("more").num(c.more);
  o.comma().key("geo").boolean(c.geo);
  o.comma().key("reverseDns").boolean(c.reverse_dns);
  o.comma().key("reverseDnsSupported").boolean(c.reverse_dns_supported);
  o.comma().key("tcpOnly").boolean(c.tcp_only);
  o.raw("}");
}

// Leaves the outermost brace open on purpose, so that write_history_sample_json can add its rest
// member before closing it. A caller that forgets the brace produces text that doesn't parse.
void write_body(Out& o, const Snapshot& s, bool with_processes) {
  o.raw("{").key("timestampMs").num(s.timestamp_ms);
  o.comma().key("cpu").raw("{").key("usagePercent").f32(s.cpu.usage_percent);
  o.comma().key("unattributedPercent").f32(s.cpu.unattributed_percent);
  o.comma().key("logicalCores").num(s.cpu.logical_cores).raw("}");
  o.comma().key("memory").raw("{").key("usedBytes").num(s.memory.used_bytes);
  o.comma().key("totalBytes").num(s.memory.total_bytes);
  o.comma().key("swapUsedBytes").num(s.memory.swap_used_bytes);
  o.comma().key("swapTotalBytes").num(s.memory.swap_total_bytes).raw("}");
  o.comma().key("disk").raw("{").key("readBps").num(s.disk.read_bps);
  o.comma().key("writeBps").num(s.disk.write_bps).raw("}");
  o.comma().key("network").raw("{").key("rxBps").num(s.network.rx_bps);
  o.comma().key("txBps").num(s.network.tx_bps);
  o.comma().key("perApp");
  per_app(o, s.network.per_app);
  // Closes network, kept open until here so that perApp nests inside it.
  o.raw("}");
  o.comma().key("processCount").num(s.process_count);
  o.comma().key("apps").raw("[");
  for (std::size_t i = 0; i < s.apps.size(); ++i) {
    if (i) o.comma();
    app(o, s.apps[i], with_processes);
  }
  o.raw("]");
  o.comma().key("details").object(s.details, [&o](const auto& list) { process_list(o, list); });
  // Tabs and connections are left out when empty, while details is written even then, as {}.
  if (!s.tabs.empty())
    o.comma().key("tabs").object(s.tabs, [&o](const auto& list) {
      o.list(list, [&o](const AppTab& t) { tab(o, t); });
    });
  if (!s.connections.empty())
    o.comma().key("connections").object(s.connections, [&o](const auto& c) { app_connections(o, c); });
  // Both texts are inserted as they stand, so each has to be one complete JSON value; a broken one
  // spoils the whole document.
  if (s.ollama_json) o.comma().key("ollama").raw(*s.ollama_json);
  if (s.cloud_json) o.comma().key("cloud").raw(*s.cloud_json);
}

}  // namespace

std::string float32_text(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, p);
}

std::string write_snapshot_json(const Snapshot& snapshot) {
  std::string s;
  // An estimate to spare regrowth, not a limit: 100 apps reserve 1024 + 26000 = 27024 bytes, and a
  // longer text still grows the string.
  s.reserve(1024 + snapshot.apps.size() * 260);
  Out o(s);
  write_body(o, snapshot, false);
  o.raw("}");
  return s;
}

std::string write_history_sample_json(const HistorySample& sample) {
  std::string s;
  Out o(s);
  write_body(o, sample.snapshot, false);
  const RestTotals& r = sample.rest;
  o.comma().key("rest").raw("{").key("appCount").num(r.app_count);
  o.comma().key("processCount").num(r.process_count);
  o.comma().key("cpuPercent").f32(r.cpu_percent);
  o.comma().key("memoryBytes").num(r.memory_bytes);
  o.comma().key("diskReadBps").num(r.disk_read_bps);
  o.comma().key("diskWriteBps").num(r.disk_write_bps);
  o.comma().key("netRxBps").num(r.net_rx_bps);
  // The first brace closes rest, the second the object that write_body left open.
  o.comma().key("netTxBps").num(r.net_tx_bps).raw("}}");
  return s;
}

// Same layout as the details member in write_body: each id is escaped as data and leads to an
// array of rows. An empty map gives {}.
std::string write_details_json(const DetailMap& d) {
  std::string s;
  Out o(s);
  o.raw("{");
  bool first = true;
  for (const auto& [id, list] : d) {
    if (!first) o.comma();
    first = false;
    o.str(id).raw(":");
    process_list(o, list);
  }
  o.raw("}");
  return s;
}

std::string write_connections_json(const AppConnections& connections) {
  std::string s;
  Out o(s);
  app_connections(o, connections);
  return s;
}

std::string write_per_app_net_status(const PerAppNetStatus& status) {
  std::string s;
  Out o(s);
  per_app(o, status);
  return s;
}

// The checker stores this text in its cache and gets it back through read_signature, so a change
// to the format has to keep the two in step.
std::string write_signature(const Signature& sig) {
  std::string s;
  Out o(s);
  signature(o, sig);
  return s;
}

// Accepts what write_per_app_net_status writes. Text that isn't JSON returns the parser's own
// error; JSON of the wrong shape returns InvalidInput, for instance an unknown state, or "error"
// without a message string. Members it doesn't need are ignored.
core::Result<PerAppNetStatus> read_per_app_net_status(std::string_view text) {
  auto parsed = core::parse_json<Json>(text);
  if (!parsed) return std::unexpected(parsed.error());
  const auto bad = [] {
    return core::fail(core::ErrorKind::InvalidInput, "not a per-app network status");
  };
  if (!parsed->is_object()) return bad();
  auto state = parsed->find("state");
  if (state == parsed->end() || !state->is_string()) return bad();
  const std::string& name = state->get_ref<const std::string&>();
  const auto member = [&](const char* key) -> std::optional<std::string> {
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  using S = PerAppNetStatus::State;
  if (name == "ok") return PerAppNetStatus{S::Ok, ""};
  if (name == "unsupported" || name == "helperRequired") {
    auto reason = member("reason");
    if (!reason) return bad();
    return PerAppNetStatus{name == "unsupported" ? S::Unsupported : S::HelperRequired, *reason};
  }
  if (name == "error") {
    auto message = member("message");
    if (!message) return bad();
    return PerAppNetStatus{S::Error, *message};
  }
  return bad();
}

// Reverse of write_signature, strict about the text that belongs to a status: "verified" without a
// signer string, or "invalid" without a reason, is an error. So is a status outside kStatusNames,
// and the checker treats either as a cache miss.
core::Result<Signature> read_signature(std::string_view text) {
  auto parsed = core::parse_json<Json>(text);
  if (!parsed) return std::unexpected(parsed.error());
  const auto bad = [] { return core::fail(core::ErrorKind::InvalidInput, "not a signature"); };
  if (!parsed->is_object()) return bad();
  auto status = parsed->find("status");
  if (status == parsed->end() || !status->is_string()) return bad();
  const std::string& name = status->get_ref<const std::string&>();
  for (int i = 0; i < 6; ++i) {
    if (name != kStatusNames[i]) continue;
    // The position in kStatusNames is the enum value: "invalid" stands at index 3 and becomes
    // Status::Invalid. The loop bound has to grow with the table, or added names are never
    // matched.
    Signature out{static_cast<Signature::Status>(i), ""};
    const char* key = out.status == Signature::Status::Verified  ? "signer"
                      : out.status == Signature::Status::Invalid ? "reason"
                                                                 : nullptr;
    if (key) {
      auto it = parsed->find(key);
      if (it == parsed->end() || !it->is_string()) return bad();
      out.text = it->get<std::string>();
    }
    return out;
  }
  return bad();
}

// Writes the text and parses it again, so the tree has the same keys and number formatting as the
// written snapshot, plus the rows of each app. If the text doesn't parse, the result is an empty
// object and no error is reported.
Json snapshot_with_processes(const Snapshot& snapshot) {
  std::string s;
  s.reserve(4096 + snapshot.apps.size() * 600);
  Out o(s);
  write_body(o, snapshot, true);
  o.raw("}");
  auto parsed = core::parse_json<Json>(s);
  return parsed ? std::move(*parsed) : Json::object();
}

// Maps a float to an integer that sorts the same way, giving even NaN a fixed place. Comparing
// floats directly would leave NaN unordered and break the consistent ordering that stable_sort
// requires.
std::int32_t float_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  // Positive floats already sort by their bits. Negative ones run backwards, so all bits but the
  // sign are flipped: -1.0 (0xBF800000) becomes 0xC07FFFFF and -2.0 (0xC0000000) becomes
  // 0xBFFFFFFF, which is lower as a signed integer. -0.0 becomes -1, just below 0.0.
  return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7fffffff) : bits;
}

// Busiest first, then largest memory. Rows equal in both keep the order they came in, so the
// result still depends on the input there.
void sort_process_list(std::vector<ProcessInfo>& processes) {
  std::stable_sort(processes.begin(), processes.end(),
                   [](const ProcessInfo& a, const ProcessInfo& b) {
                     // Keys are compared for exact equality, so memory decides only between
                     // identical percentages: 5.0 with little memory still comes before 4.9 with
                     // much. A positive NaN has a key above infinity and goes first.
                     auto ka = float_order_key(a.cpu_percent), kb = float_order_key(b.cpu_percent);
                     if (ka != kb) return ka > kb;
                     return a.memory_bytes > b.memory_bytes;
                   });
}

void sort_app_list(std::vector<AppUsage>& apps) {
  std::stable_sort(apps.begin(), apps.end(), [](const AppUsage& a, const AppUsage& b) {
    auto ka = float_order_key(a.cpu_percent), kb = float_order_key(b.cpu_percent);
    if (ka != kb) return ka > kb;
    if (a.memory_bytes != b.memory_bytes) return a.memory_bytes > b.memory_bytes;
    // The id, ascending, settles full ties, so idle apps with equal figures don't swap places when
    // the input order changes between snapshots.
    return a.id < b.id;
  });
}

}  // namespace talvick::monitor
