#include "pipelines/nodes/gcloud/options.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/endpoints.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"

namespace talvick::pipelines::nodes::gcloud {

namespace {

using core::Json;

constexpr int kProjectPages = 10;

std::string text_at(const Json& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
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
        const std::string name = text_at(p, "displayName");
        if (name.empty()) out.push_back({id, id, std::nullopt});
        else out.push_back({id, name, name == id ? std::nullopt : std::optional<std::string>(id)});
      }
    const std::string next = text_at(*answer, "nextPageToken");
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
  if (!request.account_id) return core::fail(core::ErrorKind::Other, "Connect this step to a Google account first.");
  if (request.what == "projects") {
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
    auto project = request.parent.find("project");
    if (project == request.parent.end() || core::trim_white_space(project->second).empty())
      return core::fail(core::ErrorKind::Other, "Choose the project first.");
    auto service = request.parent.find("service");
    const std::string chosen = service == request.parent.end() ? std::string() : service->second;
    if (chosen == "project")
      return std::vector<registry::CloudOption>{{"project", "Everything in the project", std::nullopt}};
    // The status readers that list services, VMs and clusters are not there yet.
    if (chosen == "run" || chosen == "compute" || chosen == "gke")
      return core::fail(core::ErrorKind::Other,
                        "Talvick can't list these yet. Choose Everything in the project as the service.");
    return core::fail(core::ErrorKind::Other, "Choose a service first.");
  }
  return core::fail(core::ErrorKind::Other, fmt::format("Google Cloud has no {} to choose.", request.what));
}

registry::OptionSource gcloud_option_source(std::shared_ptr<engine::PipelineHost> host) {
  return {"gcloud", [host](const registry::OptionListRequest& request) { return load_gcloud_options(*host, request); }};
}

}  // namespace talvick::pipelines::nodes::gcloud
