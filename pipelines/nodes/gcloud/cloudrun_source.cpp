/*
 * Finds out which revisions of a Cloud Run service receive traffic and turns them into the common
 * form the deploys module compares; it also lists projects and services for the settings.
 * cloudrun_fetch_state checks the settings, reads the service, works out the traffic shares and
 * then reads the serving revisions it doesn't already remember. That memory lives in the caller's
 * scratch Json under "revs", so the functions here keep no state between checks. API errors are
 * returned as values, with some messages reworded for the user. cloudrun_deploy_source bundles the
 * fetch with the naming functions for the deploy trigger and the scheduler.
 */
#include "pipelines/nodes/gcloud/cloudrun_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "core/endpoints.h"
#include "core/shared_text.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/cloud_logs/cloud_logs.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/nodes/gcloud/catalog.h"
#include "pipelines/nodes/gcloud/options.h"

namespace talvick::pipelines::nodes::gcloud {

namespace {

using core::Json;
using deploys::Ctr;
using deploys::Rev;
using engine::ApiError;

// Limits the service list to 5 pages of up to 500, so at most 2,500 services. Any beyond that are
// left out of the choices without an error.
constexpr int kServicePages = 5;

std::string text_at(const Json& object, std::string_view key) { return registry::text_setting(object, key); }
// Gives a reference and not a copy, so the object passed in has to outlive the result.
const Json& member_at(const Json& object, std::string_view key) { return deploys::answer_member(object, key); }

// Turns a full resource name into its short one:
// "projects/p/locations/r/services/s/revisions/s-00002" gives "s-00002". Text without a slash
// comes back whole, and text that ends in a slash gives an empty string.
std::string last_segment(std::string_view text) {
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// The parts as the settings hold them, not yet checked. cloudrun_fetch_state checks all three
// before it puts them into a request.
struct Target {
  std::string project, region, service;
};

// resource holds "region/service", the form cloudrun_service_options gives as a choice's id. The
// two have to change together.
Target target_of(const Json& settings) {
  Target t;
  t.project = text_at(settings, "project");
  auto [region, service] = deploys::split_resource(text_at(settings, "resource"));
  t.region = std::move(region);
  t.service = std::move(service);
  return t;
}

// Checks the characters and a length of 1 to 100, not whether the project exists. Dots and colons
// are allowed for project ids that belong to a domain, such as example.com:shop. A slash is
// refused, so the id stays one part of a path.
bool is_project_id(std::string_view text) {
  return !text.empty() && text.size() <= 100 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
  });
}

// Leads to the service's list of revisions, not to a single one, so revisions of the same service
// share the same link.
std::string console_link(const Target& t) {
  return fmt::format("{}/run/detail/{}/{}/revisions?project={}", core::endpoints()->google_cloud_console, t.region,
                     t.service, t.project);
}

// The Cloud Run API's base address with "{region}-" in front of its host.
std::string regional_base(std::string_view region) {
  // With region europe-west1, a host h becomes europe-west1-h. The 3 skips over "://", so the
  // region lands in front of the host and not of the scheme. A base without a scheme is returned
  // unchanged.
  const std::string& base = core::endpoints()->google_run;
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return base;
  return base.substr(0, scheme_end + 3) + std::string(region) + "-" + base.substr(scheme_end + 3);
}

// Serves the reads that need just an address. The service list builds its own request because it
// also needs query parameters.
std::expected<Json, ApiError> get(engine::PipelineHost& host, const std::string& account, std::string address) {
  engine::ApiRequest request;
  request.method = "GET";
  request.path = std::move(address);
  return engine::call_service_json(host, account, std::move(request));
}

// Leaves the digest unset, because a container entry names an image but doesn't carry its digest.
// rev_of_revision adds it for the serving container.
Ctr container_of(const Json& entry) { return Ctr{text_at(entry, "name"), text_at(entry, "image"), std::nullopt}; }

// Reads the Knative form of a revision, with metadata, spec and status, which differs from the v2
// form of a service. The name comes from the caller, so the result matches the name in the traffic
// list. Containers or a creation time of the wrong type are skipped and don't fail the read.
Rev rev_of_revision(const Json& answer, const std::string& name, const Target& t) {
  Rev rev;
  rev.id = rev.name = name;
  rev.link = console_link(t);
  const std::string digest = text_at(member_at(answer, "status"), "imageDigest");
  const Json& containers = member_at(member_at(answer, "spec"), "containers");
  if (containers.is_array()) {
    // The container that serves is the first with ports; it comes first and carries the digest.
    std::size_t serving = 0;
    // Only the container that takes requests declares ports, and sidecars don't. If none does,
    // serving stays 0 and the first container counts as the serving one.
    for (std::size_t i = 0; i < containers.size(); ++i) {
      const Json& ports = member_at(containers[i], "ports");
      if (ports.is_array() && !ports.empty()) {
        serving = i;
        break;
      }
    }
    // Puts the serving container first and keeps the others in order. With proxy, app and logger,
    // where app has the ports, the list grows as proxy, then app and proxy, then app, proxy and
    // logger. The revision has a single digest, so it goes to that container alone.
    for (std::size_t i = 0; i < containers.size(); ++i) {
      Ctr c = container_of(containers[i]);
      if (i == serving && !digest.empty()) c.digest = digest;
      if (i == serving) rev.containers.insert(rev.containers.begin(), std::move(c));
      else rev.containers.push_back(std::move(c));
    }
  }
  if (const Json& created = member_at(member_at(answer, "metadata"), "creationTimestamp"); created.is_string())
    rev.started_at = created.get<std::string>();
  return rev;
}

}  // namespace

// Keeps the memory from growing with each new revision. Those in the traffic list stay, even ones
// with a share of 0, so the result can remain above the limit if that list is itself longer. The
// rest go from the oldest on, just until the limit is met.
void trim_revision_memory(Json& cache, const std::vector<std::pair<std::string, std::uint32_t>>& traffic) {
  if (cache.size() <= kMostRememberedRevisions) return;
  std::set<std::string> keep;
  for (const auto& [name, share] : traffic) keep.insert(name);
  // The candidates are gathered first because erasing from the cache while walking through it
  // would invalidate the iterator. ISO times in one format sort by age as plain text, an empty
  // start time sorts before the others, and equal times are settled by name.
  std::vector<std::pair<std::string, std::string>> order;  // (startedAt, name)
  for (auto it = cache.begin(); it != cache.end(); ++it)
    if (!keep.contains(it.key())) order.emplace_back(text_at(it.value(), "startedAt"), it.key());
  std::sort(order.begin(), order.end());
  for (const auto& [started, name] : order) {
    if (cache.size() <= kMostRememberedRevisions) break;
    cache.erase(name);
  }
}

// Gives one entry per revision name, in the order they first appear. Two entries can mean the same
// revision: if the latest ready one is r-7, an entry for "latest" with 80 and one naming r-7 with
// 20 end up as a single entry for r-7.
std::vector<std::pair<std::string, std::uint32_t>> cloudrun_traffic(const Json& service) {
  const std::string ready = last_segment(text_at(service, "latestReadyRevision"));
  std::vector<std::pair<std::string, std::uint32_t>> traffic;
  if (const Json& entries = member_at(service, "trafficStatuses"); entries.is_array())
    for (const auto& e : entries) {
      std::string name = last_segment(text_at(e, "revision"));
      // An entry that follows the latest revision has no name of its own, so it takes the latest
      // ready one. Other nameless entries are skipped. If there's no ready revision the name stays
      // empty, and cloudrun_fetch_state passes over it.
      if (name.empty()) {
        if (text_at(e, "type") != "TRAFFIC_TARGET_ALLOCATION_TYPE_LATEST") continue;
        name = ready;
      }
      const Json& p = member_at(e, "percent");
      // A percent that is absent, negative or not a whole number counts as 0. The entry still
      // stays in the list, which protects that revision from being trimmed out of the memory.
      const std::uint64_t share = p.is_number_unsigned() || (p.is_number_integer() && p.get<std::int64_t>() >= 0)
                                      ? p.get<std::uint64_t>()
                                      : 0;
      auto it = std::find_if(traffic.begin(), traffic.end(), [&](const auto& x) { return x.first == name; });
      if (it != traffic.end()) it->second = deploys::add_share(it->second, share);
      else traffic.emplace_back(std::move(name), deploys::add_share(0, share));
    }
  // With no usable entries the latest ready revision is taken to have all the traffic. If there is
  // none either, the list stays empty.
  if (traffic.empty() && !ready.empty()) traffic = {{ready, 100}};
  return traffic;
}

Rev cloudrun_revision(const Json& answer, const std::string& name, const Json& settings) {
  return rev_of_revision(answer, name, target_of(settings));
}

// Reports a new revision that didn't come up while an older one still serves. With r-6 ready, r-7
// created and the condition failed, r-7 is reported. If both names are the same, a failed
// condition isn't about a new revision, so nothing is returned.
std::optional<deploys::FailedDeploy> cloudrun_failure(const Json& service, const Json& settings) {
  const std::string ready = last_segment(text_at(service, "latestReadyRevision"));
  const std::string latest = last_segment(text_at(service, "latestCreatedRevision"));
  const Json& condition = member_at(service, "terminalCondition");
  if (latest.empty() || latest == ready || text_at(condition, "state") != "CONDITION_FAILED") return std::nullopt;
  Rev rev;
  rev.id = rev.name = latest;
  rev.link = console_link(target_of(settings));
  // The containers come from the service's template, which is what the newest revision was made
  // from, so no further request is needed. They have no digests, and the order is the template's.
  if (const Json& containers = member_at(member_at(service, "template"), "containers"); containers.is_array())
    for (const auto& c : containers) rev.containers.push_back(container_of(c));
  if (const Json& updated = member_at(service, "updateTime"); updated.is_string())
    rev.started_at = updated.get<std::string>();
  return deploys::FailedDeploy{latest, text_at(condition, "message"), std::move(rev), deploys::DeployOutcome::Failed};
}

// Used for service names and revision names alike. The characters it lets through have no special
// meaning in an address, which is why these names go into paths without encoding, unlike the
// project id.
bool is_cloud_run_name(std::string_view text) {
  return !text.empty() && text.size() <= 63 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// scratch is written just before the end, once all reads have succeeded. An error or an unsettled
// answer therefore leaves the caller's memory as it was, and revisions read in that round are read
// again next time.
std::expected<deploys::SettledFetch, ApiError> cloudrun_fetch_state(engine::PipelineHost& host,
                                                                    const std::string& account, const Json& settings,
                                                                    Json& scratch) {
  const Target t = target_of(settings);
  // Comes before any request, because the region ends up in a host name and the service in a path.
  // The error has status 400 although no server was asked.
  if (!is_project_id(t.project) || !auth::is_gcp_region(t.region) || !is_cloud_run_name(t.service))
    return std::unexpected(ApiError::plain("Choose the project and service again.", 400));
  const std::string project = core::encode_path_segment(t.project);
  auto service = get(host, account,
                     fmt::format("{}/v2/projects/{}/locations/{}/services/{}", core::endpoints()->google_run, project,
                                 t.region, t.service));
  if (!service) {
    // Replaces the message alone, so the status and the rest of the error still reach the caller.
    // Errors other than 403 and 404 pass through as they came.
    ApiError e = std::move(service.error());
    if (e.status == 403)
      e.message =
          "Your account can't read this Cloud Run service. Give it the Cloud Run Viewer role (roles/run.viewer) in "
          "the project.";
    else if (e.status == 404)
      e.message = fmt::format("Cloud Run has no service {} in {} (project {}).", t.service, t.region, t.project);
    return std::unexpected(std::move(e));
  }
  // While Cloud Run is still applying a change, the shares can be halfway between old and new.
  // Answering with Unsettled avoids taking such a moment for a finished deployment. A missing
  // field isn't equal to true, so it counts as settled.
  if (member_at(*service, "reconciling") == Json(true)) return deploys::Unsettled{};
  const auto traffic = cloudrun_traffic(*service);

  // Works on a copy. Anything other than an object, as on a first check, starts as an empty
  // memory.
  Json cache = member_at(scratch, "revs").is_object() ? member_at(scratch, "revs") : Json::object();
  deploys::RevisionFetch answer;
  for (const auto& [name, share] : traffic) {
    // Revisions without traffic aren't serving, so they cost no request and don't appear in the
    // answer.
    if (share == 0 || !is_cloud_run_name(name)) continue;
    std::optional<Rev> rev;
    // A revision can't be changed once it's made, so a remembered one is still right. An entry
    // that can't be read back is fetched again and overwritten.
    if (cache.contains(name))
      if (auto read = deploys::rev_from_json(cache[name])) rev = std::move(*read);
    if (!rev) {
      auto read = get(host, account,
                      fmt::format("{}/apis/serving.knative.dev/v1/namespaces/{}/revisions/{}", regional_base(t.region),
                                  project, name));
      // One unreadable revision fails the whole check, since a partial list would look as if that
      // revision had lost its traffic.
      if (!read) return std::unexpected(std::move(read.error()));
      rev = cloudrun_revision(*read, name, settings);
      // Stored before the share is set on the next step, because shares change between checks
      // while the revision stays the same.
      cache[name] = deploys::rev_to_json(*rev);
    }
    rev->traffic = share;
    answer.revisions.push_back(std::move(*rev));
  }
  trim_revision_memory(cache, traffic);
  if (!scratch.is_object()) scratch = Json::object();
  scratch["revs"] = std::move(cache);

  // Goes next to the serving revisions and doesn't replace them: a failed deployment usually
  // leaves the earlier revision running.
  if (auto failure = cloudrun_failure(*service, settings)) answer.failures.push_back(std::move(*failure));
  return answer;
}

// Identifies the watched service, for example "acme-prod/europe-west1/checkout". It uses the
// stored ids and not the display names, so a changed label doesn't make it a different target.
std::string cloudrun_target_key(const Json& settings) {
  return text_at(settings, "project") + "/" + text_at(settings, "resource");
}

std::string cloudrun_display_name(const Json& settings) {
  if (std::string name = text_at(settings, "resourceName"); !name.empty()) return name;
  return target_of(settings).service;
}

// Gives "europe-west1, project acme-prod" when both parts are known, one part alone when the other
// is empty, and an empty string when both are. The project's display name is preferred to its id.
std::string cloudrun_place_text(const Json& settings) {
  const std::string region = target_of(settings).region;
  std::string project = text_at(settings, "projectName");
  if (project.empty()) project = text_at(settings, "project");
  if (region.empty()) return project.empty() ? std::string() : "project " + project;
  return project.empty() ? region : fmt::format("{}, project {}", region, project);
}

// Looks just for settings left empty. Whether a filled-in value has the right form is decided in
// cloudrun_fetch_state.
std::vector<std::string> cloudrun_check_settings(const Json& settings) {
  return cloud_logs::empty_setting_problems_cloud(settings, {{"project", "a project"}, {"resource", "a service"}});
}

Json cloudrun_setting_schema(std::string_view title, std::string_view what, std::optional<std::string_view> after) {
  Json setting = gcloud_choice_setting(title, what, after ? std::vector<std::string_view>{*after}
                                                          : std::vector<std::string_view>{});
  // The shared builder sets "gcloud" as the source. This sends the lookup to
  // cloudrun_option_source instead, and has to match the name given there.
  setting["x-choices"]["source"] = "cloudrun";
  return setting;
}

// Made once, on first use, and kept for the rest of the program, so callers may hold a reference
// or pointer to it. The fetch function ignores its number argument.
const deploys::DeploySource& cloudrun_deploy_source() {
  static const deploys::DeploySource source{
      "cloudrun", "Cloud Run", "google",
      [](engine::PipelineHost& host, const std::string& account, const Json& settings, std::uint64_t, Json& scratch) {
        return deploys::fetch_result(cloudrun_fetch_state(host, account, settings, scratch));
      },
      cloudrun_target_key, cloudrun_display_name, cloudrun_place_text};
  return source;
}

// The "-" in place of a location asks for all regions in one listing. An error on any page drops
// what earlier pages gave, so the user sees the error and not a list that looks complete.
std::expected<std::vector<registry::CloudOption>, ApiError> cloudrun_service_options(engine::PipelineHost& host,
                                                                                     const std::string& account,
                                                                                     const std::string& project) {
  if (!is_project_id(project)) return std::unexpected(ApiError::plain("Choose the project first.", 400));
  std::vector<registry::CloudOption> out;
  std::string token;
  for (int page = 0; page < kServicePages; ++page) {
    engine::ApiRequest request;
    request.method = "GET";
    request.path = fmt::format("{}/v2/projects/{}/locations/-/services", core::endpoints()->google_run,
                               core::encode_path_segment(project));
    request.query = {{"pageSize", "500"}};
    if (!token.empty()) request.query.emplace_back("pageToken", token);
    auto answer = engine::call_service_json(host, account, std::move(request));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (const Json& services = member_at(*answer, "services"); services.is_array())
      for (const auto& service : services) {
        // projects/{project}/locations/{region}/services/{name}
        const std::string name = text_at(service, "name");
        // The offsets below are the lengths of the two markers, 11 for "/locations/" and 10 for
        // "/services/". In projects/acme-prod/locations/europe-west1/services/checkout they cut
        // out europe-west1 and checkout. A name without both markers in this order is skipped.
        const auto at = name.find("/locations/");
        const auto services_at = name.find("/services/");
        if (at == std::string::npos || services_at == std::string::npos || services_at < at) continue;
        const std::string region = name.substr(at + 11, services_at - at - 11);
        const std::string short_name = name.substr(services_at + 10);
        // The same tests cloudrun_fetch_state applies, so a region and service offered here won't
        // be turned down there.
        if (!auth::is_gcp_region(region) || !is_cloud_run_name(short_name)) continue;
        out.push_back({region + "/" + short_name, short_name, region});
      }
    token = text_at(*answer, "nextPageToken");
    if (token.empty()) break;
  }
  // Sorted after all pages are in, by id, which puts the region first and the service name second.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

core::Result<std::vector<registry::CloudOption>> load_cloudrun_options(engine::PipelineHost& host,
                                                                       const registry::OptionListRequest& request) {
  if (!request.account_id) return core::fail(core::ErrorKind::Other, "Connect this step to a Google account first.");
  // Turns an API error into the general kind, keeping the message and dropping the status. The
  // result is taken by value so that the list can be moved out.
  const auto listed = [](auto result) -> core::Result<std::vector<registry::CloudOption>> {
    if (!result) return core::fail(core::ErrorKind::Other, result.error().message);
    return std::move(*result);
  };
  if (request.what == "projects") return listed(gcp_project_options(host, *request.account_id));
  if (request.what == "resources") {
    // A project that hasn't been chosen becomes an empty string, which cloudrun_service_options
    // answers with "Choose the project first."
    auto project = request.parent.find("project");
    return listed(cloudrun_service_options(host, *request.account_id,
                                           project == request.parent.end() ? std::string() : project->second));
  }
  return core::fail(core::ErrorKind::Other, fmt::format("Cloud Run has no {} to choose.", request.what));
}

// The function holds its own share of the host, so the host stays alive as long as the option
// source can be called.
registry::OptionSource cloudrun_option_source(std::shared_ptr<engine::PipelineHost> host) {
  return {"cloudrun",
          [host](const registry::OptionListRequest& request) { return load_cloudrun_options(*host, request); }};
}

}  // namespace talvick::pipelines::nodes::gcloud
