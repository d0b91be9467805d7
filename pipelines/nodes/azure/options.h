// The Azure option lists of the settings form: subscriptions in every directory the account
// reaches, a subscription's resource groups, resources of a kind and Log Analytics workspaces.
#pragma once

#include <memory>
#include <vector>

#include "core/result.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/nodes/azure/arm.h"
#include "pipelines/registry/choices.h"

namespace talvick::pipelines::nodes::azure {

[[nodiscard]] std::expected<std::vector<registry::CloudOption>, ApiError> list_azure_subscriptions(
    engine::PipelineHost& host, const std::string& account_id);
[[nodiscard]] std::expected<std::vector<registry::CloudOption>, ApiError> list_azure_resource_groups(
    engine::PipelineHost& host, const std::string& account_id, std::string_view directory,
    std::string_view subscription);
[[nodiscard]] std::expected<std::vector<registry::CloudOption>, ApiError> list_azure_resources(
    engine::PipelineHost& host, const std::string& account_id, std::string_view directory,
    std::string_view subscription, std::string_view group, std::string_view resource_type);

[[nodiscard]] core::Result<std::vector<registry::CloudOption>> load_azure_options(
    engine::PipelineHost& host, const registry::OptionListRequest& request);
[[nodiscard]] registry::OptionSource azure_option_source(std::shared_ptr<engine::PipelineHost> host);
// The Container Apps deployment trigger's lists: subscriptions and the container apps of one.
[[nodiscard]] core::Result<std::vector<registry::CloudOption>> load_aca_options(
    engine::PipelineHost& host, const registry::OptionListRequest& request);
[[nodiscard]] registry::OptionSource aca_option_source(std::shared_ptr<engine::PipelineHost> host);

// The Azure Container Registry image triggers' lists: subscriptions, a subscription's
// registries and a registry's repositories (read from the registry itself).
[[nodiscard]] std::vector<registry::CloudOption> acr_registry_options(const std::vector<Json>& items);
[[nodiscard]] std::vector<registry::CloudOption> acr_repository_options(const Json& repositories);
[[nodiscard]] core::Result<std::vector<registry::CloudOption>> load_acr_options(
    engine::PipelineHost& host, const registry::OptionListRequest& request);
[[nodiscard]] registry::OptionSource acr_option_source(std::shared_ptr<engine::PipelineHost> host);

}  // namespace talvick::pipelines::nodes::azure
