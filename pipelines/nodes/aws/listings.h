// The listings of an AWS region that the health checks and the settings' option lists share: EC2
// instances and RDS databases over the query protocol, Lambda functions over Lambda's REST API,
// and ECS services; and the one-or-many reading of the query protocol's XML answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/nodes/aws/logs.h"
#include "pipelines/registry/choices.h"

namespace talvick::pipelines::nodes::aws {

// The value at the path of object members, null where one is missing.
[[nodiscard]] const core::Json& json_at(const core::Json& value, std::initializer_list<std::string_view> path);
// A repeated XML element as JSON: an object is one entry, a list its elements, anything else none.
[[nodiscard]] std::vector<const core::Json*> one_or_many(const core::Json& value);

// 1 to 256 bytes of ASCII letters, digits and "-./:_".
[[nodiscard]] bool is_aws_identifier(std::string_view text);

// At most 3 DescribeInstances pages (one instance when an id is given).
[[nodiscard]] std::expected<std::vector<core::Json>, engine::ApiError> ec2_describe_instances(
    const AwsCallPath& path, std::string_view region, const std::optional<std::string>& instance_id);
// The first "Name" tag's value when it is not empty.
[[nodiscard]] std::optional<std::string> ec2_instance_name(const core::Json& instance);

struct RdsDatabase {
  std::string identifier;
  std::string engine;
  std::string status;
};
// At most 5 DescribeDBInstances pages, sorted by identifier without regard to case.
[[nodiscard]] std::expected<std::vector<RdsDatabase>, engine::ApiError> rds_describe_db_instances(
    const AwsCallPath& path, std::string_view region);

struct LambdaFunction {
  std::string name;
  std::string runtime;
  std::string log_group;
};
// At most 10 ListFunctions pages of 50, sorted by name without regard to case.
[[nodiscard]] std::expected<std::vector<LambdaFunction>, engine::ApiError> lambda_list_functions(
    const AwsCallPath& path, std::string_view region);

// The services of the region's first 10 clusters: id "cluster/service", name, "cluster {}".
[[nodiscard]] std::expected<std::vector<registry::CloudOption>, engine::ApiError> list_ecs_services(
    const AwsCallPath& path, std::string_view region);

// The option lists of the health trigger's "resource" setting.
[[nodiscard]] std::expected<std::vector<registry::CloudOption>, engine::ApiError> ec2_instance_options(
    const AwsCallPath& path, std::string_view region);
[[nodiscard]] std::vector<registry::CloudOption> lambda_function_options(const std::vector<LambdaFunction>& functions);
[[nodiscard]] std::vector<registry::CloudOption> rds_instance_options(const std::vector<RdsDatabase>& databases);

}  // namespace talvick::pipelines::nodes::aws
