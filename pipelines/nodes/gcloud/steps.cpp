/*
 * Reads Google Cloud log lines for two triggers and for a step that returns recent lines. A
 * watcher's poll calls check, which loads the stored position from the host, reads the lines that
 * are new since then, turns them into items by kind and saves the position last, so a failed read
 * leaves the stored position as it was. The two run functions keep no position: they ask
 * allow_log_read for a place in the project's budget and then request one page, newest first.
 * Kinds are told apart by log_kind_key in both watcher modes, and settings that can't be used fall
 * back to defaults or come back as errors before a request is made.
 */
#include "pipelines/nodes/gcloud/steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "core/diag.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/gcloud/logging.h"
#include "pipelines/nodes/gcloud/answers.h"

namespace talvick::pipelines::nodes::gcloud {

namespace {

using core::Json;
using engine::ApiError;
using registry::StepFailed;
using registry::StepOutput;

constexpr std::int64_t kDayMs = 86'400'000;
// Five minutes: on a first check for new kinds, only lines at most this old have their insert ids
// remembered.
constexpr std::int64_t kRecentMs = 300'000;
constexpr std::int64_t kThirtyDaysMs = 2'592'000'000;
// The limit on items from one check. Kinds beyond it are counted in Lines mode and remembered in
// Kinds mode, but get no item.
constexpr std::size_t kMostKinds = 10;
constexpr std::uint64_t kBudgetWaitMs = 60'000;
constexpr std::string_view kScopePrefix = "https://www.googleapis.com/auth/";

registry::StepOutcome failed(registry::StepError e) { return StepFailed{std::move(e)}; }

// The refusal is made here before a request is sent, so it is marked retryable with a wait of
// 60,000 ms instead of ending the step for good.
registry::StepError budget_refused(std::string_view project) {
  registry::StepError e{core::ErrorKind::Other, log_budget_message(project), true, kBudgetWaitMs};
  return e;
}

// firstSeen is a copy of the given entry's own time. A caller that counts several lines must
// therefore pass the first line of the group, or firstSeen would name a later one.
Json counted_item(std::string_view project, const Json& entry, std::size_t count) {
  Json item = log_entry_item(project, entry);
  item["count"] = count;
  item["firstSeen"] = item["time"];
  return item;
}

// A whole number of minutes ("+15", "-3"), else 60.
std::int64_t window_minutes(const Json& settings) {
  auto it = settings.is_object() ? settings.find("minutes") : settings.end();
  if (it == settings.end() || !it->is_string()) return 60;
  const std::string text = it->get<std::string>();
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  // Takes off one sign at most, so "+-5" still has a "-" and fails the digit test below. That test
  // is needed because from_chars would itself accept a leading minus. A lone "+" leaves nothing
  // and also gives 60.
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 60;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number too long for 64 bits passes the digit test but is reported as out of range here, and
  // so becomes 60 as well.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 60;
  if (negative) n = -n;
  return n;
}

// Gives a limit from 1 to 200. Whole numbers are pulled into that range, so 0 becomes 1 and 500
// becomes 200, while a missing, negative or fractional value such as 20.5 gives 50. Clamping comes
// before the cast, so a huge number never reaches the integer conversion.
std::size_t line_limit(const Json& settings) {
  auto it = settings.is_object() ? settings.find("max") : settings.end();
  if (it == settings.end() || !it->is_number()) return 50;
  const double v = it->get<double>();
  if (v < 0 || std::floor(v) != v) return 50;
  return static_cast<std::size_t>(std::clamp(v, 1.0, 200.0));
}

// The minutes can be as large as a 64-bit number allows, and times 60,000 that no longer fits 64
// bits. The sum is done in 128 bits and cut to the nearest 64-bit limit. Negative minutes give a
// start later than now.
std::int64_t saturating_minus(std::int64_t now, std::int64_t minutes) {
  const __int128 start = static_cast<__int128>(now) - static_cast<__int128>(minutes) * 60'000;
  if (start < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  if (start > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(start);
}

// A part that isn't a string is left blank but keeps its separators, so an entry without a
// resource reads "<time> DEFAULT : second".
std::string line_text(const Json& item) {
  const auto part = [&](std::string_view key) {
    const Json& v = item[std::string(key)];
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  return fmt::format("{} {} {}: {}", part("time"), part("severity"), part("resource"), part("text"));
}

}  // namespace

// Error Reporting's own group decides when the entry has one, and only the first group is looked
// at. Without a usable group id, the key comes from the resource type and the text. Stored
// memories use these keys, so a change to how they are formed makes known kinds look new.
std::string log_kind_key(const Json& entry) {
  if (entry.is_object()) {
    auto groups = entry.find("errorGroups");
    if (groups != entry.end() && groups->is_array() && !groups->empty() && groups->front().is_object()) {
      auto id = groups->front().find("id");
      if (id != groups->front().end() && id->is_string()) return "g:" + id->get<std::string>();
    }
  }
  // Stays empty when the entry names no resource type; such a line still gets a key, from its
  // text.
  std::string type;
  if (entry.is_object() && entry.contains("resource") && entry["resource"].is_object() &&
      entry["resource"].contains("type") && entry["resource"]["type"].is_string())
    type = entry["resource"]["type"].get<std::string>();
  return cloud_logs::error_kind_id(type, entry_payload_text(entry));
}

// Goes through the lines once, noting each kind's first line and counting the rest, then builds
// the items in order of first appearance. The groups point into the caller's vector, so it must
// stay unchanged until the items are built.
std::vector<Json> group_log_lines(std::string_view project, const std::vector<Json>& lines) {
  std::vector<std::pair<std::string, const Json*>> groups;  // in order of each kind's first line
  std::map<std::string, std::size_t> counts;
  for (const Json& line : lines) {
    std::string key = log_kind_key(line);
    // The key is copied into the map before it is moved into the group, and the count is zero only
    // the first time a kind is met.
    if (counts[key]++ == 0) groups.emplace_back(std::move(key), &line);
  }
  std::vector<Json> items;
  for (std::size_t i = 0; i < groups.size() && i < kMostKinds; ++i)
    items.push_back(counted_item(project, *groups[i].second, counts[groups[i].first]));
  // More than ten groups means that ten items were just added, so back() exists. With 13 kinds the
  // tenth item says that 3 more were left out.
  if (groups.size() > kMostKinds) items.back()["moreKinds"] = groups.size() - kMostKinds;
  return items;
}

// The memory key is built from the account before the account is moved into its member, which
// holds because memory_key_ is declared ahead of account_. The mode is part of the key, so the two
// triggers never share a position, for example "gcloud-logs/w1/t1/acct" against
// "gcloud-kinds/w1/t1/acct".
GcloudLogWatch::GcloudLogWatch(LogMode mode, Json settings, const std::string& trigger_key,
                               std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host)
    : mode_(mode),
      settings_(std::move(settings)),
      memory_key_(fmt::format("gcloud-{}/{}/{}", mode == LogMode::Lines ? "logs" : "kinds", trigger_key,
                              account.value_or(""))),
      account_(std::move(account)),
      host_(std::move(host)) {}

engine::TriggerItems GcloudLogWatch::poll(std::uint64_t at_ms) {
  auto items = check(clamp_now(at_ms));
  if (!items) core::diag("pipelines: ", fmt::format("Google Cloud log check failed: {}", items.error().message));
  return items;
}

// The first check of a watch only records where to start and returns no items. Later checks return
// what is new. Every error returns before the save, so the next check starts again from the same
// stored position.
core::Result<std::vector<Json>> GcloudLogWatch::check(std::int64_t now) {
  if (!account_) return core::fail(core::ErrorKind::Other, "No Google account is connected to this trigger.");
  // While an earlier failure's hold lasts, the check ends here with the hold's message and no
  // request is made.
  if (auto held = hold_.holds(now)) return core::fail(core::ErrorKind::Other, *held);
  // Errors from the settings and the reads pass through hold_.fail, which words the message and
  // can start a hold. After a 429, for example, checks are refused for the next minute.
  const auto give_up = [&](const ApiError& e) {
    return core::fail(core::ErrorKind::Other, hold_.fail(now, e, "Google Cloud Logging"));
  };
  auto project = gcloud_project_setting(settings_);
  if (!project) return give_up(project.error());
  const std::string base = build_log_filter(settings_, "ERROR");

  // What the memory is of: another project, service or resource starts over with a first check,
  // so an edit of the step starts no runs for what was already there.
  const std::string watch = fmt::format("{}|{}|{}", *project, text_of(settings_, "service"),
                                        text_of(settings_, "resource"));
  std::optional<cloud_logs::LogPos> memory;
  if (auto stored = host_->read_cursor(memory_key_)) memory = cloud_logs::read_log_pos(*stored);
  if (memory && memory->watch != watch) memory.reset();
  if (!memory) {
    cloud_logs::LogPos fresh;
    // The position starts at now, so lines logged earlier start no runs. In Lines mode nothing
    // needs to be read for this, and the first check makes no request.
    fresh.hw = fresh.since = now;
    fresh.watch = watch;
    if (mode_ == LogMode::Kinds) {
      // The last day's errors are learnt so that they don't count as new later.
      auto read = read_log_pages(*host_, *account_, *project, log_filter_since(base, now - kDayMs), true, 1000, now);
      if (!read) return give_up(read.error());
      for (const auto& e : read->entries) {
        const std::int64_t time = entry_time_ms(e, now);
        // The conditional yields a temporary copy, which this reference keeps alive for the rest
        // of the loop body. An entry without an insertId gives null and is skipped by the
        // is_string test.
        const Json& id = e.is_object() && e.contains("insertId") ? e["insertId"] : Json();
        if (time >= now - kRecentMs && id.is_string()) fresh.seen[id.get<std::string>()] = time;
        auto [kind, added] = fresh.kinds.try_emplace(log_kind_key(e), time);
        // try_emplace leaves an existing time alone, so the later of the two is set by hand. The
        // thirty-day rule counts from when a kind was last met.
        if (!added) kind->second = std::max(kind->second, time);
      }
      cloud_logs::prune_log_memory(fresh);
    }
    cloud_logs::save_log_memory(*host_, memory_key_, fresh);
    return std::vector<Json>{};
  }

  cloud_logs::LogPos pos = std::move(*memory);
  auto lines = read_new_log_lines(*host_, *account_, *project, base, pos, now);
  if (!lines) return give_up(lines.error());
  std::vector<Json> items;
  if (mode_ == LogMode::Lines) {
    items = group_log_lines(*project, *lines);
  } else {
    // All lines are counted before an item is built, so the item made from a kind's first line
    // carries the total for the whole check.
    std::map<std::string, std::size_t> counts;
    std::vector<std::string> keys;
    for (const auto& line : *lines) keys.push_back(log_kind_key(line));
    for (const auto& k : keys) ++counts[k];
    std::vector<std::size_t> fresh_kinds;  // indexes of each new kind's first line
    for (std::size_t i = 0; i < lines->size(); ++i) {
      const std::int64_t time = entry_time_ms((*lines)[i], now);
      auto known = pos.kinds.find(keys[i]);
      // Age is judged by the stored time, before the update below replaces it: a kind last met 29
      // days ago is old, one met 31 days ago is new again. The search in fresh_kinds keeps a kind
      // from being listed twice.
      const bool old = known != pos.kinds.end() && known->second >= now - kThirtyDaysMs;
      if (!old && std::none_of(fresh_kinds.begin(), fresh_kinds.end(), [&](std::size_t j) { return keys[j] == keys[i]; }))
        fresh_kinds.push_back(i);
      // Runs for every line, including those of kinds past the tenth. Without it, the kinds that
      // got no item now would be reported as new at the next check.
      if (known == pos.kinds.end()) pos.kinds.emplace(keys[i], time);
      else known->second = std::max(known->second, time);
    }
    for (std::size_t n = 0; n < fresh_kinds.size() && n < kMostKinds; ++n) {
      const std::size_t i = fresh_kinds[n];
      Json item = counted_item(*project, (*lines)[i], counts[keys[i]]);
      item["kind"] = keys[i];
      items.push_back(std::move(item));
    }
  }
  cloud_logs::prune_log_memory(pos);
  cloud_logs::save_log_memory(*host_, memory_key_, pos);
  return items;
}

// With an event as input the step hands it on unchanged and needs neither an account nor a
// project. With null input it fetches a sample: the newest matching line of the last 24 hours,
// with a count of 1.
registry::StepOutcome gcloud_log_trigger_run(const registry::StepContext& context, const Json& settings,
                                             const Json& input) {
  if (!input.is_null()) return StepOutput{input, std::nullopt};
  if (!context.account) return failed(registry::not_retryable(std::string(kNoGoogleAccount)));
  auto project = gcloud_project_setting(settings);
  if (!project) return failed(engine::step_error_from_api(std::move(project.error())));
  // The second argument of build_log_filter is the severity used when the settings name none, the
  // same "ERROR" as in the watcher, so the sample matches what the trigger would pick up.
  const std::string filter = log_filter_since(build_log_filter(settings, "ERROR"), context.now_ms - kDayMs);
  if (!allow_log_read(*project, context.now_ms)) return failed(budget_refused(*project));
  auto page = list_log_entries(engine::pipeline_host(context), *context.account, *project, filter, true, 1,
                               std::nullopt);
  if (!page) return failed(engine::step_error_from_api(std::move(page.error())));
  if (page->entries.empty())
    return failed(registry::not_retryable("No log line in the last 24 hours matches these settings."));
  return StepOutput{counted_item(*project, page->entries.front(), 1), std::nullopt};
}

// Reads the newest lines up to the limit and returns them oldest first, both as entries and as one
// text.
registry::StepOutcome gcloud_read_logs_run(const registry::StepContext& context, const Json& settings,
                                           const Json& /*input*/) {
  if (!context.account) return failed(registry::not_retryable(std::string(kNoGoogleAccount)));
  auto project = gcloud_project_setting(settings);
  if (!project) return failed(engine::step_error_from_api(std::move(project.error())));
  const std::int64_t start = saturating_minus(context.now_ms, window_minutes(settings));
  const std::size_t limit = line_limit(settings);
  const std::string filter = log_filter_since(build_log_filter(settings, "DEFAULT"), start);
  if (!allow_log_read(*project, context.now_ms)) return failed(budget_refused(*project));
  auto page = list_log_entries(engine::pipeline_host(context), *context.account, *project, filter, true,
                               static_cast<std::uint32_t>(limit), std::nullopt);
  if (!page) return failed(engine::step_error_from_api(std::move(page.error())));
  std::vector<Json>& entries = page->entries;
  // The page is newest first, so cutting the end drops the oldest lines. This has to come before
  // the reversal, which would otherwise leave the newest lines at the end to be cut.
  if (entries.size() > limit) entries.resize(limit);
  std::reverse(entries.begin(), entries.end());
  Json items = Json::array();
  std::string text;
  for (const auto& e : entries) {
    Json item = log_entry_item(*project, e);
    if (!items.empty()) text += '\n';
    text += line_text(item);
    items.push_back(std::move(item));
  }
  // Braced initialisers are evaluated from left to right, so the count is read before the items
  // are moved out. Keep "count" ahead of "entries".
  return StepOutput{Json{{"cloud", "google"},
                         {"resource", watched_resource_label(settings)},
                         {"count", items.size()},
                         {"truncated", page->next_token.has_value()},
                         {"entries", std::move(items)},
                         {"text", std::move(text)},
                         {"link", logs_console_link(*project, filter)},
                         {"project", *project}},
                    std::nullopt};
}

std::vector<std::string> gcloud_settings_check(const Json& settings) {
  auto problems = cloud_logs::empty_setting_problems_cloud(
      settings, {{"project", "a project"}, {"service", "a service"}, {"resource", "a resource"}});
  const std::string service = text_of(settings, "service");
  // Trimming is used only to skip a blank service, which the check above already reports. The
  // comparison takes the text as it stands, so " run" with a leading space is an unknown service.
  if (!core::trim_white_space(service).empty() && service != "run" && service != "gke" && service != "compute" &&
      service != "project")
    problems.push_back(fmt::format("Talvick doesn't know the service “{}”", service));
  return problems;
}

// A service that isn't one of these three, "project" included, adds no scope.
std::vector<std::string> gcloud_service_scopes(const Json& settings) {
  const std::string service = text_of(settings, "service");
  if (service == "run") return {std::string(kScopePrefix) + "run.readonly"};
  if (service == "compute") return {std::string(kScopePrefix) + "compute.readonly"};
  if (service == "gke") return {std::string(kScopePrefix) + "container.read-only"};
  return {};
}

}  // namespace talvick::pipelines::nodes::gcloud
