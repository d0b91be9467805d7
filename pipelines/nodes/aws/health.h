// "Crashed or unhealthy (AWS)": the EC2, RDS, Lambda and ECS checks, the trigger that compares
// what they find with its memory, and its run and settings check.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/aws/logs.h"
#include "pipelines/nodes/cloud_logs/cloud_logs.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::aws {

// One resource an EC2 or RDS check looked at.
struct HealthFinding {
  std::string resource_id;
  std::string resource_name;
  std::string status;
  std::string detail;
  bool healthy = true;
  friend bool operator==(const HealthFinding&, const HealthFinding&) = default;
};

// The "resource" setting: none for missing, empty or "*" (every resource).
[[nodiscard]] std::optional<std::string> resource_setting(const core::Json& settings);

[[nodiscard]] std::expected<std::vector<HealthFinding>, engine::ApiError> ec2_health_check(
    const AwsCallPath& path, std::string_view region, const core::Json& settings);
[[nodiscard]] std::expected<std::vector<HealthFinding>, engine::ApiError> rds_health_check(
    const AwsCallPath& path, std::string_view region, const core::Json& settings);
// These two give finished items and move the log position on.
[[nodiscard]] std::expected<std::vector<core::Json>, engine::ApiError> lambda_health_check(
    const AwsCallPath& path, std::string_view region, const core::Json& settings, cloud_logs::LogPos& memory,
    std::int64_t now);
[[nodiscard]] std::expected<std::vector<core::Json>, engine::ApiError> ecs_health_check(
    const AwsCallPath& path, std::string_view region, const core::Json& settings, cloud_logs::LogPos& memory,
    std::int64_t now);

// The one-line description of a container that exited badly; none for one that didn't.
[[nodiscard]] std::optional<std::string> container_exit_text(const core::Json& container);
// The filter pattern of a failed Lambda invocation's lines.
[[nodiscard]] std::string lambda_failure_pattern();

[[nodiscard]] core::Json health_finding_item(std::string_view region, std::string_view service,
                                             const HealthFinding& finding, std::int64_t time_ms);

class HealthPoll final : public engine::TriggerState {
 public:
  HealthPoll(core::Json settings, const std::string& trigger_key, std::optional<std::string> account,
             std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override { return std::nullopt; }

 private:
  core::Result<std::vector<core::Json>> check(std::int64_t now);
  core::Json settings_;
  std::string memory_key_;
  std::optional<std::string> account_;
  std::shared_ptr<engine::PipelineHost> host_;
  cloud_logs::SlowDown hold_;
};

[[nodiscard]] registry::StepOutcome aws_health_run(const registry::StepContext& context, const core::Json& settings,
                                                   const core::Json& input);
[[nodiscard]] std::vector<std::string> aws_health_settings_check(const core::Json& settings);
[[nodiscard]] registry::StepError nothing_failed_error();

}  // namespace talvick::pipelines::nodes::aws
