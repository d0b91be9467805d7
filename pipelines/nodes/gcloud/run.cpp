/*
 * Asks Google's Cloud Run, Compute Engine and GKE services what runs in a project and brings the
 * answers into one health shape. The three list functions each build a request, send it through
 * the host for the given account and sort the result; the first two share a paging loop.
 * `list_resource_health` checks the project setting, lets `watched_kind_filter` decide which lists
 * are needed, and maps the matching entries to a key, a state, a ready flag and a console link.
 * `health_change_event` then turns one such entry into the item a pipeline receives. Nothing is
 * kept between calls, so noticing a change is up to the caller.
 */
#include "pipelines/nodes/gcloud/run.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/shared_text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/gcloud/logging.h"
#include "pipelines/nodes/gcloud/answers.h"

namespace talvick::pipelines::nodes::gcloud {

namespace {

using core::Json;
using engine::ApiError;

// Reaching this limit is not an error: the list simply ends there. With 500 services asked for per
// page, that is at most 5,000.
constexpr int kMostPages = 10;

// Reads pages of `request` while `next` gives a token (at most 10), handing each answer to `take`.
template <class Take, class Next>
std::expected<void, ApiError> read_pages(engine::PipelineHost& host, const std::string& account_id,
                                         const engine::ApiRequest& first, std::string_view token_key, Take take,
                                         Next next) {
  std::optional<std::string> token;
  for (int page = 0; page < kMostPages; ++page) {
    // Each page starts from a fresh copy of the first request, so the query holds one token at
    // most instead of collecting those of earlier pages.
    engine::ApiRequest request = first;
    if (token) request.query.emplace_back(std::string(token_key), *token);
    auto answer = engine::call_service_json(host, account_id, std::move(request));
    // A failure on a later page ends the whole read. `take` has already handed over the earlier
    // pages, but the callers return the error and drop them.
    if (!answer) return std::unexpected(std::move(answer.error()));
    take(*answer);
    std::string following = next(*answer);
    if (following.empty()) break;
    token = std::move(following);
  }
  return {};
}

template <class T>
void sort_by_name(std::vector<T>& items) {
  // Stable, so entries with equal names keep the order they were read in, and the same answers
  // give the same list.
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) { return a.name < b.name; });
}

// Changes the letters A to Z and leaves other bytes alone, whatever the locale.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string console(std::string_view path) { return core::endpoints()->google_cloud_console + std::string(path); }

// A project "my proj" becomes "my%20proj" in the request path.
std::string enc(std::string_view part) { return core::encode_path_segment(part); }

}  // namespace

// The next page's token is in the answer's `metadata.continue` and goes back as the query's
// `continue`. A page without an `items` array adds no services, but its token is still followed.
std::expected<std::vector<CloudRunService>, ApiError> list_cloud_run_services(engine::PipelineHost& host,
                                                                              const std::string& account_id,
                                                                              const std::string& project) {
  engine::ApiRequest request;
  request.path = core::endpoints()->google_run + "/apis/serving.knative.dev/v1/namespaces/" + enc(project) + "/services";
  request.query = {{"limit", "500"}};
  std::vector<CloudRunService> out;
  auto read = read_pages(
      host, account_id, request, "continue",
      [&](const Json& answer) {
        const Json& items = member(answer, "items");
        if (!items.is_array()) return;
        for (const auto& item : items) {
          CloudRunService s;
          s.name = text_of(member(item, "metadata"), "name");
          s.location = text_of(member(member(item, "metadata"), "labels"), "cloud.googleapis.com/location");
          // Stays in place unless a Ready condition has a text status. `list_resource_health`
          // treats "Unknown" as ready.
          s.ready_status = "Unknown";
          const Json& conditions = member(member(item, "status"), "conditions");
          if (conditions.is_array())
            for (const auto& c : conditions) {
              const Json& type = member(c, "type");
              // The type must be text equal to "Ready"; the first such condition decides and the
              // rest are skipped.
              if (!type.is_string() || type != "Ready") continue;
              if (const Json& status = member(c, "status"); status.is_string()) s.ready_status = status.get<std::string>();
              s.ready_message = text_of(c, "message");
              break;
            }
          out.push_back(std::move(s));
        }
      },
      [](const Json& answer) { return text_of(member(answer, "metadata"), "continue"); });
  if (!read) return std::unexpected(std::move(read.error()));
  // One service name can exist in several regions, so the location settles ties: asia-east1's
  // "api" comes before europe-west1's.
  std::stable_sort(out.begin(), out.end(), [](const CloudRunService& a, const CloudRunService& b) {
    return a.name != b.name ? a.name < b.name : a.location < b.location;
  });
  return out;
}

std::expected<std::vector<ComputeInstance>, ApiError> list_compute_instances(engine::PipelineHost& host,
                                                                            const std::string& account_id,
                                                                            const std::string& project) {
  engine::ApiRequest request;
  request.path = core::endpoints()->google_compute + "/compute/v1/projects/" + enc(project) + "/aggregated/instances";
  // `fields` trims the answer to what is read below. `nextPageToken` has to stay in it, or the
  // loop would find no token and stop after the first page.
  request.query = {{"maxResults", "500"},
                   {"returnPartialSuccess", "true"},
                   {"fields", "nextPageToken,items/*/instances(id,name,zone,status,statusMessage)"}};
  std::vector<ComputeInstance> out;
  auto read = read_pages(
      host, account_id, request, "pageToken",
      [&](const Json& answer) {
        const Json& scopes = member(answer, "items");
        if (!scopes.is_object()) return;
        // nlohmann's object keeps its members in ascending key order.
        for (const auto& [scope, body] : scopes.items()) {
          const Json& instances = member(body, "instances");
          if (!instances.is_array()) continue;
          for (const auto& vm : instances) {
            ComputeInstance i;
            const Json& id = member(vm, "id");
            // An id sent as the number 42 becomes "42". A missing id becomes the text "null", so
            // the VM is still listed.
            i.id = id.is_string() ? id.get<std::string>() : id.dump();
            i.name = text_of(vm, "name");
            i.zone = text_of(vm, "zone");
            // Keeps what follows the last slash: ".../zones/us-east1-b" gives "us-east1-b", and a
            // zone without a slash stays as it is.
            if (const auto slash = i.zone.rfind('/'); slash != std::string::npos) i.zone = i.zone.substr(slash + 1);
            i.status = text_of(vm, "status");
            i.status_message = text_of(vm, "statusMessage");
            out.push_back(std::move(i));
          }
        }
      },
      [](const Json& answer) { return text_of(answer, "nextPageToken"); });
  if (!read) return std::unexpected(std::move(read.error()));
  sort_by_name(out);
  return out;
}

// The "-" in the path stands for all locations, so one request covers the project and no paging is
// done.
std::expected<std::vector<GkeCluster>, ApiError> list_gke_clusters(engine::PipelineHost& host,
                                                                  const std::string& account_id,
                                                                  const std::string& project) {
  engine::ApiRequest request;
  request.path = core::endpoints()->google_container + "/v1/projects/" + enc(project) + "/locations/-/clusters";
  auto answer = engine::call_service_json(host, account_id, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<GkeCluster> out;
  if (const Json& clusters = member(*answer, "clusters"); clusters.is_array())
    for (const auto& c : clusters)
      out.push_back({text_of(c, "name"), text_of(c, "location"), text_of(c, "status"), text_of(c, "statusMessage")});
  sort_by_name(out);
  return out;
}

// Callers must tell an empty text (watch all of this kind) from no value (skip the kind and its
// request). Service "project" matches each kind and ignores `resource`. With service "run" and
// resource "us-central1/api", kind "run" gives "us-central1/api" and kind "gke" gives no value. An
// empty `resource` also means all.
std::optional<std::string> watched_kind_filter(const Json& settings, std::string_view kind) {
  const std::string service = text_of(settings, "service");
  const std::string resource = text_of(settings, "resource");
  if (service == "project") return std::string();
  if (service != kind) return std::nullopt;
  if (resource == "*" || resource == "project") return std::string();
  return resource;
}

// The project setting is checked before anything is requested, and a kind that isn't watched costs
// no request. If a later list fails, the entries already gathered are dropped and the error is
// returned alone.
std::expected<std::vector<ResourceHealth>, ApiError> list_resource_health(engine::PipelineHost& host,
                                                                         const std::string& account_id,
                                                                         const Json& settings) {
  auto project = gcloud_project_setting(settings);
  if (!project) return std::unexpected(std::move(project.error()));
  const std::string& p = *project;
  std::vector<ResourceHealth> out;
  // Dereferences the filter, so it may be called only inside the `if` blocks that have found a
  // value. It compares the key without its "run:", "vm:" or "gke:" prefix.
  const auto wanted = [](const std::optional<std::string>& filter, const std::string& key) {
    return filter->empty() || *filter == key;
  };
  if (auto filter = watched_kind_filter(settings, "run")) {
    auto services = list_cloud_run_services(host, account_id, p);
    if (!services) return std::unexpected(std::move(services.error()));
    for (const auto& s : *services) {
      const std::string key = s.location + "/" + s.name;
      if (!wanted(filter, key)) continue;
      // Only an explicit "False" is unhealthy, so a service whose status is still "Unknown" raises
      // no alarm.
      const bool ready = s.ready_status != "False";
      // The values are matched to `ResourceHealth` by position. Most are strings, so two swapped
      // ones would still compile; keep them in the struct's order.
      out.push_back({"run:" + key, s.name, s.location, ready ? "ready" : "not ready", s.ready_message,
                     console(fmt::format("/run/detail/{}/{}?project={}", enc(s.location), enc(s.name), enc(p))),
                     "Cloud Run service", ready});
    }
  }
  if (auto filter = watched_kind_filter(settings, "compute")) {
    auto vms = list_compute_instances(host, account_id, p);
    if (!vms) return std::unexpected(std::move(vms.error()));
    for (const auto& vm : *vms) {
      // VMs are matched by id, not by name: the filter "1001" doesn't pick a VM that is merely
      // named "1001".
      if (!wanted(filter, vm.id)) continue;
      // Lists the healthy states, so any other one, such as TERMINATED or PENDING_STOP, counts as
      // not ready.
      const bool ready =
          vm.status == "RUNNING" || vm.status == "STAGING" || vm.status == "PENDING" || vm.status == "PROVISIONING";
      // "PENDING_STOP" becomes "pending stop", which reads well in the event's summary.
      std::string state = lower(vm.status);
      std::replace(state.begin(), state.end(), '_', ' ');
      out.push_back({"vm:" + vm.id, vm.name, vm.zone, std::move(state), vm.status_message,
                     console(fmt::format("/compute/instancesDetail/zones/{}/instances/{}?project={}", enc(vm.zone),
                                         enc(vm.name), enc(p))),
                     "VM", ready});
    }
  }
  if (auto filter = watched_kind_filter(settings, "gke")) {
    auto clusters = list_gke_clusters(host, account_id, p);
    if (!clusters) return std::unexpected(std::move(clusters.error()));
    for (const auto& c : *clusters) {
      const std::string key = c.location + "/" + c.name;
      if (!wanted(filter, key)) continue;
      // The reverse of the VM rule: two states are unhealthy and the rest, such as RECONCILING,
      // count as ready.
      const bool ready = c.status != "DEGRADED" && c.status != "ERROR";
      out.push_back({"gke:" + key, c.name, c.location, lower(c.status), c.status_message,
                     console(fmt::format("/kubernetes/clusters/details/{}/{}?project={}", enc(c.location),
                                         enc(c.name), enc(p))),
                     "GKE cluster", ready});
    }
  }
  return out;
}

// A ready item is worded as a recovery and its message is left out, so it should be passed only
// after the resource was unhealthy. Otherwise the message follows the state if there is one:
// "Cloud Run service api is not ready: Revision failed".
Json health_change_event(std::string_view project, const ResourceHealth& item, std::int64_t at_ms) {
  const std::string title = item.kind + " " + item.name;
  std::string summary;
  if (item.ready) summary = fmt::format("{} is {} again", title, item.state);
  else if (!item.message.empty()) summary = fmt::format("{} is {}: {}", title, item.state, item.message);
  else summary = fmt::format("{} is {}", title, item.state);
  Json event = Json::object();
  event["cloud"] = "google";
  event["where"] = project;
  event["resource"] = item.name;
  event["location"] = item.location;
  event["name"] = title + (item.ready ? " recovered" : " is unhealthy");
  event["state"] = item.ready ? "resolved" : "firing";
  event["severity"] = item.ready ? "info" : "error";
  event["kind"] = "status";
  event["status"] = item.state;
  // `at_ms` counts milliseconds since the Unix epoch: 1'800'000'000'000 gives
  // "2027-01-15T08:00:00.000Z". A recovery carries its own time here, not that of the failure.
  event["startedAt"] = core::format_utc_ms(at_ms);
  event["summary"] = std::move(summary);
  event["link"] = item.link;
  return event;
}

registry::StepError nothing_to_watch_error() {
  return registry::not_retryable("Nothing to watch here: is the resource still there?");
}

}  // namespace talvick::pipelines::nodes::gcloud
