// The running resources of a Google Cloud project and their health: the Cloud Run service list
// (Knative v1), Compute Engine's aggregated VM list and GKE's cluster list, the watched ones as
// `ResourceHealth` with a ready flag and a console link, and the item a health change hands on.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::gcloud {

struct CloudRunService {
  std::string name;
  std::string location;
  std::string ready_status;  // the Ready condition's status, "Unknown" without one
  std::string ready_message;
};

struct ComputeInstance {
  std::string id;  // the instance's id (a number's digits when Google sends one)
  std::string name;
  std::string zone;  // the zone address's last segment
  std::string status;
  std::string status_message;
};

struct GkeCluster {
  std::string name;
  std::string location;
  std::string status;
  std::string status_message;
};

// One watched resource: its key stays the same between checks ("run:{location}/{name}",
// "vm:{instance id}", "gke:{location}/{name}").
struct ResourceHealth {
  std::string key;
  std::string name;
  std::string location;
  std::string state;
  std::string message;
  std::string link;
  std::string kind;  // "Cloud Run service", "VM", "GKE cluster"
  bool ready = true;
};

// Each reader reads at most 10 pages and sorts what it read by name (stably).
[[nodiscard]] std::expected<std::vector<CloudRunService>, engine::ApiError> list_cloud_run_services(
    engine::PipelineHost& host, const std::string& account_id, const std::string& project);
[[nodiscard]] std::expected<std::vector<ComputeInstance>, engine::ApiError> list_compute_instances(
    engine::PipelineHost& host, const std::string& account_id, const std::string& project);
[[nodiscard]] std::expected<std::vector<GkeCluster>, engine::ApiError> list_gke_clusters(
    engine::PipelineHost& host, const std::string& account_id, const std::string& project);

// For kind "run", "compute" or "gke": none when the step doesn't watch the kind, else the key of
// the one resource it watches (empty for all of them).
[[nodiscard]] std::optional<std::string> watched_kind_filter(const core::Json& settings, std::string_view kind);

// The watched resources: Cloud Run services, then VMs, then clusters. The first failure ends it.
[[nodiscard]] std::expected<std::vector<ResourceHealth>, engine::ApiError> list_resource_health(
    engine::PipelineHost& host, const std::string& account_id, const core::Json& settings);

[[nodiscard]] core::Json health_change_event(std::string_view project, const ResourceHealth& item, std::int64_t at_ms);
[[nodiscard]] registry::StepError nothing_to_watch_error();

}  // namespace talvick::pipelines::nodes::gcloud
