/*
 * Turns the readiness of Google Cloud resources and the crash lines in Cloud Logging into trigger
 * items. GcloudWatch::poll refuses a trigger without an account, respects the hold left by an
 * earlier failure and otherwise runs check. The health check compares a fresh listing with the
 * memory stored under the watch's key, then reads log lines through crash_log_filter, groups them
 * and builds items. The memory is saved only by a check that succeeds, so a failed one can be
 * repeated without losing a change. gcloud_health_run passes its input on, or makes an event from
 * the present state when there is none.
 */
#include "pipelines/nodes/gcloud/health.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "core/diag.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/gcloud/logging.h"
#include "pipelines/nodes/gcloud/run.h"
#include "pipelines/nodes/gcloud/steps.h"
#include "pipelines/nodes/gcloud/answers.h"

namespace talvick::pipelines::nodes::gcloud {

namespace {

using core::Json;
using engine::ApiError;

// The most crash items one check may return; the number of groups beyond it goes to the
// diagnostics.
constexpr std::size_t kMostCrashGroups = 10;
// Has to match the start of what resource_filter returns for Cloud Run. If the two differ,
// crash_log_filter adds no labels and its clause covers the project's other Cloud Run services
// too.
constexpr std::string_view kRunTypeClause = "resource.type=\"cloud_run_revision\"";

// On unless the setting is the JSON value false.
bool flag_on(const Json& settings, std::string_view key) {
  // The text "false" and the number 0 count as on too.
  const Json& v = member(settings, key);
  return !(v.is_boolean() && !v.get<bool>());
}

std::string crash_reason(const Json& line) { return text_of(member(line, "jsonPayload"), "reason"); }

// The reasons come from the cluster events that the GKE clause selects. A line without one of them
// is judged by its text, where "Memory limit" tells the two kinds of Cloud Run line apart.
std::string what_happened(const Json& line) {
  const std::string reason = crash_reason(line);
  if (reason == "OOMKilling") return "was killed for using too much memory";
  if (reason == "BackOff") return "keeps restarting (crash loop)";
  if (reason == "Evicted") return "was evicted";
  return entry_payload_text(line).find("Memory limit") != std::string::npos ? "ran out of memory" : "crashed";
}

}  // namespace

// The memory key reads the account before it is moved into account_. Members are initialised in
// the order of their declaration, so memory_key_ must stay declared before account_. The account
// is part of the key, as in "gcloud-health/w1/n1/g1", so connecting another one starts with an
// empty memory.
GcloudWatch::GcloudWatch(std::string_view prefix, std::string_view service, std::string_view what, Json settings,
                         const std::string& trigger_key, std::optional<std::string> account,
                         std::shared_ptr<engine::PipelineHost> host)
    : settings_(std::move(settings)),
      memory_key_(fmt::format("{}/{}/{}", prefix, trigger_key, account.value_or(""))),
      account_(std::move(account)),
      host_(std::move(host)),
      service_(service),
      what_(what) {}

engine::TriggerItems GcloudWatch::poll(std::uint64_t at_ms) {
  const std::int64_t now = clamp_now(at_ms);
  if (!account_) return core::fail(core::ErrorKind::Other, "No Google account is connected to this trigger.");
  std::string failure;
  // During a hold check isn't called and no request is made; the poll fails again with the held
  // message.
  if (auto held = hold_.holds(now)) {
    failure = *held;
  } else {
    auto items = check(now);
    if (items) return std::move(*items);
    // The hold takes the error and gives back the text to show, so later polls can repeat it.
    failure = hold_.fail(now, items.error(), service_);
  }
  core::diag("pipelines: ", fmt::format("Google Cloud {} check failed: {}", what_, failure));
  return core::fail(core::ErrorKind::Other, failure);
}

GcloudHealthWatch::GcloudHealthWatch(Json settings, const std::string& trigger_key, std::optional<std::string> account,
                                     std::shared_ptr<engine::PipelineHost> host)
    : GcloudWatch("gcloud-health", "Google Cloud", "health", std::move(settings), trigger_key, std::move(account),
                  std::move(host)) {}

// An error at any stage returns before the memory is saved, so the next check compares with the
// same old state.
std::expected<std::vector<Json>, ApiError> GcloudHealthWatch::check(std::int64_t now) {
  auto project = gcloud_project_setting(settings_);
  if (!project) return std::unexpected(std::move(project.error()));
  const bool recovered = flag_on(settings_, "recovered");
  const bool crashes = flag_on(settings_, "crashes");
  auto listed = list_resource_health(*host_, *account_, settings_);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::string filter = crash_log_filter(settings_, *project);

  // What the memory is of: another project, service or resource starts over with a first check,
  // so an edit of the step starts no runs for what was already there.
  const std::string watch =
      fmt::format("{}|{}|{}", *project, text_of(settings_, "service"), text_of(settings_, "resource"));
  std::optional<cloud_logs::HealthPos> memory;
  if (auto stored = host_->read_cursor(memory_key_)) memory = cloud_logs::read_health_pos(*stored);
  // A changed selection, such as "acme|run|r/a" becoming "acme|run|r/b", makes the stored state
  // useless for comparison.
  if (memory && memory->logs.watch != watch) memory.reset();

  // Rebuilds the readiness map from the present listing, so a resource that is gone is forgotten.
  // If it comes back it counts as unknown.
  const auto save = [&](cloud_logs::HealthPos& pos) {
    pos.healthy.clear();
    for (const auto& r : *listed) pos.healthy[r.key] = r.ready;
    pos.logs.watch = watch;
    host_->save_trigger_position(memory_key_, cloud_logs::write_health_pos(pos));
  };
  // The first check returns nothing, even for a resource that is already unhealthy; it only notes
  // the state to compare with.
  if (!memory) {
    cloud_logs::HealthPos fresh;
    fresh.logs.hw = fresh.logs.since = now;
    save(fresh);
    return std::vector<Json>{};
  }

  cloud_logs::HealthPos pos = std::move(*memory);
  std::vector<Json> items;
  for (const auto& r : *listed) {
    auto before = pos.healthy.find(r.key);
    const bool known = before != pos.healthy.end();
    // A resource not seen before is treated as if it had been healthy: it is reported when it
    // isn't ready and passed over when it is. One that stays unhealthy is told once. Going from
    // unready to ready makes an item only if "recovered" is on.
    if ((!known || before->second) && !r.ready) items.push_back(health_change_event(*project, r, now));
    else if (known && !before->second && r.ready && recovered) items.push_back(health_change_event(*project, r, now));
  }
  if (crashes && !filter.empty()) {
    auto lines = read_new_log_lines(*host_, *account_, *project, filter, pos.logs, now);
    // The health items gathered above are dropped here too. They aren't lost, because the stored
    // memory still has the old readiness and the next check finds the same changes.
    if (!lines) return std::unexpected(std::move(lines.error()));
    const auto groups = group_crash_lines(*lines);
    for (auto& item : crash_items(groups, *project)) items.push_back(std::move(item));
    if (groups.size() > kMostCrashGroups)
      core::diag("pipelines: ", fmt::format("Google Cloud health check: {} more not reported",
                                            groups.size() - kMostCrashGroups));
  } else {
    // No lines are read here, yet the log part of the memory is brought up to this check's time
    // before it is saved.
    pos.logs.hw = now;
  }
  save(pos);
  return items;
}

// Builds one clause for "run" or "gke" and both, without labels, for "project", giving "(A) OR
// (B)". Another service gives an empty text, which check takes as a sign not to read the logs.
std::string crash_log_filter(const Json& settings, std::string_view project) {
  const std::string service = text_of(settings, "service");
  const std::string p(project);
  const auto run_clause = [&](bool with_labels) {
    std::string clause = fmt::format(
        "resource.type=\"cloud_run_revision\" AND logName={} AND (\"Container called exit\" OR \"Memory limit of\")",
        quote_filter_text("projects/" + p + "/logs/run.googleapis.com%2Fvarlog%2Fsystem"));
    if (with_labels) {
      // The service and location clauses that the log steps' filter puts after its type clause.
      const std::string labels = resource_filter(settings);
      // The type clause already stands at the front, so only what follows it is added.
      if (labels.starts_with(kRunTypeClause)) clause += labels.substr(kRunTypeClause.size());
    }
    return clause;
  };
  const auto gke_clause = [&](bool with_cluster) {
    std::string clause =
        fmt::format("logName={} AND jsonPayload.reason=(\"BackOff\" OR \"OOMKilling\" OR \"Evicted\")",
                    quote_filter_text("projects/" + p + "/logs/events"));
    const std::string resource = text_of(settings, "resource");
    // An empty resource or "*" means all clusters, so no label clause is added.
    if (with_cluster && !resource.empty() && resource != "*") {
      // "europe-west1/main" gives the location and the cluster; plain "main" gives a cluster in
      // whatever location.
      const auto slash = resource.find('/');
      const std::string cluster = slash == std::string::npos ? resource : resource.substr(slash + 1);
      const std::string location = slash == std::string::npos ? std::string() : resource.substr(0, slash);
      clause += " AND resource.labels.cluster_name=" + quote_filter_text(cluster);
      if (!location.empty()) clause += " AND resource.labels.location=" + quote_filter_text(location);
    }
    return clause;
  };
  std::vector<std::string> clauses;
  if (service == "run") clauses.push_back(run_clause(true));
  else if (service == "gke") clauses.push_back(gke_clause(true));
  else if (service == "project") clauses = {run_clause(false), gke_clause(false)};
  std::string out;
  // The brackets keep the ANDs of one clause together when two are joined by OR.
  for (const auto& c : clauses) out += (out.empty() ? "(" : " OR (") + c + ")";
  return out;
}

// Groups lines by resource and reason, in the order the pairs first appear. The lines A, B, A give
// A with a count of 2 and B with 1, and each group keeps its first line to describe it.
std::vector<CrashGroup> group_crash_lines(const std::vector<Json>& lines) {
  std::vector<CrashGroup> groups;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const auto& line : lines) {
    // A new pair is given the present size as its index, which is the place the push just below
    // fills. The count starts at 0 because the first line is counted like the others.
    auto [at, added] = index.try_emplace({entry_resource_name(line), crash_reason(line)}, groups.size());
    if (added) groups.push_back({line, 0});
    ++groups[at->second].count;
  }
  return groups;
}

std::vector<Json> crash_items(const std::vector<CrashGroup>& groups, std::string_view project) {
  std::vector<Json> items;
  for (std::size_t i = 0; i < groups.size() && i < kMostCrashGroups; ++i) {
    const Json& line = groups[i].first;
    const std::string resource = entry_resource_name(line);
    Json item = Json::object();
    item["cloud"] = "google";
    item["where"] = project;
    item["resource"] = resource;
    item["name"] = resource + " " + what_happened(line);
    item["state"] = "firing";
    item["severity"] = "error";
    item["kind"] = "crash";
    // The time, summary and link describe the group's first line; the count alone speaks for the
    // rest.
    item["startedAt"] = member(line, "timestamp");
    item["summary"] = entry_payload_text(line);
    item["count"] = groups[i].count;
    item["link"] = entry_console_link(project, line);
    items.push_back(std::move(item));
  }
  return items;
}

// An input that isn't null is the event itself and goes on unchanged, before the account or
// settings are looked at. With a null input the step asks Google Cloud for the present state.
registry::StepOutcome gcloud_health_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  if (!context.account) return registry::StepFailed{registry::not_retryable(std::string(kNoGoogleAccount))};
  auto project = gcloud_project_setting(settings);
  // A settings problem: trying again changes nothing.
  if (!project) return registry::StepFailed{registry::not_retryable(project.error().message)};
  auto listed = list_resource_health(engine::pipeline_host(context), *context.account, settings);
  if (!listed) return registry::StepFailed{engine::step_error_from_api(std::move(listed.error()))};
  if (listed->empty()) return registry::StepFailed{nothing_to_watch_error()};
  // An unhealthy resource makes the better example; without one the first is used, which exists
  // because an empty list was refused above.
  auto pick = std::find_if(listed->begin(), listed->end(), [](const ResourceHealth& r) { return !r.ready; });
  if (pick == listed->end()) pick = listed->begin();
  return registry::StepOutput{health_change_event(*project, *pick, context.now_ms), std::nullopt};
}

// Watching a whole project covers several services, so it needs the read scopes of Cloud Run,
// Compute Engine and GKE together.
std::vector<std::string> gcloud_health_scopes(const Json& settings) {
  if (text_of(settings, "service") == "project")
    return {"https://www.googleapis.com/auth/run.readonly", "https://www.googleapis.com/auth/compute.readonly",
            "https://www.googleapis.com/auth/container.read-only"};
  return gcloud_service_scopes(settings);
}

}  // namespace talvick::pipelines::nodes::gcloud
