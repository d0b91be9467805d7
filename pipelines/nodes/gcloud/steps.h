// The Google Cloud log steps: the two log triggers (new error lines, new kinds of error) with
// their watcher and sample, "Read recent logs (Google Cloud)", the settings check and the scopes
// a chosen service needs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/cloud_logs/cloud_logs.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::gcloud {

enum class LogMode { Lines, Kinds };

class GcloudLogWatch final : public engine::TriggerState {
 public:
  GcloudLogWatch(LogMode mode, core::Json settings, const std::string& trigger_key,
                 std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override { return std::nullopt; }
  [[nodiscard]] const std::string& memory_key() const { return memory_key_; }

 private:
  core::Result<std::vector<core::Json>> check(std::int64_t now);
  LogMode mode_;
  core::Json settings_;
  std::string memory_key_;
  std::optional<std::string> account_;
  std::shared_ptr<engine::PipelineHost> host_;
  cloud_logs::SlowDown hold_;
};

// "g:{Error Reporting group}" or "h:" and 16 hex digits of the resource type and the line's kind.
[[nodiscard]] std::string log_kind_key(const core::Json& entry);
// The log-error trigger's items: one per kind (at most 10, the tenth with "moreKinds").
[[nodiscard]] std::vector<core::Json> group_log_lines(std::string_view project, const std::vector<core::Json>& lines);

[[nodiscard]] registry::StepOutcome gcloud_log_trigger_run(const registry::StepContext& context,
                                                           const core::Json& settings, const core::Json& input);
[[nodiscard]] registry::StepOutcome gcloud_read_logs_run(const registry::StepContext& context,
                                                         const core::Json& settings, const core::Json& input);
[[nodiscard]] std::vector<std::string> gcloud_settings_check(const core::Json& settings);
[[nodiscard]] std::vector<std::string> gcloud_service_scopes(const core::Json& settings);

}  // namespace talvick::pipelines::nodes::gcloud
