/*
 * Polls Log Analytics for the log triggers and runs the two log steps. A poll goes through
 * AzureWatch::poll, which handles the account and the hold after failures, into
 * AzureLogWatch::check, which loads the stored LogPos, fetches the rows that arrived since its
 * mark, groups them by kind and saves the position again. A first poll, or one whose scope has
 * changed, only fills that memory and reports nothing. The run functions keep no position: they
 * query a span of logged time and turn the rows into one output.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/crypto.h"
#include "core/diag.h"
#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/azure/steps.h"

namespace talvick::pipelines::nodes::azure {

namespace {

// Limits how far back a poll looks after a long pause; also the span searched for known kinds and
// for the sample line of a run without input.
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kLateMs = 7'200'000;  // lines logged up to 2 h before they arrive
// A first poll marks the lines that arrived in the last ten minutes as seen, so the next one
// doesn't report them.
constexpr std::int64_t kFirstLookMs = 600'000;
// A kind last logged longer ago than this counts as new again.
constexpr std::int64_t kThirtyDaysMs = 2'592'000'000;
constexpr std::size_t kPage = 1000;
constexpr std::size_t kMostKinds = 10;

registry::StepOutcome failed(registry::StepError e) { return registry::StepFailed{std::move(e)}; }

// A missing or unreadable time becomes 0, which loses against a real time in std::max and so can't
// move a mark forward.
std::int64_t time_of(const Json& row, std::string_view column) {
  const Json& v = member(row, {column});
  if (!v.is_string()) return 0;
  return core::parse_timestamp_ms(v.get_ref<const std::string&>()).value_or(0);
}

// Lines without an id are told apart by arrival and text, so two with the same text and arrival
// millisecond count as one.
std::string line_id(const Json& row, std::int64_t arrived) {
  const std::string id = text_member(row, "TkId");
  if (!id.empty()) return id;
  return fmt::format("{}:{}", arrived, text_member(row, "TkText"));
}

Json first_of_kind(const LogWorkspace& ws, const Json& row, std::size_t count) {
  Json item = log_row_record(ws, row);
  item["count"] = count;
  item["firstSeen"] = text_member(row, "TkTime");
  return item;
}

// Severity is not part of the identity: changing it keeps the stored position, while changing one
// of these five settings starts over.
std::string log_watch(const Json& settings) {
  return watch_identity(settings, {"subscription", "resourceGroup", "service", "resource", "workspace"});
}

}  // namespace

// A plain cast would turn a value above the signed range into a negative time; here it becomes the
// largest signed value.
std::int64_t check_time(std::uint64_t at_ms) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(at_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

// The flag decides on the separator, not a test for an empty result, so empty values keep their
// place: "" and then "rg" give "|rg".
std::string watch_identity(const Json& settings, std::initializer_list<std::string_view> keys) {
  std::string out;
  bool first = true;
  for (auto key : keys) {
    if (!first) out += '|';
    first = false;
    out += text_member(settings, key);
  }
  return out;
}

// The prefix keeps service-given groups apart from hashes of table and reduced text. These keys
// are stored in LogPos::kinds, so a change to their form would make known kinds look new.
std::string log_kind_key(const Json& row) {
  const std::string group = text_member(row, "TkGroup");
  if (!group.empty()) return "p:" + group;
  const std::string digest =
      core::sha256(text_member(row, "TkTable") + "\n" + cloud_logs::error_kind_key(text_member(row, "TkText")));
  return "h:" + core::to_hex(std::string_view(digest).substr(0, 8));
}

std::expected<std::vector<Json>, ApiError> fetch_new_log_rows(const AzureAccess& access, const LogWorkspace& ws,
                                                             const Json& settings, cloud_logs::LogPos& pos,
                                                             std::int64_t now) {
  // With the mark 5 minutes ago, lines logged in the last 2 h 5 min qualify; with the mark 3 days
  // ago the span stops at 26 h, though arrival still counts from the mark.
  LogWindow window{LogWindow::Form::ArrivedSince, std::max(pos.hw, now - kDayMs) - kLateMs, pos.hw};
  const std::string query =
      build_log_query(settings, ws.subscription, ws.tables, window, min_severity_setting(settings, "ERROR"), kPage);
  auto rows = run_log_query(access, ws, query);
  // pos is untouched up to here, so a failed query leaves the old position in place.
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::int64_t mark = pos.hw;
  std::vector<Json> fresh;
  for (auto& row : *rows) {
    const std::int64_t arrived = time_of(row, "TkArrived");
    mark = std::max(mark, arrived);
    // Only an id not met before makes a row fresh; a known one just has its arrival renewed.
    if (pos.seen.insert_or_assign(line_id(row, arrived), arrived).second) fresh.push_back(std::move(row));
  }
  const bool full = rows->size() >= kPage;
  // A full page of known lines that all arrived at the mark would come back on the next poll too,
  // so the mark moves on by 1 ms.
  if (full && fresh.empty() && mark == pos.hw) mark = pos.hw + 1;
  pos.partial = full;
  pos.hw = mark;
  cloud_logs::prune_log_memory(pos);
  return fresh;
}

// ---------------------------------------------------------------------------------------------
// The log triggers

AzureWatch::AzureWatch(std::string memory_key, Json settings, std::optional<std::string> account,
                       std::shared_ptr<engine::PipelineHost> host, std::string_view service, std::string_view what)
    : settings_(std::move(settings)),
      memory_key_(std::move(memory_key)),
      account_(std::move(account)),
      host_(std::move(host)),
      service_(service),
      what_(what) {}

// While a hold lasts, its message is returned again without calling check. A missing account fails
// before the hold is consulted and isn't logged.
engine::TriggerItems AzureWatch::poll(std::uint64_t at_ms) {
  if (!account_) return core::fail(core::ErrorKind::Other, "No Microsoft account is connected to this trigger.");
  const std::int64_t now = check_time(at_ms);
  std::string message;
  if (auto held = hold_.holds(now)) {
    message = *held;
  } else if (auto items = check(now)) {
    return std::move(*items);
  } else {
    message = hold_.fail(now, items.error(), service_);
  }
  core::diag("pipelines: ", fmt::format("Azure {} check failed: {}", what_, message));
  return core::fail(core::ErrorKind::Other, message);
}

// account is copied to the base, not moved: the order in which arguments are evaluated is
// unspecified, and a move could empty it before the key is built. Mode and account in the key give
// each its own memory.
AzureLogWatch::AzureLogWatch(LogMode mode, Json settings, const std::string& trigger_key,
                             std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host)
    : AzureWatch(fmt::format("azure-{}/{}/{}", mode == LogMode::Lines ? "logs" : "kinds", trigger_key,
                             account.value_or("")),
                 std::move(settings), account, std::move(host), "Azure Log Analytics", "log"),
      mode_(mode) {}


std::expected<std::vector<Json>, ApiError> AzureLogWatch::check(std::int64_t now) {
  const AzureAccess access{*host_, *account_};
  auto ws = resolve_log_workspace(access, settings_, now);
  if (!ws) return std::unexpected(std::move(ws.error()));
  const std::string watch = log_watch(settings_);
  std::optional<cloud_logs::LogPos> memory;
  if (auto stored = host_->read_cursor(memory_key_)) memory = cloud_logs::read_log_pos(*stored);
  if (memory && memory->watch != watch) memory.reset();  // another workspace or scope: start over

  if (!memory) {
    cloud_logs::LogPos pos;
    pos.hw = now - kFirstLookMs;
    pos.since = now;
    pos.watch = watch;
    auto noted = fetch_new_log_rows(access, *ws, settings_, pos, now);
    // Nothing is saved on failure, so the next poll is a first poll again.
    if (!noted) return std::unexpected(std::move(noted.error()));
    if (mode_ == LogMode::Kinds) {
      // Learns the kinds already present in the last day, so that old errors aren't reported as
      // new once the trigger is switched on.
      const std::string query = build_log_query(settings_, ws->subscription, ws->tables,
                                                LogWindow{LogWindow::Form::Since, now - kDayMs, 0},
                                                min_severity_setting(settings_, "ERROR"), kPage);
      auto rows = run_log_query(access, *ws, query);
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const auto& row : *rows) {
        auto& kind = pos.kinds[log_kind_key(row)];
        kind = std::max(kind, time_of(row, "TkTime"));
      }
    }
    cloud_logs::prune_log_memory(pos);
    cloud_logs::save_log_memory(*host_, memory_key_, pos);
    return std::vector<Json>{};
  }

  cloud_logs::LogPos pos = std::move(*memory);
  auto rows = fetch_new_log_rows(access, *ws, settings_, pos, now);
  if (!rows) return std::unexpected(std::move(rows.error()));

  // Kinds in the order they first occur, with the first line and the count of each.
  std::vector<std::string> order;
  // Points into *rows, which must stay unchanged until the items are built. Rows A, B, A give the
  // order A, B with counts 2 and 1.
  std::map<std::string, std::pair<const Json*, std::size_t>> kinds;
  std::vector<std::string> fresh_kinds;
  for (const auto& row : *rows) {
    const std::string key = log_kind_key(row);
    auto [it, added] = kinds.try_emplace(key, &row, 0);
    ++it->second.second;
    if (added) order.push_back(key);
    if (mode_ == LogMode::Kinds) {
      auto known = pos.kinds.find(key);
      // Has to be decided before the time below is updated, or the row would make its own kind
      // known.
      const bool is_new = known == pos.kinds.end() || known->second < now - kThirtyDaysMs;
      // A row with an unreadable time leaves its kind at 0, so the next such row looks new too;
      // the search keeps it from being listed twice.
      if (is_new && std::find(fresh_kinds.begin(), fresh_kinds.end(), key) == fresh_kinds.end())
        fresh_kinds.push_back(key);
      auto& latest = pos.kinds[key];
      latest = std::max(latest, time_of(row, "TkTime"));
    }
  }
  std::vector<Json> items;
  const auto& reported = mode_ == LogMode::Lines ? order : fresh_kinds;
  for (std::size_t i = 0; i < reported.size() && i < kMostKinds; ++i) {
    const auto& [row, count] = kinds[reported[i]];
    Json item = first_of_kind(*ws, *row, count);
    if (mode_ == LogMode::Kinds) item["kind"] = reported[i];
    items.push_back(std::move(item));
  }
  if (reported.size() > kMostKinds) {
    // items can't be empty here. With 13 kinds, ten are returned and the last carries moreKinds 3.
    if (mode_ == LogMode::Lines) items.back()["moreKinds"] = reported.size() - kMostKinds;
    core::diag("pipelines: ", fmt::format("Azure log check: {} more not reported", reported.size() - kMostKinds));
  }
  cloud_logs::prune_log_memory(pos);
  // Saved with all fetched rows noted, including those of kinds beyond the first ten.
  cloud_logs::save_log_memory(*host_, memory_key_, pos);
  return items;
}

// ---------------------------------------------------------------------------------------------
// Runs

namespace {

// Takes text only, a JSON number gives nothing. "+5" and "-5" are read; "+-5", "5m", an empty text
// and values beyond 64 bits are not.
std::optional<std::int64_t> whole_number(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view t = v.get_ref<const std::string&>();
  if (t.starts_with('+')) {
    t.remove_prefix(1);
    if (t.starts_with('-')) return std::nullopt;  // one sign only
  }
  if (t.empty() || t.starts_with('+')) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// Zero becomes 1 and 5000 becomes 200; a negative, fractional or non-numeric value falls back to
// 50.
std::size_t max_lines(const Json& v) {
  if (v.is_number_unsigned()) return std::clamp<std::uint64_t>(v.get<std::uint64_t>(), 1, 200);
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n < 0 ? 50 : static_cast<std::size_t>(std::clamp<std::int64_t>(n, 1, 200));
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The cap keeps the cast within the integer range: 1e30 is compared with 1e18, differs, and so
    // gives 50.
    if (d >= 0 && d == static_cast<double>(static_cast<std::int64_t>(std::min(d, 1e18))))
      return static_cast<std::size_t>(std::clamp(d, 1.0, 200.0));
  }
  return 50;
}

}  // namespace

registry::StepOutcome azure_read_logs_run(const registry::StepContext& context, const Json& settings, const Json&) {
  if (!context.account) return failed(registry::not_retryable("Connect this step to a Microsoft account's Azure node."));
  const AzureAccess access{engine::pipeline_host(context), *context.account};
  const std::int64_t now = context.now_ms;
  auto ws = resolve_log_workspace(access, settings, now);
  if (!ws) return failed(azure_step_error(std::move(ws.error())));
  std::int64_t start = now - 3'600'000;
  // The limits keep the product within 64 bits; a value outside them, or no number, leaves the
  // start one hour back.
  if (auto minutes = whole_number(member(settings, {"minutes"}));
      minutes && *minutes > std::numeric_limits<std::int64_t>::min() / 60'000 &&
      *minutes < std::numeric_limits<std::int64_t>::max() / 60'000)
    start = now - *minutes * 60'000;
  const std::size_t limit = max_lines(member(settings, {"max"}));
  // One row more than wanted shows whether lines were cut: for 50 it asks for 51, and a 51st row
  // sets truncated and is dropped.
  const std::string query = build_log_query(settings, ws->subscription, ws->tables,
                                            LogWindow{LogWindow::Form::Since, start, 0},
                                            min_severity_setting(settings, "DEBUG"), limit + 1);
  auto rows = run_log_query(access, *ws, query);
  if (!rows) return failed(azure_step_error(std::move(rows.error())));
  const bool truncated = rows->size() > limit;
  if (truncated) rows->resize(limit);
  // Rows come newest first, so the cut above removes the oldest; the output then reads from old to
  // new.
  std::reverse(rows->begin(), rows->end());
  Json entries = Json::array();
  std::string text;
  for (const auto& row : *rows) {
    Json record = log_row_record(*ws, row);
    if (!text.empty()) text += '\n';
    // Needs these four members to be strings, and must run before record is moved into entries.
    text += fmt::format("{} {} {}: {}", record["time"].get<std::string>(), record["severity"].get<std::string>(),
                        record["resource"].get<std::string>(), record["text"].get<std::string>());
    entries.push_back(std::move(record));
  }
  Json left_out = Json::array();
  for (const auto& t : ws->left_out) left_out.push_back(t);
  Json out = Json::object();
  out["cloud"] = "azure";
  out["subscription"] = ws->subscription;
  out["resource"] = watched_scope_label(settings);
  out["count"] = entries.size();
  out["truncated"] = truncated;
  out["entries"] = std::move(entries);
  out["text"] = std::move(text);
  out["query"] = query;
  out["leftOut"] = std::move(left_out);
  out["link"] = portal_link(ws->tenant, ws->workspace) + "/logs";
  return registry::StepOutput{std::move(out), std::nullopt};
}

// A fired trigger hands its item in as input and it passes through unchanged. Without input, the
// newest matching line of the last day stands in, with a count of 1, and the stored position isn't
// touched.
registry::StepOutcome azure_log_trigger_run(const registry::StepContext& context, const Json& settings,
                                            const Json& input) {
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  if (!context.account) return failed(registry::not_retryable("Connect this step to a Microsoft account's Azure node."));
  const AzureAccess access{engine::pipeline_host(context), *context.account};
  auto ws = resolve_log_workspace(access, settings, context.now_ms);
  if (!ws) return failed(azure_step_error(std::move(ws.error())));
  const std::string query = build_log_query(settings, ws->subscription, ws->tables,
                                            LogWindow{LogWindow::Form::Since, context.now_ms - kDayMs, 0},
                                            min_severity_setting(settings, "ERROR"), 1);
  auto rows = run_log_query(access, *ws, query);
  if (!rows) return failed(azure_step_error(std::move(rows.error())));
  if (rows->empty()) return failed(registry::not_retryable("No log line in the last 24 hours matches these settings."));
  return registry::StepOutput{first_of_kind(*ws, rows->front(), 1), std::nullopt};
}

}  // namespace talvick::pipelines::nodes::azure
