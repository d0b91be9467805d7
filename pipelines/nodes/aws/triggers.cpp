#include "pipelines/nodes/aws/triggers.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/diag.h"
#include "core/local_time.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/aws/listings.h"
#include "pipelines/nodes/aws/logs.h"

namespace talvick::pipelines::nodes::aws {

namespace {

using core::Json;
using engine::ApiError;
using registry::StepFailed;
using registry::StepOutput;

constexpr std::int64_t kOverlapMs = 300'000;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kThirtyDaysMs = 2'592'000'000;
constexpr std::size_t kMostKinds = 10;
constexpr std::size_t kMostAlarmItems = 20;
constexpr std::string_view kMonitoringTarget = "GraniteServiceVersion20100801.";
constexpr std::string_view kConsoleDomain = "console.aws.amazon.com";

std::int64_t clamp_now(std::uint64_t at_ms) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(at_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

std::string text_of(const Json& v, std::string_view key) {
  const Json& m = json_at(v, {key});
  return m.is_string() ? m.get<std::string>() : std::string();
}

std::string message_of(const Json& event) { return text_of(event, "message"); }

registry::StepOutcome failed(registry::StepError e) { return StepFailed{std::move(e)}; }

Json log_item(std::string_view region, std::string_view group, const Json& event, std::size_t count) {
  Json item = log_line_from_event(region, group, event);
  item["count"] = count;
  item["firstSeen"] = item["time"];
  return item;
}

std::string name_filter(const Json& settings) {
  return core::to_lower(core::trim_white_space(text_of(settings, "nameContains")));
}

}  // namespace

bool line_matches(const Json& settings, std::string_view min_level, std::string_view message) {
  const std::string contains = core::to_lower(core::trim_white_space(text_of(settings, "contains")));
  if (level_number(line_severity(message)) < level_number(min_level)) return false;
  return contains.empty() || core::to_lower(message).find(contains) != std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// Log triggers

LogTriggerPoll::LogTriggerPoll(LogMode mode, Json settings, const std::string& trigger_key,
                               std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host)
    : mode_(mode),
      settings_(std::move(settings)),
      memory_key_(fmt::format("aws-{}/{}/{}", mode == LogMode::ErrorLines ? "logs" : "kinds", trigger_key,
                              account.value_or(""))),
      account_(std::move(account)),
      host_(std::move(host)) {}

engine::TriggerItems LogTriggerPoll::poll(std::uint64_t at_ms) {
  if (!account_) return core::fail(core::ErrorKind::Other, "No AWS account is connected to this trigger.");
  auto items = check(clamp_now(at_ms));
  if (!items) core::diag("pipelines: ", fmt::format("AWS log check failed: {}", items.error().message));
  return items;
}

core::Result<std::vector<Json>> LogTriggerPoll::check(std::int64_t now) {
  if (auto held = hold_.holds(now)) return core::fail(core::ErrorKind::Other, *held);
  const auto give_up = [&](const ApiError& e) { return core::fail(core::ErrorKind::Other, hold_.fail(now, e, "CloudWatch Logs")); };
  std::optional<cloud_logs::LogPos> memory;
  if (auto stored = host_->read_cursor(memory_key_)) memory = cloud_logs::read_log_pos(*stored);

  if (!memory) {
    cloud_logs::LogPos fresh;
    fresh.hw = fresh.since = now;
    if (mode_ == LogMode::NewKinds) {
      auto region = read_region_setting(settings_);
      if (!region) return give_up(region.error());
      auto group = read_log_group_setting(settings_);
      if (!group) return give_up(group.error());
      const std::string level = min_severity_setting(settings_, "ERROR");
      auto read = read_log_events(AwsCallPath{*host_, *account_}, *region, *group, level_filter_pattern(level), now - kDayMs);
      if (!read) return give_up(read.error());
      for (const auto& e : read->events) {
        const std::string message = message_of(e);
        if (!line_matches(settings_, level, message)) continue;
        const std::int64_t time = cloud_logs::member_time_ms(e, "timestamp").value_or(now);
        if (time >= now - kOverlapMs && json_at(e, {"eventId"}).is_string())
          fresh.seen[json_at(e, {"eventId"}).get<std::string>()] = time;
        auto& kind = fresh.kinds[cloud_logs::error_kind_id(*group, message)];
        kind = std::max(kind, time);
      }
      cloud_logs::prune_log_memory(fresh);
    }
    cloud_logs::save_log_memory(*host_, memory_key_, fresh);
    return std::vector<Json>{};
  }

  auto region = read_region_setting(settings_);
  if (!region) return give_up(region.error());
  auto group = read_log_group_setting(settings_);
  if (!group) return give_up(group.error());
  const std::string level = min_severity_setting(settings_, "ERROR");
  cloud_logs::LogPos pos = std::move(*memory);
  const std::int64_t start = pos.partial ? pos.hw : pos.hw - kOverlapMs;
  auto read = read_log_events(AwsCallPath{*host_, *account_}, *region, *group, level_filter_pattern(level), start);
  if (!read) return give_up(read.error());

  std::vector<const Json*> reported;
  std::int64_t newest = pos.hw;
  for (const auto& e : read->events) {
    const std::int64_t time = cloud_logs::member_time_ms(e, "timestamp").value_or(now);
    const Json& event_id = json_at(e, {"eventId"});
    const std::string id = event_id.is_string() ? event_id.get<std::string>() : fmt::format("{}:{}", time, message_of(e));
    newest = std::max(newest, time);
    if (!pos.seen.insert_or_assign(id, time).second) continue;
    if (time < pos.since) continue;
    if (line_matches(settings_, level, message_of(e))) reported.push_back(&e);
  }
  pos.partial = !read->complete;
  pos.hw = read->complete ? std::max(pos.hw, now) : newest;
  cloud_logs::prune_log_memory(pos);

  std::vector<Json> items;
  if (mode_ == LogMode::ErrorLines) {
    std::vector<std::pair<std::string, const Json*>> kinds;  // in order of each kind's first line
    std::map<std::string, std::size_t> counts;
    for (const Json* e : reported) {
      const std::string kind = cloud_logs::error_kind_id(*group, message_of(*e));
      if (counts[kind]++ == 0) kinds.emplace_back(kind, e);
    }
    for (std::size_t i = 0; i < kinds.size() && i < kMostKinds; ++i)
      items.push_back(log_item(*region, *group, *kinds[i].second, counts[kinds[i].first]));
    if (kinds.size() > kMostKinds) items.back()["moreKinds"] = kinds.size() - kMostKinds;
  } else {
    std::vector<std::pair<std::string, const Json*>> fresh_kinds;
    std::map<std::string, std::size_t> counts;
    for (const Json* e : reported) {
      const std::string kind = cloud_logs::error_kind_id(*group, message_of(*e));
      const std::int64_t time = cloud_logs::member_time_ms(*e, "timestamp").value_or(now);
      ++counts[kind];
      auto known = pos.kinds.find(kind);
      const bool is_known = known != pos.kinds.end() && known->second >= now - kThirtyDaysMs;
      if (!is_known && std::none_of(fresh_kinds.begin(), fresh_kinds.end(), [&](const auto& k) { return k.first == kind; }))
        fresh_kinds.emplace_back(kind, e);
      auto& stored = pos.kinds[kind];
      stored = known == pos.kinds.end() ? time : std::max(stored, time);
    }
    for (std::size_t i = 0; i < fresh_kinds.size() && i < kMostKinds; ++i) {
      Json item = log_item(*region, *group, *fresh_kinds[i].second, counts[fresh_kinds[i].first]);
      item["kind"] = fresh_kinds[i].first;
      items.push_back(std::move(item));
    }
  }
  cloud_logs::prune_log_memory(pos);
  cloud_logs::save_log_memory(*host_, memory_key_, pos);
  return items;
}

registry::StepOutcome log_trigger_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!input.is_null()) return StepOutput{input, std::nullopt};
  if (!context.account) return failed(registry::not_retryable("Connect this step to an AWS account."));
  auto region = read_region_setting(settings);
  if (!region) return failed(registry::not_retryable(std::move(region.error().message)));
  auto group = read_log_group_setting(settings);
  if (!group) return failed(registry::not_retryable(std::move(group.error().message)));
  const std::string level = min_severity_setting(settings, "ERROR");
  // The service answers oldest first: the newest matching line of the day is read backward.
  LogQuery query{*region, *group, level_filter_pattern(level), context.now_ms - kDayMs, std::nullopt, 100};
  const auto keep = [&](const Json& e) { return line_matches(settings, level, message_of(e)); };
  AwsCallPath path{engine::pipeline_host(context), *context.account};
  auto read = read_newest_events(path, query, context.now_ms, 1, keep);
  if (!read) return failed(engine::step_error_from_api(std::move(read.error())));
  if (read->events.empty())
    return failed(registry::not_retryable("No log line in the last 24 hours matches these settings."));
  return StepOutput{log_item(*region, *group, read->events.front(), 1), std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// Alarm trigger

namespace {

struct AlarmPos {
  std::int64_t at = 0;
  std::map<std::string, std::int64_t> seen;
};

std::optional<AlarmPos> read_alarm_pos(const std::string& text) {
  auto v = core::parse_json(text);
  if (!v || !v->is_object() || !v->contains("at") || !v->contains("seen")) return std::nullopt;
  const Json& at = (*v)["at"];
  const Json& seen = (*v)["seen"];
  if (!(at.is_number_integer() || at.is_number_unsigned()) || !seen.is_object()) return std::nullopt;
  AlarmPos pos;
  pos.at = at.get<std::int64_t>();
  for (auto it = seen.begin(); it != seen.end(); ++it) {
    if (!(it.value().is_number_integer() || it.value().is_number_unsigned())) return std::nullopt;
    pos.seen[it.key()] = it.value().get<std::int64_t>();
  }
  return pos;
}

void save_alarm_pos(engine::PipelineHost& host, const std::string& key, const AlarmPos& pos) {
  core::OrderedJson o;
  o["at"] = pos.at;
  o["seen"] = core::OrderedJson::object();
  for (const auto& [k, v] : pos.seen) o["seen"][k] = v;
  host.save_trigger_position(key, o.dump());
}

Json seconds(std::int64_t ms) { return static_cast<double>(ms) / 1000.0; }

std::expected<Json, ApiError> monitoring(const AwsCallPath& path, std::string_view region, std::string_view action,
                                         Json body) {
  return aws_json_request(path, "monitoring", region, std::string(kMonitoringTarget) + std::string(action), "1.0",
                          std::move(body));
}

Json alarm_types() { return Json::array({"MetricAlarm", "CompositeAlarm"}); }

std::expected<std::vector<Json>, ApiError> fetch_alarm_history(const AwsCallPath& path, std::string_view region,
                                                               std::int64_t since, std::int64_t until) {
  std::vector<Json> out;
  std::optional<std::string> token;
  for (int request = 0; request < 5; ++request) {
    Json body{{"HistoryItemType", "StateUpdate"}, {"AlarmTypes", alarm_types()}, {"StartDate", seconds(since)},
              {"EndDate", seconds(until)},        {"ScanBy", "TimestampAscending"}, {"MaxRecords", 100}};
    if (token) body["NextToken"] = *token;
    auto answer = monitoring(path, region, "DescribeAlarmHistory", std::move(body));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const Json& items = json_at(*answer, {"AlarmHistoryItems"});
    if (items.is_array())
      for (const auto& i : items) out.push_back(i);
    const Json& next = json_at(*answer, {"NextToken"});
    if (!next.is_string() || next.get<std::string>().empty()) break;
    token = next.get<std::string>();
  }
  return out;
}

struct HistoryStates {
  std::string old_state, new_state, reason;
};

HistoryStates read_history_states(const Json& record) {
  Json data = Json::object();
  if (auto text = json_at(record, {"HistoryData"}); text.is_string())
    if (auto parsed = core::parse_json(text.get<std::string>())) data = std::move(*parsed);
  const auto at = [&](std::initializer_list<std::string_view> path) {
    const Json& v = json_at(data, path);
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  return {at({"oldState", "stateValue"}), at({"newState", "stateValue"}), at({"newState", "stateReason"})};
}

std::string record_name(const Json& record) {
  const Json& n = json_at(record, {"AlarmName"});
  return n.is_string() ? n.get<std::string>() : std::string();
}

std::string alarm_change_id(const Json& record) {
  return fmt::format("{}|{}", record_name(record), cloud_logs::member_time_ms(record, "Timestamp").value_or(0));
}

bool passes_name(const std::string& filter, const std::string& name) {
  return filter.empty() || core::to_lower(name).find(filter) != std::string::npos;
}

}  // namespace

Json alarm_change_item(std::string_view region, std::string_view name, std::string_view state,
                       std::optional<std::int64_t> time_ms, std::string_view reason) {
  const bool firing = state == "ALARM";
  const std::string shown = name.empty() ? std::string("Alarm") : std::string(name);
  std::string summary = core::truncate_chars(reason.empty() ? shown : std::string(reason), 2000);
  return Json{{"cloud", "aws"},
              {"where", region},
              {"resource", ""},
              {"name", shown},
              {"state", firing ? "firing" : "resolved"},
              {"severity", firing ? "error" : "info"},
              {"startedAt", time_ms ? core::format_utc_ms(*time_ms) : std::string()},
              {"summary", summary},
              {"link", fmt::format("https://{}.{}/cloudwatch/home?region={}#alarmsV2:alarm/{}", region, kConsoleDomain,
                                   region, core::encode_path_segment(shown))}};
}

AlarmPoll::AlarmPoll(Json settings, const std::string& trigger_key, std::optional<std::string> account,
                     std::shared_ptr<engine::PipelineHost> host)
    : settings_(std::move(settings)),
      memory_key_("aws-alarms/" + trigger_key + "/" + account.value_or("")),
      account_(std::move(account)),
      host_(std::move(host)) {}

engine::TriggerItems AlarmPoll::poll(std::uint64_t at_ms) {
  if (!account_) return core::fail(core::ErrorKind::Other, "No AWS account is connected to this trigger.");
  auto items = check(clamp_now(at_ms));
  if (!items) core::diag("pipelines: ", fmt::format("AWS alarm check failed: {}", items.error().message));
  return items;
}

core::Result<std::vector<Json>> AlarmPoll::check(std::int64_t now) {
  if (auto held = hold_.holds(now)) return core::fail(core::ErrorKind::Other, *held);
  const auto give_up = [&](const ApiError& e) { return core::fail(core::ErrorKind::Other, hold_.fail(now, e, "CloudWatch")); };
  auto region = read_region_setting(settings_);
  if (!region) return give_up(region.error());
  const bool firing_only = text_of(settings_, "when") == "firing";
  std::optional<AlarmPos> memory;
  if (auto stored = host_->read_cursor(memory_key_)) memory = read_alarm_pos(*stored);
  AwsCallPath path{*host_, *account_};

  if (!memory) {
    auto history = fetch_alarm_history(path, *region, now - 600'000, now);
    if (!history) return give_up(history.error());
    AlarmPos fresh;
    fresh.at = now;
    for (const auto& r : *history)
      fresh.seen[alarm_change_id(r)] = cloud_logs::member_time_ms(r, "Timestamp").value_or(now);
    save_alarm_pos(*host_, memory_key_, fresh);
    return std::vector<Json>{};
  }

  auto history = fetch_alarm_history(path, *region, memory->at - 600'000, now);
  if (!history) return give_up(history.error());
  const std::string filter = name_filter(settings_);
  std::vector<Json> items;
  for (const auto& r : *history) {
    const std::int64_t time = cloud_logs::member_time_ms(r, "Timestamp").value_or(now);
    if (!memory->seen.insert_or_assign(alarm_change_id(r), time).second) continue;
    const std::string name = record_name(r).empty() ? "Alarm" : record_name(r);
    if (!passes_name(filter, name)) continue;
    const auto states = read_history_states(r);
    const bool counts =
        states.new_state == "ALARM" || (states.new_state == "OK" && states.old_state == "ALARM" && !firing_only);
    if (!counts) continue;
    items.push_back(alarm_change_item(*region, name, states.new_state, time, states.reason));
  }
  memory->at = now;
  std::erase_if(memory->seen, [&](const auto& e) { return e.second < now - 1'800'000; });
  save_alarm_pos(*host_, memory_key_, *memory);
  if (items.size() > kMostAlarmItems) items.resize(kMostAlarmItems);
  return items;
}

registry::StepOutcome run_alarm_trigger(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!input.is_null()) return StepOutput{input, std::nullopt};
  if (!context.account) return failed(registry::not_retryable("Connect this step to an AWS account."));
  auto region = read_region_setting(settings);
  if (!region) return failed(registry::not_retryable(std::move(region.error().message)));
  AwsCallPath path{engine::pipeline_host(context), *context.account};
  const std::string filter = name_filter(settings);
  auto alarms = monitoring(path, *region, "DescribeAlarms",
                           Json{{"StateValue", "ALARM"}, {"AlarmTypes", alarm_types()}, {"MaxRecords", 100}});
  if (!alarms) return failed(engine::step_error_from_api(std::move(alarms.error())));
  for (const char* list : {"MetricAlarms", "CompositeAlarms"}) {
    const Json& found = json_at(*alarms, {list});
    if (!found.is_array()) continue;
    for (const auto& a : found) {
      const std::string name = record_name(a);
      if (!passes_name(filter, name)) continue;
      return StepOutput{alarm_change_item(*region, name, "ALARM", cloud_logs::member_time_ms(a, "StateUpdatedTimestamp"),
                                          text_of(a, "StateReason")),
                        std::nullopt};
    }
  }
  auto history = monitoring(path, *region, "DescribeAlarmHistory",
                            Json{{"HistoryItemType", "StateUpdate"}, {"AlarmTypes", alarm_types()},
                                 {"StartDate", seconds(context.now_ms - 604'800'000)}, {"EndDate", seconds(context.now_ms)},
                                 {"ScanBy", "TimestampDescending"}, {"MaxRecords", 100}});
  if (!history) return failed(engine::step_error_from_api(std::move(history.error())));
  const Json& records = json_at(*history, {"AlarmHistoryItems"});
  if (records.is_array())
    for (const auto& r : records) {
      const std::string name = record_name(r);
      if (!passes_name(filter, name)) continue;
      const auto states = read_history_states(r);
      return StepOutput{alarm_change_item(*region, name, states.new_state, cloud_logs::member_time_ms(r, "Timestamp"),
                                          states.reason),
                        std::nullopt};
    }
  return failed(registry::not_retryable("No alarm changed state in the last 7 days."));
}

std::vector<std::string> check_alarm_settings(const Json& settings) {
  auto problems = cloud_logs::empty_setting_problems_cloud(settings, {{"region", "a region"}});
  const std::string region = text_of(settings, "region");
  if (!region.empty() && !is_aws_region(region)) problems.push_back("“" + region + "” isn't an AWS region");
  return problems;
}

}  // namespace talvick::pipelines::nodes::aws
