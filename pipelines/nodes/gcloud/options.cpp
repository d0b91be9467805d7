/*
 * Answers the settings form's option requests for the sources "gcloud" and "gar". A source's
 * function calls its loader, which looks at `what`, checks the account and the earlier choices the
 * list depends on, and then calls Google or answers from a fixed list. Small converters turn the
 * records into CloudOption values of id, name and optional detail. A missing earlier choice is
 * refused with a sentence for the user before a request goes out, and a failed call fails the
 * whole list with that call's message.
 */
#include "pipelines/nodes/gcloud/options.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/endpoints.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/gcloud/answers.h"
#include "pipelines/nodes/gcloud/run.h"
#include "core/url.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/cloud_ids.h"

namespace talvick::pipelines::nodes::gcloud {

namespace {

using core::Json;

// At 500 projects a page this caps the list at 5000; the loop then stops and returns what it has,
// without an error.
constexpr int kProjectPages = 10;
constexpr std::string_view kConnectFirst = "Connect this step to a Google account first.";

// A missing key reads as an empty string, so the callers' empty checks cover a choice never made
// as well as a blank one.
std::string parent_value(const registry::OptionListRequest& request, const std::string& key) {
  auto it = request.parent.find(key);
  return it == request.parent.end() ? std::string() : it->second;
}

}  // namespace

// Pages are collected first and sorted once at the end, since sorting each page would not order
// the whole list. A failing page drops the projects read before it and returns its error.
std::expected<std::vector<registry::CloudOption>, engine::ApiError> gcp_project_options(engine::PipelineHost& host,
                                                                                      const std::string& account_id) {
  std::vector<registry::CloudOption> out;
  std::optional<std::string> token;
  for (int page = 0; page < kProjectPages; ++page) {
    // Built anew for each page because the call takes the request by move; the search terms stay
    // the same and the token is added.
    engine::ApiRequest request;
    request.path = core::endpoints()->google_resource_manager + "/v3/projects:search";
    request.query = {{"pageSize", "500"}, {"query", "state:ACTIVE"}};
    if (token) request.query.emplace_back("pageToken", *token);
    auto answer = engine::call_service_json(host, account_id, std::move(request));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->is_object() && answer->contains("projects") && (*answer)["projects"].is_array())
      for (const auto& p : (*answer)["projects"]) {
        if (!p.is_object()) continue;
        // The query already asks for active projects; this drops others that still come back. A
        // `state` that is absent or not text passes.
        if (p.contains("state") && p["state"].is_string() && p["state"] != "ACTIVE") continue;
        if (!p.contains("projectId") || !p["projectId"].is_string()) continue;
        const std::string id = p["projectId"].get<std::string>();
        const std::string name = text_of(p, "displayName");
        // Without a display name the id is shown as the name. Otherwise the id becomes the detail,
        // unless it would repeat the name: `acme-prod` called `Acme` shows both, `same` called
        // `same` shows one.
        if (name.empty()) out.push_back({id, id, std::nullopt});
        else out.push_back({id, name, name == id ? std::nullopt : std::optional<std::string>(id)});
      }
    const std::string next = text_of(*answer, "nextPageToken");
    if (next.empty()) break;
    token = next;
  }
  // Stable, so names that differ in case alone keep the order they arrived in.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return core::to_lower(a.name) < core::to_lower(b.name);
  });
  return out;
}

// The account check sits inside the branches because the services list needs no account. Of a
// failed call the message is passed on and the status is dropped.
core::Result<std::vector<registry::CloudOption>> load_gcloud_options(engine::PipelineHost& host,
                                                                     const registry::OptionListRequest& request) {
  if (request.what == "projects") {
    if (!request.account_id) return core::fail(core::ErrorKind::Other, std::string(kConnectFirst));
    auto projects = gcp_project_options(host, *request.account_id);
    if (!projects) return core::fail(core::ErrorKind::Other, projects.error().message);
    return std::move(*projects);
  }
  if (request.what == "services")
    return std::vector<registry::CloudOption>{{"run", "Cloud Run", std::nullopt},
                                              {"compute", "Compute Engine (VMs)", std::nullopt},
                                              {"gke", "Kubernetes Engine (GKE)", std::nullopt},
                                              {"project", "Everything in the project", std::nullopt}};
  if (request.what == "resources") {
    if (!request.account_id) return core::fail(core::ErrorKind::Other, std::string(kConnectFirst));
    const std::string project = parent_value(request, "project");
    const std::string chosen = parent_value(request, "service");
    // Project before service: with both missing, the answer asks for the project. A project of
    // blanks counts as missing.
    if (core::trim_white_space(project).empty()) return core::fail(core::ErrorKind::Other, "Choose the project first.");
    if (chosen.empty()) return core::fail(core::ErrorKind::Other, "Choose the service first.");
    if (chosen == "project")
      return std::vector<registry::CloudOption>{{"project", "Everything in the project", std::nullopt}};
    if (chosen == "compute") {
      auto vms = list_compute_instances(host, *request.account_id, project);
      if (!vms) return core::fail(core::ErrorKind::Other, vms.error().message);
      return compute_instance_options(*vms);
    }
    if (chosen == "run") {
      auto services = list_cloud_run_services(host, *request.account_id, project);
      if (!services) return core::fail(core::ErrorKind::Other, services.error().message);
      return gcp_located_options(*services);
    }
    if (chosen == "gke") {
      auto clusters = list_gke_clusters(host, *request.account_id, project);
      if (!clusters) return core::fail(core::ErrorKind::Other, clusters.error().message);
      return gcp_located_options(*clusters);
    }
    return core::fail(core::ErrorKind::Other, fmt::format("Talvick can't list {} resources.", chosen));
  }
  return core::fail(core::ErrorKind::Other, fmt::format("Google Cloud has no {} to choose.", request.what));
}

// The location is part of the id because two regions can hold services of the same name: `api` in
// europe-west1 becomes `europe-west1/api`, which the Logging filter splits into a name and a
// location clause.
template <class Located>
std::vector<registry::CloudOption> gcp_located_options(const std::vector<Located>& records) {
  std::vector<registry::CloudOption> out;
  for (const auto& r : records) out.push_back({r.location + "/" + r.name, r.name, r.location});
  return out;
}
// The template's body is in this .cpp, so other units link against these instantiations; a further
// record type needs its own line here.
template std::vector<registry::CloudOption> gcp_located_options(const std::vector<CloudRunService>&);
template std::vector<registry::CloudOption> gcp_located_options(const std::vector<GkeCluster>&);

// The id is the stored value because the VM filter matches on instance_id; name and zone tell the
// VMs apart for the user.
std::vector<registry::CloudOption> compute_instance_options(const std::vector<ComputeInstance>& vms) {
  std::vector<registry::CloudOption> out;
  for (const auto& vm : vms) out.push_back({vm.id, vm.name, vm.zone});
  return out;
}

namespace {

// Page limit of a registry listing; at the 1000 items a page asked for below, that is 3000.
constexpr std::size_t kRegistryPages = 3;


// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name comes back.
std::string last_segment(const std::string& name) { return name.substr(name.rfind('/') + 1); }

}  // namespace

std::vector<registry::CloudOption> gar_location_options(const std::vector<Json>& items) {
  std::vector<registry::CloudOption> out;
  for (const auto& item : items)
    if (item.is_object() && item.contains("locationId") && item["locationId"].is_string()) {
      const std::string id = item["locationId"].get<std::string>();
      out.push_back({id, id, std::nullopt});
    }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::vector<registry::CloudOption> gar_repository_options(const std::vector<Json>& items) {
  std::vector<registry::CloudOption> out;
  for (const auto& item : items) {
    // A missing format reads as null, which fails the comparison too.
    if (!item.is_object() || item.value("format", Json()) != "DOCKER") continue;
    if (!item.contains("name") || !item["name"].is_string()) continue;
    const std::string id = last_segment(item["name"].get<std::string>());
    // A description of 60 characters stays whole; one of 61 becomes its first 59 plus the
    // ellipsis. An empty one leaves the detail unset.
    const std::string description = text_of(item, "description");
    std::optional<std::string> detail;
    if (!description.empty()) {
      // At most 60 characters, a cut one ending in "…".
      detail = core::truncate_chars(description, 60) == description ? description
                                                                    : core::truncate_chars(description, 59) + "…";
    }
    out.push_back({id, id, std::move(detail)});
  }
  return out;
}

std::vector<registry::CloudOption> gar_image_options(const std::vector<Json>& items) {
  std::vector<registry::CloudOption> out;
  for (const auto& item : items)
    if (item.is_object() && item.contains("name") && item["name"].is_string()) {
      // Cut first, decode second: `packages/team%2Fapp` gives `team%2Fapp`, then `team/app`.
      // Decoded first, the name would hold one more slash and the cut would leave just `app`.
      const std::string id = core::percent_decode(last_segment(item["name"].get<std::string>()));
      out.push_back({id, id, std::nullopt});
    }
  return out;
}

// The parent ids go into the request path as they are, so a branch must run `checked` on the ids
// it uses before it calls `listed`. The account is checked up front because every list here comes
// from a Google call.
core::Result<std::vector<registry::CloudOption>> load_gar_options(engine::PipelineHost& host,
                                                                  const registry::OptionListRequest& request) {
  if (!request.account_id) return core::fail(core::ErrorKind::Other, "Connect this step to a Google account first.");
  const auto parent = [&](const char* key) {
    auto it = request.parent.find(key);
    return it == request.parent.end() ? std::string() : it->second;
  };
  const std::string project = parent("project"), region = parent("region"), repository = parent("repository");
  if (request.what == "projects") {
    auto projects = gcp_project_options(host, *request.account_id);
    if (!projects) return core::fail(core::ErrorKind::Other, projects.error().message);
    return std::move(*projects);
  }
  // The ids the list needs, checked in order; the sentence names `what` whichever one failed.
  const auto checked = [&](std::initializer_list<const std::string*> ids, const char* what) -> std::optional<core::Error> {
    for (const auto* id : ids)
      if (!registry::is_artifact_registry_id(*id))
        return core::Error(core::ErrorKind::Other, fmt::format("Choose the {} first.", what));
    return std::nullopt;
  };
  // `key` names the array in the answer that holds the items. The ApiError is turned into a
  // core::Error here, so the branches can pass it on unchanged.
  const auto listed = [&](std::string path, std::string_view key) -> std::expected<std::vector<Json>, core::Error> {
    engine::ApiRequest first;
    first.path = core::endpoints()->google_artifact_registry + "/v1/" + path;
    first.query = {{"pageSize", "1000"}};
    auto items = engine::google_list_pages(host, *request.account_id, std::move(first), key, kRegistryPages);
    if (!items) return std::unexpected(core::Error(core::ErrorKind::Other, items.error().message));
    return std::move(*items);
  };
  // Grows with the choices: projects/p/locations, then /europe-west1/repositories, then
  // /web/packages. It is just text until `listed` sends it, which comes after the check.
  std::string path = "projects/" + project + "/locations";
  if (request.what == "regions") {
    if (auto bad = checked({&project}, "project")) return std::unexpected(std::move(*bad));
    auto items = listed(path, "locations");
    if (!items) return std::unexpected(std::move(items.error()));
    return gar_location_options(*items);
  }
  path += "/" + region + "/repositories";
  if (request.what == "repositories") {
    if (auto bad = checked({&project, &region}, "region")) return std::unexpected(std::move(*bad));
    auto items = listed(path, "repositories");
    if (!items) return std::unexpected(std::move(items.error()));
    return gar_repository_options(*items);
  }
  if (request.what == "images") {
    if (auto bad = checked({&project, &region, &repository}, "repository")) return std::unexpected(std::move(*bad));
    auto items = listed(path + "/" + repository + "/packages", "packages");
    if (!items) return std::unexpected(std::move(items.error()));
    return gar_image_options(*items);
  }
  return core::fail(core::ErrorKind::Other, fmt::format("Artifact Registry has no {} to choose.", request.what));
}

// The function holds its own shared_ptr, so the host lives at least as long as the source that
// calls into it; gcloud_option_source does the same.
registry::OptionSource gar_option_source(std::shared_ptr<engine::PipelineHost> host) {
  return {"gar", [host](const registry::OptionListRequest& request) { return load_gar_options(*host, request); }};
}

registry::OptionSource gcloud_option_source(std::shared_ptr<engine::PipelineHost> host) {
  return {"gcloud", [host](const registry::OptionListRequest& request) { return load_gcloud_options(*host, request); }};
}

}  // namespace talvick::pipelines::nodes::gcloud
