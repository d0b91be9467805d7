// The Google Cloud option lists of the settings form: the account's projects, the four services
// and the resources of the chosen service.
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "core/result.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/nodes/gcloud/run.h"
#include "pipelines/registry/choices.h"

namespace talvick::pipelines::nodes::gcloud {

// The active projects the account can see (at most 10 pages of 500), by name in any case.
[[nodiscard]] std::expected<std::vector<registry::CloudOption>, engine::ApiError> gcp_project_options(
    engine::PipelineHost& host, const std::string& account_id);

[[nodiscard]] core::Result<std::vector<registry::CloudOption>> load_gcloud_options(
    engine::PipelineHost& host, const registry::OptionListRequest& request);
[[nodiscard]] registry::OptionSource gcloud_option_source(std::shared_ptr<engine::PipelineHost> host);

// Services and clusters as "{location}/{name}" choices, VMs by instance id, in the lists' order.
template <class Located>
[[nodiscard]] std::vector<registry::CloudOption> gcp_located_options(const std::vector<Located>& records);
[[nodiscard]] std::vector<registry::CloudOption> compute_instance_options(const std::vector<ComputeInstance>& vms);
// Source "cloudrun" (the projects, and a project's Cloud Run services in every region) is the
// deploy trigger's: pipelines/nodes/gcloud/cloudrun_source.h.
// The Artifact Registry image triggers' lists: projects, a project's locations, its Docker
// repositories in a location and a repository's images.
[[nodiscard]] std::vector<registry::CloudOption> gar_location_options(const std::vector<core::Json>& items);
[[nodiscard]] std::vector<registry::CloudOption> gar_repository_options(const std::vector<core::Json>& items);
[[nodiscard]] std::vector<registry::CloudOption> gar_image_options(const std::vector<core::Json>& items);
[[nodiscard]] core::Result<std::vector<registry::CloudOption>> load_gar_options(
    engine::PipelineHost& host, const registry::OptionListRequest& request);
[[nodiscard]] registry::OptionSource gar_option_source(std::shared_ptr<engine::PipelineHost> host);

}  // namespace talvick::pipelines::nodes::gcloud
