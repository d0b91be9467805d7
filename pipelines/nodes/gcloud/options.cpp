#include "pipelines/nodes/gcloud/options.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/endpoints.h"
#include "core/unicode.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/gcloud/answers.h"
#include "pipelines/nodes/gcloud/run.h"

namespace talvick::pipelines::nodes::gcloud {

namespace {

using core::Json;

constexpr int kProjectPages = 10;
constexpr std::string_view kConnectFirst = "Connect this step to a Google account first.";

std::string parent_value(const registry::OptionListRequest& request, const std::string& key) {
  auto it = request.parent.find(key);
  return it == request.parent.end() ? std::string() : it->second;
}

}  // namespace

std::expected<std::vector<registry::CloudOption>, engine::ApiError> gcp_project_options(engine::PipelineHost& host,
                                                                                      const std::string& account_id) {
  std::vector<registry::CloudOption> out;
  std::optional<std::string> token;
  for (int page = 0; page < kProjectPages; ++page) {
    engine::ApiRequest request;
    request.path = core::endpoints()->google_resource_manager + "/v3/projects:search";
    request.query = {{"pageSize", "500"}, {"query", "state:ACTIVE"}};
    if (token) request.query.emplace_back("pageToken", *token);
    auto answer = engine::call_service_json(host, account_id, std::move(request));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->is_object() && answer->contains("projects") && (*answer)["projects"].is_array())
      for (const auto& p : (*answer)["projects"]) {
        if (!p.is_object()) continue;
        if (p.contains("state") && p["state"].is_string() && p["state"] != "ACTIVE") continue;
        if (!p.contains("projectId") || !p["projectId"].is_string()) continue;
        const std::string id = p["projectId"].get<std::string>();
        const std::string name = text_of(p, "displayName");
        if (name.empty()) out.push_back({id, id, std::nullopt});
        else out.push_back({id, name, name == id ? std::nullopt : std::optional<std::string>(id)});
      }
    const std::string next = text_of(*answer, "nextPageToken");
    if (next.empty()) break;
    token = next;
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return core::to_lower(a.name) < core::to_lower(b.name);
  });
  return out;
}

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

template <class Located>
std::vector<registry::CloudOption> gcp_located_options(const std::vector<Located>& records) {
  std::vector<registry::CloudOption> out;
  for (const auto& r : records) out.push_back({r.location + "/" + r.name, r.name, r.location});
  return out;
}
template std::vector<registry::CloudOption> gcp_located_options(const std::vector<CloudRunService>&);
template std::vector<registry::CloudOption> gcp_located_options(const std::vector<GkeCluster>&);

std::vector<registry::CloudOption> compute_instance_options(const std::vector<ComputeInstance>& vms) {
  std::vector<registry::CloudOption> out;
  for (const auto& vm : vms) out.push_back({vm.id, vm.name, vm.zone});
  return out;
}

registry::OptionSource gcloud_option_source(std::shared_ptr<engine::PipelineHost> host) {
  return {"gcloud", [host](const registry::OptionListRequest& request) { return load_gcloud_options(*host, request); }};
}

}  // namespace talvick::pipelines::nodes::gcloud
