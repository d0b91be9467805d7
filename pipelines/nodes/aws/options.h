// The AWS option lists of the settings form: the account's regions and a region's log groups.
#pragma once

#include <memory>
#include <vector>

#include "core/result.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/nodes/aws/logs.h"
#include "pipelines/registry/choices.h"

namespace talvick::pipelines::nodes::aws {

// A POST of AWS's query protocol (Action, Version and the pairs as a form); the answer's
// "{action}Response" member (null when absent).
[[nodiscard]] std::expected<core::Json, engine::ApiError> aws_query_request(
    const AwsCallPath& path, std::string_view service, std::string_view region, std::string_view action,
    std::string_view version, const engine::Pairs& pairs = {});

// The regions EC2 lists, by name; the 33 known regions when the listing fails or is empty.
[[nodiscard]] std::vector<registry::CloudOption> aws_region_options(const AwsCallPath& path);
// The region's log groups, by name, at most 10 pages of 50.
[[nodiscard]] std::expected<std::vector<registry::CloudOption>, engine::ApiError> aws_log_group_options(
    const AwsCallPath& path, std::string_view region);

[[nodiscard]] core::Result<std::vector<registry::CloudOption>> load_aws_options(
    engine::PipelineHost& host, const registry::OptionListRequest& request);
[[nodiscard]] registry::OptionSource aws_option_source(std::shared_ptr<engine::PipelineHost> host);

// The Amazon ECR image triggers' lists: the account's regions and a region's repositories.
[[nodiscard]] core::Result<std::vector<registry::CloudOption>> load_ecr_options(
    engine::PipelineHost& host, const registry::OptionListRequest& request);
[[nodiscard]] registry::OptionSource ecr_option_source(std::shared_ptr<engine::PipelineHost> host);
// The deployment trigger's lists: regions, and the region's services as "cluster/service".
[[nodiscard]] core::Result<std::vector<registry::CloudOption>> load_ecs_options(
    engine::PipelineHost& host, const registry::OptionListRequest& request);
[[nodiscard]] registry::OptionSource ecs_option_source(std::shared_ptr<engine::PipelineHost> host);

}  // namespace talvick::pipelines::nodes::aws
