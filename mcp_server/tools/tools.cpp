/*
 * Turns monitor readings, recorded history, pipeline lists and hardware facts into the JSON
 * answers of the read-only tools. Argument readers replace missing or unusable values with
 * defaults and clamp numbers; the builders then take plain data and return one object each, with
 * numbers rounded to a tenth by shared helpers. Lookups that can fail, such as finding an app or
 * reading history, return a Result instead. Lists sorted by load use a stable sort, so equal rows
 * keep a predictable order.
 */
#include "mcp_server/tools/tools.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/service/service.h"
#include "pipelines/store/records.h"
#include "pipelines/store/store.h"

namespace talvick::mcp_server {

namespace {

constexpr double kMiB = 1048576.0;
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// Writes one code point as one to four bytes, with six payload bits in each byte after the first.
// U+00E9 takes the second branch: 0xE9 >> 6 is 3, giving C3, and the low six bits give A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A non-negative JSON integer, or none (negative numbers, fractions, other types).
std::optional<std::uint64_t> whole_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Parsed JSON stores 5 as unsigned, but a value built in code from an int is signed, so a signed
  // number that isn't negative is accepted as well.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

// Keys compared as doubles in their total order (so a NaN sorts as the largest, never breaks
// the sort's strict weak order).
bool greater_total(double a, double b) {
  const auto key = [](double v) {
    std::int64_t bits;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, sizeof bits);
    // The shift spreads the sign bit, so a negative number has all its other bits flipped and a
    // positive one is left as it is. Larger negative magnitudes then compare lower as integers,
    // and -0.0 becomes -1, just below the 0 of +0.0.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  return key(a) > key(b);
}

// Counts code points, not bytes. A decoded length of 0 still moves on by one byte, so malformed
// text can't hold the loop.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = core::decode_utf8(text, i);
    (void)c;
    i += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

// Used as a sort key: a figure that rounded_json turned into null ranks as 0.
double json_number_or_zero(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

std::string_view trust_name(monitor::Trust trust) {
  switch (trust) {
    case monitor::Trust::Verified: return "verified";
    case monitor::Trust::Unverified: return "unverified";
    case monitor::Trust::Invalid: return "invalid";
  }
  // Reached only by a value outside the three enumerators, which is reported as unverified and
  // never as verified.
  return "unverified";
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Tries the text as IPv4 first, then as IPv6. It calls itself for an IPv4 tail, but that part
// holds no colon, so the recursion goes one level deep at most.
bool is_ip_address(std::string_view text) {
  if (text.empty()) return false;
  // IPv4: four decimal parts 0–255 without leading zeros.
  {
    int parts = 0;
    std::size_t i = 0;
    bool ok = true;
    while (ok && i <= text.size()) {
      std::size_t j = i;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      const std::size_t len = j - i;
      // At most three digits also keeps std::stoi below within range. A trailing dot, as in
      // 1.2.3., leads to one more round with no digits and fails here.
      if (len == 0 || len > 3 || (len > 1 && text[i] == '0')) {
        ok = false;
        break;
      }
      if (std::stoi(std::string(text.substr(i, len))) > 255) ok = false;
      ++parts;
      if (j == text.size()) break;
      if (text[j] != '.') ok = false;
      i = j + 1;
    }
    if (ok && parts == 4) return true;
  }
  // IPv6: hex groups with at most one "::", optionally an IPv4 tail.
  if (text.find(':') == std::string_view::npos) return false;
  for (char c : text)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
  const std::size_t dc = text.find("::");
  // The second search starts one character on, not two, so that ":::" is seen as two overlapping
  // pairs and refused.
  if (dc != std::string_view::npos && text.find("::", dc + 1) != std::string_view::npos) return false;
  std::vector<std::string_view> groups;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    groups.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  std::size_t count = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::string_view part = groups[g];
    if (part.empty()) continue;
    if (part.find('.') != std::string_view::npos) {
      // A dotted part is accepted only as the last group.
      if (g + 1 != groups.size() || !is_ip_address(part) || part.find(':') != std::string_view::npos)
        return false;
      count += 2;
      continue;
    }
    if (part.size() > 4) return false;
    ++count;
  }
  if (dc == std::string_view::npos) {
    for (auto part : groups)
      if (part.empty()) return false;
    return count == 8;
  }
  // Empty groups are allowed only as the "::" itself (and at the ends beside it).
  const std::string_view before = text.substr(0, dc);
  const std::string_view after = text.substr(dc + 2);
  // Refuses a lone colon at either outer end: in ":1::2" the part before the pair starts with a
  // colon.
  if ((!before.empty() && (before.front() == ':' || before.back() == ':')) ||
      (!after.empty() && (after.front() == ':' || after.back() == ':')))
    return false;
  if (before.find("::") != std::string_view::npos || after.find("::") != std::string_view::npos) return false;
  // The "::" must stand for at least one group, so 1:2:3:4:5:6:7:: passes with 7 while eight
  // written groups beside it don't.
  return count < 8;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers

std::optional<double> rounded_to_tenth(double value) {
  const double r = std::round(value * 10.0) / 10.0;  // std::round takes halves away from zero
  if (!std::isfinite(r)) return std::nullopt;
  return r;
}

// JSON has no way to write NaN or infinity, so such a value is sent as null.
Json rounded_json(double value) {
  auto r = rounded_to_tenth(value);
  return r ? Json(*r) : Json(nullptr);
}

// One unit is 1,048,576 bytes, not a million: 1,572,864 bytes give 1.5.
double mb_of(std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }
// Counts units of 1,024 bytes a second, not kilobits: 1,536 gives 1.5.
double kbps_of(std::uint64_t bytes_per_second) { return static_cast<double>(bytes_per_second) / 1024.0; }

// Makes text fit on one line: each run of white space and control characters becomes one space,
// and runs at the start or end disappear. The limit counts code points, not bytes.
std::string one_line_text(std::string_view text, std::size_t limit) {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = core::decode_utf8(text, i);
    i += len == 0 ? 1 : len;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || u_isUWhiteSpace(static_cast<UChar32>(c))) {
      pending_space = true;
      continue;
    }
    // The space is written only when another visible character follows, which is what drops
    // trailing white space; the test for an empty list drops leading white space.
    if (pending_space && !chars.empty()) chars.push_back(U' ');
    pending_space = false;
    chars.push_back(c);
  }
  std::string out;
  if (chars.size() > limit) {
    // One place is kept for the ellipsis, so the result never exceeds the limit: "abcdef" with
    // limit 4 becomes "abc…". A limit of 0 gives an empty text.
    const std::size_t keep = limit == 0 ? 0 : limit - 1;
    chars.resize(keep);
    for (char32_t c : chars) append_utf8(out, c);
    if (limit > 0) out += "…";
    return out;
  }
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

// Wraps text so that a POSIX shell takes it as one literal word. A quote inside closes the
// quoting, is escaped on its own and opens it again: a'b becomes 'a'\''b'.
std::string posix_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

// ---------------------------------------------------------------------------------------------
// list_apps, app_detail

Json app_row_json(const monitor::AppUsage& app) {
  Json row = Json::object();
  row["app"] = app.name;
  row["cpu_pct"] = rounded_json(static_cast<double>(app.cpu_percent));
  row["memory_mb"] = rounded_json(mb_of(app.memory_bytes));
  row["disk_read_kbps"] = rounded_json(kbps_of(app.disk_read_bps));
  row["disk_write_kbps"] = rounded_json(kbps_of(app.disk_write_bps));
  row["net_down_kbps"] = rounded_json(kbps_of(app.net_rx_bps));
  row["net_up_kbps"] = rounded_json(kbps_of(app.net_tx_bps));
  row["processes"] = app.process_count;
  row["trust"] = app.trust ? Json(trust_name(*app.trust)) : Json(nullptr);
  row["system_critical"] = app.critical;
  row["is_talvick"] = app.is_self;
  return row;
}

// Doesn't check the word itself: an unknown one passes through, and top_apps_tool falls back to
// cpu for it.
std::string sort_by_arg(const Json& args) {
  if (args.is_object())
    if (auto it = args.find("sort_by"); it != args.end() && it->is_string()) return it->get<std::string>();
  return "cpu";
}

std::size_t limit_arg(const Json& args) {
  auto n = whole_arg(args, "limit");
  if (!n) return 10;
  // 0 becomes 1 and 100 becomes 25. A missing, negative or fractional limit never gets here and
  // means 10.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 1, 25));
}

Json top_apps_tool(std::span<const monitor::AppUsage> apps, std::string_view sort_by, std::size_t limit) {
  // Holds the order really applied, which the answer reports as sorted_by, so an app that asked
  // for something unknown can see that it got cpu.
  std::string_view used = "cpu";
  if (sort_by == "memory" || sort_by == "disk" || sort_by == "network") used = sort_by;
  const auto key = [&](const monitor::AppUsage& a) -> double {
    if (used == "memory") return static_cast<double>(a.memory_bytes);
    if (used == "disk") return static_cast<double>(a.disk_read_bps + a.disk_write_bps);
    if (used == "network") return static_cast<double>(a.net_rx_bps + a.net_tx_bps);
    return static_cast<double>(a.cpu_percent);
  };
  // Pointers are sorted instead of the records, which would each carry their process list along.
  // They point into the caller's span.
  std::vector<const monitor::AppUsage*> refs;
  refs.reserve(apps.size());
  for (const auto& a : apps) refs.push_back(&a);
  // Compares the unrounded figures, so 1.04 comes before 1.01 although both are shown as 1.0. Ties
  // keep the order of the input.
  std::stable_sort(refs.begin(), refs.end(),
                   [&](const auto* a, const auto* b) { return greater_total(key(*a), key(*b)); });
  Json rows = Json::array();
  for (std::size_t i = 0; i < std::min(limit, refs.size()); ++i) rows.push_back(app_row_json(*refs[i]));
  Json out = Json::object();
  out["apps"] = std::move(rows);
  // Counts all apps passed in, not just the rows listed, so the reader can tell that the list was
  // cut.
  out["running_apps"] = apps.size();
  out["sorted_by"] = used;
  return out;
}

// The result points into apps, so it is valid only as long as the caller keeps that data. Names
// are compared without regard to case, and the first match wins.
core::Result<const monitor::AppUsage*> find_running_app(std::span<const monitor::AppUsage> apps,
                                                        const Json& args) {
  // This view refers to the string inside args. get_ref is needed for that: trimming a temporary
  // copy would leave the view pointing at freed memory.
  std::string_view query;
  if (args.is_object())
    if (auto it = args.find("app"); it != args.end() && it->is_string())
      query = core::trim_white_space(it->get_ref<const std::string&>());
  if (query.empty()) return core::fail(core::ErrorKind::InvalidInput, "“app” is missing.");
  const std::string lower = core::to_lower(query);
  for (const auto& app : apps)
    if (core::to_lower(app.name) == lower || app.id == lower) return &app;
  // The query is put on one line and cut to 60 characters, because it comes from the caller and is
  // repeated in the message.
  return core::fail(core::ErrorKind::NotFound,
                    fmt::format("No running app is called “{}”. list_apps shows the names.",
                                one_line_text(query, 60)));
}

// Adds up processes that share a name, then appends the groups to the usual app row. Sums are
// rounded once at the end: three processes at 0.04 give 0.12 and show as 0.1, where rounding each
// first would give 0.
Json process_groups_tool(const monitor::AppUsage& app) {
  struct Group {
    std::uint64_t count = 0;
    double cpu = 0;
    std::uint64_t memory = 0;
  };
  std::map<std::string, Group> groups;
  for (const auto& p : app.processes) {
    Group& g = groups[p.name];
    ++g.count;
    g.cpu += static_cast<double>(p.cpu_percent);
    g.memory += p.memory_bytes;
  }
  std::vector<Json> rows;
  for (const auto& [name, g] : groups) {
    Json row = Json::object();
    row["name"] = name;
    row["count"] = g.count;
    row["cpu_pct"] = rounded_json(g.cpu);
    row["memory_mb"] = rounded_json(mb_of(g.memory));
    rows.push_back(std::move(row));
  }
  // The map hands the rows over in name order, and the stable sort keeps that order among groups
  // with equal rounded cpu.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return json_number_or_zero(a["cpu_pct"]) > json_number_or_zero(b["cpu_pct"]);
  });
  Json out = app_row_json(app);
  out["process_groups"] = Json(std::move(rows));
  return out;
}

// ---------------------------------------------------------------------------------------------
// history

std::uint64_t history_minutes_arg(const Json& args) {
  auto n = whole_arg(args, "minutes");
  if (!n) return 60;
  // The range is one minute to one day. The upper bound also keeps the multiplication into
  // milliseconds in history_tool_points from overflowing.
  return std::clamp<std::uint64_t>(*n, 1, 1440);
}

core::Result<std::vector<monitor::TimelinePoint>> history_tool_points(monitor::History& history,
                                                                      std::uint64_t now_ms,
                                                                      std::uint64_t minutes) {
  const std::uint64_t span = minutes * 60'000;
  // Stops at 0 when the span reaches back past the start of the clock; the unsigned subtraction
  // would otherwise wrap to a huge time.
  const std::uint64_t from = now_ms > span ? now_ms - span : 0;
  // The lock is held until the query below has returned. A lock that fails and a database that
  // isn't there are told apart by their error kinds.
  auto locked = history.db.lock();
  if (!locked) return core::fail(core::ErrorKind::Poisoned, std::string(kPoisoned));
  if (!**locked)
    return core::fail(core::ErrorKind::Unavailable, history.error.value_or("history unavailable"));
  return monitor::timeline_points(***locked, from, now_ms, kHistoryToolPoints);
}

Json history_tool(std::span<const monitor::TimelinePoint> points, std::uint64_t minutes) {
  Json list = Json::array();
  for (const auto& p : points) {
    Json point = Json::object();
    point["ts_ms"] = p.ts_ms;
    point["cpu_pct_peak"] = rounded_json(static_cast<double>(p.cpu_percent));
    // The ratio is a fraction of one, so 0.5 is shown as 50.
    point["memory_used_pct"] = rounded_json(static_cast<double>(p.memory_ratio) * 100.0);
    point["internet_kbps_peak"] = rounded_json(kbps_of(p.net_bps));
    list.push_back(std::move(point));
  }
  Json out = Json::object();
  out["minutes"] = minutes;
  out["note"] = points.empty() ? "Nothing recorded in that time (history may be off)." : "";
  out["points"] = std::move(list);
  return out;
}

// ---------------------------------------------------------------------------------------------
// list_flows

core::Result<std::vector<PipelineSummary>> pipeline_summaries(pipelines::engine::Pipelines& p) {
  auto listed = pipelines::service::list_pipelines(p);
  if (!listed) return std::unexpected(listed.error());
  std::vector<pipelines::store::RunSummary> runs;
  if (p.store)
    if (auto latest = pipelines::store::latest_runs(*p.store)) runs = std::move(*latest);
  std::vector<PipelineSummary> out;
  out.reserve(listed->size());
  for (const auto& item : *listed) {
    PipelineSummary s;
    s.id = item.workflow.id;
    s.name = item.workflow.name;
    s.switched_on = item.workflow.enabled;
    for (const auto& run : runs) {
      if (run.workflow_id != s.id) continue;
      PipelineSummary::LastRun last;
      const std::string_view status = pipelines::store::run_status_name(run.status);
      if (!status.empty()) last.status = std::string(status);
      last.at_ms = run.started_at;
      s.last_run = std::move(last);
      // The first run with a matching id is the one used, so the result depends on the order
      // latest_runs gives.
      break;
    }
    out.push_back(std::move(s));
  }
  return out;
}

Json flows_answer_json(std::span<const PipelineSummary> summaries) {
  Json list = Json::array();
  for (const auto& s : summaries) {
    Json row = Json::object();
    row["name"] = s.name;
    row["switched_on"] = s.switched_on;
    // Null covers both a pipeline with no run and one whose runs couldn't be read.
    if (!s.last_run) {
      row["last_run"] = nullptr;
    } else {
      Json run = Json::object();
      run["status"] = s.last_run->status.value_or("");
      run["at_ms"] = s.last_run->at_ms ? Json(*s.last_run->at_ms) : Json(nullptr);
      row["last_run"] = std::move(run);
    }
    list.push_back(std::move(row));
  }
  Json out = Json::object();
  out["pipelines"] = std::move(list);
  return out;
}

// ---------------------------------------------------------------------------------------------
// app_connections, browser_sites

Json app_connections_tool(std::string_view app_name, const monitor::AppConnections& c) {
  Json out = Json::object();
  out["app"] = app_name;
  // A reason means the connections couldn't be given. The answer then ends without a remotes key,
  // so it can't be mistaken for an app with no connections.
  if (c.reason) {
    out["available"] = false;
    out["reason"] = *c.reason;
    return out;
  }
  out["available"] = true;
  Json remotes = Json::array();
  for (const auto& r : c.remotes) {
    Json row = Json::object();
    row["address"] = r.ip;
    row["scope"] = r.local ? "local" : "internet";
    row["host"] = optional_text(r.host);
    // The full country name is preferred, then the shorter country field, then null.
    row["country"] = r.country_name ? Json(*r.country_name) : optional_text(r.country);
    row["network_owner"] = optional_text(r.org);
    row["ports"] = r.endpoints;
    // With TCP only, the traffic keys are left out instead of being sent as 0, which would read as
    // no traffic; the note added below goes with that.
    if (!c.tcp_only) {
      row["down_kbps"] = rounded_json(kbps_of(r.rx_bps));
      row["up_kbps"] = rounded_json(kbps_of(r.tx_bps));
      row["received_mb"] = rounded_json(mb_of(r.bytes_in));
      row["sent_mb"] = rounded_json(mb_of(r.bytes_out));
    }
    row["open"] = r.open;
    remotes.push_back(std::move(row));
  }
  out["remotes"] = std::move(remotes);
  out["more_not_listed"] = c.more;
  if (c.tcp_only) out["note"] = kTcpOnlyNote;
  return out;
}

// Shortens a host to the part that names the site, by a simple rule and not a full list of public
// suffixes. mail.example.com gives example.com, and shop.example.co.uk gives example.co.uk.
std::string registrable_domain(std::string_view site) {
  std::string_view host = core::trim_white_space(site);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return "";
  const std::string lower = core::to_lower(host);
  if (is_ip_address(lower) || lower.find('.') == std::string::npos) return lower;
  // The labels are views into lower, which must stay alive and unchanged until the result is
  // joined.
  std::vector<std::string_view> labels;
  std::string_view rest = lower;
  while (true) {
    const std::size_t dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  std::size_t keep = 2;
  // A two-character ending after one of the words below is treated as a two-part suffix, so three
  // labels are kept. Code points are counted so that a non-ASCII ending is measured in characters.
  // With two labels, as in co.uk, both are kept.
  if (labels.size() >= 3 && char_count(labels.back()) == 2) {
    const std::string_view second = labels[labels.size() - 2];
    if (second == "com" || second == "net" || second == "org" || second == "gov" || second == "edu" ||
        second == "co" || second == "ac")
      keep = 3;
  }
  std::string out;
  // The subtraction can't wrap: a host that gets here has a dot and so at least two labels, and
  // keep is 3 only when there are three.
  for (std::size_t i = labels.size() - keep; i < labels.size(); ++i) {
    if (!out.empty()) out += '.';
    out += labels[i];
  }
  return out;
}

std::vector<SiteTab> site_tabs(std::span<const monitor::AppTab> tabs) {
  std::vector<SiteTab> out;
  out.reserve(tabs.size());
  for (const auto& t : tabs) out.push_back({t.site, t.pids, t.audible});
  return out;
}

Json browser_sites_tool(const monitor::AppUsage& browser, std::span<const SiteTab> tabs) {
  struct Group {
    std::uint64_t tabs = 0;
    bool sound = false;
    double cpu = 0;
    std::uint64_t memory = 0;
  };
  std::map<std::string, Group> groups;
  for (const auto& tab : tabs) {
    Group& g = groups[registrable_domain(tab.site)];
    ++g.tabs;
    // One audible tab is enough to mark the whole site as playing sound.
    g.sound = g.sound || tab.audible;
    for (std::uint32_t pid : tab.pids) {
      auto it = std::find_if(browser.processes.begin(), browser.processes.end(),
                             [&](const monitor::ProcessInfo& p) { return p.pid == pid; });
      // A process id that isn't in the browser's list, for example because it has ended, adds no
      // load; the tab is still counted.
      if (it == browser.processes.end()) continue;
      g.cpu += static_cast<double>(it->cpu_percent);
      g.memory += it->memory_bytes;
    }
  }
  std::vector<Json> rows;
  for (const auto& [site, g] : groups) {
    Json row = Json::object();
    row["site"] = site;
    row["tabs"] = g.tabs;
    row["cpu_pct"] = rounded_json(g.cpu);
    row["memory_mb"] = rounded_json(mb_of(g.memory));
    row["playing_sound"] = g.sound;
    rows.push_back(std::move(row));
  }
  // Rows arrive sorted by site from the map, so sites with equal rounded cpu stay in alphabetical
  // order.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return json_number_or_zero(a["cpu_pct"]) > json_number_or_zero(b["cpu_pct"]);
  });
  Json out = Json::object();
  out["browser"] = browser.name;
  out["sites"] = Json(std::move(rows));
  return out;
}

// ---------------------------------------------------------------------------------------------
// hardware

const LocalModel& suggest_local_model(const monitor::HardwareInfo& hw) { return ai::suggest_local_model(hw); }

std::string model_fit_reason(const monitor::HardwareInfo& hw, const LocalModel& model) {
  return ai::recommendation_reason(hw, model);
}

Json local_ai_fit_tool(const monitor::HardwareInfo& hw) {
  // Sizes are divided by 2^30, so 17,179,869,184 bytes show as 16.
  const double gib = 1073741824.0;
  Json out = Json::object();
  out["os"] = hw.os;
  out["arch"] = hw.arch;
  out["cpu"] = hw.cpu_name;
  out["logical_cores"] = hw.logical_cores;
  out["physical_cores"] = hw.physical_cores ? Json(*hw.physical_cores) : Json(nullptr);
  out["memory_gb"] = rounded_json(static_cast<double>(hw.memory_bytes) / gib);
  out["unified_memory"] = hw.unified_memory;
  Json gpus = Json::array();
  for (const auto& gpu : hw.gpus) {
    Json g = Json::object();
    g["name"] = gpu.name;
    // Graphics memory that isn't known is null, not 0, which would read as a card with no memory.
    g["memory_gb"] = gpu.memory_bytes ? rounded_json(static_cast<double>(*gpu.memory_bytes) / gib) : Json(nullptr);
    g["usable_for_local_ai"] = gpu.usable_for_ai;
    gpus.push_back(std::move(g));
  }
  out["gpus"] = std::move(gpus);
  const LocalModel& model = suggest_local_model(hw);
  Json suggested = Json::object();
  suggested["model"] = model.label;
  suggested["ollama_tag"] = model.tag;
  // The reason is asked for with the very model chosen above, so the label, tag and explanation
  // describe the same choice.
  suggested["why"] = model_fit_reason(hw, model);
  out["suggested_local_model"] = std::move(suggested);
  return out;
}

}  // namespace talvick::mcp_server
