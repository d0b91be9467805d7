/*
 * Finds Azure Monitor alerts that fired or were resolved since the last check and turns them into
 * pipeline items. A check reads the stored position, lists the alerts changed since shortly before
 * it, compares them with the remembered open and closed ids, and saves the new position before it
 * returns the items. The first check, or one after the watched scope changed, just records what is
 * open and reports nothing. Running the step by hand takes another path: it keeps no position and
 * returns the first alert that matches.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/diag.h"
#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/shared_text.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/azure/steps.h"

namespace talvick::pipelines::nodes::azure {

namespace {

// Ten minutes. Each later check reads this far back behind the last one, and the open and closed
// ids keep the alerts read twice from being reported twice.
constexpr std::int64_t kOverlapMs = 600'000;
// 24 hours and 20 minutes, far longer than the overlap: a closed id must outlive the span in which
// its alert can be listed again.
constexpr std::int64_t kClosedKeepMs = 87'600'000;
// 30 days, the same span as the "30d" range that check() asks for.
constexpr std::int64_t kOpenKeepMs = 2'592'000'000;
// With 250 alerts asked for per page, a listing ends after about 1000.
constexpr int kAlertPages = 4;
constexpr std::size_t kMostItems = 20;

registry::StepOutcome failed(registry::StepError e) { return registry::StepFailed{std::move(e)}; }

// A lower number is more severe. "Sev3" and "Sev+3" give 3; "Sev", "Sevx" and "Sev300" give 9,
// which ranks behind Sev0 to Sev4.
int severity_number(const Json& v) {
  if (!v.is_string()) return 9;
  std::string_view t = v.get_ref<const std::string&>();
  if (t.size() < 4 || !t.starts_with("Sev")) return 9;
  t.remove_prefix(3);
  // std::from_chars takes no plus sign, so one is removed here; a second one fails the digit test
  // below.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return 9;
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || n > 255) return 9;
  return static_cast<int>(n);
}

// Gives JSON null when either level is missing, so callers can look up members in the result
// without checking it first.
const Json& essentials(const Json& alert) { return member(alert, {"properties", "essentials"}); }

std::int64_t time_or(const Json& v, std::int64_t fallback) {
  if (!v.is_string()) return fallback;
  return core::parse_timestamp_ms(v.get_ref<const std::string&>()).value_or(fallback);
}

// Severity and rule name are not part of the identity, so changing those filters keeps the stored
// position; changing the subscription or resource group starts afresh.
std::string alert_watch(const Json& settings) { return watch_identity(settings, {"subscription", "resourceGroup"}); }

}  // namespace

ApiRequest azure_alerts_request(const Json& settings, std::string_view directory, std::string_view subscription,
                                std::string_view time_range) {
  ApiRequest r;
  r.path = core::endpoints()->azure_management + "/subscriptions/" + core::encode_path_segment(subscription) +
           "/providers/Microsoft.AlertsManagement/alerts";
  // Newest change first is what lets list_changed_alerts stop at the first page that holds an
  // older alert.
  r.query = {{"api-version", "2019-03-01"},
             {"timeRange", std::string(time_range)},
             {"sortBy", "lastModifiedDateTime"},
             {"sortOrder", "desc"},
             {"pageCount", "250"}};
  with_directory(r, directory);
  // With `false`, a group called "everything" is taken as a real name; an empty setting or "*"
  // leaves the parameter out.
  if (auto group = chosen_one(settings, "resourceGroup", false)) r.query.emplace_back("targetResourceGroup", *group);
  return r;
}

std::expected<std::vector<Json>, ApiError> list_changed_alerts(engine::PipelineHost& host,
                                                              const std::string& account_id, const Json& settings,
                                                              std::string_view directory,
                                                              std::string_view subscription, std::int64_t since) {
  std::vector<Json> out;
  ApiRequest request = azure_alerts_request(settings, directory, subscription, "30d");
  for (int page = 1;; ++page) {
    auto body = azure_call(host, account_id, std::move(request));
    if (!body) return std::unexpected(std::move(body.error()));
    bool older = false;
    const Json& value = member(*body, {"value"});
    if (value.is_array())
      for (const auto& alert : value) {
        // An alert without a readable change time counts as time 0: it is kept when `since` is 0
        // or less and otherwise counts as older. The rest of the page is still read, but no
        // further page is asked for.
        if (time_or(member(essentials(alert), {"lastModifiedDateTime"}), 0) >= since) out.push_back(alert);
        else older = true;
      }
    const Json& next = member(*body, {"nextLink"});
    if (older || !is_arm_next_link(next) || page >= kAlertPages) break;
    // The old request was moved into the call, so a new one is built, and the directory header has
    // to be added again.
    request = ApiRequest{};
    request.path = next.get<std::string>();
    with_directory(request, directory);
  }
  return out;
}

// A minimum of "Sev2" lets Sev0 to Sev2 through. An alert whose severity can't be read counts as 9
// and fails that test. The rule text matches anywhere in the alert's name, whatever the case.
bool alert_passes_filters(const Json& settings, const Json& alert) {
  const Json& min = member(settings, {"minSeverity"});
  if (min.is_string() && !min.get_ref<const std::string&>().empty() &&
      severity_number(member(essentials(alert), {"severity"})) > severity_number(min))
    return false;
  const std::string wanted = core::to_lower(core::trim_white_space(text_member(settings, "ruleContains")));
  return wanted.empty() || core::to_lower(text_member(alert, "name")).find(wanted) != std::string::npos;
}

Json azure_alert_item(const Json& settings, const Json& alert) {
  const Json& e = essentials(alert);
  const Json& target = member(e, {"targetResourceName"});
  const std::string resource = target.is_string() ? target.get<std::string>() : std::string();
  const Json& n = member(alert, {"name"});
  const std::string name = n.is_string() ? n.get<std::string>() : std::string("Alert");
  const Json& severity = member(e, {"severity"});
  const std::string description = text_member(e, "description");
  Json item = Json::object();
  item["cloud"] = "azure";
  item["where"] = subscription_label(settings);
  item["resource"] = resource;
  item["resourceGroup"] = member(e, {"targetResourceGroup"});
  item["name"] = name;
  // Anything but exactly "Resolved", a missing condition included, is shown as firing.
  item["state"] = text_member(e, "monitorCondition") == "Resolved" ? "resolved" : "firing";
  item["severity"] = severity.is_string() ? core::to_lower(severity.get<std::string>()) : std::string();
  item["startedAt"] = member(e, {"startDateTime"});
  item["closedAt"] = member(e, {"monitorConditionResolvedDateTime"});
  // Falls back from the description to, for example, "CPU high on web-1", and to the bare name
  // when the resource is unknown too.
  item["summary"] = !description.empty() ? description
                    : !resource.empty()  ? fmt::format("{} on {}", name, resource)
                                         : name;
  item["monitorService"] = member(e, {"monitorService"});
  item["link"] = portal_link(directory_of_setting(settings), text_member(alert, "id"));
  return item;
}

// The key holds both trigger and account, so two triggers, or one trigger moved to another
// account, don't share a position.
AzureAlertWatch::AzureAlertWatch(Json settings, const std::string& trigger_key, std::optional<std::string> account,
                                 std::shared_ptr<engine::PipelineHost> host)
    : AzureWatch(fmt::format("azure-alerts/{}/{}", trigger_key, account.value_or("")), std::move(settings), account,
                 std::move(host), "Azure Monitor", "alert") {}


// Any failed listing returns before save(), so the stored position stays as it was and the next
// check covers the same time again.
std::expected<std::vector<Json>, ApiError> AzureAlertWatch::check(std::int64_t now) {
  auto sub = subscription_setting(settings_);
  if (!sub) return std::unexpected(std::move(sub.error()));
  const bool resolutions = text_member(settings_, "when") != "firing";
  const std::string watch = alert_watch(settings_);
  std::optional<AlertPos> memory;
  if (auto stored = host_->read_cursor(memory_key_)) memory = read_alert_pos(*stored);
  // The remembered ids belong to another scope, so they are dropped and the check goes on as a
  // first one.
  if (memory && memory->watch != watch) memory.reset();
  const auto save = [&](const AlertPos& pos) { host_->save_trigger_position(memory_key_, write_alert_pos(pos)); };

  if (!memory) {
    auto listed = list_changed_alerts(*host_, *account_, settings_, sub->directory, sub->subscription, 0);
    if (!listed) return std::unexpected(std::move(listed.error()));
    AlertPos pos;
    pos.watch = watch;
    for (const auto& alert : *listed) {
      const Json& id = member(alert, {"id"});
      // Open alerts are noted without applying the filters, so loosening a filter later doesn't
      // report alerts that were already open.
      if (text_member(essentials(alert), "monitorCondition") == "Fired" && id.is_string())
        pos.open[id.get<std::string>()] = time_or(member(essentials(alert), {"startDateTime"}), now);
    }
    pos.at = now;
    save(pos);
    return std::vector<Json>{};
  }

  AlertPos pos = std::move(*memory);
  // With pos.at at 1,000,000 the listing goes back to 400,000.
  auto listed = list_changed_alerts(*host_, *account_, settings_, sub->directory, sub->subscription, pos.at - kOverlapMs);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<Json> items;
  // The listing is newest first; walking it backwards gives the items oldest first.
  for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
    const Json& alert = *it;
    const Json& id_value = member(alert, {"id"});
    if (!alert.is_object() || !id_value.is_string()) continue;
    const std::string id = id_value.get<std::string>();
    const bool was_open = pos.open.contains(id);
    const std::string condition = text_member(essentials(alert), "monitorCondition");
    if (condition == "Resolved") {
      const std::int64_t resolved = time_or(member(essentials(alert), {"monitorConditionResolvedDateTime"}), now);
      pos.open.erase(id);
      // An alert not known as open is news only if it was resolved within the overlap or later and
      // isn't in `closed`. One that was open gets past this test however old its resolution time
      // is.
      if (!was_open && (resolved < pos.at - kOverlapMs || pos.closed.contains(id))) continue;
      pos.closed[id] = resolved;
      if (!alert_passes_filters(settings_, alert)) continue;
      Json item = azure_alert_item(settings_, alert);
      if (resolutions) {
        items.push_back(std::move(item));
      } else if (!was_open) {
        // The alert fired and was resolved between two checks. When just firings are wanted, it is
        // still reported once, as firing.
        item["state"] = "firing";
        items.push_back(std::move(item));
      }
    } else if (condition == "Fired" && !was_open) {
      // Noted before the filters are asked, so a filtered alert counts as known from now on.
      pos.open[id] = time_or(member(essentials(alert), {"startDateTime"}), now);
      if (alert_passes_filters(settings_, alert)) items.push_back(azure_alert_item(settings_, alert));
    }
  }
  // The loop above compares with the old pos.at, so it moves on only now.
  pos.at = now;
  std::erase_if(pos.closed, [&](const auto& e) { return e.second < now - kClosedKeepMs; });
  std::erase_if(pos.open, [&](const auto& e) { return e.second < now - kOpenKeepMs; });
  // Saved before the list is cut: items beyond the limit are logged as a number and not reported
  // by a later check. Of 23 items the oldest 20 stay.
  save(pos);
  if (items.size() > kMostItems) {
    core::diag("pipelines: ", fmt::format("Azure alert check: {} more not reported", items.size() - kMostItems));
    items.resize(kMostItems);
  }
  return items;
}

// An input that isn't null is handed on unchanged. Without one, the step reads a single page of
// the last 7 days and returns the first match, which is the latest changed because of the
// request's sort order.
registry::StepOutcome azure_alert_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  if (!context.account) return failed(registry::not_retryable("Connect this step to a Microsoft account's Azure node."));
  auto sub = subscription_setting(settings);
  if (!sub) return failed(azure_step_error(std::move(sub.error())));
  auto body = azure_call(engine::pipeline_host(context), *context.account,
                         azure_alerts_request(settings, sub->directory, sub->subscription, "7d"));
  if (!body) return failed(azure_step_error(std::move(body.error())));
  const Json& value = member(*body, {"value"});
  if (value.is_array())
    for (const auto& alert : value)
      if (alert_passes_filters(settings, alert)) return registry::StepOutput{azure_alert_item(settings, alert), std::nullopt};
  return failed(registry::not_retryable("No alert in the last 7 days matches these settings."));
}

}  // namespace talvick::pipelines::nodes::azure
