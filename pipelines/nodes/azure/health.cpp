/*
 * Reports Azure resources that turn unhealthy or recover, and operations that failed on them. Each
 * check lists the current health, compares it with the state saved by the check before, and adds
 * failures read from the activity log. The first check of a watch only records a baseline and
 * reports nothing. The saved position holds both the health of each resource and the activity
 * log's mark with the event ids already read, so it must be saved after the comparison and never
 * before. A manual run shares the listing and the item format but leaves the saved position alone.
 */
#include <fmt/format.h>

#include <algorithm>

#include "core/diag.h"
#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/azure/steps.h"

namespace talvick::pipelines::nodes::azure {

namespace {

constexpr std::string_view kHealthApi = "2025-05-01";
constexpr std::string_view kStatusSuffix = "/providers/microsoft.resourcehealth/availabilitystatuses/current";
// Each activity read starts 20 minutes before the last mark, so that an event listed late is still
// found. Seen ids are kept for 21 minutes, which must stay longer than the overlap: after a full
// read at 12:00 the next starts at 11:40, and ids back to 11:39 are still known, so nothing in
// between is reported twice.
constexpr std::int64_t kActivityOverlapMs = 1'200'000;
constexpr std::int64_t kActivitySeenMs = 1'260'000;
constexpr int kHealthPages = 5;
constexpr int kActivityPages = 3;
constexpr std::size_t kMostOperations = 10;

registry::StepOutcome failed(registry::StepError e) { return registry::StepFailed{std::move(e)}; }

// A missing value or one that isn't a boolean gives the fallback; the text "true" counts as
// neither true nor false.
bool flag(const Json& settings, std::string_view key, bool fallback) {
  const Json& v = member(settings, {key});
  return v.is_boolean() ? v.get<bool>() : fallback;
}

std::string title_of(const ResourceHealth& r) { return r.noun + " " + r.name; }

// The status message is text that itself holds JSON, so it is parsed a second time. For
// {"error":{"message":"Quota exceeded"}} the result is "Quota exceeded"; a top-level message comes
// next. Text that doesn't parse, or has neither message, falls through to the localized substatus
// and at last to "Failed".
std::string operation_failure_text(const Json& event) {
  const Json& status_message = member(event, {"properties", "statusMessage"});
  if (status_message.is_string()) {
    if (auto parsed = core::parse_json(status_message.get_ref<const std::string&>())) {
      const Json& inner = member(*parsed, {"error", "message"});
      const Json& top = member(*parsed, {"message"});
      if (inner.is_string() || top.is_string()) {
        const std::string text = inner.is_string() ? inner.get<std::string>() : top.get<std::string>();
        return text.empty() ? std::string("Failed") : text;
      }
    }
  }
  const Json& sub = member(event, {"subStatus", "localizedValue"});
  if (sub.is_string() && !sub.get_ref<const std::string&>().empty()) return sub.get<std::string>();
  return "Failed";
}

// Keeps the value's JSON type as it is, where text_member would give text.
Json copied(const Json& object, std::string_view key) {
  const Json& v = member(object, {key});
  return v;
}

// Builds the item for one group of equal failures: the event supplies the details and the count
// says how many events the group holds. These items are only ever "firing", since a failed
// operation has no later recovery to report.
Json operation_item(const Json& settings, const Json& event, std::size_t count) {
  const std::string resource_id = text_member(event, "resourceId");
  std::string operation = "An operation";
  if (const Json& l = member(event, {"operationName", "localizedValue"}); l.is_string()) operation = l.get<std::string>();
  else if (const Json& v = member(event, {"operationName", "value"}); v.is_string()) operation = v.get<std::string>();
  const std::string name = last_path_segment(resource_id);
  const Json& level = member(event, {"level"});
  Json item = Json::object();
  item["cloud"] = "azure";
  item["where"] = subscription_label(settings);
  item["resource"] = name;
  item["resourceGroup"] = copied(event, "resourceGroupName");
  item["name"] = fmt::format("{} failed on {}", operation, name);
  item["state"] = "firing";
  // The activity log writes levels as "Error" or "Critical"; items use lower case.
  item["severity"] = level.is_string() ? core::to_lower(level.get<std::string>()) : std::string("error");
  item["kind"] = "operation";
  item["startedAt"] = copied(event, "eventTimestamp");
  item["summary"] = core::truncate_chars(operation_failure_text(event), 2000);
  item["count"] = count;
  item["link"] = portal_link(directory_of_setting(settings), resource_id);
  return item;
}

// Only these four settings decide what is watched. Changing "recovered", "operations" or "skipOwn"
// therefore keeps the saved memory, while choosing another resource group starts a new baseline.
std::string health_watch(const Json& settings) {
  return watch_identity(settings, {"subscription", "resourceGroup", "service", "resource"});
}

}  // namespace

// Turns one status entry into the health of its resource. Gives nothing when the entry has no id
// or when resource_noun has no noun for the resource under the given service, which is how a
// listing is narrowed to one service.
std::optional<ResourceHealth> read_availability_status(const Json& status, const AzureService* service, bool skip_own) {
  const Json& id = member(status, {"id"});
  if (!id.is_string()) return std::nullopt;
  const std::string& full = id.get_ref<const std::string&>();
  ResourceHealth r;
  // The id names the status, not the resource, so the suffix is cut off:
  // ".../sites/Shop/providers/Microsoft.ResourceHealth/availabilityStatuses/current" becomes
  // ".../sites/Shop". The search runs on a lower-case copy, whose offsets fit the original because
  // only ASCII letters change.
  const auto cut = ascii_lower(full).rfind(kStatusSuffix);
  r.id = cut == std::string::npos ? full : full.substr(0, cut);
  auto noun = resource_noun(r.id, service);
  if (!noun) return std::nullopt;
  r.noun = std::move(*noun);
  // The saved memory is looked up by this key, and lower case keeps one resource from counting as
  // two when Azure changes the case of its id.
  r.key = ascii_lower(r.id);
  r.name = last_path_segment(r.id);
  const Json& props = member(status, {"properties"});
  const Json& state = member(props, {"availabilityState"});
  const std::string availability = state.is_string() ? state.get<std::string>() : std::string("Unknown");
  const std::string reason = ascii_lower(text_member(props, "reasonType"));
  const bool by_owner = reason.find("customer") != std::string::npos || reason.find("user") != std::string::npos;
  // Just these two states count as down. "Unknown", which also stands in for a missing state, is
  // healthy and so never raises an alert.
  const bool down = availability == "Degraded" || availability == "Unavailable";
  // With skip_own set, an "Unavailable" resource whose reason is "Customer Initiated" counts as
  // healthy and gets the status "unavailable (by you)". Without it the same resource is unhealthy
  // and its status is plain "unavailable".
  r.healthy = !down || (skip_own && by_owner);
  r.status = core::to_lower(availability);
  if (by_owner && r.healthy && down) r.status += " (by you)";
  if (const Json& s = member(props, {"summary"}); s.is_string()) r.detail = s.get<std::string>();
  else if (const Json& d = member(props, {"detailedStatus"}); d.is_string()) r.detail = d.get<std::string>();
  r.location = text_member(status, "location");
  return r;
}

std::expected<std::vector<ResourceHealth>, ApiError> list_resource_health(engine::PipelineHost& host,
                                                                         const std::string& account_id,
                                                                         const Json& settings) {
  auto sub = subscription_setting(settings);
  if (!sub) return std::unexpected(std::move(sub.error()));
  const AzureService* service = azure_service_of(member(settings, {"service"}));
  const bool skip_own = flag(settings, "skipOwn", false);
  std::vector<ResourceHealth> out;
  // A chosen resource is asked for by itself and ends the function here; otherwise the whole group
  // or subscription is listed.
  if (auto one = chosen_one(settings, "resource", true)) {
    if (!is_azure_resource_id(*one))
      return std::unexpected(settings_problem("Choose the resource again in this step's settings."));
    ApiRequest r;
    r.path = arm_url(*one) + "/providers/Microsoft.ResourceHealth/availabilityStatuses/current";
    r.query = {{"api-version", std::string(kHealthApi)}};
    with_directory(r, sub->directory);
    auto answer = azure_call(host, account_id, std::move(r));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // No service is passed, so a resource picked by hand isn't dropped for being of another
    // service. The list stays empty if the entry can't be read.
    if (auto h = read_availability_status(*answer, nullptr, skip_own)) out.push_back(std::move(*h));
    return out;
  }
  std::string path = core::endpoints()->azure_management + "/subscriptions/" + core::encode_path_segment(sub->subscription);
  if (auto group = chosen_one(settings, "resourceGroup", false))
    path += "/resourceGroups/" + core::encode_path_segment(*group);
  path += "/providers/Microsoft.ResourceHealth/availabilityStatuses";
  ApiRequest r;
  r.path = std::move(path);
  r.query = {{"api-version", std::string(kHealthApi)}};
  auto listed = arm_list_all(host, account_id, sub->directory, std::move(r), kHealthPages);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const auto& status : *listed)
    if (auto h = read_availability_status(status, service, skip_own)) out.push_back(std::move(*h));
  return out;
}

Json health_item(const Json& settings, const ResourceHealth& r, std::int64_t now) {
  const std::string title = title_of(r);
  Json item = Json::object();
  item["cloud"] = "azure";
  item["where"] = subscription_label(settings);
  item["resource"] = r.name;
  item["resourceGroup"] = resource_group_of(r.id);
  item["location"] = r.location;
  item["name"] = title + (r.healthy ? " recovered" : " is unhealthy");
  item["state"] = r.healthy ? "resolved" : "firing";
  item["severity"] = r.healthy ? "info" : "error";
  item["kind"] = "status";
  item["status"] = r.status;
  // The time of the check that noticed the change, not the moment when the resource changed.
  item["startedAt"] = core::format_utc_ms(now);
  if (r.healthy) item["summary"] = fmt::format("{} is {} again", title, r.status);
  else if (!r.detail.empty()) item["summary"] = fmt::format("{} is {}: {}", title, r.status, r.detail);
  else item["summary"] = fmt::format("{} is {}", title, r.status);
  item["link"] = portal_link(directory_of_setting(settings), r.id);
  return item;
}

// Both ends of the time window are included. A chosen resource takes precedence over a group, and
// the service isn't part of the filter: read_activity_failures applies it to the events
// afterwards.
std::string activity_filter(const Json& settings, std::int64_t from, std::int64_t to) {
  std::string filter = fmt::format("eventTimestamp ge '{}' and eventTimestamp le '{}'", core::format_utc_ms(from),
                                   core::format_utc_ms(to));
  if (auto one = chosen_one(settings, "resource", true))
    filter += fmt::format(" and resourceUri eq '{}'", odata_quoted(*one));
  else if (auto group = chosen_one(settings, "resourceGroup", false))
    filter += fmt::format(" and resourceGroupName eq '{}'", odata_quoted(*group));
  return filter;
}

// Returns the new failures since the last read and moves pos forward. Nothing in pos changes until
// the listing has succeeded, and AzureHealthWatch::check relies on that when it saves the position
// after a failed read.
std::expected<std::vector<Json>, ApiError> read_activity_failures(engine::PipelineHost& host,
                                                                 const std::string& account_id, const Json& settings,
                                                                 cloud_logs::LogPos& pos, std::int64_t now) {
  auto sub = subscription_setting(settings);
  if (!sub) return std::unexpected(std::move(sub.error()));
  const AzureService* service = azure_service_of(member(settings, {"service"}));
  ApiRequest r;
  r.path = core::endpoints()->azure_management + "/subscriptions/" + core::encode_path_segment(sub->subscription) +
           "/providers/Microsoft.Insights/eventtypes/management/values";
  r.query = {{"api-version", "2015-04-01"}, {"$filter", activity_filter(settings, pos.hw - kActivityOverlapMs, now)}};
  bool cut = false;
  auto listed = arm_list_all(host, account_id, sub->directory, std::move(r), kActivityPages, &cut);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::int64_t newest = pos.hw;
  std::vector<Json> kept;
  for (const auto& event : *listed) {
    if (!event.is_object()) continue;
    const Json& stamp = member(event, {"eventTimestamp"});
    // An event with no readable time is treated as happening now, so it is neither too old to
    // report nor forgotten at once.
    const std::int64_t time =
        stamp.is_string() ? core::parse_timestamp_ms(stamp.get_ref<const std::string&>()).value_or(now) : now;
    const Json& id = member(event, {"eventDataId"});
    if (!id.is_string()) continue;
    // The mark advances for repeated and filtered events as well, or a cut listing full of
    // uninteresting ones would never get past them.
    newest = std::max(newest, time);
    // False means that the id was known already; its time is refreshed and the event skipped.
    if (!pos.seen.insert_or_assign(id.get<std::string>(), time).second) continue;
    // Events from before the watch began are remembered but not reported. With a start at 12:00
    // the first read reaches back to 11:40, and a failure at 11:50 ends here.
    if (time < pos.since) continue;
    const std::string level = text_member(event, "level");
    if (text_member(member(event, {"status"}), "value") != "Failed" || (level != "Critical" && level != "Error"))
      continue;
    if (!resource_noun(text_member(event, "resourceId"), service)) continue;
    kept.push_back(event);
  }
  // A listing cut at its page limit keeps its mark at the newest event it read and says so, so
  // that the next read doesn't pass over what this one left.
  pos.partial = cut;
  pos.hw = cut ? newest : now;
  std::erase_if(pos.seen, [&](const auto& e) { return e.second < now - kActivitySeenMs; });
  return kept;
}

// Trigger and account both go into the first argument, so trigger "t1" with account "a9" gives
// "azure-health/t1/a9". A missing account leaves the last part empty.
AzureHealthWatch::AzureHealthWatch(Json settings, const std::string& trigger_key, std::optional<std::string> account,
                                   std::shared_ptr<engine::PipelineHost> host)
    : AzureWatch(fmt::format("azure-health/{}/{}", trigger_key, account.value_or("")), std::move(settings), account,
                 std::move(host), "Azure", "health") {}


// Needs account_ to hold a value. A failed health listing returns before anything is saved, so the
// next check compares against the same memory.
std::expected<std::vector<Json>, ApiError> AzureHealthWatch::check(std::int64_t now) {
  const bool recovered = flag(settings_, "recovered", true);
  const bool operations = flag(settings_, "operations", true);
  auto listed = list_resource_health(*host_, *account_, settings_);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::string watch = health_watch(settings_);
  std::optional<cloud_logs::HealthPos> memory;
  if (auto stored = host_->read_cursor(memory_key_)) memory = cloud_logs::read_health_pos(*stored);
  // The stored state belongs to other settings. Comparing with it would report resources that this
  // watch has only just begun to look at.
  if (memory && memory->logs.watch != watch) memory.reset();

  // Replaces the remembered health with the current listing, so resources no longer listed are
  // forgotten. Calling this before the comparison below would erase the state it compares with.
  const auto save = [&](cloud_logs::HealthPos& pos) {
    pos.healthy.clear();
    for (const auto& r : *listed) pos.healthy[r.key] = r.healthy;
    pos.logs.watch = watch;
    host_->save_trigger_position(memory_key_, cloud_logs::write_health_pos(pos));
  };
  if (!memory) {
    cloud_logs::HealthPos pos;
    pos.logs.hw = pos.logs.since = now;
    if (operations) {
      // The events themselves are ignored; the read fills in the ids already seen. If it fails,
      // nothing is saved and the next check is a first check again.
      auto noted = read_activity_failures(*host_, *account_, settings_, pos.logs, now);
      if (!noted) return std::unexpected(std::move(noted.error()));
    }
    save(pos);
    return std::vector<Json>{};
  }

  cloud_logs::HealthPos pos = std::move(*memory);
  std::vector<Json> items;
  for (const auto& r : *listed) {
    auto before = pos.healthy.find(r.key);
    // A resource not seen before counts as healthy, so one that appears already down is reported.
    // The recovery branch asks for "known" and a remembered unhealthy state, so a new healthy
    // resource stays quiet.
    const bool was_healthy = before == pos.healthy.end() || before->second;
    const bool known = before != pos.healthy.end();
    if (was_healthy && !r.healthy) items.push_back(health_item(settings_, r, now));
    else if (known && !before->second && r.healthy && recovered) items.push_back(health_item(settings_, r, now));
  }
  if (operations) {
    auto events = read_activity_failures(*host_, *account_, settings_, pos.logs, now);
    if (!events) {
      // The state changes were read: report them, and say the operations couldn't be.
      if (items.empty()) return std::unexpected(std::move(events.error()));
      core::diag("pipelines: ",
                 "Azure health check: the failed operations couldn't be read: " + events.error().message);
      save(pos);  // the activity position stays where it was for the next check
      return items;
    }
    // The map sorts by key, so this list keeps the order in which the groups first appeared. The
    // groups point into *events, which must stay unchanged until the items are built.
    std::vector<std::string> order;
    std::map<std::string, std::pair<const Json*, std::size_t>> groups;
    for (const auto& e : *events) {
      const std::string key = ascii_lower(text_member(e, "resourceId")) + "|" +
                              text_member(member(e, {"operationName"}), "value");
      auto [it, added] = groups.try_emplace(key, &e, 0);
      // The count starts at 0 and rises for every event, including the first. Three failures of
      // one operation on one resource become a single item with count 3 and the details of the
      // first event read.
      ++it->second.second;
      if (added) order.push_back(key);
    }
    // At most ten groups become items. The others are only counted in the log line below, and as
    // their ids are already marked as seen, later checks don't bring them up.
    for (std::size_t i = 0; i < order.size() && i < kMostOperations; ++i) {
      const auto& [event, count] = groups[order[i]];
      items.push_back(operation_item(settings_, *event, count));
    }
    if (order.size() > kMostOperations)
      core::diag("pipelines: ", fmt::format("Azure health check: {} more not reported", order.size() - kMostOperations));
  } else {
    // Keeps the mark moving while operations are switched off. Turning them on later then reaches
    // back only the usual 20 minutes, not to the day they were switched off.
    pos.logs.hw = now;
  }
  save(pos);
  return items;
}

// Input handed over by the trigger passes through unchanged. Without input the step reads the
// current health itself and builds one item from it.
registry::StepOutcome azure_health_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  if (!context.account) return failed(registry::not_retryable("Connect this step to a Microsoft account's Azure node."));
  auto listed = list_resource_health(engine::pipeline_host(context), *context.account, settings);
  if (!listed) return failed(azure_step_error(std::move(listed.error())));
  if (listed->empty()) return failed(registry::not_retryable("Nothing to watch here: is the resource still there?"));
  // The first unhealthy resource makes the most useful result; if there is none, the first in the
  // list is used. The check for an empty list above makes begin() valid.
  auto pick = std::find_if(listed->begin(), listed->end(), [](const ResourceHealth& r) { return !r.healthy; });
  if (pick == listed->end()) pick = listed->begin();
  return registry::StepOutput{health_item(settings, *pick, context.now_ms), std::nullopt};
}

}  // namespace talvick::pipelines::nodes::azure
