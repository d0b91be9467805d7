/*
 * Lists a project's monitoring alerts and turns their openings and closings into pipeline items.
 * list_alerts_page makes one request, list_recent_alerts repeats it back to a cut-off time, and
 * both check and gcloud_alert_run pass what comes back through alert_matches_settings and
 * alert_item. Between checks the state lives in an AlertPos stored through the host: the time of
 * the last check, the remembered open alerts and the handled closings. A check lists first, then
 * fetches remembered alerts the listing didn't show, and saves near its end, so a failed request
 * leaves the stored state as it was.
 */
#include "pipelines/nodes/gcloud/alerts.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/diag.h"
#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/shared_text.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/gcloud/logging.h"
#include "pipelines/nodes/gcloud/answers.h"

namespace talvick::pipelines::nodes::gcloud {

namespace {

using core::Json;
using engine::ApiError;

// Seven days. An alert opened before that isn't remembered by a first check, so its later closing
// starts nothing.
constexpr std::int64_t kFirstWindowMs = 604'800'000;
// Ten minutes. Later listings reach this far behind the last check, so the same alert can be
// listed twice and the memory has to filter out the repeats.
constexpr std::int64_t kOverlapMs = 600'000;
// 24 hours and 20 minutes, well beyond the ten-minute overlap. An alert that closed this long ago
// also opened before the next window starts, so dropping its entry can't bring it back as new.
constexpr std::int64_t kClosedKeepMs = 87'600'000;
constexpr int kMostPages = 5;
constexpr std::size_t kMostFollowUps = 20;
constexpr std::size_t kMostItems = 20;

// Gives nullopt when the member is missing or isn't text. Callers choose the fallback: 0 makes an
// alert count as old, while now stands in for an unknown opening or closing time.
std::optional<std::int64_t> time_of(const Json& alert, std::string_view key) {
  const Json& v = member(alert, key);
  if (!v.is_string()) return std::nullopt;
  return core::parse_timestamp_ms(v.get_ref<const std::string&>());
}

// Levels are compared as numbers. Unknown or missing text gives 0, which as a minimum lets
// everything through and as an alert's own level fails any set minimum.
int severity_level(std::string_view severity) {
  if (severity == "WARNING") return 1;
  if (severity == "ERROR") return 2;
  if (severity == "CRITICAL") return 3;
  return 0;
}

// Neither character set holds '/', '?' or '#', so an accepted segment can't add a path level or a
// query. A project may hold '%' but an id may not; ids in turn take capitals and '_'.
bool plain_segment(std::string_view s, bool project) {
  if (s.empty() || s.size() > 120 || s == "." || s.find("..") != std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') return true;
    if (project) return c == '%' || c == 'A';  // an escaped colon of a domain-scoped project
    return (c >= 'A' && c <= 'Z') || c == '_';
  });
}

}  // namespace

std::expected<AlertsPage, ApiError> list_alerts_page(engine::PipelineHost& host, const std::string& account_id,
                                                     const std::string& project,
                                                     const std::optional<std::string>& token) {
  engine::ApiRequest request;
  request.path = core::endpoints()->google_monitoring + "/v3/projects/" + core::encode_path_segment(project) + "/alerts";
  // The descending order is a precondition of list_recent_alerts, which stops at the first page
  // holding an older alert.
  request.query = {{"orderBy", "openTime desc"}, {"pageSize", "100"}};
  if (token) request.query.emplace_back("pageToken", *token);
  auto answer = engine::call_service_json(host, account_id, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  AlertsPage page;
  if (const Json& alerts = member(*answer, "alerts"); alerts.is_array())
    page.alerts.assign(alerts.begin(), alerts.end());
  // An empty token counts as no further page; otherwise the listing would ask for a page with an
  // empty pageToken.
  if (std::string next = text_of(*answer, "nextPageToken"); !next.empty()) page.next_token = std::move(next);
  return page;
}

std::expected<std::vector<Json>, ApiError> list_recent_alerts(engine::PipelineHost& host,
                                                              const std::string& account_id,
                                                              const std::string& project, std::int64_t since) {
  std::vector<Json> out;
  std::optional<std::string> token;
  for (int n = 0; n < kMostPages; ++n) {
    auto page = list_alerts_page(host, account_id, project, token);
    // A failure on a later page discards the pages already read, so callers get a full result or
    // an error.
    if (!page) return std::unexpected(std::move(page.error()));
    bool older = false;
    for (auto& alert : page->alerts) {
      // A missing or unreadable openTime counts as 0, hence as older than a positive since. The
      // rest of the page is still read after an older alert; just the next page is skipped.
      if (time_of(alert, "openTime").value_or(0) >= since) out.push_back(std::move(alert));
      else older = true;
    }
    if (older || !page->next_token) break;
    token = std::move(page->next_token);
  }
  return out;
}

bool alert_matches_settings(const Json& settings, const Json& alert) {
  const int minimum = severity_level(text_of(settings, "minSeverity"));
  const Json& policy = member(alert, "policy");
  if (severity_level(text_of(policy, "severity")) < minimum) return false;
  // Both sides are lowercased and the setting is trimmed, so "  Disk " matches "High disk usage".
  // A setting of blanks alone sets no filter.
  const std::string wanted = core::to_lower(core::trim_white_space(text_of(settings, "policyContains")));
  if (wanted.empty()) return true;
  return core::to_lower(text_of(policy, "displayName")).find(wanted) != std::string::npos;
}

Json alert_item(std::string_view project, const Json& alert) {
  const Json& policy = member(alert, "policy");
  const Json& display = member(policy, "displayName");
  // The fallback covers a missing or non-text name; an empty display name stays empty.
  const std::string name = display.is_string() ? display.get<std::string>() : std::string("Alert");
  std::optional<std::string> resource;
  const Json& labels = member(member(alert, "resource"), "labels");
  // The order of the keys is their priority: the first one with a text value wins. With none, the
  // resource type is used, which may be empty and then drops the " on ..." part of the summary.
  for (std::string_view key : {"service_name", "instance_id", "cluster_name", "function_name", "database_id"})
    if (const Json& v = member(labels, key); v.is_string() && !resource) resource = v.get<std::string>();
  if (!resource) resource = text_of(member(alert, "resource"), "type");
  std::string summary = name;
  if (const std::string metric = text_of(member(alert, "metric"), "type"); !metric.empty()) summary += ": " + metric;
  if (!resource->empty()) summary += " on " + *resource;
  const std::string full = text_of(alert, "name");
  const auto slash = full.rfind('/');
  // The link takes the part after the last slash, so "projects/acme/alerts/0.abc" gives "0.abc". A
  // name without a slash is used whole.
  const std::string short_id = slash == std::string::npos ? full : full.substr(slash + 1);
  Json item = Json::object();
  item["cloud"] = "google";
  item["where"] = project;
  item["name"] = name;
  // Every state other than CLOSED, a missing one included, reads as firing.
  item["state"] = text_of(alert, "state") == "CLOSED" ? "resolved" : "firing";
  item["severity"] = core::to_lower(text_of(policy, "severity"));
  item["resource"] = *resource;
  item["startedAt"] = member(alert, "openTime");
  item["closedAt"] = member(alert, "closeTime");
  item["summary"] = std::move(summary);
  item["labels"] = member(member(alert, "log"), "extractedLabels");
  item["link"] = fmt::format("{}/monitoring/alerting/alerts/{}?project={}", core::endpoints()->google_cloud_console,
                             core::encode_path_segment(short_id), core::encode_path_segment(project));
  return item;
}

bool is_alert_name(std::string_view name) {
  constexpr std::string_view kProjects = "projects/";
  if (!name.starts_with(kProjects)) return false;
  name.remove_prefix(kProjects.size());
  const auto slash = name.find('/');
  if (slash == std::string_view::npos || !plain_segment(name.substr(0, slash), true)) return false;
  // The slash stays in front so that "/alerts/" can be matched as a whole. What follows it must be
  // one plain segment, so "a/b" fails.
  name.remove_prefix(slash);
  constexpr std::string_view kAlerts = "/alerts/";
  if (!name.starts_with(kAlerts)) return false;
  name.remove_prefix(kAlerts.size());
  return plain_segment(name, false);
}

GcloudAlertWatch::GcloudAlertWatch(Json settings, const std::string& trigger_key, std::optional<std::string> account,
                                   std::shared_ptr<engine::PipelineHost> host)
    : GcloudWatch("gcloud-alerts", "Cloud Monitoring", "alert", std::move(settings), trigger_key, std::move(account),
                  std::move(host)) {}

std::expected<std::vector<Json>, ApiError> GcloudAlertWatch::check(std::int64_t now) {
  auto project = gcloud_project_setting(settings_);
  if (!project) return std::unexpected(std::move(project.error()));
  // Resolutions are on unless the setting is exactly "firing"; a missing or empty setting includes
  // them.
  const bool resolutions = text_of(settings_, "when") != "firing";
  std::optional<cloud_logs::AlertPos> memory;
  if (auto stored = host_->read_cursor(memory_key_)) memory = cloud_logs::read_alert_pos(*stored);
  // A memory of another project counts as none: an edit of the step starts no runs.
  if (memory && memory->watch != *project) memory.reset();
  const auto save = [&](const cloud_logs::AlertPos& pos) {
    host_->save_trigger_position(memory_key_, cloud_logs::write_alert_pos(pos));
  };

  // A first check, or one whose memory was unreadable or belonged to another project, stores what
  // is open and returns no items. The settings' filters aren't applied here, so loosening them
  // later doesn't make these alerts look new.
  if (!memory) {
    auto listed = list_recent_alerts(*host_, *account_, *project, now - kFirstWindowMs);
    if (!listed) return std::unexpected(std::move(listed.error()));
    cloud_logs::AlertPos pos;
    pos.at = now;
    pos.watch = *project;
    for (const auto& alert : *listed) {
      const Json& name = member(alert, "name");
      if (text_of(alert, "state") == "OPEN" && name.is_string())
        pos.open[name.get<std::string>()] = time_of(alert, "openTime").value_or(now);
    }
    save(pos);
    return std::vector<Json>{};
  }

  cloud_logs::AlertPos pos = std::move(*memory);
  // The listing goes by opening time, so an alert opened before this window is missing from it
  // even if it closed a minute ago. The follow-up fetches below find such closings.
  const std::int64_t window = pos.at - kOverlapMs;
  auto listed = list_recent_alerts(*host_, *account_, *project, window);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<Json> items;
  std::set<std::string> seen;
  for (const auto& alert : *listed) {
    const Json& name_value = member(alert, "name");
    if (!name_value.is_string()) continue;
    const std::string name = name_value.get<std::string>();
    seen.insert(name);
    // Must be read before the erase below, since it decides whether this closing belongs to an
    // opening already handled.
    const bool remembered = pos.open.contains(name);
    const std::string state = text_of(alert, "state");
    if (state == "CLOSED") {
      const std::int64_t closed_at = time_of(alert, "closeTime").value_or(now);
      pos.open.erase(name);
      if (!remembered && (closed_at < window || pos.closed.contains(name))) continue;
      // Recorded before the filters, so a closing that was filtered out is still handled once and
      // stays quiet if the settings change within the overlap.
      pos.closed[name] = closed_at;
      if (!alert_matches_settings(settings_, alert)) continue;
      Json item = alert_item(*project, alert);
      if (resolutions) {
        items.push_back(std::move(item));
      } else if (!remembered) {  // it opened and closed between two checks
        // alert_item derives "resolved" from CLOSED, but with resolutions off this item reports
        // the opening. An alert remembered as open had its opening handled earlier and yields
        // nothing here.
        item["state"] = "firing";
        items.push_back(std::move(item));
      }
    } else if (state == "OPEN" && !remembered) {
      // Remembered even when the filters reject it, for the same reason as in a first check.
      pos.open[name] = time_of(alert, "openTime").value_or(now);
      if (alert_matches_settings(settings_, alert)) items.push_back(alert_item(*project, alert));
    }
  }

  // The remembered open alerts the window no longer shows: fetched one by one, in name order.
  std::vector<std::string> unseen;
  for (const auto& [name, opened] : pos.open)
    if (!seen.contains(name) && unseen.size() < kMostFollowUps) unseen.push_back(name);
  for (const auto& name : unseen) {
    // The name goes into the request path as it stands, without escaping, so its form is checked
    // before the request is built.
    if (!is_alert_name(name)) {
      core::diag("pipelines: ", "Google Cloud alert check: an alert name of an unexpected form is forgotten");
      pos.open.erase(name);
      continue;
    }
    engine::ApiRequest request;
    request.path = core::endpoints()->google_monitoring + "/v3/" + name;
    auto answer = engine::call_service_json(*host_, *account_, std::move(request));
    if (!answer) {
      // A 404 means the alert is gone, so it is forgotten without an item. Other errors end the
      // whole check with nothing saved, and the next one starts again from the same position.
      if (answer.error().status != 404) return std::unexpected(std::move(answer.error()));
      pos.open.erase(name);
      continue;
    }
    if (text_of(*answer, "state") != "CLOSED") continue;
    pos.open.erase(name);
    pos.closed[name] = time_of(*answer, "closeTime").value_or(now);
    if (resolutions && alert_matches_settings(settings_, *answer)) items.push_back(alert_item(*project, *answer));
  }

  pos.at = now;
  std::erase_if(pos.closed, [&](const auto& e) { return e.second < now - kClosedKeepMs; });
  // Saved before the items are cut to 20. With 25 new alerts, 20 are returned and the other five
  // are stored as handled, so later checks don't bring them up.
  save(pos);
  if (items.size() > kMostItems) {
    core::diag("pipelines: ", fmt::format("Google Cloud alert check: {} more not reported", items.size() - kMostItems));
    items.resize(kMostItems);
  }
  return items;
}

registry::StepOutcome gcloud_alert_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  // An input that isn't null goes out unchanged, before the account or the project is looked at.
  // Without one, the first match on the newest page becomes the output; further pages aren't read.
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  if (!context.account) return registry::StepFailed{registry::not_retryable(std::string(kNoGoogleAccount))};
  auto project = gcloud_project_setting(settings);
  // A settings problem: trying again changes nothing.
  if (!project) return registry::StepFailed{registry::not_retryable(project.error().message)};
  auto page = list_alerts_page(engine::pipeline_host(context), *context.account, *project, std::nullopt);
  if (!page) return registry::StepFailed{engine::step_error_from_api(std::move(page.error()))};
  for (const auto& alert : page->alerts)
    if (alert_matches_settings(settings, alert)) return registry::StepOutput{alert_item(*project, alert), std::nullopt};
  return registry::StepFailed{registry::not_retryable("No alert in this project matches these settings.")};
}

std::vector<std::string> gcloud_alert_check(const Json& settings) {
  return cloud_logs::empty_setting_problems_cloud(settings, {{"project", "a project"}});
}

}  // namespace talvick::pipelines::nodes::gcloud
